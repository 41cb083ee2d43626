// discover_readers: walks the platform's present HID interfaces and adds the
// readers that are new to the device table. list_readers: the same walk,
// only looking.
#include <algorithm>

#include "link/device_table.h"

namespace qir::link {

bool is_reader_interface(const InterfaceInfo& info) {
    if (info.path.empty() || !info.have_attributes) return false;
    if (info.vendor_id != kReaderVendorId || info.product_id != kReaderProductId) return false;
    if (!info.have_caps || info.usage_page != kReaderUsagePage) return false;
    // An interface whose reports cannot hold a frame (another collection of
    // the same device, say) is none of the reader's: its lengths must never
    // become the shared capabilities. Lengths count the report id: 65
    // carries a frame of 59 payload bytes, whose end byte is at offset 64.
    return info.input_report_length >= FrameLayout::report_length &&
           info.output_report_length >= FrameLayout::report_length;
}

int DeviceTable::slot_of(const std::string& path) const {
    const int n = count();
    for (int i = 0; i < n; ++i) {
        if (slots_[idx(i)].path == path) return i;  // exact, case-sensitive
    }
    return -1;
}

void DeviceTable::open_channels(int index) {
    const std::string& path = slots_[idx(index)].path;
    const Channel write = platform_.open_write(path);
    const Channel read = write == kBusyChannel ? kInvalidChannel : platform_.open_read(path);
    set_channels(index, write, read);
}

void DeviceTable::reopen(int index) {
    for (const Channel c : {write_channel(index), read_channel(index)})
        if (c >= 0) platform_.close_channel(c);
    open_channels(index);
}

void DeviceTable::forget_after_fork() {
    const int n = count();
    for (int i = 0; i < n; ++i) {
        Slot& slot = slots_[idx(i)];
        for (std::atomic<Channel>* channel : {&slot.write, &slot.read}) {
            const Channel c = channel->exchange(kInvalidChannel);
            if (c >= 0) platform_.close_channel(c);
        }
        slot.path.clear();
    }
    count_.store(0, std::memory_order_release);
}

int DeviceTable::discover_readers() {
    if (platform_.list_interfaces(listing_)) {
        for (std::size_t member = 0; member < listing_.size(); ++member) {
            // The walk gives up on systems with more than 100 interfaces;
            // readers added before that point stay in the table.
            if (member >= kMaxListedInterfaces) return 0;
            const InterfaceInfo& info = listing_[member];
            // The tests, in this order: ids, usage page, report lengths,
            // duplicate path.
            if (!is_reader_interface(info)) continue;
            caps_.usage_page.store(info.usage_page, std::memory_order_release);
            caps_.input_report_length.store(info.input_report_length, std::memory_order_release);
            caps_.output_report_length.store(info.output_report_length, std::memory_order_release);
            if (slot_of(info.path) >= 0) continue;
            const int n = count();
            if (n >= kMaxReaders) continue;
            slots_[idx(n)].path = info.path;
            // Both openings are stored as they come, also kInvalidChannel:
            // the first failed write reopens them. A reader that another
            // process owns keeps its slot (and so its port) all the same.
            open_channels(n);
            count_.store(n + 1, std::memory_order_release);
        }
    }
    const int n = count();
    return n > 0 ? n : -16;
}

bool DeviceTable::list_readers(std::vector<ListedReader>& out) const {
    out.clear();
    std::vector<InterfaceInfo> listing;
    if (!platform_.list_interfaces(listing)) return false;
    int next_slot = count();  // where discovery would put the next new reader
    for (std::size_t member = 0; member < listing.size(); ++member) {
        InterfaceInfo& info = listing[member];
        if (!is_reader_interface(info)) continue;
        const bool listed_before = std::any_of(out.begin(), out.end(), [&](const ListedReader& r) {
            return r.info.path == info.path;
        });
        if (listed_before) continue;
        ListedReader reader;
        reader.device_index = slot_of(info.path);
        reader.known = reader.device_index >= 0;
        if (!reader.known || owned_elsewhere(reader.device_index)) {
            reader.owner = platform_.owner_of(info);
            if (reader.owner == 0 && reader.known) reader.owner = -1;  // our opening found it owned
        }
        // A new reader gets the next free slot, as long as discovery reaches
        // its member and the table has room.
        if (!reader.known && member < kMaxListedInterfaces && next_slot < kMaxReaders) {
            reader.device_index = next_slot++;
        }
        reader.info = std::move(info);
        out.push_back(std::move(reader));
    }
    return true;
}

}  // namespace qir::link
