// kq_init and kq_exit, and the opening tests of the exchange.
#include <thread>

#include "fixture.h"

namespace qir::test {
namespace {

using Clock = std::chrono::steady_clock;

// A bus and an instance, nothing opened yet.
class OpeningTest : public ::testing::Test {
protected:
    explicit OpeningTest(link::Timeouts timeouts = kFastTimeouts)
        : instance(bus, timeouts), scope(instance) {}

    std::size_t add_reader(const std::string& path = "sim:usb-1/reader0") {
        return bus.add_reader(path);
    }
    std::size_t requests_of(std::size_t id) {
        return bus.with_reader(id, [](sim::ReaderModel& r) { return r.requests().size(); });
    }

    sim::SimPlatform bus;
    link::Instance instance;
    link::ScopedInstance scope;
};

TEST_F(OpeningTest, PortRangeIsCheckedBeforeLookingForReaders) {
    const auto r = add_reader();
    for (int port : {99, 200, -1, 0, 1000}) EXPECT_EQ(kq_init(port), QIR_E_RANGE) << port;
    EXPECT_EQ(instance.table().count(), 0) << "no discovery ran";
    EXPECT_EQ(requests_of(r), 0u);
    EXPECT_GE(kq_init(100), 0);
    EXPECT_EQ(kq_init(199), QIR_E_RANGE) << "in range, but no reader 99: send_request says -34";
    EXPECT_EQ(instance.current_device(), 99);
}

TEST_F(OpeningTest, NoReaderGivesMinus16AndKeepsTheCurrentDevice) {
    EXPECT_EQ(kq_init(100), QIR_E_NO_READER);
    EXPECT_EQ(instance.current_device(), -1);
    EXPECT_FALSE(instance.link().reader_started()) << "workers start only once a reader is found";
}

TEST_F(OpeningTest, MoreThan100InterfacesGiveMinus16) {
    add_reader();
    bus.add_foreign(100);
    EXPECT_EQ(kq_init(100), QIR_E_NO_READER);
    EXPECT_EQ(instance.current_device(), -1);
}

TEST_F(OpeningTest, Port101WithOneReaderSelectsTheEmptySlot) {
    add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    std::uint8_t version[QIR_MAX_DATA];
    EXPECT_EQ(kq_init(101), QIR_E_RANGE);
    EXPECT_EQ(instance.current_device(), 1);
    EXPECT_EQ(kq_getver(h, version), QIR_E_INVALID);
    EXPECT_EQ(kq_init(100), h);
    EXPECT_EQ(kq_getver(h, version), QIR_OK);
}

TEST_F(OpeningTest, AReaderRefusingTheVersionRequestGivesMinus16ButStaysSelected) {
    const auto r = add_reader();
    bus.with_reader(r, [](sim::ReaderModel& m) {
        sim::Reply refuse;
        refuse.message = Bytes{0x00, 0x01};
        m.script(refuse);
    });
    EXPECT_EQ(kq_init(100), QIR_E_NO_READER);
    EXPECT_EQ(instance.current_device(), 0);
}

TEST_F(OpeningTest, RepeatedInitReturnsTheSameHandleAndStartsTheWorkersOnce) {
    add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kq_init(100), h);
    EXPECT_EQ(kq_exit(h), QIR_OK);
    EXPECT_EQ(kq_init(100), h) << "channels stay open after kq_exit";
    EXPECT_EQ(instance.link().reader_starts(), 1);
}

TEST_F(OpeningTest, ExitDeselectsAndEverythingAfterItGivesMinus16) {
    add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    EXPECT_EQ(kq_exit(h + 1), QIR_E_INVALID);
    EXPECT_EQ(instance.current_device(), 0) << "a wrong handle leaves the reader selected";
    EXPECT_EQ(kq_exit(h), QIR_OK);
    EXPECT_EQ(instance.current_device(), -1);
    std::uint8_t version[QIR_MAX_DATA];
    EXPECT_EQ(kq_getver(h, version), QIR_E_NO_READER);
    EXPECT_EQ(kq_exit(h), QIR_E_NO_READER);
}

TEST_F(OpeningTest, ExitRefusedByTheReaderGives100AndStaysSelected) {
    const auto r = add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    bus.with_reader(r, [](sim::ReaderModel& m) {
        sim::Reply refuse;
        refuse.message = Bytes{0x01, 0x00};
        m.script(refuse);
    });
    EXPECT_EQ(kq_exit(h), QIR_READER_REFUSED);
    EXPECT_EQ(instance.current_device(), 0);
}

TEST_F(OpeningTest, ExitWhoseWriteFailsTwiceGivesMinus65) {
    const auto r = add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    bus.fail_writes(r, -1);
    EXPECT_EQ(kq_exit(h), QIR_E_WRITE);
}

// The reader's device with a second interface under the same ids and usage
// page but without an input report, listed after the reader: the reader
// still opens and answers, and the odd interface gets no port.
TEST_F(OpeningTest, AnInterfaceWithoutInputReportLeavesTheReaderWorking) {
    const auto r = add_reader("sim:usb-1/reader0");
    sim::SimDevice odd;
    odd.path = "sim:usb-1/reader1";
    odd.input_report_length = 0;
    bus.add(odd);
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0) << qir_strerror(h);
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(h, version), QIR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(version), "QIR-SIM V1.0");
    EXPECT_EQ(requests_of(r), 2u);
    EXPECT_EQ(kq_init(101), QIR_E_RANGE);
}

