#include "capture/pcapng.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <system_error>

namespace qir::capture {
namespace {

constexpr std::uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr std::uint32_t kByteOrderMagicSwapped = 0x4D3C2B1A;
constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;      // the classic format, microseconds
constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;  // the classic format, nanoseconds
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTimestampResolution = 9;
constexpr std::uint8_t kMicroseconds = 6;
constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;

constexpr bool kBigEndianHost = std::endian::native == std::endian::big;

std::string hex32(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

std::uint64_t load(const std::uint8_t* p, std::size_t n, bool big_endian) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t shift = big_endian ? 8 * (n - 1 - i) : 8 * i;
        v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
}

void store(std::uint8_t* p, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t shift = kBigEndianHost ? 8 * (n - 1 - i) : 8 * i;
        p[i] = static_cast<std::uint8_t>(v >> shift);
    }
}

std::uint32_t swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

// ---- the usbmon header ----

void encode_usbmon_header(const UsbmonHeader& h, std::span<std::uint8_t, kUsbmonHeaderLength> out) {
    std::uint8_t* p = out.data();
    store(p + 0, h.id, 8);
    p[8] = h.type;
    p[9] = h.transfer_type;
    p[10] = h.endpoint;
    p[11] = h.device;
    store(p + 12, h.bus, 2);
    p[14] = static_cast<std::uint8_t>(h.flag_setup);
    p[15] = static_cast<std::uint8_t>(h.flag_data);
    store(p + 16, static_cast<std::uint64_t>(h.ts_sec), 8);
    store(p + 24, static_cast<std::uint32_t>(h.ts_usec), 4);
    store(p + 28, static_cast<std::uint32_t>(h.status), 4);
    store(p + 32, h.urb_len, 4);
    store(p + 36, h.len_cap, 4);
    std::memcpy(p + 40, h.setup.data(), 8);
    store(p + 48, static_cast<std::uint32_t>(h.interval), 4);
    store(p + 52, static_cast<std::uint32_t>(h.start_frame), 4);
    store(p + 56, h.xfer_flags, 4);
    store(p + 60, h.ndesc, 4);
}

UsbmonHeader decode_usbmon_header(std::span<const std::uint8_t, kUsbmonHeaderLength> in,
                                  bool big_endian) {
    const std::uint8_t* p = in.data();
    const auto u = [&](std::size_t at, std::size_t n) { return load(p + at, n, big_endian); };
    UsbmonHeader h;
    h.id = u(0, 8);
    h.type = p[8];
    h.transfer_type = p[9];
    h.endpoint = p[10];
    h.device = p[11];
    h.bus = static_cast<std::uint16_t>(u(12, 2));
    h.flag_setup = static_cast<std::int8_t>(p[14]);
    h.flag_data = static_cast<std::int8_t>(p[15]);
    h.ts_sec = static_cast<std::int64_t>(u(16, 8));
    h.ts_usec = static_cast<std::int32_t>(static_cast<std::uint32_t>(u(24, 4)));
    h.status = static_cast<std::int32_t>(static_cast<std::uint32_t>(u(28, 4)));
    h.urb_len = static_cast<std::uint32_t>(u(32, 4));
    h.len_cap = static_cast<std::uint32_t>(u(36, 4));
    std::memcpy(h.setup.data(), p + 40, 8);
    h.interval = static_cast<std::int32_t>(static_cast<std::uint32_t>(u(48, 4)));
    h.start_frame = static_cast<std::int32_t>(static_cast<std::uint32_t>(u(52, 4)));
    h.xfer_flags = static_cast<std::uint32_t>(u(56, 4));
    h.ndesc = static_cast<std::uint32_t>(u(60, 4));
    return h;
}

// ---- writer ----

PcapngWriter::~PcapngWriter() { close(); }

bool PcapngWriter::fail(const std::string& what) {
    error_ = path_ + ": " + what;
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    return false;
}

bool PcapngWriter::put_block(std::uint32_t type, std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> body) {
    if (!file_) return false;
    const std::size_t content = head.size() + body.size();
    const std::size_t total = 12 + padded(content);
    if (total > 0xFFFFFFFCu) return fail("a packet too long for a pcapng block");
    std::uint8_t word[8];
    store(word, type, 4);
    store(word + 4, total, 4);
    static constexpr std::uint8_t zeros[4] = {};
    const auto put = [&](const std::uint8_t* p, std::size_t n) {
        return n == 0 || std::fwrite(p, 1, n, file_) == n;  // an empty span may have no data
    };
    const bool ok = put(word, 8) && put(head.data(), head.size()) && put(body.data(), body.size()) &&
                    put(zeros, padded(content) - content) && put(word + 4, 4) &&
                    std::fflush(file_) == 0;
    if (!ok) return fail(std::string("write failed: ") + std::strerror(errno));
    return true;
}

bool PcapngWriter::open(const std::string& path) {
    close();
    path_ = path;
    error_.clear();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return fail(std::string("cannot create: ") + std::strerror(errno));

    std::uint8_t section[16];
    store(section, kByteOrderMagic, 4);
    store(section + 4, 1, 2);  // version 1.0
    store(section + 6, 0, 2);
    store(section + 8, ~std::uint64_t{0}, 8);  // section length not given
    std::uint8_t interface[20] = {};
    store(interface, kLinkTypeUsbLinuxMmapped, 2);
    store(interface + 4, 0, 4);  // no snapshot length limit
    store(interface + 8, kOptionTimestampResolution, 2);
    store(interface + 10, 1, 2);
    interface[12] = kMicroseconds;  // then 3 bytes of padding and the end of options
    store(interface + 16, kOptionEnd, 4);
    if (!put_block(kSectionHeader, section, {}) || !put_block(kInterfaceDescription, interface, {})) {
        std::remove(path.c_str());
        return false;
    }
    return true;
}

bool PcapngWriter::write_event(std::span<const std::uint8_t, kUsbmonHeaderLength> header,
                               std::span<const std::uint8_t> data) {
    if (!file_) {
        if (error_.empty()) error_ = "no capture file is open";
        return false;
    }
    const UsbmonHeader h = decode_usbmon_header(header, kBigEndianHost);
    const std::uint64_t ts = static_cast<std::uint64_t>(h.ts_sec) * kMicrosecondsPerSecond +
                             static_cast<std::uint32_t>(h.ts_usec);
    const std::size_t captured = kUsbmonHeaderLength + data.size();
    if (captured > 0xFFFF0000u) return fail("a packet too long for a pcapng block");
    std::uint8_t head[20 + kUsbmonHeaderLength];
    store(head, 0, 4);  // the one interface
    store(head + 4, ts >> 32, 4);
    store(head + 8, ts & 0xFFFFFFFFu, 4);
    store(head + 12, captured, 4);
    store(head + 16, captured, 4);
    std::memcpy(head + 20, header.data(), kUsbmonHeaderLength);
    return put_block(kEnhancedPacket, head, data);
}

bool PcapngWriter::write_event(const UsbmonHeader& header, std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kUsbmonHeaderLength> raw;
    encode_usbmon_header(header, raw);
    return write_event(std::span<const std::uint8_t, kUsbmonHeaderLength>(raw), data);
}

bool PcapngWriter::close() {
    if (!file_) return error_.empty();
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) {
        error_ = path_ + ": close failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

// ---- reader ----

PcapngReader::~PcapngReader() { reset(); }

void PcapngReader::reset() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    memory_ = {};
    size_ = position_ = packets_ = 0;
    name_.clear();
    error_.clear();
    done_ = in_section_ = big_endian_ = false;
    interfaces_.clear();
}

bool PcapngReader::open(const std::string& path) {
    reset();
    name_ = path;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(0, "cannot read: " + ec.message());
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return fail(0, std::string("cannot open: ") + std::strerror(errno));
    size_ = size;
    return true;
}

void PcapngReader::open_memory(std::span<const std::uint8_t> bytes, std::string name) {
    reset();
    memory_ = bytes;
    size_ = bytes.size();
    name_ = std::move(name);
}

bool PcapngReader::fail(std::uint64_t offset, const std::string& what) {
    error_ = name_ + ": offset " + std::to_string(offset) + ": " + what;
    done_ = true;
    return false;
}

bool PcapngReader::read(void* out, std::size_t n) {
    if (n > size_ - position_) return false;
    if (file_) {
        if (std::fread(out, 1, n, file_) != n) return false;
    } else if (n > 0) {
        std::memcpy(out, memory_.data() + position_, n);
    }
    position_ += n;
    return true;
}

std::uint32_t PcapngReader::u32(const std::uint8_t* p) const {
    return static_cast<std::uint32_t>(load(p, 4, big_endian_));
}
std::uint16_t PcapngReader::u16(const std::uint8_t* p) const {
    return static_cast<std::uint16_t>(load(p, 2, big_endian_));
}

bool PcapngReader::read_section_header(std::uint64_t offset, const std::uint8_t* length_field) {
    std::uint8_t magic[4];
    if (!read(magic, 4)) return fail(offset, "truncated section header block");
    const auto m = static_cast<std::uint32_t>(load(magic, 4, false));
    if (m == kByteOrderMagic) {
        big_endian_ = false;
    } else if (m == kByteOrderMagicSwapped) {
        big_endian_ = true;
    } else {
        return fail(offset, "section header block with byte-order magic " + hex32(m) +
                                " (not 0x1A2B3C4D in either order)");
    }
    const std::uint32_t length = u32(length_field);
    if (length < 28 || length % 4 != 0)
        return fail(offset, "section header block of invalid length " + std::to_string(length));
    if (length - 12 > size_ - position_)
        return fail(offset, "truncated section header block (" + std::to_string(length) +
                                " bytes, the file ends " + std::to_string(size_ - offset) +
                                " bytes after its start)");
    block_.resize(length - 16);
    if (!read(block_.data(), block_.size())) return fail(offset, "read failed");
    const std::uint16_t major = u16(block_.data());
    if (major != 1)
        return fail(offset, "pcapng version " + std::to_string(major) + " (only 1 is known)");
    std::uint8_t trailer[4];
    if (!read(trailer, 4) || u32(trailer) != length)
        return fail(offset, "section header block whose closing length differs from its opening one");
    in_section_ = true;
    interfaces_.clear();
    return true;
}

bool PcapngReader::read_interface(std::uint64_t offset, std::span<const std::uint8_t> body) {
    if (body.size() < 8) return fail(offset, "interface description block too short");
    Interface itf;
    itf.offset = offset;
    itf.link_type = u16(body.data());
    if (itf.link_type != kLinkTypeUsbLinuxMmapped)
        return fail(offset, "interface of link type " + std::to_string(itf.link_type) +
                                ", not 220 (USB packets with the Linux USB monitor's 64-byte header)");
    for (std::size_t at = 8; at + 4 <= body.size();) {
        const std::uint16_t code = u16(body.data() + at);
        const std::uint16_t length = u16(body.data() + at + 2);
        at += 4;
        if (code == kOptionEnd) break;
        if (length > body.size() - at) return fail(offset, "interface option runs past its block");
        if (code == kOptionTimestampResolution && length >= 1) {
            const std::uint8_t r = body[at];
            const unsigned exponent = r & 0x7Fu;
            const bool binary = (r & 0x80u) != 0;
            if (binary ? exponent > 62 : exponent > 18)
                return fail(offset, "timestamp resolution " + std::to_string(r) + " not supported");
            std::uint64_t tps = 1;
            for (unsigned i = 0; i < exponent; ++i) tps *= binary ? 2 : 10;
            itf.ticks_per_second = tps;
        }
        at += padded(length);
    }
    interfaces_.push_back(itf);
    return true;
}

bool PcapngReader::read_packet(std::uint64_t offset, std::uint32_t type,
                               std::span<const std::uint8_t> body, UsbmonPacket& packet,
                               bool& got) {
    std::uint32_t interface = 0;
    std::uint64_t ticks = 0;
    std::size_t captured = 0;
    std::size_t data_at = 0;
    if (type == kSimplePacket) {
        if (body.size() < 4) return fail(offset, "simple packet block too short");
        data_at = 4;
        captured = std::min<std::size_t>(u32(body.data()), body.size() - 4);
    } else {
        if (body.size() < 20) return fail(offset, "packet block too short");
        if (type == kObsoletePacket) {
            interface = u16(body.data());
        } else {
            interface = u32(body.data());
        }
        ticks = (std::uint64_t{u32(body.data() + 4)} << 32) | u32(body.data() + 8);
        captured = u32(body.data() + 12);
        data_at = 20;
        if (captured > body.size() - 20)
            return fail(offset, "packet's captured length " + std::to_string(captured) +
                                    " runs past its block");
    }
    if (interface >= interfaces_.size())
        return fail(offset, "packet of interface " + std::to_string(interface) + ", but the section has " +
                                std::to_string(interfaces_.size()));
    const Interface& itf = interfaces_[interface];
    if (captured < kUsbmonHeaderLength)
        return fail(offset, "packet of " + std::to_string(captured) +
                                " bytes, shorter than the 64-byte USB monitor header");
    const std::uint8_t* bytes = body.data() + data_at;
    packet.block_offset = offset;
    packet.interface = interface;
    const std::uint64_t tps = itf.ticks_per_second;
    packet.timestamp_us = ticks / tps * kMicrosecondsPerSecond +
                          static_cast<std::uint64_t>(static_cast<long double>(ticks % tps) *
                                                     kMicrosecondsPerSecond / tps);
    packet.header = decode_usbmon_header(
        std::span<const std::uint8_t, kUsbmonHeaderLength>(bytes, kUsbmonHeaderLength), big_endian_);
    packet.data.assign(bytes + kUsbmonHeaderLength, bytes + captured);
    got = true;
    return true;
}

bool PcapngReader::next(UsbmonPacket& packet) {
    while (!done_) {
        const std::uint64_t offset = position_;
        if (position_ == size_) {
            done_ = true;
            if (!in_section_) return fail(0, "empty file, not a pcapng capture");
            return false;
        }
        std::uint8_t head[8];
        if (!read(head, 8))
            return fail(offset, "truncated block (" + std::to_string(size_ - offset) +
                                    " bytes where a block needs at least 12)");
        const auto raw_type = static_cast<std::uint32_t>(load(head, 4, false));
        if (raw_type == kSectionHeader) {
            if (!read_section_header(offset, head + 4)) return false;
            continue;
        }
        if (!in_section_) {
            if (raw_type == kPcapMagic || raw_type == kPcapMagicNano ||
                swap32(raw_type) == kPcapMagic || swap32(raw_type) == kPcapMagicNano)
                return fail(offset, "a pcap file, not pcapng (convert it: editcap -F pcapng IN OUT)");
            return fail(offset, "not a pcapng file (it does not start with a section header block)");
        }
        const std::uint32_t type = u32(head);
        const std::uint32_t length = u32(head + 4);
        if (length < 12 || length % 4 != 0)
            return fail(offset, "block of type " + hex32(type) + " with invalid length " +
                                    std::to_string(length));
        if (length - 8 > size_ - position_)
            return fail(offset, "truncated block of type " + hex32(type) + " (" +
                                    std::to_string(length) + " bytes, the file ends " +
                                    std::to_string(size_ - offset) + " bytes after its start)");
        block_.resize(length - 12);
        std::uint8_t trailer[4];
        if (!read(block_.data(), block_.size()) || !read(trailer, 4))
            return fail(offset, "read failed");
        if (u32(trailer) != length)
            return fail(offset, "block of type " + hex32(type) +
                                    " whose closing length differs from its opening one");
        const std::span<const std::uint8_t> body(block_);
        if (type == kInterfaceDescription) {
            if (!read_interface(offset, body)) return false;
        } else if (type == kEnhancedPacket || type == kSimplePacket || type == kObsoletePacket) {
            bool got = false;
            if (!read_packet(offset, type, body, packet, got)) return false;
            if (got) {
                ++packets_;
                return true;
            }
        }
        // Other blocks (names, statistics, custom) carry nothing needed here.
    }
    return false;
}

}  // namespace qir::capture
