// The reader's card slots: 32 contact slots that each hold a CPU card or a
// memory card, the contactless field with at most one card, and the
// identity-card pad. Cards go in and out at run time; a command to an empty
// slot is refused with 02 01. A CPU card takes APDUs only while powered; a
// memory card answers its commands whether powered or not (the reader
// powers it for each access), once the reader was told its type.
//
// Commands answered here:
//   32 22 p0 p1 slot        power on: the card's ATR
//   32 23 slot              power off
//   32 24 p0 p1             activate the card in the field: UID, ATQA, SAK
//   32 25 p1 p0             halt the card in the field
//   32 26 slot apdu...      an APDU to the CPU card in `slot` (0xFF: the
//                           card in the field); the card's response APDU
//   32 31 slot type         the memory card's type code
//   32 34 slot n pw...      present the memory card's password
//   32 35 slot a0 a1 n0 n1  read n bytes at address a
//   32 36 slot a0 a1 n0 n1 data...  write them
//   34 B0 00                the identity card's record
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "cards/contactless_card.h"
#include "cards/cpu_card.h"
#include "cards/identity_card.h"
#include "cards/memory_card.h"
#include "reader_model.h"

namespace qir::sim {

namespace status {
inline constexpr std::uint8_t not_powered = 0x04;  // 02 04: power the card on first
}  // namespace status

class CardSlots : public Unit {
public:
    static constexpr std::size_t kSlots = 32;
    static constexpr std::uint8_t kFieldSlot = 0xFF;  // APDU slot of the card in the field
    // The reader answers at most this many data bytes.
    static constexpr std::size_t kMaxData = 1080;

    // Slot 0 the sample CPU card, slot 1 the sample memory card, the sample
    // contactless card in the field and the sample identity card on the pad.
    static std::shared_ptr<CardSlots> with_sample_cards();

    void insert(std::uint8_t slot, std::shared_ptr<CpuCard> card);
    void insert(std::uint8_t slot, std::shared_ptr<MemoryCard> card);
    void remove(std::uint8_t slot);
    void place_in_field(std::shared_ptr<ContactlessCard> card) { field_ = std::move(card); }
    void clear_field() { field_.reset(); }
    void place_identity_card(std::shared_ptr<IdentityCard> card) { identity_ = std::move(card); }
    void remove_identity_card() { identity_.reset(); }

    std::optional<Answer> handle(std::span<const std::uint8_t> request) override;
    // Every contact card off, the card in the field no longer active.
    void power_lost() override;

private:
    struct Slot {
        std::shared_ptr<CpuCard> cpu;
        std::shared_ptr<MemoryCard> memory;
        bool powered = false;
        std::optional<std::uint8_t> type;  // told by 32 31
        bool empty() const { return !cpu && !memory; }
    };
    using Request = std::span<const std::uint8_t>;

    struct Command;
    static const Command* command_of(Request request);

    // A memory card that answers: one in the slot whose type the reader was
    // told; otherwise the refusal to answer with.
    MemoryCard* memory_card(std::uint8_t slot, Answer& refusal);

    Answer power_on(Request r);
    Answer power_off(Request r);
    Answer rf_activate(Request r);
    Answer rf_halt(Request r);
    Answer apdu(Request r);
    Answer set_type(Request r);
    Answer present_password(Request r);
    Answer read(Request r);
    Answer write(Request r);
    Answer identity(Request r);

    std::array<Slot, kSlots> slots_;
    std::shared_ptr<ContactlessCard> field_;
    std::shared_ptr<IdentityCard> identity_;
};

}  // namespace qir::sim
