// From pcscd's device name to the reader's hidraw interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "device_name.h"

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

// A platform that only lists interfaces.
class Listing : public link::Platform {
public:
    std::vector<link::InterfaceInfo> interfaces;
    bool list_interfaces(std::vector<link::InterfaceInfo>& out) override {
        out = interfaces;
        return true;
    }
    link::Channel open_write(const std::string&) override { return link::kInvalidChannel; }
    link::Channel open_read(const std::string&) override { return link::kInvalidChannel; }
    void close_channel(link::Channel) override {}
    bool write_report(link::Channel, const std::uint8_t*, std::size_t) override { return false; }
    link::ReadResult read_report(link::Channel, std::uint8_t*, std::size_t,
                                 std::chrono::milliseconds) override {
        return link::ReadResult::failed;
    }
    void cancel_read(link::Channel) override {}
};

link::InterfaceInfo hid(const std::string& path, const std::string& node, std::uint16_t vendor,
                        std::uint16_t usage_page) {
    link::InterfaceInfo i;
    i.path = path;
    i.node = node;
    i.have_attributes = i.have_caps = true;
    i.vendor_id = vendor;
    i.product_id = vendor;
    i.usage_page = usage_page;
    i.input_report_length = i.output_report_length = 65;
    return i;
}

// A sysfs tree with two USB devices: the reader 1-2 (bus 1, address 2) with
// its HID interface 0 on hidraw3 and a second HID interface 1 on hidraw4
// (a keyboard-like interface of the same device), and a mouse 1-3 on hidraw5.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("qir-pcsc-sysfs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        device("1-2", 1, 2, {{"1-2:1.0", "00", "0003:1212:1212.0001", "hidraw3"},
                             {"1-2:1.1", "01", "0003:1212:1212.0002", "hidraw4"}});
        device("1-3", 1, 3, {{"1-3:1.0", "00", "0003:046D:C077.0003", "hidraw5"}});
        where.usb_devices = (root / "sys/bus/usb/devices").string();
        where.dev_dir = "/dev";
        bus.interfaces = {hid("usb-0000:00:14.0-2/input0", "/dev/hidraw3", 0x1212, 0xFF00),
                          hid("usb-0000:00:14.0-2/input1", "/dev/hidraw4", 0x1212, 0x0001),
                          hid("usb-0000:00:14.0-3/input0", "/dev/hidraw5", 0x046D, 0x0001)};
    }
    void TearDown() override { fs::remove_all(root); }

    struct Interface {
        const char* name;
        const char* number;
        const char* hid;
        const char* node;
    };
    void device(const char* name, int busnum, int devnum, std::initializer_list<Interface> interfaces) {
        const fs::path dir = root / "sys/bus/usb/devices" / name;
        fs::create_directories(dir);
        std::ofstream(dir / "busnum") << busnum << "\n";
        std::ofstream(dir / "devnum") << devnum << "\n";
        for (const Interface& i : interfaces) {
            fs::create_directories(dir / i.name / i.hid / "hidraw" / i.node);
            std::ofstream(dir / i.name / "bInterfaceNumber") << i.number << "\n";
        }
    }

    fs::path root;
    SysfsLocations where;
    Listing bus;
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
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        const char* path;  // "" when refused
    };
    const Case cases[] = {
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/002", "usb-0000:00:14.0-2/input0"},
        {"usb:1212/1212:libusb-1.0:1:2:0", "usb-0000:00:14.0-2/input0"},
        // The device's other interface is not the reader's (usage page).
        {"usb:1212/1212:libudev:1:/dev/bus/usb/001/002", ""},
        // Other ids, or the ids of the reader on another device's node.
        {"usb:046d/c077:libudev:0:/dev/bus/usb/001/003", ""},
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/003", ""},
        {"usb:1212/1212:libudev:0:/dev/bus/usb/001/009", ""},
        {"usb:1212/1212", "usb-0000:00:14.0-2/input0"},
        {"/dev/hidraw3", "usb-0000:00:14.0-2/input0"},
        {"/dev/hidraw4", ""},
        {"usb-0000:00:14.0-2/input0", "usb-0000:00:14.0-2/input0"},
        {"usb-0000:00:14.0-3/input0", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(reader_path(bus, c.name, where, none), c.path) << c.name;
    // With the reader taken, the bare ids name no other reader.
    EXPECT_EQ(reader_path(bus, "usb:1212/1212", where, {"usb-0000:00:14.0-2/input0"}), "");
}

}  // namespace
}  // namespace qir::pcsc::test
