// Every export through hidraw and uhid: the request as the virtual reader
// received it, the result, and the out-parameters filled from the answer.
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
[[maybe_unused]] Bytes series(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}
[[maybe_unused]] Bytes cat(std::initializer_list<Bytes> parts) {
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

class ExportsTest : public GuestTest {
protected:
    void SetUp() override {
        GuestTest::SetUp();
        reader = &plug_reader();
        start_library();
        handle = kq_init(100);
        ASSERT_GE(handle, 0) << qir_strerror(handle);
    }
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
    sim::VirtualReader* reader = nullptr;
    std::int32_t handle = -1;
    Out out;
};

const Bytes kNone = ok({});
const Bytes kRefused = {0x01, 0x02};
[[maybe_unused]] const Bytes kKeyA = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
[[maybe_unused]] const Bytes kKeyB = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};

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
