// Late, lost and unasked answers over the simulated reader: no success ever
// carries an answer that belongs to another request. Every request the
// reader receives takes the next scripted reply, also the library's own
// version requests (kq_init's, a resynchronisation's), unless a test says
// otherwise.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>
#include <random>
#include <string>

#include "echo_unit.h"
#include "fixture.h"

namespace qir::test {
namespace {

using Clock = std::chrono::steady_clock;
using link::Wait;

// kFastTimeouts: 500 ms answer timeout, an 800 ms window for a late answer.
constexpr auto kTimeout = kFastTimeouts.standard;
constexpr auto kWindow = kFastTimeouts.long_wait;

class LateAnswerTest : public SimReaderTest {
protected:
    explicit LateAnswerTest(link::Timeouts timeouts = kFastTimeouts) : SimReaderTest(timeouts) {}
    void SetUp() override {
        SimReaderTest::SetUp();
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.add_unit(std::make_shared<EchoUnit>()); });
    }

    struct Outcome {
        int result;
        Bytes answer;  // the data of a success
        std::chrono::milliseconds took;
    };
    // Request number `n`: an echo request that names it.
    static Bytes request(int n) { return {kEchoClass, static_cast<std::uint8_t>(n)}; }
    Outcome call(int n) {
        const Bytes req = request(n);
        Outcome out{0, {}, {}};
        const auto start = Clock::now();
        out.result = instance->run(req.data(), req.size(), Wait::standard,
                                   [&](const link::ResponseView& r) {
                                       out.answer.assign(r.data(), r.data() + r.data_length());
                                       return QIR_OK;
                                   });
        out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return out;
    }
    void reply_after(std::chrono::milliseconds delay) {
        sim::Reply r;
        r.delay = delay;
        script(r);
    }
};

TEST_F(LateAnswerTest, OneLateAnswerIsNeverTheNextCallsAnswer) {
    reply_after(kTimeout + 100ms);  // answered after the caller gave up
    reply_after(50ms);
    reply_after(0ms);
    EXPECT_EQ(call(1).result, QIR_E_TIMEOUT);
    const Outcome second = call(2);
    ASSERT_EQ(second.result, QIR_OK);
    EXPECT_EQ(second.answer, request(2));
    const Outcome third = call(3);
    ASSERT_EQ(third.result, QIR_OK);
    EXPECT_EQ(third.answer, request(3));
    EXPECT_LT(third.took, 100ms) << "nothing owed any more";
}

TEST_F(LateAnswerTest, AnAnswerThatNeverComesCostsNoChainOfTimeouts) {
    silence_next();
    const auto start = Clock::now();
    EXPECT_EQ(call(1).result, QIR_E_TIMEOUT);
    const Outcome second = call(2);
    ASSERT_EQ(second.result, QIR_OK);
    EXPECT_EQ(second.answer, request(2));
    EXPECT_LT(Clock::now() - start, kWindow + 150ms) << "at the latest when the window ends";
    for (int n = 3; n < 6; ++n) {
        const Outcome o = call(n);
        ASSERT_EQ(o.result, QIR_OK) << n;
        EXPECT_EQ(o.answer, request(n)) << n;
        EXPECT_LT(o.took, kTimeout + 100ms) << n;
    }
    EXPECT_LT(call(6).took, 100ms) << "back to normal";
}

TEST_F(LateAnswerTest, ASilentReaderTimesOutEveryCallWithinTimeoutAndWindow) {
    bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.defaults.silent = true; });
    for (int n = 0; n < 4; ++n) {
        const Outcome o = call(n);
        EXPECT_EQ(o.result, QIR_E_TIMEOUT) << n;
        EXPECT_GE(o.took, kTimeout - 5ms) << n;
        EXPECT_LT(o.took, kTimeout + kWindow) << n;
    }
}

TEST_F(LateAnswerTest, AfterAnyPatternOfLateAnswersTwoAnswersInTimeSetThingsRight) {
    const std::chrono::milliseconds late[] = {kTimeout + 100ms, kTimeout + 250ms, 350ms};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 random(seed);
        int n = seed * 40;
        // A pattern of four: late, lost or in time.
        std::string pattern;
        for (int i = 0; i < 4; ++i) {
            switch (random() % 4) {
            case 0: silence_next(); pattern += "lost "; break;
            case 1: reply_after(5ms); pattern += "in-time "; break;
            default: {
                const auto d = late[random() % 3];
                reply_after(d);
                pattern += std::to_string(d.count()) + "ms ";
            }
            }
        }
        for (int i = 0; i < 4; ++i) {
            // Inside the pattern a call may time out, but a success is
            // always its own answer.
            const Outcome o = call(++n);
            EXPECT_TRUE(o.result == QIR_OK || o.result == QIR_E_TIMEOUT) << pattern << o.result;
            if (o.result == QIR_OK) {
                EXPECT_EQ(o.answer, request(n)) << pattern;
            }
        }
        // Then the reader answers at once, and the application calls at once.
        for (int i = 0; i < 6; ++i) {
            const Outcome o = call(++n);
            if (i < 2) continue;  // the two answers in time
            ASSERT_EQ(o.result, QIR_OK) << pattern << "call " << i;
            EXPECT_EQ(o.answer, request(n)) << pattern << "call " << i;
        }
        std::this_thread::sleep_for(kWindow);  // what is late of this pattern comes now
    }
}

