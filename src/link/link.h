// The link: send_request, the receive path (report reader, report ring,
// frame parser, reassembly, answer pairing) and the response buffer.
//
// Threads and roles:
//   the caller's thread  runs the whole exchange: it drains what arrived
//                        since the last exchange, sends, then reads and
//                        parses the reports itself until its answer is
//                        complete. No hand-off between threads on this path.
//   the report reader    one worker thread, started by the first kq_init that
//                        finds a reader. Between exchanges it wakes every
//                        kWorkerSlice (or when woken), moves whatever reports
//                        wait on the I/O device's read channel into the report
//                        ring (32 slots; a full ring drops the new report) and
//                        sleeps again. It never waits on a channel: it reads
//                        only what is there, so it cannot spin on a channel
//                        that fails at once, and it never delays an exchange.
//   the frame parser     the role that checks frames, joins segments and
//                        pairs complete messages with requests. It runs on the
//                        caller's thread, under the exchange lock.
//
// What the threads share, and how:
//   exchange lock         the instance's one lock (Instance::serial), held by
//                         an export from its handle check to its copy-out, and
//                         by the report reader while it reads. Every read of a
//                         read channel, every reopen, the ring's two ends and
//                         the response run under it, so no channel is read
//                         while it is closed or reopened, nothing reads a
//                         number the system has reused, and the response is
//                         not replaced while it is copied out. The reader only
//                         try-locks it: an exchange is never made to wait.
//   ring                  lock-free counts with release/acquire order, one
//                         producer (the reader) and one consumer (the parser).
//   I/O device, channels  atomics written by the caller's thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "link/device_table.h"
#include "link/event.h"
#include "link/frame.h"
#include "link/pairing.h"
#include "link/platform.h"
#include "link/reassembly.h"
#include "link/ring.h"

namespace qir::link {

// Reports of other lengths than 65: the library reads up to this many bytes
// of an input report and keeps the first 65; it writes the output-report
// length of the capabilities, at most this many bytes.
inline constexpr std::size_t kMaxReportLength = 4096;

// The report reader's period between exchanges.
inline constexpr std::chrono::milliseconds kWorkerSlice{2000};

// At most this many waiting reports are taken in one drain, so a device that
// floods reports cannot hold an exchange or the report reader forever.
inline constexpr int kMaxDrain = 256;

// The result of an exchange whose answer grew past kMaxMessage and was
// discarded (QIR_E_OVERLONG in qir.h).
inline constexpr int kOverlong = -90;  // QIR_E_OVERLONG

class Link {
public:
    // `exchange_lock`: the instance's lock that every exchange holds.
    // `owed_window`: how long after a request that timed out its late answer
    // may still arrive (the long answer timeout).
    Link(Platform& platform, DeviceTable& table, std::mutex& exchange_lock,
         std::chrono::milliseconds owed_window = std::chrono::milliseconds(3200));
    ~Link();  // stops and joins the report reader of this instance
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Cuts `request` into frames and writes them to slot `device_index`,
    // taking the exchange lock. 0, -34 (no such slot; nothing written, I/O
    // device kept) or -65.
    int send_request(const std::uint8_t* request, int length, int device_index);

    // One exchange, with the exchange lock held: drain, resynchronise when
    // out of step, send, receive until the answer is complete (see
    // pairing.h) and store it in the response buffer. 0, -34, -65, -17
    // (no answer within `timeout`, or no resynchronisation within it: then
    // the request was not sent) or kOverlong.
    int transact(const std::uint8_t* request, int length, int device_index,
                 std::chrono::milliseconds timeout);

