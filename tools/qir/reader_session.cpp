// The reader of a run or a session: opened on first use, every library
// call traced and named when it fails.
#include "cli.h"

namespace qir::tool {

Reader::~Reader() {
    if (opened_) api_.kq_exit(handle_);
}

std::int32_t Reader::handle() {
    if (opened_) return handle_;
    std::int32_t r = 0;
    attempt("kq_init", {num(port_)}, [&] {
        r = api_.kq_init(port_);
        return r < 0 ? r : QIR_OK;
    }, [&] { return "handle " + std::to_string(r); });
    if (r >= 0) {
        handle_ = r;
        opened_ = true;
        return handle_;
    }
    const std::string step = "opening the reader on port " + std::to_string(port_);
    const std::string text = std::string(result_text(r)) + " (" + std::to_string(r) + ")";
    if (r == QIR_E_WRITE)
        throw Failure(kExitNoReader,
                      step + ": the reader is there but cannot be opened (" + std::to_string(r) +
                          "): most likely this user lacks the permission; install the udev rule "
                          "70-qir.rules (lib/udev/rules.d) and plug the reader in again",
                      r);
    if (r == QIR_E_RANGE || r == QIR_E_NO_READER)
        throw Failure(kExitNoReader,
                      step + ": no reader there: " + text +
                          ". qir list shows the readers found; a reader listed but not answering may need the "
                          "udev rule 70-qir.rules; --simulate uses the simulated reader instead",
                      r);
    throw Failure(exit_status_of(r), step + ": " + text, r);
}

Reader::Arg Reader::num(long long v) { return {std::to_string(v)}; }
Reader::Arg Reader::hex(const std::uint8_t* bytes, std::size_t n) { return {"[" + to_hex(bytes, n) + "]"}; }
Reader::Arg Reader::secret(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? " **" : "**";
    return {s + "]"};
}

std::int32_t Reader::attempt(const char* function, const std::vector<Arg>& args, Call call,
                             std::optional<Answer> answer) {
    if (trace_) {
        std::string line = std::string("qir trace: > ") + function;
        for (const Arg& a : args) line += " " + a.text;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    const std::int32_t r = call();
    if (trace_) {
        std::string line = "qir trace: < " + std::to_string(r);
        if (const char* name = result_name(r); *name) line += std::string(" ") + name;
        if (r == QIR_OK && answer) line += " " + (*answer)();
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return r;
}

void Reader::call(const std::string& step, const char* function, const std::vector<Arg>& args, Call call,
                  std::optional<Answer> answer) {
    const std::int32_t r = attempt(function, args, call, answer);
    if (r != QIR_OK)
        throw Failure(exit_status_of(r),
                      step + ": " + result_text(r) + " (" + std::to_string(r) + ")", r);
}

}  // namespace qir::tool
