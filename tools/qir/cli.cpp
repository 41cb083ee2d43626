#include "cli.h"

#include <cerrno>
#include <cstring>

#include "files/file_io.h"
#include "system.h"

namespace qir::tool {

const char* const kExitTable =
    "Exit status:\n"
    "  0  success\n"
    "  1  the reader, the card or the library refused a command, or a check failed\n"
    "     (a read-back that differs, blocks a dump could not read)\n"
    "  2  usage error: the command line, or a file named on it, is malformed\n"
    "  3  no reader: none found, none at that port, or it may not be opened\n"
    "  4  the reader did not answer in time\n"
    "  5  I/O error: a file or standard output could not be read or written, or\n"
    "     writing to the reader failed\n";

void usage_failure(const std::string& message) { throw Failure(kExitUsage, message); }

void io_failure(const std::string& what) { throw Failure(kExitIo, what + ": " + std::strerror(errno)); }

int exit_status_of(std::int32_t code) {
    switch (code) {
        case QIR_OK: return kExitOk;
        case QIR_E_NO_READER:
        case QIR_E_RANGE: return kExitNoReader;
        case QIR_E_TIMEOUT: return kExitTimeout;
        case QIR_E_WRITE: return kExitIo;
        default: return kExitRefused;  // 100, 124, -50: refused
    }
}

const char* result_name(std::int32_t code) {
    static constexpr struct {
        std::int32_t code;
        const char* name;
    } kNames[] = {
        {QIR_OK, "QIR_OK"},           {QIR_E_NO_READER, "QIR_E_NO_READER"},
        {QIR_E_TIMEOUT, "QIR_E_TIMEOUT"}, {QIR_E_RANGE, "QIR_E_RANGE"},
        {QIR_E_LENGTH, "QIR_E_LENGTH"}, {QIR_E_WRITE, "QIR_E_WRITE"},
        {QIR_READER_REFUSED, "QIR_READER_REFUSED"}, {QIR_E_INVALID, "QIR_E_INVALID"},
    };
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    return "";
}

const char* result_text(std::int32_t code) { return qir_strerror(code); }

// ---- numbers and bytes ----

std::optional<long long> parse_integer(const std::string& text, long long min, long long max,
                                       std::string& error) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    const bool hex = text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
    if (hex) i += 2;
    const unsigned base = hex ? 16 : 10;
    unsigned long long v = 0;
    bool digits = false, overflow = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            error = "'" + escaped(text) + "' is not a number (decimal, or hex written 0x...)";
            return std::nullopt;
        }
        digits = true;
        if (v > (~0ULL - d) / base) overflow = true;
        v = v * base + d;
    }
    if (!digits) {
        error = "'" + text + "' is not a number (decimal, or hex written 0x...)";
        return std::nullopt;
    }
    const auto range = [&] {
        return "'" + text + "' is out of range " + std::to_string(min) + ".." + std::to_string(max);
    };
    if (overflow || (negative && min >= 0) || v > (1ULL << 62)) {
        error = negative && min >= 0 ? "'" + text + "' must not be negative" : range();
        return std::nullopt;
    }
    const long long value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    if (value < min || value > max) {
        error = range();
        return std::nullopt;
    }
    return value;
}

std::optional<Bytes> parse_bytes(const std::string& text, std::string& error) {
    Bytes out;
    int high = -1;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const std::string at = " at position " + std::to_string(i + 1);
        if (c == ' ') {
            if (high >= 0) {
                error = "a space splits a byte" + at + " (two hex digits a byte)";
                return std::nullopt;
            }
            continue;
        }
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else {
            error = "'" + escaped(std::string(1, c)) + "'" + at + " is not a hex digit";
            return std::nullopt;
        }
        ++digits;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        error = "an odd number of hex digits (" + std::to_string(digits) + "): two digits a byte";
        return std::nullopt;
    }
    return out;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string escaped(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            s += ch;
        } else {
            s += "\\x";
            s += digits[b >> 4];
            s += digits[b & 15];
        }
    }
    return s;
}

std::string to_text(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    return s;
}

namespace {
std::vector<std::string>& secrets() {
    static std::vector<std::string> noted;
    return noted;
}
}  // namespace

void note_secret(const std::string& text) {
    if (!text.empty()) secrets().push_back(text);
}

