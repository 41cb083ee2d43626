// The slot number of the card-slot commands: one byte the reader interprets;
// the library accepts 0 to 31 (kq_apdu also the field slot 255).
#pragma once

#include <cstdint>

namespace qir::commands {

inline constexpr std::uint8_t kLastContactSlot = 31;
inline constexpr std::uint8_t kFieldSlot = 0xFF;

inline bool contact_slot(std::uint8_t slot) { return slot <= kLastContactSlot; }

}  // namespace qir::commands
