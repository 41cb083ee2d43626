// The progress bar of whole-card jobs, on standard error at a terminal.
#include "cli.h"

#include "system.h"

namespace qir::tool {

Progress::Progress(std::string what, int total)
    : what_(std::move(what)), total_(total), shown_(is_terminal(stderr)) {}

Progress::~Progress() { clear(); }

void Progress::clear() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
}

void Progress::step(int done, const std::string& note) {
    if (!shown_ || total_ <= 0) return;
    constexpr int kWidth = 32;
    const int filled = done * kWidth / total_;
    std::fprintf(stderr, "\r%s [%s%s] %d/%d %s\033[K", what_.c_str(), std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kWidth - filled), '.').c_str(), done, total_, note.c_str());
    std::fflush(stderr);
}

}  // namespace qir::tool
