// The driver's channel, capabilities and contact slot over the simulated
// reader.
#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "attributes.h"
#include "cards/cpu_card.h"
#include "driver_fixture.h"
#include "fake_sysfs.h"

namespace qir::pcsc::test {
namespace {

const Bytes kSelectApp = [] {
    Bytes c{0x00, 0xA4, 0x04, 0x00, static_cast<std::uint8_t>(sim::CpuCard::sample_aid().size())};
    c.insert(c.end(), sim::CpuCard::sample_aid().begin(), sim::CpuCard::sample_aid().end());
    return c;
}();
const Bytes kSelectEf0101{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01};
const Bytes kReadBinary8{0x00, 0xB0, 0x00, 0x00, 0x08};

void remove_contact_card(sim::ReaderModel& r) { r.find_unit<sim::CardSlots>()->remove(0); }

Bytes dword(std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);  // in the host's order
    return b;
}
Bytes text(const char* t) { return Bytes(t, t + std::strlen(t) + 1); }

// Every attribute the driver answers, with its value: the contact card
// powered with T=0, the MIFARE card in the field not powered.
TEST_F(DriverTest, AttributesAndCapabilitiesGiveTheirValues) {
    const Bytes atr = power_up(kContactLun);
    ASSERT_EQ(driver->set_protocol(kContactLun, SCARD_PROTOCOL_T0), IFD_SUCCESS);
    struct Case {
        DWORD lun;
        DWORD tag;
        Bytes value;
    };
    const Case cases[] = {
        {kContactLun, TAG_IFD_SLOTS_NUMBER, {2}},
        {kContactLun, TAG_IFD_SIMULTANEOUS_ACCESS, {16}},
        {kContactLun, TAG_IFD_THREAD_SAFE, {1}},
        {kContactLun, TAG_IFD_SLOT_THREAD_SAFE, {0}},
        {kFieldLun, SCARD_ATTR_VENDOR_NAME, text("qir")},
        {kFieldLun, SCARD_ATTR_VENDOR_IFD_TYPE, text("QIR USB Reader")},
        {kContactLun, SCARD_ATTR_VENDOR_IFD_VERSION, dword(0x01000000)},  // "QIR-SIM V1.0"
        {kContactLun, SCARD_ATTR_MAXINPUT, dword(261)},
        {kContactLun, SCARD_ATTR_ICC_PRESENCE, {2}},
        {kFieldLun, SCARD_ATTR_ICC_PRESENCE, {2}},
        {kContactLun, SCARD_ATTR_ICC_INTERFACE_STATUS, {1}},
        {kFieldLun, SCARD_ATTR_ICC_INTERFACE_STATUS, {0}},
        {kContactLun, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, dword(SCARD_PROTOCOL_T0)},
        {kFieldLun, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, dword(0)},
        {kContactLun, SCARD_ATTR_ATR_STRING, atr},
        {kContactLun, TAG_IFD_ATR, atr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "lun " << c.lun << " tag " << c.tag);
        UCHAR value[MAX_ATR_SIZE + 32];
        DWORD length = sizeof value;
        ASSERT_EQ(driver->get_capabilities(c.lun, c.tag, &length, value), IFD_SUCCESS);
        EXPECT_EQ(Bytes(value, value + length), c.value);
        length = static_cast<DWORD>(c.value.size() - 1);
        EXPECT_EQ(driver->get_capabilities(c.lun, c.tag, &length, value), IFD_ERROR_INSUFFICIENT_BUFFER);
    }
    UCHAR value[64];
    DWORD length = sizeof value;
    // Not on USB (the simulated reader's name), and tags the driver does not know.
    EXPECT_EQ(driver->get_capabilities(kContactLun, SCARD_ATTR_CHANNEL_ID, &length, value), IFD_ERROR_TAG);
    EXPECT_EQ(driver->get_capabilities(kContactLun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, value),
              IFD_ERROR_TAG);
    EXPECT_EQ(driver->get_capabilities(kContactLun, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, &length, value),
              IFD_ERROR_TAG);
    // A power-down ends the protocol and the interface; a card gone is absent.
    ASSERT_EQ(driver->power(kContactLun, IFD_POWER_DOWN, nullptr, nullptr), IFD_SUCCESS);
    with_reader(remove_contact_card);
    const Case after[] = {{kContactLun, SCARD_ATTR_CURRENT_PROTOCOL_TYPE, dword(0)},
                          {kContactLun, SCARD_ATTR_ICC_INTERFACE_STATUS, {0}},
                          {kContactLun, SCARD_ATTR_ICC_PRESENCE, {0}}};
    for (const Case& c : after) {
        length = sizeof value;
        ASSERT_EQ(driver->get_capabilities(c.lun, c.tag, &length, value), IFD_SUCCESS) << c.tag;
        EXPECT_EQ(Bytes(value, value + length), c.value) << c.tag;
    }
    // A slot whose channel is not open has no card attributes.
    length = sizeof value;
    EXPECT_EQ(driver->get_capabilities(0x10000, SCARD_ATTR_ICC_PRESENCE, &length, value),
              IFD_COMMUNICATION_ERROR);
}

TEST(ReaderAttributes, VersionTextAndUsbLocationGiveTheirDwords) {
    struct VersionCase {
        const char* text;
        std::optional<DWORD> version;
    };
    const VersionCase versions[] = {
        {"QIR-SIM V1.0", 0x01000000}, {"QIR V2.13", 0x020D0000},  {"V1.0 (v2.5)", 0x02050000},
        {"QIR V1", std::nullopt},      {"QIR V300.1", std::nullopt}, {"QIR V1.x", std::nullopt},
        {"Version 2", std::nullopt},   {"", std::nullopt},
    };
    for (const VersionCase& c : versions) EXPECT_EQ(ifd_version(c.text), c.version) << c.text;
    UsbDeviceName usb;
    EXPECT_EQ(usb_channel_id(usb), std::nullopt);  // ids alone
    usb.located = true, usb.bus = 3, usb.address = 7;
    EXPECT_EQ(usb_channel_id(usb), DWORD{0x00200307});
    usb.bus = 256;
    EXPECT_EQ(usb_channel_id(usb), std::nullopt);
}

TEST_F(DriverTest, ChannelIdOfAReaderNamedByItsUsbDevice) {
    FakeSysfs sysfs;
    sysfs.device("3-1", 3, 7, {{"3-1:1.0", "00", "0003:1212:1212.0009", "hidraw7"}});
    add_reader("sim:usb-3/reader1", "/dev/hidraw7");
    Driver usb(sysfs.where);
    ASSERT_EQ(usb.create_channel(0, const_cast<char*>("usb:1212/1212:libudev:0:/dev/bus/usb/003/007")),
              IFD_SUCCESS);
    UCHAR value[8];
    DWORD length = sizeof value;
    ASSERT_EQ(usb.get_capabilities(0, SCARD_ATTR_CHANNEL_ID, &length, value), IFD_SUCCESS);
    EXPECT_EQ(Bytes(value, value + length), dword(0x00200307));  // USB, bus 3, address 7
}

// SCardControl: the feature request lists FEATURE_GET_TLV_PROPERTIES, whose
// code gives the reader's properties; every other code is refused without
// a word to the reader.
TEST_F(DriverTest, ControlAnswersTheFeatureRequestAndTheTlvProperties) {
    UCHAR out[64];
    DWORD returned = 99;
    ASSERT_EQ(driver->control(kContactLun, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &returned),
              IFD_SUCCESS);
    ASSERT_EQ(Bytes(out, out + returned), (Bytes{FEATURE_GET_TLV_PROPERTIES, 4, 0x42, 0x00, 0x0D, 0x5A}));
    const DWORD properties_code = static_cast<DWORD>(out[2] << 24 | out[3] << 16 | out[4] << 8 | out[5]);
    ASSERT_EQ(driver->control(kFieldLun, properties_code, nullptr, 0, out, sizeof out, &returned), IFD_SUCCESS);
    EXPECT_EQ(Bytes(out, out + returned),
              (Bytes{0x01, 2, 0x00, 0x00,               // wLcdLayout: no display
                     0x02, 1, 0x00,                     // bEntryValidationCondition
                     0x03, 1, 0x00,                     // bTimeOut2
                     0x0A, 4, 0x00, 0x00, 0x00, 0x00,   // dwMaxAPDUDataSize: short APDUs only
                     0x0B, 2, 0x12, 0x12,               // wIdVendor
                     0x0C, 2, 0x12, 0x12}));            // wIdProduct
    returned = 99;
    EXPECT_EQ(driver->control(kContactLun, properties_code, nullptr, 0, out, 10, &returned),
              IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, 0u);

    clear_record();
    for (const DWORD code : {DWORD{SCARD_CTL_CODE(1)}, DWORD{SCARD_CTL_CODE(3400 + FEATURE_VERIFY_PIN_DIRECT)},
                             DWORD{0}}) {
        returned = 99;
        EXPECT_EQ(driver->control(kContactLun, code, out, 4, out, sizeof out, &returned), IFD_ERROR_NOT_SUPPORTED)
            << std::hex << code;
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(driver->control(0x10000, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, out, sizeof out, &returned),
              IFD_COMMUNICATION_ERROR);
}

TEST_F(DriverTest, ChannelsRefuseNamesOfOtherDevicesAndBusyLuns) {
    const char* const refused[] = {"usb:046d/c077", "sim:usb-1/other", "/dev/hidraw9", "usb:1212",
                                   ""};
    for (const char* name : refused)
        EXPECT_EQ(driver->create_channel(0x10000, const_cast<char*>(name)), IFD_NO_SUCH_DEVICE) << name;
    // Both slots of reader 0 are open already; there is no slot 2, and no
    // reader beyond 16.
    EXPECT_EQ(driver->create_channel(0, const_cast<char*>(kReaderPath)), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver->create_channel(1, const_cast<char*>(kReaderPath)), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver->create_channel(2, const_cast<char*>(kReaderPath)), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver->create_channel(16u << 16, const_cast<char*>(kReaderPath)), IFD_COMMUNICATION_ERROR);
    // The ids alone name a reader that no channel drives yet: here none.
    EXPECT_EQ(driver->create_channel(0x10000, const_cast<char*>("usb:1212/1212")), IFD_NO_SUCH_DEVICE);
    // Slots beyond the two, and readers never opened.
    EXPECT_EQ(driver->presence(0x0002), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver->presence(0x10000), IFD_COMMUNICATION_ERROR);
    // The reader stays while one of its slots is open.
    EXPECT_EQ(driver->close_channel(0), IFD_SUCCESS);
    EXPECT_EQ(driver->presence(0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver->close_channel(0), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(driver->presence(1), IFD_ICC_PRESENT);
    EXPECT_EQ(driver->create_channel(0x20000, const_cast<char*>("usb:1212/1212")), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(driver->close_channel(1), IFD_SUCCESS);
    EXPECT_EQ(driver->create_channel(0x20000, const_cast<char*>("usb:1212/1212")), IFD_SUCCESS);
}

TEST_F(DriverTest, CpuCardPowersUpAndAnswersApdus) {
    EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_PRESENT);
    EXPECT_EQ(power_up(kContactLun), sim::CpuCard::sample()->power_on());
    EXPECT_EQ(driver->set_protocol(kContactLun, SCARD_PROTOCOL_T0), IFD_SUCCESS);

    const Bytes selected = transmit(kContactLun, kSelectApp);
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0], 0x61);  // the control information waits for GET RESPONSE
    const Bytes fci = transmit(kContactLun, {0x00, 0xC0, 0x00, 0x00, selected[1]});
    EXPECT_EQ(sw(fci), 0x9000);
    EXPECT_EQ(fci.size(), selected[1] + 2u);

    EXPECT_EQ(transmit(kContactLun, kSelectEf0101), (Bytes{0x90, 0x00}));
    EXPECT_EQ(transmit(kContactLun, kReadBinary8), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0x90, 0x00}));
    // Presence of the powered card leaves its state alone.
    EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_PRESENT);
    EXPECT_EQ(transmit(kContactLun, {0x00, 0xB0, 0x00, 0x08, 0x02}), (Bytes{8, 9, 0x90, 0x00}));

    // A reply longer than the caller's buffer is not cut.
    UCHAR small[4];
    DWORD length = sizeof small;
    EXPECT_EQ(driver->transmit(kContactLun, kReadBinary8.data(), 5, small, &length),
              IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 0u);
    // A reset powers the card on again: the MF is current, the EF no longer.
    UCHAR atr[MAX_ATR_SIZE];
    length = sizeof atr;
    ASSERT_EQ(driver->power(kContactLun, IFD_RESET, atr, &length), IFD_SUCCESS);
    EXPECT_EQ(transmit(kContactLun, kReadBinary8), (Bytes{0x69, 0x86}));
}

