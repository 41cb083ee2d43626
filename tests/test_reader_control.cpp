// Reader control exports against the simulated reader: the request bytes
// on the wire, results, out-parameters, and the reader's state afterwards.
#include <functional>
#include <vector>

#include "fixture.h"
#include "units/housekeeping.h"

namespace qir::test {
namespace {

using sim::Housekeeping;

using Call = std::function<std::int32_t(std::int32_t handle)>;

class ReaderControlTest : public SimReaderTest {
protected:
    // Every export of the family, with arguments the simulated reader takes.
    std::vector<Call> commands() {
        static constexpr std::uint8_t settings[11] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
        return {
            [this](std::int32_t h) { return kq_getver(h, version_out); },
            [](std::int32_t h) { return kq_baud(h, 1); },
            [](std::int32_t h) { return kq_reset(h); },
            [](std::int32_t h) { return kq_autofind(h); },
            [](std::int32_t h) { return kq_unautofind(h); },
            [](std::int32_t h) { return kq_beep(h, 1, 2, 3); },
            [](std::int32_t h) { return kq_beep_err(h, 1, 2, 3); },
            [](std::int32_t h) { return kq_led(h, 1, 0, 0); },
            [](std::int32_t h) { return kq_screen(h, 0, 1, 2); },
            [](std::int32_t h) { return kq_MagneticStripe_set(h, settings); },
        };
    }
    Housekeeping::State state() {
        return bus.with_reader(reader_id, [](sim::ReaderModel& r) {
            return r.find_unit<Housekeeping>()->state();
        });
    }

