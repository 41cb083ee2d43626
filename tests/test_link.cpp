// The link over the simulated reader: requests on the wire, reassembly of
// answers, write failures and reopening, device switches, stale segments.
#include <thread>

#include <cstring>
#include <span>

#include "echo_unit.h"
#include "fixture.h"
#include "units/housekeeping.h"

namespace qir::test {
namespace {

using link::Wait;
using sim::ReaderModel;
using sim::Report;

struct Outcome {
    int result;
    Bytes message;
};

class LinkTest : public SimReaderTest {
protected:
    // One exchange of `request`; the whole response message on success.
    Outcome exchange(const Bytes& request) {
        Outcome out{0, {}};
        out.result = instance->run(request.data(), request.size(), Wait::standard,
                                   [&](const link::ResponseView& r) {
                                       out.message.assign(r.message, r.message + r.length);
                                       return QIR_OK;
                                   });
        return out;
    }
    void answer_with_reports(std::vector<Report> reports) {
        sim::Reply reply;
        reply.raw = std::move(reports);
        script(std::move(reply));
    }
    static Report frame(const Bytes& payload, std::uint8_t flag) {
        return ReaderModel::frame(payload, flag);
    }
};

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

TEST_F(LinkTest, RequestsAreCutIntoFramesOf59) {
    struct Case {
        std::size_t length;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> frames;  // flag, payload length
    };
    const Case cases[] = {
        {0, {{0x00, 0}}},
        {2, {{0x00, 2}}},
        {59, {{0x00, 59}}},
        {60, {{0x80, 59}, {0x00, 1}}},
        {118, {{0x80, 59}, {0x00, 59}}},
        {264, {{0x80, 59}, {0x80, 59}, {0x80, 59}, {0x80, 59}, {0x00, 28}}},
    };
    for (const Case& c : cases) {
        clear_record();
        const Bytes request = counting(c.length);
        ASSERT_EQ(exchange(request).result, QIR_READER_REFUSED) << "unknown to the reader";
        const auto reports = output_reports();
        ASSERT_EQ(reports.size(), c.frames.size()) << c.length;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const Report& r = reports[i];
            const std::size_t n = c.frames[i].second;
            EXPECT_EQ(r[0], 0x00);
            EXPECT_EQ(r[1], 0x02);
            EXPECT_EQ(r[2], c.frames[i].first) << c.length << " frame " << i;
            EXPECT_EQ(r[3], n);
            EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 4 + static_cast<long>(n)),
                      Bytes(request.begin() + static_cast<long>(offset),
                            request.begin() + static_cast<long>(offset + n)));
            EXPECT_EQ(r[4 + n], link::xor_bytes(request.data() + offset, n));
            EXPECT_EQ(r[5 + n], 0x03);
            for (std::size_t k = 6 + n; k < r.size(); ++k) ASSERT_EQ(r[k], 0);
            offset += n;
        }
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0], request);
    }
}

TEST_F(LinkTest, AnswersAreReassembled) {
    struct Case {
        const char* what;
        std::vector<Report> reports;
        Bytes message;
    };
    const Case cases[] = {
        {"single final", {frame({0x00, 0x00, 0x12, 0x34}, 0x00)}, {0x00, 0x00, 0x12, 0x34}},
        {"continuation then final",
         {frame({0x00, 0x00, 0x41}, 0x80), frame({0x42}, 0x00)},
         {0x00, 0x00, 0x41, 0x42}},
        {"flag 0x01 continues like 0x80",
         {frame({0x00, 0x00}, 0x01), frame({0x43}, 0x00)},
         {0x00, 0x00, 0x43}},
        {"empty final frame is ignored, collected segments wait",
         {frame({0x00, 0x00, 0x01}, 0x80), frame({}, 0x00), frame({0x02}, 0x00)},
         {0x00, 0x00, 0x01, 0x02}},
        {"bad frames in between are dropped",
         [] {
             Report bad_check = ReaderModel::frame(Bytes{0x09, 0x09}, 0x00);
             bad_check[6] ^= 0x55;
             Report bad_start = ReaderModel::frame(Bytes{0x09}, 0x00);
             bad_start[1] = 0x00;
             Report too_long = ReaderModel::frame(Bytes{0x09}, 0x00);
             too_long[3] = 60;
             return std::vector<Report>{bad_check, bad_start, too_long,
                                        ReaderModel::frame(Bytes{0x00, 0x00, 0x07}, 0x00)};
         }(),
         {0x00, 0x00, 0x07}},
    };
    for (const Case& c : cases) {
        answer_with_reports(c.reports);
        const Outcome out = exchange({0x31, 0x11});
        EXPECT_EQ(out.result, QIR_OK) << c.what;
        EXPECT_EQ(out.message, c.message) << c.what;
    }
}

