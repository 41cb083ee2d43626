// The Linux backend over hidraw. The listing comes from sysfs (ids and the
// physical path from the HID device's uevent, capabilities from its report
// descriptor), so discovery opens no device node; a channel is a file
// descriptor on the /dev/hidrawN node that the interface path resolves to at
// the time of opening.
//
// The interface path is the physical path of the HID interface (the uevent's
// HID_PHYS, with "#" and HID_UNIQ appended when the device has a serial),
// e.g. "usb-0000:00:14.0-2/input0". It stays the same when the reader is
// plugged into the same port again, although the kernel then gives it a new
// hidraw number. A device without a physical path is known by its sysfs path.
//
// One process owns a reader: the write channel takes an exclusive flock()
// on the node (without waiting) and holds it while it is open; another
// process then gets kBusyChannel. Who holds a node comes from /proc/locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "link/platform.h"

namespace qir::link {

struct HidrawLocations {
    std::string class_dir = "/sys/class/hidraw";  // one entry per hidraw node
    std::string dev_dir = "/dev";                 // where the nodes are
    // How long a write waits for the node to take the report.
    std::chrono::milliseconds write_bound{2000};
    // The kernel's table of file locks: who owns a reader.
    std::string locks = "/proc/locks";
};

std::unique_ptr<Platform> make_hidraw_platform(HidrawLocations where = {});

}  // namespace qir::link