    std::uint8_t version_out[QIR_MAX_DATA] = {};  // for kq_getver in commands()
};

// A foreign-function caller that passes 8-bit arguments as full integers.
template <class... Wide, class F>
auto as_wide(F* f) {
    // As a foreign-function interface sees an export: an address, called
    // with the caller's own idea of the argument widths, in the exports'
    // calling convention.
    return reinterpret_cast<std::int32_t(QIR_CALL*)(std::int32_t, Wide...)>(
        reinterpret_cast<void (*)()>(f));
}

struct RequestCase {
    const char* what;
    std::function<std::int32_t(std::int32_t handle)> call;
    Bytes request;  // empty: nothing may be sent
    std::int32_t result;
};

TEST_F(ReaderControlTest, RequestsOnTheWire) {
    const std::uint8_t count_settings[11] = {1, 2, 4, 8, 16, 32, 64, 128, 3, 0, 0};
    const std::uint8_t seq_settings[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::uint8_t one_settings[11] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    const std::uint8_t zero8[11] = {9, 9, 9, 9, 9, 9, 9, 9, 0, 9, 9};
    const RequestCase cases[] = {
        {"baud 0", [](std::int32_t h) { return kq_baud(h, 0); }, {0x30, 0x01, 0x00}, QIR_OK},
        {"baud FF is the reader's to judge", [](std::int32_t h) { return kq_baud(h, 0xFF); },
         {0x30, 0x01, 0xFF}, QIR_READER_REFUSED},
        {"baud 0x1FF as a full integer",
         [](std::int32_t h) { return as_wide<std::uint32_t>(&kq_baud)(h, 0x1FF); },
         {0x30, 0x01, 0xFF}, QIR_READER_REFUSED},
        {"reset", [](std::int32_t h) { return kq_reset(h); }, {0x31, 0x12}, QIR_OK},
        {"autofind", [](std::int32_t h) { return kq_autofind(h); }, {0x31, 0x15, 0x01, 0x01},
         QIR_OK},
        {"unautofind", [](std::int32_t h) { return kq_unautofind(h); }, {0x31, 0x15, 0x02, 0x01},
         QIR_OK},
        {"beep", [](std::int32_t h) { return kq_beep(h, 0x01, 0x02, 0xFF); },
         {0x31, 0x13, 0x01, 0x02, 0xFF}, QIR_OK},
        {"error beep keeps the low nibble of third",
         [](std::int32_t h) { return kq_beep_err(h, 0x01, 0x02, 0xFF); },
         {0x31, 0x16, 0x01, 0x02, 0x0F}, QIR_OK},
        {"led 1 1", [](std::int32_t h) { return kq_led(h, 1, 1, 0x05); }, {0x31, 0x14, 0xC0, 0x05},
         QIR_OK},
        {"led 1 0", [](std::int32_t h) { return kq_led(h, 1, 0, 0x77); }, {0x31, 0x14, 0x40, 0x77},
         QIR_OK},
        {"led 0 1", [](std::int32_t h) { return kq_led(h, 0, 1, 0x00); }, {0x31, 0x14, 0x80, 0x00},
         QIR_OK},
        {"led 0 0", [](std::int32_t h) { return kq_led(h, 0, 0, 0x01); }, {0x31, 0x14, 0x00, 0x01},
         QIR_OK},
        {"led 2 2 looks like 0 0", [](std::int32_t h) { return kq_led(h, 2, 2, 0x01); },
         {0x31, 0x14, 0x00, 0x01}, QIR_OK},
        {"led 0x102 counts as 2",
         [](std::int32_t h) {
             return as_wide<std::uint32_t, std::uint32_t, std::uint32_t>(&kq_led)(h, 0x102, 1, 0);
         },
         {0x31, 0x14, 0x80, 0x00}, QIR_OK},
        {"led1 3", [](std::int32_t h) { return kq_led(h, 3, 0, 0); }, {}, QIR_E_INVALID},
        {"led2 FF", [](std::int32_t h) { return kq_led(h, 0, 0xFF, 0); }, {}, QIR_E_INVALID},
        {"screen, least significant byte first, screen_byte not sent",
         [](std::int32_t h) { return kq_screen(h, 0xAB, 0x12345678, 1); },
         {0x31, 0x15, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}, QIR_OK},
        {"screen with another screen_byte",
         [](std::int32_t h) { return kq_screen(h, 0x00, 0x12345678, 1); },
         {0x31, 0x15, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}, QIR_OK},
        {"stripe settings",
         [&](std::int32_t h) { return kq_MagneticStripe_set(h, count_settings); },
         {0x31, 0x20, 1, 2, 4, 8, 16, 32, 64, 128, 3, 0, 0, 0xFC}, QIR_OK},
        {"stripe check byte zero is sent",
         [&](std::int32_t h) { return kq_MagneticStripe_set(h, seq_settings); },
         {0x31, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x00}, QIR_OK},
        {"stripe all zero but byte 8",
         [&](std::int32_t h) { return kq_MagneticStripe_set(h, one_settings); },
         {0x31, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x01}, QIR_OK},
        {"stripe byte 8 zero", [&](std::int32_t h) { return kq_MagneticStripe_set(h, zero8); }, {},
         QIR_E_INVALID},
    };
    for (const RequestCase& c : cases) {
        clear_record();
        EXPECT_EQ(c.call(handle), c.result) << c.what;
        const auto sent = requests();
        if (c.request.empty()) {
            EXPECT_TRUE(output_reports().empty()) << c.what << ": nothing may be sent";
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0], c.request) << c.what;
        }
    }
}

TEST_F(ReaderControlTest, EveryExportChecksTheHandleFirstAndSendsNothing) {
    // Arguments the export itself refuses: the opening tests still come first.
    static constexpr std::uint8_t zero8[11] = {};
    std::vector<Call> calls = commands();
    calls.push_back([](std::int32_t h) { return kq_led(h, 3, 3, 0); });
    calls.push_back([](std::int32_t h) { return kq_MagneticStripe_set(h, zero8); });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        clear_record();
        EXPECT_EQ(calls[i](handle + 1), QIR_E_INVALID) << i;
        EXPECT_TRUE(output_reports().empty()) << i;
    }
    ASSERT_EQ(kq_exit(handle), QIR_OK);
    clear_record();
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i](handle), QIR_E_NO_READER) << i;
    EXPECT_TRUE(output_reports().empty());
}

