// Reader housekeeping: version data, baud-rate code, reset, automatic card
// search. The library keeps no state of its own about any of them.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_getver(int32_t handle, uint8_t *version) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x31, 0x11};
    // No count and no terminating zero: the data bytes alone.
    return ex.run(request, [&](const ResponseView& r) {
        copy_data(r, version);
        return QIR_OK;
    });
}

QIR_API int32_t QIR_CALL kq_baud(int32_t handle, uint8_t baud_code) {
    return send_plain(handle, {0x30, 0x01, baud_code});
}

QIR_API int32_t QIR_CALL kq_reset(int32_t handle) { return send_plain(handle, {0x31, 0x12}); }

QIR_API int32_t QIR_CALL kq_autofind(int32_t handle) {
    return send_plain(handle, {0x31, 0x15, 0x01, 0x01});
}

QIR_API int32_t QIR_CALL kq_unautofind(int32_t handle) {
    return send_plain(handle, {0x31, 0x15, 0x02, 0x01});
}

}  // extern "C"
