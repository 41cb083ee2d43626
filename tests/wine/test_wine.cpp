// The Windows build under Wine, through the DLLs as an application loads
// them (LoadLibrary and GetProcAddress of the 34 exports by name).
//
//   qir_wine_tests [--reader] [gtest options]
//
// WineDiscovery: the real backend walks Wine's own HID devices through
//   SetupAPI and HID.DLL and finds no reader (no virtual reader attached).
// WineExports: every export against the standard simulated reader: by
//   default through qir_sim.dll, with --reader through qir.dll, Wine's HID
//   stack and the virtual reader that the guest attaches (scripts/e2e/run).
// WineBackend: the backend's channels on the virtual reader (--reader only).
// WineReplug: the reader pulled out and plugged in again while the library
//   runs (--reader --replug=FILE, the guest with udevd running).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tools/qir/api.h"
#include "link/backend_windows.h"
#include "link/frame.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool g_reader = false;  // --reader: qir.dll and the virtual reader

// The 34 exports of qir_sim.dll (simulate) or qir.dll, loaded once.
qir::tool::Api& api(bool simulate) {
    struct Loaded {
        qir::tool::Api api;
        std::string error;
        bool ok = false;
    };
    static Loaded loaded[2];
    Loaded& l = loaded[simulate ? 1 : 0];
    if (!l.ok && l.error.empty()) {
        l.ok = qir::tool::load_api(simulate, l.api, l.error);
        if (!l.ok) std::fprintf(stderr, "%s\n", l.error.c_str());
    }
    if (!l.ok) throw std::runtime_error(l.error);
    return l.api;
}
// The library the export tests drive.
qir::tool::Api& api() { return api(!g_reader); }

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- discovery through Wine's own devices -------------------------------

TEST(WineDiscovery, RealBackendWalksWinesDevicesAndFindsNoReader) {
    if (g_reader) GTEST_SKIP() << "a reader is attached";
    auto platform = qir::link::make_windows_platform();
    std::vector<qir::link::InterfaceInfo> list;
    ASSERT_TRUE(platform->list_interfaces(list));
    ASSERT_FALSE(list.empty()) << "Wine lists HID devices of its own";
    for (const auto& info : list) {
        SCOPED_TRACE(info.node);
        EXPECT_EQ(info.node.rfind("\\\\?\\", 0), 0u) << "a device interface path";
        EXPECT_FALSE(info.path.empty());
        EXPECT_TRUE(info.have_attributes) << "ids through the probe handle";
        EXPECT_TRUE(info.have_caps) << "capabilities through the preparsed data";
        EXPECT_FALSE(info.vendor_id == 0x1212 && info.product_id == 0x1212);
        std::printf("listed %04X:%04X usage page %04X, reports %u/%u: %s\n", info.vendor_id,
                    info.product_id, info.usage_page, info.input_report_length,
                    info.output_report_length, info.path.c_str());
    }
    qir::tool::Api& qir_dll = api(false);
    EXPECT_EQ(qir_dll.kq_init(100), QIR_E_NO_READER);
    EXPECT_EQ(qir_dll.kq_init(99), QIR_E_RANGE);
}

// ---- every export --------------------------------------------------------

class WineExports : public ::testing::Test {
protected:
    void SetUp() override {
        handle = api().kq_init(100);
        ASSERT_GE(handle, 0) << "kq_init gave " << handle;
    }
    qir::tool::Api& q = api();
    std::int32_t handle = -1;
    std::uint8_t data[QIR_MAX_DATA] = {};
    std::uint8_t length = 0;
};

TEST_F(WineExports, ReaderControl) {
    ASSERT_EQ(q.kq_getver(handle, data), QIR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 12), "QIR-SIM V1.0");
    const std::uint8_t stripe[11] = {1, 2, 4, 8, 16, 32, 64, 128, 3, 0, 0};
    struct Row {
        const char* what;
        std::int32_t result;
        std::int32_t expected;
    };
    const Row rows[] = {
        {"baud", q.kq_baud(handle, 5), QIR_OK},
        {"baud refused", q.kq_baud(handle, 0xC8), QIR_READER_REFUSED},
        {"reset", q.kq_reset(handle), QIR_OK},
        {"autofind", q.kq_autofind(handle), QIR_OK},
        {"unautofind", q.kq_unautofind(handle), QIR_OK},
        {"beep", q.kq_beep(handle, 1, 2, 0xFF), QIR_OK},
        {"beep_err", q.kq_beep_err(handle, 1, 2, 0xFF), QIR_OK},
        {"led", q.kq_led(handle, 1, 1, 5), QIR_OK},
        {"led out of range", q.kq_led(handle, 3, 0, 0), QIR_E_INVALID},
        {"screen", q.kq_screen(handle, 0, 0x12345678, 1), QIR_OK},
        {"MagneticStripe_set", q.kq_MagneticStripe_set(handle, stripe), QIR_OK},
        {"wrong handle", q.kq_reset(handle + 4), QIR_E_INVALID},
    };
    for (const Row& row : rows) EXPECT_EQ(row.result, row.expected) << row.what;
}

