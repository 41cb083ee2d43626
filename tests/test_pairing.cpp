// Answer pairing with made-up clocks: which message of an exchange is its
// answer after a timeout, and when a held message becomes the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "link/pairing.h"

namespace qir::test {
namespace {

using link::AnswerPairing;
using namespace std::chrono_literals;
using Clock = AnswerPairing::Clock;
using V = AnswerPairing::Verdict;

constexpr auto kWindow = 3200ms;
constexpr auto kTimeout = 2000ms;

// Drives one exchange: sent at `sent`, messages completing at the offsets
// given (from `sent`); returns the index of the message taken as the answer
// and when, or -1 for a timeout.
struct Result {
    int answer;
    std::chrono::milliseconds at;
};

Result exchange(AnswerPairing& p, Clock::time_point sent, std::vector<std::chrono::milliseconds> messages,
                int device = 0) {
    p.sent(device, sent);
    const Clock::time_point deadline = sent + kTimeout;
    int held = -1;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Clock::time_point at = sent + messages[i];
        // Before this message completes, the wait may end.
        const Clock::time_point until = p.wait_until(deadline);
        if (until <= at) break;
        if (p.message(at) == V::answer) return {static_cast<int>(i), messages[i]};
        held = static_cast<int>(i);
    }
    const Clock::time_point end = p.wait_until(deadline);
    if (p.take_held(end, deadline))
        return {held, std::chrono::duration_cast<std::chrono::milliseconds>(end - sent)};
    p.timed_out();
    return {-1, kTimeout};
}

TEST(Pairing, WithNothingOwedTheFirstMessageIsTheAnswer) {
    AnswerPairing p(kWindow);
    const Clock::time_point t0{};
    EXPECT_EQ(exchange(p, t0, {5ms, 6ms}).answer, 0);
    EXPECT_EQ(exchange(p, t0 + 10ms, {150ms}).answer, 0);
    EXPECT_FALSE(p.owes());
}

TEST(Pairing, AfterATimeout) {
    struct Case {
        const char* what;
        std::chrono::milliseconds next_sent;  // after the timed-out request
        bool late_before_send;                // the late answer came between the two
        std::vector<std::chrono::milliseconds> messages;  // during the next exchange
        int answer;
        std::chrono::milliseconds at;
        bool owes_after;
    };
    const Case cases[] = {
        {"late answer during the next exchange, then its own", 2000ms, false, {300ms, 450ms}, 1,
         450ms, false},
        {"late answer before the next request: paid, first is the answer", 2500ms, true, {10ms}, 0,
         10ms, false},
        {"late answer never comes: own answer at the window's end", 2000ms, false, {5ms}, 0,
         1200ms, true},
        {"next request to another window: the window has passed", 3300ms, false, {5ms}, 0, 5ms,
         false},
        {"silent reader: a timeout again", 2000ms, false, {}, -1, 2000ms, true},
        {"a message after the window is the answer", 2000ms, false, {1300ms}, 0, 1300ms, false},
    };
    for (const Case& c : cases) {
        AnswerPairing p(kWindow);
        const Clock::time_point t0{};
        ASSERT_EQ(exchange(p, t0, {}).answer, -1);
        ASSERT_TRUE(p.owes());
        if (c.late_before_send) p.between_exchanges();
        const Result r = exchange(p, t0 + c.next_sent, c.messages);
        EXPECT_EQ(r.answer, c.answer) << c.what;
        EXPECT_EQ(r.at, c.at) << c.what;
        EXPECT_EQ(p.owes(), c.owes_after) << c.what;
    }
}

TEST(Pairing, TheDebtBelongsToTheReaderThatTimedOut) {
    AnswerPairing p(kWindow);
    const Clock::time_point t0{};
    ASSERT_EQ(exchange(p, t0, {}, 0).answer, -1);
    EXPECT_EQ(exchange(p, t0 + 2000ms, {5ms}, 1).answer, 0) << "reader 1 owes nothing";
    EXPECT_EQ(exchange(p, t0 + 2010ms, {5ms}, 1).at, 5ms);
}

TEST(Pairing, AnAnswerTakenAtTheWindowsEndOwesOnceAndNeverChains) {
    // The late answer never comes: each exchange gets only its own answer.
    AnswerPairing p(kWindow);
    Clock::time_point t{};
    ASSERT_EQ(exchange(p, t, {}).answer, -1);
    t += kTimeout;
    Result r = exchange(p, t, {5ms});
    EXPECT_EQ(r.at, 1200ms) << "at the end of the window";
    t += r.at;
    r = exchange(p, t, {5ms});
    EXPECT_EQ(r.answer, 0);
    EXPECT_LE(r.at, kTimeout) << "one slow exchange more, within its timeout";
    EXPECT_FALSE(p.owes());
    t += r.at;
    r = exchange(p, t, {5ms});
    EXPECT_EQ(r.at, 5ms) << "then back to normal";
}

TEST(Pairing, ALateAnswerTakenAtTheWindowsEndIsFollowedByTheRightAnswers) {
    // Request 0 is answered 2300 ms late, request 1 1500 ms late (after the
    // window), then every request in 150 ms; the application sends at once.
    // Request k's answer is message k; the reader answers in order.
    AnswerPairing p(kWindow);
    Clock::time_point t{};
    std::vector<Clock::time_point> answer_at;  // when each request's answer completes
    answer_at.push_back(t + 2300ms);
    ASSERT_EQ(exchange(p, t, {}).answer, -1);
    std::vector<int> taken;  // which request's answer each exchange took
    int next_message = 0;
    for (int k = 1; k < 8; ++k) {
        const Clock::time_point sent = t + (k == 1 ? kTimeout : 0ms);
        answer_at.push_back(std::max(sent + (k == 1 ? 1500ms : 150ms), answer_at.back() + 1ms));
        // Messages that completed before this request was sent pay the debt.
        while (answer_at[static_cast<std::size_t>(next_message)] < sent) {
            p.between_exchanges();
            ++next_message;
        }
        std::vector<std::chrono::milliseconds> offsets;
        for (std::size_t m = static_cast<std::size_t>(next_message); m < answer_at.size(); ++m)
            offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(answer_at[m] - sent));
        const Result r = exchange(p, sent, offsets);
        ASSERT_GE(r.answer, 0) << "exchange " << k;
        taken.push_back(next_message + r.answer);
        next_message += r.answer + 1;
        t = sent + r.at;
    }
    // Exchange 1 cannot tell and takes request 0's answer at the window's
    // end; from exchange 2 on every exchange gets its own answer.
    EXPECT_EQ(taken, (std::vector<int>{0, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace qir::test
