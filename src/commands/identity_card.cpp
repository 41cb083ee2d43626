// The identity-card read.
#include "commands/command.h"

using namespace qir::commands;

extern "C" {

QIR_API int32_t QIR_CALL kq_id_card(int32_t handle, uint8_t *data, uint8_t *data_length) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x34, 0xB0, 0x00};
    return ex.run(request, [&](const ResponseView& r) { return copy_data_u8(r, data_length, data); });
}

}  // extern "C"