TEST_F(WineExports, CardSlots) {
    ASSERT_EQ(q.kq_ic_poweron(handle, 0, 0, &length, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + length),
              (Bytes{0x3B, 0x68, 0x00, 0x00, 'Q', 'I', 'R', '-', 'C', 'P', 'U', '1'}));
    std::int32_t n = -1;
    const Bytes select_app{0x00, 0xA4, 0x04, 0x0C, 0x08, 0xF0, 'q', 'i', 'r', '.', 'A', 'P', 'P'};
    const Bytes select_ef{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
    const Bytes read_first{0x00, 0xB0, 0x00, 0x00, 0x00};
    for (const Bytes* apdu : {&select_app, &select_ef}) {
        ASSERT_EQ(q.kq_apdu(handle, 0, static_cast<std::int32_t>(apdu->size()), apdu->data(), &n,
                            data),
                  QIR_OK);
        EXPECT_EQ(Bytes(data, data + n), (Bytes{0x90, 0x00}));
    }
    // 256 bytes and the status word: an answer of five frames.
    ASSERT_EQ(q.kq_apdu(handle, 0, 5, read_first.data(), &n, data), QIR_OK);
    ASSERT_EQ(n, 258);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(data[i], i) << i;
    EXPECT_EQ(q.kq_ic_poweroff(handle, 0), QIR_OK);

    ASSERT_EQ(q.kq_rf_active(handle, 0, &length, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0x5A, 0x11, 0x22, 0x33, 0x04, 0x00, 0x20}));
    EXPECT_EQ(q.kq_rf_halt(handle, 0), QIR_OK);
    EXPECT_EQ(q.kq_rf_halt(handle, 0), QIR_READER_REFUSED) << "already halted";

    const std::uint8_t password[] = {'1', '2', '3', '4', '5', '6'};
    const std::uint8_t written[] = {0xC1, 0xC2, 0xC3};
    EXPECT_EQ(q.kq_ic_type(handle, 1, 3), QIR_OK);
    EXPECT_EQ(q.kq_ic_authentication_pass(handle, 1, 6, password), QIR_OK);
    ASSERT_EQ(q.kq_ic_read(handle, 1, 0x120, 16, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + 16), Bytes(16, 0xFF));
    EXPECT_EQ(q.kq_ic_write(handle, 1, 0x10, 3, written), QIR_OK);
    ASSERT_EQ(q.kq_ic_read(handle, 1, 0x10, 3, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + 3), Bytes(written, written + 3));

    // The identity card: 300 data bytes, more than a byte can count.
    ASSERT_EQ(q.kq_id_card(handle, data, &length), QIR_OK);
    EXPECT_EQ(length, 44);
    EXPECT_EQ(Bytes(data, data + 4), (Bytes{0x53, 0x00, 0x41, 0x00}));
}

