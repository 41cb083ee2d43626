// The reader's M1 commands (32 41 to 32 4A) and the card in its field.
//
//   32 41 p0 p1          activate; answers UID (4 bytes), ATQA (2), SAK (1)
//   32 42 block type key authenticate to the block's sector, key type 0 = A, 1 = B
//   32 43 block          read 16 bytes
//   32 44 block data16   write 16 bytes (a trailer too, as the card allows)
//   32 45 block          read a value: 4 bytes, least significant first
//   32 46 block v0..v3   write a value block
//   32 47 block o0..o2   increment by a 24-bit operand
//   32 48 block o0..o2   decrement by a 24-bit operand
//   32 4A type           the card type byte, kept and acknowledged
//
// A request of the wrong length is refused with 01 02, a command while the
// field is empty or the card is not activated with 02 01, anything the card
// refuses with 02 03.
#pragma once

#include <optional>

#include "cards/mifare_classic.h"
#include "reader_model.h"

namespace qir::sim {

class M1Field : public Unit {
public:
    M1Field() = default;
    explicit M1Field(MifareClassic card) : card_(std::move(card)) {}

    void insert(MifareClassic card) { card_ = std::move(card); }
    void remove() { card_.reset(); }
    MifareClassic* card() { return card_ ? &*card_ : nullptr; }
    std::uint8_t card_type() const { return card_type_; }

    std::optional<Answer> handle(std::span<const std::uint8_t> request) override;
    // The field went off: the card is idle, its authentication gone.
    void power_lost() override {
        if (card_) card_->field_off();
    }

private:
    std::optional<MifareClassic> card_;
    std::uint8_t card_type_ = 0;
};

// A factory-fresh card with a fixed UID: 5A 1C 3E 91, or (double_uid) the
// 7-byte 04 5A 1C 3E 91 72 80.
MifareClassic factory_card(MifareClassic::Size size = MifareClassic::Size::k1K, bool double_uid = false);
// The card the standard reader holds: a factory card whose block 5 is a
// value block holding kSampleValue, so that value commands work at once.
inline constexpr std::int32_t kSampleValue = 100;
inline constexpr std::uint8_t kSampleValueBlock = 5;
MifareClassic sample_card();

}  // namespace qir::sim
