#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace qir::tool {

Session::~Session() {
    if (opened_) api_.kq_exit(handle_);
}

bool Session::open() {
    if (opened_) return true;
    const std::int32_t r = api_.kq_init(port_);
    if (r < 0) {
        std::fprintf(stderr, "qir: no reader on port %d: %s (%d)\n", port_, qir_strerror(r), r);
        return false;
    }
    handle_ = r;
    opened_ = true;
    return true;
}

int Session::check(const char* what, std::int32_t code) const {
    if (code == QIR_OK) return kExitOk;
    std::fprintf(stderr, "qir: %s: %s (%d)\n", what, qir_strerror(code), code);
    return kExitFailed;
}

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            if (high >= 0) return std::nullopt;  // half a byte before a separator
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

std::optional<long long> parse_number(const std::string& text, long long min, long long max) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return v;
}

std::optional<std::uint8_t> parse_byte(const std::string& text) {
    const auto v = parse_number(text, 0, 255);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<std::uint16_t> optional_param(const std::vector<std::string>& args,
                                            std::uint16_t fallback) {
    if (args.size() > 1) return std::nullopt;
    if (args.empty()) return fallback;
    const auto v = parse_number(args[0], 0, 0xFFFF);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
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

std::string to_text(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    return s;
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "qir: %s (see qir --help)\n", message.c_str());
    return kExitUsage;
}

}  // namespace qir::tool
