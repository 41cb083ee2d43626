#include "cards/mifare_classic.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "files/file_io.h"
#include "reader_model.h"

namespace qir::sim {

namespace {

constexpr unsigned A = m1::kAllowA, B = m1::kAllowB, never = 0;
using m1::kDataAccess;
using m1::kTrailerAccess;
using m1::TrailerAccess;

constexpr std::size_t kAccessAt = 6, kKeyBAt = 10;

m1::AccessBytes access_bytes_of(const MifareClassic::Block& trailer) {
    return {trailer[kAccessAt], trailer[kAccessAt + 1], trailer[kAccessAt + 2]};
}

}  // namespace

MifareClassic::MifareClassic(Size size, Uid uid)
    : size_(size), uid_length_(uid.size() == 7 ? 7 : 4), blocks_(size == Size::k1K ? 64 : 256) {
    uid.resize(uid_length_);
    Block& b0 = blocks_[0];
    std::copy(uid.begin(), uid.end(), b0.begin());
    std::size_t at = uid_length_;
    if (uid_length_ == 4) b0[at++] = static_cast<std::uint8_t>(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);  // BCC
    b0[at++] = sak();
    const auto q = atqa();
    b0[at++] = q[0];
    b0[at++] = q[1];
    const std::uint8_t maker[] = {'Q', 'I', 'R', '-', 'S', 'I', 'M', 0x01};
    std::copy_n(std::begin(maker), m1::kBlockSize - at, b0.begin() + static_cast<std::ptrdiff_t>(at));
    for (int s = 0; s < sector_count(); ++s) {
        Block& t = blocks_[m1::trailer_block(s)];
        t.fill(0xFF);
        std::copy(m1::kTransportAccess.begin(), m1::kTransportAccess.end(), t.begin() + kAccessAt);
        t[9] = m1::kTransportGpByte;
    }
}

std::optional<MifareClassic> MifareClassic::from_image(std::span<const std::uint8_t> image,
                                                       std::string& error) {
    if (image.size() != 64 * 16 && image.size() != 256 * 16) {
        error = "a card image holds 1024 or 4096 bytes, not " + std::to_string(image.size());
        return std::nullopt;
    }
    const bool single = image[4] == (image[0] ^ image[1] ^ image[2] ^ image[3]);
    MifareClassic card(image.size() == 1024 ? Size::k1K : Size::k4K,
                       Uid(image.begin(), image.begin() + (single ? 4 : 7)));
    for (std::size_t i = 0; i < card.blocks_.size(); ++i)
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(16 * i), 16, card.blocks_[i].begin());
    for (int s = 0; s < card.sector_count(); ++s) {
        if (!m1::access_consistent(access_bytes_of(card.blocks_[m1::trailer_block(s)]))) {
            error = "sector " + std::to_string(s) + " has access bytes that are not self-consistent";
            return std::nullopt;
        }
    }
    return card;
}

std::vector<std::uint8_t> MifareClassic::image() const {
    std::vector<std::uint8_t> out;
    out.reserve(blocks_.size() * 16);
    for (const Block& b : blocks_) out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::optional<MifareClassic> MifareClassic::load(const std::string& path, std::string& error) {
    // One byte more than the largest image tells an oversized file apart.
    std::vector<std::uint8_t> bytes;
    if (!files::read_file(path, 4096, bytes, error)) return std::nullopt;
    auto card = from_image(bytes, error);
    if (!card) error = path + ": " + error;
    return card;
}

bool MifareClassic::save(const std::string& path, std::string& error) const {
    const std::vector<std::uint8_t> bytes = image();
    return files::write_file(path, bytes, true, error);
}

MifareClassic::Uid MifareClassic::uid() const {
    return Uid(blocks_[0].begin(), blocks_[0].begin() + static_cast<std::ptrdiff_t>(uid_length_));
}

std::array<std::uint8_t, 2> MifareClassic::atqa() const {
    // Bit 6 of the first byte tells a 7-byte UID.
    const auto size_bits = static_cast<std::uint8_t>(uid_length_ == 7 ? 0x40 : 0x00);
    return size_ == Size::k1K ? std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(0x04 | size_bits), 0x00}
                              : std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(0x02 | size_bits), 0x00};
}

