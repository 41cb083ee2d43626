// discover_readers: walks the platform's present HID interfaces and adds the
// readers that are new to the device table.
#include "link/device_table.h"

namespace qir::link {

bool DeviceTable::known(const std::string& path) const {
    const int n = count();
    for (int i = 0; i < n; ++i) {
        if (slots_[idx(i)].path == path) return true;  // exact, case-sensitive
    }
    return false;
}

bool carries_frames(const InterfaceInfo& info) {
    // Lengths count the report id: 65 carries a frame of 59 payload bytes,
    // whose end byte is at offset 64.
    return info.input_report_length >= FrameLayout::report_length &&
           info.output_report_length >= FrameLayout::report_length;
}

int DeviceTable::discover_readers() {
    if (platform_.list_interfaces(listing_)) {
        for (std::size_t member = 0; member < listing_.size(); ++member) {
            // The walk gives up on systems with more than 100 interfaces;
            // readers added before that point stay in the table.
            if (member >= kMaxListedInterfaces) return 0;
            const InterfaceInfo& info = listing_[member];
            // The three tests, in this order: ids, usage page, duplicate path.
            if (info.path.empty() || !info.have_attributes) continue;
            if (info.vendor_id != kReaderVendorId || info.product_id != kReaderProductId) continue;
            if (!info.have_caps || info.usage_page != kReaderUsagePage) continue;
            // An interface whose reports cannot hold a frame (another
            // collection of the same device, say) is none of the reader's:
            // its lengths must never become the shared capabilities.
            if (!carries_frames(info)) continue;
            caps_.usage_page.store(info.usage_page, std::memory_order_release);
            caps_.input_report_length.store(info.input_report_length, std::memory_order_release);
            caps_.output_report_length.store(info.output_report_length, std::memory_order_release);
            if (known(info.path)) continue;
            const int n = count();
            if (n >= kMaxReaders) continue;
            Slot& slot = slots_[idx(n)];
            slot.path = info.path;
            // Both openings are stored as they come, also kInvalidChannel:
            // the first failed write reopens them.
            const Channel write = platform_.open_write(info.path);
            const Channel read = platform_.open_read(info.path);
            set_channels(n, write, read);
            count_.store(n + 1, std::memory_order_release);
        }
    }
    const int n = count();
    return n > 0 ? n : -16;
}

}  // namespace qir::link
