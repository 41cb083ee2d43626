// The simulated reader as a real HID device, whatever presents it to the
// kernel: a VirtualReader owns a ReaderModel and one transport (uhid, or a
// USB HID gadget), and one thread that passes the host's output reports to
// the model and sends its answers back as input reports when they are due,
// no faster than one per report interval. The kernel then shows the reader
// as /dev/hidrawN like a reader on a USB port, and the library's hidraw
// backend drives it through the real HID stack.
//
// Linux only. The transports' own headers say what each needs.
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

namespace qir::sim {

// The bytes of one input or output report on the wire: the reader uses no
// report ids.
inline constexpr std::size_t kWireReportBytes = kReportLength - 1;

enum class Transport { uhid, gadget };

struct VirtualReaderOptions {
    Transport transport = Transport::uhid;
    std::string name = "qir virtual reader";  // the product string
    // uhid: the physical path, the reader's "port"; two readers need two.
    // A gadget's path is the USB port of its controller instead.
    std::string phys = "usb-qir-virtual-1/input0";
    std::string uniq;  // serial; empty for none
    // gadget: the USB device controller (a name under /sys/class/udc);
    // empty for the first one no other gadget uses.
    std::string udc;
    std::uint16_t vendor_id = 0x1212;
    std::uint16_t product_id = 0x1212;
    std::uint16_t usage_page = 0xFF00;
    // Input reports leave no faster than one per interval, as from a USB
    // interrupt endpoint polled every millisecond; a burst would overrun the
    // 64 reports that hidraw queues per reader of the node. 0: at once (a
    // benchmark's reader; answers of up to 64 reports).
    std::chrono::microseconds report_interval{1000};
};

// The report descriptor the virtual reader presents: one top-level
// collection of `usage_page`, a 64-byte input and a 64-byte output report.
std::vector<std::uint8_t> virtual_reader_descriptor(std::uint16_t usage_page);

// What carries the reports between the kernel and the model. All calls but
// the constructor's are made under the reader's lock.
class ReaderTransport {
public:
    virtual ~ReaderTransport() = default;
    virtual bool plug() = 0;    // the device appears to the host
    virtual void unplug() = 0;  // and goes away
    // The descriptor to poll for what the host sends, -1 while there is none.
    virtual int descriptor() const = 0;
    // Whether an input report can leave now (the previous one has).
    virtual bool can_send() { return true; }
    // Takes what is waiting on the descriptor: output reports go to `model`.
    virtual void receive(ReaderModel& model, Clock::time_point now) = 0;
    // Sends one input report of kWireReportBytes.
    virtual bool send_input(const std::uint8_t* report) = 0;
    // The interface path the library lists the plugged-in reader under.
    virtual std::string path() const = 0;
};

class VirtualReader {
public:
    // Makes the transport of `options` and starts serving; the device is
    // not plugged in yet. Null, with the reason in `error`, when the
    // transport cannot be had.
    static std::unique_ptr<VirtualReader> open(std::shared_ptr<ReaderModel> model,
                                               VirtualReaderOptions options, std::string& error);
    ~VirtualReader();  // unplugs, stops the thread, removes the transport
    VirtualReader(const VirtualReader&) = delete;
    VirtualReader& operator=(const VirtualReader&) = delete;

    // Plugs the reader in. The kernel adds its hidraw node shortly after
    // this returns.
    bool plug();
    // Pulls it out: open hidraw channels fail from now on and answers not
    // yet sent are dropped.
    void unplug();
    bool plugged() const;

    const VirtualReaderOptions& options() const { return options_; }
    // The interface path of the reader as the library lists it.
    std::string path() const;
    // The kernel's id of the thread that serves the reader (0 until it
    // runs): for benchmarks that place it on a CPU or read its figures.
    long server_thread_id() const { return server_tid_.load(); }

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
    VirtualReader(std::shared_ptr<ReaderModel> model, VirtualReaderOptions options,
                  std::unique_ptr<ReaderTransport> transport, int wake_fd);
    void serve();
    void send_due_input();
    void wake();

    std::shared_ptr<ReaderModel> model_;
    const VirtualReaderOptions options_;
    mutable std::mutex mutex_;  // model_, transport_, plugged_, generation_
    std::unique_ptr<ReaderTransport> transport_;
    const int wake_fd_;
    bool plugged_ = false;
    // Counts plugs and unplugs: a descriptor polled before one of them may
    // have been closed since, and is not read.
    std::uint64_t generation_ = 0;
    Clock::time_point last_input_{};
    std::atomic<bool> stop_{false};
    std::atomic<long> server_tid_{0};
    std::thread thread_;
};

}  // namespace qir::sim
