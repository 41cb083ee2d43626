// Late, lost and unsolicited answers through the kernel: a request that
// timed out leaves one answer owed until the window (the long timeout)
// after it was sent; no call ever succeeds with another request's answer.
// Every answer here carries the number of its request, so that a success
// shows whose answer it returned.
#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "guest_fixture.h"

namespace qir::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr Ms kTimeout = kFastTimeouts.standard;
constexpr Ms kWindow = kFastTimeouts.long_wait;
// What a guest under TCG may add to a deadline.
constexpr Ms kSlack = 250ms;

Bytes tagged(int n) { return {0x00, 0x00, 'R', static_cast<std::uint8_t>(n)}; }

sim::Reply answer(int n, Ms delay = 0ms) {
    sim::Reply r;
    r.message = tagged(n);
    r.delay = delay;
    return r;
}
sim::Reply lost() {
    sim::Reply r;
    r.silent = true;
    return r;
}

struct Call {
    int result;
    int tag;  // the number the answer carried, -1 when none was copied out
    Ms took;
};

// One APDU exchange, answered by the scripted reply; the reader's version
// requests (kq_init's, the library's resynchronisations) are answered by
// the plain reader, apart from the script.
Call apdu(std::int32_t handle) {
    const std::uint8_t command[] = {0x00, 0xC0, 0x00, 0x00, 0x00};
    std::uint8_t data[QIR_MAX_DATA] = {};
    std::int32_t length = 0;
    const auto start = Clock::now();
    const int result = kq_apdu(handle, 0, sizeof command, command, &length, data);
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    return {result, result == QIR_OK && length == 2 && data[0] == 'R' ? data[1] : -1, took};
}

void script_apart(sim::VirtualReader& reader) {
    reader.with_model([](sim::ReaderModel& m) { m.version_script_apart = true; });
}

class LateAnswers : public OneReaderTest {
protected:
    void SetUp() override {
        OneReaderTest::SetUp();
        script_apart(*reader);
    }
    Call call() { return apdu(handle); }
};

// (a) One answer after its timeout, within the window: whether it comes
// while the next call waits or before the next request is sent, the next
// call returns its own answer.
TEST_F(LateAnswers, OneLateAnswerIsNeverTheNextCallsAnswer) {
    struct Case {
        const char* what;
        Ms late_by;   // the late answer, after its request
        Ms pause;     // between the timeout and the next call
        Ms own;       // the next call's answer, after its request
    };
    const Case cases[] = {
        {"arrives while the next call waits, its own answer right behind", 700ms, 0ms, 0ms},
        {"arrives while the next call waits, its own answer 150 ms later", 550ms, 0ms, 150ms},
        {"arrives before the next request", 600ms, 300ms, 0ms},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script(*reader, answer(++n, c.late_by));
        const Call first = call();
        EXPECT_EQ(first.result, QIR_E_TIMEOUT);
        std::this_thread::sleep_for(c.pause);
        script(*reader, answer(++n, c.own));
        const Call next = call();
        EXPECT_EQ(next.result, QIR_OK);
        EXPECT_EQ(next.tag, n) << "the late answer " << n - 1 << " was taken";
        std::this_thread::sleep_for(kWindow);  // nothing owed any more
        script(*reader, answer(++n));
        const Call after = call();
        EXPECT_EQ(after.result, QIR_OK);
        EXPECT_EQ(after.tag, n);
    }
}

// (b) An answer that never comes: the next call still succeeds with its own
// answer, at the latest when the window of the lost one ends.
TEST_F(LateAnswers, ALostAnswerDelaysTheNextCallAtMostToTheWindowsEnd) {
    script(*reader, lost());
    const auto sent = Clock::now();
    EXPECT_EQ(call().result, QIR_E_TIMEOUT);
    script(*reader, answer(2));
    const Call next = call();
    EXPECT_EQ(next.result, QIR_OK);
    EXPECT_EQ(next.tag, 2);
    EXPECT_LE(Clock::now() - sent, kWindow + kSlack);
    // The answer taken at the window's end might have been the late one, so
    // the next call waits, once, up to its timeout for a second answer
    // before it takes its own; the call after that is quick again.
    script(*reader, answer(3));
    const Call third = call();
    EXPECT_EQ(third.result, QIR_OK);
    EXPECT_EQ(third.tag, 3);
    EXPECT_LE(third.took, kTimeout + kSlack);
    script(*reader, answer(4));
    const Call fourth = call();
    EXPECT_EQ(fourth.tag, 4);
    EXPECT_LT(fourth.took, kTimeout) << "no debt left";
}

// (c) A silent reader: every call times out, none longer than its timeout
// plus the window.
TEST_F(LateAnswers, ASilentReaderTimesOutEveryCallWithinTimeoutAndWindow) {
    reader->with_model([](sim::ReaderModel& m) { m.defaults.silent = true; });
    for (int i = 0; i < 4; ++i) {
        const Call c = call();
        EXPECT_EQ(c.result, QIR_E_TIMEOUT) << "call " << i;
        EXPECT_LE(c.took, kTimeout + kWindow + kSlack) << "call " << i;
    }
    reader->with_model([](sim::ReaderModel& m) { m.defaults.silent = false; });
}