TEST_F(DriverTest, RemovedCardShowsAbsentAndANewOneShowsPresentAgain) {
    // Unpowered, and powered: both notice the card going.
    for (const bool powered : {false, true}) {
        if (powered) power_up(kContactLun);
        with_reader(remove_contact_card);
        EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_NOT_PRESENT) << powered;
        RESPONSECODE r;
        transmit(kContactLun, kReadBinary8, &r);
        EXPECT_EQ(r, IFD_ICC_NOT_PRESENT);
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        EXPECT_EQ(driver->power(kContactLun, IFD_POWER_UP, atr, &length), IFD_ERROR_POWER_ACTION);
        EXPECT_EQ(length, 0u);
        with_reader([](sim::ReaderModel& m) { m.find_unit<sim::CardSlots>()->insert(0, sim::CpuCard::sample()); });
        EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_PRESENT) << powered;
    }
    // Pulled and put back while powered: absent once (the card is off now), then present.
    power_up(kContactLun);
    with_reader([](sim::ReaderModel& m) { m.find_unit<sim::CardSlots>()->insert(0, sim::CpuCard::sample()); });
    EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_PRESENT);
}

TEST_F(DriverTest, AReaderThatStopsAnsweringGivesTimeoutsNotAbsence) {
    power_up(kContactLun);
    sim::Reply silent;
    silent.silent = true;
    with_reader([&](sim::ReaderModel& r) { r.defaults = silent; });
    EXPECT_EQ(driver->presence(kContactLun), IFD_RESPONSE_TIMEOUT);
    EXPECT_EQ(driver->presence(kFieldLun), IFD_RESPONSE_TIMEOUT);
    RESPONSECODE r;
    transmit(kContactLun, kReadBinary8, &r);
    EXPECT_EQ(r, IFD_RESPONSE_TIMEOUT);
}

