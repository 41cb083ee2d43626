// The uevent of a HID device as sysfs shows it: KEY=value lines, of which
// the hidraw listing takes three:
//   HID_ID=0003:00001212:00001212   bus, vendor id, product id in hex
//   HID_PHYS=usb-0000:00:14.0-2/input0
//   HID_UNIQ=SN42                   the serial, often empty
// Pure functions over the file's bytes; what they return points into them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qir::link {

struct HidUevent {
    bool have_ids = false;  // a well-formed HID_ID line (the last one counts)
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string_view phys;  // empty when absent
    std::string_view uniq;
};

// One hex field of HID_ID: 1 to 8 hex digits, nothing else.
constexpr bool parse_hex_field(std::string_view text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    std::uint32_t v = 0;
    for (const char c : text) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return false;
        v = v << 4 | digit;
    }
    value = v;
    return true;
}

// The value of HID_ID: "bus:vendor:product"; ids above 0xFFFF are refused.
constexpr bool parse_hid_id(std::string_view value, std::uint16_t& vendor,
                            std::uint16_t& product) {
    const auto first = value.find(':');
    if (first == std::string_view::npos) return false;
    const auto second = value.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    std::uint32_t bus = 0, v = 0, p = 0;
    if (!parse_hex_field(value.substr(0, first), bus) ||
        !parse_hex_field(value.substr(first + 1, second - first - 1), v) ||
        !parse_hex_field(value.substr(second + 1), p))
        return false;
    if (v > 0xFFFF || p > 0xFFFF) return false;
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
}

// The three lines of a uevent; lines without '=' and other keys are passed
// over, and a later line of the same key replaces an earlier one.
constexpr HidUevent parse_hid_uevent(std::string_view text) {
    HidUevent out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "HID_ID") out.have_ids = parse_hid_id(value, out.vendor_id, out.product_id);
        else if (key == "HID_PHYS") out.phys = value;
        else if (key == "HID_UNIQ") out.uniq = value;
    }
    return out;
}

}  // namespace qir::link
