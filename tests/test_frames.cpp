// Frame building and checking, and the report ring: pure code, tables.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "link/frame.h"
#include "link/ring.h"

namespace qir::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 65> report_of(const Bytes& head) {
    std::array<std::uint8_t, 65> r{};
    std::copy(head.begin(), head.end(), r.begin());
    return r;
}

TEST(BuildFrame, LaysOutHeaderPayloadCheckEndAndZeroFill) {
    struct Case {
        Bytes payload;
        bool more;
        Bytes head;  // the report's first bytes; the rest must be zero
    };
    Bytes sixty(59);
    for (std::size_t i = 0; i < sixty.size(); ++i) sixty[i] = static_cast<std::uint8_t>(i + 1);
    Bytes head59 = {0x00, 0x02, 0x80, 0x3B};
    head59.insert(head59.end(), sixty.begin(), sixty.end());
    head59.push_back(xor_bytes(sixty.data(), sixty.size()));
    head59.push_back(0x03);
    const Case cases[] = {
        {{0x31, 0x11}, false, {0x00, 0x02, 0x00, 0x02, 0x31, 0x11, 0x20, 0x03}},
        {{}, false, {0x00, 0x02, 0x00, 0x00, 0x00, 0x03}},
        {{0x3C}, false, {0x00, 0x02, 0x00, 0x01, 0x3C, 0x3C, 0x03}},
        {sixty, true, head59},  // end byte at offset 64
    };
    for (const Case& c : cases) {
        std::array<std::uint8_t, 65> out;
        out.fill(0xEE);
        build_frame(c.payload.data(), c.payload.size(), c.more, out.data(), out.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.head.size())), c.head);
        for (std::size_t i = c.head.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
    }
}

TEST(CheckFrame, AcceptsAndRejectsAsTheReaderProtocolSays) {
    struct Case {
        const char* what;
        Bytes head;
        int expected;
        Bytes payload;
    };
    const Case cases[] = {
        {"final of 4", {0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x12, 0x34, 0x26, 0x03}, 4,
         {0x00, 0x00, 0x12, 0x34}},
        {"continuation 0x80", {0x00, 0x02, 0x80, 0x03, 0x00, 0x00, 0x41, 0x41, 0x03}, 0x8003,
         {0x00, 0x00, 0x41}},
        {"any non-zero flag continues", {0x00, 0x02, 0x01, 0x01, 0x42, 0x42, 0x03}, 0x8001, {0x42}},
        {"report id and end byte are not examined",
         {0x07, 0x02, 0x00, 0x01, 0x42, 0x42, 0x99}, 1, {0x42}},
        {"wrong start byte", {0x00, 0x03, 0x00, 0x01, 0x42, 0x42, 0x03}, 0, {}},
        {"payload length 60", {0x00, 0x02, 0x00, 0x3C}, 0, {}},
        {"payload length 255", {0x00, 0x02, 0x00, 0xFF}, 0, {}},
        {"wrong check byte", {0x00, 0x02, 0x00, 0x01, 0x42, 0x43, 0x03}, 0, {}},
        {"empty final frame counts as rejected", {0x00, 0x02, 0x00, 0x00, 0x00, 0x03}, 0, {}},
        {"empty continuation frame", {0x00, 0x02, 0x80, 0x00, 0x00, 0x03}, 0x8000, {}},
    };
    for (const Case& c : cases) {
        const auto report = report_of(c.head);
        std::array<std::uint8_t, 59> staging{};
        EXPECT_EQ(check_frame(report.data(), staging.data()), c.expected) << c.what;
        EXPECT_EQ(Bytes(staging.begin(), staging.begin() + static_cast<long>(c.payload.size())),
                  c.payload)
            << c.what;
    }
}

TEST(CheckFrame, FullFrameOf59ChecksTheByteAtOffset63) {
    Bytes payload(59, 0xA5);
    std::array<std::uint8_t, 65> report{};
    build_frame(payload.data(), payload.size(), false, report.data(), report.size());
    std::array<std::uint8_t, 59> staging{};
    EXPECT_EQ(check_frame(report.data(), staging.data()), 59);
    report[63] ^= 1;
    EXPECT_EQ(check_frame(report.data(), staging.data()), 0);
}

TEST(ReportRing, HoldsThirtyTwoAndDropsTheNext) {
    ReportRing ring;
    std::array<std::uint8_t, 65> report{};
    for (int i = 0; i < 32; ++i) {
        report[4] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(ring.push(report.data())) << i;
    }
    report[4] = 99;
    EXPECT_FALSE(ring.push(report.data()));
    for (int i = 0; i < 32; ++i) {
        const std::uint8_t* front = ring.front();
        ASSERT_NE(front, nullptr);
        EXPECT_EQ(front[4], i);
        ring.pop();
    }
    EXPECT_EQ(ring.front(), nullptr);
}

TEST(ReportRing, CountsPassingTwoToThe32ChangeNothing) {
    ReportRing ring;
    ring.reset_counts_for_test(0xFFFFFFF0u);
    std::array<std::uint8_t, 65> report{};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 32; ++i) {
            report[4] = static_cast<std::uint8_t>(round * 32 + i);
            ASSERT_TRUE(ring.push(report.data()));
        }
        EXPECT_FALSE(ring.push(report.data())) << "full across the wrap";
        for (int i = 0; i < 32; ++i) {
            ASSERT_NE(ring.front(), nullptr);
            EXPECT_EQ(ring.front()[4], round * 32 + i);
            ring.pop();
        }
        EXPECT_EQ(ring.front(), nullptr);
    }
    EXPECT_LT(ring.write_count(), 0xFFFFFFF0u) << "the counts wrapped";
}

}  // namespace
}  // namespace qir::link
