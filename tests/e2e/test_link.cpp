// The link through the kernel: opening, the wire bytes, two readers, unplug
// and replug into the same port, foreign devices, the shipped library.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "guest_fixture.h"

namespace qir::e2e {
namespace {

const Bytes kVersionRequest = {0x31, 0x11};

std::string version_text(std::int32_t handle, int& result) {
    std::uint8_t version[QIR_MAX_DATA] = {};
    result = kq_getver(handle, version);
    return reinterpret_cast<const char*>(version);
}

TEST_F(GuestTest, OpenVersionAndCloseThroughHidraw) {
    auto& reader = plug_reader();
    start_library();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    EXPECT_EQ(requests(reader), std::vector<Bytes>{kVersionRequest});

    // The output report crossed the kernel whole: 65 bytes, report id first.
    const auto reports = output_reports(reader);
    ASSERT_EQ(reports.size(), 1u);
    sim::Report expected{};
    const std::uint8_t frame[] = {0x00, 0x02, 0x00, 0x02, 0x31, 0x11, 0x20, 0x03};
    std::copy(std::begin(frame), std::end(frame), expected.begin());
    EXPECT_EQ(reports[0], expected);

    int result = 0;
    EXPECT_EQ(version_text(handle, result), "QIR-SIM V1.0");
    EXPECT_EQ(result, QIR_OK);
    EXPECT_EQ(kq_exit(handle), QIR_OK);
    EXPECT_EQ(version_text(handle, result), "");
    EXPECT_EQ(result, QIR_E_NO_READER);
    EXPECT_EQ(requests(reader).size(), 3u);  // init, getver, exit
}

TEST_F(GuestTest, LongAnswersInOddSegmentsAndLateAnswers) {
    auto& reader = plug_reader();
    // 1000 data bytes in frames of 11: 92 input reports through hidraw,
    // more than the kernel queues per reader, joined again by the frame
    // parser. Twice the time they take at the transport's pace must fit in
    // the timeout.
    const auto timeout = std::max(kFastTimeouts.standard,
                                  std::chrono::milliseconds(2 * 92 * report_time()));
    start_library({timeout, timeout + 300ms});
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);

    Bytes message = {0x00, 0x00};
    for (int i = 0; i < 1000; ++i) message.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    sim::Reply odd;
    odd.message = message;
    odd.segment = 11;
    script(reader, odd);
    std::uint8_t version[QIR_MAX_DATA] = {};
    ASSERT_EQ(kq_getver(handle, version), QIR_OK);
    EXPECT_TRUE(std::equal(message.begin() + 2, message.end(), version));

    // Later than the timeout: -17, and the late answer does not break the next exchange.
    sim::Reply late;
    late.delay = timeout + 200ms;
    script(reader, late);
    EXPECT_EQ(kq_getver(handle, version), QIR_E_TIMEOUT);
    std::this_thread::sleep_for(300ms);
    int result = 0;
    EXPECT_EQ(version_text(handle, result), "QIR-SIM V1.0");
    EXPECT_EQ(result, QIR_OK);
}

TEST_F(GuestTest, TwoReadersAndADeviceSwitch) {
    auto& first = plug_reader();
    auto& second = plug_reader();
    start_library();

    // Slots follow the order of the hidraw nodes: the first plugged is 100.
    const std::int32_t h0 = kq_init(100);
    ASSERT_GE(h0, 0) << qir_strerror(h0);
    int result = 0;
    version_text(h0, result);
    EXPECT_EQ(result, QIR_OK);
    EXPECT_EQ(requests(first).size(), 2u);
    EXPECT_TRUE(requests(second).empty());

    const std::int32_t h1 = kq_init(101);
    ASSERT_GE(h1, 0) << qir_strerror(h1);
    EXPECT_NE(h1, h0);
    version_text(h1, result);
    EXPECT_EQ(result, QIR_OK);
    EXPECT_EQ(requests(second).size(), 2u);
    EXPECT_EQ(requests(first).size(), 2u);

    // The first reader's handle is no longer the current one.
    version_text(h0, result);
    EXPECT_EQ(result, QIR_E_INVALID);
    EXPECT_EQ(kq_init(102), QIR_E_RANGE);

    // Back to the first: the report reader turns to its read channel.
    ASSERT_EQ(kq_init(100), h0);
    version_text(h0, result);
    EXPECT_EQ(result, QIR_OK);
    EXPECT_EQ(requests(first).size(), 4u);
}

TEST_F(GuestTest, UnplugDuringAnExchangeAndReplugIntoTheSamePort) {
    auto& reader = plug_reader();
    start_library();
    // A descriptor below the channels that is freed before the reopen, so
    // that the reopened write channel gets another number: the reader
    // handle visibly changes, as it may on any system.
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(placeholder, 0);
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    ::close(placeholder);

    // The reader keeps the request unanswered; the device goes while the
    // exchange waits, with the report reader blocked on its read channel.
    sim::Reply unanswered;
    unanswered.silent = true;
    script(reader, unanswered);
    std::thread puller([&] {
        std::this_thread::sleep_for(100ms);
        unplug(reader);
    });
    int result = 0;
    version_text(handle, result);
    puller.join();
    EXPECT_EQ(result, QIR_E_TIMEOUT);

    replug(reader);
    clear_record(reader);
    // The write on the dead channel fails, the link reopens from the same
    // interface path, finds the new node and sends again: first the version
    // request that puts the link in step again after the timeout, then the
    // call's own.
    EXPECT_EQ(version_text(handle, result), "QIR-SIM V1.0");
    EXPECT_EQ(result, QIR_OK);
    EXPECT_EQ(requests(reader), (std::vector<Bytes>{kVersionRequest, kVersionRequest}));

    // The handle changed with the reopen: the old one is refused until kq_init.
    version_text(handle, result);
    EXPECT_EQ(result, QIR_E_INVALID);
    const std::int32_t again = kq_init(100);  // same port number
    ASSERT_GE(again, 0) << qir_strerror(again);
    EXPECT_NE(again, handle);
    version_text(again, result);
    EXPECT_EQ(result, QIR_OK);
    EXPECT_EQ(kq_init(101), QIR_E_RANGE);  // no second slot for the same reader
}

// The hidraw backend, with the reader pulled out and plugged back into the
// same port (the uhid device destroyed and created again) just before one
// chosen write: the write of that frame then finds its node gone.
class ReplugBeforeWrite final : public link::Platform {
public:
    ReplugBeforeWrite(link::Platform& inner, std::function<void()> replug)
        : inner_(inner), replug_(std::move(replug)) {}
    void before_write(int n) { at_ = writes_ + n; }  // the n-th write from now, 0 first

