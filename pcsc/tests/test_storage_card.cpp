// The contactless slot: the storage-card ATR and the pseudo-APDUs of class
// FF against the simulated MIFARE Classic card.
#include "cards/mifare_classic.h"
#include "driver_fixture.h"
#include "storage_card.h"

namespace qir::pcsc::test {
namespace {

using sim::MifareClassic;

const Bytes kUid{0x5A, 0x1C, 0x3E, 0x91};  // the factory card's
const Bytes kLoadFF{0xFF, 0x82, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kLoadWrong{0xFF, 0x82, 0x00, 0x01, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr std::uint16_t kOk = 0x9000;

Bytes authenticate(std::uint8_t block, std::uint8_t key_type, std::uint8_t slot) {
    return {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, block, key_type, slot};
}
Bytes as_bytes(const std::array<std::uint8_t, kStorageAtrLength>& atr) {
    return Bytes(atr.begin(), atr.end());
}
Bytes read(std::uint8_t block) { return {0xFF, 0xB0, 0x00, block, 0x10}; }
Bytes update(std::uint8_t block, const MifareClassic::Block& data) {
    Bytes c{0xFF, 0xD6, 0x00, block, 0x10};
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

TEST(StorageCardAtr, IsThePcscStorageCardAtrWithItsCheckByte) {
    EXPECT_EQ(as_bytes(storage_card_atr(0x0001)),
              (Bytes{0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03,
                     0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A}));
    // Every ATR the driver builds: TCK makes the XOR of T0..TCK zero.
    for (const std::uint8_t sak : std::initializer_list<std::uint8_t>{0x08, 0x18, 0x09}) {
        const StorageCardKind* kind = storage_card_kind(sak);
        ASSERT_NE(kind, nullptr);
        const auto atr = storage_card_atr(kind->card_name);
        std::uint8_t x = 0;
        for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        EXPECT_EQ(x, 0) << int{sak};
        EXPECT_EQ(atr[13] << 8 | atr[14], kind->card_name);
    }
    EXPECT_EQ(storage_card_kind(0x08)->card_name, 0x0001);
    EXPECT_EQ(storage_card_kind(0x18)->card_name, 0x0002);
    EXPECT_EQ(storage_card_kind(0x20), nullptr);  // an ISO 14443-4 card is no storage card
}

class StorageCardTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        ASSERT_EQ(driver->presence(kFieldLun), IFD_ICC_PRESENT);
        atr = power_up(kFieldLun);
    }
    Bytes atr;
};

TEST_F(StorageCardTest, OneKCardShowsItsAtrAndUid) {
    EXPECT_EQ(atr, as_bytes(storage_card_atr(0x0001)));
    Bytes uid_ok = kUid;
    uid_ok.insert(uid_ok.end(), {0x90, 0x00});
    EXPECT_EQ(transmit(kFieldLun, {0xFF, 0xCA, 0x00, 0x00, 0x00}), uid_ok);
    EXPECT_EQ(transmit(kFieldLun, {0xFF, 0xCA, 0x00, 0x00, 0x04}), uid_ok);
}

TEST_F(StorageCardTest, FourKCardGetsItsCardNameAndItsUpperBlocks) {
    with_reader([](sim::ReaderModel& r) {
        r.find_unit<sim::M1Field>()->insert(sim::factory_card(MifareClassic::Size::k4K));
    });
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_NOT_PRESENT);  // another card: absent once
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_PRESENT);
    EXPECT_EQ(power_up(kFieldLun), as_bytes(storage_card_atr(0x0002)));
    EXPECT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(0xF0, 0x60, 0))), kOk);
    EXPECT_EQ(transmit(kFieldLun, read(0xF0)).size(), 18u);
    EXPECT_EQ(sw(transmit(kFieldLun, read(0xE0))), 0x6982);  // sector 38, not authenticated
}

TEST_F(StorageCardTest, LoadKeyAuthenticateReadAndUpdateABlock) {
    MifareClassic::Block data{};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xC0 + i);
    EXPECT_EQ(transmit(kFieldLun, kLoadFF), (Bytes{0x90, 0x00}));
    EXPECT_EQ(transmit(kFieldLun, authenticate(4, 0x60, 0)), (Bytes{0x90, 0x00}));
    EXPECT_EQ(transmit(kFieldLun, update(5, data)), (Bytes{0x90, 0x00}));
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(5); }), data);
    Bytes expected(data.begin(), data.end());
    expected.insert(expected.end(), {0x90, 0x00});
    EXPECT_EQ(transmit(kFieldLun, read(5)), expected);
    EXPECT_EQ(transmit(kFieldLun, {0xFF, 0xB0, 0x00, 0x05, 0x00}), expected);  // Le 00: the block
    // Key B authenticates, but the transport access conditions let it read
    // nothing (it is readable itself): the card's refusal is 69 82.
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(6, 0x61, 0))), kOk);
    EXPECT_EQ(transmit(kFieldLun, read(5)), (Bytes{0x69, 0x82}));
}

