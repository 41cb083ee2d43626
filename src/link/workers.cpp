// The report reader: between exchanges it moves the reports that wait on the
// I/O device's read channel into the report ring, so that a reader that
// sends unsolicited reports does not fill the system's queue, and so that
// they are seen (and never taken as an answer) by the next exchange.
#include <algorithm>
#include <cstring>
#include <new>

#include "link/link.h"

namespace qir::link {

Link::Link(Platform& platform, DeviceTable& table, std::mutex& exchange_lock,
           std::chrono::milliseconds owed_window)
    : platform_(platform), table_(table), exchange_lock_(exchange_lock), pairing_(owed_window) {}

Link::~Link() {
    stop_.store(true, std::memory_order_release);
    reader_wake_.set();
    if (reader_.joinable()) reader_.join();
}

void Link::start_workers() {
    if (reader_.joinable()) return;
    try {
        reader_ = std::thread([this] { report_reader(); });
        ++reader_starts_;
    } catch (...) {
        // The record stays empty; a later kq_init tries again.
    }
}

void Link::forget_after_fork() {
    // The thread object names a thread of the parent: never join or destroy
    // it here, just stop holding it.
    new (&reader_) std::thread();
    reader_starts_ = 0;
    stop_.store(false, std::memory_order_relaxed);
    new (&reader_wake_) Event();  // its lock may have been the parent thread's
    ring_.reset_counts_for_test(0);
    reassembly_.discard();
    pairing_.reset();
    io_device_.store(0, std::memory_order_relaxed);
}

std::size_t Link::read_length() const {
    return std::clamp<std::size_t>(table_.caps().input_report_length.load(), 1, kMaxReportLength);
}

void Link::reader_pass() {
    std::unique_lock lock(exchange_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // an exchange reads the channel itself
    const Channel channel = table_.read_channel(io_device());
    if (channel == kInvalidChannel) return;
    const std::size_t length = read_length();
    for (int i = 0; i < kMaxDrain && !stop_.load(std::memory_order_acquire); ++i) {
        if (read_input(channel, length, std::chrono::milliseconds(0)) != ReadResult::ok) return;
        ring_.push(input_.data());  // a full ring drops the report
    }
}

void Link::report_reader() {
    while (!stop_.load(std::memory_order_acquire)) {
        reader_wake_.wait_for(kWorkerSlice);
        if (stop_.load(std::memory_order_acquire)) return;
        reader_pass();
    }
}

}  // namespace qir::link