// A message of `sizes` segments (the last one final), status bytes 00 00
// first, the rest counting; and the message itself.
std::pair<std::vector<Report>, Bytes> cut(const std::vector<std::size_t>& sizes) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    Bytes message = counting(total);
    message[0] = 0x00;
    message[1] = 0x00;
    std::vector<Report> reports;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const bool last = i + 1 == sizes.size();
        reports.push_back(ReaderModel::frame(
            std::span<const std::uint8_t>(message).subspan(offset, sizes[i]), last ? 0x00 : 0x80));
        offset += sizes[i];
    }
    return {reports, message};
}

TEST_F(LinkTest, MessagesUpTo1082BytesArriveWholeInAnyCut) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
    };
    std::vector<std::size_t> eighteen_then_20(18, 59);
    eighteen_then_20.push_back(20);
    std::vector<std::size_t> short_piece_first{1};
    for (int i = 0; i < 18; ++i) short_piece_first.push_back(59);
    short_piece_first.push_back(19);
    std::vector<std::size_t> ones(1081, 1);
    ones.push_back(1);
    std::vector<std::size_t> nineteen_full(18, 59);
    nineteen_full.push_back(18);
    const Case cases[] = {
        {"1082 bytes: 18 continuation segments of 59 and a final one of 20", eighteen_then_20},
        {"1082 bytes, a 1-byte piece first", short_piece_first},
        {"1082 bytes in 1-byte segments", ones},
        {"1080 bytes", nineteen_full},
    };
    for (const Case& c : cases) {
        auto [reports, message] = cut(c.sizes);
        answer_with_reports(reports);
        const Outcome out = exchange({0x31, 0x11});
        ASSERT_EQ(out.result, QIR_OK) << c.what;
        EXPECT_EQ(out.message, message) << c.what;
    }
}

TEST_F(LinkTest, AMessagePast1082BytesIsDiscardedWholeAndFailsAtOnce) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
    };
    std::vector<std::size_t> nineteen_59s(19, 59);  // 18 continuation + a final 59: 1121
    std::vector<std::size_t> one_over(18, 59);
    one_over.push_back(21);  // 1083
    std::vector<std::size_t> long_continuation(20, 59);
    long_continuation.push_back(1);
    const Case cases[] = {
        {"1083 bytes, the final segment passes the bound", one_over},
        {"a final segment of 59 after 1062 bytes", nineteen_59s},
        {"continuation segments past the bound", long_continuation},
    };
    for (const Case& c : cases) {
        auto [reports, message] = cut(c.sizes);
        answer_with_reports(reports);
        bool copied = false;
        const Bytes request{0x31, 0x11};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(instance->run(request.data(), request.size(), Wait::standard,
                                [&](const link::ResponseView&) {
                                    copied = true;
                                    return QIR_OK;
                                }),
                  QIR_E_OVERLONG)
            << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms) << c.what << ": not a timeout";
        EXPECT_FALSE(copied) << c.what;
        // Nothing of it is left to prefix the next answer.
        const Outcome next = exchange({0x31, 0x11});
        ASSERT_EQ(next.result, QIR_OK) << c.what;
        EXPECT_EQ(next.message.size(), 2 + std::strlen(sim::Housekeeping::version_text))
            << c.what;
    }
}

TEST_F(LinkTest, AnOverlongAnswerLeavesTheCallersBufferUntouched) {
    std::vector<std::size_t> sizes(19, 59);
    auto [reports, message] = cut(sizes);
    answer_with_reports(reports);
    std::uint8_t version[QIR_MAX_DATA];
    std::memset(version, 0xA5, sizeof version);
    EXPECT_EQ(kq_getver(handle, version), QIR_E_OVERLONG);
    for (std::uint8_t b : version) ASSERT_EQ(b, 0xA5);
}

TEST_F(LinkTest, MessageShorterThanTwoBytesIsNeverASuccess) {
    answer_with_reports({frame({0x00}, 0x00)});
    bool copied = false;
    const Bytes request{0x31, 0x11};
    EXPECT_EQ(instance->run(request.data(), request.size(), Wait::standard,
                            [&](const link::ResponseView&) {
                                copied = true;
                                return QIR_OK;
                            }),
              QIR_READER_REFUSED);
    EXPECT_FALSE(copied);
}