TEST_F(StorageCardTest, BlocksOfSectorsNotAuthenticatedAreRefusedWithoutAsking) {
    clear_record();
    EXPECT_EQ(transmit(kFieldLun, read(4)), (Bytes{0x69, 0x82}));
    EXPECT_EQ(transmit(kFieldLun, update(4, {})), (Bytes{0x69, 0x82}));
    EXPECT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    EXPECT_EQ(m1_requests(), 0);
    ASSERT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 0))), kOk);
    clear_record();
    for (const std::uint8_t block : std::initializer_list<std::uint8_t>{0, 3, 8, 63}) {
        EXPECT_EQ(transmit(kFieldLun, read(block)), (Bytes{0x69, 0x82})) << int{block};
        EXPECT_EQ(transmit(kFieldLun, update(block, {})), (Bytes{0x69, 0x82})) << int{block};
    }
    EXPECT_EQ(m1_requests(), 0);
}

// Every status word the driver gives, each with a command that gives it,
// run after a fresh session (key FF.. in key slot 0, sector 1 authenticated
// with key A). `prelude` runs first; `card` tells whether the card is asked
// at all: the others the driver answers itself.
TEST_F(StorageCardTest, EveryStatusWordComesFromItsCommand) {
    MifareClassic::Block bad_trailer{};
    bad_trailer.fill(0xFF);
    bad_trailer[6] = 0xFF, bad_trailer[7] = 0x07, bad_trailer[8] = 0x81;  // copies disagree
    Bytes short_block{0x00, 0x00};
    short_block.resize(2 + 8, 0x11);
    struct Case {
        const char* what;
        std::vector<Bytes> prelude;
        Bytes command;
        std::uint16_t sw;
        bool card;
        std::optional<Bytes> reader_answer = std::nullopt;  // scripted for the command
    };
    const Case cases[] = {
        {"read binary", {}, read(4), 0x9000, true},
        {"UID, Le longer than the UID", {}, {0xFF, 0xCA, 0x00, 0x00, 0x08}, 0x6282, false},
        {"authenticate, wrong key", {kLoadWrong}, authenticate(4, 0x60, 1), 0x6300, true},
        {"read binary, the reader answers 8 bytes", {}, read(4), 0x6300, true, short_block},
        {"authenticate, block beyond the 1K card", {}, authenticate(64, 0x60, 0), 0x6581, false},
        {"authenticate, block number above 255", {}, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x01, 0x04, 0x60, 0x00}, 0x6581, false},
        {"UID without Le", {}, {0xFF, 0xCA, 0x00, 0x00}, 0x6700, false},
        {"load keys without data", {}, {0xFF, 0x82, 0x00, 0x00}, 0x6700, false},
        {"authenticate, 4 data bytes", {}, {0xFF, 0x86, 0x00, 0x00, 0x04, 0x01, 0x00, 0x04, 0x60}, 0x6700, false},
        {"read binary without Le", {}, {0xFF, 0xB0, 0x00, 0x04}, 0x6700, false},
        {"update binary, 8 bytes", {}, {0xFF, 0xD6, 0x00, 0x04, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, 0x6700, false},
        {"update binary, Lc without its data", {}, {0xFF, 0xD6, 0x00, 0x04, 0x10}, 0x6700, false},
        {"one byte", {}, {0xFF}, 0x6700, false},
        {"read binary, another sector", {}, read(8), 0x6982, false},
        {"update binary, another sector", {}, update(0, {}), 0x6982, false},
        {"read binary, refused by the card (key B may not read)", {authenticate(6, 0x61, 0)}, read(5), 0x6982, true},
        {"load keys, reader key", {}, {0xFF, 0x82, 0x80, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 0x6983, false},
        {"authenticate, key slot without a key", {}, authenticate(4, 0x60, 1), 0x6984, false},
        {"load keys, secured transmission", {}, {0xFF, 0x82, 0x40, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 0x6985, false},
        {"authenticate, key type 62", {}, authenticate(4, 0x62, 0), 0x6986, false},
        {"load keys, non-volatile memory", {}, {0xFF, 0x82, 0x20, 0x00, 0x06, 1, 2, 3, 4, 5, 6}, 0x6987, false},
        {"load keys, key number 5", {}, {0xFF, 0x82, 0x00, 0x05, 0x06, 1, 2, 3, 4, 5, 6}, 0x6988, false},
        {"load keys, key number 2", {}, {0xFF, 0x82, 0x00, 0x02, 0x06, 1, 2, 3, 4, 5, 6}, 0x6988, false},
        {"authenticate, key number 2", {}, authenticate(4, 0x60, 2), 0x6988, false},
        {"load keys, a 5-byte key", {}, {0xFF, 0x82, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, 0x6989, false},
        {"authenticate, version 02", {}, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x02, 0x00, 0x04, 0x60, 0x00}, 0x6A80, false},
        {"update binary, trailer whose access bytes disagree", {}, update(7, bad_trailer), 0x6A80, false},
        {"UID, P1 01 (ATS)", {}, {0xFF, 0xCA, 0x01, 0x00, 0x00}, 0x6A81, false},
        {"read binary, block beyond the 1K card", {}, read(64), 0x6A82, false},
        {"update binary, block beyond the 1K card", {}, update(64, {}), 0x6A82, false},
        {"UID, P2 01", {}, {0xFF, 0xCA, 0x00, 0x01, 0x00}, 0x6B00, false},
        {"authenticate, P2 01", {}, {0xFF, 0x86, 0x00, 0x01, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}, 0x6B00, false},
        {"read binary, P1 01", {}, {0xFF, 0xB0, 0x01, 0x04, 0x10}, 0x6B00, false},
        {"UID, Le 2", {}, {0xFF, 0xCA, 0x00, 0x00, 0x02}, 0x6C04, false},
        {"read binary, Le 8", {}, {0xFF, 0xB0, 0x00, 0x04, 0x08}, 0x6C10, false},
        {"instruction 00", {}, {0xFF, 0x00, 0x00, 0x00}, 0x6D00, false},
        {"class 00", {}, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}, 0x6E00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
        ASSERT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 0))), kOk);
        for (const Bytes& p : c.prelude) ASSERT_EQ(sw(transmit(kFieldLun, p)), kOk);
        if (c.reader_answer) {
            sim::Reply reply;
            reply.message = *c.reader_answer;
            with_reader([&](sim::ReaderModel& r) { r.script(reply); });
        }
        clear_record();
        EXPECT_EQ(sw(transmit(kFieldLun, c.command)), c.sw) << ::testing::PrintToString(c.command);
        EXPECT_EQ(m1_requests() > 0, c.card);
        // Both key slots empty again for the next case.
        close_channels(0);
        open_channels(0, kReaderPath);
        power_up(kFieldLun);
    }
}

