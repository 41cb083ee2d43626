// Frame layout of the reader's HID reports, both directions:
//   [0] report id 0x00, [1] start 0x02, [2] continuation flag,
//   [3] payload length n (0..59), [4..4+n) payload, [4+n] XOR of the payload,
//   [5+n] end 0x03, then zero fill up to the report length.
// Pure functions; the frame layout lives here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qir::link {

struct FrameLayout {
    static constexpr std::size_t report_id = 0;
    static constexpr std::size_t start = 1;
    static constexpr std::size_t flag = 2;
    static constexpr std::size_t length = 3;
    static constexpr std::size_t payload = 4;

    static constexpr std::uint8_t start_byte = 0x02;
    static constexpr std::uint8_t end_byte = 0x03;
    static constexpr std::uint8_t more_flag = 0x80;

    static constexpr std::size_t max_payload = 59;
    // Report id plus 64 bytes: carries every frame, and is what the library
    // expects of the reader in both directions.
    static constexpr std::size_t report_length = 65;
};

// Bits of check_frame's result.
inline constexpr int kFrameContinuation = 0x8000;
inline constexpr int kFrameLengthMask = 0xFF;

// XOR of `n` bytes (0 for none).
std::uint8_t xor_bytes(const std::uint8_t* bytes, std::size_t n);

// Lays out one output report of `report_length` bytes (at least
// FrameLayout::report_length) carrying `n` <= 59 payload bytes; `more` sets
// the continuation flag.
void build_frame(const std::uint8_t* payload, std::size_t n, bool more, std::uint8_t* report,
                 std::size_t report_length);

// Checks one input report of FrameLayout::report_length bytes. Returns 0 when
// rejected (start byte not 0x02, length above 59, check byte wrong), else the
// payload length plus kFrameContinuation when the flag byte is non-zero; the
// payload is then copied to `staging` (59 bytes, all of which are written). A final frame with no
// payload therefore returns 0 and counts as rejected.
int check_frame(const std::uint8_t* report, std::uint8_t* staging);

}  // namespace qir::link
