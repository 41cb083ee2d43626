// The card-slot exports on the wire: request bytes, argument refusals, and
// what the copy-outs leave in the caller's buffers.
#include <array>
#include <functional>

#include "card_slots_fixture.h"

namespace qir::test {
namespace {

// Any single 0xA5 proves little in a long answer, because ok_with() itself produces it as data
// byte 164 (164 + 1 = 0xA5). A check for "nothing written" therefore looks at the whole buffer and
// both counts.
constexpr std::uint8_t kUntouched = 0xA5;

// Out-parameters of every export, filled with a marker before each call.
struct Outs {
    // An export takes at most one of the two counts: kq_apdu the 32-bit one, the other copy-outs
    // the 8-bit one. The count it does not take must keep its marker too.
    std::uint8_t length8 = kUntouched;
    std::int32_t length32 = -7;
    // One byte longer than QIR_MAX_DATA, so that expect_data() can still look at the byte behind a
    // full-length answer without leaving the array.
    std::array<std::uint8_t, QIR_MAX_DATA + 1> buffer;
    Outs() { buffer.fill(kUntouched); }
    // True only if both counts and every buffer byte still hold their markers. A call that stores
    // a value equal to the marker goes unnoticed.
    bool untouched() const {
        for (auto b : buffer)
            if (b != kUntouched) return false;
        return length8 == kUntouched && length32 == -7;
    }
};

using Call = std::function<std::int32_t(std::int32_t handle, Outs&)>;

// 261 bytes is the longest APDU accepted; those after the first four are zero. The refusal cases
// claim 262 and 300 bytes, more than the array holds, so they rely on the refusal coming before
// the data is read.
const std::uint8_t kApdu[261] = {0x00, 0xA4, 0x04, 0x00};
// One byte more than the 6 a password may have, so the refused length of 7 is backed by real data.
const std::uint8_t kPassword[7] = {1, 2, 3, 4, 5, 6, 7};
const std::uint8_t kWriteData[300] = {0xD1, 0xD2, 0xD3};

// Builds an answer of two zero status bytes, which mean success, followed by data counting 1, 2, 3
// and so on. The values wrap at 256: data byte 255 is 0, and the last of 300 is 44. expect_data()
// uses the same formula, so the two must change together.
Bytes ok_with(std::size_t data_bytes) {
    Bytes m{0x00, 0x00};
    for (std::size_t i = 0; i < data_bytes; ++i) m.push_back(static_cast<std::uint8_t>(i + 1));
    return m;
}

struct RequestCase {
    const char* name;
    Call call;
    // The request as a whole, without the framing of the reports that carry it.
    Bytes request;
};

TEST_F(CardSlotsTest, EveryExportSendsItsRequestBytes) {
    // The byte order is fixed per command, not shared: 0x1234 travels as 34 12 for rf_active but
    // as 12 34 for rf_halt. A read of 16 at 0x120 sends the slot, then 20 01, then 10 00. The
    // password has a one-byte length, and the APDU has none, so its length follows from the size
    // of the request.
    const RequestCase cases[] = {
        {"poweron: parameter LSB first, slot last",
         [](auto h, Outs& o) { return kq_ic_poweron(h, 0x1234, 1, &o.length8, o.buffer.data()); },
         {0x32, 0x22, 0x34, 0x12, 0x01}},
        {"poweron slot 31",
         [](auto h, Outs& o) { return kq_ic_poweron(h, 0, 31, &o.length8, o.buffer.data()); },
         {0x32, 0x22, 0x00, 0x00, 0x1F}},
        {"poweroff slot 31", [](auto h, Outs&) { return kq_ic_poweroff(h, 31); }, {0x32, 0x23, 0x1F}},
        {"rf_active: LSB first",
         [](auto h, Outs& o) { return kq_rf_active(h, 0x1234, &o.length8, o.buffer.data()); },
         {0x32, 0x24, 0x34, 0x12}},
        {"rf_halt: MSB first", [](auto h, Outs&) { return kq_rf_halt(h, 0x1234); }, {0x32, 0x25, 0x12, 0x34}},
        {"apdu of 0 bytes",
         [](auto h, Outs& o) { return kq_apdu(h, 7, 0, kApdu, &o.length32, o.buffer.data()); },
         {0x32, 0x26, 0x07}},
        {"apdu slot 31",
         [](auto h, Outs& o) { return kq_apdu(h, 31, 4, kApdu, &o.length32, o.buffer.data()); },
         {0x32, 0x26, 0x1F, 0x00, 0xA4, 0x04, 0x00}},
        {"apdu slot 255",
         [](auto h, Outs& o) { return kq_apdu(h, 255, 4, kApdu, &o.length32, o.buffer.data()); },
         {0x32, 0x26, 0xFF, 0x00, 0xA4, 0x04, 0x00}},
        {"ic_type slot 0 type 9", [](auto h, Outs&) { return kq_ic_type(h, 0, 9); }, {0x32, 0x31, 0x00, 0x09}},
        {"password of 0 bytes",
         [](auto h, Outs&) { return kq_ic_authentication_pass(h, 3, 0, kPassword); },
         {0x32, 0x34, 0x03, 0x00}},
        {"password of 6 bytes",
         [](auto h, Outs&) { return kq_ic_authentication_pass(h, 31, 6, kPassword); },
         {0x32, 0x34, 0x1F, 0x06, 1, 2, 3, 4, 5, 6}},
        {"read 16 at 0x120",
         [](auto h, Outs& o) { return kq_ic_read(h, 0, 0x120, 16, o.buffer.data()); },
         {0x32, 0x35, 0x00, 0x20, 0x01, 0x10, 0x00}},
        {"read 0 bytes",
         [](auto h, Outs& o) { return kq_ic_read(h, 31, 0xBEEF, 0, o.buffer.data()); },
         {0x32, 0x35, 0x1F, 0xEF, 0xBE, 0x00, 0x00}},
        {"write 3 bytes at 0x10",
         [](auto h, Outs&) { return kq_ic_write(h, 2, 0x10, 3, kWriteData); },
         {0x32, 0x36, 0x02, 0x10, 0x00, 0x03, 0x00, 0xD1, 0xD2, 0xD3}},
        {"write 0 bytes: the header alone",
         [](auto h, Outs&) { return kq_ic_write(h, 31, 0x1234, 0, kWriteData); },
         {0x32, 0x36, 0x1F, 0x34, 0x12, 0x00, 0x00}},
        {"identity card", [](auto h, Outs& o) { return kq_id_card(h, o.buffer.data(), &o.length8); },
         {0x34, 0xB0, 0x00}},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the requests of earlier cases would still be on record and the count of one
        // below would fail from the second case on.
        clear_record();
        // The read case asks for 16 bytes and would be refused with fewer, so every case gets 16.
        // The calls that return no data succeed with them as well.
        answer_next(ok_with(16));
        Outs outs;
        EXPECT_EQ(c.call(handle, outs), QIR_OK);
        const auto sent = requests();
        // Must be an ASSERT, since the next check indexes sent[0]. When it fails it ends the whole
        // test, and the remaining cases do not run.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.request);
    }
}

struct RefusalCase {
    const char* name;
    Call call;
    std::int32_t result;
};

// No answer is prepared, because a refused call must return before it reaches the reader.
TEST_F(CardSlotsTest, RefusedArgumentsSendNothingAndTouchNothing) {
    // Cases with two bad arguments pin the order of the tests: slot before length. The big lengths
    // catch narrowing and wrap-around: 0x10000 cut to 16 bits would pass as 0, 65530 plus the 7
    // header bytes is 65537 and so one over 65536, and 0xFFFFFFFF + 7 wraps to 6 in 32 bits. For
    // an APDU slot 255 is valid while 32 and 254 are not, which is why its -1 length is tried with
    // 255.
    const RefusalCase cases[] = {
        {"poweron slot 32", [](auto h, Outs& o) { return kq_ic_poweron(h, 0, 32, &o.length8, o.buffer.data()); }, QIR_E_INVALID},
        {"poweron slot 255", [](auto h, Outs& o) { return kq_ic_poweron(h, 0, 255, &o.length8, o.buffer.data()); }, QIR_E_INVALID},
        {"poweroff slot 32", [](auto h, Outs&) { return kq_ic_poweroff(h, 32); }, QIR_E_INVALID},
        {"poweroff slot 255", [](auto h, Outs&) { return kq_ic_poweroff(h, 255); }, QIR_E_INVALID},
        {"apdu slot 32", [](auto h, Outs& o) { return kq_apdu(h, 32, 4, kApdu, &o.length32, o.buffer.data()); }, QIR_E_INVALID},
        {"apdu slot 254", [](auto h, Outs& o) { return kq_apdu(h, 254, 4, kApdu, &o.length32, o.buffer.data()); }, QIR_E_INVALID},
        {"apdu of 262 bytes", [](auto h, Outs& o) { return kq_apdu(h, 0, 262, kApdu, &o.length32, o.buffer.data()); }, QIR_E_LENGTH},
        {"apdu of -1 bytes", [](auto h, Outs& o) { return kq_apdu(h, 255, -1, kApdu, &o.length32, o.buffer.data()); }, QIR_E_LENGTH},
        {"apdu slot 40 and 300 bytes: the slot first",
         [](auto h, Outs& o) { return kq_apdu(h, 40, 300, kApdu, &o.length32, o.buffer.data()); }, QIR_E_INVALID},
        {"ic_type slot 32", [](auto h, Outs&) { return kq_ic_type(h, 32, 0); }, QIR_E_INVALID},
        {"ic_type type 10", [](auto h, Outs&) { return kq_ic_type(h, 0, 10); }, QIR_E_INVALID},
        {"password slot 32", [](auto h, Outs&) { return kq_ic_authentication_pass(h, 32, 6, kPassword); }, QIR_E_INVALID},
        {"password of 7 bytes", [](auto h, Outs&) { return kq_ic_authentication_pass(h, 0, 7, kPassword); }, QIR_E_LENGTH},
        {"password slot 32 and 7 bytes: the slot first",
         [](auto h, Outs&) { return kq_ic_authentication_pass(h, 32, 7, kPassword); }, QIR_E_INVALID},
        {"read slot 32", [](auto h, Outs& o) { return kq_ic_read(h, 32, 0, 16, o.buffer.data()); }, QIR_E_INVALID},
        {"read slot 255", [](auto h, Outs& o) { return kq_ic_read(h, 255, 0, 16, o.buffer.data()); }, QIR_E_INVALID},
        {"read of 1081 bytes", [](auto h, Outs& o) { return kq_ic_read(h, 0, 0, 1081, o.buffer.data()); }, QIR_E_LENGTH},
        {"read of 0x10000 bytes (low 16 bits 0)",
         [](auto h, Outs& o) { return kq_ic_read(h, 0, 0, 0x10000, o.buffer.data()); }, QIR_E_LENGTH},
        {"write slot 32", [](auto h, Outs&) { return kq_ic_write(h, 32, 0, 3, kWriteData); }, QIR_E_INVALID},
        {"write of 65530 bytes", [](auto h, Outs&) { return kq_ic_write(h, 0, 0, 65530, kWriteData); }, QIR_E_LENGTH},
        {"write of 0xFFFFFFFF bytes", [](auto h, Outs&) { return kq_ic_write(h, 0, 0, 0xFFFFFFFFu, kWriteData); }, QIR_E_LENGTH},
        {"wrong handle before any argument",
         [](auto h, Outs& o) { return kq_apdu(h + 1, 40, 300, kApdu, &o.length32, o.buffer.data()); }, QIR_E_INVALID},
        {"wrong handle, identity card", [](auto h, Outs& o) { return kq_id_card(h + 1, o.buffer.data(), &o.length8); }, QIR_E_INVALID},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outs outs;
        EXPECT_EQ(c.call(handle, outs), c.result);
        // The record is not cleared between cases, so a request sent by one case also fails the
        // cases after it.
        EXPECT_TRUE(requests().empty());
        EXPECT_TRUE(outs.untouched());
    }
}

// However many reports a request needs, it must come out as one request again. The APDU has 3
// header bytes, 261 + 3 = 264, and a report carries up to 59 of them.
TEST_F(CardSlotsTest, LongRequestsTravelInContinuationFrames) {
    Outs outs;
    answer_next(ok_with(0));
    ASSERT_EQ(kq_apdu(handle, 0, 261, kApdu, &outs.length32, outs.buffer.data()), QIR_OK);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].size(), 264u);
    EXPECT_EQ(output_reports().size(), 5u);  // 59 + 59 + 59 + 59 + 28

