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

    // Takes one input report (65 bytes). Payloads are checked straight into
    // the message being collected; two buffers alternate, so a completed
    // message stays intact while the next one is collected.
    Step take(const std::uint8_t* report) {
        std::uint8_t* filling = buffers_[filling_].data();
        const bool room = !overlong_ && collected_ + FrameLayout::max_payload <= kMaxMessage;
        std::uint8_t* staging = room ? filling + collected_ : staging_.data();
        const int checked = check_frame(report, staging);
        if (checked == 0) return Step::none;
        const std::size_t n = static_cast<std::size_t>(checked & kFrameLengthMask);
        if (!overlong_ && collected_ + n <= kMaxMessage) {
            if (!room) std::memcpy(filling + collected_, staging_.data(), n);
            collected_ += n;
        } else {
            overlong_ = true;  // the rest of this message is dropped with it
        }
        if (checked & kFrameContinuation) return Step::none;
        const bool was_overlong = overlong_;
        const std::size_t length = collected_;
        collected_ = 0;
        overlong_ = false;
        if (was_overlong) return Step::overlong;
        done_ = {filling, length};
        filling_ ^= 1u;
        return Step::complete;
    }

    // The message that the last complete step gave; it stays valid until the
    // second message after it completes.
    Message message() const { return done_; }

    // Drops the segments collected so far.
    void discard() {
        collected_ = 0;
        overlong_ = false;
    }
    std::size_t collected() const { return collected_; }

private:
    std::array<std::uint8_t, FrameLayout::max_payload> staging_{};
    std::array<std::array<std::uint8_t, kMaxMessage>, 2> buffers_{};
    std::size_t filling_ = 0;
    std::size_t collected_ = 0;
    bool overlong_ = false;
    Message done_{buffers_[0].data(), 0};
};

}  // namespace qir::link
