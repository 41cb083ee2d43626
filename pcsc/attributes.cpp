#include "attributes.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace qir::pcsc {

namespace {

constexpr DWORD kUsbChannel = 0x0020;

// Bytes laid out one after another; false when they do not fit.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
    void bytes(std::initializer_list<std::uint8_t> b) {
        if (length_ + b.size() > out_.size()) {
            fits_ = false;
            return;
        }
        std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(length_));
        length_ += b.size();
    }
    // One property: tag, length, value least significant byte first, as
    // the TLV properties carry multi-byte values.
    void property(std::uint8_t tag, std::uint32_t value, std::uint8_t width) {
        bytes({tag, width});
        for (std::uint8_t i = 0; i < width; ++i) bytes({static_cast<std::uint8_t>(value >> (8 * i))});
    }
    std::size_t length() const { return fits_ ? length_ : 0; }

private:
    std::span<std::uint8_t> out_;
    std::size_t length_ = 0;
    bool fits_ = true;
};

}  // namespace

std::optional<DWORD> ifd_version(std::string_view text) {
    const auto v = text.find_last_of("Vv");
    if (v == std::string_view::npos) return std::nullopt;
    const char* p = text.data() + v + 1;
    const char* end = text.data() + text.size();
    unsigned major = 0, minor = 0;
    auto r = std::from_chars(p, end, major);
    if (r.ec != std::errc{} || r.ptr == end || *r.ptr != '.' || major > 0xFF) return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, minor);
    if (r.ec != std::errc{} || minor > 0xFF) return std::nullopt;
    return static_cast<DWORD>(major << 24 | minor << 16);
}

std::optional<DWORD> usb_channel_id(const UsbDeviceName& name) {
    if (!name.located || name.bus > 0xFF || name.address > 0xFF) return std::nullopt;
    return static_cast<DWORD>(kUsbChannel << 16 | name.bus << 8 | name.address);
}

std::size_t feature_list(std::span<std::uint8_t> out) {
    // Tag, length 4, the control code most significant byte first.
    Writer w(out);
    const DWORD code = kGetTlvProperties;
    w.bytes({FEATURE_GET_TLV_PROPERTIES, 4, static_cast<std::uint8_t>(code >> 24),
             static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 8),
             static_cast<std::uint8_t>(code)});
    return w.length();
}

std::size_t tlv_properties(std::span<std::uint8_t> out) {
    Writer w(out);
    w.property(PCSCv2_PART10_PROPERTY_wLcdLayout, 0, 2);  // no display
    w.property(PCSCv2_PART10_PROPERTY_bEntryValidationCondition, 0, 1);  // no PIN entry
    w.property(PCSCv2_PART10_PROPERTY_bTimeOut2, 0, 1);
    w.property(PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize, 0, 4);  // short APDUs only
    w.property(PCSCv2_PART10_PROPERTY_wIdVendor, kReaderUsbId, 2);
    w.property(PCSCv2_PART10_PROPERTY_wIdProduct, kReaderUsbId, 2);
    return w.length();
}

}  // namespace qir::pcsc
