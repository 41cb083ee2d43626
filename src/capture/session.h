// A session with the reader as USB monitor packets, and back.
//
// SessionWriter turns the reports the link writes and reads into what the
// kernel's usbmon would show for a USB HID reader: per reader a device
// address on bus 1 and a GET_DESCRIPTOR exchange (device, configuration
// with one HID interface, interrupt IN 0x81 and OUT 0x02) the first time it
// is opened; per output report an OUT submit carrying the 64 bytes after
// the report id and its completion, or, when the write failed, a submission
// error (status -19, no such device) carrying them; per input report an IN submit and its completion carrying
// the 64 bytes. Keys and passwords are masked in requests unless told not
// to (SecretMask).
//
// read_session takes a capture (this library's or one of usbmon) apart into
// the reports of the reader: the device whose descriptor has the reader's
// ids, or, without descriptors, the first device that sent a frame of the
// reader's layout.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture/pcapng.h"

namespace qir::capture {

inline constexpr std::size_t kWireReport = 64;  // a report on the wire: no report id
using WireReport = std::array<std::uint8_t, kWireReport>;

// Masks keys and passwords in the frames of requests, request by request:
// the bytes of an M1 key, a memory-card password and the two keys of a
// trailer write become zero and the frame's check byte is computed again,
// so the frame stays valid. One per writer of requests.
class SecretMask {
public:
    // Masks `report` (64 bytes, start byte first) in place when it carries
    // secret bytes; true when it did.
    bool apply(std::uint8_t* report);

private:
    std::array<std::uint8_t, 3> head_{};  // class, instruction, first parameter
    std::size_t offset_ = 0;              // of this frame's payload in the request
};

// The masked form of a whole request (class byte first), for comparing a
// request with a masked recording of it.
std::vector<std::uint8_t> masked_request(std::vector<std::uint8_t> request);

class SessionWriter {
public:
    // Opens `path`; false with error() when it cannot be made.
    bool open(const std::string& path, bool keep_secrets);
    bool is_open() const;
    const std::string& error() const { return error_; }

    // The device address of the reader at `path` (ids as listed): a new
    // one, with its descriptor exchange, at the first opening of the path.
    std::uint8_t open_device(const std::string& path, std::uint16_t vendor_id,
                             std::uint16_t product_id);
    // One output report written to `device` (report id first, 65 bytes or
    // more), and whether the write succeeded.
    void output(std::uint8_t device, const std::uint8_t* report, bool written);
    // One input report read from `device` (report id first).
    void input(std::uint8_t device, const std::uint8_t* report);

private:
    void event(std::uint8_t device, std::uint8_t type, std::uint8_t endpoint, std::uint8_t transfer,
               std::int32_t status, std::uint32_t urb_len, const std::uint8_t* data,
               std::size_t length, const std::uint8_t* setup);
    void descriptors(std::uint8_t device, std::uint16_t vendor_id, std::uint16_t product_id);

    std::mutex mutex_;
    PcapngWriter writer_;
    std::string error_;
    bool keep_secrets_ = false;
    SecretMask mask_;
    std::map<std::string, std::uint8_t> devices_;  // path -> device address
    std::uint8_t next_address_ = 5;
    std::uint64_t urb_ = 0xFFFF888000000000ull;  // URB tags as a kernel's addresses look
};

// One report of the reader in a capture.
struct SessionReport {
    bool request = false;     // OUT (a request's frame) or IN (an answer's)
    bool failed = false;      // OUT only: the write did not complete
    std::uint64_t time_us = 0;
    std::uint64_t block_offset = 0;
    WireReport bytes{};       // start byte first
};

struct Session {
    std::uint16_t vendor_id = 0x1212;  // from the descriptor, when the capture has one
    std::uint16_t product_id = 0x1212;
    bool have_descriptor = false;
    std::vector<SessionReport> reports;
};

// The reports of the reader in the capture at `path`, in order. False with
// the reason (and the block offset) in `error` when the file cannot be read
// or holds no report of the reader; `session` is empty then.
bool read_session(const std::string& path, Session& session, std::string& error);
// The same from bytes in memory (the fuzz target).
bool read_session(std::span<const std::uint8_t> bytes, Session& session, std::string& error);

}  // namespace qir::capture
