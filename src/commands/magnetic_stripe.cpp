// Magnetic-stripe settings: 11 bytes for the reader's stripe unit, with a
// check byte of their own over the settings.
#include "commands/command.h"
#include "link/frame.h"

using namespace qir::commands;

extern "C" QIR_API int32_t QIR_CALL kq_MagneticStripe_set(int32_t handle,
                                                          const uint8_t *settings) {
    constexpr size_t kSettings = 11;
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (settings[8] == 0) return QIR_E_INVALID;
    uint8_t request[2 + kSettings + 1] = {0x31, 0x20};
    std::memcpy(request + 2, settings, kSettings);
    request[2 + kSettings] = qir::link::xor_bytes(settings, kSettings);
    return ex.run(request);
}
