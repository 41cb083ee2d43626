// A contact memory card: bytes read and written by a 16-bit address, guarded
// by a password that the card checks itself. What guards what depends on the
// card's kind, named by the type code the reader is told (see kinds()).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "reader_model.h"

namespace qir::sim {

class MemoryCard {
public:
    struct Kind {
        std::uint8_t type;                 // the code the reader is told
        std::size_t size;                  // bytes of memory
        std::size_t password_length;       // 0: no password
        bool reads_need_password;          // writes always do when there is one
    };
    // The kinds the simulated reader knows.
    static std::span<const Kind> kinds();
    static const Kind* kind_of(std::uint8_t type);

    // Wrong presentations in a row after which the card refuses for good.
    static constexpr int kAttempts = 3;

    // A card of a known kind; the password must have the kind's length.
    // Memory starts erased (0xFF).
    MemoryCard(std::uint8_t type, Bytes password);
    // The standard reader's card: 8 KiB, reads and writes behind the
    // six-byte password "123456".
    static std::shared_ptr<MemoryCard> sample();

    const Kind& kind() const { return kind_; }
    // Relocks the card; the bytes it answers a power-on with.
    Bytes power_on();
    void power_off() { unlocked_ = false; }

    // Reader answers: success, the card refusing (02 03), or an address
    // range outside the card (01 02).
    Answer present(std::span<const std::uint8_t> password);
    Answer read(std::uint16_t address, std::size_t length) const;
    Answer write(std::uint16_t address, std::span<const std::uint8_t> data);

    bool unlocked() const { return unlocked_; }
    int attempts_left() const { return attempts_left_; }
    const Bytes& memory() const { return memory_; }

private:
    bool in_range(std::uint16_t address, std::size_t length) const;

    Kind kind_;
    Bytes password_;
    Bytes memory_;
    bool unlocked_ = false;
    int attempts_left_ = kAttempts;
};

}  // namespace qir::sim
