// Pairing of answers with requests. Frames carry no sequence number, so an
// answer can only be told from a late answer to an earlier request by time
// and count. The rule:
//
// - A request that got no answer it could be sure of (it timed out) leaves
//   one answer owed until `window` after that request was sent.
// - A message that completes before the next request to the same reader is
//   sent pays that debt: it is the late answer, and it is dropped.
// - While the next exchange waits inside the window, the first message to
//   complete is held. If a second one completes, the held one was the late
//   answer: it is dropped and the second is the answer. If none follows by
//   the end of the window, the held one is the answer.
// - Such an answer taken at the end of the window may itself have been the
//   late one; the exchange that took it therefore leaves one answer owed in
//   turn, once: an exchange that pays a debt of that kind leaves none, so an
//   answer that never comes costs at most two slow exchanges, never a chain.
// - A message that completes after the window, or when nothing is owed, is
//   the answer.
//
// The window is shorter than two answer timeouts (3200 ms against 2000), so
// when a request is sent at most one earlier request can still owe an
// answer, and an answer late inside the window never makes the next request
// time out as well: one debt is all there is to keep.
//
// Pure: times come from the caller, so the rule is tested with made-up clocks.
#pragma once

#include <chrono>
#include <optional>

namespace qir::link {

class AnswerPairing {
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        wait,    // keep waiting: the message was held or dropped
        answer,  // the message that just completed is the answer
    };

    explicit AnswerPairing(std::chrono::milliseconds window) : window_(window) {}

    // A message completed while no exchange waited for it.
    void between_exchanges() { owed_ = Owed::none; }

    // The exchange sent its request to `device` at `now`. While nothing is
    // owed the time may be left unknown and given later with sent_at().
    void sent(int device, std::optional<Clock::time_point> now) {
        if (owed_ != Owed::none && (!now || device != owed_device_ || *now >= owed_until_))
            owed_ = Owed::none;
        sent_at_ = now.value_or(Clock::time_point{});
        device_ = device;
        held_ = false;
    }
    void sent_at(Clock::time_point when) { sent_at_ = when; }

    // A message completed at `now` while the exchange waits.
    Verdict message(Clock::time_point now) {
        if (owed_ == Owed::none || now >= owed_until_) {
            owed_ = Owed::none;
            return Verdict::answer;
        }
        if (!held_) {
            held_ = true;
            return Verdict::wait;
        }
        owed_ = Owed::none;  // the held one was the late answer
        held_ = false;
        return Verdict::answer;
    }

    // Until when the exchange may wait for more before a held message becomes
    // its answer; `deadline` when nothing is held.
    Clock::time_point wait_until(Clock::time_point deadline) const {
        return held_ && owed_until_ < deadline ? owed_until_ : deadline;
    }
    bool holding() const { return held_; }

    // The wait ended at `now` with no further message: true when the held
    // message is the answer.
    bool take_held(Clock::time_point now, Clock::time_point deadline) {
        if (!held_ || (now < owed_until_ && now < deadline)) return false;
        held_ = false;
        const bool owe_again = owed_ == Owed::after_timeout;
        owed_ = owe_again ? Owed::after_held : Owed::none;
        if (owe_again) {
            owed_until_ = sent_at_ + window_;
            owed_device_ = device_;
        }
        return true;
    }

    // The exchange ended without an answer (timeout).
    void timed_out() {
        held_ = false;
        owed_ = Owed::after_timeout;
        owed_until_ = sent_at_ + window_;
        owed_device_ = device_;
    }

    bool owes() const { return owed_ != Owed::none; }

private:
    enum class Owed { none, after_timeout, after_held };

    std::chrono::milliseconds window_;
    Owed owed_ = Owed::none;
    Clock::time_point owed_until_{};
    int owed_device_ = -1;
    Clock::time_point sent_at_{};
    int device_ = -1;
    bool held_ = false;
};

}  // namespace qir::link
