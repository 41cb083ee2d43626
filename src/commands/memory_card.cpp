// Contact memory cards: card type, password presentation, read and write by
// a 16-bit card address.
#include "commands/card_slot.h"
#include "commands/command.h"
#include "util/wipe.h"

using namespace qir::commands;

namespace {

constexpr uint8_t kLastCardType = 9;
constexpr uint8_t kMaxPassword = 6;
// The response buffer holds at most this many data bytes: a longer read can
// never be answered in full.
constexpr uint32_t kMaxRead = QIR_MAX_DATA;
// The write request is laid out in 64 KiB: 7 header bytes and the data.
constexpr size_t kWriteRequest = qir::link::kLongRequest;
constexpr size_t kWriteHeader = 7;
constexpr uint32_t kMaxWrite = kWriteRequest - kWriteHeader;

}  // namespace

extern "C" {

QIR_API int32_t QIR_CALL kq_ic_type(int32_t handle, uint8_t slot, uint8_t card_type) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot)) return QIR_E_INVALID;
    if (card_type > kLastCardType) return QIR_E_INVALID;
    const uint8_t request[] = {0x32, 0x31, slot, card_type};
    return ex.run(request);
}

QIR_API int32_t QIR_CALL kq_ic_authentication_pass(int32_t handle, uint8_t slot, uint8_t password_length, const uint8_t *password) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot)) return QIR_E_INVALID;
    if (password_length > kMaxPassword) return QIR_E_LENGTH;
    uint8_t request[4 + kMaxPassword] = {0x32, 0x34, slot, password_length};
    if (password_length > 0) std::memcpy(request + 4, password, password_length);
    const int32_t result = ex.run(request, 4u + password_length);
    qir::util::wipe(request, sizeof request);
    return result;
}

QIR_API int32_t QIR_CALL kq_ic_read(int32_t handle, uint8_t slot, uint16_t address, uint32_t length, uint8_t *data) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot)) return QIR_E_INVALID;
    if (length > kMaxRead) return QIR_E_LENGTH;
    const uint8_t request[] = {0x32, 0x35, slot, byte_of(address, 0), byte_of(address, 1),
                               byte_of(length, 0), byte_of(length, 1)};
    return ex.run(request, [&](const ResponseView& r) {
        // An answer short of `length` bytes would leave the caller with
        // bytes of earlier answers past its end: refuse it.
        if (static_cast<uint32_t>(r.data_length()) < length) return QIR_READER_REFUSED;
        if (length > 0) std::memcpy(data, r.data(), length);
        return QIR_OK;
    });
}

QIR_API int32_t QIR_CALL kq_ic_write(int32_t handle, uint8_t slot, uint16_t address, uint32_t length, const uint8_t *data) {
    Exchange ex(handle);
    if (!ex.opened()) return ex.result();
    if (!contact_slot(slot)) return QIR_E_INVALID;
    if (length > kMaxWrite) return QIR_E_LENGTH;
    uint8_t* request = ex.long_request();
    const uint8_t header[kWriteHeader] = {0x32, 0x36, slot, byte_of(address, 0), byte_of(address, 1),
                                          byte_of(length, 0), byte_of(length, 1)};
    std::memcpy(request, header, kWriteHeader);
    if (length > 0) std::memcpy(request + kWriteHeader, data, length);
    return ex.run_long(kWriteHeader + length);
}

}  // extern "C"
