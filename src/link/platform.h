// The platform interface: what the link layer and discovery need of the
// operating system's HID stack, free of any one system's types. One backend
// file per platform implements it (hidraw, Windows, the simulated reader).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qir::link {

// A channel is an integer; kInvalidChannel means "could not be opened".
// Valid channels are non-negative and fit 31 bits, because the write channel
// doubles as the reader handle that kq_init returns.
using Channel = std::int32_t;
inline constexpr Channel kInvalidChannel = -1;
// open_write's answer when another process holds the reader: one process
// owns a reader at a time (it would take the other's answers otherwise).
// Like kInvalidChannel, no channel: nothing can be written or read on it.
inline constexpr Channel kBusyChannel = -2;

// One present HID interface as the platform lists it. Report lengths count
// the report id byte, as Windows counts them (65 for this reader).
struct InterfaceInfo {
    std::string path;              // stable across replugs into the same port
    bool have_attributes = false;  // ids could be read
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool have_caps = false;        // usage page and report lengths could be read
    std::uint16_t usage_page = 0;
    std::uint16_t input_report_length = 0;
    std::uint16_t output_report_length = 0;
    std::string node;    // the system's device node (/dev/hidrawN), or empty
    std::string serial;  // the device's serial number, or empty
};

enum class ReadResult {
    ok,         // one report was read
    timeout,    // nothing within the wait
    failed,     // the channel is broken (device removed, closed, ...)
    cancelled,  // cut short by cancel_read
};

class Platform {
public:
    virtual ~Platform() = default;

    // Present HID interfaces in the platform's order, in place of what `out`
    // held (its elements' storage is reused). False: no list, `out` as it was.
    virtual bool list_interfaces(std::vector<InterfaceInfo>& out) = 0;

    // Channels on an interface path; kInvalidChannel on failure. The write
    // channel writes synchronously; the read channel serves read_report.
    // The write channel owns the reader for this process while it is open:
    // kBusyChannel when another process owns it.
    virtual Channel open_write(const std::string& path) = 0;
    virtual Channel open_read(const std::string& path) = 0;
    virtual void close_channel(Channel channel) = 0;

    // Writes one output report of `length` bytes, report id first.
    virtual bool write_report(Channel channel, const std::uint8_t* report,
                              std::size_t length) = 0;

    // Reads one input report into `buffer` (capacity `length`, report id
    // first), waiting at most `wait`. Called by one thread at a time per
    // channel. A report shorter than `length` is zero-filled to `length`.
    virtual ReadResult read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                                   std::chrono::milliseconds wait) = 0;
    // read_report for a report that the caller expects to come right behind
    // others (the next segment of an answer that goes on): a backend may
    // take several waiting reports from the system in one call and hand the
    // rest to the next reads of the channel, in order. By default the same
    // as read_report.
    virtual ReadResult read_following_report(Channel channel, std::uint8_t* buffer,
                                             std::size_t length, std::chrono::milliseconds wait) {
        return read_report(channel, buffer, length, wait);
    }

    // Cuts short the read outstanding on `channel`, or, when none is, the
    // next read on it that waits: that read returns ReadResult::cancelled
    // at once. A read that does not wait (`wait` 0) may leave it pending.
    // Safe from any thread while the channel is open.
    virtual void cancel_read(Channel channel) = 0;

    // Whether another process owns the listed reader: its process id, -1
    // when the system does not say which process, 0 when none does (or the
    // backend cannot tell). Looks only: takes nothing.
    virtual std::int32_t owner_of(const InterfaceInfo& /*info*/) { return 0; }
};

// The platform of the process-wide instance. Each library target links
// exactly one file that defines it (the operating system's backend for qir,
// the simulated reader for qir_sim).
Platform& default_platform();

}  // namespace qir::link
