// The simulated MIFARE Classic card on its own: factory state, the
// authentication state, access conditions as the card honours them, the
// value-block format and the raw image.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cards/mifare_classic.h"

namespace qir::test {
namespace {

using sim::MifareClassic;
using R = MifareClassic::Result;
using Block = MifareClassic::Block;

const MifareClassic::Key kFF{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const MifareClassic::Key kKeyA{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const MifareClassic::Key kKeyB{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const MifareClassic::Uid kUid{0x11, 0x22, 0x33, 0x44};

Block trailer(const MifareClassic::Key& a, m1::AccessBytes access, const MifareClassic::Key& b,
              std::uint8_t gp = 0x69) {
    Block t{};
    std::copy(a.begin(), a.end(), t.begin());
    std::copy(access.begin(), access.end(), t.begin() + 6);
    t[9] = gp;
    std::copy(b.begin(), b.end(), t.begin() + 10);
    return t;
}

// A 1K card whose sector 1 (blocks 4..7) has the given access conditions and
// keys kKeyA / kKeyB, a value of 1000 in each data block, activated.
MifareClassic card_with_sector1(m1::AccessConditions conditions) {
    MifareClassic card(MifareClassic::Size::k1K, kUid);
    for (int b = 4; b < 7; ++b) card.set_block(b, MifareClassic::value_block(1000, static_cast<std::uint8_t>(b)));
    card.set_block(7, trailer(kKeyA, m1::encode_access(conditions), kKeyB));
    card.activate();
    return card;
}

TEST(MifareModel, FactoryState) {
    for (auto size : {MifareClassic::Size::k1K, MifareClassic::Size::k4K}) {
        MifareClassic card(size, kUid);
        const bool big = size == MifareClassic::Size::k4K;
        ASSERT_EQ(card.block_count(), big ? 256 : 64);
        ASSERT_EQ(card.image().size(), big ? 4096u : 1024u);
        const Block expected = trailer(kFF, {0xFF, 0x07, 0x80}, kFF);
        int trailers = 0;
        for (int b = 1; b < card.block_count(); ++b) {
            if (m1::is_trailer_block(static_cast<std::uint8_t>(b))) {
                EXPECT_EQ(card.block(b), expected) << b;
                ++trailers;
            } else {
                EXPECT_EQ(card.block(b), Block{}) << b;
            }
        }
        EXPECT_EQ(trailers, big ? 40 : 16);
        const Block& b0 = card.block(0);
        EXPECT_EQ(b0[4], 0x11 ^ 0x22 ^ 0x33 ^ 0x44);  // BCC
        EXPECT_EQ(b0[5], big ? 0x18 : 0x08);          // SAK
        EXPECT_EQ(card.uid(), kUid);
    }
}

TEST(MifareModel, ActivationAndAuthenticationGateEveryAccess) {
    MifareClassic card(MifareClassic::Size::k1K, kUid);
    Block out{};
    EXPECT_EQ(card.authenticate(4, 0, kFF), R::not_active);
    card.activate();
    EXPECT_EQ(card.read(4, out), R::not_authenticated);
    card.activate();
    EXPECT_EQ(card.authenticate(64, 0, kFF), R::no_such_block);  // beyond a 1K card
    card.activate();
    EXPECT_EQ(card.authenticate(4, 0, kKeyA), R::auth_failed);
    // A failed authentication drops the card: activate again.
    EXPECT_EQ(card.authenticate(4, 0, kFF), R::not_active);
    card.activate();
    ASSERT_EQ(card.authenticate(5, 0, kFF), R::ok);
    EXPECT_EQ(card.read(6, out), R::ok);
    EXPECT_EQ(card.read(8, out), R::not_authenticated);  // another sector
    EXPECT_FALSE(card.active());
    card.activate();
    EXPECT_EQ(card.read(6, out), R::not_authenticated);  // activation forgets the sector

    MifareClassic big(MifareClassic::Size::k4K, kUid);
    big.activate();
    ASSERT_EQ(big.authenticate(200, 0, kFF), R::ok);  // sector 36: blocks 192..207
    EXPECT_EQ(big.read(207, out), R::ok);
    EXPECT_EQ(big.read(208, out), R::not_authenticated);
}

// Which key may do what to a data block, for the conditions where it matters.
TEST(MifareModel, DataBlockAccessConditions) {
    enum Op { read, write, inc, dec };
    struct Case {
        std::uint8_t data, trailer;  // C1C2C3 of group 0 and of the trailer
        int key;                     // 0 A, 1 B
        Op op;
        bool allowed;
    };
    const Case cases[] = {
        {0b000, 0b011, 0, write, true},   // transport data conditions: key A does all
        {0b000, 0b011, 1, inc, true},     // ... and key B, where it is not readable
        {0b000, 0b001, 1, read, false},   // key B readable in the trailer: no key
        {0b110, 0b011, 0, read, true},    // value block: A reads and decrements
        {0b110, 0b011, 0, dec, true},
        {0b110, 0b011, 0, inc, false},    //   ... but increments only with B
        {0b110, 0b011, 0, write, false},
        {0b110, 0b011, 1, inc, true},
        {0b110, 0b011, 1, write, true},
        {0b001, 0b011, 0, dec, true},     // decrement-only value block
        {0b001, 0b011, 1, inc, false},
        {0b001, 0b011, 1, write, false},
        {0b010, 0b011, 0, dec, false},    // read only
        {0b010, 0b011, 1, write, false},
        {0b011, 0b011, 0, read, false},   // key B alone
        {0b011, 0b011, 1, write, true},
        {0b100, 0b011, 0, write, false},
        {0b100, 0b011, 1, write, true},
        {0b101, 0b011, 1, read, true},
        {0b101, 0b011, 1, write, false},
        {0b111, 0b011, 0, read, false},
        {0b111, 0b011, 1, read, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << int(c.data) << " trailer " << int(c.trailer)
                                        << " key " << c.key << " op " << c.op);
        MifareClassic card = card_with_sector1({c.data, 0, 0, c.trailer});
        ASSERT_EQ(card.authenticate(4, static_cast<std::uint8_t>(c.key), c.key ? kKeyB : kKeyA), R::ok);
        Block out{};
        R r{};
        switch (c.op) {
            case read: r = card.read(4, out); break;
            case write: r = card.write(4, MifareClassic::value_block(7, 4)); break;
            case inc: r = card.increment(4, 5); break;
            case dec: r = card.decrement(4, 5); break;
        }
        EXPECT_EQ(r, c.allowed ? R::ok : R::denied);
        const std::int32_t expected = !c.allowed || c.op == read ? 1000 : c.op == write ? 7
                                      : c.op == inc ? 1005 : 995;
        EXPECT_EQ(MifareClassic::value_of(card.block(4)), expected);
        EXPECT_EQ(card.active(), c.allowed);  // a refusal drops the card
    }
}

TEST(MifareModel, TrailerReadsWithItsSecretsMasked) {
    // Transport conditions, key A: key A reads as zeros, key B is readable.
    MifareClassic card = card_with_sector1({0, 0, 0, 0b001});
    ASSERT_EQ(card.authenticate(7, 0, kKeyA), R::ok);
    Block out{};
    ASSERT_EQ(card.read(7, out), R::ok);
    EXPECT_EQ(out, trailer(MifareClassic::Key{}, m1::encode_access({0, 0, 0, 0b001}), kKeyB));

    // Conditions 011, key B: key B is secret now.
    card = card_with_sector1({0, 0, 0, 0b011});
    ASSERT_EQ(card.authenticate(7, 1, kKeyB), R::ok);
    ASSERT_EQ(card.read(7, out), R::ok);
    EXPECT_EQ(out, trailer(MifareClassic::Key{}, m1::encode_access({0, 0, 0, 0b011}), MifareClassic::Key{}));
}

TEST(MifareModel, TrailerWritesOnlyWhatTheKeyMay) {
    const Block wanted = trailer(kFF, m1::encode_access({0b110, 0, 0, 0b011}), kFF, 0x00);
    // 100: key B writes both keys but never the access bytes.
    MifareClassic card = card_with_sector1({0, 0, 0, 0b100});
    ASSERT_EQ(card.authenticate(7, 1, kKeyB), R::ok);
    ASSERT_EQ(card.write(7, wanted), R::ok);
    EXPECT_EQ(card.block(7), trailer(kFF, m1::encode_access({0, 0, 0, 0b100}), kFF));
    // ... and key A writes nothing there.
    card = card_with_sector1({0, 0, 0, 0b100});
    ASSERT_EQ(card.authenticate(7, 0, kKeyA), R::ok);
    EXPECT_EQ(card.write(7, wanted), R::denied);
    // 011: key B writes it all.
    card = card_with_sector1({0, 0, 0, 0b011});
    ASSERT_EQ(card.authenticate(7, 1, kKeyB), R::ok);
    ASSERT_EQ(card.write(7, wanted), R::ok);
    EXPECT_EQ(card.block(7), wanted);
}

// A real card would store these and lock the sector; the model refuses.
TEST(MifareModel, InconsistentAccessBytesAreRefused) {
    MifareClassic card(MifareClassic::Size::k1K, kUid);
    card.activate();
    ASSERT_EQ(card.authenticate(7, 0, kFF), R::ok);
    const Block before = card.block(7);
    EXPECT_EQ(card.write(7, trailer(kKeyA, {0xFF, 0x07, 0x81}, kKeyB)), R::bad_access_bytes);
    EXPECT_EQ(card.block(7), before);
}

TEST(MifareModel, BlockZeroIsReadOnly) {
    MifareClassic card(MifareClassic::Size::k1K, kUid);
    card.activate();
    ASSERT_EQ(card.authenticate(0, 0, kFF), R::ok);
    const Block before = card.block(0);
    EXPECT_EQ(card.write(0, Block{}), R::denied);
    EXPECT_EQ(card.block(0), before);
}

TEST(MifareModel, ValueBlockFormat) {
    const Block b = MifareClassic::value_block(0x12345678, 5);
    EXPECT_EQ(b, (Block{0x78, 0x56, 0x34, 0x12, 0x87, 0xA9, 0xCB, 0xED, 0x78, 0x56, 0x34, 0x12,
                        0x05, 0xFA, 0x05, 0xFA}));
    EXPECT_EQ(MifareClassic::value_of(b), 0x12345678);
    EXPECT_EQ(MifareClassic::value_of(MifareClassic::value_block(-1, 0)), -1);
    // Any one byte changed and the block holds no value.
    for (std::size_t i = 0; i < 16; ++i) {
        Block c = b;
        c[i] ^= 0x01;
        EXPECT_FALSE(MifareClassic::value_of(c)) << i;
    }
    EXPECT_FALSE(MifareClassic::value_of(Block{}));
}

TEST(MifareModel, ValueOperations) {
    MifareClassic card = card_with_sector1({0, 0, 0, 0b011});
    ASSERT_EQ(card.authenticate(4, 0, kKeyA), R::ok);
    std::int32_t v = 0;
    // Wraps as a 32-bit register; the address byte stays.
    card.set_block(4, MifareClassic::value_block(INT32_MAX, 0x42));
    ASSERT_EQ(card.increment(4, 1), R::ok);
    ASSERT_EQ(card.read_value(4, v), R::ok);
    EXPECT_EQ(v, INT32_MIN);
    EXPECT_EQ(card.block(4)[12], 0x42);
    ASSERT_EQ(card.write_value(5, 0), R::ok);
    EXPECT_EQ(card.block(5), MifareClassic::value_block(0, 5));
    ASSERT_EQ(card.decrement(5, 0xFFFFFF), R::ok);
    ASSERT_EQ(card.read_value(5, v), R::ok);
    EXPECT_EQ(v, -0xFFFFFF);

    // Blocks that hold no value, and the trailer, are refused.
    card.set_block(6, Block{});
    struct Refusal { const char* what; R (*op)(MifareClassic&); };
    const Refusal refusals[] = {
        {"readval", [](MifareClassic& c) { std::int32_t x; return c.read_value(6, x); }},
        {"increment", [](MifareClassic& c) { return c.increment(6, 1); }},
        {"decrement", [](MifareClassic& c) { return c.decrement(6, 1); }},
        {"readval trailer", [](MifareClassic& c) { std::int32_t x; return c.read_value(7, x); }},
        {"writeval trailer", [](MifareClassic& c) { return c.write_value(7, 1); }},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        card.activate();
        ASSERT_EQ(card.authenticate(4, 0, kKeyA), R::ok);
        EXPECT_EQ(r.op(card), R::not_value_block);
    }
    EXPECT_EQ(card.block(6), Block{});
}

class MifareImage : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("qir-mfd-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::path dir;
};

TEST_F(MifareImage, SaveAndLoadRoundTrip) {
    for (auto size : {MifareClassic::Size::k1K, MifareClassic::Size::k4K}) {
        MifareClassic card(size, kUid);
        card.set_block(200 % card.block_count(), MifareClassic::value_block(99, 8));
        card.set_block(7, trailer(kKeyA, m1::encode_access({0b110, 0, 0, 0b011}), kKeyB));
        std::string error;
        const std::string path = (dir / "card.mfd").string();
        ASSERT_TRUE(card.save(path, error)) << error;
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
        auto loaded = MifareClassic::load(path, error);
        ASSERT_TRUE(loaded) << error;
        EXPECT_EQ(loaded->size(), size);
        EXPECT_EQ(loaded->image(), card.image());
        EXPECT_EQ(loaded->uid(), kUid);
    }
}

TEST_F(MifareImage, BadImagesAreRefusedWithAReason) {
    std::vector<std::uint8_t> good = MifareClassic(MifareClassic::Size::k1K, kUid).image();
    std::vector<std::uint8_t> inconsistent = good;
    inconsistent[16 * 11 + 8] ^= 0x01;  // sector 2's third access byte
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* reason; };
    const Case cases[] = {
        {"short", std::vector<std::uint8_t>(1023), "1024 or 4096"},
        {"long", std::vector<std::uint8_t>(4097), "1024 or 4096"},
        {"empty", {}, "1024 or 4096"},
        {"inconsistent", inconsistent, "sector 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.name, c.bytes);
        std::string error;
        EXPECT_FALSE(MifareClassic::load((dir / c.name).string(), error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(MifareClassic::load((dir / "missing").string(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(MifareClassic(MifareClassic::Size::k1K, kUid).save((dir / "no/such/dir.mfd").string(), error));
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

}  // namespace
}  // namespace qir::test
