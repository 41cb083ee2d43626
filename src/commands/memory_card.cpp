// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_ic_type(int32_t handle, uint8_t slot, uint8_t card_type) {
    (void)slot;
    (void)card_type;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_ic_authentication_pass(int32_t handle, uint8_t slot, uint8_t password_length, const uint8_t *password) {
    (void)slot;
    (void)password_length;
    (void)password;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_ic_read(int32_t handle, uint8_t slot, uint16_t address, uint32_t length, uint8_t *data) {
    (void)slot;
    (void)address;
    (void)length;
    (void)data;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_ic_write(int32_t handle, uint8_t slot, uint16_t address, uint32_t length, const uint8_t *data) {
    (void)slot;
    (void)address;
    (void)length;
    (void)data;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
