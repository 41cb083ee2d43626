// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_getver(int32_t handle, uint8_t *version) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x31, 0x11};
    return ex.run(request, [&](const ResponseView& r) {
        if (r.data_length() > 0) std::memcpy(version, r.data(), static_cast<size_t>(r.data_length()));
        return QIR_OK;
    });
}

QIR_API int32_t QIR_CALL kq_baud(int32_t handle, uint8_t baud_code) {
    (void)baud_code;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_reset(int32_t handle) {
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_autofind(int32_t handle) {
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_unautofind(int32_t handle) {
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
