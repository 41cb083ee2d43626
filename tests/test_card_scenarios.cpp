// The card-slot exports against the simulated cards: CPU card sessions,
// memory cards and their passwords, the contactless field, the identity
// card, and cards that come and go while the reader runs.
#include <array>

#include "card_slots_fixture.h"

namespace qir::test {
namespace {

using sim::CardSlots;
using sim::MemoryCard;

const std::uint8_t kSamplePassword[] = {'1', '2', '3', '4', '5', '6'};

class CardScenarioTest : public CardSlotsTest {
protected:
    // The card's response APDU, or the export's failure as {}.
    Bytes apdu(std::uint8_t slot, const Bytes& command, std::int32_t* result = nullptr) {
        std::uint8_t reply[QIR_MAX_DATA];
        std::int32_t n = -1;
        const std::int32_t r = kq_apdu(handle, slot, static_cast<std::int32_t>(command.size()), command.data(), &n, reply);
        if (result) *result = r;
        return r == QIR_OK ? Bytes(reply, reply + n) : Bytes{};
    }
    std::int32_t poweron(std::uint8_t slot, Bytes* atr = nullptr) {
        std::uint8_t answer[QIR_MAX_DATA];
        std::uint8_t n = 0;
        const std::int32_t r = kq_ic_poweron(handle, 0, slot, &n, answer);
        if (atr && r == QIR_OK) *atr = Bytes(answer, answer + n);
        return r;
    }
    std::int32_t unlock(std::uint8_t slot, const std::uint8_t* password, std::uint8_t n) {
        return kq_ic_authentication_pass(handle, slot, n, password);
    }
};

const Bytes kSelectApp{0x00, 0xA4, 0x04, 0x0C, 0x08, 0xF0, 'q', 'i', 'r', '.', 'A', 'P', 'P'};
const Bytes kSelectLongEf{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};

TEST_F(CardScenarioTest, CpuCardSessionReadsAFileInTwoParts) {
    std::int32_t r = 0;
    EXPECT_TRUE(apdu(0, kSelectApp, &r).empty());
    EXPECT_EQ(r, QIR_READER_REFUSED);  // not powered yet

    Bytes atr;
    ASSERT_EQ(poweron(0, &atr), QIR_OK);
    EXPECT_EQ(atr, (Bytes{0x3B, 0x68, 0x00, 0x00, 'Q', 'I', 'R', '-', 'C', 'P', 'U', '1'}));
    EXPECT_EQ(apdu(0, kSelectApp), (Bytes{0x90, 0x00}));
    EXPECT_EQ(apdu(0, kSelectLongEf), (Bytes{0x90, 0x00}));
    // 256 bytes and the status word: a reply longer than 255 bytes, whole.
    const Bytes first = apdu(0, {0x00, 0xB0, 0x00, 0x00, 0x00});
    ASSERT_EQ(first.size(), 258u);
    EXPECT_EQ(first[255], 0xFF);
    EXPECT_EQ((Bytes{first[256], first[257]}), (Bytes{0x90, 0x00}));
    const Bytes rest = apdu(0, {0x00, 0xB0, 0x01, 0x00, 0x00});
    ASSERT_EQ(rest.size(), 46u);  // 44 bytes, then "end of file"
    EXPECT_EQ((Bytes{rest[44], rest[45]}), (Bytes{0x62, 0x82}));

    // The card's own refusals travel as reply data with a successful result.
    EXPECT_EQ(apdu(0, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0xEE, 0xEE}), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(apdu(0, {0x00, 0x12, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
    EXPECT_EQ(apdu(0, {0xA0, 0xB0, 0x00, 0x00, 0x01}), (Bytes{0x6E, 0x00}));

    ASSERT_EQ(kq_ic_poweroff(handle, 0), QIR_OK);
    apdu(0, kSelectApp, &r);
    EXPECT_EQ(r, QIR_READER_REFUSED);
}

TEST_F(CardScenarioTest, EmptySlotsRefuseAndCardsComeAndGo) {
    std::uint8_t data[16];
    EXPECT_EQ(poweron(5), QIR_READER_REFUSED);
    EXPECT_EQ(kq_ic_poweroff(handle, 5), QIR_READER_REFUSED);
    EXPECT_EQ(kq_ic_type(handle, 5, 1), QIR_READER_REFUSED);
    EXPECT_EQ(kq_ic_read(handle, 5, 0, 16, data), QIR_READER_REFUSED);

    cards([](CardSlots& c) { c.insert(5, sim::CpuCard::sample()); });
    EXPECT_EQ(poweron(5), QIR_OK);
    EXPECT_EQ(apdu(5, kSelectApp), (Bytes{0x90, 0x00}));

    cards([](CardSlots& c) { c.remove(5); });
    std::int32_t r = 0;
    apdu(5, kSelectApp, &r);
    EXPECT_EQ(r, QIR_READER_REFUSED);
    // A card put back starts unpowered.
    cards([](CardSlots& c) { c.insert(5, sim::CpuCard::sample()); });
    apdu(5, kSelectApp, &r);
    EXPECT_EQ(r, QIR_READER_REFUSED);
}

TEST_F(CardScenarioTest, MemoryCardGuardsReadsAndWritesBehindItsPassword) {
    std::array<std::uint8_t, 300> data;
    data.fill(0x00);
    // The reader must be told the card's kind first.
    EXPECT_EQ(kq_ic_read(handle, 1, 0x120, 16, data.data()), QIR_READER_REFUSED);
    ASSERT_EQ(kq_ic_type(handle, 1, 3), QIR_OK);
    EXPECT_EQ(kq_ic_read(handle, 1, 0x120, 16, data.data()), QIR_READER_REFUSED);
    EXPECT_EQ(data[0], 0x00);  // refused: untouched

    const std::uint8_t wrong[] = {'1', '2', '3', '4', '5', '7'};
    EXPECT_EQ(unlock(1, wrong, 6), QIR_READER_REFUSED);
    EXPECT_EQ(unlock(1, kSamplePassword, 5), QIR_READER_REFUSED);  // too short for this card
    ASSERT_EQ(unlock(1, kSamplePassword, 6), QIR_OK);

    ASSERT_EQ(kq_ic_read(handle, 1, 0x120, 16, data.data()), QIR_OK);
    EXPECT_EQ(data[0], 0xFF);  // erased memory
    std::array<std::uint8_t, 300> written;
    for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 3);
    ASSERT_EQ(kq_ic_write(handle, 1, 0x1F00, 256, written.data()), QIR_OK);
    ASSERT_EQ(kq_ic_write(handle, 1, 0x1000, 300, written.data()), QIR_OK);
    data.fill(0x00);
    ASSERT_EQ(kq_ic_read(handle, 1, 0x1000, 300, data.data()), QIR_OK);
    EXPECT_EQ(data, written);
    // The last byte of 8 KiB, and one past it.
    EXPECT_EQ(kq_ic_read(handle, 1, 0x1FFF, 1, data.data()), QIR_OK);
    EXPECT_EQ(data[0], written[255]);
    EXPECT_EQ(kq_ic_read(handle, 1, 0x1FFF, 2, data.data()), QIR_READER_REFUSED);
    EXPECT_EQ(kq_ic_write(handle, 1, 0x2000, 1, written.data()), QIR_READER_REFUSED);

    // Power off locks the card again.
    ASSERT_EQ(kq_ic_poweroff(handle, 1), QIR_OK);
    EXPECT_EQ(kq_ic_read(handle, 1, 0x1000, 16, data.data()), QIR_READER_REFUSED);
    EXPECT_EQ(kq_ic_write(handle, 1, 0x1000, 3, written.data()), QIR_READER_REFUSED);
}

TEST_F(CardScenarioTest, ThreeWrongPasswordsLockTheMemoryCardForGood) {
    ASSERT_EQ(kq_ic_type(handle, 1, 3), QIR_OK);
    const std::uint8_t wrong[] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(unlock(1, wrong, 6), QIR_READER_REFUSED);
    EXPECT_EQ(unlock(1, wrong, 6), QIR_READER_REFUSED);
    ASSERT_EQ(unlock(1, kSamplePassword, 6), QIR_OK);  // a right one resets the count
    for (int i = 0; i < MemoryCard::kAttempts; ++i) EXPECT_EQ(unlock(1, wrong, 6), QIR_READER_REFUSED);
    EXPECT_EQ(unlock(1, kSamplePassword, 6), QIR_READER_REFUSED);
}

TEST_F(CardScenarioTest, MemoryCardKindsDecideWhatThePasswordGuards) {
    const std::uint8_t pin[] = {0xA1, 0xB2, 0xC3};
    cards([&](CardSlots& c) {
        c.insert(2, std::make_shared<MemoryCard>(2, Bytes(pin, pin + 3)));
        c.insert(3, std::make_shared<MemoryCard>(1, Bytes{}));
    });
    std::uint8_t data[4] = {};
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    // Type 2: free reads, guarded writes.
    ASSERT_EQ(kq_ic_type(handle, 2, 2), QIR_OK);
    EXPECT_EQ(kq_ic_read(handle, 2, 0x3FC, 4, data), QIR_OK);
    EXPECT_EQ(kq_ic_write(handle, 2, 0, 4, bytes), QIR_READER_REFUSED);
    ASSERT_EQ(unlock(2, pin, 3), QIR_OK);
    EXPECT_EQ(kq_ic_write(handle, 2, 0, 4, bytes), QIR_OK);
    // Type 1: no password at all.
    ASSERT_EQ(kq_ic_type(handle, 3, 1), QIR_OK);
    EXPECT_EQ(kq_ic_write(handle, 3, 0xFC, 4, bytes), QIR_OK);
    EXPECT_EQ(kq_ic_read(handle, 3, 0xFC, 4, data), QIR_OK);
    EXPECT_EQ(Bytes(data, data + 4), Bytes(bytes, bytes + 4));
    // Told the wrong kind, or a kind the reader does not know, the card is silent.
    ASSERT_EQ(kq_ic_type(handle, 3, 2), QIR_OK);
    EXPECT_EQ(kq_ic_read(handle, 3, 0, 4, data), QIR_READER_REFUSED);
    EXPECT_EQ(kq_ic_type(handle, 3, 9), QIR_READER_REFUSED);
    // A CPU card answers no memory-card command.
    ASSERT_EQ(kq_ic_type(handle, 0, 1), QIR_OK);
    EXPECT_EQ(kq_ic_read(handle, 0, 0, 4, data), QIR_READER_REFUSED);
}

TEST_F(CardScenarioTest, ContactlessCardActivatesHaltsAndTakesApdusInTheFieldSlot) {
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t n = 0;
    std::int32_t r = 0;
    apdu(255, kSelectApp, &r);
    EXPECT_EQ(r, QIR_READER_REFUSED);  // not active yet

    ASSERT_EQ(kq_rf_active(handle, 0x26, &n, answer), QIR_OK);
    EXPECT_EQ(Bytes(answer, answer + n), (Bytes{0x5A, 0x11, 0x22, 0x33, 0x04, 0x00, 0x20}));
    EXPECT_EQ(apdu(255, kSelectApp), (Bytes{0x90, 0x00}));

    ASSERT_EQ(kq_rf_halt(handle, 0), QIR_OK);
    EXPECT_EQ(kq_rf_halt(handle, 0), QIR_READER_REFUSED);  // already halted
    apdu(255, kSelectApp, &r);
    EXPECT_EQ(r, QIR_READER_REFUSED);
    // A halted card answers a wake-up, not a request for idle cards.
    EXPECT_EQ(kq_rf_active(handle, 0x26, &n, answer), QIR_READER_REFUSED);
    EXPECT_EQ(kq_rf_active(handle, 0x52, &n, answer), QIR_OK);

    cards([](CardSlots& c) { c.clear_field(); });
    EXPECT_EQ(kq_rf_active(handle, 0x52, &n, answer), QIR_READER_REFUSED);
    EXPECT_EQ(kq_rf_halt(handle, 0), QIR_READER_REFUSED);
}

// A reader pulled out loses power, and its cards with it: back in, the
// contact card and the card in the field must be powered or activated again.
TEST_F(CardScenarioTest, AReaderPulledOutComesBackWithItsCardsOff) {
    std::uint8_t answer[QIR_MAX_DATA];
    std::uint8_t n = 0;
    ASSERT_EQ(poweron(0), QIR_OK);
    ASSERT_EQ(kq_rf_active(handle, 0x52, &n, answer), QIR_OK);
    ASSERT_EQ(apdu(0, kSelectApp), (Bytes{0x90, 0x00}));
    bus.unplug(reader_id);
    bus.replug(reader_id);
    std::int32_t r = 0;
    apdu(0, kSelectApp, &r);  // the write reopens the channels and goes through
    EXPECT_EQ(r, QIR_READER_REFUSED);
    handle = kq_init(100);
    ASSERT_GE(handle, 0);
    apdu(255, kSelectApp, &r);
    EXPECT_EQ(r, QIR_READER_REFUSED);
    ASSERT_EQ(poweron(0), QIR_OK);
    EXPECT_EQ(apdu(0, kSelectApp), (Bytes{0x90, 0x00}));
    // The field card is idle, not halted: a request for idle cards finds it.
    ASSERT_EQ(kq_rf_active(handle, 0x26, &n, answer), QIR_OK);
    EXPECT_EQ(apdu(255, kSelectApp), (Bytes{0x90, 0x00}));
}

TEST_F(CardScenarioTest, IdentityCardRecordLongerThan255Bytes) {
    std::array<std::uint8_t, QIR_MAX_DATA> data;
    data.fill(0xEE);
    std::uint8_t n = 0;
    ASSERT_EQ(kq_id_card(handle, data.data(), &n), QIR_OK);
    EXPECT_EQ(n, 300 % 256);
    const Bytes record = cards([](CardSlots&) { return sim::IdentityCard::sample()->record(); });
    ASSERT_EQ(record.size(), 300u);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), data.begin()));
    EXPECT_EQ(data[300], 0xEE);
    EXPECT_EQ(record[0], 'S');
    EXPECT_EQ(record[1], 0x00);  // UTF-16LE

    cards([](CardSlots& c) { c.remove_identity_card(); });
    n = 7;
    EXPECT_EQ(kq_id_card(handle, data.data(), &n), QIR_READER_REFUSED);
    EXPECT_EQ(n, 7);
}

}  // namespace
}  // namespace qir::test
