// The M1 exports on the wire: exact request bytes, results and what the
// out-parameters hold, against scripted reader answers.
#include <climits>
#include <functional>
#include <map>
#include <set>

#include "fixture.h"

namespace qir::test {
namespace {

using Call = std::function<std::int32_t(std::int32_t handle)>;

const std::uint8_t kKeyA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::uint8_t kKeyB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
std::uint8_t g_out[QIR_MAX_DATA];
std::uint8_t g_len;
std::int32_t g_value;

Bytes block_data(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x10 + i);
    return b;
}
const Bytes kData57 = block_data(57);

// Every export of the family, with ordinary arguments.
struct Export {
    const char* name;
    Call call;
};
const std::vector<Export>& all_exports() {
    static const std::vector<Export> exports = {
        {"active", [](std::int32_t h) { return kq_m1_active(h, 0, &g_len, g_out); }},
        {"type", [](std::int32_t h) { return kq_m1_type(h, 1); }},
        {"auth", [](std::int32_t h) { return kq_m1_authentication_pass(h, 4, 0, kKeyA); }},
        {"read", [](std::int32_t h) { return kq_m1_read(h, 4, &g_len, g_out); }},
        {"write", [](std::int32_t h) { return kq_m1_write(h, 4, 16, kData57.data()); }},
        {"readval", [](std::int32_t h) { return kq_m1_readval(h, 5, &g_value); }},
        {"writeval", [](std::int32_t h) { return kq_m1_writeval(h, 5, 7); }},
        {"increment", [](std::int32_t h) { return kq_m1_increment(h, 5, 7); }},
        {"decrement", [](std::int32_t h) { return kq_m1_decrement(h, 5, 7); }},
        {"changeb3",
         [](std::int32_t h) { return kq_m1_changeb3(h, 1, kKeyA, 0xFF, 0x07, 0x80, 0x69, kKeyB); }},
    };
    return exports;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kA(kKeyA, kKeyA + 6), kB(kKeyB, kKeyB + 6);

class M1Commands : public SimReaderTest {};

TEST_F(M1Commands, RequestBytesAndArgumentTests) {
    struct Case {
        const char* what;
        Call call;
        std::optional<Bytes> request;  // nullopt: nothing may be sent
        std::int32_t result;
    };
    const Case cases[] = {
        {"active LSB first", [](std::int32_t h) { return kq_m1_active(h, 0x102, &g_len, g_out); },
         Bytes{0x32, 0x41, 0x02, 0x01}, QIR_OK},
        {"type 0", [](std::int32_t h) { return kq_m1_type(h, 0); }, Bytes{0x32, 0x4A, 0x00}, QIR_OK},
        {"type FF", [](std::int32_t h) { return kq_m1_type(h, 0xFF); }, Bytes{0x32, 0x4A, 0xFF}, QIR_OK},
        {"auth block before key type",
         [](std::int32_t h) { return kq_m1_authentication_pass(h, 4, 1, kKeyA); },
         cat({{0x32, 0x42, 0x04, 0x01}, kA}), QIR_OK},
        {"auth block 255", [](std::int32_t h) { return kq_m1_authentication_pass(h, 255, 0, kKeyB); },
         cat({{0x32, 0x42, 0xFF, 0x00}, kB}), QIR_OK},
        {"auth key type 2", [](std::int32_t h) { return kq_m1_authentication_pass(h, 4, 2, kKeyA); },
         std::nullopt, QIR_E_INVALID},
        {"read", [](std::int32_t h) { return kq_m1_read(h, 8, &g_len, g_out); },
         Bytes{0x32, 0x43, 0x08}, QIR_OK},
        {"write 16", [](std::int32_t h) { return kq_m1_write(h, 1, 16, kData57.data()); },
         cat({{0x32, 0x44, 0x01}, block_data(16)}), QIR_OK},
        {"write 0", [](std::int32_t h) { return kq_m1_write(h, 1, 0, kData57.data()); },
         Bytes{0x32, 0x44, 0x01}, QIR_OK},
        {"write 57 fills the buffer", [](std::int32_t h) { return kq_m1_write(h, 2, 57, kData57.data()); },
         cat({{0x32, 0x44, 0x02}, kData57}), QIR_OK},
        {"write 58", [](std::int32_t h) { return kq_m1_write(h, 1, 58, kData57.data()); },
         std::nullopt, QIR_E_LENGTH},
        {"write -1", [](std::int32_t h) { return kq_m1_write(h, 1, -1, kData57.data()); },
         std::nullopt, QIR_E_LENGTH},
        {"write INT_MIN", [](std::int32_t h) { return kq_m1_write(h, 1, INT32_MIN, kData57.data()); },
         std::nullopt, QIR_E_LENGTH},
        {"trailer test before length", [](std::int32_t h) { return kq_m1_write(h, 3, 58, kData57.data()); },
         std::nullopt, QIR_E_INVALID},
        {"readval", [](std::int32_t h) { return kq_m1_readval(h, 6, &g_value); },
         Bytes{0x32, 0x45, 0x06}, QIR_READER_REFUSED /* answered 00 00 only */},
        {"writeval 258", [](std::int32_t h) { return kq_m1_writeval(h, 5, 258); },
         Bytes{0x32, 0x46, 0x05, 0x02, 0x01, 0x00, 0x00}, QIR_OK},
        {"writeval -1", [](std::int32_t h) { return kq_m1_writeval(h, 5, -1); },
         Bytes{0x32, 0x46, 0x05, 0xFF, 0xFF, 0xFF, 0xFF}, QIR_OK},
        {"writeval INT_MIN", [](std::int32_t h) { return kq_m1_writeval(h, 9, INT32_MIN); },
         Bytes{0x32, 0x46, 0x09, 0x00, 0x00, 0x00, 0x80}, QIR_OK},
        {"increment 258", [](std::int32_t h) { return kq_m1_increment(h, 5, 258); },
         Bytes{0x32, 0x47, 0x05, 0x02, 0x01, 0x00}, QIR_OK},
        {"decrement 258", [](std::int32_t h) { return kq_m1_decrement(h, 5, 258); },
         Bytes{0x32, 0x48, 0x05, 0x02, 0x01, 0x00}, QIR_OK},
        {"increment 2^24: three bytes", [](std::int32_t h) { return kq_m1_increment(h, 5, 1 << 24); },
         Bytes{0x32, 0x47, 0x05, 0x00, 0x00, 0x00}, QIR_OK},
        {"increment -1", [](std::int32_t h) { return kq_m1_increment(h, 5, -1); },
         Bytes{0x32, 0x47, 0x05, 0xFF, 0xFF, 0xFF}, QIR_OK},
        {"decrement 0x12345678", [](std::int32_t h) { return kq_m1_decrement(h, 0, 0x12345678); },
         Bytes{0x32, 0x48, 0x00, 0x78, 0x56, 0x34}, QIR_OK},
        {"changeb3 trailer order",
         [](std::int32_t h) { return kq_m1_changeb3(h, 1, kKeyA, 0x11, 0x22, 0x33, 0x44, kKeyB); },
         cat({{0x32, 0x44, 0x07}, kA, {0x11, 0x22, 0x33, 0x44}, kB}), QIR_OK},
        {"changeb3 sector 40",
         [](std::int32_t h) { return kq_m1_changeb3(h, 40, kKeyA, 0xFF, 0x07, 0x80, 0x69, kKeyB); },
         std::nullopt, QIR_E_INVALID},
        {"changeb3 sector 255",
         [](std::int32_t h) { return kq_m1_changeb3(h, 255, kKeyA, 0xFF, 0x07, 0x80, 0x69, kKeyB); },
         std::nullopt, QIR_E_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_record();
        if (c.request) answer_next({0x00, 0x00});
        EXPECT_EQ(c.call(handle), c.result);
        if (c.request) {
            ASSERT_EQ(requests().size(), 1u);
            EXPECT_EQ(requests()[0], *c.request);
        } else {
            EXPECT_TRUE(output_reports().empty());
        }
    }
}

TEST_F(M1Commands, BlockWriteOf16BytesTravelsInOneFrame) {
    answer_next({0x00, 0x00});
    ASSERT_EQ(kq_m1_write(handle, 1, 16, kData57.data()), QIR_OK);
    ASSERT_EQ(output_reports().size(), 1u);
    EXPECT_EQ(output_reports()[0][3], 19);  // payload length of the single final frame
    EXPECT_EQ(output_reports()[0][2], 0x00);
}

// Over every block number: exactly the 40 trailer blocks are refused.
TEST_F(M1Commands, WriteRefusesExactlyTheTrailerBlocks) {
    std::set<int> trailers;
    for (int s = 0; s < 32; ++s) trailers.insert(4 * s + 3);
    for (int s = 32; s < 40; ++s) trailers.insert((16 * s - 113) & 0xFF);
    ASSERT_EQ(trailers.size(), 40u);
    int sent = 0;
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const bool trailer = trailers.count(b) != 0;
        if (!trailer) answer_next({0x00, 0x00});
        EXPECT_EQ(kq_m1_write(handle, static_cast<std::uint8_t>(b), 16, kData57.data()),
                  trailer ? QIR_E_INVALID : QIR_OK);
        if (!trailer) ++sent;
        ASSERT_EQ(requests().size(), static_cast<std::size_t>(sent));
        if (!trailer) {
            EXPECT_EQ(requests().back()[2], b);
        }
    }
}

// Over every sector number: 0..39 reach their trailer blocks, the rest 124.
TEST_F(M1Commands, ChangeB3AddressesTheTrailerOfEachSector) {
    const std::pair<int, int> named[] = {{0, 3}, {15, 63}, {31, 127}, {32, 143}, {33, 159}, {39, 255}};
    std::map<int, int> expected(std::begin(named), std::end(named));
    std::set<int> blocks;
    for (int s = 0; s < 256; ++s) {
        SCOPED_TRACE(s);
        clear_record();
        if (s < 40) answer_next({0x00, 0x00});
        const auto r = kq_m1_changeb3(handle, static_cast<std::uint8_t>(s), kKeyA, 0xFF, 0x07, 0x80,
                                      0x69, kKeyB);
        if (s >= 40) {
            EXPECT_EQ(r, QIR_E_INVALID);
            EXPECT_TRUE(output_reports().empty());
            continue;
        }
        EXPECT_EQ(r, QIR_OK);
        ASSERT_EQ(requests().size(), 1u);
        const int block = requests()[0][2];
        if (expected.count(s)) {
            EXPECT_EQ(block, expected[s]);
        }
        // Every sector's trailer is a block the block write refuses.
        EXPECT_EQ(kq_m1_write(handle, static_cast<std::uint8_t>(block), 16, kData57.data()),
                  QIR_E_INVALID);
        blocks.insert(block);
    }
    EXPECT_EQ(blocks.size(), 40u);
}

TEST_F(M1Commands, CopyOutOfActivationAndRead) {
    // 18-byte answer: 16 data bytes and a count of 16; nothing past them.
    Bytes answer = cat({{0x00, 0x00}, block_data(16)});
    std::uint8_t data[20];
    std::memset(data, 0xEE, sizeof data);
    std::uint8_t length = 0xEE;
    answer_next(answer);
    ASSERT_EQ(kq_m1_read(handle, 8, &length, data), QIR_OK);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(Bytes(data, data + 16), block_data(16));
    EXPECT_EQ(data[16], 0xEE);

    // Exactly the status bytes: count 0, nothing copied.
    std::memset(data, 0xEE, sizeof data);
    answer_next({0x00, 0x00});
    ASSERT_EQ(kq_m1_active(handle, 0, &length, data), QIR_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data[0], 0xEE);

    // A refusal leaves both out-parameters as they were.
    for (int which = 0; which < 2; ++which) {
        length = 0x5A;
        answer_next(cat({{0x00, 0x01}, block_data(16)}));
        const auto r = which == 0 ? kq_m1_read(handle, 8, &length, data)
                                  : kq_m1_active(handle, 0, &length, data);
        EXPECT_EQ(r, QIR_READER_REFUSED);
        EXPECT_EQ(length, 0x5A);
        EXPECT_EQ(data[0], 0xEE);
    }
}

TEST_F(M1Commands, ReadValueAnswers) {
    struct Case {
        const char* what;
        std::optional<Bytes> answer;  // nullopt: the reader stays silent
        std::int32_t result;
        std::int32_t value;
    };
    constexpr std::int32_t kBefore = 0x0BADF00D;
    const Case cases[] = {
        {"16", Bytes{0x00, 0x00, 0x10, 0x00, 0x00, 0x00}, QIR_OK, 16},
        {"-1", Bytes{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, QIR_OK, -1},
        {"bit 31 alone", Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, QIR_OK, INT32_MIN},
        {"each byte in its place", Bytes{0x00, 0x00, 0x78, 0x56, 0x34, 0x12}, QIR_OK, 0x12345678},
        {"bytes past the fourth ignored", Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA}, QIR_OK, 1},
        {"refused", Bytes{0x00, 0x01}, QIR_READER_REFUSED, 0},
        {"refused with data", Bytes{0x01, 0x00, 0x10, 0x00, 0x00, 0x00}, QIR_READER_REFUSED, 0},
        {"status only", Bytes{0x00, 0x00}, QIR_READER_REFUSED, 0},
        {"three data bytes", Bytes{0x00, 0x00, 0x01, 0x02, 0x03}, QIR_READER_REFUSED, 0},
        {"timeout", std::nullopt, QIR_E_TIMEOUT, kBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A long earlier message leaves bytes in the response buffer that a
        // short answer must not pass off as a value.
        answer_next({0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
        ASSERT_EQ(kq_m1_read(handle, 1, &g_len, g_out), QIR_OK);
        clear_record();
        if (c.answer) answer_next(*c.answer); else silence_next();
        std::int32_t value = kBefore;
        EXPECT_EQ(kq_m1_readval(handle, 6, &value), c.result);
        EXPECT_EQ(value, c.value);
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0], (Bytes{0x32, 0x45, 0x06}));
    }
}

TEST_F(M1Commands, OpeningTestsComeFirstAndSendNothing) {
    for (const Export& e : all_exports()) {
        SCOPED_TRACE(e.name);
        g_value = 0x77;
        EXPECT_EQ(e.call(handle + 1), QIR_E_INVALID);
        EXPECT_EQ(g_value, 0x77);
    }
    EXPECT_TRUE(output_reports().empty());

    // An instance with no reader selected.
    link::Instance empty(bus, kFastTimeouts);
    link::ScopedInstance scope_empty(empty);
    for (const Export& e : all_exports()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(handle), QIR_E_NO_READER);
    }
    EXPECT_TRUE(output_reports().empty());
}

TEST_F(M1Commands, ReaderRefusalGives100) {
    for (const Export& e : all_exports()) {
        SCOPED_TRACE(e.name);
        answer_next({0x02, 0x03});
        EXPECT_EQ(e.call(handle), QIR_READER_REFUSED);
    }
}

// One silent reader per export, each its own test so that they run side by side.
class M1Silence : public SimReaderTest, public ::testing::WithParamInterface<int> {};

TEST_P(M1Silence, NoAnswerGivesTimeout) {
    const Export& e = all_exports()[static_cast<std::size_t>(GetParam())];
    g_value = 0x77;
    g_len = 0x55;
    silence_next();
    EXPECT_EQ(e.call(handle), QIR_E_TIMEOUT);
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_EQ(g_value, 0x77);
    EXPECT_EQ(g_len, 0x55);
}
INSTANTIATE_TEST_SUITE_P(EveryExport, M1Silence, ::testing::Range(0, 10),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::string(all_exports()[static_cast<std::size_t>(p.param)].name);
                         });

// The real answer timeouts: the trailer write waits 3200 ms, a block write 2000.
class M1RealTimeouts : public SimReaderTest {
protected:
    M1RealTimeouts() : SimReaderTest(link::Timeouts{}) {}
    void answer_after(std::chrono::milliseconds delay) {
        sim::Reply reply;
        reply.message = Bytes{0x00, 0x00};
        reply.delay = delay;
        script(std::move(reply));
    }
    std::int32_t changeb3() {
        return kq_m1_changeb3(handle, 2, kKeyA, 0xFF, 0x07, 0x80, 0x69, kKeyB);
    }
};

TEST_F(M1RealTimeouts, TrailerAnswerAfter2500msIsInTime) {
    answer_after(2500ms);
    EXPECT_EQ(changeb3(), QIR_OK);
}

TEST_F(M1RealTimeouts, TrailerWithoutAnswerTimesOutAfter3200ms) {
    silence_next();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(changeb3(), QIR_E_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 3150ms);
    EXPECT_LT(waited, 4500ms);
}

TEST_F(M1RealTimeouts, BlockWriteAnswerAfter2500msIsLate) {
    answer_after(2500ms);
    EXPECT_EQ(kq_m1_write(handle, 1, 16, kData57.data()), QIR_E_TIMEOUT);
}

}  // namespace
}  // namespace qir::test
