#include "link/frame.h"

#include <cstring>

namespace qir::link {

std::uint8_t xor_bytes(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ bytes[i]);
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
    if (n != 0) std::memcpy(staging, report + L::payload, n);
    return static_cast<int>(n) | (report[L::flag] != 0 ? kFrameContinuation : 0);
}

}  // namespace qir::link
