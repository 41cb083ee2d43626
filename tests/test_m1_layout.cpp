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

TEST(M1AccessBytes, FrozenGroupsAreThoseNoKeyCanEverWriteAgain) {
    using m1::kFrozenTrailer;
    struct Case {
        AccessConditions conditions;  // groups 0, 1, 2, trailer
        unsigned frozen;
    };
    const Case cases[] = {
        {{0b000, 0b000, 0b000, 0b001}, 0},                         // transport: key A changes all
        {{0b110, 0b110, 0b110, 0b011}, 0},                         // key B may change the access bytes
        {{0b111, 0b111, 0b111, 0b101}, 0},                         // likewise, whatever the data allow now
        {{0b000, 0b000, 0b000, 0b111}, kFrozenTrailer},            // 77 87 88: data writable, trailer frozen
        {{0b000, 0b000, 0b000, 0b000}, kFrozenTrailer},            // FF 0F 00: key A writes keys only
        {{0b010, 0b000, 0b111, 0b110}, kFrozenTrailer | 1u | 4u},  // read-only and never-written groups
        // Key B is readable under trailer 010, so no key: B-only writes freeze.
        {{0b011, 0b100, 0b000, 0b010}, kFrozenTrailer | 1u | 2u},
        {{0b111, 0b111, 0b111, 0b111}, m1::kFrozenAll},
    };
    for (const Case& c : cases) EXPECT_EQ(m1::frozen_groups(m1::encode_access(c.conditions)), c.frozen);
    EXPECT_EQ(m1::frozen_groups({0xFF, 0x07, 0x81}), m1::kFrozenAll);  // not self-consistent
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
