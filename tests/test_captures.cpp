// Captured sessions as regression tests: tests/captures/ holds, per case, a
// capture made with the simulated reader (NAME.pcapng) and the results of
// the calls that made it (NAME.txt). Each is replayed here through the
// replay backend with the same calls: the results must be the recorded
// ones, and every recorded request must be sent, none differ.
//
// QIR_WRITE_CAPTURES=1 makes the captures and result files afresh from the
// simulated reader (after a change that alters the bytes on the wire); a
// case marked as not simulated (a capture a user sent) is kept as it is.
//
// Then the replay's own rules: a changed request stops the replay with the
// recorded and sent bytes, the lenient mode skips, unsent requests are
// reported, a masked capture replays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "capture/session.h"
#include "fixture.h"
#include "hex_line.h"
#include "link/capture_platform.h"
#include "replay.h"
#include "standard_reader.h"

namespace qir::test {
namespace {

using Lines = std::vector<std::string>;

// "name result" and, on success, the bytes the call returned.
std::string line(const char* name, int result, const std::uint8_t* data = nullptr, std::size_t n = 0) {
    std::string s = std::string(name) + " " + std::to_string(result);
    if (result == QIR_OK && data && n) s += " " + hex(data, n);
    return s;
}

struct Case {
    const char* name;
    bool timing;  // replayed with the recorded delays
    // How the simulated reader was set up for the recording, after kq_init;
    // a case whose capture came from elsewhere (a user's) has none and is
    // never recorded afresh.
    std::function<void(sim::SimPlatform&, std::size_t)> faults;
    std::function<void(std::int32_t, Lines&)> calls;  // after kq_init(100)
    bool simulated = true;  // false: a capture from elsewhere, never made afresh
};

void reader_control(std::int32_t h, Lines& out) {
    std::uint8_t version[QIR_MAX_DATA] = {};
    const int r = kq_getver(h, version);
    out.push_back(line("kq_getver", r, version, std::strlen(reinterpret_cast<char*>(version))));
    out.push_back(line("kq_baud", kq_baud(h, 3)));
    out.push_back(line("kq_reset", kq_reset(h)));
    out.push_back(line("kq_autofind", kq_autofind(h)));
    out.push_back(line("kq_unautofind", kq_unautofind(h)));
    out.push_back(line("kq_beep", kq_beep(h, 1, 2, 3)));
    out.push_back(line("kq_beep_err", kq_beep_err(h, 1, 1, 2)));
    out.push_back(line("kq_led", kq_led(h, 1, 0, 5)));
    out.push_back(line("kq_screen", kq_screen(h, 0, 0x01020304, 0x0A0B0C0D)));
    const std::uint8_t stripe[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    out.push_back(line("kq_MagneticStripe_set", kq_MagneticStripe_set(h, stripe)));
}

// The sample memory card in slot 1: type 3, password "123456".
const std::uint8_t kPassword[6] = {'1', '2', '3', '4', '5', '6'};
void memory_card_open(std::int32_t h, Lines& out) {
    out.push_back(line("kq_ic_type", kq_ic_type(h, 1, 3)));
    out.push_back(line("kq_ic_authentication_pass", kq_ic_authentication_pass(h, 1, 6, kPassword)));
}

void card_slots(std::int32_t h, Lines& out) {
    std::uint8_t n = 0, buf[QIR_MAX_DATA] = {};
    int r = kq_ic_poweron(h, 0, 0, &n, buf);
    out.push_back(line("kq_ic_poweron", r, buf, n));
    const std::uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xF0, 0x71, 0x69, 0x72, 0x2E, 0x41, 0x50, 0x50};
    std::int32_t reply_length = 0;
    r = kq_apdu(h, 0, sizeof select, select, &reply_length, buf);
    out.push_back(line("kq_apdu", r, buf, static_cast<std::size_t>(std::max(reply_length, 0))));
    out.push_back(line("kq_ic_poweroff", kq_ic_poweroff(h, 0)));
    r = kq_rf_active(h, 0x0052, &n, buf);
    out.push_back(line("kq_rf_active", r, buf, n));
    out.push_back(line("kq_rf_halt", kq_rf_halt(h, 0x1234)));
    out.push_back(line("kq_ic_type", kq_ic_type(h, 1, 3)));
    out.push_back(line("kq_ic_authentication_pass", kq_ic_authentication_pass(h, 1, 6, kPassword)));
    const std::uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
    out.push_back(line("kq_ic_write", kq_ic_write(h, 1, 0x40, sizeof bytes, bytes)));
    r = kq_ic_read(h, 1, 0x40, 4, buf);
    out.push_back(line("kq_ic_read", r, buf, 4));
    r = kq_id_card(h, buf, &n);
    out.push_back(line("kq_id_card", r, buf, n));
}

void m1(std::int32_t h, Lines& out) {
    std::uint8_t n = 0, buf[QIR_MAX_DATA] = {};
    int r = kq_m1_active(h, 0x0052, &n, buf);
    out.push_back(line("kq_m1_active", r, buf, n));
    out.push_back(line("kq_m1_type", kq_m1_type(h, 0)));
    const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    out.push_back(line("kq_m1_authentication_pass", kq_m1_authentication_pass(h, 4, 0, key)));
    const std::uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    out.push_back(line("kq_m1_write", kq_m1_write(h, 4, 16, block)));
    r = kq_m1_read(h, 4, &n, buf);
    out.push_back(line("kq_m1_read", r, buf, n));
    out.push_back(line("kq_m1_writeval", kq_m1_writeval(h, 6, 1000)));
    out.push_back(line("kq_m1_increment", kq_m1_increment(h, 6, 25)));
    out.push_back(line("kq_m1_decrement", kq_m1_decrement(h, 6, 5)));
    std::int32_t value = 0;
    r = kq_m1_readval(h, 6, &value);
    out.push_back(line("kq_m1_readval", r) + (r == QIR_OK ? " " + std::to_string(value) : ""));
    out.push_back(line("kq_m1_changeb3", kq_m1_changeb3(h, 1, key, 0xFF, 0x07, 0x80, 0x69, key)));
    out.push_back(line("kq_m1_read", kq_m1_read(h, 8, &n, buf)));  // not authenticated: refused
}

const Case kCases[] = {
    {"opening", false, nullptr,
     [](std::int32_t h, Lines& out) {
         out.push_back(line("kq_exit", kq_exit(h)));
         out.push_back(line("kq_init", kq_init(100) >= 0 ? 0 : -1));
         out.push_back(line("kq_init 101", kq_init(101)));
     }},
    {"reader_control", false, nullptr, reader_control},
    {"card_slots", false, nullptr, card_slots},
    {"m1", false, nullptr, m1},
    // The first answer comes after the caller gave up, behind the version
    // request with which the link gets back in step before the next call:
    // that call must not take it for its own.
    {"late_answer", true,
     [](sim::SimPlatform& bus, std::size_t id) {
         bus.with_reader(id, [](sim::ReaderModel& r) {
             sim::Reply late;
             late.delay = kFastTimeouts.standard + std::chrono::milliseconds(100);
             r.script(late);
         });
     },
     [](std::int32_t h, Lines& out) {
         std::uint8_t n = 0, buf[QIR_MAX_DATA] = {};
         out.push_back(line("kq_m1_read", kq_m1_read(h, 0, &n, buf)));
         std::uint8_t version[QIR_MAX_DATA] = {};
         const int v = kq_getver(h, version);
         out.push_back(line("kq_getver", v, version, std::strlen(reinterpret_cast<char*>(version))));
         out.push_back(line("kq_m1_read", kq_m1_read(h, 0, &n, buf)));
     }},
    // 1024 bytes come back in 18 frames of 59 bytes and one of 21.
    {"long_answer", false, nullptr,
     [](std::int32_t h, Lines& out) {
         memory_card_open(h, out);
         std::vector<std::uint8_t> buf(1024);
         const int r = kq_ic_read(h, 1, 0, 1024, buf.data());
         out.push_back(line("kq_ic_read 1024", r, buf.data(), buf.size()));
     }},
    // A frame with a wrong check byte before an answer: dropped, the answer
    // still taken.
    {"bad_check", false,
     [](sim::SimPlatform& bus, std::size_t id) {
         bus.with_reader(id, [](sim::ReaderModel& r) {
             sim::Reply reply;
             reply.corrupt_frames_before = 1;
             r.script(reply);
         });
     },
     [](std::int32_t h, Lines& out) {
         std::uint8_t version[QIR_MAX_DATA] = {};
         const int v = kq_getver(h, version);
         out.push_back(line("kq_getver", v, version, std::strlen(reinterpret_cast<char*>(version))));
     }},
    // The reader goes away and comes back between the two frames of one
    // request: the second frame's write fails, the channels are opened
    // again and the frame is written once more.
    {"replug", false,
     [](sim::SimPlatform& bus, std::size_t id) { bus.fail_writes(id, 1, 4); },
     [](std::int32_t h, Lines& out) {
         std::uint8_t version[QIR_MAX_DATA] = {};
         out.push_back(line("kq_getver", kq_getver(h, version)));
         memory_card_open(h, out);
         std::vector<std::uint8_t> bytes(100, 0x5A);
         const int w = kq_ic_write(h, 1, 0, 100, bytes.data());
         out.push_back(line("kq_ic_write 100", w));
         const std::int32_t again = kq_init(100);
         out.push_back(line("kq_init", again >= 0 ? 0 : again));
         std::vector<std::uint8_t> back(100);
         out.push_back(line("kq_ic_read 100", kq_ic_read(again, 1, 0, 100, back.data()), back.data(), 100));
     }},
};

std::string dir() { return QIR_CAPTURES_DIR; }

Lines read_lines(const std::string& path) {
    std::ifstream in(path);
    Lines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Runs the case's calls over `platform`; their result lines.
// `after_init` runs between kq_init and the calls (the faults of a recording).
Lines run_calls(link::Platform& platform, const Case& c, const std::function<void()>& after_init = {}) {
    link::Instance instance(platform, kFastTimeouts);
    link::ScopedInstance scope(instance);
    Lines out;
    const std::int32_t h = kq_init(100);
    out.push_back(line("kq_init", h >= 0 ? 0 : h));
    if (after_init) after_init();
    if (h >= 0) c.calls(h, out);
    return out;
}

// Records the case over the simulated reader into `path`; its result lines.
Lines record(const Case& c, const std::string& path, bool keep_secrets = true) {
    sim::SimPlatform bus;
    sim::SimDevice reader;
    reader.path = "sim:usb-1/reader0";
    reader.reader = sim::make_standard_reader();
    const std::size_t id = bus.add(std::move(reader));
    capture::SessionWriter writer;
    EXPECT_TRUE(writer.open(path, keep_secrets)) << writer.error();
    link::CapturePlatform capturing(bus, writer);
    return run_calls(capturing, c, [&] {
        if (c.faults) c.faults(bus, id);
    });
}

struct Replayed {
    Lines results;
    Lines log;
    std::vector<std::string> unsent;
};
Replayed replay(const Case& c, const std::string& path, bool lenient = false) {
    Replayed r;
    sim::ReplayOptions options;
    options.timing = c.timing;
    options.lenient = lenient;
    options.log = [&](const std::string& s) { r.log.push_back(s); };
    std::string error;
    auto replay = sim::make_replay_platform(path, options, error);
    if (!replay.platform) {
        ADD_FAILURE() << error;
        return r;
    }
    r.results = run_calls(*replay.platform, c);
    r.unsent = replay.platform->with_reader(0, [&](sim::ReaderModel&) { return replay.model->finish(); });
    return r;
}

std::string joined(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(CaptureReplay, EveryCaptureOfTheTreeReplaysWithItsRecordedResults) {
    const bool write = std::getenv("QIR_WRITE_CAPTURES") && std::string(std::getenv("QIR_WRITE_CAPTURES")) == "1";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string capture = dir() + "/" + c.name + ".pcapng";
        const std::string results = dir() + "/" + c.name + ".txt";
        if (write && c.simulated) {
            const Lines made = record(c, capture);
            std::ofstream(results) << joined(made);
        }
        const Lines expected = read_lines(results);
        ASSERT_FALSE(expected.empty()) << results << " is missing";
        const Replayed r = replay(c, capture);
        EXPECT_EQ(joined(r.results), joined(expected));
        EXPECT_TRUE(r.log.empty()) << joined(r.log);
        EXPECT_TRUE(r.unsent.empty()) << joined(r.unsent);
    }
}

// The faults show in the captures: a failed write, an answer in many
// segments, a late answer past the next request.
TEST(CaptureReplay, TheFaultCapturesHoldTheirFaults) {
    std::string error;
    capture::Session s;
    ASSERT_TRUE(capture::read_session(dir() + "/replug.pcapng", s, error)) << error;
    EXPECT_EQ(std::count_if(s.reports.begin(), s.reports.end(), [](auto& r) { return r.failed; }), 1);
    ASSERT_TRUE(capture::read_session(dir() + "/long_answer.pcapng", s, error)) << error;
    EXPECT_EQ(std::count_if(s.reports.begin(), s.reports.end(),
                            [](auto& r) { return !r.request && r.bytes[1] != 0 && r.bytes[2] == 59; }),
              17);
    ASSERT_TRUE(capture::read_session(dir() + "/late_answer.pcapng", s, error)) << error;
    // the request that timed out, the version request that gets the link
    // back in step, then the late answer
    std::vector<bool> kinds;
    for (auto& r : s.reports) kinds.push_back(r.request);
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_TRUE(kinds[2] && kinds[3] && !kinds[4]) << "the late answer comes after the next request";
}

TEST(CaptureReplay, AChangedRequestStopsTheReplayNamingBothAndTheOffset) {
    const Case& m1_case = kCases[3];
    const std::string capture = dir() + "/m1.pcapng";
    Case changed = m1_case;
    changed.calls = [](std::int32_t h, Lines& out) {
        std::uint8_t n = 0, buf[QIR_MAX_DATA] = {};
        out.push_back(line("kq_m1_active", kq_m1_active(h, 0x0052, &n, buf)));
        out.push_back(line("kq_m1_type", kq_m1_type(h, 1)));  // recorded: type 0
        out.push_back(line("kq_m1_read", kq_m1_read(h, 4, &n, buf)));
    };
    Replayed strict = replay(changed, capture);
    ASSERT_EQ(strict.results.size(), 4u);
    EXPECT_EQ(strict.results[2], "kq_m1_type -65");
    EXPECT_EQ(strict.results[3], "kq_m1_read -65");  // stopped: every later write fails
    ASSERT_EQ(strict.log.size() >= 1, true);
    EXPECT_EQ(strict.log[0],
              "replay stopped: the request sent differs from recorded request 3 of 12 (capture block at "
              "offset " + strict.log[0].substr(strict.log[0].find("offset ") + 7,
                                               strict.log[0].find(')') - strict.log[0].find("offset ") - 7) +
                  ") at byte 2: recorded 32 4A 00, sent 32 4A 01");
    EXPECT_FALSE(strict.unsent.empty());

    // Lenient: the differing request is skipped unanswered (a timeout), the
    // next one matches a later recorded request, the ones between are
    // reported as never sent.
    Replayed lenient = replay(changed, capture, true);
    ASSERT_EQ(lenient.results.size(), 4u);
    EXPECT_EQ(lenient.results[2], "kq_m1_type -17");
    EXPECT_NE(lenient.log[0].find("no later recorded request matches: skipped, unanswered"), std::string::npos)
        << joined(lenient.log);
    EXPECT_NE(joined(lenient.log).find("recorded requests 3 to 5 skipped, it matches recorded request 6"),
              std::string::npos)
        << joined(lenient.log);
    EXPECT_EQ(lenient.results[3], "kq_m1_read 0");  // answered as recorded
    EXPECT_NE(joined(lenient.unsent).find("recorded request 3 of 12"), std::string::npos) << joined(lenient.unsent);
}

TEST(CaptureReplay, KeysAndPasswordsAreMaskedAndTheMaskedCaptureReplays) {
    const std::string path = ::testing::TempDir() + "qir_masked.pcapng";
    for (const Case* c : {&kCases[2], &kCases[3]}) {
        SCOPED_TRACE(c->name);
        const Lines made = record(*c, path, false);
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const auto has = [&](std::initializer_list<int> b) {
            std::string needle;
            for (int x : b) needle += static_cast<char>(x);
            return bytes.find(needle) != std::string::npos;
        };
        if (c == &kCases[2]) {  // the password 31 32 33 34 35 36
            EXPECT_FALSE(has({0x32, 0x34, 0x01, 0x06, 0x31, 0x32, 0x33}));
            EXPECT_TRUE(has({0x32, 0x34, 0x01, 0x06, 0, 0, 0, 0, 0, 0}));
        } else {  // key FF..FF in the authentication and in both keys of the trailer write
            EXPECT_FALSE(has({0x32, 0x42, 0x04, 0x00, 0xFF, 0xFF}));
            EXPECT_TRUE(has({0x32, 0x42, 0x04, 0x00, 0, 0, 0, 0, 0, 0}));
            EXPECT_TRUE(has({0x32, 0x44, 0x07, 0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0, 0, 0, 0, 0, 0}));
        }
        capture::Session s;
        std::string error;
        ASSERT_TRUE(capture::read_session(path, s, error)) << error;
        const Replayed r = replay(*c, path);
        EXPECT_EQ(joined(r.results), joined(made));
        EXPECT_TRUE(r.log.empty()) << joined(r.log);
    }
    std::remove(path.c_str());
}

TEST(CaptureReplay, BadCapturesGiveAnErrorWithTheBlockOffset) {
    const std::string path = ::testing::TempDir() + "qir_bad.pcapng";
    // A valid file with only the descriptor exchange: no report of the reader.
    {
        capture::SessionWriter w;
        ASSERT_TRUE(w.open(path, false));
        w.open_device("sim:1", 0x1212, 0x1212);
    }
    std::string error;
    auto r = sim::make_replay_platform(path, {}, error);
    EXPECT_FALSE(r.platform);
    EXPECT_EQ(error, path + ": no report of a reader among its 4 packets (the last block at offset 368)");
    // A truncated one.
    std::filesystem::resize_file(path, 300);
    r = sim::make_replay_platform(path, {}, error);
    EXPECT_FALSE(r.platform);
    EXPECT_EQ(error.rfind(path + ": offset 272: truncated block of type 0x00000006", 0), 0u) << error;
    std::remove(path.c_str());
}

// A capture as usbmon makes it of a whole bus: a keyboard beside the reader,
// the reader's OUT endpoint 0x02 and IN 0x83, empty and cancelled IN
// completions, and the descriptor exchange of the reader or none.
TEST(CaptureReplay, AUsbmonCaptureOfABusGivesTheReadersReportsOnly) {
    using capture::UsbmonHeader;
    const std::string path = ::testing::TempDir() + "qir_usbmon.pcapng";
    const auto make = [&](bool descriptors) {
        capture::PcapngWriter w;
        EXPECT_TRUE(w.open(path));
        std::uint64_t id = 100;
        const auto ev = [&](std::uint8_t device, std::uint8_t type, std::uint8_t transfer,
                            std::uint8_t endpoint, std::int32_t status, const Bytes& data,
                            std::array<std::uint8_t, 8> setup = {}, bool has_setup = false) {
            UsbmonHeader h;
            h.id = id;
            h.type = type;
            h.transfer_type = transfer;
            h.endpoint = endpoint;
            h.device = device;
            h.bus = 3;
            h.flag_setup = has_setup ? 0 : '-';
            h.status = status;
            h.urb_len = static_cast<std::uint32_t>(data.size());
            h.len_cap = static_cast<std::uint32_t>(data.size());
            h.setup = setup;
            EXPECT_TRUE(w.write_event(h, data));
        };
        const auto frame = [](Bytes payload, std::uint8_t flag = 0) {
            Bytes r(64, 0);
            r[0] = 0x02;
            r[1] = flag;
            r[2] = static_cast<std::uint8_t>(payload.size());
            std::uint8_t x = 0;
            for (std::size_t i = 0; i < payload.size(); ++i) x = static_cast<std::uint8_t>(x ^ (r[3 + i] = payload[i]));
            r[3 + payload.size()] = x;
            r[4 + payload.size()] = 0x03;
            return r;
        };
        if (descriptors) {
            for (auto [device, vid] : {std::pair{2, 0x046D}, {7, 0x1212}}) {
                ++id;
                ev(static_cast<std::uint8_t>(device), 'S', 2, 0x80, -115, {}, {0x80, 6, 0, 1, 0, 0, 18, 0}, true);
                Bytes d = {18, 1, 0, 2, 0, 0, 0, 64, static_cast<std::uint8_t>(vid),
                           static_cast<std::uint8_t>(vid >> 8), 0x12, 0x12, 0, 1, 0, 0, 0, 1};
                if (device == 2) d[10] = 0x77;
                ev(static_cast<std::uint8_t>(device), 'C', 2, 0x80, 0, d);
            }
        }
        ++id;
        ev(2, 'C', 1, 0x81, 0, Bytes(8, 0x02));  // a keystroke; its bytes even start like a frame
        ++id;
        ev(7, 'S', 1, 0x02, -115, frame({0x31, 0x11}));
        ev(7, 'C', 1, 0x02, 0, {});
        ++id;
        ev(7, 'S', 1, 0x83, -115, {});
        ev(7, 'C', 1, 0x83, 0, {});  // empty: skipped
        ++id;
        ev(7, 'C', 1, 0x83, 0, frame({0, 0, 0x41}, 0x80));
        ++id;
        ev(7, 'C', 1, 0x83, 0, frame({0x42}));
        ++id;
        ev(7, 'S', 1, 0x02, -115, frame({0x31, 0x12}));
        ev(7, 'C', 1, 0x02, -71, {});  // a write that failed on the wire
        ++id;
        ev(7, 'C', 1, 0x83, -2, Bytes(64, 0));  // the close: skipped
        EXPECT_TRUE(w.close());
    };
    for (bool descriptors : {true, false}) {
        SCOPED_TRACE(descriptors ? "with descriptors" : "without");
        make(descriptors);
        capture::Session s;
        std::string error;
        ASSERT_TRUE(capture::read_session(path, s, error)) << error;
        EXPECT_EQ(s.have_descriptor, descriptors);
        ASSERT_EQ(s.reports.size(), 4u);
        EXPECT_TRUE(s.reports[0].request && !s.reports[0].failed);
        EXPECT_EQ(s.reports[0].bytes[3], 0x31);
        EXPECT_FALSE(s.reports[1].request);
        EXPECT_EQ(s.reports[1].bytes[5], 0x41);
        EXPECT_EQ(s.reports[2].bytes[3], 0x42);
        EXPECT_TRUE(s.reports[3].request && s.reports[3].failed);
    }
    // Only the keyboard: no report of a reader.
    {
        capture::PcapngWriter w;
        ASSERT_TRUE(w.open(path));
        capture::UsbmonHeader h;
        h.type = 'C';
        h.transfer_type = 1;
        h.endpoint = 0x81;
        h.device = 2;
        h.len_cap = 8;
        ASSERT_TRUE(w.write_event(h, Bytes(8, 0x04)));
    }
    capture::Session s;
    std::string error;
    EXPECT_FALSE(capture::read_session(path, s, error));
    EXPECT_EQ(error, path + ": no report of a reader among its 1 packets (the last block at offset 60)");
    std::remove(path.c_str());
}

}  // namespace
}  // namespace qir::test
