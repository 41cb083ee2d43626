// The M1 exports against the simulated card in the reader's field: what an
// application does with a card, end to end through the link.
#include "fixture.h"
#include "units/m1_field.h"

namespace qir::test {
namespace {

using sim::MifareClassic;

const std::uint8_t kFF[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const std::uint8_t kNewA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::uint8_t kNewB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
constexpr std::uint8_t kKeyA = 0, kKeyB = 1;

class M1Card : public SimReaderTest {
protected:
    void SetUp() override {
        SimReaderTest::SetUp();
        bus.with_reader(reader_id, [&](sim::ReaderModel& r) { r.add_unit(field); });
    }
    // Activation and authentication, as every session with the card starts.
    std::int32_t open_sector(std::uint8_t block, std::uint8_t key_type, const std::uint8_t* key) {
        std::uint8_t answer[QIR_MAX_DATA], length = 0;
        if (const auto r = kq_m1_active(handle, 0, &length, answer); r != QIR_OK) return r;
        return kq_m1_authentication_pass(handle, block, key_type, key);
    }
    Bytes read(std::uint8_t block) {
        std::uint8_t data[QIR_MAX_DATA], length = 0;
        EXPECT_EQ(kq_m1_read(handle, block, &length, data), QIR_OK);
        return Bytes(data, data + length);
    }
    template <class F>
    auto with_card(F&& f) {
        return bus.with_reader(reader_id, [&](sim::ReaderModel&) { return f(*field->card()); });
    }

    std::shared_ptr<sim::M1Field> field = std::make_shared<sim::M1Field>(sim::factory_card());
};

TEST_F(M1Card, ActivationAnswersUidAtqaSak) {
    std::uint8_t answer[QIR_MAX_DATA], length = 0;
    ASSERT_EQ(kq_m1_active(handle, 0x0052, &length, answer), QIR_OK);
    const auto uid = with_card([](MifareClassic& c) { return c.uid(); });
    EXPECT_EQ(Bytes(answer, answer + length), (Bytes{uid[0], uid[1], uid[2], uid[3], 0x04, 0x00, 0x08}));

    bus.with_reader(reader_id, [&](sim::ReaderModel&) { field->insert(sim::factory_card(MifareClassic::Size::k4K)); });
    ASSERT_EQ(kq_m1_active(handle, 0, &length, answer), QIR_OK);
    EXPECT_EQ(Bytes(answer + 4, answer + length), (Bytes{0x02, 0x00, 0x18}));

    bus.with_reader(reader_id, [&](sim::ReaderModel&) { field->remove(); });
    EXPECT_EQ(kq_m1_active(handle, 0, &length, answer), QIR_READER_REFUSED);
    EXPECT_EQ(kq_m1_type(handle, 0x0A), QIR_OK);  // the reader keeps the type byte with no card
    EXPECT_EQ(field->card_type(), 0x0A);
}

TEST_F(M1Card, AReaderPulledOutComesBackWithTheCardUnauthenticated) {
    const std::uint8_t key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(open_sector(4, 0, key), QIR_OK);
    read(4);
    bus.unplug(reader_id);
    bus.replug(reader_id);
    std::uint8_t data[QIR_MAX_DATA], length = 0;
    EXPECT_EQ(kq_m1_read(handle, 4, &length, data), QIR_READER_REFUSED);
    handle = kq_init(100);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(kq_m1_read(handle, 4, &length, data), QIR_READER_REFUSED) << "not active";
    ASSERT_EQ(open_sector(4, 0, key), QIR_OK);
    EXPECT_EQ(read(4).size(), 16u);
}

TEST_F(M1Card, AuthenticateReadAndWriteABlock) {
    // Nothing before authentication.
    std::uint8_t data[QIR_MAX_DATA], length = 0;
    EXPECT_EQ(kq_m1_read(handle, 4, &length, data), QIR_READER_REFUSED);

    ASSERT_EQ(open_sector(4, kKeyA, kFF), QIR_OK);
    EXPECT_EQ(read(4), Bytes(16, 0x00));
    const Bytes block = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    ASSERT_EQ(kq_m1_write(handle, 5, 16, block.data()), QIR_OK);
    EXPECT_EQ(read(5), block);
    // The factory trailer: key A hidden, access bytes, key B readable.
    EXPECT_EQ(read(7), (Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Another sector needs its own authentication.
    EXPECT_EQ(kq_m1_read(handle, 8, &length, data), QIR_READER_REFUSED);
    // A block write of the wrong size is refused by the reader.
    ASSERT_EQ(open_sector(4, kKeyA, kFF), QIR_OK);
    EXPECT_EQ(kq_m1_write(handle, 5, 4, block.data()), QIR_READER_REFUSED);
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(5); })[0], 0);
    // Key B is readable in the factory trailer, so it opens nothing.
    ASSERT_EQ(open_sector(4, kKeyB, kFF), QIR_OK);
    EXPECT_EQ(kq_m1_read(handle, 4, &length, data), QIR_READER_REFUSED);
    // A wrong key, and a block beyond a 1K card.
    EXPECT_EQ(open_sector(4, kKeyA, kNewA), QIR_READER_REFUSED);
    EXPECT_EQ(open_sector(64, kKeyA, kFF), QIR_READER_REFUSED);
}

TEST_F(M1Card, ChangeKeysThenValueBlockWithItsAccessBits) {
    // Two values while the sector still has its transport conditions.
    ASSERT_EQ(open_sector(4, kKeyA, kFF), QIR_OK);
    ASSERT_EQ(kq_m1_writeval(handle, 4, 100), QIR_OK);
    ASSERT_EQ(kq_m1_writeval(handle, 5, 500), QIR_OK);
    // New keys; block 4 a value block (110), block 5 read only (010), block
    // 6 transport (000), trailer written with key B only (011).
    ASSERT_EQ(kq_m1_changeb3(handle, 1, kNewA, 0x4E, 0x17, 0x8B, 0x00, kNewB), QIR_OK);
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(7); }),
              (MifareClassic::Block{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x4E, 0x17, 0x8B, 0x00,
                                    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));