TEST_F(OpeningTest, ReadersFoundAfterTheFirstInitGetTheNextPorts) {
    add_reader("a");
    ASSERT_GE(kq_init(100), 0);
    add_reader("b");
    EXPECT_GE(kq_init(101), 0);
    EXPECT_EQ(instance.table().count(), 2);
}

// The real answer timeouts: 2000 ms for kq_init, 3200 ms for kq_exit.
class RealTimeoutTest : public OpeningTest {
protected:
    RealTimeoutTest() : OpeningTest(link::Timeouts{}) {}
};

TEST_F(RealTimeoutTest, SilentReaderTimesOutAfter2000And3200Ms) {
    const auto r = add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    bus.with_reader(r, [](sim::ReaderModel& m) { m.defaults.silent = true; });
    auto start = Clock::now();
    EXPECT_EQ(kq_init(100), QIR_E_TIMEOUT);
    auto took = Clock::now() - start;
    EXPECT_GE(took, 1990ms);
    EXPECT_LT(took, 2600ms);
    start = Clock::now();
    EXPECT_EQ(kq_exit(h), QIR_E_TIMEOUT);
    took = Clock::now() - start;
    EXPECT_GE(took, 3190ms);
    EXPECT_LT(took, 3800ms);
    EXPECT_EQ(instance.current_device(), 0);
}

TEST_F(RealTimeoutTest, LateAnswerWithinTheWaitIsTaken) {
    const auto r = add_reader();
    const std::int32_t h = kq_init(100);
    ASSERT_GE(h, 0);
    bus.with_reader(r, [](sim::ReaderModel& m) {
        sim::Reply late;
        late.delay = std::chrono::milliseconds(2500);
        m.script(late);
    });
    EXPECT_EQ(kq_exit(h), QIR_OK) << "kq_exit waits 3200 ms";
}

// One process owns a reader: one that another process owns keeps its port
// but is skipped by kq_init with -16 (nothing sent, the selection kept),
// listed as in use with the owner's process id where the system names it,
// and taken by the first kq_init after the owner let go. The other readers
// are not held up.
TEST_F(OpeningTest, AReaderOwnedByAnotherProcessIsSkippedUntilItLetsGo) {
    const auto first = add_reader("sim:usb-1/reader0");
    const auto second = add_reader("sim:usb-2/reader0");
    bus.own_elsewhere(first, 4242);
    const std::int32_t h2 = kq_init(101);
    ASSERT_GE(h2, 0) << qir_strerror(h2);
    struct Case {
        std::int32_t owner;
        std::int32_t listed_pid;
    };
    for (const Case c : {Case{4242, 4242}, Case{-1, 0}}) {
        bus.own_elsewhere(first, c.owner);
        EXPECT_EQ(kq_init(100), QIR_E_NO_READER);
        EXPECT_EQ(instance.current_device(), 1) << "the selection is kept";
        EXPECT_EQ(requests_of(first), 0u) << "nothing reaches a reader another process owns";
        qir_reader_info out[2];
        ASSERT_EQ(qir_list_readers(out, 2), 2);
        EXPECT_EQ(out[0].port, 100) << "it keeps its port";
        EXPECT_EQ(out[0].flags & (QIR_READER_IN_USE | QIR_READER_KNOWN),
                  QIR_READER_IN_USE | QIR_READER_KNOWN);
        EXPECT_EQ(out[0].owner_pid, c.listed_pid);
        EXPECT_EQ(out[1].flags & QIR_READER_IN_USE, 0u);
        EXPECT_EQ(out[1].owner_pid, 0);
    }
    std::uint8_t version[QIR_MAX_DATA];
    EXPECT_EQ(kq_getver(h2, version), QIR_OK) << "the other reader is not held up";
    bus.own_elsewhere(first, 0);
    const std::int32_t h1 = kq_init(100);
    ASSERT_GE(h1, 0) << qir_strerror(h1);
    EXPECT_EQ(requests_of(first), 1u);
    qir_reader_info out[2];
    ASSERT_EQ(qir_list_readers(out, 2), 2);
    EXPECT_EQ(out[0].flags & QIR_READER_IN_USE, 0u);
    EXPECT_EQ(out[0].flags & QIR_READER_CURRENT, QIR_READER_CURRENT);
    (void)second;
}

// A reader another process owns before this one ever found it is listed as
// in use, with the port it would get.
TEST_F(OpeningTest, AnUnknownReaderOwnedElsewhereIsListedInUse) {
    const auto id = add_reader();
    bus.own_elsewhere(id, 77);
    qir_reader_info out[1];
    ASSERT_EQ(qir_list_readers(out, 1), 1);
    EXPECT_EQ(out[0].port, 100);
    EXPECT_EQ(out[0].flags, QIR_READER_IN_USE);
    EXPECT_EQ(out[0].owner_pid, 77);
    EXPECT_EQ(kq_init(100), QIR_E_NO_READER);
    EXPECT_EQ(bus.open_channels(), 0) << "nothing opened but the attempt";
}

}  // namespace
}  // namespace qir::test