    bool list_interfaces(std::vector<link::InterfaceInfo>& out) override {
        return inner_.list_interfaces(out);
    }
    link::Channel open_write(const std::string& path) override { return inner_.open_write(path); }
    link::Channel open_read(const std::string& path) override { return inner_.open_read(path); }
    void close_channel(link::Channel channel) override { inner_.close_channel(channel); }
    bool write_report(link::Channel channel, const std::uint8_t* report,
                      std::size_t length) override {
        if (writes_++ == at_) replug_();
        return inner_.write_report(channel, report, length);
    }
    link::ReadResult read_report(link::Channel channel, std::uint8_t* buffer, std::size_t length,
                                 std::chrono::milliseconds wait) override {
        return inner_.read_report(channel, buffer, length, wait);
    }
    void cancel_read(link::Channel channel) override { inner_.cancel_read(channel); }

private:
    link::Platform& inner_;
    std::function<void()> replug_;
    int writes_ = 0;
    int at_ = -1;
};

// A long kq_ic_write (9 frames) with the reader replugged between two of
// its frames, for a few of them: the library reopens and sends the whole
// request again, so the reader, which lost what it had collected, receives
// exactly the request and the result is the one the same write gets
// without a replug (or -65 should the node not be back in time), never the
// answer to the tail of the request.
TEST_F(GuestTest, AReplugBetweenTwoFramesOfALongWriteSendsTheWholeRequestAgain) {
    auto& reader = plug_reader();
    std::size_t frames_before = 0;
    ReplugBeforeWrite platform(*hidraw, [&] {
        // Every frame written so far has reached the reader; then it goes.
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (output_reports(reader).size() < frames_before &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        unplug(reader);
        replug(reader);
    });
    link::Instance own(platform, kFastTimeouts);
    link::ScopedInstance scope(own);
    const std::int32_t first = kq_init(100);
    ASSERT_GE(first, 0) << qir_strerror(first);
    Bytes data(500);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    Bytes request = {0x32, 0x36, 0x00, 0x00, 0x01, 0xF4, 0x01};
    request.insert(request.end(), data.begin(), data.end());
    constexpr std::size_t kFrames = (7 + 500 + 58) / 59;

    clear_record(reader);
    const int plain = kq_ic_write(first, 0, 0x100, 500, data.data());
    ASSERT_EQ(requests(reader), std::vector<Bytes>{request});
    int resent = 0;
    for (const std::size_t k : {std::size_t{1}, std::size_t{4}, kFrames - 1}) {
        SCOPED_TRACE("replug before frame " + std::to_string(k));
        const std::int32_t handle = kq_init(100);
        ASSERT_GE(handle, 0) << qir_strerror(handle);
        clear_record(reader);
        frames_before = k;
        platform.before_write(static_cast<int>(k));
        const int result = kq_ic_write(handle, 0, 0x100, 500, data.data());
        if (result == QIR_E_WRITE) {
            EXPECT_TRUE(requests(reader).empty()) << "a fragment reached the reader";
            continue;
        }
        EXPECT_EQ(result, plain);
        EXPECT_EQ(requests(reader), std::vector<Bytes>{request});
        EXPECT_EQ(output_reports(reader).size(), k + kFrames) << "k frames, then the whole request";
        ++resent;
    }
    EXPECT_GT(resent, 0) << "the node never came back in time: nothing was resent";
}

TEST_F(GuestTest, ReplugWhileIdleReopensOnTheFirstCommand) {
    auto& reader = plug_reader();
    start_library();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    unplug(reader);
    replug(reader);
    clear_record(reader);

    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(version), "QIR-SIM V1.0");
    EXPECT_EQ(requests(reader), std::vector<Bytes>{kVersionRequest});
    const std::int32_t again = kq_init(100);
    EXPECT_GE(again, 0) << qir_strerror(again);
    EXPECT_EQ(kq_init(101), QIR_E_RANGE);
}

TEST_F(GuestTest, UnpluggedReaderGivesWriteFailureAndKeepsItsSlot) {
    auto& reader = plug_reader();
    start_library();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    unplug(reader);
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_E_WRITE);  // reopen finds no node
    // The slot is still there: discovery counts it, the version request fails to go out.
    EXPECT_EQ(kq_init(100), QIR_E_WRITE);
    replug(reader);
    const std::int32_t again = kq_init(100);
    EXPECT_GE(again, 0) << qir_strerror(again);
}

