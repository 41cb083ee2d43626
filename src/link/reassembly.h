// Reassembly of response messages from checked frames: continuation
// segments collect, a final segment completes the message. A message is at
// most kMaxMessage (1082) bytes, what the response buffer and the callers'
// 1080-byte data buffers hold; one that would grow past that is discarded
// whole when its final segment arrives and reported as over-long, never
// delivered with a gap. A final frame without payload is rejected by
// check_frame and so leaves the collected segments waiting for the real
// final one. Pure: the frame parser owns one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/frame.h"

namespace qir::link {

inline constexpr std::size_t kMaxMessage = 1082;  // status bytes and 1080 data bytes

class Reassembly {
public:
    enum class Step {
        none,      // the report was rejected or continues a message
        complete,  // a message is complete: see message()
        overlong,  // a message longer than kMaxMessage ended and was discarded
    };
    struct Message {
        const std::uint8_t* bytes;
        std::size_t length;
    };

    // Takes one input report (65 bytes).
    Step take(const std::uint8_t* report) {
        const int checked = check_frame(report, staging_.data());
        if (checked == 0) return Step::none;
        const std::size_t n = static_cast<std::size_t>(checked & kFrameLengthMask);
        const bool fits = !overlong_ && collected_ + n <= kMaxMessage;
        if (fits) {
            std::memcpy(buffer_.data() + collected_, staging_.data(), n);
            collected_ += n;
        } else {
            overlong_ = true;  // the rest of this message is dropped with it
        }
        if (checked & kFrameContinuation) return Step::none;
        const bool was_overlong = overlong_;
        length_ = was_overlong ? 0 : collected_;
        collected_ = 0;
        overlong_ = false;
        return was_overlong ? Step::overlong : Step::complete;
    }

    // The message that the last take() completed; valid until the next take().
    Message message() const { return {buffer_.data(), length_}; }

    // Drops the segments collected so far.
    void discard() {
        collected_ = 0;
        overlong_ = false;
    }
    std::size_t collected() const { return collected_; }

private:
    std::array<std::uint8_t, FrameLayout::max_payload> staging_{};
    std::array<std::uint8_t, kMaxMessage> buffer_{};
    std::size_t collected_ = 0;
    std::size_t length_ = 0;
    bool overlong_ = false;
};

}  // namespace qir::link
