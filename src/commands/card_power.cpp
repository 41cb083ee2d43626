// Card power in the contact slots, activation and halt in the contactless
// field, and the APDU exchange with CPU cards.
#include "commands/card_slot.h"
#include "commands/command.h"

using namespace qir::commands;

namespace {

// 4 header bytes, Lc, 255 data bytes, Le: the longest short command APDU.
constexpr int kMaxApdu = 261;

}  // namespace

extern "C" {

QIR_API int32_t QIR_CALL kq_ic_poweron(int32_t handle, uint16_t poweron_param, uint8_t slot, uint8_t *answer_length, uint8_t *answer) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot)) return QIR_E_INVALID;
    // The slot comes last here, behind the parameter.
    const uint8_t request[] = {0x32, 0x22, byte_of(poweron_param, 0), byte_of(poweron_param, 1), slot};
    return ex.run(request, [&](const ResponseView& r) { return copy_data_u8(r, answer_length, answer); });
}

QIR_API int32_t QIR_CALL kq_ic_poweroff(int32_t handle, uint8_t slot) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot)) return QIR_E_INVALID;
    const uint8_t request[] = {0x32, 0x23, slot};
    return ex.run(request);
}

QIR_API int32_t QIR_CALL kq_rf_active(int32_t handle, uint16_t active_param, uint8_t *answer_length, uint8_t *answer) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x32, 0x24, byte_of(active_param, 0), byte_of(active_param, 1)};
    return ex.run(request, [&](const ResponseView& r) { return copy_data_u8(r, answer_length, answer); });
}

QIR_API int32_t QIR_CALL kq_rf_halt(int32_t handle, uint16_t halt_param) {
    // The one request that carries its value most significant byte first.
    return send_plain(handle, {0x32, 0x25, byte_of(halt_param, 1), byte_of(halt_param, 0)});
}

QIR_API int32_t QIR_CALL kq_apdu(int32_t handle, uint8_t slot, int32_t command_length, const uint8_t *command, int32_t *reply_length, uint8_t *reply) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot) && slot != kFieldSlot) return QIR_E_INVALID;
    if (command_length < 0 || command_length > kMaxApdu) return QIR_E_LENGTH;
    const auto n = static_cast<size_t>(command_length);
    uint8_t request[3 + kMaxApdu] = {0x32, 0x26, slot};
    if (n > 0) std::memcpy(request + 3, command, n);
    return ex.run(request, 3 + n, [&](const ResponseView& r) {
        *reply_length = copy_data(r, reply);
        return QIR_OK;
    });
}

}  // extern "C"
