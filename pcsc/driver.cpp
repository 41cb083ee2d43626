#include "driver.h"

#include <algorithm>
#include <cstring>

#include "attributes.h"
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
    std::optional<UsbDeviceName> usb;  // when pcscd named a USB device
    // The protocol pcscd set for each slot since its last power action.
    std::array<DWORD, kSlots> protocol{};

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
    reader->usb = parse_usb_device_name(device_name);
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
    if (!length) return IFD_COMMUNICATION_ERROR;
    const auto give = [&](const void* bytes, std::size_t n) -> RESPONSECODE {
        if (*length < n) return IFD_ERROR_INSUFFICIENT_BUFFER;
        if (!value) return IFD_COMMUNICATION_ERROR;
        std::memcpy(value, bytes, n);
        *length = static_cast<DWORD>(n);
        return IFD_SUCCESS;
    };
    const auto one_byte = [&](UCHAR v) { return give(&v, 1); };
    // A DWORD attribute: 4 bytes in the host's order, as PC/SC gives them.
    const auto dword = [&](DWORD v) {
        const auto v32 = static_cast<std::uint32_t>(v);
        return give(&v32, sizeof v32);
    };
    // A text attribute, with its terminating NUL.
    const auto text = [&](std::string_view t) {
        char buffer[64] = {};
        t.copy(buffer, sizeof buffer - 1);
        return give(buffer, std::min(t.size(), sizeof buffer - 1) + 1);
    };
    switch (tag) {
    case TAG_IFD_SIMULTANEOUS_ACCESS: return one_byte(kMaxReaders);
    case TAG_IFD_THREAD_SAFE: return one_byte(1);       // the driver's lock
    case TAG_IFD_SLOTS_NUMBER: return one_byte(kSlots);
    case TAG_IFD_SLOT_THREAD_SAFE: return one_byte(0);  // one slot of a reader at a time
    case SCARD_ATTR_VENDOR_NAME: return text(kVendorName);
    case SCARD_ATTR_VENDOR_IFD_TYPE: return text(kReaderType);
    case SCARD_ATTR_MAXINPUT: return dword(kMaxCommandApdu);
    default: break;
    }
    const auto [r, slot] = target_of(lun);
    if (!slot) return IFD_COMMUNICATION_ERROR;  // the rest are of an open slot
    const auto n = static_cast<unsigned>(lun & 0xFFFF);
    switch (tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
        const auto atr = slot->atr();
        return give(atr.data(), atr.size());
    }
    case SCARD_ATTR_VENDOR_IFD_VERSION: {
        std::uint8_t version[QIR_MAX_DATA + 1] = {};
        const int got = r->port.run([&](std::int32_t h) { return kq_getver(h, version); });
        if (got != QIR_OK) return ifd_result(got);
        const auto v = ifd_version(reinterpret_cast<const char*>(version));
        return v ? dword(*v) : IFD_ERROR_TAG;
    }
    case SCARD_ATTR_CHANNEL_ID: {
        const auto id = r->usb ? usb_channel_id(*r->usb) : std::nullopt;
        return id ? dword(*id) : IFD_ERROR_TAG;  // not on USB, or not located
    }
    case SCARD_ATTR_ICC_PRESENCE: {
        // 0 no card, 2 a card (the reader cannot tell how far it is in).
        before_presence_check();
        const RESPONSECODE p = slot->presence(r->port);
        if (p != IFD_ICC_PRESENT && p != IFD_ICC_NOT_PRESENT) return p;
        return one_byte(p == IFD_ICC_PRESENT ? 2 : 0);
    }
    case SCARD_ATTR_ICC_INTERFACE_STATUS: return one_byte(slot->atr().empty() ? 0 : 1);
    case SCARD_ATTR_CURRENT_PROTOCOL_TYPE:
        return dword(slot->atr().empty() ? 0 : r->protocol[n]);
    default: return IFD_ERROR_TAG;
    }
}

RESPONSECODE Driver::set_protocol(DWORD lun, DWORD protocol) {
    std::lock_guard lock(mutex_);
    Reader* r = target_of(lun).reader;
    if (!r) return IFD_COMMUNICATION_ERROR;
    // The reader runs the card's protocol itself.
    if (protocol != SCARD_PROTOCOL_T0 && protocol != SCARD_PROTOCOL_T1)
        return IFD_PROTOCOL_NOT_SUPPORTED;
    r->protocol[lun & 0xFFFF] = protocol;
    return IFD_SUCCESS;
}

RESPONSECODE Driver::power(DWORD lun, DWORD action, PUCHAR atr, PDWORD atr_length) {
    std::lock_guard lock(mutex_);
    const auto [r, slot] = target_of(lun);
    if (atr_length) *atr_length = 0;
    if (!slot) return IFD_COMMUNICATION_ERROR;
    r->protocol[lun & 0xFFFF] = 0;  // pcscd sets it again after a power-up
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

RESPONSECODE Driver::control(DWORD lun, DWORD code, const UCHAR*, DWORD, PUCHAR out,
                             DWORD out_length, LPDWORD returned) {
    std::lock_guard lock(mutex_);
    if (returned) *returned = 0;
    if (!target_of(lun).slot || !returned) return IFD_COMMUNICATION_ERROR;
    std::size_t (*answer)(std::span<std::uint8_t>) = nullptr;
    if (code == CM_IOCTL_GET_FEATURE_REQUEST) answer = feature_list;
    else if (code == kGetTlvProperties) answer = tlv_properties;
    else return IFD_ERROR_NOT_SUPPORTED;
    if (!out && out_length != 0) return IFD_COMMUNICATION_ERROR;
    const std::size_t n = answer({out, out ? out_length : 0});
    if (n == 0) return IFD_ERROR_INSUFFICIENT_BUFFER;
    *returned = static_cast<DWORD>(n);
    return IFD_SUCCESS;
}

Driver& driver() {
    // Never destroyed: pcscd may call from its threads while the process exits.
    static Driver* const instance = new Driver;
    return *instance;
}

}  // namespace qir::pcsc