// (d) After any run of late answers, once the reader has answered two
// requests in time, every result is right again. The reader answers in
// order, so an answer meant to come at once waits behind a late one: which
// requests were answered in time follows from when each call began and the
// delays, answer k arriving at max(start of call k + its delay, arrival of
// answer k - 1). Before that point a call may time out or, where a lost and
// a late answer look alike, take a late one; it gives no other result.
TEST_F(LateAnswers, AfterLateAnswersTwoTimelyAnswersPutEveryResultRight) {
    // Two late answers in a row, timely ones, another late one, then timely ones.
    const Ms delays[] = {700ms, 650ms, 0ms, 0ms, 750ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms};
    constexpr std::size_t kCalls = std::size(delays);
    Clock::time_point start[kCalls], arrival[kCalls];
    Call calls[kCalls];
    for (std::size_t k = 0; k < kCalls; ++k) {
        script(*reader, answer(static_cast<int>(k), delays[k]));
        start[k] = Clock::now();
        calls[k] = call();
    }
    // Right from the call after the first two answered in time that follow
    // the last late one.
    std::size_t last_late = 0;
    for (std::size_t k = 0; k < kCalls; ++k) {
        arrival[k] = start[k] + delays[k];
        if (k > 0) arrival[k] = std::max(arrival[k], arrival[k - 1]);
        if (arrival[k] - start[k] >= kTimeout - 100ms) last_late = k;
    }
    const std::size_t right_from = last_late + 3;
    ASSERT_LT(right_from, kCalls) << "the reader never answered two requests in time";
    for (std::size_t k = 0; k < kCalls; ++k) {
        SCOPED_TRACE("call " + std::to_string(k));
        if (k < right_from) {
            EXPECT_TRUE(calls[k].result == QIR_OK || calls[k].result == QIR_E_TIMEOUT)
                << calls[k].result;
            if (calls[k].result == QIR_OK) {
                EXPECT_EQ(calls[k].tag, static_cast<int>(k)) << "another request's answer";
            }
        } else {
            EXPECT_EQ(calls[k].result, QIR_OK);
            EXPECT_EQ(calls[k].tag, static_cast<int>(k)) << "another request's answer";
        }
    }
}

// (e) A message the reader sends of its own before a request is never that
// request's answer.
TEST_F(LateAnswers, AnUnsolicitedMessageBeforeACallIsNeverItsAnswer) {
    reader->with_model(
        [](sim::ReaderModel& m) { m.push_message(tagged(99), sim::Clock::now()); });
    std::this_thread::sleep_for(100ms);  // it has arrived before the request goes out
    script(*reader, answer(1));
    const Call c = call();
    EXPECT_EQ(c.result, QIR_OK);
    EXPECT_EQ(c.tag, 1);
    // Also right after a timeout, while an answer is owed.
    script(*reader, lost());
    EXPECT_EQ(call().result, QIR_E_TIMEOUT);
    reader->with_model(
        [](sim::ReaderModel& m) { m.push_message(tagged(98), sim::Clock::now()); });
    std::this_thread::sleep_for(100ms);
    script(*reader, answer(3));
    const Call d = call();
    EXPECT_EQ(d.result, QIR_OK);
    EXPECT_EQ(d.tag, 3);
}

// Two late answers in a row, each later than its call's timeout: the second
// call never returns the first one's answer. With the library's own
// timeouts (2000 ms, 3200 ms): a SELECT answered after 2.4 s, then a GET
// RESPONSE answered after 2.6 s; with the test timeouts (500 ms, 800 ms):
// 600 then 650 ms, and an answer later than the window (900 ms) before a
// call answered at once. After them, the reader answering at once, the
// next call is right.
TEST_F(GuestTest, ConsecutiveLateAnswersAreNeverCrossed) {
    struct Case {
        const char* what;
        link::Timeouts timeouts;
        std::vector<Ms> delays;
    };
    const Case cases[] = {
        {"library timeouts: 2.4 s, then 2.6 s", link::Timeouts{}, {2400ms, 2600ms}},
        {"test timeouts: 600, then 650 ms", kFastTimeouts, {600ms, 650ms}},
        {"test timeouts: after the window, then at once", kFastTimeouts, {900ms, 0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto& reader = plug_reader();
        script_apart(reader);
        start_library(c.timeouts);
        const std::int32_t handle = kq_init(100);
        ASSERT_GE(handle, 0) << qir_strerror(handle);
        int n = 0;
        for (const Ms delay : c.delays) script(reader, answer(++n, delay));
        for (int k = 1; k <= n; ++k) {
            const Call got = apdu(handle);
            EXPECT_TRUE(got.result == QIR_OK || got.result == QIR_E_TIMEOUT) << got.result;
            if (got.result == QIR_OK) {
                EXPECT_EQ(got.tag, k) << "call " << k << ": another request's answer";
            }
        }
        std::this_thread::sleep_for(c.delays.back() + kSlack);
        script(reader, answer(++n));
        const Call next = apdu(handle);
        EXPECT_EQ(next.result, QIR_OK);
        EXPECT_EQ(next.tag, n);
        EXPECT_EQ(kq_exit(handle), QIR_OK);
        unplug(reader);  // the next case's kq_init(100) finds its own reader
    }
}

}  // namespace
}  // namespace qir::e2e
