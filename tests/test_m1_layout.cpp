// The access bytes of a sector trailer: consistency, and the conditions they
// carry per access group.
#include <gtest/gtest.h>

#include "util/m1_layout.h"

namespace qir::test {
namespace {

using m1::AccessBytes;
using m1::AccessConditions;

TEST(M1AccessBytes, KnownEncodings) {
    struct Case {
        AccessBytes bytes;
        AccessConditions conditions;  // groups 0, 1, 2, trailer; C1C2C3
    };
    const Case cases[] = {
        {{0xFF, 0x07, 0x80}, {0b000, 0b000, 0b000, 0b001}},  // transport
        {{0x7F, 0x07, 0x88}, {0b000, 0b000, 0b000, 0b011}},
        {{0x08, 0x77, 0x8F}, {0b110, 0b110, 0b110, 0b011}},  // value blocks
        {{0x4E, 0x17, 0x8B}, {0b110, 0b010, 0b000, 0b011}},
        {{0x00, 0xF0, 0xFF}, {0b111, 0b111, 0b111, 0b111}},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(m1::access_consistent(c.bytes));
        EXPECT_EQ(m1::decode_access(c.bytes), c.conditions);
        EXPECT_EQ(m1::encode_access(c.conditions), c.bytes);
    }
}

TEST(M1AccessBytes, EverySingleBitFlipIsInconsistent) {
    for (int bit = 0; bit < 24; ++bit) {
        AccessBytes b = m1::kTransportAccess;
        b[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(m1::access_consistent(b)) << "bit " << bit;
    }
}

TEST(M1AccessBytes, EveryConditionSetRoundTrips) {
    int consistent = 0;
    for (unsigned all = 0; all < 4096; ++all) {
        AccessConditions c{};
        for (unsigned g = 0; g < 4; ++g) c[g] = static_cast<std::uint8_t>((all >> (3 * g)) & 7u);
        const AccessBytes b = m1::encode_access(c);
        ASSERT_TRUE(m1::access_consistent(b)) << all;
        ASSERT_EQ(m1::decode_access(b), c) << all;
    }
    // Exactly those 4096 of the 2^24 byte triples are consistent.
    for (std::uint32_t v = 0; v < (1u << 24); ++v)
        consistent += m1::access_consistent({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                             static_cast<std::uint8_t>(v >> 16)});
    EXPECT_EQ(consistent, 4096);
}

TEST(M1Layout, AccessGroupOfEachBlock) {
    // A 4-block sector: one group per block.
    for (int b = 0; b < 4; ++b) EXPECT_EQ(m1::access_group(static_cast<std::uint8_t>(60 + b)), b);
    // A 16-block sector: three groups of five data blocks, then the trailer.
    const int big[16] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(m1::access_group(static_cast<std::uint8_t>(240 + i)), big[i]) << 240 + i;
        EXPECT_EQ(m1::sector_of(static_cast<std::uint8_t>(240 + i)), 39);
    }
    EXPECT_EQ(m1::sector_of(127), 31);
    EXPECT_EQ(m1::sector_of(128), 32);
}

}  // namespace
}  // namespace qir::test
