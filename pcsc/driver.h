// The IFD handler's state: up to 16 readers, each known by the high 16 bits
// of pcscd's Lun (Lun = reader << 16 | slot), each with one reader handle of
// the library shared by its slots.
//
// Slots, in pcscd's numbering: 0 the reader's contact slot 0 (CPU cards),
// 1 the contactless field (MIFARE Classic as a storage card).
//
// pcscd opens and closes the channel of each slot; the reader is selected
// with the first and let go with the last.
//
// One lock serialises every call of the driver, for all readers: the library
// selects one current reader per process, and pcscd calls from a thread per
// reader and from its clients' threads.
#pragma once

#include "ifd_api.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "device_name.h"
#include "reader_port.h"
#include "slot.h"

namespace qir::pcsc {

// Runs before each presence check. The driver over the simulated reader
// takes its card changes there; the driver over hardware does nothing.
void before_presence_check();

class Driver {
public:
    static constexpr int kMaxReaders = 16;
    static constexpr int kSlots = 2;

    explicit Driver(SysfsLocations where = {});
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    RESPONSECODE create_channel(DWORD lun, const char* device_name);
    RESPONSECODE close_channel(DWORD lun);
    RESPONSECODE get_capabilities(DWORD lun, DWORD tag, PDWORD length, PUCHAR value);
    RESPONSECODE set_protocol(DWORD lun, DWORD protocol);
    RESPONSECODE power(DWORD lun, DWORD action, PUCHAR atr, PDWORD atr_length);
    RESPONSECODE transmit(DWORD lun, const UCHAR* command, DWORD command_length, PUCHAR reply,
                          PDWORD reply_length);
    RESPONSECODE presence(DWORD lun);
    // SCardControl: the feature request and the features the driver has;
    // every other code is refused with IFD_ERROR_NOT_SUPPORTED.
    RESPONSECODE control(DWORD lun, DWORD code, const UCHAR* in, DWORD in_length, PUCHAR out,
                         DWORD out_length, LPDWORD returned);

private:
    struct Reader;
    Reader* reader_of(DWORD lun);
    // The open slot of `lun` and its reader; both null when there is none.
    struct Target {
        Reader* reader;
        Slot* slot;
    };
    Target target_of(DWORD lun);

    const SysfsLocations where_;
    std::mutex mutex_;
    std::array<std::unique_ptr<Reader>, kMaxReaders> readers_;
};

// The driver that pcscd's calls reach.
Driver& driver();

}  // namespace qir::pcsc
