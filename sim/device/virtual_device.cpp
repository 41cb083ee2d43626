#include "device/virtual_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gadget/usb_gadget.h"
#include "uhid/virtual_reader.h"

namespace qir::sim {

std::vector<std::uint8_t> virtual_reader_descriptor(std::uint16_t usage_page) {
    return {
        0x06, static_cast<std::uint8_t>(usage_page), static_cast<std::uint8_t>(usage_page >> 8),
        0x09, 0x01,        // Usage 1
        0xA1, 0x01,        // Collection (Application)
        0x09, 0x02,        //   Usage 2
        0x15, 0x00,        //   Logical Minimum 0
        0x26, 0xFF, 0x00,  //   Logical Maximum 255
        0x75, 0x08,        //   Report Size 8
        0x95, 0x40,        //   Report Count 64
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x09, 0x03,        //   Usage 3
        0x95, 0x40,        //   Report Count 64
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
}

std::unique_ptr<VirtualReader> VirtualReader::open(std::shared_ptr<ReaderModel> model,
                                                   VirtualReaderOptions options,
                                                   std::string& error) {
    auto transport = options.transport == Transport::gadget ? make_gadget_transport(options, error)
                                                            : make_uhid_transport(options, error);
    if (!transport) return nullptr;
    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<VirtualReader> reader(
        new VirtualReader(std::move(model), std::move(options), std::move(transport), wake_fd));
    reader->thread_ = std::thread([r = reader.get()] { r->serve(); });
    return reader;
}

VirtualReader::VirtualReader(std::shared_ptr<ReaderModel> model, VirtualReaderOptions options,
                             std::unique_ptr<ReaderTransport> transport, int wake_fd)
    : model_(std::move(model)),
      options_(std::move(options)),
      transport_(std::move(transport)),
      wake_fd_(wake_fd) {}

VirtualReader::~VirtualReader() {
    unplug();
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    transport_.reset();
    ::close(wake_fd_);
}

bool VirtualReader::plug() {
    std::lock_guard lock(mutex_);
    if (plugged_) return true;
    ++generation_;
    plugged_ = transport_->plug();
    wake();  // the thread polls the new descriptor
    return plugged_;
}

void VirtualReader::unplug() {
    std::lock_guard lock(mutex_);
    if (!plugged_) return;
    ++generation_;
    transport_->unplug();
    plugged_ = false;
    model_->clear_pending();
    wake();  // the thread stops polling the old descriptor
}

bool VirtualReader::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

std::string VirtualReader::path() const {
    std::lock_guard lock(mutex_);
    return transport_->path();
}

void VirtualReader::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void VirtualReader::serve() {
    server_tid_.store(static_cast<long>(::gettid()));
    while (!stop_.load()) {
        int wait_ms = 1000;
        int fd;
        short events = POLLIN;
        std::uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            fd = transport_->descriptor();
            generation = generation_;
            if (auto due = model_->next_due()) {
                *due = std::max(*due, last_input_ + options_.report_interval);
                const auto now = Clock::now();
                if (*due <= now && plugged_ && !transport_->can_send()) {
                    events |= POLLOUT;  // due, but the last report has not left yet
                } else {
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
                    wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
                }
            }
        }
        pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            std::lock_guard lock(mutex_);
            if (generation == generation_) transport_->receive(*model_, Clock::now());
        }
        send_due_input();
    }
}

void VirtualReader::send_due_input() {
    std::lock_guard lock(mutex_);
    Report report;
    for (;;) {
        const auto now = Clock::now();
        if (now < last_input_ + options_.report_interval) return;
        if (plugged_ && !transport_->can_send()) return;  // it waits in the model
        if (!model_->pop_input(now, report)) return;
        if (!plugged_) continue;  // nothing to send it on
        transport_->send_input(report.data() + 1);  // without the id
        last_input_ = now;
    }
}

}  // namespace qir::sim
