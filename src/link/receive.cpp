// The receive path of an exchange, on the caller's thread: the frame parser
// drains what arrived since the last exchange, the request goes out, and the
// caller reads and parses the reports itself until its answer is complete,
// so the answer is whole on the thread that needs it with no hand-off.
#include <cstring>
#include <optional>

#include "link/link.h"

namespace qir::link {

using Clock = AnswerPairing::Clock;

void Link::store_response(const Reassembly::Message& message) {
    response_ = message.bytes;
    response_length_ = static_cast<int>(message.length);
}

ReadResult Link::read_input(Channel channel, std::size_t length, std::chrono::milliseconds wait) {
    const ReadResult result = platform_.read_report(channel, input_.data(), length, wait);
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

void Link::drain(Channel channel) {
    bool completed = false;
    while (const std::uint8_t* report = ring_.front()) {
        completed |= parse(report) != Taken::nothing;
        ring_.pop();  // the payload is out of the slot
    }
    if (channel != kInvalidChannel) {
        const std::size_t length = read_length();
        for (int i = 0; i < kMaxDrain; ++i) {
            if (read_input(channel, length, std::chrono::milliseconds(0)) != ReadResult::ok) break;
            completed |= parse(input_.data()) != Taken::nothing;
        }
    }
    if (completed) pairing_.between_exchanges();
    // Segments of an answer that never completed belong to an earlier
    // request: they must not prefix this one's answer.
    reassembly_.discard();
}

int Link::receive(Channel channel, std::optional<Clock::time_point> sent_at,
                  std::chrono::milliseconds timeout) {
    const std::size_t length = read_length();
    // The clock is read only where time matters: when a wait ended, when the
    // pairing needs the time of a message, and every kClockEvery reports, so
    // that a stream of reports cannot hold the caller past its deadline. An
    // answer that is simply there needs no clock at all. Until the first
    // reading the time of sending is not known (nothing was owed, so only
    // the deadline depends on it): it is then taken as the start of the wait
    // that just ended, which can only be later than the real one.
    constexpr int kClockEvery = 16;
    Clock::time_point now = sent_at.value_or(Clock::time_point{});
    Clock::time_point deadline = now + timeout;
    auto read_clock = [&](std::chrono::milliseconds waited) {
        now = Clock::now();
        if (sent_at) return;
        sent_at = now - waited;
        deadline = *sent_at + timeout;
        pairing_.sent_at(*sent_at);
    };
    int reports = 0;
    for (;;) {
        if (sent_at) {
            if (pairing_.take_held(now, deadline)) return held_overlong_ ? kOverlong : 0;
            if (now >= deadline) {
                pairing_.timed_out();
                return -17;
            }
        }
        const auto wait = sent_at ? std::chrono::ceil<std::chrono::milliseconds>(
                                        pairing_.wait_until(deadline) - now)
                                  : timeout;
        const ReadResult result =
            channel == kInvalidChannel
                ? ReadResult::failed
                : read_input(channel, length, wait);
        if (result != ReadResult::ok) {
            // A broken channel answers nothing: wait out the time rather than
            // spin on a read that fails at once, or end the wait now.
            if (result == ReadResult::failed) {
                read_failed_.store(true, std::memory_order_relaxed);
                if (failed_read_ends_wait_.load(std::memory_order_relaxed)) {
                    // Nothing more can come: a held message is the answer.
                    if (sent_at && pairing_.take_held(deadline, deadline))
                        return held_overlong_ ? kOverlong : 0;
                    pairing_.timed_out();
                    return -17;
                }
                reader_wake_.wait_for(wait);
            }
            read_clock(result == ReadResult::cancelled ? std::chrono::milliseconds(0) : wait);
            continue;
        }
        if (++reports % kClockEvery == 0) read_clock(std::chrono::milliseconds(0));
        const Taken taken = parse(input_.data());
        if (taken == Taken::nothing) continue;
        if (pairing_.owes()) now = Clock::now();  // a debt always comes with the time of sending
        if (pairing_.message(now) == AnswerPairing::Verdict::wait) {
            held_overlong_ = taken == Taken::overlong;
            continue;
        }
        return taken == Taken::overlong ? kOverlong : 0;
    }
}

int Link::transact(const std::uint8_t* request, int length, int device_index,
                   std::chrono::milliseconds timeout) {
    read_failed_.store(false, std::memory_order_relaxed);
    if (device_index < 0 || device_index > table_.count() - 1) return -34;
    drain(table_.read_channel(device_index));
    // The time of sending is needed now only to judge a debt.
    std::optional<Clock::time_point> sent_at;
    if (pairing_.owes()) sent_at = Clock::now();
    const int sent = send_locked(request, length, device_index);
    if (sent != 0) return sent;
    pairing_.sent(device_index, sent_at);
    // After a reopen the answer comes on the new read channel.
    return receive(table_.read_channel(device_index), sent_at, timeout);
}

}  // namespace qir::link