TEST_F(WineExports, M1Card) {
    const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(q.kq_m1_active(handle, 0x0052, &length, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + length), (Bytes{0x5A, 0x1C, 0x3E, 0x91, 0x04, 0x00, 0x08}));
    EXPECT_EQ(q.kq_m1_type(handle, 0x0A), QIR_OK);
    ASSERT_EQ(q.kq_m1_authentication_pass(handle, 4, 0, key), QIR_OK);
    Bytes block(16);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_EQ(q.kq_m1_write(handle, 5, 16, block.data()), QIR_OK);
    ASSERT_EQ(q.kq_m1_read(handle, 5, &length, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + length), block);
    ASSERT_EQ(q.kq_m1_read(handle, 7, &length, data), QIR_OK);
    EXPECT_EQ(Bytes(data + 6, data + 10), (Bytes{0xFF, 0x07, 0x80, 0x69}));

    std::int32_t value = 0;
    ASSERT_EQ(q.kq_m1_writeval(handle, 4, 100), QIR_OK);
    ASSERT_EQ(q.kq_m1_increment(handle, 4, 50), QIR_OK);
    ASSERT_EQ(q.kq_m1_decrement(handle, 4, 30), QIR_OK);
    ASSERT_EQ(q.kq_m1_readval(handle, 4, &value), QIR_OK);
    EXPECT_EQ(value, 120);
    // The trailer written back as it is: the card stays as the next run finds it.
    EXPECT_EQ(q.kq_m1_changeb3(handle, 1, key, 0xFF, 0x07, 0x80, 0x69, key), QIR_OK);
    EXPECT_EQ(q.kq_m1_authentication_pass(handle, 4, 0, key), QIR_OK);
}

TEST_F(WineExports, UtilitiesAndExit) {
    const qir_string version = q.kq_getdllver();
    EXPECT_EQ(std::string(version.bytes, static_cast<std::size_t>(version.length)), "dll_V2.0.0.1");
    EXPECT_EQ(q.kq_stringtohex({"1A2b", 4}, data), 2);
    EXPECT_EQ(Bytes(data, data + 2), (Bytes{0x1A, 0x2B}));
    EXPECT_EQ(q.kq_exit(handle), QIR_OK);
    EXPECT_EQ(q.kq_getver(handle, data), QIR_E_NO_READER);
    EXPECT_EQ(q.kq_exit(handle), QIR_E_NO_READER);
    EXPECT_EQ(q.kq_init(100), handle) << "the same channels, the same handle";
}

TEST_F(WineExports, RoundTrips) {
    constexpr int kRounds = 100;
    std::vector<double> times;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        ASSERT_EQ(q.kq_getver(handle, data), QIR_OK) << "round " << i;
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times) sum += t;
    std::printf("kq_getver round trip through %s: mean %.2f ms, median %.2f ms, max %.2f ms (%d)\n",
                g_reader ? "qir.dll and Wine's HID stack" : "qir_sim.dll", sum / kRounds,
                times[kRounds / 2], times.back(), kRounds);
}

// ---- the backend's channels on the virtual reader -------------------------

class WineBackend : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_reader) GTEST_SKIP() << "needs the virtual reader (--reader)";
        platform = qir::link::make_windows_platform();
        std::vector<qir::link::InterfaceInfo> list;
        ASSERT_TRUE(platform->list_interfaces(list));
        for (const auto& info : list) {
            if (info.vendor_id == 0x1212 && info.product_id == 0x1212) reader = info;
        }
        ASSERT_FALSE(reader.path.empty()) << "the virtual reader is not listed";
        read = platform->open_read(reader.path);
        write = platform->open_write(reader.path);
        ASSERT_NE(read, qir::link::kInvalidChannel);
        ASSERT_NE(write, qir::link::kInvalidChannel);
    }
    void TearDown() override {
        if (platform) {
            platform->close_channel(read);
            platform->close_channel(write);
        }
    }
    qir::link::ReadResult read_one(std::chrono::milliseconds wait) {
        return platform->read_report(read, input, sizeof input, wait);
    }
    // The version request as one output report of the reader's length.
    bool send_version_request() {
        const std::uint8_t request[] = {0x31, 0x11};
        std::uint8_t report[qir::link::FrameLayout::report_length];
        qir::link::build_frame(request, sizeof request, false, report, sizeof report);
        return platform->write_report(write, report, reader.output_report_length);
    }
    std::unique_ptr<qir::link::Platform> platform;
    qir::link::InterfaceInfo reader;
    qir::link::Channel read = qir::link::kInvalidChannel, write = qir::link::kInvalidChannel;
    std::uint8_t input[65] = {};
};

TEST_F(WineBackend, ListsTheReaderWithItsIdsAndCapabilities) {
    EXPECT_EQ(reader.usage_page, 0xFF00);
    EXPECT_EQ(reader.input_report_length, 65);
    EXPECT_EQ(reader.output_report_length, 65);
    EXPECT_EQ(reader.node.rfind("\\\\?\\", 0), 0u) << reader.node;
    std::printf("reader listed as %s (node %s, serial \"%s\")\n", reader.path.c_str(),
                reader.node.c_str(), reader.serial.c_str());
}

