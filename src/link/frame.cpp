#include "link/frame.h"

#include <cstring>

namespace qir::link {

std::uint8_t xor_bytes(const std::uint8_t* bytes, std::size_t n) {
    // Eight bytes at a time, then folded: every frame of every answer is
    // checked, so this is on the receive path.
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        wide ^= w;
    }
    wide ^= wide >> 32;
    wide ^= wide >> 16;
    wide ^= wide >> 8;
    auto x = static_cast<std::uint8_t>(wide);
    for (; i < n; ++i) x = static_cast<std::uint8_t>(x ^ bytes[i]);
    return x;
}

void build_frame(const std::uint8_t* payload, std::size_t n, bool more, std::uint8_t* report,
                 std::size_t report_length) {
    using L = FrameLayout;
    std::memset(report, 0, report_length);
    report[L::report_id] = 0x00;
    report[L::start] = L::start_byte;
    report[L::flag] = more ? L::more_flag : 0x00;
    report[L::length] = static_cast<std::uint8_t>(n);
    if (n != 0) std::memcpy(report + L::payload, payload, n);
    report[L::payload + n] = xor_bytes(payload, n);
    report[L::payload + n + 1] = L::end_byte;
}

int check_frame(const std::uint8_t* report, std::uint8_t* staging) {
    using L = FrameLayout;
    if (report[L::start] != L::start_byte) return 0;
    const std::size_t n = report[L::length];
    if (n > L::max_payload) return 0;
    if (xor_bytes(report + L::payload, n) != report[L::payload + n]) return 0;
    // Always the whole payload area (a fixed-size copy is a few moves; the
    // bytes past n are not part of the segment).
    std::memcpy(staging, report + L::payload, L::max_payload);
    return static_cast<int>(n) | (report[L::flag] != 0 ? kFrameContinuation : 0);
}

}  // namespace qir::link
