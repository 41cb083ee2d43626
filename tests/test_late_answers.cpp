// Late, lost and unasked answers over the simulated reader: no success ever
// carries an answer that belongs to an earlier request.
#include <memory>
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
            // Inside the pattern only the one ambiguous case may go wrong: a
            // late answer taken at the end of its window.
            const Outcome o = call(++n);
            if (o.result == QIR_OK) {
                EXPECT_TRUE(o.answer == request(n) || o.answer == request(n - 1)) << pattern;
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

}  // namespace
}  // namespace qir::test