TEST_F(LateAnswerTest, AnUnaskedMessageBeforeACallIsNeverItsAnswer) {
    struct Case {
        const char* what;
        bool after_timeout;
    };
    for (const Case c : {Case{"nothing owed", false}, Case{"after a timeout", true}}) {
        if (c.after_timeout) {
            silence_next();
            ASSERT_EQ(call(1).result, QIR_E_TIMEOUT);
        }
        bus.with_reader(reader_id, [](sim::ReaderModel& r) {
            r.push_message({0x00, 0x00, 0x99}, sim::Clock::now());
        });
        std::this_thread::sleep_for(20ms);
        const Outcome o = call(7);
        ASSERT_EQ(o.result, QIR_OK) << c.what;
        EXPECT_EQ(o.answer, request(7)) << c.what;
    }
}

TEST_F(LateAnswerTest, AnUnaskedMessageTakenByTheReportReaderIsNeverAnAnswer) {
    bus.with_reader(reader_id, [](sim::ReaderModel& r) {
        r.push_message({0x00, 0x00, 0x99}, sim::Clock::now());
    });
    instance->link().reader_pass_for_test();  // the report reader's drain between calls
    EXPECT_EQ(instance->link().ring_for_test().write_count() -
                  instance->link().ring_for_test().read_count(),
              1u);
    const Outcome o = call(8);
    ASSERT_EQ(o.result, QIR_OK);
    EXPECT_EQ(o.answer, request(8));
}

// Patterns of delays, one for each request the reader receives in turn
// (the library's resynchronisations take theirs too), then a reader that
// answers at once: inside a pattern a call may time out, never succeed
// with another request's answer; after it, once everything late has come,
// the first call is right again. -1: the answer is lost.
TEST_F(LateAnswerTest, PatternsOfLateAnswersNeverGiveAnotherRequestsAnswer) {
    struct Case {
        const char* what;
        std::vector<int> delays_ms;
    };
    const Case cases[] = {
        {"two late in a row (600, 650)", {600, 650}},
        {"one after the window, then at once", {900, 0}},
        {"four late in a row", {600, 650, 700, 750}},
        {"late ones up to 790", {790, 790, 790, 790, 790}},
        {"lost, late, lost", {-1, 600, -1, 0}},
        {"far past the window", {2000, 0, 0}},
        {"in time, late, in time", {400, 600, 100, 450}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int longest = 0;
        for (const int d : c.delays_ms) {
            if (d < 0) silence_next();
            else reply_after(std::chrono::milliseconds(d));
            longest = std::max(longest, d);
        }
        int right = 0;
        for (std::size_t i = 0; i < c.delays_ms.size() + 2; ++i) {
            const Outcome o = call(++n);
            ASSERT_TRUE(o.result == QIR_OK || o.result == QIR_E_TIMEOUT) << o.result;
            if (o.result == QIR_OK) {
                EXPECT_EQ(o.answer, request(n)) << "call " << i << " took another request's answer";
                ++right;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(longest) + 50ms);
        bus.with_reader(reader_id, [](sim::ReaderModel& r) { ASSERT_EQ(r.scripted_left(), 0u); });
        for (int i = 0; i < 3; ++i) {
            const Outcome o = call(++n);
            ASSERT_EQ(o.result, QIR_OK) << "call " << i << " after the pattern";
            EXPECT_EQ(o.answer, request(n));
        }
    }
}

// The late request was itself a version request (a kq_getver that timed
// out): its answer looks like every version answer. It is waited for by
// the next resynchronisation; lost, it is given up at its window's end; and
// when it comes after that, it may end a resynchronisation early, but the
// version answer still to come is then dropped from the next exchange.
TEST_F(LateAnswerTest, ALateVersionAnswerIsNeverAnotherRequestsAnswer) {
    struct Case {
        const char* what;
        int version_delay_ms;  // -1: lost
        std::chrono::milliseconds next_within;
    };
    const Case cases[] = {
        {"answered inside the window", 650, kTimeout},
        {"lost", -1, kTimeout},
        {"answered after the window", 1000, kTimeout},
    };
    const Bytes version = {0x31, 0x11};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.version_delay_ms < 0) silence_next();
        else reply_after(std::chrono::milliseconds(c.version_delay_ms));
        EXPECT_EQ(instance->run(version.data(), version.size(), Wait::standard), QIR_E_TIMEOUT);
        for (int i = 0; i < 3; ++i) {
            const Outcome o = call(++n);
            ASSERT_EQ(o.result, QIR_OK) << "call " << i;
            EXPECT_EQ(o.answer, request(n)) << "call " << i;
            EXPECT_LT(o.took, c.next_within + 100ms) << "call " << i;
        }
        std::this_thread::sleep_for(kWindow);
    }
}

