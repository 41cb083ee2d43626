// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_m1_changeb3(int32_t handle, uint8_t sector, const uint8_t *key_a, uint8_t access0, uint8_t access1, uint8_t access2, uint8_t gp_byte, const uint8_t *key_b) {
    (void)sector;
    (void)key_a;
    (void)access0;
    (void)access1;
    (void)access2;
    (void)gp_byte;
    (void)key_b;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
