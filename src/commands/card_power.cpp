// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_ic_poweron(int32_t handle, uint16_t poweron_param, uint8_t slot, uint8_t *answer_length, uint8_t *answer) {
    (void)poweron_param;
    (void)slot;
    (void)answer_length;
    (void)answer;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_ic_poweroff(int32_t handle, uint8_t slot) {
    (void)slot;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_rf_active(int32_t handle, uint16_t active_param, uint8_t *answer_length, uint8_t *answer) {
    (void)active_param;
    (void)answer_length;
    (void)answer;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_rf_halt(int32_t handle, uint16_t halt_param) {
    (void)halt_param;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_apdu(int32_t handle, uint8_t slot, int32_t command_length, const uint8_t *command, int32_t *reply_length, uint8_t *reply) {
    (void)slot;
    (void)command_length;
    (void)command;
    (void)reply_length;
    (void)reply;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
