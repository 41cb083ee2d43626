#include "units/card_slots.h"

namespace qir::sim {

namespace {

Answer bad_parameter() { return Answer::refused(status::command, status::bad_parameter); }
Answer no_card() { return Answer::refused(status::card, status::no_card); }
Answer card_refuses() { return Answer::refused(status::card, status::card_refused); }
Answer not_powered() { return Answer::refused(status::card, status::not_powered); }

// The 16-bit parameter at `at`, least significant byte first.
std::uint16_t le16(std::span<const std::uint8_t> r, std::size_t at) {
    return static_cast<std::uint16_t>(little_endian(r.subspan(at, 2)));
}

}  // namespace

// One command of the card slots: its two command bytes, the shortest request
// the reader takes, and its handler.
struct CardSlots::Command {
    std::uint8_t class_byte;
    std::uint8_t instruction;
    std::size_t min_length;
    Answer (CardSlots::*run)(Request);
};

const CardSlots::Command* CardSlots::command_of(Request request) {
    static constexpr Command kCommands[] = {
        {0x32, 0x22, 5, &CardSlots::power_on},
        {0x32, 0x23, 3, &CardSlots::power_off},
        {0x32, 0x24, 4, &CardSlots::rf_activate},
        {0x32, 0x25, 4, &CardSlots::rf_halt},
        {0x32, 0x26, 3, &CardSlots::apdu},
        {0x32, 0x31, 4, &CardSlots::set_type},
        {0x32, 0x34, 4, &CardSlots::present_password},
        {0x32, 0x35, 7, &CardSlots::read},
        {0x32, 0x36, 7, &CardSlots::write},
        {0x34, 0xB0, 3, &CardSlots::identity},
    };
    for (const Command& c : kCommands)
        if (c.class_byte == request[0] && c.instruction == request[1]) return &c;
    return nullptr;
}

std::optional<Answer> CardSlots::handle(std::span<const std::uint8_t> request) {
    const Command* c = command_of(request);
    if (!c) return std::nullopt;
    if (request.size() < c->min_length) return bad_parameter();
    return (this->*c->run)(request);
}

std::shared_ptr<CardSlots> CardSlots::with_sample_cards() {
    auto slots = std::make_shared<CardSlots>();
    slots->insert(0, CpuCard::sample());
    slots->insert(1, MemoryCard::sample());
    slots->place_in_field(ContactlessCard::sample());
    slots->place_identity_card(IdentityCard::sample());
    return slots;
}

void CardSlots::insert(std::uint8_t slot, std::shared_ptr<CpuCard> card) {
    remove(slot);
    slots_.at(slot).cpu = std::move(card);
}

void CardSlots::insert(std::uint8_t slot, std::shared_ptr<MemoryCard> card) {
    remove(slot);
    slots_.at(slot).memory = std::move(card);
}

void CardSlots::remove(std::uint8_t slot) { slots_.at(slot) = Slot{}; }

void CardSlots::power_lost() {
    for (Slot& s : slots_) {
        s.powered = false;
        if (s.memory) s.memory->power_off();
    }
    if (field_) field_->field_off();
}

Answer CardSlots::power_on(Request r) {
    const std::uint8_t slot = r[4];  // behind the 16-bit parameter
    if (slot >= kSlots) return bad_parameter();
    Slot& s = slots_[slot];
    if (s.empty()) return no_card();
    s.powered = true;
    return Answer::ok(s.cpu ? s.cpu->power_on() : s.memory->power_on());
}

Answer CardSlots::power_off(Request r) {
    if (r[2] >= kSlots) return bad_parameter();
    Slot& s = slots_[r[2]];
    if (s.empty()) return no_card();
    s.powered = false;
    if (s.memory) s.memory->power_off();
    return Answer::ok();
}

Answer CardSlots::rf_activate(Request r) {
    if (!field_) return no_card();
    auto answer = field_->activate(le16(r, 2));
    if (!answer) return no_card();  // a halted card keeps quiet
    return Answer::ok(std::move(*answer));
}

Answer CardSlots::rf_halt(Request) {
    if (!field_) return no_card();
    return field_->halt() ? Answer::ok() : card_refuses();
}

Answer CardSlots::apdu(Request r) {
    const std::uint8_t slot = r[2];
    const auto command = r.subspan(3);
    CpuCard* card = nullptr;
    if (slot == kFieldSlot) {
        if (!field_) return no_card();
        if (!field_->active()) return not_powered();
        card = field_->apdu_card();
    } else {
        if (slot >= kSlots) return bad_parameter();
        Slot& s = slots_[slot];
        if (s.empty()) return no_card();
        if (!s.powered) return not_powered();
        card = s.cpu.get();
    }
    if (!card) return card_refuses();  // a card that takes no APDUs
    return Answer::ok(card->transmit(command));
}

MemoryCard* CardSlots::memory_card(std::uint8_t slot, Answer& refusal) {
    if (slot >= kSlots) {
        refusal = bad_parameter();
        return nullptr;
    }
    Slot& s = slots_[slot];
    if (s.empty()) {
        refusal = no_card();
        return nullptr;
    }
    // A CPU card, or a memory card the reader talks to as another kind,
    // does not answer the memory-card protocol.
    if (!s.memory || s.type != s.memory->kind().type) {
        refusal = card_refuses();
        return nullptr;
    }
    return s.memory.get();
}

Answer CardSlots::set_type(Request r) {
    if (r[2] >= kSlots || !MemoryCard::kind_of(r[3])) return bad_parameter();
    Slot& s = slots_[r[2]];
    if (s.empty()) return no_card();
    s.type = r[3];
    return Answer::ok();
}

Answer CardSlots::present_password(Request r) {
    const std::size_t n = r[3];
    if (r.size() != 4 + n) return bad_parameter();
    Answer refusal;
    MemoryCard* card = memory_card(r[2], refusal);
    return card ? card->present(r.subspan(4, n)) : refusal;
}

Answer CardSlots::read(Request r) {
    const std::size_t length = le16(r, 5);
    if (r.size() != 7 || length > kMaxData) return bad_parameter();
    Answer refusal;
    MemoryCard* card = memory_card(r[2], refusal);
    return card ? card->read(le16(r, 3), length) : refusal;
}

Answer CardSlots::write(Request r) {
    if (r.size() != 7 + std::size_t{le16(r, 5)}) return bad_parameter();
    Answer refusal;
    MemoryCard* card = memory_card(r[2], refusal);
    return card ? card->write(le16(r, 3), r.subspan(7)) : refusal;
}

Answer CardSlots::identity(Request r) {
    if (r.size() != 3 || r[2] != 0x00) return bad_parameter();
    if (!identity_) return no_card();
    return Answer::ok(identity_->record());
}

}  // namespace qir::sim
