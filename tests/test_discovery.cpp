// discover_readers over simulated buses.
#include <gtest/gtest.h>

#include "link/device_table.h"
#include "sim_platform.h"

namespace qir::test {
namespace {

using link::DeviceTable;
using sim::SimDevice;
using sim::SimPlatform;

// The defaults describe an interface that discovery accepts, and a test changes just the property
// it is about. in_len sets both report lengths; 65 is the smallest that passes, as 64 is rejected
// in either direction.
SimDevice device(const std::string& path, std::uint16_t vid = 0x1212, std::uint16_t pid = 0x1212,
                 std::uint16_t usage = 0xFF00, std::uint16_t in_len = 65) {
    SimDevice d;
    d.path = path;
    d.vendor_id = vid;
    d.product_id = pid;
    d.usage_page = usage;
    d.input_report_length = in_len;
    d.output_report_length = in_len;
    return d;
}

TEST(Discovery, EmptyBusGivesMinus16AndAnEmptyTable) {
    SimPlatform bus;
    // The bus has members, but none is a reader, which gives the same -16 as having nothing to
    // list.
    bus.add_foreign(3);
    DeviceTable table(bus);
    EXPECT_EQ(table.discover_readers(), -16);
    EXPECT_EQ(table.count(), 0);
}

// A failed listing leaves the table as it was: the result is -16 while the table is empty, and the
// old count once a reader is in it.
TEST(Discovery, NoListGivesTheCountSoFar) {
    SimPlatform bus;
    bus.add(device("a"));
    DeviceTable table(bus);
    bus.fail_list(true);
    EXPECT_EQ(table.discover_readers(), -16);
    bus.fail_list(false);
    EXPECT_EQ(table.discover_readers(), 1);
    bus.fail_list(true);
    EXPECT_EQ(table.discover_readers(), 1);
}

TEST(Discovery, KeepsOnlyReadersInListingOrderOnce) {
    SimPlatform bus;
    bus.add(device("usb-3"));
    bus.add(device("other-pid", 0x1212, 0x1213));
    bus.add(device("other-vid", 0x1213, 0x1212));
    bus.add(device("other-usage", 0x1212, 0x1212, 0xFF01));
    bus.add(device("usb-1"));
    bus.add(device("usb-3"));  // listed twice
    bus.add(device("USB-3"));  // paths compare case-sensitively
    DeviceTable table(bus);
    EXPECT_EQ(table.discover_readers(), 3);
    EXPECT_EQ(table.path(0), "usb-3");
    EXPECT_EQ(table.path(1), "usb-1");
    EXPECT_EQ(table.path(2), "USB-3");
    // Each reader takes two channels, one for writing and one for reading, hence the 6 open ones
    // for three readers. The second walk must not open more.
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(table.write_channel(i), 0);
        EXPECT_GE(table.read_channel(i), 0);
    }
    EXPECT_EQ(table.discover_readers(), 3) << "a second walk adds nothing";
    EXPECT_EQ(bus.open_channels(), 6);
}

TEST(Discovery, MembersWhoseDataCannotBeHadAreSkipped) {
    SimPlatform bus;
    SimDevice no_attributes = device("no-attributes");
    no_attributes.have_attributes = false;
    SimDevice no_caps = device("no-caps");
    no_caps.have_caps = false;
    bus.add(no_attributes);
    bus.add(no_caps);
    // An empty path disqualifies an interface even when its ids, usage page and lengths all fit.
    bus.add(device(""));
    DeviceTable table(bus);
    EXPECT_EQ(table.discover_readers(), -16);
}

TEST(Discovery, UnpluggedReadersStayCountedAndKeepTheirSlot) {
    SimPlatform bus;
    const auto a = bus.add(device("a"));
    bus.add(device("b"));
    DeviceTable table(bus);
    ASSERT_EQ(table.discover_readers(), 2);
    // Kept to compare after the replug, because a path already in the table is not opened again.
    const link::Channel write_a = table.write_channel(0);
    bus.unplug(a);
    EXPECT_EQ(table.discover_readers(), 2);
    bus.replug(a);
    EXPECT_EQ(table.discover_readers(), 2) << "same path: a duplicate";
    EXPECT_EQ(table.write_channel(0), write_a) << "its old channels are kept";
}

// The result and count() differ here. Members count from 0, so this bus has 101; meeting number
// 100 makes the walk return 0, but readers added before that remain.
TEST(Discovery, MoreThan100InterfacesGiveZeroEvenAfterAddingReaders) {
    SimPlatform bus;
    bus.add(device("first"));
    bus.add_foreign(99);       // members 1..99
    bus.add(device("late"));   // member 100: never reached
    DeviceTable table(bus);
    EXPECT_EQ(table.discover_readers(), 0);
    EXPECT_EQ(table.count(), 1) << "the reader added before the limit stays";
    EXPECT_EQ(table.path(0), "first");
}

TEST(Discovery, ExactlyOneHundredInterfacesAreWalked) {
    SimPlatform bus;
    bus.add_foreign(99);
    // The hundredth member, number 99, is the last one still looked at.
    bus.add(device("member99"));
    DeviceTable table(bus);
    EXPECT_EQ(table.discover_readers(), 1);
}

TEST(Discovery, CapabilitiesComeFromTheLastMatchingInterfaceEvenIfKnown) {
    SimPlatform bus;
    bus.add(device("a", 0x1212, 0x1212, 0xFF00, 65));
    const auto b = bus.add(device("b", 0x1212, 0x1212, 0xFF00, 129));
    bus.add(device("c", 0x1212, 0x1212, 0xFF01, 99));  // wrong usage page: not copied
    DeviceTable table(bus);
    ASSERT_EQ(table.discover_readers(), 2);
    EXPECT_EQ(table.caps().input_report_length.load(), 129);
    // With b gone, a is the last match, so the lengths go back from 129 to 65. Both paths are
    // already in the table, which shows that the copy does not depend on adding a reader.
    bus.unplug(b);
    EXPECT_EQ(table.discover_readers(), 2);
    EXPECT_EQ(table.caps().input_report_length.load(), 65) << "refreshed though nothing was added";
}

// A second interface with the reader's ids and usage page whose reports
// cannot carry a frame is not a reader, wherever it is listed, and never
// lends its lengths to the capabilities.
TEST(Discovery, InterfacesWhoseReportsCannotCarryAFrameArePassedOver) {
    struct Case {
        const char* what;
        std::uint16_t input, output;
    };
    const Case cases[] = {
        {"no input report", 0, 65},    {"input one byte short", 64, 65},
        {"no output report", 65, 0},   {"output one byte short", 65, 64},
        {"neither", 0, 0},
    };
    for (const Case& c : cases) {
        // Both orders matter: listed first, the odd interface could take slot 0; listed last, it
        // could overwrite the lengths, since the last match supplies them.
        for (const bool odd_first : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (odd_first ? ", listed first" : ", listed last"));
            SimPlatform bus;
            SimDevice odd = device("reader/input1");
            odd.input_report_length = c.input;
            odd.output_report_length = c.output;
            if (odd_first) bus.add(odd);
            bus.add(device("reader/input0"));
            if (!odd_first) bus.add(odd);
            DeviceTable table(bus);
            ASSERT_EQ(table.discover_readers(), 1);
            EXPECT_EQ(table.path(0), "reader/input0");
            EXPECT_EQ(table.caps().input_report_length.load(), 65);
            EXPECT_EQ(table.caps().output_report_length.load(), 65);
            EXPECT_EQ(bus.open_channels(), 2) << "nothing opened on the odd interface";
            std::vector<link::ListedReader> listed;
            ASSERT_TRUE(table.list_readers(listed));
            ASSERT_EQ(listed.size(), 1u) << "nor listed as a reader";
            EXPECT_EQ(listed[0].info.path, "reader/input0");
        }
    }
    // Without a proper reader beside it, the odd interface must leave the table empty and the
    // lengths at zero.
    SimPlatform alone;
    SimDevice odd = device("reader/input1");
    odd.input_report_length = 0;
    alone.add(odd);
    DeviceTable table(alone);
    EXPECT_EQ(table.discover_readers(), -16);
    EXPECT_EQ(table.caps().input_report_length.load(), 0) << "no lengths from an odd interface";
}

