#include "guest_fixture.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace qir::e2e {

sim::Transport e2e_transport() {
    const char* name = std::getenv("QIR_E2E_TRANSPORT");
    return name && std::string_view(name) == "gadget" ? sim::Transport::gadget
                                                       : sim::Transport::uhid;
}

void GuestTest::SetUp() {
    hidraw = link::make_hidraw_platform();
}

void GuestTest::TearDown() {
    // Stop the instance's workers first, then give its channels back.
    std::vector<link::Channel> channels;
    if (instance) {
        for (int i = 0; i < instance->table().count(); ++i) {
            channels.push_back(instance->table().write_channel(i));
            channels.push_back(instance->table().read_channel(i));
        }
    }
    scope_.reset();
    instance.reset();
    for (link::Channel c : channels)
        if (c != link::kInvalidChannel) hidraw->close_channel(c);
    for (auto& reader : readers) {
        const std::string path = reader->path();
        reader.reset();
        EXPECT_TRUE(wait_for_path(path, false)) << path << " still listed";
    }
    readers.clear();
}

std::chrono::milliseconds report_time() {
    return e2e_transport() == sim::Transport::gadget ? 10ms : 1ms;
}

std::string GuestTest::next_port() {
    static int port = 0;
    return "usb-e2e-" + std::to_string(++port);
}

void GuestTest::start_library(link::Timeouts timeouts) {
    instance = std::make_unique<link::Instance>(*hidraw, timeouts);
    scope_.emplace(*instance);
}

bool GuestTest::wait_for_path(const std::string& path, bool present,
                              std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<link::InterfaceInfo> list;
        bool listed = false;
        if (hidraw->list_interfaces(list))
            for (const auto& info : list) listed = listed || info.path == path;
        if (listed == present) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

sim::VirtualReader& GuestTest::plug_reader(std::uint16_t product_id, std::uint16_t usage_page) {
    sim::VirtualReaderOptions options;
    options.transport = e2e_transport();
    // A gadget's port is its controller's, taken again by later tests: the
    // serial tells the readers of a run apart.
    const std::string port = next_port();
    if (options.transport == sim::Transport::gadget) options.uniq = port;
    options.phys = port + "/input0";
    options.product_id = product_id;
    options.usage_page = usage_page;
    std::string error;
    auto model = sim::make_standard_reader();
    model->record_secrets = true;  // the tests check every request byte
    auto reader = sim::VirtualReader::open(std::move(model), options, error);
    if (!reader) throw std::runtime_error(error);  // nothing here runs without its transport
    EXPECT_TRUE(reader->plug());
    EXPECT_TRUE(wait_for_path(reader->path(), true)) << reader->path() << " never appeared";
    readers.push_back(std::move(reader));
    return *readers.back();
}

void GuestTest::unplug(sim::VirtualReader& reader) {
    reader.unplug();
    EXPECT_TRUE(wait_for_path(reader.path(), false));
}

void GuestTest::replug(sim::VirtualReader& reader) {
    EXPECT_TRUE(reader.plug());
    EXPECT_TRUE(wait_for_path(reader.path(), true));
}

}  // namespace qir::e2e
