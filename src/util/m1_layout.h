// The memory layout of M1 cards, shared by the exports, the simulated card
// and the command-line tool: blocks, sectors, sector trailers and the three
// access-condition bytes of a trailer.
//
// Blocks 0..127 form sectors 0..31 of 4 blocks; blocks 128..255 form sectors
// 32..39 of 16 blocks. The last block of each sector is its trailer: key A
// (bytes 0..5), access bytes (6..8), general-purpose byte (9), key B (10..15).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qir::m1 {

inline constexpr int kBlockSize = 16;
inline constexpr int kKeySize = 6;
inline constexpr int kSectors = 40;
inline constexpr int kSmallSectors = 32;  // sectors of 4 blocks; the rest hold 16

// The 40 trailer blocks: below 128 every block that leaves 3 when divided by
// 4 (3, 7, ..., 127), from 128 on every block that leaves 15 when divided by
// 16 (143, 159, ..., 255). Block 0 and 131, say, are no trailers.
constexpr bool is_trailer_block(std::uint8_t block) {
    return (block & 0x80) == 0 ? (block & 0x03) == 0x03 : (block & 0x0F) == 0x0F;
}

constexpr int sector_of(std::uint8_t block) {
    return block < 128 ? block / 4 : kSmallSectors + (block - 128) / 16;
}
constexpr int first_block(int sector) {
    return sector < kSmallSectors ? 4 * sector : 128 + 16 * (sector - kSmallSectors);
}
constexpr int blocks_in_sector(int sector) { return sector < kSmallSectors ? 4 : 16; }
// For sectors 0..39.
constexpr std::uint8_t trailer_block(int sector) {
    return static_cast<std::uint8_t>(first_block(sector) + blocks_in_sector(sector) - 1);
}

// ---- access conditions ----
//
// Each sector has four access groups: groups 0..2 cover its data blocks (one
// block each in a 4-block sector, five blocks each in a 16-block sector) and
// group 3 its trailer. A group's condition is the three bits C1 C2 C3, here
// held as the number C1 << 2 | C2 << 1 | C3 (0..7). The three access bytes
// hold every bit twice, once inverted:
//   byte 6: ~C2 (groups 3..0) in bits 7..4, ~C1 in bits 3..0
//   byte 7:  C1 in bits 7..4,               ~C3 in bits 3..0
//   byte 8:  C3 in bits 7..4,                C2 in bits 3..0
// Access bytes whose two copies disagree are not self-consistent: a card
// that stored them would lock its sector for good.

using AccessBytes = std::array<std::uint8_t, 3>;
using AccessConditions = std::array<std::uint8_t, 4>;  // per group, C1C2C3

inline constexpr AccessBytes kTransportAccess{0xFF, 0x07, 0x80};
inline constexpr std::uint8_t kTransportGpByte = 0x69;

// Which access group a block of its sector falls in.
constexpr int access_group(std::uint8_t block) {
    if (block < 128) return block & 0x03;
    const int index = (block - 128) % 16;
    return index == 15 ? 3 : index / 5;
}

constexpr bool access_consistent(const AccessBytes& b) {
    const unsigned c1 = b[1] >> 4, c2 = b[2] & 0x0Fu, c3 = b[2] >> 4;
    const unsigned not_c1 = b[0] & 0x0Fu, not_c2 = b[0] >> 4, not_c3 = b[1] & 0x0Fu;
    return (c1 ^ not_c1) == 0x0F && (c2 ^ not_c2) == 0x0F && (c3 ^ not_c3) == 0x0F;
}

// The conditions the bytes give; meaningful only for consistent bytes (the
// non-inverted copies are read).
constexpr AccessConditions decode_access(const AccessBytes& b) {
    AccessConditions c{};
    for (int g = 0; g < 4; ++g) {
        const unsigned c1 = (b[1] >> (4 + g)) & 1u;
        const unsigned c2 = (b[2] >> g) & 1u;
        const unsigned c3 = (b[2] >> (4 + g)) & 1u;
        c[static_cast<std::size_t>(g)] = static_cast<std::uint8_t>(c1 << 2 | c2 << 1 | c3);
    }
    return c;
}