TEST_F(LinkTest, SegmentsOfAnUnfinishedAnswerAreDroppedAtTheNextRequest) {
    answer_with_reports({frame({0x00, 0x00, 0xBA, 0xD0}, 0x80)});  // final segment never comes
    EXPECT_EQ(exchange({0x31, 0x11}).result, QIR_E_TIMEOUT);
    const Outcome out = exchange({0x31, 0x11});
    ASSERT_EQ(out.result, QIR_OK);
    const char* v = sim::Housekeeping::version_text;
    Bytes expected{0x00, 0x00};
    expected.insert(expected.end(), v, v + std::strlen(v));
    EXPECT_EQ(out.message, expected) << "no stale segment in front of the answer";
}

TEST_F(LinkTest, OddSegmentsAndJunkAroundTheAnswerStillGiveTheAnswer) {
    sim::Reply reply;
    reply.segment = 3;
    reply.corrupt_frames_before = 2;
    reply.foreign_frames_before = 2;
    script(reply);
    const Outcome out = exchange({0x31, 0x11});
    ASSERT_EQ(out.result, QIR_OK);
    EXPECT_EQ(out.message.size(), 2 + std::strlen(sim::Housekeeping::version_text));
}

TEST_F(LinkTest, UnsolicitedMessagesArePairedByTimeAlone) {
    // One that arrives between two exchanges is replaced by the next answer.
    bus.with_reader(reader_id, [](ReaderModel& r) {
        r.push_message({0x00, 0x00, 0x99}, sim::Clock::now());
    });
    std::this_thread::sleep_for(200ms);
    Outcome out = exchange({0x31, 0x11});
    ASSERT_EQ(out.result, QIR_OK);
    EXPECT_EQ(out.message.size(), 2 + std::strlen(sim::Housekeeping::version_text));
    // One that arrives after the exchange reset the response event is taken
    // as its answer: frames carry nothing to tell the two apart.
    sim::Reply late;
    late.delay = 2000ms;  // the real answer comes after the wait
    script(late);
    bus.with_reader(reader_id, [](ReaderModel& r) {
        r.push_message({0x00, 0x00, 0x99}, sim::Clock::now() + 100ms);
    });
    out = exchange({0x31, 0x11});
    ASSERT_EQ(out.result, QIR_OK);
    EXPECT_EQ(out.message, (Bytes{0x00, 0x00, 0x99}));
}

TEST_F(LinkTest, AWriteThatFailsOnceReopensTheChannelsAndSucceeds) {
    bus.set_fresh_channel_numbers(true);  // so that the new handle differs
    bus.fail_writes(reader_id, 1);
    std::uint8_t version[QIR_MAX_DATA] = {};
    const std::int32_t old_handle = handle;
    EXPECT_EQ(kq_getver(handle, version), QIR_OK);
    const std::int32_t new_write = instance->table().write_channel(0);
    EXPECT_NE(new_write, old_handle);
    EXPECT_EQ(kq_getver(old_handle, version), QIR_E_INVALID);
    EXPECT_EQ(kq_getver(new_write, version), QIR_OK);
    EXPECT_EQ(kq_init(100), new_write);
    EXPECT_EQ(bus.open_channels(), 2) << "the old channels were closed";
}

TEST_F(LinkTest, AWriteThatAlwaysFailsGivesMinus65) {
    bus.fail_writes(reader_id, -1);
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_E_WRITE);
    EXPECT_EQ(requests().size(), 0u);
}

// A replug before frame k of an n-frame request, for every k: the write of
// frame k fails, the channels are reopened, and the whole request goes
// again from its first frame, so that the reader, which lost the frames it
// was collecting, receives exactly the request, and the answer is its own.
// The echo unit answers each request with the request itself.
TEST_F(LinkTest, AReplugMidRequestSendsTheWholeRequestAgain) {
    bus.with_reader(reader_id, [](ReaderModel& r) { r.add_unit(std::make_shared<EchoUnit>()); });
    bus.set_fresh_channel_numbers(true);
    Bytes request = counting(3 * 59 + 7);  // four frames
    request[0] = kEchoClass;
    constexpr int kFrames = 4;
    for (int k = 0; k < kFrames; ++k) {
        SCOPED_TRACE("replug before frame " + std::to_string(k));
        clear_record();
        const int writes_before = bus.writes(reader_id);
        if (k == 0) {
            bus.unplug(reader_id);
            bus.replug(reader_id);
        } else {
            bus.replug_after_writes(reader_id, k);
        }
        const Outcome out = exchange(request);
        ASSERT_EQ(out.result, QIR_OK);
        Bytes echoed{0x00, 0x00};
        echoed.insert(echoed.end(), request.begin(), request.end());
        EXPECT_EQ(out.message, echoed);
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0], request);
        // k frames, the failed write, then all the frames again.
        EXPECT_EQ(bus.writes(reader_id) - writes_before, k + 1 + kFrames);
        EXPECT_NE(instance->table().write_channel(0), handle) << "reopened";
        handle = instance->table().write_channel(0);
    }
}

