// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_m1_readval(int32_t handle, uint8_t block, int32_t *value) {
    (void)block;
    (void)value;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_writeval(int32_t handle, uint8_t block, int32_t value) {
    (void)block;
    (void)value;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_increment(int32_t handle, uint8_t block, int32_t value) {
    (void)block;
    (void)value;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_m1_decrement(int32_t handle, uint8_t block, int32_t value) {
    (void)block;
    (void)value;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
