// The simulated reader's record: bounded, and free of keys and passwords
// once a request that carried them is answered.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/frame.h"
#include "link/instance.h"
#include "qir.h"
#include "sim_platform.h"
#include "standard_reader.h"

namespace qir::test {
namespace {

using sim::Bytes;
using sim::ReaderModel;
using sim::Report;

// One request of one frame, as the library writes it.
void send(ReaderModel& model, const Bytes& request) {
    Report report{};
    link::build_frame(request.data(), request.size(), false, report.data(), report.size());
    model.take_output_report(report.data(), report.size(), sim::Clock::now());
}

TEST(SimRecord, KeepsOnlyTheLatestRequestsAndReports) {
    ReaderModel model;
    constexpr std::size_t kSent = 3 * ReaderModel::kRecordedReports;
    Report answer;
    for (std::size_t i = 0; i < kSent; ++i) {
        send(model, Bytes{0x30, 0x7F, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
        while (model.pop_input(sim::Clock::now(), answer)) {
        }
    }
    EXPECT_EQ(model.requests_seen(), kSent);
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), ReaderModel::kRecordedRequests);
    for (std::size_t k = 0; k < requests.size(); ++k) {
        const std::size_t i = kSent - requests.size() + k;  // oldest first, the latest last
        ASSERT_EQ(requests[k], (Bytes{0x30, 0x7F, static_cast<std::uint8_t>(i),
                                      static_cast<std::uint8_t>(i >> 8)}))
            << k;
    }
    const auto reports = model.output_reports();
    ASSERT_EQ(reports.size(), ReaderModel::kRecordedReports);
    EXPECT_EQ(reports.back()[6], static_cast<std::uint8_t>((kSent - 1) & 0xFF));
    // An empty request (one final frame without payload) is recorded too;
    // its empty buffer is wiped without touching storage it does not have.
    send(model, Bytes{});
    EXPECT_EQ(model.requests().back(), Bytes{});
    model.clear_record();
    EXPECT_TRUE(model.requests().empty());
    EXPECT_TRUE(model.output_reports().empty());
}

// After the library's authentications (an M1 key, a memory-card password)
// and a trailer write (two keys), no buffer of the model holds a run of
// four bytes of any of them; the record keeps the first four request bytes
// and zeros in place of the secret.
TEST(SimRecord, KeysAndPasswordsLeaveNoTraceInTheModel) {
    sim::SimPlatform bus;
    sim::SimDevice device;
    device.path = "sim:usb-1/reader0";
    device.reader = sim::make_standard_reader();
    const auto id = bus.add(device);
    link::Instance instance(bus, {std::chrono::milliseconds(500), std::chrono::milliseconds(800)});
    link::ScopedInstance scope(instance);
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0) << qir_strerror(h);

    const std::uint8_t key[6] = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69};
    const std::uint8_t key_b[6] = {0x71, 0x17, 0xE2, 0x2E, 0xB4, 0x4B};
    const std::uint8_t password[6] = {0xD1, 0x1D, 0x8E, 0xE8, 0x3F, 0xF3};
    std::uint8_t length = 0, answer[QIR_MAX_DATA];
    kq_m1_active(h, 0, &length, answer);
    kq_m1_authentication_pass(h, 4, 0, key);  // the card refuses this key: no matter
    kq_ic_authentication_pass(h, 1, 6, password);
    kq_m1_changeb3(h, 15, key, 0xFF, 0x07, 0x80, 0x69, key_b);
    kq_getver(h, answer);  // and something after them

    const std::span<const std::uint8_t> secrets[] = {key, key_b, password};
    int buffers = 0;
    bus.with_reader(id, [&](ReaderModel& model) {
        model.for_each_buffer([&](std::span<const std::uint8_t> buffer) {
            ++buffers;
            for (const auto& secret : secrets)
                for (std::size_t at = 0; at + 4 <= secret.size(); ++at)
                    EXPECT_EQ(std::search(buffer.begin(), buffer.end(), secret.begin() + at,
                                          secret.begin() + at + 4),
                              buffer.end())
                        << "a piece of a secret is still in the model";
        });
        const auto requests = model.requests();
        ASSERT_GE(requests.size(), 4u);
        EXPECT_EQ(requests[requests.size() - 4], (Bytes{0x32, 0x42, 4, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(requests[requests.size() - 3], (Bytes{0x32, 0x34, 1, 6, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(requests[requests.size() - 2].size(), 19u);
        EXPECT_EQ(requests.back(), (Bytes{0x31, 0x11}));
    });
    EXPECT_GT(buffers, 2);
}

// Rejected output reports (a length byte above 59, a wrong start byte)
// between the frames of a request that carries a key: they are recorded as
// they came, and the key is zeroed in the frames that carried it, whatever
// the rejected reports' own length bytes say.
TEST(SimRecord, RejectedReportsAmongTheFramesOfAKeyLeaveNoTrace) {
    const Bytes key = {0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69};
    Bytes request = {0x32, 0x42, 4, 0};
    request.insert(request.end(), key.begin(), key.end());
    request.resize(70, 0xEE);  // two frames: 59 bytes, then 11
    Report first{}, last{};
    link::build_frame(request.data(), 59, true, first.data(), first.size());
    link::build_frame(request.data() + 59, request.size() - 59, false, last.data(), last.size());
    Report long_length{};  // what fuzz_virtual_reader found: index 4 + 62
    long_length[1] = 0x02;
    long_length[3] = 62;
    long_length[64] = 0x11;
    Report foreign = first;
    foreign[1] = 0x7E;
    for (const Report* between : {&long_length, &foreign}) {
        ReaderModel model;
        model.take_output_report(first.data(), first.size(), sim::Clock::now());
        model.take_output_report(between->data(), between->size(), sim::Clock::now());
        model.take_output_report(last.data(), last.size(), sim::Clock::now());
        ASSERT_EQ(model.requests_seen(), 1u);
        Bytes recorded = {0x32, 0x42, 4, 0};
        recorded.resize(request.size(), 0);
        EXPECT_EQ(model.requests().back(), recorded);
        const auto reports = model.output_reports();
        ASSERT_EQ(reports.size(), 3u);
        EXPECT_EQ(reports[1], *between) << "a rejected report is recorded unchanged";
        for (const Report& r : {reports[0], reports[2]})
            EXPECT_EQ(std::search(r.begin(), r.end(), key.begin(), key.begin() + 4), r.end());
        EXPECT_EQ(std::count(reports[0].begin() + 8, reports[0].begin() + 4 + 59, 0), 55);
    }
}

}  // namespace
}  // namespace qir::test
