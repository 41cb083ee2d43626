#include "contact_slot.h"

#include <cstring>

#include "qir.h"
#include "util/wipe.h"

namespace qir::pcsc {

namespace {
// The power-on parameter: the library passes it on; 0 asks for nothing special.
constexpr std::uint16_t kPowerOnParam = 0;
// The longest command the APDU command carries (a short APDU).
constexpr std::size_t kMaxCommand = 261;
}  // namespace

RESPONSECODE ContactSlot::power_up(ReaderPort& port) {
    // The reader has no warm reset: a reset powers the card on again.
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t length = 0;
    const int r = port.run([&](std::int32_t h) {
        return kq_ic_poweron(h, kPowerOnParam, reader_slot_, &length, answer);
    });
    powered_ = false;
    clear_atr();
    if (r == QIR_READER_REFUSED) return IFD_ERROR_POWER_ACTION;
    if (r != QIR_OK) return ifd_result(r);
    if (length == 0 || !set_atr({answer, length})) return IFD_ERROR_POWER_ACTION;
    powered_ = true;
    return IFD_SUCCESS;
}

RESPONSECODE ContactSlot::power_down(ReaderPort& port) {
    clear_atr();
    powered_ = false;
    const int r = port.run([&](std::int32_t h) { return kq_ic_poweroff(h, reader_slot_); });
    // An empty slot is off already.
    return r == QIR_READER_REFUSED ? IFD_SUCCESS : ifd_result(r);
}

RESPONSECODE ContactSlot::transmit(ReaderPort& port, std::span<const std::uint8_t> command,
                                   ReplyBuffer& reply) {
    if (command.size() > kMaxCommand) return IFD_NOT_SUPPORTED;  // extended APDUs
    std::uint8_t response[QIR_MAX_DATA];
    std::int32_t length = 0;
    const int r = port.run([&](std::int32_t h) {
        return kq_apdu(h, reader_slot_, static_cast<std::int32_t>(command.size()), command.data(),
                       &length, response);
    });
    if (r == QIR_READER_REFUSED) {
        // No card, or one that is no longer powered.
        powered_ = false;
        return IFD_ICC_NOT_PRESENT;
    }
    if (r != QIR_OK) return ifd_result(r);
    const auto n = static_cast<std::size_t>(length);
    RESPONSECODE result = IFD_ERROR_INSUFFICIENT_BUFFER;
    if (n <= reply.capacity) {
        std::memcpy(reply.data, response, n);
        reply.length = n;
        result = IFD_SUCCESS;
    }
    util::wipe(response, n);
    return result;
}

RESPONSECODE ContactSlot::presence(ReaderPort& port) {
    int r;
    if (powered_) {
        std::uint8_t response[QIR_MAX_DATA];
        std::int32_t length = 0;
        r = port.run([&](std::int32_t h) {
            return kq_apdu(h, reader_slot_, 0, response, &length, response);
        });
        if (r == QIR_READER_REFUSED) {
            powered_ = false;
            clear_atr();
        }
    } else {
        r = port.run([&](std::int32_t h) { return kq_ic_poweroff(h, reader_slot_); });
    }
    if (r == QIR_OK) return IFD_ICC_PRESENT;
    if (r == QIR_READER_REFUSED) return IFD_ICC_NOT_PRESENT;
    return ifd_result(r);
}

void ContactSlot::close(ReaderPort& port) {
    if (powered_) power_down(port);
}

}  // namespace qir::pcsc
