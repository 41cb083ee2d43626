// PLACEHOLDER: this family is not built yet; every export refuses with
// QIR_E_INVALID after the opening tests.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_beep(int32_t handle, uint8_t first, uint8_t second, uint8_t third) {
    (void)first;
    (void)second;
    (void)third;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_beep_err(int32_t handle, uint8_t first, uint8_t second, uint8_t third) {
    (void)first;
    (void)second;
    (void)third;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_led(int32_t handle, uint8_t led1, uint8_t led2, uint8_t led_param) {
    (void)led1;
    (void)led2;
    (void)led_param;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

QIR_API int32_t QIR_CALL kq_screen(int32_t handle, uint8_t screen_byte, uint32_t first_value, uint32_t second_value) {
    (void)screen_byte;
    (void)first_value;
    (void)second_value;
    Exchange ex(handle);
    return ex.opened() ? QIR_E_INVALID : ex.result();
}

}  // extern "C"
