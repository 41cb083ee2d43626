// The device table: the readers found so far, each under a device index
// 0..99 that never changes; and discover_readers, which fills it.
//
// Written only on the caller's thread. The report reader reads the read
// channel of one slot and the input-report length, so those are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "link/frame.h"
#include "link/platform.h"

namespace qir::link {

inline constexpr std::uint16_t kReaderVendorId = 0x1212;
inline constexpr std::uint16_t kReaderProductId = 0x1212;
inline constexpr std::uint16_t kReaderUsagePage = 0xFF00;
inline constexpr int kMaxReaders = 100;
inline constexpr std::size_t kMaxListedInterfaces = 100;
// The tests that make a listed interface one of the reader's: both ids, then
// the usage page of its top-level collection (the other collections of the
// same device are never the reader's), then input and output reports of at
// least 65 bytes with the report id (room for a frame).
bool is_reader_interface(const InterfaceInfo& info);

// One attached reader as a listing reports it: the slot it has in the table,
// or the one the next discovery would give it (-1: none, the table is full
// or the platform lists it beyond the interfaces discovery walks).
struct ListedReader {
    int device_index = -1;
    bool known = false;  // in the table: its channels are open unless another process owns it
    // Another process owns it: its process id, -1 when not known which.
    std::int32_t owner = 0;
    InterfaceInfo info;
};

// The capabilities shared by all slots: those of the last interface that
// passed the usage-page and report-length tests in the latest discovery.
struct DeviceCaps {
    std::atomic<std::uint16_t> usage_page{0};
    std::atomic<std::uint16_t> input_report_length{0};
    std::atomic<std::uint16_t> output_report_length{0};
};

class DeviceTable {
public:
    explicit DeviceTable(Platform& platform) : platform_(platform) {}
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;

    // Adds every newly attached reader and opens its two channels. The tests,
    // in order: ids, usage page, report lengths, duplicate path. Returns
    // the device count (1..100), -16 when the table is still empty, or 0 when
    // the platform lists more than 100 interfaces.
    int discover_readers();

    // The attached readers, in the platform's order, each once, with the
    // slot each has or would get. Opens nothing and changes nothing: not the
    // table, not its channels, not the capabilities. False: the platform
    // gave no list.
    bool list_readers(std::vector<ListedReader>& out) const;

    int count() const { return count_.load(std::memory_order_acquire); }
    const std::string& path(int index) const { return slots_[idx(index)].path; }
    Channel write_channel(int index) const {
        return slots_[idx(index)].write.load(std::memory_order_acquire);
    }
    Channel read_channel(int index) const {
        return slots_[idx(index)].read.load(std::memory_order_acquire);
    }
    // Closes both channels of a filled slot and opens them again from its
    // path (the reopen after a failed write; kq_init of a reader that
    // another process owned). The read channel is opened only when the
    // write channel owns the reader. The caller makes sure that nothing
    // reads either channel meanwhile.
    void reopen(int index);
    // Another process owned the reader at the latest opening.
    bool owned_elsewhere(int index) const { return write_channel(index) == kBusyChannel; }

    // Replaces both channels of a filled slot.
    void set_channels(int index, Channel write, Channel read) {
        slots_[idx(index)].write.store(write, std::memory_order_release);
        slots_[idx(index)].read.store(read, std::memory_order_release);
    }

    const DeviceCaps& caps() const { return caps_; }

    // In the child of fork(): closes the child's copies of every channel and
    // empties the table, so that the child's first kq_init opens its own.
    void forget_after_fork();

private:
    struct Slot {
        std::string path;
        // Empty slots hold kInvalidChannel, never a number that could be a
        // live descriptor of the process (0 is standard input on Linux).
        std::atomic<Channel> write{kInvalidChannel};
        std::atomic<Channel> read{kInvalidChannel};
    };
    static std::size_t idx(int index) { return static_cast<std::size_t>(index); }
    // The slot whose interface path this is, or -1.
    int slot_of(const std::string& path) const;
    // The two openings of a slot's channels.
    void open_channels(int index);

    Platform& platform_;
    std::array<Slot, kMaxReaders> slots_{};
    std::atomic<int> count_{0};
    DeviceCaps caps_;
    std::vector<InterfaceInfo> listing_;  // reused between discoveries
};

}  // namespace qir::link
