// pcapng files of USB traffic in the Linux USB monitor's format: link type
// 220 (LINKTYPE_USB_LINUX_MMAPPED), where each packet is the 64-byte header
// that usbmon's binary interface (/dev/usbmonN) gives for one USB request
// block event, followed by the event's data bytes. Wireshark and tshark read
// these files as they read a live usbmon capture.
//
// A file written here: a section header block, one interface description
// block (link type 220, snaplen 0, if_tsresol 6: microseconds), then one
// enhanced packet block per event, its timestamp taken from the event's own
// header. Every block goes out with one buffered write and a flush, so a
// program that stops mid-run leaves a file whose complete blocks all read.
//
// The reader takes files of either byte order, any number of sections and
// interfaces, any timestamp resolution, and skips blocks it has no use for
// (name resolution, statistics, custom blocks). Each problem is reported with
// the file offset of the block where it was found.
//
// Standalone: the standard library and nothing else of this project.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qir::capture {

inline constexpr std::uint16_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::size_t kUsbmonHeaderLength = 64;

// The fields of usbmon's 64-byte header, in the order they lie in it.
struct UsbmonHeader {
    std::uint64_t id = 0;            // the URB's tag: submit and completion share it
    std::uint8_t type = 0;           // 'S' submit, 'C' completion, 'E' error
    std::uint8_t transfer_type = 0;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk
    std::uint8_t endpoint = 0;       // number, bit 7 set for IN
    std::uint8_t device = 0;         // device address on its bus
    std::uint16_t bus = 0;
    std::int8_t flag_setup = 0;      // 0: `setup` holds setup bytes; else '-'
    std::int8_t flag_data = 0;       // 0: data follow the header; else '<' or '>'
    std::int64_t ts_sec = 0;
    std::int32_t ts_usec = 0;
    std::int32_t status = 0;         // -115 (in progress) on a submit, 0 on a good completion
    std::uint32_t urb_len = 0;       // bytes the transfer asked for or moved
    std::uint32_t len_cap = 0;       // data bytes that follow the header
    std::array<std::uint8_t, 8> setup{};
    std::int32_t interval = 0;
    std::int32_t start_frame = 0;
    std::uint32_t xfer_flags = 0;    // the URB's transfer flags (0x200: IN)
    std::uint32_t ndesc = 0;         // isochronous descriptors at the start of the data

    static constexpr std::uint8_t kSubmit = 'S';
    static constexpr std::uint8_t kComplete = 'C';
    static constexpr std::uint8_t kError = 'E';
    static constexpr std::uint8_t kTransferInterrupt = 1;
    static constexpr std::uint8_t kTransferControl = 2;
    static constexpr std::uint8_t kEndpointIn = 0x80;

    bool is_in() const { return (endpoint & kEndpointIn) != 0; }
};

// The 64 header bytes of `h`, in this machine's byte order (the order the
// kernel's usbmon gives them and the writer's sections declare).
void encode_usbmon_header(const UsbmonHeader& h, std::span<std::uint8_t, kUsbmonHeaderLength> out);
// The fields of 64 header bytes laid out little-endian or big-endian.
UsbmonHeader decode_usbmon_header(std::span<const std::uint8_t, kUsbmonHeaderLength> in,
                                  bool big_endian);

class PcapngWriter {
public:
    PcapngWriter() = default;
    ~PcapngWriter();  // closes the file
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // Creates (or truncates) `path` and writes the section header and the
    // interface description. False, with the reason in error(), when the
    // file cannot be made; nothing is left at `path` then.
    bool open(const std::string& path);
    bool is_open() const { return file_ != nullptr; }

    // One event: its raw 64-byte usbmon header, as read from /dev/usbmonN,
    // and the `data` bytes that follow it (len_cap of them). The packet's
    // timestamp is the header's ts_sec and ts_usec. False when the write
    // failed (error() says why); the file is closed then, so no later event
    // lands after a gap.
    bool write_event(std::span<const std::uint8_t, kUsbmonHeaderLength> header,
                     std::span<const std::uint8_t> data);
    // The same, from the header's fields.
    bool write_event(const UsbmonHeader& header, std::span<const std::uint8_t> data);

    // Flushes and closes; false when the last writes did not reach the file.
    bool close();
    const std::string& error() const { return error_; }

private:
    bool put_block(std::uint32_t type, std::span<const std::uint8_t> head,
                   std::span<const std::uint8_t> body);
    bool fail(const std::string& what);

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
};

// One packet of a link type 220 interface.
struct UsbmonPacket {
    std::uint64_t block_offset = 0;  // where its block starts in the file
    std::uint32_t interface = 0;     // its interface within the section
    std::uint64_t timestamp_us = 0;  // the block's timestamp, in microseconds since 1970
    UsbmonHeader header;
    std::vector<std::uint8_t> data;  // the captured bytes after the header
};

class PcapngReader {
public:
    PcapngReader() = default;
    ~PcapngReader();
    PcapngReader(const PcapngReader&) = delete;
    PcapngReader& operator=(const PcapngReader&) = delete;

    // Reads from a file; false, with error(), when it cannot be opened.
    bool open(const std::string& path);
    // Reads from bytes in memory, which must outlive the reader; `name`
    // stands for the file in messages.
    void open_memory(std::span<const std::uint8_t> bytes, std::string name = "capture");

    // The next packet: true. False at the end of the file, or on an error
    // (then error() holds it, naming the block offset); once false, it
    // stays false.
    bool next(UsbmonPacket& packet);
    const std::string& error() const { return error_; }
    // The packets read so far.
    std::uint64_t packets() const { return packets_; }

private:
    struct Interface {
        std::uint16_t link_type = 0;
        std::uint64_t offset = 0;        // of its description block
        std::uint64_t ticks_per_second = 1000000;
    };
    bool read(void* out, std::size_t n);
    bool fail(std::uint64_t offset, const std::string& what);
    void reset();
    bool read_section_header(std::uint64_t offset, const std::uint8_t* length_field);
    bool read_interface(std::uint64_t offset, std::span<const std::uint8_t> body);
    bool read_packet(std::uint64_t offset, std::uint32_t type, std::span<const std::uint8_t> body,
                     UsbmonPacket& packet, bool& got);
    std::uint32_t u32(const std::uint8_t* p) const;
    std::uint16_t u16(const std::uint8_t* p) const;

    std::FILE* file_ = nullptr;
    std::span<const std::uint8_t> memory_;
    std::uint64_t size_ = 0;      // bytes in the file
    std::uint64_t position_ = 0;  // next byte to read
    std::string name_;
    std::string error_;
    bool done_ = false;
    bool in_section_ = false;
    bool big_endian_ = false;
    std::vector<Interface> interfaces_;
    std::vector<std::uint8_t> block_;
    std::uint64_t packets_ = 0;
};

}  // namespace qir::capture
