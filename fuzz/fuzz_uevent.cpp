// libFuzzer: the hidraw listing's uevent parser on arbitrary bytes. What it
// returns must point into the input, and ids it accepts must be those of a
// HID_ID line that the kernel's own format gives back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "link/uevent.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto uevent = qir::link::parse_hid_uevent(text);
    if (!inside(uevent.phys, text) || !inside(uevent.uniq, text)) std::abort();
    if (uevent.phys.find('\n') != std::string_view::npos) std::abort();
    if (!uevent.have_ids && (uevent.vendor_id != 0 || uevent.product_id != 0)) {
        // Ids of an earlier good line may stay only when a later one failed.
        if (text.find("HID_ID=") == std::string_view::npos) std::abort();
    }
    if (uevent.have_ids) {
        char line[32];
        std::snprintf(line, sizeof line, "0003:%08X:%08X", uevent.vendor_id, uevent.product_id);
        std::uint16_t v = 0, p = 0;
        if (!qir::link::parse_hid_id(line, v, p) || v != uevent.vendor_id || p != uevent.product_id)
            std::abort();
    }
    // The HID_ID value alone, as the parser sees it after "HID_ID=".
    std::uint16_t v = 0, p = 0;
    if (qir::link::parse_hid_id(text, v, p)) {
        if (text.size() > 8 + 1 + 8 + 1 + 8 || text.find('\n') != std::string_view::npos)
            std::abort();
    }
    return 0;
}
