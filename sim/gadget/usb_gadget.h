// The USB gadget transport of the virtual reader: a gadget made through
// configfs (libcomposite) with one HID function (usb_f_hid) that carries the
// reader's ids, strings and report descriptor, bound to a USB device
// controller. On the kernel's software controller pair (dummy_hcd) the same
// kernel sees it as a USB device on a port of the paired host controller:
// usbhid binds it and adds the hidraw node, and the gadget side reads the
// host's output reports from /dev/hidgN and writes input reports to it.
// Plugging in binds the gadget to its controller, pulling out unbinds it;
// the controller, and so the port, stays the reader's for its life.
//
// Needs configfs mounted on /sys/kernel/config, libcomposite, usb_f_hid, a
// controller (dummy_hcd) and root.
#pragma once

#include <memory>
#include <string>

#include "device/virtual_device.h"

namespace qir::sim {

inline constexpr const char* kGadgetRoot = "/sys/kernel/config/usb_gadget";

// Makes the gadget of `options` (not bound yet); null, with the reason in
// `error`, when it cannot be made. Removed again with the transport.
std::unique_ptr<ReaderTransport> make_gadget_transport(const VirtualReaderOptions& options,
                                                       std::string& error);

// The interface path the host side gives the reader's HID interface on the
// software controller `udc` ("dummy_udc.N": the device on port 1 of bus
// "dummy_hcd.N"), with the serial after a '#' as the library lists it.
std::string gadget_interface_path(const std::string& udc, const std::string& serial);

}  // namespace qir::sim
