// The two worker threads: the report reader moves input reports from the I/O
// device's read channel into the ring; the frame parser checks each frame,
// joins continuation segments and stores complete response messages.
#include <algorithm>
#include <cstring>

#include "link/link.h"

namespace qir::link {

Link::Link(Platform& platform, DeviceTable& table) : platform_(platform), table_(table) {}

Link::~Link() {
    stop_.store(true, std::memory_order_release);
    {
        std::lock_guard lock(channel_mutex_);
        if (channel_in_use_ != kInvalidChannel) platform_.cancel_read(channel_in_use_);
    }
    channel_cv_.notify_all();
    reader_wake_.set();
    report_ready_.set();
    if (reader_.joinable()) reader_.join();
    if (parser_.joinable()) parser_.join();
}

void Link::start_workers() {
    if (reader_.joinable()) return;
    try {
        reader_ = std::thread([this] { report_reader(); });
        ++reader_starts_;
    } catch (...) {
        return;  // the record stays empty; a later kq_init tries again
    }
    if (parser_.joinable()) return;
    try {
        parser_ = std::thread([this] { frame_parser(); });
        ++parser_starts_;
    } catch (...) {
    }
}

void Link::report_reader() {
    while (!stop_.load(std::memory_order_acquire)) {
        Channel channel;
        {
            std::unique_lock lock(channel_mutex_);
            channel_cv_.wait(lock, [this] { return !reopening_ || stop_.load(); });
            channel = table_.read_channel(io_device());
            channel_in_use_ = channel;
        }
        ReadResult result = ReadResult::failed;
        std::size_t length = 0;
        if (channel != kInvalidChannel && !stop_.load(std::memory_order_acquire)) {
            length = std::clamp<std::size_t>(table_.caps().input_report_length.load(), 1,
                                             kMaxReportLength);
            result = platform_.read_report(channel, input_.data(), length, kWorkerSlice);
        }
        {
            std::lock_guard lock(channel_mutex_);
            channel_in_use_ = kInvalidChannel;
        }
        channel_cv_.notify_all();

        switch (result) {
        case ReadResult::ok:
            if (length < FrameLayout::report_length)
                std::memset(input_.data() + length, 0, FrameLayout::report_length - length);
            ring_.push(input_.data());  // a full ring drops the report
            report_ready_.set();
            break;
        case ReadResult::timeout:
        case ReadResult::cancelled:
            break;
        case ReadResult::failed:
            // No usable channel (never opened, or the device is gone): idle
            // until a reopen or a device switch wakes the reader, rather than
            // spin on a channel that fails at once.
            reader_wake_.wait_for(kWorkerSlice);
            reader_wake_.reset();
            break;
        }
    }
}

void Link::store_response(const Reassembly::Message& message) {
    {
        std::lock_guard lock(response_mutex_);
        std::memcpy(response_.data(), message.bytes, message.length);
        response_length_ = static_cast<int>(message.length);
    }
    response_event_.set();
}

void Link::frame_parser() {
    // Reset once at the start, then drain before the first wait: a report
    // that the reader took in before this thread ran is not left waiting for
    // a signal that the reset cleared.
    report_ready_.reset();
    for (;;) {
        while (const std::uint8_t* report = ring_.front()) {
            const std::uint32_t epoch = segments_epoch_.load(std::memory_order_acquire);
            if (epoch != seen_epoch_) {
                seen_epoch_ = epoch;
                reassembly_.discard();
            }
            Reassembly::Message message;
            const bool complete = reassembly_.take(report, message);
            ring_.pop();  // the payload is out of the slot
            if (complete) store_response(message);
        }
        if (stop_.load(std::memory_order_acquire)) return;
        report_ready_.wait_for(kWorkerSlice);
        report_ready_.reset();  // before the drain: a report pushed meanwhile re-signals
    }
}

}  // namespace qir::link
