// What the driver tells applications about the reader: the values of its
// reader attributes (SCardGetAttrib) and of its control codes (SCardControl),
// laid out as PC/SC lays them out.
#pragma once

#include "ifd_api.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "device_name.h"

namespace qir::pcsc {

// The reader's names, as Info.plist gives them.
inline constexpr std::string_view kVendorName = "qir";
inline constexpr std::string_view kReaderType = "QIR USB Reader";
// The largest command APDU the reader takes: a short APDU (4 header bytes,
// Lc, 255 data bytes, Le). Extended APDUs are refused.
inline constexpr DWORD kMaxCommandApdu = 261;

// The control code of FEATURE_GET_TLV_PROPERTIES, the one feature the
// driver has (no PIN pad, no display).
inline constexpr DWORD kGetTlvProperties = SCARD_CTL_CODE(3400 + FEATURE_GET_TLV_PROPERTIES);

// SCARD_ATTR_VENDOR_IFD_VERSION (0xMMmmbbbb) of the reader's version text,
// whose last "V<major>.<minor>" names the firmware ("QIR-SIM V1.0":
// 0x01000000); nullopt when the text carries none.
std::optional<DWORD> ifd_version(std::string_view version_text);

// SCARD_ATTR_CHANNEL_ID of a reader on USB: 0x0020 << 16 | bus << 8 |
// address; nullopt when the device name does not locate it.
std::optional<DWORD> usb_channel_id(const UsbDeviceName& name);

// The answers of CM_IOCTL_GET_FEATURE_REQUEST and of kGetTlvProperties:
// their TLV bytes, written to `out`; the length, or 0 when `out` is too
// small.
std::size_t feature_list(std::span<std::uint8_t> out);
std::size_t tlv_properties(std::span<std::uint8_t> out);

}  // namespace qir::pcsc
