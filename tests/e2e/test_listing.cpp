// qir_list_readers through hidraw: the device node and serial the kernel
// reports, and a listing beside an open session that opens nothing.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "guest_fixture.h"

namespace qir::e2e {
namespace {

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(GuestTest, ListingNamesNodeAndSerialAndLeavesTheSessionAlone) {
    auto& first = plug_reader();
    start_library();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);

    // A second reader with a serial, plugged in after the session began.
    sim::VirtualReaderOptions options;
    options.transport = e2e_transport();
    options.phys = "usb-qir-listing/input0";
    options.uniq = "QIR-E2E-0042";
    std::string error;
    auto late = sim::VirtualReader::open(sim::make_standard_reader(), options, error);
    ASSERT_TRUE(late) << error;
    ASSERT_TRUE(late->plug());
    readers.push_back(std::move(late));
    sim::VirtualReader& second = *readers.back();
    ASSERT_TRUE(wait_for_path(second.path(), true));

    clear_record(first);
    const int descriptors = open_descriptors();
    qir_reader_info out[4];
    ASSERT_EQ(qir_list_readers(out, 4), 2);
    EXPECT_EQ(open_descriptors(), descriptors) << "the listing keeps nothing open";
    EXPECT_EQ(out[0].port, 100);
    EXPECT_EQ(out[0].flags, QIR_READER_KNOWN | QIR_READER_CURRENT);
    EXPECT_EQ(std::string(out[0].path), first.path());
    EXPECT_EQ(out[1].port, 101);
    EXPECT_EQ(out[1].flags, 0u);
    EXPECT_EQ(std::string(out[1].path), second.path());
    EXPECT_NE(second.path().find("#" + options.uniq), std::string::npos);
    EXPECT_EQ(std::string(out[1].serial), options.uniq);
    for (const qir_reader_info& r : {out[0], out[1]}) {
        EXPECT_EQ(std::string(r.node).rfind("/dev/hidraw", 0), 0u) << r.node;
        EXPECT_EQ(r.vendor_id, 0x1212);
    }
    EXPECT_NE(std::string(out[0].node), std::string(out[1].node));
    EXPECT_TRUE(requests(first).empty()) << "nothing sent";
    EXPECT_TRUE(requests(second).empty());

    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_OK) << "the open handle still works";
    EXPECT_GE(kq_init(101), 0) << "the listed port of the new reader";
}

// Through the gadget the kernel's USB stack names the reader: the path is
// the port of the software controller's root hub, the serial comes from the
// USB string descriptor, and the hidraw node sits on the device's interface
// in the USB topology.
TEST_F(GuestTest, GadgetIsListedUnderItsUsbPortWithTheSerialOfItsStringDescriptor) {
    if (e2e_transport() != sim::Transport::gadget) GTEST_SKIP() << "a uhid run";
    auto& reader = plug_reader();
    start_library();
    const std::int32_t handle = kq_init(100);
    ASSERT_GE(handle, 0) << qir_strerror(handle);
    qir_reader_info out[2];
    ASSERT_EQ(qir_list_readers(out, 2), 1);
    const std::string serial = reader.options().uniq;
    // usb-dummy_hcd.N-1/input0#SERIAL: port 1 of the controller's root hub.
    const std::string path = out[0].path, prefix = "usb-dummy_hcd.",
                      suffix = "-1/input0#" + serial;
    ASSERT_GT(path.size(), prefix.size() + suffix.size()) << path;
    EXPECT_EQ(path.substr(0, prefix.size()), prefix) << path;
    EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix) << path;
    EXPECT_TRUE(all_digits(path.substr(prefix.size(), path.size() - prefix.size() - suffix.size())))
        << path;
    EXPECT_EQ(std::string(out[0].serial), serial);

    const std::string node = out[0].node;
    ASSERT_EQ(node.rfind("/dev/", 0), 0u) << node;
    // .../dummy_hcd.N/usbB/B-1/B-1:1.0/0003:1212:1212.NNNN
    const auto device = std::filesystem::canonical("/sys/class/hidraw/" + node.substr(5) + "/device");
    const auto interface = device.parent_path(), usb_device = interface.parent_path(),
               root_hub = usb_device.parent_path();
    const std::string hub = root_hub.filename().string(), bus = hub.substr(3);
    EXPECT_EQ(device.filename().string().rfind("0003:1212:1212.", 0), 0u) << device;
    EXPECT_EQ(hub.substr(0, 3), "usb") << device;
    EXPECT_TRUE(all_digits(bus)) << device;
    EXPECT_EQ(usb_device.filename().string(), bus + "-1") << device;
    EXPECT_EQ(interface.filename().string(), bus + "-1:1.0") << device;
    EXPECT_EQ(root_hub.parent_path().filename().string().rfind("dummy_hcd.", 0), 0u) << device;
    std::ifstream product(usb_device / "product");
    std::string text;
    std::getline(product, text);
    EXPECT_EQ(text, reader.options().name) << "the product string descriptor";

    // Out and back into the same port: the same path, so the same port
    // number, and the reader answers again.
    unplug(reader);
    replug(reader);
    ASSERT_EQ(qir_list_readers(out, 2), 1);
    EXPECT_EQ(std::string(out[0].path), reader.path());
    EXPECT_EQ(out[0].port, 100);
    EXPECT_EQ(out[0].flags, QIR_READER_KNOWN | QIR_READER_CURRENT);
    std::uint8_t version[QIR_MAX_DATA] = {};
    EXPECT_EQ(kq_getver(handle, version), QIR_OK);
    EXPECT_EQ(kq_init(101), QIR_E_RANGE) << "no second slot for the same reader";
}

}  // namespace
}  // namespace qir::e2e