TEST_F(GuestTest, ForeignProductOrUsagePageIsIgnored) {
    plug_reader(0x1213, 0xFF00);
    plug_reader(0x1212, 0xFF01);
    start_library();
    EXPECT_EQ(kq_init(100), QIR_E_NO_READER);

    auto& real = plug_reader();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    EXPECT_EQ(requests(real).size(), 1u);
    EXPECT_EQ(kq_init(101), QIR_E_RANGE);
}

// kq_getver against the hidraw backend's own write and read of the same
// request, side by side in one run: what the library's threads, ring and
// parser add to a round trip through the kernel.
TEST_F(GuestTest, ManyRoundTrips) {
    auto& reader = plug_reader();
    constexpr int kRounds = 200;
    using Micros = std::chrono::duration<double, std::micro>;
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };

    // Baseline: one version request out, one answer in, on bare channels.
    std::vector<double> bare;
    {
        const std::string path = reader.path();
        const link::Channel out = hidraw->open_write(path);
        const link::Channel in = hidraw->open_read(path);
        ASSERT_NE(out, link::kInvalidChannel);
        ASSERT_NE(in, link::kInvalidChannel);
        std::uint8_t request[65] = {0x00, 0x02, 0x00, 0x02, 0x31, 0x11, 0x20, 0x03};
        std::uint8_t answer[65];
        for (int i = 0; i < kRounds; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(hidraw->write_report(out, request, sizeof request));
            ASSERT_EQ(hidraw->read_report(in, answer, sizeof answer, 500ms), link::ReadResult::ok)
                << "round " << i;
            bare.push_back(Micros(std::chrono::steady_clock::now() - start).count());
        }
        hidraw->close_channel(in);
        hidraw->close_channel(out);
    }

    start_library();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    clear_record(reader);
    std::vector<double> micros;
    std::uint8_t version[QIR_MAX_DATA];
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(kq_getver(handle, version), QIR_OK) << "round " << i;
        micros.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    }
    EXPECT_EQ(requests(reader).size(), static_cast<std::size_t>(kRounds));
    const double lib = median(micros), raw = median(bare);
    const double p90 = micros[kRounds * 9 / 10];  // sorted by median()
    std::printf("round trip through hidraw and %s, median: kq_getver %.0f us, bare write+read "
                "%.0f us, ratio %.2f; kq_getver 90th percentile %.0f us\n",
                e2e_transport() == sim::Transport::gadget ? "usbhid" : "uhid", lib, raw, lib / raw,
                p90);
    RecordProperty("median_us", static_cast<int>(lib));
    RecordProperty("bare_median_us", static_cast<int>(raw));
}

// The shipped libqir.so, over its own process-wide instance and the real
// 2000 ms timeouts, finds and drives the reader.
TEST_F(GuestTest, TheShippedLibraryDrivesTheReader) {
    auto& reader = plug_reader();
    void* lib = dlopen(QIR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Init = std::int32_t (*)(std::int32_t);
    using Getver = std::int32_t (*)(std::int32_t, std::uint8_t*);
    auto init = reinterpret_cast<Init>(dlsym(lib, "kq_init"));
    auto getver = reinterpret_cast<Getver>(dlsym(lib, "kq_getver"));
    ASSERT_TRUE(init && getver);
    const std::int32_t handle = init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(getver(handle, version), QIR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(version), "QIR-SIM V1.0");
    EXPECT_EQ(requests(reader).size(), 2u);
    // The library stays loaded (its workers run until the process ends).
}

}  // namespace
}  // namespace qir::e2e