// The reopen and its resend are bounded: a second failure, in any frame of
// the resend, gives -65 and sends nothing more; a reader that goes away
// again during the resend never gets to answer a fragment.
TEST_F(LinkTest, ASecondFailureDuringTheResendGivesMinus65) {
    bus.with_reader(reader_id, [](ReaderModel& r) { r.add_unit(std::make_shared<EchoUnit>()); });
    link::Link& l = instance->link();
    Bytes request = counting(100);  // two frames
    request[0] = kEchoClass;
    struct Case {
        const char* what;
        int fail_after;  // good writes before the two failures
        int writes;      // attempts in all
    };
    for (const Case c : {Case{"the first frame fails twice", 0, 2},
                         Case{"the second frame fails, then the resend's first", 1, 3}}) {
        SCOPED_TRACE(c.what);
        clear_record();
        const int before = bus.writes(reader_id);
        if (c.fail_after > 0) bus.replug_after_writes(reader_id, c.fail_after);
        bus.fail_writes(reader_id, c.fail_after > 0 ? 1 : 2, c.fail_after > 0 ? 1 : 0);
        EXPECT_EQ(l.send_request(request.data(), 100, 0), -65);
        EXPECT_EQ(bus.writes(reader_id) - before, c.writes);
        EXPECT_TRUE(requests().empty()) << "no fragment reached the reader as a request";
    }
}

TEST_F(LinkTest, SendRequestToAnUnfilledSlotWritesNothing) {
    const Bytes request{0x31, 0x11};
    EXPECT_EQ(instance->link().send_request(request.data(), 2, 1), -34);
    EXPECT_EQ(instance->link().send_request(request.data(), 2, -1), -34);
    EXPECT_EQ(instance->link().io_device(), 0);
    EXPECT_TRUE(output_reports().empty());
}

TEST_F(LinkTest, ReopenNeverLetsTheReaderTouchAClosedChannel) {
    // Many reopens while the report reader is reading: with descriptor
    // numbers reused lowest-first, a read on a closed channel would show.
    std::uint8_t version[QIR_MAX_DATA];
    for (int i = 0; i < 100; ++i) {
        bus.fail_writes(reader_id, 1);
        ASSERT_EQ(kq_getver(handle, version), QIR_OK) << i;
        handle = instance->table().write_channel(0);
    }
    EXPECT_EQ(bus.reads_on_closed_channels(), 0);
    EXPECT_EQ(bus.open_channels(), 2);
}

TEST_F(LinkTest, UnplugAndReplugIntoTheSamePortKeepsThePortNumber) {
    std::uint8_t version[QIR_MAX_DATA];
    bus.unplug(reader_id);
    EXPECT_EQ(kq_getver(handle, version), QIR_E_WRITE) << "reopen finds no device";
    bus.replug(reader_id);
    // The channels stored after the failed reopen are invalid: the next write
    // fails, reopens, and goes through.
    EXPECT_EQ(kq_getver(handle, version), QIR_E_INVALID) << "the handle changed";
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kq_getver(h, version), QIR_OK);
    EXPECT_EQ(instance->table().count(), 1) << "no new slot";
}

TEST_F(LinkTest, ReplugUnderANewPathGetsANewPort) {
    bus.unplug(reader_id);
    bus.replug(reader_id, "sim:usb-2/reader0");
    EXPECT_GE(kq_init(101), 0);
    EXPECT_EQ(instance->table().count(), 2);
    EXPECT_LT(kq_init(100), 0) << "the old slot's reader is gone";
}

class TwoReaderTest : public SimReaderTest {
protected:
    void SetUp() override {
        SimReaderTest::SetUp();
        second = bus.add_reader("sim:usb-2/reader1");  // port 101, found by the next kq_init
    }
    std::size_t second = 0;
};

TEST_F(TwoReaderTest, FirstExchangeAfterADeviceSwitchIsAnsweredAtOnce) {
    // The report reader sits in a read on reader 0; switching must turn it
    // to reader 1 at once, not after its 2000 ms slice.
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t h1 = kq_init(101);
        ASSERT_GE(h1, 0) << "round " << round;
        const std::int32_t h0 = kq_init(100);
        ASSERT_GE(h0, 0) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    }
    EXPECT_EQ(instance->table().count(), 2);
    EXPECT_EQ(bus.with_reader(second, [](ReaderModel& r) { return r.requests().size(); }), 3u);
}

}  // namespace
}  // namespace qir::test
