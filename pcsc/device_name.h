// From the device name pcscd passes to the reader's hidraw interface.
//
// pcscd names a hot-plugged USB device "usb:VID/PID:libudev:IF:/dev/bus/usb/
// BUS/ADDRESS" (with libusb: "usb:VID/PID:libusb-1.0:BUS:ADDRESS:IF"); the
// driver finds the USB interface in sysfs and the hidraw node under it, and
// takes the library's reader on that node (as qir_list_readers lists it). A
// reader.conf may name the hidraw node (/dev/hidrawN) or the library's
// interface path instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qir.h"

namespace qir::pcsc {

// The reader's USB vendor and product id.
inline constexpr std::uint16_t kReaderUsbId = 0x1212;

struct UsbDeviceName {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    // Known when the name carries the libudev or libusb part.
    bool located = false;
    unsigned bus = 0, address = 0, interface = 0;
};
std::optional<UsbDeviceName> parse_usb_device_name(std::string_view name);

struct SysfsLocations {
    std::string usb_devices = "/sys/bus/usb/devices";
    std::string dev_dir = "/dev";
};

// The hidraw nodes (e.g. /dev/hidraw3) of one interface of a USB device.
std::vector<std::string> hidraw_nodes(const SysfsLocations& where, unsigned bus, unsigned address,
                                      unsigned interface);

// The port (100..199) of the reader that `device_name` names, among the
// library's `readers`; ports `in_use` are skipped when the name gives only
// the ids. 0 when the name names no reader of the library: another device,
// another interface of the reader's device, or nothing there.
int reader_port(std::span<const qir_reader_info> readers, std::string_view device_name,
                const SysfsLocations& where, std::span<const int> in_use);

}  // namespace qir::pcsc
