// The in-process platform backend over simulated HID interfaces: a backend
// like the others (list, open, write, read with a bounded wait, cancel,
// close), whose reader interfaces are answered by a ReaderModel.
//
// Fault injection at the device level: write failures (once, N times,
// always), failed openings, unplug and replug (same or new path), no list,
// foreign ids and usage pages, many interfaces.
//
// Thread-safe: one mutex guards every device, channel and reader model.
// Channel numbers are reused lowest-first, as file descriptors are.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/platform.h"
#include "reader_model.h"

namespace qir::sim {

struct SimDevice {
    std::string path;
    std::uint16_t vendor_id = 0x1212;
    std::uint16_t product_id = 0x1212;
    std::uint16_t usage_page = 0xFF00;
    std::uint16_t input_report_length = 65;
    std::uint16_t output_report_length = 65;
    bool have_attributes = true;
    bool have_caps = true;
    std::string node;    // device node the listing names, or empty
    std::string serial;  // serial number, or empty
    std::shared_ptr<ReaderModel> reader;  // null: nothing answers
};

class SimPlatform : public link::Platform {
public:
    SimPlatform() = default;

    // ---- the simulated bus ----
    // Plugs in a device; returns its id (its place in the listing).
    std::size_t add(SimDevice device);
    // A reader with a fresh ReaderModel under `path`.
    std::size_t add_reader(const std::string& path);
    // `count` interfaces that are not readers (other ids).
    void add_foreign(std::size_t count, std::uint16_t vendor_id = 0x046D,
                     std::uint16_t product_id = 0xC077);
    // Removes the device from the listing; its open channels fail from now on.
    void unplug(std::size_t id);
    // Plugs it back in, under the same or a new path; old channels stay dead.
    void replug(std::size_t id);
    void replug(std::size_t id, const std::string& new_path);

    // ---- faults ----
    // After `after` good writes, the next `count` writes to the device fail
    // (-1: every write from then on fails).
    void fail_writes(std::size_t id, int count, int after = 0);
    // After `after` good writes to the device, it is pulled out and plugged
    // back into the same port (a replug): the reader loses what it was
    // collecting and what it had still to send, and the next write on the
    // old channel fails.
    void replug_after_writes(std::size_t id, int after);
    // The next `count` channel openings on the device fail (-1: all).
    void fail_opens(std::size_t id, int count);
    void fail_list(bool fail);
    // Another process owns the device (`owner` its process id, -1 one the
    // system does not name; 0 lets go): write channels cannot be opened.
    void own_elsewhere(std::size_t id, std::int32_t owner);
    // Channel numbers: lowest free first, as descriptors (default), or ever
    // new ones, as handles on some systems.
    void set_fresh_channel_numbers(bool fresh);

    // ---- access to a reader model, under the platform's lock ----
    template <class F>
    auto with_reader(std::size_t id, F&& f) {
        std::unique_lock lock(mutex_);
        struct Notify {
            std::condition_variable& cv;
            ~Notify() { cv.notify_all(); }
        } notify{cv_};
        return f(*devices_.at(id).device.reader);
    }
    std::shared_ptr<ReaderModel> reader(std::size_t id);

    // ---- counters for tests ----
    int writes(std::size_t id) const;          // write attempts on the device
    int open_channels() const;                 // channels not yet closed
    int reads_on_closed_channels() const;      // must stay 0
    int reads_outstanding() const;

    // ---- link::Platform ----
    bool list_interfaces(std::vector<link::InterfaceInfo>& out) override;
    link::Channel open_write(const std::string& path) override;
    link::Channel open_read(const std::string& path) override;
    void close_channel(link::Channel channel) override;
    bool write_report(link::Channel channel, const std::uint8_t* report,
                      std::size_t length) override;
    link::ReadResult read_report(link::Channel channel, std::uint8_t* buffer, std::size_t length,
                                 std::chrono::milliseconds wait) override;
    void cancel_read(link::Channel channel) override;
    std::int32_t owner_of(const link::InterfaceInfo& info) override;

private:
    struct Entry {
        SimDevice device;
        bool present = true;
        int generation = 0;  // bumped by each unplug: older channels are dead
        int write_failures = 0;
        int writes_before_failure = 0;
        int writes_before_replug = 0;  // 0: none planned
        int open_failures = 0;
        int writes = 0;
        std::int32_t owner = 0;  // another process owns it
    };
    struct ChannelState {
        std::size_t device;
        int generation;
        bool for_reading;
        bool cancel = false;
        bool reading = false;
    };
    link::Channel open(const std::string& path, bool for_reading);
    void pull_out(Entry& e);  // caller holds mutex_
    Entry* find_present(const std::string& path);
    bool alive(const ChannelState& c) const;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> devices_;
    std::map<link::Channel, ChannelState> channels_;
    bool list_fails_ = false;
    bool fresh_numbers_ = false;
    link::Channel next_number_ = 3;
    int reads_on_closed_ = 0;
};

}  // namespace qir::sim