// Pulled out while the reader works on a request: the link sees its read
// channel break, and the driver says so at once, well inside the answer
// timeout (500 ms here), for an APDU and for the presence polls.
TEST_F(DriverTest, AReaderPulledOutMidRequestGivesNoSuchDeviceAtOnce) {
    using namespace std::chrono_literals;
    const auto pulled_mid_call = [&](auto&& call) {
        sim::Reply working;  // no answer yet when the reader goes
        working.silent = true;
        with_reader([&](sim::ReaderModel& r) { r.script(working); });
        std::thread puller([&] {
            std::this_thread::sleep_for(50ms);
            bus.unplug(reader_id);
        });
        const auto start = std::chrono::steady_clock::now();
        const RESPONSECODE r = call();
        const auto took = std::chrono::steady_clock::now() - start;
        puller.join();
        EXPECT_EQ(r, IFD_NO_SUCH_DEVICE);
        EXPECT_LT(took, 400ms);
        // Still gone: the next call cannot write.
        EXPECT_EQ(call(), IFD_NO_SUCH_DEVICE);
        bus.replug(reader_id);
    };
    power_up(kContactLun);
    pulled_mid_call([&] {
        RESPONSECODE r;
        transmit(kContactLun, kReadBinary8, &r);
        return r;
    });
    // Back in: the card lost its power with the reader, as on hardware.
    RESPONSECODE r;
    transmit(kContactLun, kReadBinary8, &r);
    EXPECT_EQ(r, IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(driver->presence(kContactLun), IFD_ICC_PRESENT);
    EXPECT_EQ(power_up(kContactLun), sim::CpuCard::sample()->power_on());

    pulled_mid_call([&] { return driver->presence(kContactLun); });
    pulled_mid_call([&] { return driver->presence(kFieldLun); });
}

// A receive buffer that cannot hold a status word is refused before
// anything is sent: the card never runs a command whose answer is lost.
TEST_F(DriverTest, ReceiveBuffersSmallerThanAStatusWordAreRefusedBeforeSending) {
    power_up(kContactLun);
    power_up(kFieldLun);
    ASSERT_EQ(transmit(kFieldLun, {0xFF, 0x82, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
              (Bytes{0x90, 0x00}));
    ASSERT_EQ(transmit(kFieldLun, {0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00}),
              (Bytes{0x90, 0x00}));
    const Bytes read5{0xFF, 0xB0, 0x00, 0x05, 0x10};
    const Bytes before = transmit(kFieldLun, read5);
    ASSERT_EQ(before.size(), 18u);
    Bytes update5{0xFF, 0xD6, 0x00, 0x05, 0x10};
    update5.resize(5 + 16, 0xAB);
    struct Case {
        DWORD lun;
        const Bytes& command;
    };
    const Case cases[] = {{kContactLun, kSelectEf0101}, {kFieldLun, update5}};
    for (const Case& c : cases) {
        for (const DWORD capacity : {0u, 1u}) {
            clear_record();
            UCHAR reply[2] = {0x55, 0x55};
            DWORD length = capacity;
            EXPECT_EQ(driver->transmit(c.lun, c.command.data(), static_cast<DWORD>(c.command.size()),
                                       reply, &length),
                      IFD_ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(reply[0], 0x55);
            EXPECT_TRUE(requests().empty()) << "sent to lun " << c.lun << ", capacity " << capacity;
        }
    }
    // The block was never written; the session is still there.
    EXPECT_EQ(transmit(kFieldLun, read5), before);
}

TEST_F(DriverTest, TwoReadersEachGetTheirOwnRequests) {
    const std::size_t second = add_reader("sim:usb-2/reader1");
    open_channels(1, "sim:usb-2/reader1");
    with_reader(remove_contact_card, second);
    clear_record(0);
    clear_record(second);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(driver->presence(0x00000), IFD_ICC_PRESENT);
        EXPECT_EQ(driver->presence(0x10000), IFD_ICC_NOT_PRESENT);
    }
    // Each reader saw its own power-off probes (the rest are the version
    // requests of selecting it again).
    for (const std::size_t id : {std::size_t{0}, second}) {
        int probes = 0;
        for (const Bytes& r : requests(id)) probes += r.size() == 3 && r[0] == 0x32 && r[1] == 0x23;
        EXPECT_EQ(probes, 2) << id;
    }
    // Closing one leaves the other working.
    close_channels(1);
    EXPECT_EQ(driver->presence(0x00000), IFD_ICC_PRESENT);
}

// pcscd polls each slot from a thread of its own while clients send APDUs
// from theirs: every call still gets its own answer.
TEST_F(DriverTest, CallsFromManyThreadsEachGetTheirOwnAnswer) {
    power_up(kContactLun);
    ASSERT_EQ(transmit(kContactLun, kSelectApp).size(), 2u);
    ASSERT_EQ(transmit(kContactLun, kSelectEf0101), (Bytes{0x90, 0x00}));
    power_up(kFieldLun);
    const Bytes load{0xFF, 0x82, 0x00, 0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes auth{0xFF, 0x86, 0x00, 0x00, 0x05, 0x01, 0x00, 0x04, 0x60, 0x00};
    ASSERT_EQ(transmit(kFieldLun, load), (Bytes{0x90, 0x00}));
    ASSERT_EQ(transmit(kFieldLun, auth), (Bytes{0x90, 0x00}));

    constexpr int kRounds = 200;
    std::atomic<int> wrong{0};
    std::latch start(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i)
            if (transmit(kContactLun, kReadBinary8) != Bytes{0, 1, 2, 3, 4, 5, 6, 7, 0x90, 0x00}) ++wrong;
    });
    threads.emplace_back([&] {
        const Bytes read4{0xFF, 0xB0, 0x00, 0x04, 0x10};
        Bytes zeros(16, 0);
        zeros.insert(zeros.end(), {0x90, 0x00});
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i)
            if (transmit(kFieldLun, read4) != zeros) ++wrong;
    });
    for (const DWORD lun : {kContactLun, kFieldLun}) {
        threads.emplace_back([&, lun] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i)
                if (driver->presence(lun) != IFD_ICC_PRESENT) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qir::pcsc::test
