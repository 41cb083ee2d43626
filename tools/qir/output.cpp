// Standard output of a run: text lines or one JSON document, every write
// checked.
#include "cli.h"

namespace qir::tool {

void Output::write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        io_failure("writing to standard output");
}

void Output::line(const std::string& text) {
    if (json_) return;
    std::string indented = indent_;
    for (char ch : text) indented += ch == '\n' && !indent_.empty() ? "\n" + indent_ : std::string(1, ch);
    indented += '\n';
    if (lines_ == stdout) return write(indented);
    std::fputs(indented.c_str(), lines_);
}

void Output::done(const std::string& what) {
    line(what);
    result_["done"] = what;
}

Json Output::take_result() {
    Json r = std::move(result_);
    result_ = Json::object();
    return r;
}

}  // namespace qir::tool
