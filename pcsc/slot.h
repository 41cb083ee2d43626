// A card slot of the reader as pcscd sees it: power, APDU exchange and
// presence, with the ATR of the card it last powered. The driver holds its
// lock around every call, so a slot needs no lock of its own.
#pragma once

#include "ifd_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "reader_port.h"

namespace qir::pcsc {

// The IFD handler's code for a result code of the library.
RESPONSECODE ifd_result(int qir_result);

// Where a response APDU goes: the caller's buffer and its capacity.
struct ReplyBuffer {
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t length = 0;
};

class Slot {
public:
    virtual ~Slot() = default;

    // Powers the card up, or resets it (also when it is off): the ATR is kept.
    virtual RESPONSECODE power_up(ReaderPort& port) = 0;
    virtual RESPONSECODE power_down(ReaderPort& port) = 0;
    virtual RESPONSECODE transmit(ReaderPort& port, std::span<const std::uint8_t> command,
                                  ReplyBuffer& reply) = 0;
    // IFD_ICC_PRESENT, IFD_ICC_NOT_PRESENT or a failure.
    virtual RESPONSECODE presence(ReaderPort& port) = 0;
    // Before the channel closes: forget everything of the card.
    virtual void close(ReaderPort& port) = 0;

    std::span<const std::uint8_t> atr() const { return {atr_.data(), atr_length_}; }

protected:
    void clear_atr() { atr_length_ = 0; }
    // False when `atr` is longer than an ATR may be.
    bool set_atr(std::span<const std::uint8_t> atr);

private:
    std::array<std::uint8_t, MAX_ATR_SIZE> atr_{};
    std::size_t atr_length_ = 0;
};

}  // namespace qir::pcsc
