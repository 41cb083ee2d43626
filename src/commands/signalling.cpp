// Signalling: beeper, error beep, the two LEDs, the display.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_beep(int32_t handle, uint8_t first, uint8_t second, uint8_t third) {
    return send_plain(handle, {0x31, 0x13, first, second, third});
}

QIR_API int32_t QIR_CALL kq_beep_err(int32_t handle, uint8_t first, uint8_t second,
                                     uint8_t third) {
    return send_plain(handle, {0x31, 0x16, first, second, static_cast<uint8_t>(third & 0x0F)});
}

QIR_API int32_t QIR_CALL kq_led(int32_t handle, uint8_t led1, uint8_t led2, uint8_t led_param) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (led1 > 2) return QIR_E_INVALID;
    if (led2 > 2) return QIR_E_INVALID;
    // Selector 1 lights its LED; 0 and 2 both leave its bit clear.
    const uint8_t bits = static_cast<uint8_t>((led1 == 1 ? 0x40 : 0) | (led2 == 1 ? 0x80 : 0));
    const uint8_t request[] = {0x31, 0x14, bits, led_param};
    return ex.run(request);
}

QIR_API int32_t QIR_CALL kq_screen(int32_t handle, uint8_t screen_byte, uint32_t first_value,
                                   uint32_t second_value) {
    (void)screen_byte;  // the display request has no place for it
    return send_plain(handle, {0x31, 0x15, byte_of(first_value, 0), byte_of(first_value, 1),
                               byte_of(first_value, 2), byte_of(first_value, 3),
                               byte_of(second_value, 0), byte_of(second_value, 1),
                               byte_of(second_value, 2), byte_of(second_value, 3)});
}

}  // extern "C"