    EXPECT_EQ(open_sector(4, kKeyA, kFF), QIR_READER_REFUSED);  // the old key is gone
    ASSERT_EQ(open_sector(4, kKeyB, kNewB), QIR_OK);
    ASSERT_EQ(kq_m1_increment(handle, 4, 50), QIR_OK);
    ASSERT_EQ(kq_m1_decrement(handle, 4, 30), QIR_OK);
    std::int32_t value = 0;
    ASSERT_EQ(kq_m1_readval(handle, 4, &value), QIR_OK);
    EXPECT_EQ(value, 120);

    // Key A may decrement the value block but not increment it.
    ASSERT_EQ(open_sector(4, kKeyA, kNewA), QIR_OK);
    ASSERT_EQ(kq_m1_decrement(handle, 4, 20), QIR_OK);
    EXPECT_EQ(kq_m1_increment(handle, 4, 1), QIR_READER_REFUSED);
    // The read-only block refuses a decrement to either key.
    for (std::uint8_t key_type : {kKeyA, kKeyB}) {
        ASSERT_EQ(open_sector(5, key_type, key_type == kKeyA ? kNewA : kNewB), QIR_OK);
        EXPECT_EQ(kq_m1_decrement(handle, 5, 1), QIR_READER_REFUSED);
    }
    ASSERT_EQ(open_sector(4, kKeyA, kNewA), QIR_OK);
    ASSERT_EQ(kq_m1_readval(handle, 4, &value), QIR_OK);
    EXPECT_EQ(value, 100);
    ASSERT_EQ(kq_m1_readval(handle, 5, &value), QIR_OK);
    EXPECT_EQ(value, 500);
    // Block 6 holds no value: readval refuses and leaves 0.
    value = 77;
    EXPECT_EQ(kq_m1_readval(handle, 6, &value), QIR_READER_REFUSED);
    EXPECT_EQ(value, 0);
    // Key A may no longer write the trailer.
    ASSERT_EQ(open_sector(4, kKeyA, kNewA), QIR_OK);
    EXPECT_EQ(kq_m1_changeb3(handle, 1, kFF, 0xFF, 0x07, 0x80, 0x69, kFF), QIR_READER_REFUSED);
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(7)[0]; }), 0xA0);
}

// The library sends whatever access bytes it is given; the simulated card
// refuses inconsistent ones (a real card would store them and lock the
// sector for good) and keeps its trailer.
TEST_F(M1Card, InconsistentAccessBytesAreRefusedByTheCard) {
    ASSERT_EQ(open_sector(4, kKeyA, kFF), QIR_OK);
    const auto before = with_card([](MifareClassic& c) { return c.block(7); });
    EXPECT_EQ(kq_m1_changeb3(handle, 1, kNewA, 0xFF, 0x07, 0x81, 0x69, kNewB), QIR_READER_REFUSED);
    ASSERT_EQ(requests().back()[11], 0x81);  // sent unchanged
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(7); }), before);
    EXPECT_EQ(open_sector(4, kKeyA, kFF), QIR_OK);
}

TEST_F(M1Card, FourKCardUpperSectors) {
    bus.with_reader(reader_id, [&](sim::ReaderModel&) { field->insert(sim::factory_card(MifareClassic::Size::k4K)); });
    ASSERT_EQ(open_sector(240, kKeyA, kFF), QIR_OK);
    ASSERT_EQ(kq_m1_changeb3(handle, 39, kNewA, 0x7F, 0x07, 0x88, 0x69, kNewB), QIR_OK);
    ASSERT_EQ(open_sector(254, kKeyB, kNewB), QIR_OK);
    EXPECT_EQ(read(255), (Bytes{0, 0, 0, 0, 0, 0, 0x7F, 0x07, 0x88, 0x69, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(kq_m1_writeval(handle, 254, -5), QIR_OK);
    std::int32_t value = 0;
    ASSERT_EQ(kq_m1_readval(handle, 254, &value), QIR_OK);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(254)[12]; }), 254);  // address byte
}

}  // namespace
}  // namespace qir::test
