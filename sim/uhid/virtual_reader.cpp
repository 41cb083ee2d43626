// The uhid face of the simulated reader. Output reports arrive as UHID_OUTPUT
// events with the report id the host wrote still in front (0 for this
// reader), which is how the model takes them; answers leave as UHID_INPUT2
// without the id, always a full 64 bytes, because the kernel drops input
// reports shorter than the descriptor says.
//
// An input report is written as the event's head and its 64 bytes only, not
// as a whole uhid_event (over 4 KiB): uhid zeroes its event buffer and copies
// what was written into it, so the short write makes the same event. The
// whole event per report made the copy most of the serving thread's kernel
// time, and under an emulated CPU that copy sometimes cost one reader two to
// five times what it cost the others, for the reader's whole life.
#include "uhid/virtual_reader.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qir::sim {
namespace {

constexpr std::uint16_t kBusUsb = 0x03;

// An UHID_INPUT2 event up to the end of one report's bytes.
constexpr std::size_t kInputEventBytes = offsetof(uhid_event, u.input2.data) + kWireReportBytes;

template <std::size_t N>
void copy_text(std::uint8_t (&field)[N], const std::string& text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

class UhidTransport final : public ReaderTransport {
public:
    UhidTransport(const VirtualReaderOptions& options, int uhid)
        : options_(options),
          uhid_(uhid),
          event_(std::make_unique<uhid_event>()),
          reply_(std::make_unique<uhid_event>()),
          input_(std::make_unique<uhid_event>()) {
        std::memset(input_.get(), 0, sizeof *input_);
        input_->type = UHID_INPUT2;
        input_->u.input2.size = kWireReportBytes;
    }
    ~UhidTransport() override { ::close(uhid_); }

    bool plug() override {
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
        return send(ev.get(), sizeof *ev);
    }

    void unplug() override {
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        send(&ev, sizeof ev);
    }

    // uhid's events come whether the device exists or not.
    int descriptor() const override { return uhid_; }

    void receive(ReaderModel& model, Clock::time_point now) override {
        const ssize_t n = ::read(uhid_, event_.get(), sizeof *event_);
        if (n > 0 && handle_uhid_event(model, *event_, static_cast<std::size_t>(n), now, *reply_))
            send(reply_.get(), sizeof *reply_);
    }

    bool send_input(const std::uint8_t* report) override {
        std::memcpy(input_->u.input2.data, report, kWireReportBytes);
        return send(input_.get(), kInputEventBytes);
    }

    std::string path() const override {
        return options_.uniq.empty() ? options_.phys : options_.phys + "#" + options_.uniq;
    }

private:
    bool send(const void* event, std::size_t size) {
        for (;;) {
            const ssize_t n = ::write(uhid_, event, size);
            if (n == static_cast<ssize_t>(size)) return true;
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

    const VirtualReaderOptions options_;
    const int uhid_;
    std::unique_ptr<uhid_event> event_, reply_;  // large: not on the stack
    std::unique_ptr<uhid_event> input_;  // the head set once, the report's bytes per send
};

}  // namespace

std::unique_ptr<ReaderTransport> make_uhid_transport(const VirtualReaderOptions& options,
                                                     std::string& error) {
    const int uhid = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (uhid < 0) {
        error = std::string("cannot open /dev/uhid: ") + std::strerror(errno) +
                " (is the uhid module loaded, and are you root?)";
        return nullptr;
    }
    return std::make_unique<UhidTransport>(options, uhid);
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

}  // namespace qir::sim