    clear_record();
    answer_next(ok_with(0));
    ASSERT_EQ(kq_ic_write(handle, 1, 0x0100, 300, kWriteData), QIR_OK);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& write = sent[0];
    ASSERT_EQ(write.size(), 307u);
    // Address 0x0100 goes out as 00 01 and the count 300 = 0x012C as 2C 01, both low byte first,
    // ahead of the data.
    EXPECT_EQ(Bytes(write.begin(), write.begin() + 10),
              (Bytes{0x32, 0x36, 0x01, 0x00, 0x01, 0x2C, 0x01, 0xD1, 0xD2, 0xD3}));
    // 307 bytes make five full pieces of 59, which is 295, and a last one of 12.
    EXPECT_EQ(output_reports().size(), 6u);
}

TEST_F(CardSlotsTest, TheLongestWriteFillsTheWholeRequest) {
    // 65529 data bytes and the 7-byte header give exactly 65536; one byte more is refused. The
    // array is static to keep 64 KB off the stack.
    static std::uint8_t data[65529];
    // The pattern exposes lost or swapped frames: a missing piece of 59 bytes would shift the
    // values behind it by 59 * 7 = 413, which is 157 modulo 256 and not 0.
    for (std::size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    answer_next(ok_with(0));
    ASSERT_EQ(kq_ic_write(handle, 0, 0, sizeof data, data), QIR_OK);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& r = sent[0];
    // The later checks depend on this size: they index the header, and std::equal reads as many
    // bytes of data as r has behind its first 7.
    ASSERT_EQ(r.size(), 65536u);
    EXPECT_EQ(r[5], 0xF9);  // 65529 = 0xFFF9, low byte first
    EXPECT_EQ(r[6], 0xFF);
    EXPECT_TRUE(std::equal(r.begin() + 7, r.end(), data));
}

// What the copy-outs store for one answer of the reader.
struct CopyCase {
    const char* name;
    Call call;
    Bytes answer;
    std::int32_t result;
    // Runs after the result has been compared, whether or not it matched, and judges what the call
    // left in Outs.
    std::function<void(const Outs&)> check;
};

// The calls shared by the copy-out tests use fixed, valid arguments, so that only the reader's
// answer decides the result.
const Call kPowerOn = [](auto h, Outs& o) { return kq_ic_poweron(h, 0, 0, &o.length8, o.buffer.data()); };
const Call kRfActive = [](auto h, Outs& o) { return kq_rf_active(h, 0, &o.length8, o.buffer.data()); };
const Call kApduCall = [](auto h, Outs& o) { return kq_apdu(h, 0, 4, kApdu, &o.length32, o.buffer.data()); };
const Call kIdCard = [](auto h, Outs& o) { return kq_id_card(h, o.buffer.data(), &o.length8); };
const Call kRead16 = [](auto h, Outs& o) { return kq_ic_read(h, 1, 0, 16, o.buffer.data()); };

// Checks the first n bytes and that byte n still holds the marker, which catches a copy running
// one too far. With n = 0 only the marker is checked. n may be at most QIR_MAX_DATA. The ASSERT
// leaves this helper only, not the test that called it.
void expect_data(const Outs& o, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(o.buffer[i], static_cast<std::uint8_t>(i + 1)) << i;
    EXPECT_EQ(o.buffer[n], kUntouched);
}
void expect_untouched(const Outs& o) { EXPECT_TRUE(o.untouched()); }

TEST_F(CardSlotsTest, CopyOutsStoreTheDataAndTheirCount) {
    // Non-zero status bytes with two data bytes behind them: the data must not reach the caller
    // although it is there.
    const Bytes refused{0x02, 0x01, 0x11, 0x22};
    // An 8-bit count keeps the low byte only, while all the data is still copied: 300 bytes give
    // 300 - 256 = 44, and 256 give 0, the same count as an empty answer. Either status byte alone
    // is enough to refuse, as 00 01 and 01 00 show. The refused read carries a full 16 data bytes,
    // so the status and not the length must be the cause.
    const CopyCase cases[] = {
        {"poweron, status bytes only", kPowerOn, ok_with(0), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 0); expect_data(o, 0); }},
        {"rf_active, status bytes only", kRfActive, ok_with(0), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 0); expect_data(o, 0); }},
        {"apdu, status bytes only", kApduCall, ok_with(0), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length32, 0); expect_data(o, 0); }},
        {"identity card, status bytes only", kIdCard, ok_with(0), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 0); expect_data(o, 0); }},
        {"poweron, 12 data bytes", kPowerOn, ok_with(12), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 12); expect_data(o, 12); }},
        {"identity card, 8 data bytes", kIdCard, ok_with(8), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 8); expect_data(o, 8); }},
        {"identity card, 300 data bytes: count 300 mod 256", kIdCard, ok_with(300), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 44); expect_data(o, 300); }},
        {"rf_active, 256 data bytes: count 0", kRfActive, ok_with(256), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length8, 0); expect_data(o, 256); }},
        {"apdu, 300 data bytes: an int count, whole", kApduCall, ok_with(300), QIR_OK,
         [](const Outs& o) { EXPECT_EQ(o.length32, 300); expect_data(o, 300); }},
        {"read 16, 16 data bytes", kRead16, ok_with(16), QIR_OK, [](const Outs& o) { expect_data(o, 16); }},
        {"read 16, 20 data bytes: exactly 16 copied", kRead16, ok_with(20), QIR_OK,
         [](const Outs& o) { expect_data(o, 16); }},
        {"read 16, 15 data bytes: refused, nothing copied", kRead16, ok_with(15), QIR_READER_REFUSED, expect_untouched},
        {"poweron refused", kPowerOn, refused, QIR_READER_REFUSED, expect_untouched},
        {"rf_active refused", kRfActive, refused, QIR_READER_REFUSED, expect_untouched},
        {"apdu refused", kApduCall, refused, QIR_READER_REFUSED, expect_untouched},
        {"identity card refused", kIdCard, Bytes{0x00, 0x01}, QIR_READER_REFUSED, expect_untouched},
        {"read refused", kRead16, Bytes{0x01, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         QIR_READER_REFUSED, expect_untouched},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        answer_next(c.answer);
        Outs outs;
        EXPECT_EQ(c.call(handle, outs), c.result);
        c.check(outs);
    }
}

TEST_F(CardSlotsTest, AShortReadNeverHandsOutAnEarlierAnswer) {
    // The identity card leaves 300 bytes in the response buffer; a read of 16
    // answered with 4 must not pass bytes of that record off as card data.
    Outs id;
    // No answer is prepared for this call; the fixture's reader replies by itself.
    ASSERT_EQ(kIdCard(handle, id), QIR_OK);
    // If the call copied 16 bytes regardless, the first 4 would be new and the other 12 would come
    // from the identity card.
    answer_next(ok_with(4));
    Outs outs;
    EXPECT_EQ(kRead16(handle, outs), QIR_READER_REFUSED);
    EXPECT_TRUE(outs.untouched());
}

TEST_F(CardSlotsTest, NoAnswerInTimeLeavesTheOutParameters) {
    // Silence is reported as a timeout, distinct from QIR_READER_REFUSED, which needs an answer to
    // have arrived.
    silence_next();
    Outs outs;
    EXPECT_EQ(kApduCall(handle, outs), QIR_E_TIMEOUT);
    EXPECT_TRUE(outs.untouched());
}

}  // namespace
}  // namespace qir::test
