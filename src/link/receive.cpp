// The receive path of an exchange, on the caller's thread: the frame parser
// drains what arrived since the last exchange, the request goes out, and the
// caller reads and parses the reports itself until its answer is complete,
// so the answer is whole on the thread that needs it with no hand-off.
#include <cstring>
#include <optional>

#include "link/link.h"
#include "link/version_request.h"

namespace qir::link {

using Clock = AnswerPairing::Clock;

void Link::store_response(const Reassembly::Message& message) {
    response_ = message.bytes;
    response_length_ = static_cast<int>(message.length);
}

ReadResult Link::read_input(Channel channel, std::size_t length, std::chrono::milliseconds wait,
                            bool following) {
    // The next segment of an answer that goes on is likely there already:
    // the backend may take it with those behind it in one call.
    const ReadResult result =
        following ? platform_.read_following_report(channel, input_.data(), length, wait)
                  : platform_.read_report(channel, input_.data(), length, wait);
    // A report shorter than a frame is checked as if zero-filled.
    if (result == ReadResult::ok && length < FrameLayout::report_length)
        std::memset(input_.data() + length, 0, FrameLayout::report_length - length);
    return result;
}

Link::Taken Link::parse(const std::uint8_t* report) {
    switch (reassembly_.take(report)) {
    case Reassembly::Step::none:
        return Taken::nothing;
    case Reassembly::Step::overlong:
        return Taken::overlong;
    case Reassembly::Step::complete:
        break;
    }
    store_response(reassembly_.message());
    return Taken::message;
}

void Link::drain(Channel channel, int device_index) {
    // In step, what completes here was never asked for and is dropped; out
    // of step it may be the answer the resynchronisation waits for.
    const auto completed = [&](Taken taken) {
        if (taken == Taken::message && !pairing_.in_step(device_index))
            pairing_.resync_message(device_index, response_, static_cast<std::size_t>(response_length_),
                                    Clock::now());
    };
    while (const std::uint8_t* report = ring_.front()) {
        completed(parse(report));
        ring_.pop();  // the payload is out of the slot
    }
    if (channel != kInvalidChannel) {
        const std::size_t length = read_length();
        for (int i = 0; i < kMaxDrain; ++i) {
            if (read_input(channel, length, std::chrono::milliseconds(0)) != ReadResult::ok) break;
            completed(parse(input_.data()));
        }
    }
    // Segments of an answer that never completed belong to an earlier
    // request: they must not prefix this one's answer.
    reassembly_.discard();
}

bool Link::failed_read_ends(std::chrono::milliseconds wait) {
    read_failed_.store(true, std::memory_order_relaxed);
    if (failed_read_ends_wait_.load(std::memory_order_relaxed)) return true;
    // A broken channel answers nothing: wait out the time rather than spin
    // on a read that fails at once.
    reader_wake_.wait_for(wait);
    return false;
}

int Link::resync(int device_index, std::chrono::milliseconds timeout) {
    const std::size_t length = read_length();
    Clock::time_point now = Clock::now();
    const Clock::time_point deadline = now + timeout;
    for (;;) {
        if (pairing_.in_step(device_index)) {
            // What the version answer left behind is no part of the next one.
            reassembly_.discard();
            return 0;
        }
        if (pairing_.needs_version_request(device_index, now)) {
            const int sent = send_locked(kVersionRequest, sizeof kVersionRequest, device_index);
            if (sent != 0) return sent;
            pairing_.version_sent(device_index, Clock::now());
        }
        if (now >= deadline) return -17;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::min(deadline, pairing_.version_until(device_index)) - now);
        // After a reopen the answers come on the new read channel.
        const Channel channel = table_.read_channel(device_index);
        const ReadResult result =
            channel == kInvalidChannel ? ReadResult::failed : read_input(channel, length, wait);
        if (result == ReadResult::ok) {
            if (parse(input_.data()) == Taken::message)
                pairing_.resync_message(device_index, response_,
                                        static_cast<std::size_t>(response_length_), Clock::now());
        } else if (result == ReadResult::failed && failed_read_ends(wait)) {
            return -17;
        }
        now = Clock::now();
    }
}

int Link::receive(Channel channel, int device_index, bool version_request,
                  std::chrono::milliseconds timeout) {
    const std::size_t length = read_length();
    // The clock is read only when a wait ended without a report, and every
    // kClockEvery reports, so that a stream of reports cannot hold the
    // caller past its deadline: an answer that is simply there needs no
    // clock at all, also the longest (kMaxMessage in 19 reports), where the
    // clock can be a system call of its own (a machine without a clock that
    // user space reads). The time of sending is taken as the start of the
    // first wait that ended, which can only be later than the real one.
    constexpr int kClockEvery = 32;
    static_assert((kMaxMessage + FrameLayout::max_payload - 1) / FrameLayout::max_payload < kClockEvery);
    std::optional<Clock::time_point> deadline;
    auto wait = timeout;
    int reports = 0;
    const auto times_up = [&](std::chrono::milliseconds waited) {
        const Clock::time_point now = Clock::now();
        if (!deadline) deadline = now - waited + timeout;
        if (now >= *deadline) {
            pairing_.timed_out(device_index, version_request, *deadline - timeout);
            return true;
        }
        wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        return false;
    };
    for (;;) {
        const ReadResult result = channel == kInvalidChannel
                                      ? ReadResult::failed
                                      : read_input(channel, length, wait, reassembly_.collected() > 0);
        if (result != ReadResult::ok) {
            if (result == ReadResult::failed && failed_read_ends(wait)) {
                // Nothing more can come on this channel.
                if (!deadline) deadline = Clock::now() + timeout;
                pairing_.timed_out(device_index, version_request, *deadline - timeout);
                return -17;
            }
            if (times_up(result == ReadResult::cancelled ? std::chrono::milliseconds(0) : wait))
                return -17;
            continue;
        }
        if (++reports % kClockEvery == 0 && times_up(std::chrono::milliseconds(0))) return -17;
        const Taken taken = parse(input_.data());
        if (taken == Taken::nothing) continue;
        if (taken == Taken::overlong) return kOverlong;
        if (!pairing_.take(device_index, response_, static_cast<std::size_t>(response_length_),
                           version_request))
            continue;
        return 0;
    }
}

int Link::transact(const std::uint8_t* request, int length, int device_index,
                   std::chrono::milliseconds timeout) {
    read_failed_.store(false, std::memory_order_relaxed);
    if (device_index < 0 || device_index > table_.count() - 1) return -34;
    drain(table_.read_channel(device_index), device_index);
    if (!pairing_.in_step(device_index)) {
        const int synced = resync(device_index, timeout);
        if (synced != 0) return synced;
        // What came right behind the version answer (a message the reader
        // sent of its own while it was behind) came before the request too.
        drain(table_.read_channel(device_index), device_index);
    }
    const int sent = send_locked(request, length, device_index);
    if (sent != 0) {
        // Some frames may have gone out: the reader may answer what it made of them.
        pairing_.lost_step(device_index);
        return sent;
    }
    // After a reopen the answer comes on the new read channel.
    return receive(table_.read_channel(device_index), device_index,
                   is_version_request(request, length), timeout);
}

}  // namespace qir::link