    // Whether a read of the last exchange found the read channel broken (the
    // device removed, for one): nothing can answer on it any more.
    bool read_channel_failed() const { return read_failed_.load(std::memory_order_relaxed); }
    // When set, a broken read channel ends the wait of an exchange at once,
    // with the timeout's result, rather than when the timeout is up. The
    // PC/SC driver sets it to tell pcscd at once that the reader is gone.
    void set_failed_read_ends_wait(bool ends) {
        failed_read_ends_wait_.store(ends, std::memory_order_relaxed);
    }
    // The last answer, taken by kq_init's version exchange, is the reader's
    // version answer: what ends a resynchronisation.
    void learn_version(int device_index) {
        if (response_length_ >= 2)
            pairing_.learn_version(device_index, response_, static_cast<std::size_t>(response_length_));
    }
    bool in_step(int device_index) const { return pairing_.in_step(device_index); }

    // Starts the report reader at most once. A start that fails is tried
    // again by a later call.
    void start_workers();
    bool reader_started() const { return reader_.joinable(); }
    // How many times the worker was started (tests: started once).
    int reader_starts() const { return reader_starts_; }

    // Runs f(message, length) on the last complete message; the caller
    // holds the exchange lock.
    template <class F>
    auto with_response(F&& f) {
        return f(response_, response_length_);
    }

    int io_device() const { return io_device_.load(std::memory_order_acquire); }
    ReportRing& ring_for_test() { return ring_; }
    // Tests: run one pass of the report reader now.
    void reader_pass_for_test() { reader_pass(); }

    // In the child of fork(): the report reader does not exist there. Its
    // record is dropped (never joined) and the receive state starts afresh.
    void forget_after_fork();

private:
    enum class Taken { nothing, message, overlong };

    void report_reader();
    void reader_pass();
    // The frame parser: one report into reassembly; a complete message goes
    // to the response buffer.
    Taken parse(const std::uint8_t* report);
    // Reads one report into the input buffer, zero-filled to a frame;
    // `following`: the next segment of a message that goes on.
    ReadResult read_input(Channel channel, std::size_t length, std::chrono::milliseconds wait,
                          bool following = false);
    // Everything that waits before a request is sent: the ring, then the
    // channel. Messages completed here are unsolicited or late; out of step,
    // one of them may be the version answer that resynchronises.
    void drain(Channel channel, int device_index);
    // Out of step: the version request and the wait for its answer, within
    // `timeout`. 0 in step, -17, or what sending gave.
    int resync(int device_index, std::chrono::milliseconds timeout);
    // In step: reads and parses until the answer is complete or `timeout`
    // after the request passes.
    int receive(Channel channel, int device_index, bool version_request,
                std::chrono::milliseconds timeout);
    void store_response(const Reassembly::Message& message);
    std::size_t read_length() const;
    int send_locked(const std::uint8_t* request, int length, int device_index);
    bool write_frame(int device_index, const std::uint8_t* report, std::size_t length);
    // After a read that failed (a broken channel): records it, and either
    // ends the wait (true, where the caller asked for that) or sleeps for
    // `wait` so that the caller does not spin.
    bool failed_read_ends(std::chrono::milliseconds wait);

    Platform& platform_;
    DeviceTable& table_;

    std::atomic<int> io_device_{0};

    // Wakes the report reader early (stop).
    Event reader_wake_;
    std::mutex& exchange_lock_;

    // Under the exchange lock: the ring's producer fills it, its consumer and
    // the frame parser's state below.
    ReportRing ring_;
    std::array<std::uint8_t, kMaxReportLength> input_{};
    Reassembly reassembly_;
    AnswerPairing pairing_;
    // Written by the exchange, read by its caller once it returned.
    std::atomic<bool> read_failed_{false};
    std::atomic<bool> failed_read_ends_wait_{false};

    // The last complete message, in the reassembly's buffers.
    const std::uint8_t* response_ = nullptr;
    int response_length_ = 0;

    // The caller's output report (the exchange is serialised).
    std::array<std::uint8_t, kMaxReportLength> output_{};

    std::atomic<bool> stop_{false};
    std::thread reader_;
    int reader_starts_ = 0;
};

}  // namespace qir::link