// ---- the card's commands ----

void MifareClassic::activate() {
    state_ = State::active;
    sector_ = -1;
}

MifareClassic::Result MifareClassic::refuse(Result r) {
    state_ = State::idle;
    sector_ = -1;
    return r;
}

MifareClassic::Result MifareClassic::authenticate(std::uint8_t block, std::uint8_t key_type,
                                                  std::span<const std::uint8_t> key) {
    if (!active()) return Result::not_active;
    if (block >= block_count()) return refuse(Result::no_such_block);
    const int sector = m1::sector_of(block);
    const Block& t = blocks_[m1::trailer_block(sector)];
    const std::size_t at = key_type == 0 ? 0 : kKeyBAt;
    if (key.size() != m1::kKeySize || !std::equal(key.begin(), key.end(), t.begin() + static_cast<std::ptrdiff_t>(at)))
        return refuse(Result::auth_failed);
    state_ = State::authenticated;
    sector_ = sector;
    key_ = key_type == 0 ? 0 : 1;
    return Result::ok;
}

MifareClassic::Result MifareClassic::reach(std::uint8_t block) const {
    if (!active()) return Result::not_active;
    if (block >= block_count()) return Result::no_such_block;
    if (state_ != State::authenticated || m1::sector_of(block) != sector_)
        return Result::not_authenticated;
    return Result::ok;
}

m1::AccessConditions MifareClassic::conditions(int sector) const {
    return m1::decode_access(access_bytes_of(blocks_[m1::trailer_block(sector)]));
}

bool MifareClassic::key_allowed(unsigned key_mask) const {
    if (key_ == 0) return (key_mask & A) != 0;
    // Where key B can be read it is data, not a key.
    const TrailerAccess& t = kTrailerAccess[conditions(sector_)[3]];
    return (key_mask & B) != 0 && t.key_b_read == never;
}

bool MifareClassic::may(std::uint8_t block, Op op) const {
    const unsigned c = conditions(sector_)[static_cast<std::size_t>(m1::access_group(block))];
    return key_allowed(kDataAccess[c][static_cast<int>(op)]);
}

bool MifareClassic::may_read_trailer(TrailerPart part) const {
    const TrailerAccess& t = kTrailerAccess[conditions(sector_)[3]];
    switch (part) {
        case TrailerPart::key_a: return false;
        case TrailerPart::access: return key_allowed(t.access_read);
        case TrailerPart::key_b: return key_allowed(t.key_b_read);
    }
    return false;
}

bool MifareClassic::may_write_trailer(TrailerPart part) const {
    const TrailerAccess& t = kTrailerAccess[conditions(sector_)[3]];
    switch (part) {
        case TrailerPart::key_a: return key_allowed(t.key_a_write);
        case TrailerPart::access: return key_allowed(t.access_write);
        case TrailerPart::key_b: return key_allowed(t.key_b_write);
    }
    return false;
}

MifareClassic::Result MifareClassic::read(std::uint8_t block, Block& out) {
    if (const Result r = reach(block); r != Result::ok) return refuse(r);
    const Block& stored = blocks_[block];
    if (!m1::is_trailer_block(block)) {
        if (!may(block, Op::read)) return refuse(Result::denied);
        out = stored;
        return Result::ok;
    }
    // A trailer reads with its unreadable parts as zeros.
    if (!may_read_trailer(TrailerPart::access)) return refuse(Result::denied);
    out.fill(0);
    std::copy_n(stored.begin() + kAccessAt, 4, out.begin() + kAccessAt);
    if (may_read_trailer(TrailerPart::key_b))
        std::copy_n(stored.begin() + kKeyBAt, m1::kKeySize, out.begin() + kKeyBAt);
    return Result::ok;
}

