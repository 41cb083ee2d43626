// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_m1_active(int32_t handle, uint16_t active_param, uint8_t *answer_length, uint8_t *answer) {
    (void)active_param;
    (void)answer_length;
    (void)answer;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_type(int32_t handle, uint8_t card_type) {
    (void)card_type;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_authentication_pass(int32_t handle, uint8_t block, uint8_t key_type, const uint8_t *key) {
    (void)block;
    (void)key_type;
    (void)key;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_read(int32_t handle, uint8_t block, uint8_t *data_length, uint8_t *data) {
    (void)block;
    (void)data_length;
    (void)data;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_write(int32_t handle, uint8_t block, int32_t length, const uint8_t *data) {
    (void)block;
    (void)length;
    (void)data;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