TEST_F(ReaderControlTest, VersionCopiesTheDataBytesOnlyAndOnlyOnSuccess) {
    struct Case {
        Bytes answer;
        std::int32_t result;
        Bytes version_after;  // the first 5 bytes of a buffer of 0xEE
    };
    const Case cases[] = {
        {{0x00, 0x00}, QIR_OK, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {{0x00, 0x00, 0x41, 0x42, 0x43}, QIR_OK, {0x41, 0x42, 0x43, 0xEE, 0xEE}},
        {{0x00, 0x01}, QIR_READER_REFUSED, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {{0x00, 0x01, 0x41}, QIR_READER_REFUSED, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {{0x80, 0x00}, QIR_READER_REFUSED, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        std::uint8_t version[QIR_MAX_DATA];
        std::memset(version, 0xEE, sizeof version);
        answer_next(c.answer);
        EXPECT_EQ(kq_getver(handle, version), c.result);
        EXPECT_EQ(Bytes(version, version + 5), c.version_after);
    }
    std::uint8_t version[QIR_MAX_DATA] = {};
    silence_next();
    EXPECT_EQ(kq_getver(handle, version), QIR_E_TIMEOUT);
    EXPECT_EQ(version[0], 0);
}

TEST_F(ReaderControlTest, SilentReaderGivesMinus17FromEachCommand) {
    bus.with_reader(reader_id, [](sim::ReaderModel& r) { r.defaults.silent = true; });
    const std::uint8_t settings[11] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(kq_baud(handle, 1), QIR_E_TIMEOUT);
    EXPECT_EQ(kq_reset(handle), QIR_E_TIMEOUT);
    EXPECT_EQ(kq_autofind(handle), QIR_E_TIMEOUT);
    EXPECT_EQ(kq_beep(handle, 1, 1, 1), QIR_E_TIMEOUT);
    EXPECT_EQ(kq_MagneticStripe_set(handle, settings), QIR_E_TIMEOUT);
}

TEST_F(ReaderControlTest, AReaderRefusalIsReportedAs100ByEachCommand) {
    // Either status byte non-zero is a refusal, with or without data bytes.
    const Bytes refusals[] = {{0x01, 0x02}, {0x00, 0x80, 0x41}, {0x02, 0x00}};
    const std::vector<Call> calls = commands();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        for (const Bytes& answer : refusals) {
            answer_next(answer);
            EXPECT_EQ(calls[i](handle), QIR_READER_REFUSED) << "call " << i;
        }
        EXPECT_EQ(calls[i](handle), QIR_OK) << "call " << i << " once the reader agrees";
    }
}

TEST_F(ReaderControlTest, AFailedCheckSendsNothingAndLeavesTheNextAnswerAlone) {
    ASSERT_EQ(kq_reset(handle), QIR_OK);
    clear_record();
    EXPECT_EQ(kq_led(handle, 3, 0, 0), QIR_E_INVALID);
    EXPECT_TRUE(output_reports().empty());
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(version)), sim::Housekeeping::version_text);
}

TEST_F(ReaderControlTest, StripeFramesAlwaysCarryCheckByte0x11) {
    // The settings and their own check byte cancel out in the frame's XOR.
    std::uint8_t settings[11];
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 11; ++i) settings[i] = static_cast<std::uint8_t>(round * 37 + i * 101);
        settings[8] |= 1;
        clear_record();
        ASSERT_EQ(kq_MagneticStripe_set(handle, settings), QIR_OK);
        const auto reports = output_reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0][3], 14);
        EXPECT_EQ(reports[0][4 + 14], 0x11);
    }
    EXPECT_TRUE(state().stripe_configured);
    EXPECT_EQ(state().stripe_settings[0], settings[0]);
}

TEST_F(ReaderControlTest, TheReaderStateFollowsTheCommands) {
    ASSERT_EQ(kq_baud(handle, 5), QIR_OK);
    ASSERT_EQ(kq_autofind(handle), QIR_OK);
    ASSERT_EQ(kq_led(handle, 1, 2, 9), QIR_OK);
    ASSERT_EQ(kq_beep(handle, 3, 4, 5), QIR_OK);
    ASSERT_EQ(kq_screen(handle, 0, 0xDEADBEEF, 42), QIR_OK);
    Housekeeping::State s = state();
    EXPECT_EQ(s.baud_code, 5);
    EXPECT_TRUE(s.auto_search);
    EXPECT_EQ(s.led_bits, 0x40);
    EXPECT_EQ(s.led_param, 9);
    EXPECT_EQ(s.beep.count, 1);
    EXPECT_EQ(s.beep.third, 5);
    EXPECT_EQ(s.display[0], 0xDEADBEEFu);
    EXPECT_EQ(s.display[1], 42u);
    ASSERT_EQ(kq_unautofind(handle), QIR_OK);
    EXPECT_FALSE(state().auto_search);
    ASSERT_EQ(kq_autofind(handle), QIR_OK);
    ASSERT_EQ(kq_reset(handle), QIR_OK);
    s = state();
    EXPECT_EQ(s.resets, 1);
    EXPECT_FALSE(s.auto_search);
    EXPECT_EQ(s.led_bits, 0);
}

TEST(HousekeepingUnit, RefusesSettingsWithAWrongCheckByte) {
    Housekeeping unit;
    Bytes request{0x31, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x02};  // check byte should be 01
    EXPECT_NE(unit.handle(request)->status0, sim::status::ok);
    Bytes zero8{0x31, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};  // byte 8 zero
    EXPECT_NE(unit.handle(zero8)->status0, sim::status::ok);
    EXPECT_FALSE(unit.state().stripe_configured);
    request[13] = 0x01;
    EXPECT_EQ(unit.handle(request)->status0, sim::status::ok);
    EXPECT_TRUE(unit.state().stripe_configured);
}

}  // namespace
}  // namespace qir::test
