// A contact slot with a CPU card: power on and off through the reader's
// power commands, APDUs through its APDU command.
//
// Presence is what the reader answers: for a slot the driver has not
// powered, the power-off command, which the reader accepts for a card that
// is there and refuses for an empty slot (a card that is off stays off); for
// a powered card, an APDU exchange without command bytes, which the reader
// accepts only while the card is there and powered. A card pulled and put
// back is unpowered, so it shows as absent once and then as a new card.
#pragma once

#include "slot.h"

namespace qir::pcsc {

class ContactSlot final : public Slot {
public:
    explicit ContactSlot(std::uint8_t reader_slot) : reader_slot_(reader_slot) {}

    RESPONSECODE power_up(ReaderPort& port) override;
    RESPONSECODE power_down(ReaderPort& port) override;
    RESPONSECODE transmit(ReaderPort& port, std::span<const std::uint8_t> command,
                          ReplyBuffer& reply) override;
    RESPONSECODE presence(ReaderPort& port) override;
    void close(ReaderPort& port) override;

private:
    std::uint8_t reader_slot_;
    bool powered_ = false;
};

}  // namespace qir::pcsc
