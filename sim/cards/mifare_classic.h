// A contactless card with the MIFARE Classic memory layout, 1K (16 sectors,
// 64 blocks) or 4K (40 sectors, 256 blocks), as the card itself behaves:
//
// - it must be activated before anything else, and authenticated to a
//   sector with key A or key B before any block of that sector is touched;
// - the access conditions in each sector trailer decide which key may read,
//   write, increment and decrement each data block, and which parts of the
//   trailer may be read or written (key A is never readable; where key B is
//   readable it serves as data and cannot be used for access);
// - value blocks hold value, inverted value, value, then the address byte
//   four times, inverted and not; value operations refuse other blocks;
// - block 0 (UID, BCC, SAK, ATQA, manufacturer data) is read-only;
// - access bytes that are not self-consistent are refused (a real card would
//   store them and lock the sector for good);
// - any refusal drops the card out of its authenticated, active state, as a
//   card does after it answers a command with a NAK: activate and
//   authenticate again.
//
// The memory image is the raw dump of all blocks in order, 1024 or 4096
// bytes, trailers with their real keys (the common .mfd layout).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/m1_layout.h"

namespace qir::sim {

class MifareClassic {
public:
    enum class Size { k1K, k4K };
    using Block = std::array<std::uint8_t, m1::kBlockSize>;
    using Key = std::array<std::uint8_t, m1::kKeySize>;
    // 4 bytes (single size) or 7 (double size).
    using Uid = std::vector<std::uint8_t>;

    // What the card answers to a command.
    enum class Result {
        ok,
        not_active,         // not activated (or dropped out after a refusal)
        no_such_block,      // beyond the card's size
        auth_failed,        // wrong key
        not_authenticated,  // no authentication, or to another sector
        denied,             // the access conditions forbid it to this key
        not_value_block,    // the block does not hold a value in value format
        bad_access_bytes,   // new access bytes that are not self-consistent
    };

    // A card as it leaves the factory: every key FF FF FF FF FF FF, access
    // bytes FF 07 80 and general-purpose byte 69 in every trailer, data zero.
    // Block 0 of a 4-byte UID: UID, BCC (their XOR), SAK, ATQA, maker data;
    // of a 7-byte UID: UID, SAK, ATQA, maker data. A UID of another length
    // is taken as its first 4 bytes (padded with zeros).
    MifareClassic(Size size, Uid uid);

    // From a raw image of 1024 or 4096 bytes; nullopt and a reason when the
    // image has another size or a trailer with inconsistent access bytes.
    // Block 0 holds a 4-byte UID when byte 4 is the BCC of bytes 0..3, else
    // a 7-byte UID.
    static std::optional<MifareClassic> from_image(std::span<const std::uint8_t> image,
                                                   std::string& error);
    std::vector<std::uint8_t> image() const;
    static std::optional<MifareClassic> load(const std::string& path, std::string& error);
    // Writes the image as files::write_file does (a temporary file made
    // beside the file, renamed into place; a link followed; the mode kept;
    // new files readable by their owner only): a failure never leaves a
    // half-written image.
    bool save(const std::string& path, std::string& error) const;

    Size size() const { return size_; }
    int block_count() const { return static_cast<int>(blocks_.size()); }
    int sector_count() const { return size_ == Size::k1K ? 16 : m1::kSectors; }
    Uid uid() const;
    std::size_t uid_length() const { return uid_length_; }
    std::uint8_t sak() const { return size_ == Size::k1K ? 0x08 : 0x18; }
    std::array<std::uint8_t, 2> atqa() const;  // in the order sent on the air

    // The stored block, bypassing every rule (for tests and tools).
    const Block& block(int n) const { return blocks_.at(static_cast<std::size_t>(n)); }
    void set_block(int n, const Block& data) { blocks_.at(static_cast<std::size_t>(n)) = data; }

    // ---- the card's commands ----
    void activate();
    bool active() const { return state_ != State::idle; }
    // Out of the field's power: idle, no authentication.
    void field_off() { refuse(Result::ok); }
    Result authenticate(std::uint8_t block, std::uint8_t key_type, std::span<const std::uint8_t> key);
    Result read(std::uint8_t block, Block& out);
    Result write(std::uint8_t block, const Block& data);
    Result read_value(std::uint8_t block, std::int32_t& value);
    Result write_value(std::uint8_t block, std::int32_t value);
    Result increment(std::uint8_t block, std::uint32_t operand);
    Result decrement(std::uint8_t block, std::uint32_t operand);

    // ---- the value-block format ----
    static Block value_block(std::int32_t value, std::uint8_t address);
    static std::optional<std::int32_t> value_of(const Block& block);

private:
    enum class State { idle, active, authenticated };
    enum class Op { read, write, increment, decrement };
    enum class TrailerPart { key_a, access, key_b };

    // The common test of every block command: active, the block exists, the
    // sector of the block is the one authenticated.
    Result reach(std::uint8_t block) const;
    // Data-block permission of the authenticated key.
    bool may(std::uint8_t block, Op op) const;
    bool may_read_trailer(TrailerPart part) const;
    bool may_write_trailer(TrailerPart part) const;
    bool key_allowed(unsigned key_mask) const;
    m1::AccessConditions conditions(int sector) const;
    Result write_trailer(std::uint8_t block, const Block& data);
    // Applies a value operation to a value block the key may change.
    Result change_value(std::uint8_t block, std::uint32_t operand, bool up);
    // Drops the card to idle and passes the refusal on.
    Result refuse(Result r);

    Size size_;
    std::size_t uid_length_;
    std::vector<Block> blocks_;
    State state_ = State::idle;
    int sector_ = -1;        // authenticated sector
    std::uint8_t key_ = 0;  // authenticated key: 0 key A, 1 key B
};

}  // namespace qir::sim