TEST_F(StorageCardTest, WrongKeyFailsAndAFreshAuthenticationRecovers) {
    ASSERT_EQ(sw(transmit(kFieldLun, kLoadWrong)), kOk);
    ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    EXPECT_EQ(transmit(kFieldLun, authenticate(4, 0x60, 1)), (Bytes{0x63, 0x00}));
    EXPECT_EQ(transmit(kFieldLun, read(4)), (Bytes{0x69, 0x82}));
    // The card dropped out after the failure; the driver activates it again.
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 0))), kOk);
    EXPECT_EQ(sw(transmit(kFieldLun, read(4))), kOk);
    // A block the card refuses (block 0 is read-only) ends the session too.
    ASSERT_EQ(sw(transmit(kFieldLun, authenticate(0, 0x60, 0))), kOk);
    EXPECT_EQ(sw(transmit(kFieldLun, update(1, {}))), kOk);
    EXPECT_EQ(sw(transmit(kFieldLun, update(0, {}))), 0x6982);
    EXPECT_EQ(sw(transmit(kFieldLun, read(1))), 0x6982);
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(0, 0x60, 0))), kOk);
    EXPECT_EQ(sw(transmit(kFieldLun, read(1))), kOk);
}

TEST_F(StorageCardTest, TrailerWriteRefusesAccessBytesThatFreezeTheSector) {
    ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    ASSERT_EQ(sw(transmit(kFieldLun, authenticate(7, 0x60, 0))), kOk);
    const auto before = with_card([](MifareClassic& c) { return c.block(7); });
    MifareClassic::Block trailer{};
    trailer.fill(0xFF);
    trailer[9] = 0x69;
    // One bit off; no key may change them again (trailer 111, trailer 000).
    const std::uint8_t freezing[][3] = {{0xFF, 0x07, 0x81}, {0x77, 0x87, 0x88}, {0xFF, 0x0F, 0x00}};
    for (const auto& access : freezing) {
        std::copy(std::begin(access), std::end(access), trailer.begin() + 6);
        clear_record();
        EXPECT_EQ(transmit(kFieldLun, update(7, trailer)), (Bytes{0x6A, 0x80})) << int(access[0]);
        EXPECT_EQ(m1_requests(), 0);
        EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(7); }), before);
    }
    trailer[6] = 0xFF, trailer[7] = 0x07;

    // The transport access bytes with a new key A: written, whole.
    trailer[8] = 0x80;
    for (std::size_t i = 0; i < 6; ++i) trailer[i] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(transmit(kFieldLun, update(7, trailer)), (Bytes{0x90, 0x00}));
    EXPECT_EQ(with_card([](MifareClassic& c) { return c.block(7); }), trailer);
    // The new key A opens the sector; the old one no longer.
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 0))), 0x6300);
    EXPECT_EQ(sw(transmit(kFieldLun, {0xFF, 0x82, 0x00, 0x01, 0x06, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5})), kOk);
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 1))), kOk);
}

