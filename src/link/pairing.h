// Pairing of answers with requests. Frames carry no sequence number, but
// the reader answers its requests in order (some answers late, some lost).
// The rule keeps the link in step with the reader, per reader:
//
// - In step (nothing owed), the first message that completes after a
//   request was sent is its answer; messages that complete before it was
//   sent are dropped (they were never asked for).
// - A request that got no answer within its timeout puts the link out of
//   step: its answer may still come, at any time, and so may those of the
//   requests before it that were late as well.
// - Out of step, before the next request goes out, the link resynchronises:
//   it sends the version request (31 11, harmless, the one kq_init sends)
//   and drops every message until the version answer comes. The reader
//   answers in order, so once it answered the version request every answer
//   it still owed has come or is lost: the link is in step again. The
//   version answer is told from the others by the version text learnt at
//   kq_init (before that, any message with both status bytes zero).
// - A resynchronisation that does not finish within the caller's timeout
//   ends the call with a timeout; the caller's request is not sent.
// - A version request whose answer is still owed (one that timed out, the
//   caller's or a resynchronisation's) is not sent again: all version
//   answers look alike, so with two owed the link could not tell which one
//   came. The next resynchronisation waits for that answer instead, until
//   `window` (the long timeout) after the request was sent or after the
//   latest late answer that came before it (the reader answers in order: a
//   reader still sending late answers has not come to the version request
//   yet), and while requests that timed out before it have not all had a
//   message since, until kOwedWindows windows after it was sent; after that
//   the request is taken as lost and a new version request goes out. So at
//   most one version request is ever owed.
// - Should a version answer come later than that, it may end a later
//   resynchronisation early, and the answer of that resynchronisation's own
//   request is then still to come. Each version request given up as lost
//   therefore leaves one version answer that may yet arrive: a message
//   equal to the version answer is dropped from the exchange of any other
//   request, once per such version request, until the first answer of
//   another kind is taken (the reader answers in order: after it nothing
//   older can come).
//
// Pure: times come from the caller, so the rule is tested with made-up
// clocks. Fixed state per reader, no allocation.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qir::link {

class AnswerPairing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kDevices = 100;
    // How much of the version answer is kept to recognise it (its length is
    // kept whole). The reader's version text is short.
    static constexpr std::size_t kVersionKept = 64;
    // At most this many version answers given up as lost are counted, and
    // this many answers owed by requests that timed out.
    static constexpr int kMaxStale = 8;
    static constexpr int kMaxOwed = 1 << 20;
    // While answers of earlier requests are owed, the version answer waits
    // behind them: it is given up only this many windows after it was sent.
    static constexpr int kOwedWindows = 4;

    explicit AnswerPairing(std::chrono::milliseconds window) : window_(window) {}

    bool in_step(int device) const { return at(device).in_step; }

    // The version answer of the reader as kq_init got it.
    void learn_version(int device, const std::uint8_t* message, std::size_t length) {
        State& s = at(device);
        s.version_length = length;
        s.version_known = true;
        std::memcpy(s.version.data(), message, std::min(length, kVersionKept));
    }
    bool is_version_answer(int device, const std::uint8_t* message, std::size_t length) const {
        const State& s = at(device);
        if (!s.version_known) return length >= 2 && message[0] == 0 && message[1] == 0;
        return length == s.version_length &&
               std::memcmp(message, s.version.data(), std::min(length, kVersionKept)) == 0;
    }

    // An exchange in step ended without an answer; its request (a version
    // request or not) was sent at `sent`.
    void timed_out(int device, bool version_request, Clock::time_point sent) {
        State& s = at(device);
        s.in_step = false;
        if (version_request) owe_version(s, sent);
        else s.answers_owed = std::min(s.answers_owed + 1, kMaxOwed);
    }
    // A request may have reached the reader only in part (a write failed):
    // what it makes of the frames is unknown.
    void lost_step(int device) { at(device).in_step = false; }

    // Out of step at `now`: true when a version request is to be sent (none
    // is owed, or the one owed is past its window and taken as lost).
    bool needs_version_request(int device, Clock::time_point now) {
        State& s = at(device);
        if (s.version_owed && now >= give_up_at(s)) {
            s.version_owed = false;
            s.stale_versions = std::min(s.stale_versions + 1, kMaxStale);
        }
        return !s.version_owed;
    }
    void version_sent(int device, Clock::time_point now) { owe_version(at(device), now); }
    // Until when the owed version request's answer is waited for.
    Clock::time_point version_until(int device) const { return give_up_at(at(device)); }

    // Out of step, a message completed at `now`: true when it was the
    // version answer and the link is in step again. Every other message is
    // dropped; being a late answer to an earlier request, it tells that the
    // reader is still working through what it owes, and the owed version
    // answer comes behind it: its wait counts afresh from now.
    bool resync_message(int device, const std::uint8_t* message, std::size_t length,
                        Clock::time_point now) {
        if (!is_version_answer(device, message, length)) {
            State& s = at(device);
            if (s.version_owed) s.version_until = std::max(s.version_until, now + window_);
            if (s.answers_owed > 0) --s.answers_owed;
            return false;
        }
        State& s = at(device);
        if (!s.version_known) learn_version(device, message, length);
        s.version_owed = false;
        s.answers_owed = 0;  // everything before it has come or is lost
        s.in_step = true;
        return true;
    }

    // In step, a message completed after the request was sent: true when it
    // is the answer; false when it is a version answer that may have been
    // left over (see above), dropped.
    bool take(int device, const std::uint8_t* message, std::size_t length, bool version_request) {
        State& s = at(device);
        if (s.stale_versions > 0 && !version_request) {
            if (is_version_answer(device, message, length)) {
                --s.stale_versions;
                return false;
            }
            s.stale_versions = 0;  // an answer of another kind: nothing older can come
        }
        return true;
    }

    // Nothing owed, nothing learnt (the child of a fork).
    void reset() { states_ = {}; }

private:
    struct State {
        bool in_step = true;
        bool version_owed = false;
        Clock::time_point version_sent{};
        Clock::time_point version_until{};
        int stale_versions = 0;
        int answers_owed = 0;  // by requests that timed out, not come since
        bool version_known = false;
        std::size_t version_length = 0;
        std::array<std::uint8_t, kVersionKept> version{};
    };
    void owe_version(State& s, Clock::time_point sent) {
        s.version_owed = true;
        s.version_sent = sent;
        s.version_until = sent + window_;
    }
    Clock::time_point give_up_at(const State& s) const {
        return s.answers_owed > 0 ? std::max(s.version_until, s.version_sent + kOwedWindows * window_)
                                  : s.version_until;
    }
    State& at(int device) { return states_[static_cast<std::size_t>(std::clamp(device, 0, kDevices - 1))]; }
    const State& at(int device) const {
        return states_[static_cast<std::size_t>(std::clamp(device, 0, kDevices - 1))];
    }

    std::chrono::milliseconds window_;
    std::array<State, kDevices> states_{};
};

}  // namespace qir::link
