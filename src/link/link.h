// The link: send_request on the caller's thread; the report reader and the
// frame parser as the two worker threads; reassembly and the response buffer.
//
// Data flow: send_request -> platform write. platform read -> report reader
// -> ring -> frame parser -> response buffer (under the response lock) ->
// response event -> the exchange.
//
// What the threads share, and how:
//   ring                  lock-free, one producer (reader), one consumer (parser)
//   response buffer+len   the response lock (parser stores, exchange reads)
//   I/O device, channels  atomics written by the caller's thread
//   channel in use        channel_mutex_: the reader takes the read channel
//                         under it and marks it in use until its read ends;
//                         a reopen closes a read channel only after the reader
//                         has let go of it, and no read starts while a reopen
//                         runs. So the reader never reads a channel that is
//                         being closed, nor a number the system has reused.
//   segments_epoch_       bumped by send_request; the parser drops segments
//                         collected for an earlier request when it changes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "link/device_table.h"
#include "link/event.h"
#include "link/frame.h"
#include "link/platform.h"
#include "link/reassembly.h"
#include "link/ring.h"

namespace qir::link {

// Reports of other lengths than 65: the library reads up to this many bytes
// of an input report and keeps the first 65; it writes the output-report
// length of the capabilities, at most this many bytes.
inline constexpr std::size_t kMaxReportLength = 4096;

// The worker's bounded waits.
inline constexpr std::chrono::milliseconds kWorkerSlice{2000};

class Link {
public:
    Link(Platform& platform, DeviceTable& table);
    ~Link();  // stops and joins the workers of this instance
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Cuts `request` into frames and writes them to slot `device_index`.
    // 0, -34 (no such slot; nothing written, I/O device kept) or -65.
    int send_request(const std::uint8_t* request, int length, int device_index);

    // Starts the report reader, then the frame parser, each at most once.
    // A start that fails is tried again by a later call while the report
    // reader has not started.
    void start_workers();
    bool reader_started() const { return reader_.joinable(); }
    bool parser_started() const { return parser_.joinable(); }
    // How many times each worker was started (tests: started once).
    int reader_starts() const { return reader_starts_; }
    int parser_starts() const { return parser_starts_; }

    Event& response_event() { return response_event_; }

    // Runs f(message, length) under the response lock.
    template <class F>
    auto with_response(F&& f) {
        std::lock_guard lock(response_mutex_);
        return f(static_cast<const std::uint8_t*>(response_.data()), response_length_);
    }

    int io_device() const { return io_device_.load(std::memory_order_acquire); }
    ReportRing& ring_for_test() { return ring_; }

private:
    void report_reader();
    void frame_parser();
    void store_response(const Reassembly::Message& message);
    bool write_frame(int device_index, const std::uint8_t* report, std::size_t length);
    void reopen(int device_index);
    void switch_io_device(int device_index);

    Platform& platform_;
    DeviceTable& table_;

    std::atomic<int> io_device_{0};

    // Events: the response event is created before the report-ready event.
    Event response_event_;
    Event report_ready_;
    // Wakes the report reader from its idle wait (reopen, device switch, stop).
    Event reader_wake_;

    std::mutex channel_mutex_;
    std::condition_variable channel_cv_;
    Channel channel_in_use_ = kInvalidChannel;
    bool reopening_ = false;

    ReportRing ring_;
    std::array<std::uint8_t, kMaxReportLength> input_{};  // the report reader's

    // The frame parser's alone.
    Reassembly reassembly_;
    std::uint32_t seen_epoch_ = 0;
    std::atomic<std::uint32_t> segments_epoch_{0};

    // Under the response lock.
    std::mutex response_mutex_;
    std::array<std::uint8_t, kMaxMessage> response_{};
    int response_length_ = 0;

    // The caller's thread's output report.
    std::array<std::uint8_t, kMaxReportLength> output_{};

    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::thread parser_;
    int reader_starts_ = 0;
    int parser_starts_ = 0;
};

}  // namespace qir::link
