#include "cards/memory_card.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace qir::sim {

namespace {

constexpr std::array<MemoryCard::Kind, 3> kKinds{{
    {1, 256, 0, false},   // plain memory
    {2, 1024, 3, false},  // writes behind a three-byte password
    {3, 8192, 6, true},   // reads and writes behind a six-byte password
}};

Answer card_refuses() { return Answer::refused(status::card, status::card_refused); }
Answer outside() { return Answer::refused(status::command, status::bad_parameter); }

}  // namespace

std::span<const MemoryCard::Kind> MemoryCard::kinds() { return kKinds; }

const MemoryCard::Kind* MemoryCard::kind_of(std::uint8_t type) {
    for (const Kind& k : kKinds)
        if (k.type == type) return &k;
    return nullptr;
}

MemoryCard::MemoryCard(std::uint8_t type, Bytes password) : password_(std::move(password)) {
    const Kind* k = kind_of(type);
    if (!k || password_.size() != k->password_length)
        throw std::invalid_argument("memory card: unknown type or password of the wrong length");
    kind_ = *k;
    memory_.assign(kind_.size, 0xFF);
}

std::shared_ptr<MemoryCard> MemoryCard::sample() {
    return std::make_shared<MemoryCard>(3, Bytes{'1', '2', '3', '4', '5', '6'});
}

Bytes MemoryCard::power_on() {
    unlocked_ = false;
    // A synchronous card's short answer: a marker, the kind, the size in KiB.
    return {0x3B, 0x02, kind_.type, static_cast<std::uint8_t>(kind_.size / 1024)};
}

Answer MemoryCard::present(std::span<const std::uint8_t> password) {
    if (attempts_left_ == 0) return card_refuses();
    if (!std::ranges::equal(password, password_)) {
        unlocked_ = false;
        if (!password_.empty()) --attempts_left_;
        return card_refuses();
    }
    attempts_left_ = kAttempts;
    unlocked_ = true;
    return Answer::ok();
}

bool MemoryCard::in_range(std::uint16_t address, std::size_t length) const {
    return address <= memory_.size() && length <= memory_.size() - address;
}

Answer MemoryCard::read(std::uint16_t address, std::size_t length) const {
    if (!in_range(address, length)) return outside();
    if (kind_.reads_need_password && !unlocked_) return card_refuses();
    const auto first = memory_.begin() + address;
    return Answer::ok(Bytes(first, first + static_cast<long>(length)));
}

Answer MemoryCard::write(std::uint16_t address, std::span<const std::uint8_t> data) {
    if (!in_range(address, data.size())) return outside();
    if (kind_.password_length > 0 && !unlocked_) return card_refuses();
    std::ranges::copy(data, memory_.begin() + address);
    return Answer::ok();
}

}  // namespace qir::sim
