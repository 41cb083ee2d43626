// End-to-end tests through the real kernel: the library's hidraw backend
// against virtual readers that uhid presents as HID devices, or, with
// QIR_E2E_TRANSPORT=gadget, USB HID gadgets on the software USB controller
// that usbhid binds. Needs /dev/uhid and hid-generic (or dummy_hcd,
// usb_f_hid, usbhid and configfs), and root; the guest run (scripts/e2e/run)
// provides them.
//
// Each test gets a fresh library instance over the hidraw backend, with the
// short answer timeouts of the unit tests, installed for the kq_* exports;
// the readers it plugs in are pulled out again when it ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/backend_linux.h"
#include "link/instance.h"
#include "qir.h"
#include "standard_reader.h"
#include "device/virtual_device.h"

namespace qir::e2e {

using sim::Bytes;
using namespace std::chrono_literals;

// The transport of the run's virtual readers (QIR_E2E_TRANSPORT).
sim::Transport e2e_transport();

// How long one input report of a long answer takes through the run's
// transport, at worst: about 1 ms through uhid (the virtual reader's own
// pace). Through the gadget, the software controller serves the interrupt
// endpoint once per timer tick of the guest's kernel (4 ms at HZ 250), and a
// zero-length packet follows every full 64-byte report (the captures show
// it), so a report takes two ticks, measured up to 10 ms under load.
std::chrono::milliseconds report_time();

inline constexpr link::Timeouts kFastTimeouts{std::chrono::milliseconds(500),
                                              std::chrono::milliseconds(800)};

class GuestTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A virtual reader on a port of its own (a physical path no other reader
    // of the run had), plugged in and visible to the backend on return.
    sim::VirtualReader& plug_reader(std::uint16_t product_id = 0x1212,
                                    std::uint16_t usage_page = 0xFF00);
    // Pulls a reader out / plugs it back into the same port, and waits
    // until the backend sees the change.
    void unplug(sim::VirtualReader& reader);
    void replug(sim::VirtualReader& reader);
    // Whether the backend lists `path` within `limit`.
    bool wait_for_path(const std::string& path, bool present,
                       std::chrono::milliseconds limit = 5000ms);

    // The library instance the exports use, built over the hidraw backend.
    void start_library(link::Timeouts timeouts = kFastTimeouts);

    static std::vector<Bytes> requests(sim::VirtualReader& reader) {
        return reader.with_model([](sim::ReaderModel& m) { return m.requests(); });
    }
    static std::vector<sim::Report> output_reports(sim::VirtualReader& reader) {
        return reader.with_model([](sim::ReaderModel& m) { return m.output_reports(); });
    }
    static void clear_record(sim::VirtualReader& reader) {
        reader.with_model([](sim::ReaderModel& m) { m.clear_record(); });
    }
    static void script(sim::VirtualReader& reader, sim::Reply reply) {
        reader.with_model([&](sim::ReaderModel& m) { m.script(std::move(reply)); });
    }

    std::unique_ptr<link::Platform> hidraw;
    std::unique_ptr<link::Instance> instance;
    std::vector<std::unique_ptr<sim::VirtualReader>> readers;

private:
    std::string next_port();
    std::optional<link::ScopedInstance> scope_;
};

// One reader plugged in, the library started and kq_init(100) done.
class OneReaderTest : public GuestTest {
protected:
    void SetUp() override {
        GuestTest::SetUp();
        reader = &plug_reader();
        start_library();
        handle = kq_init(100);
        ASSERT_GE(handle, 0) << qir_strerror(handle);
    }
    sim::VirtualReader* reader = nullptr;
    std::int32_t handle = -1;
};

}  // namespace qir::e2e
