// The one convention for numbers and byte strings on the command line,
// and the keys that must not stay visible on it.
#include "cli.h"

#include <cstring>

namespace qir::tool {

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

}  // namespace qir::tool
