// Every export through hidraw and uhid (or usbhid and the USB gadget): the
// request as the virtual reader received it, the result, and the
// out-parameters filled from the answer.
// The answers are scripted, so that what is checked here is the way through
// the kernel and back; what the simulated reader makes of each command is
// the unit tests' business.
#include <algorithm>
#include <functional>
#include <numeric>

#include "guest_fixture.h"

namespace qir::e2e {
namespace {

Bytes ok(const Bytes& data) {
    Bytes m = {0x00, 0x00};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}
Bytes series(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Out-parameters of the exports, filled with a marker before each call.
struct Out {
    std::uint8_t data[QIR_MAX_DATA];
    std::uint8_t length8;
    std::int32_t length32;
    std::int32_t value;
    void mark() {
        std::fill(std::begin(data), std::end(data), 0xEE);
        length8 = 0xEE;
        length32 = value = -0x11111112;
    }
    Bytes first(std::size_t n) const { return Bytes(data, data + n); }
};

struct Row {
    const char* what;
    Bytes answer;  // the response message the reader sends
    std::function<std::int32_t(std::int32_t handle)> call;
    Bytes request;  // as the reader must receive it
    std::int32_t result;
    std::function<void()> check = [] {};  // out-parameters
};

class ExportsTest : public OneReaderTest {
protected:
    void run(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            clear_record(*reader);
            sim::Reply reply;
            reply.message = row.answer;
            script(*reader, reply);
            out.mark();
            EXPECT_EQ(row.call(handle), row.result);
            EXPECT_EQ(requests(*reader), std::vector<Bytes>{row.request});
            row.check();
        }
    }
    Out out;
};

const Bytes kNone = ok({});
const Bytes kRefused = {0x01, 0x02};
const Bytes kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const Bytes kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

TEST_F(ExportsTest, ReaderControl) {
    const Bytes version = {'V', '2', '.', '1'};
    const std::uint8_t stripe[11] = {1, 2, 4, 8, 16, 32, 64, 128, 3, 0, 0};
    run({
        {"getver", ok(version), [&](std::int32_t h) { return kq_getver(h, out.data); },
         {0x31, 0x11}, QIR_OK, [&] { EXPECT_EQ(out.first(4), version); }},
        {"getver refused", kRefused, [&](std::int32_t h) { return kq_getver(h, out.data); },
         {0x31, 0x11}, QIR_READER_REFUSED, [&] { EXPECT_EQ(out.data[0], 0xEE); }},
        {"baud", kNone, [](std::int32_t h) { return kq_baud(h, 3); }, {0x30, 0x01, 0x03}, QIR_OK},
        {"reset", kNone, [](std::int32_t h) { return kq_reset(h); }, {0x31, 0x12}, QIR_OK},
        {"autofind", kNone, [](std::int32_t h) { return kq_autofind(h); },
         {0x31, 0x15, 0x01, 0x01}, QIR_OK},
        {"unautofind", kNone, [](std::int32_t h) { return kq_unautofind(h); },
         {0x31, 0x15, 0x02, 0x01}, QIR_OK},
        {"beep", kNone, [](std::int32_t h) { return kq_beep(h, 1, 2, 3); },
         {0x31, 0x13, 0x01, 0x02, 0x03}, QIR_OK},
        {"beep_err", kNone, [](std::int32_t h) { return kq_beep_err(h, 1, 2, 0xFF); },
         {0x31, 0x16, 0x01, 0x02, 0x0F}, QIR_OK},
        {"led", kNone, [](std::int32_t h) { return kq_led(h, 1, 0, 5); },
         {0x31, 0x14, 0x40, 0x05}, QIR_OK},
        {"screen", kNone, [](std::int32_t h) { return kq_screen(h, 0xAB, 0x12345678, 1); },
         {0x31, 0x15, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00}, QIR_OK},
        {"MagneticStripe_set", kNone,
         [&](std::int32_t h) { return kq_MagneticStripe_set(h, stripe); },
         {0x31, 0x20, 1, 2, 4, 8, 16, 32, 64, 128, 3, 0, 0, 0xFC}, QIR_OK},
    });
}

TEST_F(ExportsTest, CardSlots) {
    const Bytes atr = series(20, 0x3B);
    const Bytes apdu = series(261, 0x00);  // the longest command: five frames out
    const Bytes reply = cat({series(256, 0x10), {0x90, 0x00}});  // several frames back
    const Bytes identity = series(300, 0x01);  // a count above 255
    const Bytes password = {0x11, 0x22, 0x33};
    const Bytes written = {0xC1, 0xC2, 0xC3};
    run({
        {"ic_poweron", ok(atr),
         [&](std::int32_t h) { return kq_ic_poweron(h, 0x1234, 1, &out.length8, out.data); },
         {0x32, 0x22, 0x34, 0x12, 0x01}, QIR_OK, [&] {
             EXPECT_EQ(out.length8, 20);
             EXPECT_EQ(out.first(20), atr);
         }},
        {"ic_poweron refused", kRefused,
         [&](std::int32_t h) { return kq_ic_poweron(h, 0x1234, 1, &out.length8, out.data); },
         {0x32, 0x22, 0x34, 0x12, 0x01}, QIR_READER_REFUSED, [&] {
             EXPECT_EQ(out.length8, 0xEE);
             EXPECT_EQ(out.data[0], 0xEE);
         }},
        {"ic_poweroff", kNone, [](std::int32_t h) { return kq_ic_poweroff(h, 5); },
         {0x32, 0x23, 0x05}, QIR_OK},
        {"rf_active", ok(atr),
         [&](std::int32_t h) { return kq_rf_active(h, 0x1234, &out.length8, out.data); },
         {0x32, 0x24, 0x34, 0x12}, QIR_OK, [&] {
             EXPECT_EQ(out.length8, 20);
             EXPECT_EQ(out.first(20), atr);
         }},
        {"rf_halt, most significant byte first", kNone,
         [](std::int32_t h) { return kq_rf_halt(h, 0x1234); }, {0x32, 0x25, 0x12, 0x34}, QIR_OK},
        {"apdu", ok(reply),
         [&](std::int32_t h) {
             return kq_apdu(h, 0xFF, 261, apdu.data(), &out.length32, out.data);
         },
         cat({{0x32, 0x26, 0xFF}, apdu}), QIR_OK, [&] {
             EXPECT_EQ(out.length32, 258);
             EXPECT_EQ(out.first(258), reply);
         }},
        {"ic_type", kNone, [](std::int32_t h) { return kq_ic_type(h, 0, 9); },
         {0x32, 0x31, 0x00, 0x09}, QIR_OK},
        {"ic_authentication_pass", kNone,
         [&](std::int32_t h) { return kq_ic_authentication_pass(h, 1, 3, password.data()); },
         cat({{0x32, 0x34, 0x01, 0x03}, password}), QIR_OK},
        {"ic_read", ok(series(16, 0x40)),
         [&](std::int32_t h) { return kq_ic_read(h, 0, 0x120, 16, out.data); },
         {0x32, 0x35, 0x00, 0x20, 0x01, 0x10, 0x00}, QIR_OK,
         [&] { EXPECT_EQ(out.first(16), series(16, 0x40)); }},
        {"ic_write", kNone,
         [&](std::int32_t h) { return kq_ic_write(h, 2, 0x10, 3, written.data()); },
         cat({{0x32, 0x36, 0x02, 0x10, 0x00, 0x03, 0x00}, written}), QIR_OK},
        {"id_card", ok(identity),
         [&](std::int32_t h) { return kq_id_card(h, out.data, &out.length8); },
         {0x34, 0xB0, 0x00}, QIR_OK, [&] {
             EXPECT_EQ(out.length8, 300 % 256);
             EXPECT_EQ(out.first(300), identity);
         }},
    });
}

TEST_F(ExportsTest, M1Cards) {
    const Bytes uid = {0x04, 0xA1, 0xB2, 0xC3, 0x08};
    const Bytes block = series(16, 0x80);
    run({
        {"m1_active", ok(uid),
         [&](std::int32_t h) { return kq_m1_active(h, 0x102, &out.length8, out.data); },
         {0x32, 0x41, 0x02, 0x01}, QIR_OK, [&] {
             EXPECT_EQ(out.length8, 5);
             EXPECT_EQ(out.first(5), uid);
         }},
        {"m1_type", kNone, [](std::int32_t h) { return kq_m1_type(h, 0xFF); },
         {0x32, 0x4A, 0xFF}, QIR_OK},
        {"m1_authentication_pass", kNone,
         [&](std::int32_t h) { return kq_m1_authentication_pass(h, 4, 1, kKeyA.data()); },
         cat({{0x32, 0x42, 0x04, 0x01}, kKeyA}), QIR_OK},
        {"m1_read", ok(block),
         [&](std::int32_t h) { return kq_m1_read(h, 8, &out.length8, out.data); },
         {0x32, 0x43, 0x08}, QIR_OK, [&] {
             EXPECT_EQ(out.length8, 16);
             EXPECT_EQ(out.first(16), block);
         }},
        {"m1_write", kNone, [&](std::int32_t h) { return kq_m1_write(h, 1, 16, block.data()); },
         cat({{0x32, 0x44, 0x01}, block}), QIR_OK},
        {"m1_readval", ok({0xFF, 0xFF, 0xFF, 0xFF}),
         [&](std::int32_t h) { return kq_m1_readval(h, 6, &out.value); }, {0x32, 0x45, 0x06},
         QIR_OK, [&] { EXPECT_EQ(out.value, -1); }},
        {"m1_writeval", kNone, [](std::int32_t h) { return kq_m1_writeval(h, 5, 258); },
         {0x32, 0x46, 0x05, 0x02, 0x01, 0x00, 0x00}, QIR_OK},
        {"m1_increment", kNone, [](std::int32_t h) { return kq_m1_increment(h, 5, 258); },
         {0x32, 0x47, 0x05, 0x02, 0x01, 0x00}, QIR_OK},
        {"m1_decrement", kNone, [](std::int32_t h) { return kq_m1_decrement(h, 5, 258); },
         {0x32, 0x48, 0x05, 0x02, 0x01, 0x00}, QIR_OK},
        {"m1_changeb3", kNone,
         [&](std::int32_t h) {
             return kq_m1_changeb3(h, 1, kKeyA.data(), 0x11, 0x22, 0x33, 0x44, kKeyB.data());
         },
         cat({{0x32, 0x44, 0x07}, kKeyA, {0x11, 0x22, 0x33, 0x44}, kKeyB}), QIR_OK},
    });
}

TEST_F(ExportsTest, UtilitiesAndExit) {
    EXPECT_EQ(std::string(kq_getdllver().bytes, static_cast<std::size_t>(kq_getdllver().length)),
              "dll_V2.0.0.1");
    std::uint8_t bytes[1024];
    EXPECT_EQ(kq_stringtohex({"0aFF", 4}, bytes), 2);
    EXPECT_EQ(Bytes(bytes, bytes + 2), (Bytes{0x0A, 0xFF}));
    run({{"exit", kNone, [](std::int32_t h) { return kq_exit(h); }, {0x31, 0x11}, QIR_OK}});
    EXPECT_EQ(kq_reset(handle), QIR_E_NO_READER);
}

}  // namespace
}  // namespace qir::e2e
