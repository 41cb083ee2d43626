#include "driver.h"

#include <algorithm>
#include <cstring>

#include "contact_slot.h"
#include "link/instance.h"
#include "qir.h"
#include "storage_card.h"

namespace qir::pcsc {

namespace {
// As many readers as the library numbers (ports 100..199).
constexpr std::size_t kListedReaders = QIR_PORT_LAST - QIR_PORT_FIRST + 1;
}  // namespace

struct Driver::Reader {
    ReaderPort port;
    ContactSlot contact{0};
    StorageCard field;
    unsigned open_slots = 0;  // bit n: pcscd opened the channel of slot n

    Slot* slot(unsigned n) {
        // pcscd's slot numbers, in order.
        Slot* const slots[kSlots] = {&contact, &field};
        return n < kSlots ? slots[n] : nullptr;
    }
    bool is_open(unsigned n) const { return n < kSlots && (open_slots >> n & 1u) != 0; }
};

Driver::Driver(SysfsLocations where) : where_(std::move(where)) {
    // A reader pulled out while asked: pcscd hears it at once.
    link::current().link().set_failed_read_ends_wait(true);
}
Driver::~Driver() = default;

Driver::Reader* Driver::reader_of(DWORD lun) {
    const DWORD n = lun >> 16;
    return n < kMaxReaders ? readers_[n].get() : nullptr;
}

Driver::Target Driver::target_of(DWORD lun) {
    Reader* r = reader_of(lun);
    const auto n = static_cast<unsigned>(lun & 0xFFFF);
    if (!r || !r->is_open(n)) return {nullptr, nullptr};
    return {r, r->slot(n)};
}

RESPONSECODE Driver::create_channel(DWORD lun, const char* device_name) {
    std::lock_guard lock(mutex_);
    const DWORD n = lun >> 16;
    const auto slot = static_cast<unsigned>(lun & 0xFFFF);
    if (n >= kMaxReaders || slot >= kSlots || !device_name) return IFD_COMMUNICATION_ERROR;
    // pcscd opens each slot of the reader: the later ones share its handle.
    if (Reader* open = readers_[n].get()) {
        if (open->is_open(slot)) return IFD_COMMUNICATION_ERROR;
        open->open_slots |= 1u << slot;
        return IFD_SUCCESS;
    }
    std::vector<int> in_use;
    for (const auto& r : readers_)
        if (r) in_use.push_back(r->port.port());
    // The library's readers, as kq_init would number them.
    std::vector<qir_reader_info> listed(kListedReaders);
    const int count = qir_list_readers(listed.data(), static_cast<std::int32_t>(listed.size()));
    if (count < 0) return IFD_COMMUNICATION_ERROR;
    listed.resize(std::min<std::size_t>(listed.size(), static_cast<std::size_t>(count)));
    const int port = reader_port(listed, device_name, where_, in_use);
    if (port == 0) return IFD_NO_SUCH_DEVICE;
    auto reader = std::make_unique<Reader>();
    reader->open_slots = 1u << slot;
    if (const int r = reader->port.open(port); r != QIR_OK) return ifd_result(r);
    readers_[n] = std::move(reader);
    return IFD_SUCCESS;
}

RESPONSECODE Driver::close_channel(DWORD lun) {
    std::lock_guard lock(mutex_);
    const auto [r, slot] = target_of(lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;
    slot->close(r->port);
    r->open_slots &= ~(1u << (lun & 0xFFFF));
    if (r->open_slots == 0) {
        r->port.close();
        readers_[lun >> 16].reset();
    }
    return IFD_SUCCESS;
}

RESPONSECODE Driver::get_capabilities(DWORD lun, DWORD tag, PDWORD length, PUCHAR value) {
    std::lock_guard lock(mutex_);
    const auto one_byte = [&](UCHAR v) -> RESPONSECODE {
        if (*length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
        *length = 1;
        value[0] = v;
        return IFD_SUCCESS;
    };
    switch (tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        Slot* slot = target_of(lun).slot;
        if (!slot) return IFD_COMMUNICATION_ERROR;
        const auto atr = slot->atr();
        if (*length < atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::copy(atr.begin(), atr.end(), value);
        *length = static_cast<DWORD>(atr.size());
        return IFD_SUCCESS;
    }
    case TAG_IFD_SIMULTANEOUS_ACCESS: return one_byte(kMaxReaders);
    case TAG_IFD_THREAD_SAFE: return one_byte(1);       // the driver's lock
    case TAG_IFD_SLOTS_NUMBER: return one_byte(kSlots);
    case TAG_IFD_SLOT_THREAD_SAFE: return one_byte(0);  // one slot of a reader at a time
    default: return IFD_ERROR_TAG;
    }
}

RESPONSECODE Driver::set_protocol(DWORD lun, DWORD protocol) {
    std::lock_guard lock(mutex_);
    if (!target_of(lun).slot) return IFD_COMMUNICATION_ERROR;
    // The reader runs the card's protocol itself.
    return protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1
               ? IFD_SUCCESS
               : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE Driver::power(DWORD lun, DWORD action, PUCHAR atr, PDWORD atr_length) {
    std::lock_guard lock(mutex_);
    const auto [r, slot] = target_of(lun);
    if (atr_length) *atr_length = 0;
    if (!slot) return IFD_COMMUNICATION_ERROR;
    RESPONSECODE result;
    switch (action) {
    case IFD_POWER_UP:
    case IFD_RESET: result = slot->power_up(r->port); break;
    case IFD_POWER_DOWN: return slot->power_down(r->port);
    default: return IFD_NOT_SUPPORTED;
    }
    if (result == IFD_SUCCESS && atr && atr_length) {
        const auto a = slot->atr();
        std::copy(a.begin(), a.end(), atr);
        *atr_length = static_cast<DWORD>(a.size());
    }
    return result;
}

RESPONSECODE Driver::transmit(DWORD lun, const UCHAR* command, DWORD command_length,
                              PUCHAR reply, PDWORD reply_length) {
    std::lock_guard lock(mutex_);
    const auto [r, slot] = target_of(lun);
    if (!reply_length) return IFD_COMMUNICATION_ERROR;
    ReplyBuffer buffer{reply, *reply_length};
    *reply_length = 0;
    if (!slot || !command || !reply) return IFD_COMMUNICATION_ERROR;
    // No answer fits fewer bytes than a status word: refused before the
    // card runs the command, whose answer would be lost.
    if (buffer.capacity < 2) return IFD_ERROR_INSUFFICIENT_BUFFER;
    const RESPONSECODE result = slot->transmit(r->port, {command, command_length}, buffer);
    if (result == IFD_SUCCESS) *reply_length = static_cast<DWORD>(buffer.length);
    return result;
}

RESPONSECODE Driver::presence(DWORD lun) {
    std::lock_guard lock(mutex_);
    const auto [r, slot] = target_of(lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;
    before_presence_check();
    return slot->presence(r->port);
}

Driver& driver() {
    // Never destroyed: pcscd may call from its threads while the process exits.
    static Driver* const instance = new Driver;
    return *instance;
}

}  // namespace qir::pcsc