TEST(Discovery, AFullTableAddsNoMore) {
    SimPlatform bus;
    for (int i = 0; i < 99; ++i) bus.add(device("r" + std::to_string(i)));
    DeviceTable table(bus);
    ASSERT_EQ(table.discover_readers(), 99);
    bus.add(device("r99"));
    EXPECT_EQ(table.discover_readers(), 100);
    // Unplugged readers keep their slots, so the table stays full while the bus shrinks to r99 and
    // r100. Left plugged in, they would make 101 members with r100, and the walk would return 0
    // for that reason instead.
    for (int i = 0; i < 99; ++i) bus.unplug(static_cast<std::size_t>(i));
    bus.add(device("r100"));
    EXPECT_EQ(table.discover_readers(), 100);
    EXPECT_EQ(table.path(99), "r99");
}

TEST(Discovery, FailedOpeningsAreStoredAsInvalidAndTheReaderCounted) {
    SimPlatform bus;
    const auto a = bus.add(device("a"));
    // Two failures cover both openings of the reader, the write and the read channel. The reader
    // still takes a slot, so a count of 1 does not mean that its channels are usable.
    bus.fail_opens(a, 2);
    DeviceTable table(bus);
    EXPECT_EQ(table.discover_readers(), 1);
    EXPECT_EQ(table.write_channel(0), link::kInvalidChannel);
    EXPECT_EQ(table.read_channel(0), link::kInvalidChannel);
}

}  // namespace
}  // namespace qir::test
