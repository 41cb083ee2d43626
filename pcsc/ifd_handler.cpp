// The entry points pcscd looks up in the driver (IFD handler API version 3).
#include "ifd_api.h"

#include "driver.h"

#define IFD_EXPORT extern "C" __attribute__((visibility("default")))

using qir::pcsc::driver;

IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    return driver().create_channel(Lun, DeviceName);
}

// The channel number of a reader.conf without DEVICENAME: the first reader
// of the library that this driver does not drive yet.
IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD) {
    char any_reader[] = "usb:1212/1212";
    return driver().create_channel(Lun, any_reader);
}

IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) { return driver().close_channel(Lun); }

IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    return driver().get_capabilities(Lun, Tag, Length, Value);
}

IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) {
    return IFD_NOT_SUPPORTED;
}

IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR,
                                                  UCHAR) {
    return driver().set_protocol(Lun, Protocol);
}

IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    return driver().power(Lun, Action, Atr, AtrLength);
}

IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer,
                                          DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                                          PSCARD_IO_HEADER) {
    return driver().transmit(Lun, TxBuffer, TxLength, RxBuffer, RxLength);
}

IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer,
                                    DWORD TxLength, PUCHAR RxBuffer, DWORD RxLength,
                                    LPDWORD pdwBytesReturned) {
    return driver().control(Lun, dwControlCode, TxBuffer, TxLength, RxBuffer, RxLength,
                            pdwBytesReturned);
}

IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) { return driver().presence(Lun); }