TEST_F(WineBackend, ReadWaitsTimesOutAndIsCancelled) {
    using qir::link::ReadResult;
    auto start = Clock::now();
    EXPECT_EQ(read_one(300ms), ReadResult::timeout);
    EXPECT_GE(ms_since(start), 250.0);

    // Cut short from another thread while it waits.
    start = Clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        platform->cancel_read(read);
    });
    EXPECT_EQ(read_one(10s), ReadResult::cancelled);
    canceller.join();
    EXPECT_LT(ms_since(start), 5000.0);

    // A cancel with no read pending ends the next read at once, and only that one.
    platform->cancel_read(read);
    start = Clock::now();
    EXPECT_EQ(read_one(10s), ReadResult::cancelled);
    EXPECT_LT(ms_since(start), 5000.0);
    EXPECT_EQ(read_one(100ms), ReadResult::timeout);

    // A closed channel reads nothing.
    EXPECT_EQ(platform->read_report(qir::link::kInvalidChannel, input, sizeof input, 100ms),
              ReadResult::failed);
}

TEST_F(WineBackend, WriteAndOverlappedReadEchoTheVersionAnswer) {
    constexpr int kRounds = 100;
    double total = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(send_version_request());
        // Generous: Wine's HID stack in an emulated guest on a busy machine
        // can stall for seconds; a lost answer never comes at all.
        ASSERT_EQ(read_one(10s), qir::link::ReadResult::ok) << "round " << i;
        total += ms_since(start);
        // One final frame: status 00 00, then the version text.
        std::uint8_t payload[qir::link::FrameLayout::max_payload];
        ASSERT_EQ(qir::link::check_frame(input, payload), 14) << "round " << i;
        ASSERT_EQ(std::string(reinterpret_cast<char*>(payload + 2), 12), "QIR-SIM V1.0");
    }
    std::printf("write + overlapped read round trip: mean %.2f ms (%d)\n", total / kRounds, kRounds);
}

// ---- a replug while the library runs --------------------------------------

// With --replug=FILE: the guest pulls the virtual reader out once FILE
// exists and plugs it into the same port again.
std::string g_replug_signal;

TEST(WineReplug, TheReaderComesBackUnderItsPort) {
    if (!g_reader || g_replug_signal.empty()) GTEST_SKIP() << "needs --reader --replug=FILE";
    qir::tool::Api& q = api(false);
    std::int32_t handle = q.kq_init(100);
    ASSERT_GE(handle, 0) << "kq_init gave " << handle;
    std::uint8_t version[QIR_MAX_DATA];
    ASSERT_EQ(q.kq_getver(handle, version), QIR_OK);
    if (FILE* f = std::fopen(g_replug_signal.c_str(), "w")) std::fclose(f);

    // Gone: the next commands fail (write failure, or no answer).
    auto until = Clock::now() + 120s;
    std::int32_t gone = QIR_OK;
    while (gone == QIR_OK && Clock::now() < until) {
        gone = q.kq_getver(handle, version);
        if (gone == QIR_OK) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(gone, QIR_OK) << "the reader never went away";
    std::printf("while unplugged: %d\n", gone);

    // Back in the same port: the same port number answers again. A reopen
    // gives the reader a new handle: kq_init tells it.
    const auto back_from = Clock::now();
    until = back_from + 120s;
    std::int32_t back = gone;
    while (back != QIR_OK && Clock::now() < until) {
        back = q.kq_getver(handle, version);
        if (back == QIR_E_INVALID) {
            const std::int32_t again = q.kq_init(100);
            if (again >= 0) handle = again;
            back = again >= 0 ? QIR_OK : again;
        }
        if (back != QIR_OK) std::this_thread::sleep_for(200ms);
    }
    ASSERT_EQ(back, QIR_OK) << "the reader did not come back under port 100";
    EXPECT_EQ(q.kq_getver(handle, version), QIR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(version), 12), "QIR-SIM V1.0");
    std::printf("answering again %.0f ms after the first failure\n", ms_since(back_from));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string replug = "--replug=";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reader") == 0) g_reader = true;
        if (replug.compare(0, replug.size(), argv[i], replug.size()) == 0)
            g_replug_signal = argv[i] + replug.size();
    }
    return RUN_ALL_TESTS();
}