void hide_secrets(int argc, char** argv) {
    for (std::string& secret : secrets()) {
        for (int i = 1; i < argc; ++i)
            for (char* at = std::strstr(argv[i], secret.c_str()); at; at = std::strstr(at, secret.c_str()))
                std::memset(at, 'x', secret.size());
        util::wipe(secret.data(), secret.size());
    }
    secrets().clear();
}

CLI::Option* add_number(CLI::App* app, const std::string& name, long long& target, long long min,
                        long long max, const std::string& help) {
    const std::string shown = name.substr(0, name.find(','));
    auto* o = app->add_option_function<std::string>(
        name,
        [&target, min, max, shown](const std::string& text) {
            std::string error;
            const auto v = parse_integer(text, min, max, error);
            if (!v) throw CLI::ValidationError(shown, error);
            target = *v;
        },
        help);
    return o->type_name("N");
}

CLI::Option* add_bytes(CLI::App* app, const std::string& name, Bytes& target, std::size_t min_length,
                       std::size_t max_length, const std::string& help) {
    const std::string shown = name.substr(0, name.find(','));
    auto* o = app->add_option_function<std::string>(
        name,
        [&target, min_length, max_length, shown](const std::string& text) {
            std::string error;
            auto v = parse_bytes(text, error);
            if (!v) throw CLI::ValidationError(shown, error);
            if (v->size() < min_length || v->size() > max_length) {
                const std::size_t n = v->size();
                std::fill(v->begin(), v->end(), 0);
                throw CLI::ValidationError(
                    shown, min_length == max_length
                               ? "takes " + std::to_string(min_length) + " bytes, not " + std::to_string(n)
                               : "takes " + std::to_string(min_length) + " to " +
                                     std::to_string(max_length) + " bytes, not " + std::to_string(n));
            }
            target = std::move(*v);
        },
        help);
    return o->type_name("HEX");
}

// ---- output ----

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

void write_file_atomically(const std::string& path, const Bytes& data, bool private_mode) {
    if (path == "-") return Output::write(std::string(data.begin(), data.end()));
    std::string why;
    if (!files::write_file(path, data, private_mode, why)) throw Failure(kExitIo, why);
}

Bytes read_file(const std::string& path, std::size_t max_size) {
    Bytes bytes;
    std::string why;
    if (!files::read_file(path, max_size, bytes, why)) throw Failure(kExitIo, why);
    return bytes;
}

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

// ---- the reader session ----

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

// ---- the command table ----

CLI::App* Registry::command(CLI::App* parent, const std::string& name, const std::string& help, Run run) {
    CLI::App* c = parent->add_subcommand(name, help);
    c->fallthrough();
    runs_.emplace_back(c, std::move(run));
    return c;
}

CLI::App* Registry::group(const std::string& name, const std::string& help) {
    CLI::App* g = top_.add_subcommand(name, help);
    g->fallthrough();
    g->require_subcommand(0, 1);
    return g;
}

namespace {

std::string fill(const char* pattern, const long long* values) {
    std::string s = pattern;
    for (std::size_t at; (at = s.find('{')) != std::string::npos && at + 2 < s.size() && s[at + 2] == '}';)
        s.replace(at, 3, std::to_string(values[s[at + 1] - '0']));
    return s;
}

}  // namespace

void add_simple(Registry& r, CLI::App* parent, const SimpleCommand& command) {
    auto values = std::make_shared<std::array<long long, 3>>();
    CLI::App* cmd = r.command(parent, command.name, command.help, [values, command](Context& c) {
        const std::int32_t h = c.reader.handle();
        const long long* v = values->data();
        std::vector<Reader::Arg> args{Reader::num(h)};
        for (std::size_t i = 0; i < command.args.size(); ++i) args.push_back(Reader::num(v[i]));
        c.reader.call(fill(command.step, v), command.function, args,
                      [&] { return command.call(c.reader.api(), h, v); });
        c.out.done(fill(command.done, v));
    });
    for (std::size_t i = 0; i < command.args.size(); ++i) {
        const NumberArg& a = command.args[i];
        (*values)[i] = a.fallback.value_or(0);
        CLI::Option* o = add_number(cmd, a.name, (*values)[i], a.min, a.max, a.help);
        if (!a.fallback) o->required();
    }
}

const Run* Registry::chosen() const {
    for (const auto& [app, run] : runs_)
        if (app->parsed()) return &run;
    return nullptr;
}

}  // namespace qir::tool