MifareClassic::Result MifareClassic::write(std::uint8_t block, const Block& data) {
    if (const Result r = reach(block); r != Result::ok) return refuse(r);
    if (m1::is_trailer_block(block)) return write_trailer(block, data);
    if (block == 0 || !may(block, Op::write)) return refuse(Result::denied);
    blocks_[block] = data;
    return Result::ok;
}

MifareClassic::Result MifareClassic::write_trailer(std::uint8_t block, const Block& data) {
    const bool key_a = may_write_trailer(TrailerPart::key_a);
    const bool access = may_write_trailer(TrailerPart::access);
    const bool key_b = may_write_trailer(TrailerPart::key_b);
    if (!key_a && !access && !key_b) return refuse(Result::denied);
    if (access && !m1::access_consistent({data[kAccessAt], data[kAccessAt + 1], data[kAccessAt + 2]}))
        return refuse(Result::bad_access_bytes);
    // Parts the key may not write keep what they held.
    Block& t = blocks_[block];
    if (key_a) std::copy_n(data.begin(), m1::kKeySize, t.begin());
    if (access) std::copy_n(data.begin() + kAccessAt, 4, t.begin() + kAccessAt);
    if (key_b) std::copy_n(data.begin() + kKeyBAt, m1::kKeySize, t.begin() + kKeyBAt);
    return Result::ok;
}

MifareClassic::Result MifareClassic::read_value(std::uint8_t block, std::int32_t& value) {
    if (const Result r = reach(block); r != Result::ok) return refuse(r);
    if (m1::is_trailer_block(block)) return refuse(Result::not_value_block);
    if (!may(block, Op::read)) return refuse(Result::denied);
    const auto v = value_of(blocks_[block]);
    if (!v) return refuse(Result::not_value_block);
    value = *v;
    return Result::ok;
}

MifareClassic::Result MifareClassic::write_value(std::uint8_t block, std::int32_t value) {
    if (const Result r = reach(block); r != Result::ok) return refuse(r);
    if (m1::is_trailer_block(block)) return refuse(Result::not_value_block);
    if (block == 0 || !may(block, Op::write)) return refuse(Result::denied);
    blocks_[block] = value_block(value, block);
    return Result::ok;
}

MifareClassic::Result MifareClassic::increment(std::uint8_t block, std::uint32_t operand) {
    return change_value(block, operand, true);
}

MifareClassic::Result MifareClassic::decrement(std::uint8_t block, std::uint32_t operand) {
    return change_value(block, operand, false);
}

MifareClassic::Result MifareClassic::change_value(std::uint8_t block, std::uint32_t operand, bool up) {
    if (const Result r = reach(block); r != Result::ok) return refuse(r);
    if (m1::is_trailer_block(block)) return refuse(Result::not_value_block);
    // The result goes back into the block by a transfer, which the
    // decrement permission covers.
    const bool allowed = up ? may(block, Op::increment) && may(block, Op::decrement)
                            : may(block, Op::decrement);
    if (!allowed) return refuse(Result::denied);
    const auto v = value_of(blocks_[block]);
    if (!v) return refuse(Result::not_value_block);
    const std::uint32_t now = static_cast<std::uint32_t>(*v);
    const std::uint32_t next = up ? now + operand : now - operand;
    blocks_[block] = value_block(static_cast<std::int32_t>(next), blocks_[block][12]);
    return Result::ok;
}

// ---- the value-block format ----

MifareClassic::Block MifareClassic::value_block(std::int32_t value, std::uint8_t address) {
    const auto v = static_cast<std::uint32_t>(value);
    Block b{};
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
        b[static_cast<std::size_t>(i)] = byte;
        b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(~byte);
        b[static_cast<std::size_t>(8 + i)] = byte;
    }
    const auto not_address = static_cast<std::uint8_t>(~address);
    b[12] = address;
    b[13] = not_address;
    b[14] = address;
    b[15] = not_address;
    return b;
}

std::optional<std::int32_t> MifareClassic::value_of(const Block& b) { return m1::value_of(b.data()); }

}  // namespace qir::sim