// The key slots are the reader's: pcscd's own power-down (an idle card) and
// a reset leave them; the card leaving the field, another card in its place
// and the channel closing wipe them.
TEST_F(StorageCardTest, KeysStayAcrossPowerDownAndResetAndGoWithTheCardOrTheChannel) {
    const auto session = [&] { return sw(transmit(kFieldLun, authenticate(4, 0x60, 0))); };
    const auto power = [&](DWORD action) {
        UCHAR a[MAX_ATR_SIZE];
        DWORD n = sizeof a;
        EXPECT_EQ(driver->power(kFieldLun, action, a, &n), IFD_SUCCESS);
    };
    ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    ASSERT_EQ(session(), kOk);
    power(IFD_POWER_DOWN);
    RESPONSECODE r;
    transmit(kFieldLun, read(4), &r);
    EXPECT_EQ(r, IFD_ICC_NOT_PRESENT);  // powered down
    for (int i = 0; i < 2; ++i) EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_PRESENT);
    power(IFD_POWER_UP);
    EXPECT_EQ(sw(transmit(kFieldLun, read(4))), 0x6982) << "the authentication went with the power";
    EXPECT_EQ(session(), kOk) << "the key stayed";
    power(IFD_RESET);
    EXPECT_EQ(session(), kOk);

    // Out of the field while powered down, then back: the keys went.
    power(IFD_POWER_DOWN);
    with_reader([](sim::ReaderModel& m) { m.find_unit<sim::M1Field>()->remove(); });
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_NOT_PRESENT);
    with_reader([](sim::ReaderModel& m) { m.find_unit<sim::M1Field>()->insert(sim::factory_card()); });
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_PRESENT);
    power(IFD_POWER_UP);
    EXPECT_EQ(session(), 0x6984);

    // Another card in its place between two polls: the power-up sees it.
    ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    power(IFD_POWER_DOWN);
    with_reader([](sim::ReaderModel& m) {
        m.find_unit<sim::M1Field>()->insert(MifareClassic(MifareClassic::Size::k1K, {1, 2, 3, 4}));
    });
    power(IFD_POWER_UP);
    EXPECT_EQ(session(), 0x6984);

    ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    close_channels(0);
    open_channels(0, kReaderPath);
    power_up(kFieldLun);
    EXPECT_EQ(session(), 0x6984);
}

TEST_F(StorageCardTest, PresencePollsKeepTheSessionAndSeeTheCardGo) {
    ASSERT_EQ(sw(transmit(kFieldLun, kLoadFF)), kOk);
    ASSERT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 0))), kOk);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_PRESENT);
    EXPECT_EQ(sw(transmit(kFieldLun, read(4))), kOk);

    with_reader([](sim::ReaderModel& r) { r.find_unit<sim::M1Field>()->remove(); });
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_NOT_PRESENT);
    RESPONSECODE r;
    transmit(kFieldLun, read(4), &r);
    EXPECT_EQ(r, IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_NOT_PRESENT);

    with_reader([](sim::ReaderModel& m) { m.find_unit<sim::M1Field>()->insert(sim::factory_card()); });
    EXPECT_EQ(driver->presence(kFieldLun), IFD_ICC_PRESENT);
    EXPECT_EQ(power_up(kFieldLun), atr);
    EXPECT_EQ(sw(transmit(kFieldLun, authenticate(4, 0x60, 0))), 0x6984);  // the keys went with the card
}

}  // namespace
}  // namespace qir::pcsc::test
