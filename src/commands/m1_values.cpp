// M1 value blocks: read a value, write one, raise or lower one by an
// operand. The value travels least significant byte first; increment and
// decrement send only its low three bytes. Whether a block is a value block
// is for the card to say.
#include "commands/command.h"

using namespace qir::commands;

namespace {

// The request of writeval, increment and decrement: command, block, then the
// low `value_bytes` bytes of value.
int32_t send_value(int32_t handle, uint8_t instruction, uint8_t block, int32_t value,
                   int value_bytes) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const auto v = static_cast<uint32_t>(value);
    const uint8_t request[] = {0x32, instruction, block,
                               byte_of(v, 0), byte_of(v, 1), byte_of(v, 2), byte_of(v, 3)};
    return ex.run(request, 3 + static_cast<size_t>(value_bytes));
}

}  // namespace

extern "C" {

QIR_API int32_t QIR_CALL kq_m1_readval(int32_t handle, uint8_t block, int32_t *value) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x32, 0x45, block};
    const int result = ex.run(request, [&](const ResponseView& r) {
        // Fewer than four data bytes carry no value: refuse rather than take
        // bytes an earlier message left behind.
        if (r.data_length() < 4) return QIR_READER_REFUSED;
        const uint8_t* d = r.data();
        *value = static_cast<int32_t>(static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                                      static_cast<uint32_t>(d[2]) << 16 |
                                      static_cast<uint32_t>(d[3]) << 24);
        return QIR_OK;
    });
    // The reader answered but gave no value.
    if (result == QIR_READER_REFUSED) *value = 0;
    return result;
}

QIR_API int32_t QIR_CALL kq_m1_writeval(int32_t handle, uint8_t block, int32_t value) {
    return send_value(handle, 0x46, block, value, 4);
}

QIR_API int32_t QIR_CALL kq_m1_increment(int32_t handle, uint8_t block, int32_t value) {
    return send_value(handle, 0x47, block, value, 3);
}

QIR_API int32_t QIR_CALL kq_m1_decrement(int32_t handle, uint8_t block, int32_t value) {
    return send_value(handle, 0x48, block, value, 3);
}

}  // extern "C"
