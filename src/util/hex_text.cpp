// kq_stringtohex: hex text to bytes, two digit values a byte. Any byte is
// taken: after upper-casing, a byte below 'A' counts as its decimal digit (0
// for anything but '0'..'9', and for every byte from 0x80 up), 'A'..0x7F as
// c - 55, so that non-hex text is packed by the same rule rather than
// refused.
#include <cstring>

#include "qir.h"

namespace {

constexpr int kOut = 1024;      // the caller's buffer
constexpr int kMaxText = 1023;  // one digit slot stays for the terminating 0

// The digit value of one upper-cased byte of the text.
unsigned char digit_value(unsigned char c) {
    if (static_cast<signed char>(c) <= 0x40)
        return static_cast<unsigned char>(c >= '0' && c <= '9' ? c - '0' : 0);
    return static_cast<unsigned char>(c - 55);
}

}  // namespace

extern "C" QIR_API int32_t QIR_CALL kq_stringtohex(qir_string text, uint8_t *out) {
    std::memset(out, 0, kOut);
    if (text.length < 0 || text.length > kMaxText) return QIR_E_LENGTH;
    const int n = text.length;
    // Our own copy of the text, upper-cased and then turned into digit
    // values in place: the caller's bytes are only read.
    unsigned char digits[kMaxText + 1];
    if (n > 0) std::memcpy(digits, text.bytes, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        unsigned char c = digits[i];
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
        digits[i] = digit_value(c);
    }
    digits[n] = 0;
    const int m = (n + 1) / 2;
    for (int j = 0; j < m; ++j)
        out[j] = static_cast<uint8_t>(static_cast<uint8_t>(digits[2 * j] << 4) | digits[2 * j + 1]);
    return m;
}
