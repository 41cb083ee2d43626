// Any sequence of card-slot requests against the standard reader's cards:
// the simulated slots never read or write outside a card, never answer more
// data than the reader can send, and every APDU they pass on comes back as a
// response APDU (data, then a two-byte status word).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "units/card_slots.h"

using qir::sim::CardSlots;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::uint8_t kCommands[][2] = {
        {0x32, 0x22}, {0x32, 0x23}, {0x32, 0x24}, {0x32, 0x25}, {0x32, 0x26},
        {0x32, 0x31}, {0x32, 0x34}, {0x32, 0x35}, {0x32, 0x36}, {0x34, 0xB0},
    };
    auto slots = CardSlots::with_sample_cards();
    // Each request: a selector byte (command, then a length below 64 for the
    // parameters that follow). Slot bytes are folded into 0..3 and 255 half
    // the time so that the requests reach the cards.
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t selector = data[at++];
        const auto& command = kCommands[selector % 10];
        const std::size_t n = (selector / 10u) % 64u;
        if (at + n > size) break;
        std::vector<std::uint8_t> request{command[0], command[1]};
        request.insert(request.end(), data + at, data + at + n);
        at += n;
        const std::size_t slot_at = command[1] == 0x22 ? 4 : 2;
        if (request.size() > slot_at && (request[slot_at] & 0x80) == 0) request[slot_at] &= 3;
        const auto answer = slots->handle(request);
        if (!answer) std::abort();  // every one of these commands is the unit's
        if (answer->data.size() > CardSlots::kMaxData) std::abort();
        if (command[1] == 0x26 && answer->status0 == 0 && answer->data.size() < 2) std::abort();
        if (answer->status0 != 0 && !answer->data.empty()) std::abort();
    }
    return 0;
}
