// The simulated reader as a real HID device: a uhid device (bus USB, the
// reader's ids, a vendor-defined descriptor with one 64-byte input and one
// 64-byte output report, no report ids) whose output reports go to a
// ReaderModel and whose answers come back as input reports. The kernel then
// shows it as /dev/hidrawN like a reader on a USB port, and the library's
// hidraw backend drives it through the real HID stack.
//
// Linux only; needs /dev/uhid (the uhid module) and the right to open it.
// One thread per reader serves the uhid events and sends answers when due.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader_model.h"

struct uhid_event;

namespace qir::sim {

struct VirtualReaderOptions {
    std::string name = "qir virtual reader";
    // The physical path: the reader's "port". Two readers need two.
    std::string phys = "usb-qir-virtual-1/input0";
    std::string uniq;  // serial; empty for none
    std::uint16_t vendor_id = 0x1212;
    std::uint16_t product_id = 0x1212;
    std::uint16_t usage_page = 0xFF00;
    // Input reports leave no faster than one per interval, as from a USB
    // interrupt endpoint polled every millisecond; a burst would overrun the
    // 64 reports that hidraw queues per reader of the node. 0: at once (a
    // benchmark's reader; answers of up to 64 reports).
    std::chrono::microseconds report_interval{1000};
};

// The report descriptor the virtual reader presents.
std::vector<std::uint8_t> virtual_reader_descriptor(std::uint16_t usage_page);

// What the virtual reader does with one event of `size` bytes read from
// /dev/uhid: an output report goes to the model; a feature-report request
// is refused with EIO, its answer laid out in `reply` (true: write `reply`
// back). Other events, and events too short for their kind, change nothing.
bool handle_uhid_event(ReaderModel& model, const uhid_event& event, std::size_t size,
                       Clock::time_point now, uhid_event& reply);

class VirtualReader {
public:
    // Opens /dev/uhid and starts serving; the device is not plugged in yet.
    // Null, with the reason in `error`, when uhid cannot be had.
    static std::unique_ptr<VirtualReader> open(std::shared_ptr<ReaderModel> model,
                                               VirtualReaderOptions options, std::string& error);
    ~VirtualReader();  // unplugs, stops the thread, closes /dev/uhid
    VirtualReader(const VirtualReader&) = delete;
    VirtualReader& operator=(const VirtualReader&) = delete;

    // Creates the HID device (the reader is plugged in). The kernel adds its
    // hidraw node shortly after this returns.
    bool plug();
    // Destroys it (the reader is pulled out): open hidraw channels fail from
    // now on and answers not yet sent are dropped.
    void unplug();
    bool plugged() const;

    const VirtualReaderOptions& options() const { return options_; }

    // Runs f(model) under the reader's lock, then lets the thread look at the
    // model again (new input may be due).
    template <class F>
    auto with_model(F&& f) {
        std::unique_lock lock(mutex_);
        struct Wake {
            VirtualReader& self;
            ~Wake() { self.wake(); }
        } wake_after{*this};
        return f(*model_);
    }

private:
    VirtualReader(std::shared_ptr<ReaderModel> model, VirtualReaderOptions options, int uhid,
                  int wake_fd);
    void serve();
    void send_due_input();
    void wake();
    bool send(const void* event, std::size_t size);

    std::shared_ptr<ReaderModel> model_;
    const VirtualReaderOptions options_;
    const int uhid_;
    const int wake_fd_;
    mutable std::mutex mutex_;  // model_, plugged_
    bool plugged_ = false;
    Clock::time_point last_input_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qir::sim
