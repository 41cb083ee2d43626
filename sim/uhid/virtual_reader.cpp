// The uhid face of the simulated reader. Output reports arrive as UHID_OUTPUT
// events with the report id the host wrote still in front (0 for this
// reader), which is how the model takes them; answers leave as UHID_INPUT2
// without the id, always a full 64 bytes, because the kernel drops input
// reports shorter than the descriptor says.
#include "uhid/virtual_reader.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace qir::sim {
namespace {

constexpr std::uint16_t kBusUsb = 0x03;
constexpr std::size_t kReportBytes = kReportLength - 1;  // 64, without the id

template <std::size_t N>
void copy_text(std::uint8_t (&field)[N], const std::string& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

}  // namespace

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
    const int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (uhid < 0) {
        error = std::string("cannot open /dev/uhid: ") + std::strerror(errno) +
                " (is the uhid module loaded, and are you root?)";
        return nullptr;
    }
    const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        ::close(uhid);
        return nullptr;
    }
    std::unique_ptr<VirtualReader> reader(
        new VirtualReader(std::move(model), std::move(options), uhid, wake_fd));
    reader->thread_ = std::thread([r = reader.get()] { r->serve(); });
    return reader;
}

VirtualReader::VirtualReader(std::shared_ptr<ReaderModel> model, VirtualReaderOptions options,
                             int uhid, int wake_fd)
    : model_(std::move(model)), options_(std::move(options)), uhid_(uhid), wake_fd_(wake_fd) {}

VirtualReader::~VirtualReader() {
    unplug();
    stop_.store(true);
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
    ::close(uhid_);
}

bool VirtualReader::send(const void* event, std::size_t size) {
    for (;;) {
        const ssize_t n = ::write(uhid_, event, size);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool VirtualReader::plug() {
    std::lock_guard lock(mutex_);
    if (plugged_) return true;
    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    auto& c = ev->u.create2;
    copy_text(c.name, options_.name);
    copy_text(c.phys, options_.phys);
    copy_text(c.uniq, options_.uniq);
    const auto descriptor = virtual_reader_descriptor(options_.usage_page);
    std::memcpy(c.rd_data, descriptor.data(), descriptor.size());
    c.rd_size = static_cast<std::uint16_t>(descriptor.size());
    c.bus = kBusUsb;
    c.vendor = options_.vendor_id;
    c.product = options_.product_id;
    plugged_ = send(ev.get(), sizeof *ev);
    return plugged_;
}

void VirtualReader::unplug() {
    std::lock_guard lock(mutex_);
    if (!plugged_) return;
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    send(&ev, sizeof ev);
    plugged_ = false;
    model_->clear_pending();
}

bool VirtualReader::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

void VirtualReader::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void VirtualReader::serve() {
    auto event = std::make_unique<uhid_event>();
    auto reply = std::make_unique<uhid_event>();
    while (!stop_.load()) {
        int wait_ms = 1000;
        {
            std::lock_guard lock(mutex_);
            if (auto due = model_->next_due()) {
                *due = std::max(*due, last_input_ + options_.report_interval);
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
                wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
            }
        }
        pollfd fds[2] = {{uhid_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(uhid_, event.get(), sizeof *event);
            if (n > 0) {
                bool answer;
                {
                    std::lock_guard lock(mutex_);
                    answer = handle_uhid_event(*model_, *event, static_cast<std::size_t>(n),
                                               Clock::now(), *reply);
                }
                if (answer) send(reply.get(), sizeof *reply);
            }
        }
        send_due_input();
    }
}

bool handle_uhid_event(ReaderModel& model, const uhid_event& event, std::size_t size,
                       Clock::time_point now, uhid_event& reply) {
    if (size < sizeof event.type) return false;
    const std::size_t body = size - offsetof(uhid_event, u);
    switch (event.type) {
    case UHID_OUTPUT: {
        if (body < sizeof(uhid_output_req)) return false;
        const auto& out = event.u.output;
        model.take_output_report(out.data, std::min<std::size_t>(out.size, UHID_DATA_MAX), now);
        return false;
    }
    case UHID_GET_REPORT:
    case UHID_SET_REPORT: {
        // The reader has no feature reports: every such request fails with EIO.
        const bool get = event.type == UHID_GET_REPORT;
        if (body < sizeof(std::uint32_t)) return false;  // no request id to answer
        const std::uint32_t id = get ? event.u.get_report.id : event.u.set_report.id;
        std::memset(&reply, 0, sizeof reply);
        if (get) {
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = id;
            reply.u.get_report_reply.err = EIO;
        } else {
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = id;
            reply.u.set_report_reply.err = EIO;
        }
        return true;
    }
    default: return false;  // start, stop, open, close
    }
}

void VirtualReader::send_due_input() {
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    ev.u.input2.size = kReportBytes;
    std::lock_guard lock(mutex_);
    Report report;
    for (;;) {
        const auto now = Clock::now();
        if (now < last_input_ + options_.report_interval || !model_->pop_input(now, report)) return;
        if (!plugged_) continue;  // nothing to send it on
        std::memcpy(ev.u.input2.data, report.data() + 1, kReportBytes);  // without the id
        send(&ev, sizeof ev);
        last_input_ = now;
    }
}

}  // namespace qir::sim
