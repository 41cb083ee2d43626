// Answer pairing with made-up clocks: when the link is out of step, what
// ends a resynchronisation, when a version request may be sent, and which
// messages an exchange in step drops.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "link/pairing.h"

namespace qir::test {
namespace {

using link::AnswerPairing;
using namespace std::chrono_literals;
using Clock = AnswerPairing::Clock;
using Message = std::vector<std::uint8_t>;

constexpr auto kWindow = 3200ms;
const Message kVersion = {0x00, 0x00, 'Q', 'I', 'R', ' ', 'V', '1'};

bool is_version(const AnswerPairing& p, const Message& m, int device = 0) {
    return p.is_version_answer(device, m.data(), m.size());
}
bool resync_message(AnswerPairing& p, const Message& m, Clock::time_point now = {}) {
    return p.resync_message(0, m.data(), m.size(), now);
}
bool take(AnswerPairing& p, const Message& m, bool version_request = false) {
    return p.take(0, m.data(), m.size(), version_request);
}

TEST(Pairing, TheVersionAnswerIsTheOneLearntElseAnyWithZeroStatus) {
    struct Case {
        const char* what;
        bool learnt;
        Message message;
        bool version;
    };
    const Case cases[] = {
        {"the learnt answer", true, kVersion, true},
        {"one byte more", true, {0x00, 0x00, 'Q', 'I', 'R', ' ', 'V', '1', '0'}, false},
        {"one byte less", true, {0x00, 0x00, 'Q', 'I', 'R', ' ', 'V'}, false},
        {"another text", true, {0x00, 0x00, 'Q', 'I', 'R', ' ', 'V', '2'}, false},
        {"refused", true, {0x01, 0x01}, false},
        {"nothing learnt: zero status", false, {0x00, 0x00, 0x99}, true},
        {"nothing learnt: refused", false, {0x00, 0x01}, false},
        {"nothing learnt: too short", false, {0x00}, false},
    };
    for (const Case& c : cases) {
        AnswerPairing p(kWindow);
        if (c.learnt) p.learn_version(0, kVersion.data(), kVersion.size());
        EXPECT_EQ(is_version(p, c.message), c.version) << c.what;
        EXPECT_EQ(is_version(p, c.message, 1), c.message.size() >= 2 && c.message[0] == 0 &&
                                                   c.message[1] == 0)
            << c.what << ": each reader has its own";
    }
    // A long version answer is told by its first bytes and its length.
    AnswerPairing p(kWindow);
    Message long_version(200, 'x');
    long_version[0] = long_version[1] = 0;
    p.learn_version(0, long_version.data(), long_version.size());
    EXPECT_TRUE(is_version(p, long_version));
    long_version.pop_back();
    EXPECT_FALSE(is_version(p, long_version));
}

TEST(Pairing, AfterATimeoutEverythingUntilTheVersionAnswerIsDropped) {
    AnswerPairing p(kWindow);
    p.learn_version(0, kVersion.data(), kVersion.size());
    const Clock::time_point t0{};
    EXPECT_TRUE(p.in_step(0));
    p.timed_out(0, false, t0);
    EXPECT_FALSE(p.in_step(0));
    EXPECT_TRUE(p.in_step(1)) << "only the reader that timed out";
    ASSERT_TRUE(p.needs_version_request(0, t0 + 2000ms));
    p.version_sent(0, t0 + 2000ms);
    EXPECT_FALSE(p.needs_version_request(0, t0 + 2001ms)) << "one version request owed at a time";
    for (const Message& late : {Message{0x00, 0x00, 0x61, 0x13}, Message{0x01, 0x01}, Message{0x00, 0x00}}) {
        EXPECT_FALSE(resync_message(p, late));
        EXPECT_FALSE(p.in_step(0));
    }
    EXPECT_TRUE(resync_message(p, kVersion));
    EXPECT_TRUE(p.in_step(0));
    // In step and nothing given up: the first message is the answer, also
    // one that looks like the version answer.
    EXPECT_TRUE(take(p, kVersion));
    EXPECT_TRUE(take(p, {0x00, 0x00, 0x42}));
}

TEST(Pairing, AnOwedVersionRequestIsWaitedForUntilItsWindowThenGivenUp) {
    struct Case {
        const char* what;
        bool caller_version;   // the caller's own request was the version request
        std::chrono::milliseconds next;  // when the next resynchronisation looks
        bool send;             // whether it sends a version request
    };
    const Case cases[] = {
        {"a version request that timed out is owed", true, 2000ms, false},
        {"still owed just before its window ends", true, 3199ms, false},
        {"given up at its window's end", true, 3200ms, true},
        {"another request timed out: nothing version-like owed", false, 2000ms, true},
    };
    for (const Case& c : cases) {
        AnswerPairing p(kWindow);
        p.learn_version(0, kVersion.data(), kVersion.size());
        const Clock::time_point t0{};
        p.timed_out(0, c.caller_version, t0);
        EXPECT_EQ(p.needs_version_request(0, t0 + c.next), c.send) << c.what;
        if (!c.send) {
            EXPECT_EQ(p.version_until(0), t0 + kWindow) << c.what;
        }
    }
}

TEST(Pairing, ALateAnswerBeforeTheOwedVersionAnswerPutsItsWaitOn) {
    AnswerPairing p(kWindow);
    p.learn_version(0, kVersion.data(), kVersion.size());
    const Clock::time_point t0{};
    p.timed_out(0, true, t0);
    EXPECT_FALSE(resync_message(p, {0x00, 0x00, 0x61, 0x13}, t0 + 3000ms));
    EXPECT_FALSE(p.needs_version_request(0, t0 + 3200ms));
    EXPECT_EQ(p.version_until(0), t0 + 6200ms);
    EXPECT_TRUE(p.needs_version_request(0, t0 + 6200ms));
}

TEST(Pairing, AVersionRequestGivenUpLeavesOneVersionAnswerToDrop) {
    AnswerPairing p(kWindow);
    p.learn_version(0, kVersion.data(), kVersion.size());
    Clock::time_point t{};
    // Two version requests given up in turn, then one answered.
    p.timed_out(0, true, t);
    ASSERT_TRUE(p.needs_version_request(0, t + kWindow));
    t += kWindow;
    p.version_sent(0, t);
    ASSERT_TRUE(p.needs_version_request(0, t + kWindow));
    t += kWindow;
    p.version_sent(0, t);
    ASSERT_TRUE(resync_message(p, kVersion));
    // A version request's own exchange takes what comes: the texts are the same.
    EXPECT_TRUE(take(p, kVersion, true));
    // Any other request's exchange drops a version answer, once per request
    // given up; the next message is its answer.
    EXPECT_FALSE(take(p, kVersion));
    EXPECT_FALSE(take(p, kVersion));
    EXPECT_TRUE(take(p, kVersion)) << "only two were given up";
    // An answer of another kind ends what can still come.
    p.timed_out(0, true, t);
    ASSERT_TRUE(p.needs_version_request(0, t + kWindow));
    p.version_sent(0, t + kWindow);
    ASSERT_TRUE(resync_message(p, kVersion));
    EXPECT_TRUE(take(p, {0x00, 0x00, 0x01}));
    EXPECT_TRUE(take(p, kVersion)) << "nothing older can come after a newer answer";
}

TEST(Pairing, BeforeAnyVersionAnswerIsKnownTheFirstZeroStatusEndsAResyncAndIsLearnt) {
    AnswerPairing p(kWindow);
    const Clock::time_point t0{};
    p.timed_out(0, true, t0);
    EXPECT_FALSE(resync_message(p, {0x01, 0x01}));
    EXPECT_TRUE(resync_message(p, kVersion));
    EXPECT_TRUE(is_version(p, kVersion));
    EXPECT_FALSE(is_version(p, {0x00, 0x00, 0x99})) << "learnt";
    p.reset();
    EXPECT_TRUE(is_version(p, {0x00, 0x00, 0x99})) << "forgotten";
}

}  // namespace
}  // namespace qir::test