constexpr AccessBytes encode_access(const AccessConditions& c) {
    unsigned c1 = 0, c2 = 0, c3 = 0;
    for (int g = 0; g < 4; ++g) {
        const unsigned v = c[static_cast<std::size_t>(g)];
        c1 |= ((v >> 2) & 1u) << g;
        c2 |= ((v >> 1) & 1u) << g;
        c3 |= (v & 1u) << g;
    }
    return AccessBytes{static_cast<std::uint8_t>((~c2 & 0x0Fu) << 4 | (~c1 & 0x0Fu)),
                       static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0x0Fu)),
                       static_cast<std::uint8_t>(c3 << 4 | c2)};
}

// What each condition allows, as a mask of the keys that may do it.
inline constexpr unsigned kAllowA = 1, kAllowB = 2;

// Data blocks: which keys may read, write, increment, decrement (decrement
// also covers the transfer of a result back into the block), by C1C2C3.
// Where key B is readable (see below) it is data and allows nothing.
inline constexpr unsigned kDataAccess[8][4] = {
    {3, 3, 3, 3},  // 000 transport configuration
    {3, 0, 0, 3},  // 001 value block, decrement only
    {3, 0, 0, 0},  // 010 read only
    {2, 2, 0, 0},  // 011
    {3, 2, 0, 0},  // 100
    {2, 0, 0, 0},  // 101
    {3, 2, 2, 3},  // 110 value block
    {0, 0, 0, 0},  // 111
};

// Trailers: which keys may write key A, read and write the access bytes
// (with the general-purpose byte), read and write key B, by C1C2C3. Key A
// is never readable.
struct TrailerAccess {
    unsigned key_a_write, access_read, access_write, key_b_read, key_b_write;
};
inline constexpr TrailerAccess kTrailerAccess[8] = {
    {1, 1, 0, 1, 1},  // 000
    {1, 1, 1, 1, 1},  // 001 transport configuration
    {0, 1, 0, 1, 0},  // 010
    {2, 3, 2, 0, 2},  // 011
    {2, 3, 0, 0, 2},  // 100
    {0, 3, 2, 0, 0},  // 101
    {0, 3, 0, 0, 0},  // 110
    {0, 3, 0, 0, 0},  // 111
};

// ---- value blocks ----
//
// A value block holds the value (4 bytes, least significant first), its
// inverse, the value again, then an address byte, its inverse, the address
// and its inverse. The value of the 16 bytes at `b`; nullopt for a block
// that is no value block.
constexpr std::optional<std::int32_t> value_of(const std::uint8_t* b) {
    std::uint32_t v[3] = {};
    for (int copy = 0; copy < 3; ++copy)
        for (int i = 3; i >= 0; --i) v[copy] = v[copy] << 8 | b[4 * copy + i];
    if (v[1] != ~v[0] || v[2] != v[0]) return std::nullopt;
    if (b[12] != b[14] || b[13] != b[15] || static_cast<std::uint8_t>(~b[12]) != b[13]) return std::nullopt;
    return static_cast<std::int32_t>(v[0]);
}

// ---- trailers that freeze a sector ----
//
// Which parts of a sector no key could ever write again once its trailer
// holds `b`: bit g (0..2) for data group g, kFrozenTrailer for the trailer's
// access bytes. 0 while some usable key may still change the access bytes
// (whatever they forbid now can then be allowed again). Where key B is
// readable it is no key. Bytes that are not self-consistent freeze it all.
// The tool's trailer commands, its restore and the PC/SC driver all refuse
// (or ask for --force) where this is not 0.
inline constexpr unsigned kFrozenTrailer = 1u << 3;
inline constexpr unsigned kFrozenAll = 0x0F;

constexpr unsigned frozen_groups(const AccessBytes& b) {
    if (!access_consistent(b)) return kFrozenAll;
    const AccessConditions c = decode_access(b);
    const TrailerAccess& t = kTrailerAccess[c[3]];
    const unsigned keys = t.key_b_read != 0 ? kAllowA : (kAllowA | kAllowB);
    if ((t.access_write & keys) != 0) return 0;
    unsigned frozen = kFrozenTrailer;
    for (std::size_t g = 0; g < 3; ++g)
        if ((kDataAccess[c[g]][1] & keys) == 0) frozen |= 1u << g;
    return frozen;
}

}  // namespace qir::m1