// A seeded random run over the simulated reader: every request it receives
// (the callers' and the library's own) is answered at once, in time, late,
// past the window (not the version requests) or not at all, and now and
// then the reader sends a message of its own between two calls. The answer of each call names the
// request the reader answered (the echo unit answers a request with the
// request itself, and each call's request is unique): no success may name
// another. The answer timeouts are scaled down from the test timeouts (same
// ratio), so that 10^4 calls take about a minute.
class RandomLateAnswerTest : public LateAnswerTest {
protected:
    static constexpr link::Timeouts kRunTimeouts{std::chrono::milliseconds(20),
                                                 std::chrono::milliseconds(32)};
    RandomLateAnswerTest() : LateAnswerTest(kRunTimeouts) {}
};

TEST_F(RandomLateAnswerTest, TenThousandCallsNoneWithAnotherRequestsAnswer) {
    constexpr int kCalls = 10000;
    const auto timeout = kRunTimeouts.standard;
    const auto window = kRunTimeouts.long_wait;
    std::mt19937 random(20261225);  // 32-bit results
    // Any delay for the callers' requests; for the version requests any
    // delay up to the window, or none at all (what the rule assumes of
    // them, see link/pairing.h).
    auto next_reply = [&](bool version) {
        sim::Reply r;
        const auto roll = random() % 100;
        if (roll < 80) r.delay = 0ms;
        else if (roll < 86) r.delay = std::chrono::milliseconds(1 + random() % (timeout.count() - 1));
        else if (roll < 91) r.delay = timeout + std::chrono::milliseconds(random() % (window - timeout).count());
        else if (roll < 94 && !version) r.delay = window + std::chrono::milliseconds(random() % (2 * window.count()));
        else r.silent = true;
        return r;
    };
    auto request32 = [](std::uint32_t k) {
        return Bytes{kEchoClass, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                     static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 24)};
    };
    int successes = 0, wrong = 0, timeouts = 0, other = 0;
    auto one_call = [&](std::uint32_t k) {
        const Bytes req = request32(k);
        Bytes answer;
        const int result = instance->run(req.data(), req.size(), Wait::standard,
                                         [&](const link::ResponseView& r) {
                                             answer.assign(r.data(), r.data() + r.data_length());
                                             return QIR_OK;
                                         });
        if (result == QIR_OK) {
            ++successes;
            if (answer != req) {
                ++wrong;
                std::string got;
                for (auto b : answer) got += std::to_string(b) + " ";
                std::string seen;
                bus.with_reader(reader_id, [&](sim::ReaderModel& r) {
                    auto rq = r.requests();
                    for (std::size_t i = rq.size() > 12 ? rq.size() - 12 : 0; i < rq.size(); ++i)
                        seen += (rq[i][0] == 0x31 ? std::string("V") : std::to_string(rq[i][1] | rq[i][2] << 8)) + " ";
                });
                ADD_FAILURE() << "call " << k << " got " << got << " reader saw " << seen;
            }
        } else if (result == QIR_E_TIMEOUT) {
            ++timeouts;
        } else {
            ++other;
        }
        return result == QIR_OK && answer == req;
    };
    for (std::uint32_t k = 0; k < kCalls; ++k) {
        bus.with_reader(reader_id, [&](sim::ReaderModel& r) {
            r.version_script_apart = true;
            while (r.scripted_left() < 2) r.script(next_reply(false));
            while (r.version_scripted_left() < 2) r.script_version(next_reply(true));
            if (random() % 50 == 0) r.push_message({0x00, 0x00, 0x99, 0x99}, sim::Clock::now());
        });
        one_call(k);
    }
    // What was scripted is used up, everything late has come: then the
    // first call is right again, and every one after it.
    std::uint32_t k = kCalls;
    for (int guard = 0; guard < 100; ++guard) {
        if (bus.with_reader(reader_id, [](sim::ReaderModel& r) {
                return r.scripted_left() + r.version_scripted_left();
            }) == 0)
            break;
        one_call(k++);
    }
    std::this_thread::sleep_for(3 * window);
    const int successes_before = successes;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(one_call(k++)) << "call " << i << " after the run";
    EXPECT_EQ(successes - successes_before, 20);
    std::printf("random run: %u calls, %d successes, %d wrong successes, %d timeouts, %d other\n",
                k, successes, wrong, timeouts, other);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(other, 0);
    EXPECT_GT(successes, kCalls / 2) << "the run must test something";
}

}  // namespace
}  // namespace qir::test
