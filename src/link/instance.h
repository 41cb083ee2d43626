// One instance of the library's state: device table, link (ring, workers,
// response buffer, events) and the current device, over one platform.
//
// The C exports reach the process-wide instance through current(); a test
// builds its own instance over a simulated platform and installs it with
// ScopedInstance for as long as it runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "link/device_table.h"
#include "link/link.h"
#include "link/platform.h"
#include "util/function_ref.h"

namespace qir::link {

// Which of the two answer timeouts an exchange waits.
enum class Wait { standard, long_wait };

struct Timeouts {
    std::chrono::milliseconds standard{2000};   // every command
    std::chrono::milliseconds long_wait{3200};  // kq_exit, kq_m1_changeb3
};

// A complete response message, seen under the exchange lock.
struct ResponseView {
    const std::uint8_t* message;  // status 0, status 1, data
    int length;                   // at least 2 whenever a copy-out sees it
    const std::uint8_t* data() const { return message + 2; }
    int data_length() const { return length - 2; }
};

// The export's copy-out: runs under the exchange lock after both status
// bytes were found zero; returns the result of the export.
using CopyOut = util::FunctionRef<int(const ResponseView&)>;

// Room for the longest request a command lays out (a memory-card write of
// 65529 data bytes behind its 7-byte header).
inline constexpr std::size_t kLongRequest = 65536;

class Instance {
public:
    explicit Instance(Platform& platform, Timeouts timeouts = {});
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    std::int32_t init(std::int32_t port);
    std::int32_t exit(std::int32_t handle);

    // The exchange, opening tests (no reader selected -16, wrong handle 124).
    int open(std::int32_t handle) const;
    // The exchange after the export's own checks: send, wait for the answer
    // (paired as link/pairing.h says), status test, copy-out under the
    // exchange lock.
    // run() takes the exchange lock; run_locked() is for a caller that holds
    // it already (commands::Exchange, kq_init, kq_exit).
    int run(const std::uint8_t* request, std::size_t length, Wait wait, CopyOut copy_out);
    int run(const std::uint8_t* request, std::size_t length, Wait wait = Wait::standard);
    int run_locked(const std::uint8_t* request, std::size_t length, Wait wait, CopyOut copy_out);

    // Exchanges are serialised: one at a time per instance, concurrent
    // callers queue. An export holds this from its handle check to the end of
    // its copy-out (commands::Exchange); init, exit and run take it too.
    std::mutex& serial() { return serial_; }

    // A request buffer for long requests, owned by the serialised exchange:
    // use it only while holding serial(), and wipe what was used.
    std::uint8_t* long_request() { return long_request_.data(); }

    // fork(): the parent's half (prepare, then parent) holds the locks across
    // the fork so the child inherits consistent state; the child's half drops
    // what only the parent has (the worker, the channels, the selection).
    void before_fork();
    void after_fork_in_parent();
    void after_fork_in_child();

    int current_device() const { return current_device_; }
    DeviceTable& table() { return table_; }
    Link& link() { return link_; }
    Platform& platform() { return platform_; }

private:
    std::chrono::milliseconds timeout(Wait wait) const {
        return wait == Wait::long_wait ? timeouts_.long_wait : timeouts_.standard;
    }
    // Reset, send the version request to the current device, wait; then
    // `status_refused` when a status byte is non-zero.
    int version_exchange(Wait wait, int status_refused);

    Platform& platform_;
    Timeouts timeouts_;
    std::mutex serial_;
    DeviceTable table_;
    Link link_;
    int current_device_ = -1;
    std::array<std::uint8_t, kLongRequest> long_request_{};
};

// Registers the fork handlers of `instance` where the system has fork()
// (after_fork.cpp); elsewhere there is nothing to do.
void install_fork_handlers(Instance& instance);

// The instance the exports use: the installed test instance, else the
// process-wide one over default_platform(), created on first use and never
// destroyed (its workers run until the process ends).
Instance& current();

class ScopedInstance {
public:
    explicit ScopedInstance(Instance& instance);
    ~ScopedInstance();
    ScopedInstance(const ScopedInstance&) = delete;
    ScopedInstance& operator=(const ScopedInstance&) = delete;

private:
    Instance* previous_;
};

}  // namespace qir::link
