// A card in the reader's contactless field: it answers activation with its
// UID, ATQA and SAK, can be halted, and, when it carries a CPU card's file
// system, takes APDUs once active.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "cards/cpu_card.h"
#include "reader_model.h"

namespace qir::sim {

class ContactlessCard {
public:
    // Activation parameter whose low byte asks only idle cards (a halted
    // card keeps quiet); every other value wakes halted cards too.
    static constexpr std::uint8_t kRequestIdle = 0x26;

    ContactlessCard(Bytes uid, Bytes atqa, std::uint8_t sak, std::shared_ptr<CpuCard> apdu = nullptr)
        : uid_(std::move(uid)), atqa_(std::move(atqa)), sak_(sak), apdu_(std::move(apdu)) {}
    // The standard reader's card: a four-byte UID, with the sample CPU file system.
    static std::shared_ptr<ContactlessCard> sample() {
        return std::make_shared<ContactlessCard>(Bytes{0x5A, 0x11, 0x22, 0x33}, Bytes{0x04, 0x00},
                                                 std::uint8_t{0x20}, CpuCard::sample());
    }

    // UID, ATQA, SAK; nullopt when the card does not answer this activation.
    std::optional<Bytes> activate(std::uint16_t param) {
        if (halted_ && (param & 0xFF) == kRequestIdle) return std::nullopt;
        halted_ = false;
        active_ = true;
        if (apdu_) apdu_->power_on();
        Bytes answer = uid_;
        answer.insert(answer.end(), atqa_.begin(), atqa_.end());
        answer.push_back(sak_);
        return answer;
    }
    // False when the card was not active.
    bool halt() {
        if (!active_) return false;
        active_ = false;
        halted_ = true;
        return true;
    }
    // The field went off: idle, neither active nor halted.
    void field_off() {
        active_ = false;
        halted_ = false;
    }
    bool active() const { return active_; }
    bool halted() const { return halted_; }
    // The file system behind APDUs; null when the card takes none.
    CpuCard* apdu_card() const { return apdu_.get(); }

private:
    Bytes uid_;
    Bytes atqa_;
    std::uint8_t sak_;
    std::shared_ptr<CpuCard> apdu_;
    bool active_ = false;
    bool halted_ = false;
};

}  // namespace qir::sim
