// A session captured through the kernel and replayed through it: the
// library over hidraw, wrapped for a capture, drives a simulated virtual
// reader; then a virtual reader that answers from that capture gets the
// same calls through hidraw and must give the same results, with every
// recorded request sent and none differing.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/session.h"
#include "../hex_line.h"
#include "guest_fixture.h"
#include "link/capture_platform.h"
#include "replay.h"

namespace qir::e2e {
namespace {

using Lines = std::vector<std::string>;

using test::hex;

// The calls: a version, an M1 block read after authentication, a 1024-byte
// memory-card read (18 input reports), a refusal, and kq_exit.
Lines calls() {
    Lines out;
    const std::int32_t h = kq_init(100);
    out.push_back("kq_init " + std::to_string(h >= 0 ? 0 : h));
    if (h < 0) return out;
    std::uint8_t buf[QIR_MAX_DATA] = {};
    std::uint8_t n = 0;
    int r = kq_getver(h, buf);
    out.push_back("kq_getver " + std::to_string(r) + " " + reinterpret_cast<char*>(buf));
    r = kq_m1_active(h, 0x52, &n, buf);
    out.push_back("kq_m1_active " + std::to_string(r) + " " + hex(buf, n));
    const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out.push_back("kq_m1_authentication_pass " + std::to_string(kq_m1_authentication_pass(h, 4, 0, key)));
    r = kq_m1_read(h, 5, &n, buf);
    out.push_back("kq_m1_read " + std::to_string(r) + " " + hex(buf, n));
    const std::uint8_t password[6] = {'1', '2', '3', '4', '5', '6'};
    out.push_back("kq_ic_type " + std::to_string(kq_ic_type(h, 1, 3)));
    out.push_back("kq_ic_authentication_pass " + std::to_string(kq_ic_authentication_pass(h, 1, 6, password)));
    std::vector<std::uint8_t> big(1024);
    r = kq_ic_read(h, 1, 0, 1024, big.data());
    out.push_back("kq_ic_read " + std::to_string(r) + " " + hex(big.data(), big.size()));
    out.push_back("kq_m1_read 8 " + std::to_string(kq_m1_read(h, 8, &n, buf)));
    out.push_back("kq_exit " + std::to_string(kq_exit(h)));
    return out;
}

class ReplayThroughTheKernel : public GuestTest {
protected:
    // Runs the calls on an instance of its own over `platform`, then closes
    // the channels it opened.
    Lines run_on(link::Platform& platform) {
        auto inst = std::make_unique<link::Instance>(platform, kFastTimeouts);
        std::optional<link::ScopedInstance> scope(std::in_place, *inst);
        const Lines out = calls();
        std::vector<link::Channel> channels;
        for (int i = 0; i < inst->table().count(); ++i) {
            channels.push_back(inst->table().write_channel(i));
            channels.push_back(inst->table().read_channel(i));
        }
        scope.reset();  // the workers stop with the instance, then the channels go
        inst.reset();
        for (link::Channel c : channels)
            if (c != link::kInvalidChannel) platform.close_channel(c);
        return out;
    }
};

TEST_F(ReplayThroughTheKernel, ACaptureMadeThroughHidrawReplaysThroughHidraw) {
    const std::string path = ::testing::TempDir() + "qir_e2e_capture.pcapng";
    auto& live = plug_reader();
    Lines recorded;
    {
        capture::SessionWriter writer;
        ASSERT_TRUE(writer.open(path, false)) << writer.error();
        link::CapturePlatform capturing(*hidraw, writer);
        recorded = run_on(capturing);
    }
    ASSERT_EQ(recorded.size(), 10u);
    EXPECT_EQ(recorded[1], "kq_getver 0 QIR-SIM V1.0");
    unplug(live);

    capture::Session session;
    std::string error;
    ASSERT_TRUE(capture::read_session(path, session, error)) << error;
    std::vector<std::string> log;
    sim::ReplayOptions options;
    options.log = [&](const std::string& s) { log.push_back(s); };
    auto model = std::make_shared<sim::ReplayModel>(session, options);
    sim::VirtualReaderOptions where;
    where.phys = "usb-e2e-replay/input0";
    auto reader = sim::VirtualReader::open(model, where, error);
    ASSERT_TRUE(reader) << error;
    ASSERT_TRUE(reader->plug());
    ASSERT_TRUE(wait_for_path(where.phys, true));
    const Lines replayed = run_on(*hidraw);
    const auto unsent = reader->with_model([&](sim::ReaderModel&) { return model->finish(); });
    reader.reset();
    EXPECT_TRUE(wait_for_path(where.phys, false));
    std::filesystem::remove(path);

    EXPECT_EQ(replayed, recorded);
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_TRUE(unsent.empty());
    EXPECT_EQ(model->requests_matched(), model->requests_recorded());
}

}  // namespace
}  // namespace qir::e2e
