// kq_stringtohex: hex text to bytes, two digit values a byte. Any byte is
// taken: a byte below 'A' counts as its decimal digit (0 for anything but
// '0'..'9'), 'A'..0x7F as c - 55 after upper-casing, so that non-hex text is
// packed by the same rule rather than refused.
#include <cstring>

#include "qir.h"

namespace {

constexpr int kOut = 1024;     // the caller's buffer
constexpr int kMaxText = 1023;  // one digit slot stays for the terminating 0

int digit_value(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
    if (static_cast<signed char>(c) <= 0x40) return (c >= '0' && c <= '9') ? c - '0' : 0;
    return c - 55;
}

}  // namespace

extern "C" QIR_API int32_t QIR_CALL kq_stringtohex(qir_string text, uint8_t *out) {
    std::memset(out, 0, kOut);
    if (text.length < 0 || text.length > kMaxText) return QIR_E_LENGTH;
    const int n = text.length;
    // The digits of the caller's text, taken into our own buffer: the text
    // itself is never written.
    unsigned char digits[kMaxText + 1];
    for (int i = 0; i < n; ++i)
        digits[i] = static_cast<unsigned char>(digit_value(static_cast<unsigned char>(text.bytes[i])));
    digits[n] = 0;
    const int m = (n + 1) / 2;
    for (int j = 0; j < m; ++j)
        out[j] = static_cast<uint8_t>(static_cast<uint8_t>(digits[2 * j] << 4) | digits[2 * j + 1]);
    return m;
}
