// M1 cards: activation, card type, key authentication, block read and write.
// The card's own rules (authentication state, access conditions, block
// range) are the reader's and the card's business; a refusal comes back as
// QIR_READER_REFUSED. The one rule kept here is that kq_m1_write refuses
// every sector trailer: trailers are written by kq_m1_changeb3 alone.
#include "commands/command.h"
#include "util/m1_layout.h"
#include "util/wipe.h"

using namespace qir::commands;

namespace {

// Three bytes of command and block, then the data.
constexpr int kMaxWriteData = static_cast<int>(kM1RequestBuffer) - 3;

}  // namespace

extern "C" {

QIR_API int32_t QIR_CALL kq_m1_active(int32_t handle, uint16_t active_param,
                                      uint8_t *answer_length, uint8_t *answer) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x32, 0x41, byte_of(active_param, 0), byte_of(active_param, 1)};
    return ex.run(request, [&](const ResponseView& r) { return copy_data_u8(r, answer_length, answer); });
}

QIR_API int32_t QIR_CALL kq_m1_type(int32_t handle, uint8_t card_type) {
    return send_plain(handle, {0x32, 0x4A, card_type});
}

QIR_API int32_t QIR_CALL kq_m1_authentication_pass(int32_t handle, uint8_t block, uint8_t key_type,
                                                   const uint8_t *key) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (key_type > 1) return QIR_E_INVALID;
    uint8_t request[kM1RequestBuffer] = {0x32, 0x42, block, key_type};
    std::memcpy(request + 4, key, qir::m1::kKeySize);
    const int result = ex.run(request, 4 + qir::m1::kKeySize);
    qir::util::wipe(request, sizeof request);
    return result;
}

QIR_API int32_t QIR_CALL kq_m1_read(int32_t handle, uint8_t block, uint8_t *data_length,
                                    uint8_t *data) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    const uint8_t request[] = {0x32, 0x43, block};
    return ex.run(request, [&](const ResponseView& r) { return copy_data_u8(r, data_length, data); });
}

QIR_API int32_t QIR_CALL kq_m1_write(int32_t handle, uint8_t block, int32_t length,
                                     const uint8_t *data) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (qir::m1::is_trailer_block(block)) return QIR_E_INVALID;
    if (length < 0 || length > kMaxWriteData) return QIR_E_LENGTH;
    uint8_t request[kM1RequestBuffer] = {0x32, 0x44, block};
    if (length > 0) std::memcpy(request + 3, data, static_cast<size_t>(length));
    return ex.run(request, 3 + static_cast<size_t>(length));
}

}  // extern "C"
