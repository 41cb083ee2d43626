// The Windows backend over the HID class driver. SetupAPI lists the present
// HID device interfaces, a probe handle without access rights gives the ids
// (HidD_GetAttributes) and the capabilities (HidP_GetCaps); a channel is a
// file handle on the interface path, its value the channel number. The write
// channel writes synchronously; the read channel reads overlapped, with a
// wait that cancel_read cuts short.
//
// The interface path a reader is known by is the location of its USB port
// where Windows gives one (the location paths of the nearest device node
// above the HID interface, then the HID device id, which tells top-level
// collections apart, and "#" and the serial number when the device has one),
// e.g. "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)|HID\VID_1212&PID_1212". It stays
// the same when the reader is plugged into the same port again. Without a
// location (Wine's HID bus gives none) it is the device interface path.
#pragma once

#include <memory>

#include "link/platform.h"

namespace qir::link {

std::unique_ptr<Platform> make_windows_platform();

}  // namespace qir::link
