// Reassembly of response messages from checked frames: continuation
// segments collect (at most 1023 bytes; a segment that would reach 1024 is
// dropped), a final segment completes the message. A final frame without
// payload is rejected by check_frame and so leaves the collected segments
// waiting for the real final one. Pure: the frame parser owns one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/frame.h"

namespace qir::link {

inline constexpr std::size_t kMaxCollected = 1023;  // continuation bytes
inline constexpr std::size_t kMaxMessage = kMaxCollected + FrameLayout::max_payload;  // 1082

class Reassembly {
public:
    struct Message {
        const std::uint8_t* bytes;
        std::size_t length;
    };

    // Takes one input report (65 bytes). Returns true when it completed a
    // message; `out` then points into this object until the next call.
    bool take(const std::uint8_t* report, Message& out) {
        const int checked = check_frame(report, staging_.data());
        if (checked == 0) return false;
        const std::size_t n = static_cast<std::size_t>(checked & kFrameLengthMask);
        if (checked & kFrameContinuation) {
            if (collected_ + n < kMaxCollected + 1) {
                std::memcpy(buffer_.data() + collected_, staging_.data(), n);
                collected_ += n;
            }
            return false;
        }
        if (collected_ == 0) {
            out = {staging_.data(), n};
        } else {
            std::memcpy(buffer_.data() + collected_, staging_.data(), n);  // 1023 + 59 fits
            out = {buffer_.data(), collected_ + n};
            collected_ = 0;
        }
        return true;
    }

    // Drops the segments collected so far.
    void discard() { collected_ = 0; }
    std::size_t collected() const { return collected_; }

private:
    std::array<std::uint8_t, FrameLayout::max_payload> staging_{};
    std::array<std::uint8_t, kMaxMessage> buffer_{};
    std::size_t collected_ = 0;
};

}  // namespace qir::link
