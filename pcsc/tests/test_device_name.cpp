// From pcscd's device name to the reader's hidraw interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "device_name.h"
#include "fake_sysfs.h"

namespace qir::pcsc::test {
namespace {

namespace fs = std::filesystem;

TEST(UsbDeviceName, ParsesTheLibudevAndLibusbSchemesAndKeepsOnlyIdsOfOthers) {
    struct Case {
        const char* name;
        bool parsed;
        std::uint16_t vendor, product;
        bool located;
        unsigned bus, address, interface;
    };
    const Case cases[] = {
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/002", true, 0x1212, 0x1212, true, 1, 2, 0},
        {"usb:1212/1212:libudev:1:/dev/bus/usb/003/017", true, 0x1212, 0x1212, true, 3, 17, 1},
        {"usb:08e6/3437:libusb-1.0:7:99:0", true, 0x08E6, 0x3437, true, 7, 99, 0},
        {"usb:1212/1212", true, 0x1212, 0x1212, false, 0, 0, 0},
        {"usb:1212/1212:something:new", true, 0x1212, 0x1212, false, 0, 0, 0},
        {"usb:1212/1212:libudev:x:/dev/bus/usb/001/002", true, 0x1212, 0x1212, false, 0, 0, 0},
        {"usb:12/1212", false, 0, 0, false, 0, 0, 0},
        {"usb:zz12/1212", false, 0, 0, false, 0, 0, 0},
        {"/dev/hidraw0", false, 0, 0, false, 0, 0, 0},
        {"", false, 0, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto n = parse_usb_device_name(c.name);
        ASSERT_EQ(n.has_value(), c.parsed) << c.name;
        if (!n) continue;
        EXPECT_EQ(n->vendor_id, c.vendor) << c.name;
        EXPECT_EQ(n->product_id, c.product) << c.name;
        EXPECT_EQ(n->located, c.located) << c.name;
        if (!c.located) continue;
        EXPECT_EQ(n->bus, c.bus) << c.name;
        EXPECT_EQ(n->address, c.address) << c.name;
        EXPECT_EQ(n->interface, c.interface) << c.name;
    }
}

qir_reader_info reader(int port, const char* path, const char* node) {
    qir_reader_info r{};
    r.port = port;
    r.vendor_id = r.product_id = 0x1212;
    std::snprintf(r.path, sizeof r.path, "%s", path);
    std::snprintf(r.node, sizeof r.node, "%s", node);
    return r;
}

// A sysfs tree with two USB devices: the reader 1-2 (bus 1, address 2) with
// its HID interface 0 on hidraw3 and a second HID interface 1 on hidraw4
// (a keyboard-like interface of the same device, which the library does not
// list as a reader), and a mouse 1-3 on hidraw5. The library lists two
// readers: the one on hidraw3 (port 100) and one without a node (port 101).
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        sysfs.device("1-2", 1, 2, {{"1-2:1.0", "00", "0003:1212:1212.0001", "hidraw3"},
                                   {"1-2:1.1", "01", "0003:1212:1212.0002", "hidraw4"}});
        sysfs.device("1-3", 1, 3, {{"1-3:1.0", "00", "0003:046D:C077.0003", "hidraw5"}});
        listed = {reader(100, "usb-0000:00:14.0-2/input0", "/dev/hidraw3"),
                  reader(101, "sim:usb-1/reader0", ""),
                  reader(0, "usb-0000:00:14.0-9/input0", "/dev/hidraw9")};  // gets no port
    }

    FakeSysfs sysfs;
    const SysfsLocations& where = sysfs.where;
    fs::path& root = sysfs.root;
    std::vector<qir_reader_info> listed;
};

TEST_F(SysfsTree, FindsTheHidrawNodeOfTheNamedInterface) {
    EXPECT_EQ(hidraw_nodes(where, 1, 2, 0), std::vector<std::string>{"/dev/hidraw3"});
    EXPECT_EQ(hidraw_nodes(where, 1, 2, 1), std::vector<std::string>{"/dev/hidraw4"});
    EXPECT_EQ(hidraw_nodes(where, 1, 3, 0), std::vector<std::string>{"/dev/hidraw5"});
    EXPECT_TRUE(hidraw_nodes(where, 1, 2, 2).empty());
    EXPECT_TRUE(hidraw_nodes(where, 2, 2, 0).empty());
    SysfsLocations nowhere{(root / "missing").string(), "/dev"};
    EXPECT_TRUE(hidraw_nodes(nowhere, 1, 2, 0).empty());
}

TEST_F(SysfsTree, OnlyTheReadersInterfaceBecomesAReader) {
    struct Case {
        const char* name;
        int port;  // 0 when refused
    };
    const Case cases[] = {
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/002", 100},
        {"usb:1212/1212:libusb-1.0:1:2:0", 100},
        // The device's other interface is not the reader's.
        {"usb:1212/1212:libudev:1:/dev/bus/usb/001/002", 0},
        // Other ids, or the ids of the reader on another device's node.
        {"usb:046d/c077:libudev:0:/dev/bus/usb/001/003", 0},
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/003", 0},
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/009", 0},
        {"usb:1212/1212", 100},
        {"/dev/hidraw3", 100},
        {"/dev/hidraw4", 0},
        {"/dev/hidraw9", 0},  // a reader the library cannot number
        {"", 0},
        {"usb-0000:00:14.0-2/input0", 100},
        {"sim:usb-1/reader0", 101},
        {"usb-0000:00:14.0-3/input0", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(reader_port(listed, c.name, where, {}), c.port) << c.name;
    // The bare ids name the first reader not taken yet.
    const int taken[] = {100};
    EXPECT_EQ(reader_port(listed, "usb:1212/1212", where, taken), 101);
    const int all[] = {100, 101};
    EXPECT_EQ(reader_port(listed, "usb:1212/1212", where, all), 0);
}

}  // namespace
}  // namespace qir::pcsc::test
