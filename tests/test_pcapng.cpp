// pcapng files of USB monitor packets: what the writer makes reads back,
// files of the other byte order and other timestamp resolutions read, and
// broken files give an error that names the offset of the bad block.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/pcapng.h"

namespace qir::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("qir_pcapng_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
             name))
        .string();
}

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

UsbmonHeader out_submit(std::uint64_t id, std::int64_t sec, std::int32_t usec) {
    UsbmonHeader h;
    h.id = id;
    h.type = UsbmonHeader::kSubmit;
    h.transfer_type = UsbmonHeader::kTransferInterrupt;
    h.endpoint = 0x02;
    h.device = 5;
    h.bus = 1;
    h.flag_setup = '-';
    h.ts_sec = sec;
    h.ts_usec = usec;
    h.status = -115;
    h.urb_len = 64;
    h.len_cap = 64;
    h.interval = 1;
    return h;
}

// Builds a file byte by byte, in either byte order.
class Builder {
public:
    explicit Builder(bool big_endian = false) : big_(big_endian) {}
    Builder& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    Builder& u16(std::uint16_t v) { return put(v, 2); }
    Builder& u32(std::uint32_t v) { return put(v, 4); }
    Builder& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // A block of `type` with `body` (padded), lengths at both ends.
    Builder& block(std::uint32_t type, const Bytes& body) {
        const std::size_t padded = (body.size() + 3) / 4 * 4;
        u32(type).u32(static_cast<std::uint32_t>(12 + padded)).raw(body);
        bytes.resize(bytes.size() + padded - body.size());
        return u32(static_cast<std::uint32_t>(12 + padded));
    }
    Bytes section() const {
        Builder b(big_);
        b.u32(0x1A2B3C4D).u16(1).u16(0).u32(0xFFFFFFFF).u32(0xFFFFFFFF);
        return b.bytes;
    }
    Bytes interface(std::uint16_t link_type, std::optional<std::uint8_t> tsresol = {}) const {
        Builder b(big_);
        b.u16(link_type).u16(0).u32(0);
        if (tsresol) b.u16(9).u16(1).u8(*tsresol).u8(0).u8(0).u8(0);
        b.u32(0);
        return b.bytes;
    }
    Bytes packet(std::uint32_t interface, std::uint64_t ticks, const Bytes& data) const {
        Builder b(big_);
        b.u32(interface).u32(static_cast<std::uint32_t>(ticks >> 32))
            .u32(static_cast<std::uint32_t>(ticks)).u32(static_cast<std::uint32_t>(data.size()))
            .u32(static_cast<std::uint32_t>(data.size())).raw(data);
        return b.bytes;
    }
    Bytes bytes;

private:
    Builder& put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * (big_ ? n - 1 - i : i))));
        return *this;
    }
    bool big_;
};

// A usbmon header laid out in the given order, with `len_cap` data bytes.
Bytes usbmon_packet(bool big_endian, std::uint8_t type, std::uint8_t endpoint, const Bytes& data) {
    UsbmonHeader h = out_submit(0x1122334455667788, 0, 0);
    h.type = type;
    h.endpoint = endpoint;
    h.len_cap = static_cast<std::uint32_t>(data.size());
    std::array<std::uint8_t, kUsbmonHeaderLength> raw{};
    encode_usbmon_header(h, raw);
    Bytes b(raw.begin(), raw.end());
    if ((std::endian::native == std::endian::big) != big_endian) {
        // Turn each multi-byte field around.
        for (auto [at, n] : {std::pair{0, 8}, {12, 2}, {16, 8}, {24, 4}, {28, 4}, {32, 4}, {36, 4},
                             {48, 4}, {52, 4}, {56, 4}, {60, 4}})
            std::reverse(b.begin() + at, b.begin() + at + n);
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<UsbmonPacket> read_all(const Bytes& file, std::string& error) {
    PcapngReader reader;
    reader.open_memory(file, "f");
    std::vector<UsbmonPacket> packets;
    UsbmonPacket p;
    while (reader.next(p)) packets.push_back(p);
    error = reader.error();
    return packets;
}

TEST(PcapngTest, WrittenEventsReadBackWithTheirFieldsTimesAndData) {
    const std::string path = temp_path("roundtrip.pcapng");
    PcapngWriter writer;
    ASSERT_TRUE(writer.open(path)) << writer.error();
    Bytes request(64);
    for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
    UsbmonHeader submit = out_submit(0xABCDEF0123456789u, 1766620800, 999999);
    ASSERT_TRUE(writer.write_event(submit, request));
    UsbmonHeader done = submit;  // the completion: no data, a 3-byte event is padded
    done.type = UsbmonHeader::kComplete;
    done.status = 0;
    done.ts_usec = 5;
    done.ts_sec += 1;
    done.len_cap = 3;
    done.setup = {1, 2, 3, 4, 5, 6, 7, 8};
    done.xfer_flags = 0x200;
    done.ndesc = 0;
    std::array<std::uint8_t, kUsbmonHeaderLength> raw{};
    encode_usbmon_header(done, raw);
    const Bytes three = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(writer.write_event(std::span<const std::uint8_t, kUsbmonHeaderLength>(raw), three));
    ASSERT_TRUE(writer.close()) << writer.error();

    const Bytes file = file_bytes(path);
    std::remove(path.c_str());
    ASSERT_EQ(file.size() % 4, 0u);
    std::string error;
    const auto packets = read_all(file, error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].data, request);
    EXPECT_EQ(packets[0].timestamp_us, 1766620800ull * 1000000 + 999999);
    EXPECT_EQ(packets[0].header.id, submit.id);
    EXPECT_EQ(packets[0].header.type, 'S');
    EXPECT_EQ(packets[0].header.endpoint, 0x02);
    EXPECT_EQ(packets[0].header.device, 5);
    EXPECT_EQ(packets[0].header.bus, 1);
    EXPECT_EQ(packets[0].header.flag_setup, '-');
    EXPECT_EQ(packets[0].header.status, -115);
    EXPECT_EQ(packets[0].header.interval, 1);
    EXPECT_EQ(packets[1].data, three);
    EXPECT_EQ(packets[1].timestamp_us, 1766620801ull * 1000000 + 5);
    EXPECT_EQ(packets[1].header.setup, done.setup);
    EXPECT_EQ(packets[1].header.xfer_flags, 0x200u);
    EXPECT_EQ(packets[1].header.len_cap, 3u);
    EXPECT_TRUE(packets[1].header.is_in() == false);
    EXPECT_GT(packets[1].block_offset, packets[0].block_offset);
}

TEST(PcapngTest, EitherByteOrderAndAnyTimestampResolutionRead) {
    struct Case {
        bool big_endian;
        std::optional<std::uint8_t> tsresol;
        std::uint64_t ticks;
        std::uint64_t microseconds;
    };
    for (const Case& c : {Case{false, std::nullopt, 1234567, 1234567},
                          Case{true, std::nullopt, 1234567, 1234567},
                          Case{false, 9, 1500000000123, 1500000000},
                          Case{true, 3, 42, 42000},
                          Case{false, 0x80 | 20, 3u << 20, 3000000}}) {
        Builder b(c.big_endian);
        const Bytes packet = usbmon_packet(c.big_endian, 'C', 0x81, Bytes(64, 0x5A));
        b.block(0x0A0D0D0A, b.section())
            .block(4, Bytes(8, 0))  // a name resolution block, skipped
            .block(1, b.interface(220, c.tsresol))
            .block(6, b.packet(0, c.ticks, packet));
        std::string error;
        const auto packets = read_all(b.bytes, error);
        SCOPED_TRACE(::testing::Message() << "big endian " << c.big_endian << " resolution "
                                          << int(c.tsresol.value_or(6)));
        EXPECT_EQ(error, "");
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].timestamp_us, c.microseconds);
        EXPECT_EQ(packets[0].header.id, 0x1122334455667788u);
        EXPECT_EQ(packets[0].header.status, -115);
        EXPECT_EQ(packets[0].header.len_cap, 64u);
        EXPECT_TRUE(packets[0].header.is_in());
        EXPECT_EQ(packets[0].data, Bytes(64, 0x5A));
    }
}

TEST(PcapngTest, BrokenFilesNameTheOffsetOfTheBadBlock) {
    Builder good;
    const Bytes packet = usbmon_packet(false, 'S', 0x02, Bytes(64, 1));
    good.block(0x0A0D0D0A, good.section()).block(1, good.interface(220));
    const std::size_t packet_at = good.bytes.size();  // 28 + 24 = 52
    good.block(6, good.packet(0, 1, packet));
    const Bytes file = good.bytes;

    const auto truncated = [&](std::size_t n) { return Bytes(file.begin(), file.begin() + long(n)); };
    auto patched = [&](std::size_t at, std::uint8_t v) {
        Bytes b = file;
        b[at] = v;
        return b;
    };
    Builder other;
    other.block(0x0A0D0D0A, other.section()).block(1, other.interface(1));  // Ethernet
    Builder two_sections;  // the second section has no interface for its packet
    two_sections.raw(file).block(0x0A0D0D0A, two_sections.section())
        .block(6, two_sections.packet(0, 1, packet));
    Builder short_packet;
    short_packet.block(0x0A0D0D0A, short_packet.section()).block(1, short_packet.interface(220))
        .block(6, short_packet.packet(0, 1, Bytes(40, 0)));
    const std::string p = std::to_string(packet_at);
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"empty", {}, "f: offset 0: empty file"},
        {"not pcapng", Bytes(40, 'x'), "f: offset 0: not a pcapng file"},
        {"classic pcap", {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0}, "f: offset 0: a pcap file, not pcapng"},
        {"bad byte-order magic", patched(8, 0x00), "f: offset 0: section header block with byte-order magic"},
        {"version 2", patched(12, 2), "f: offset 0: pcapng version 2"},
        {"section cut short", truncated(20), "f: offset 0: truncated section header block"},
        {"block head cut", truncated(packet_at + 6), "f: offset " + p + ": truncated block (6 bytes"},
        {"block body cut", truncated(file.size() - 1), "f: offset " + p + ": truncated block of type 0x00000006"},
        {"closing length differs", patched(file.size() - 4, 0x10),
         "f: offset " + p + ": block of type 0x00000006 whose closing length differs"},
        {"length not a multiple of 4", patched(packet_at + 4, 0x57),
         "f: offset " + p + ": block of type 0x00000006 with invalid length 87"},
        {"length over the file", patched(packet_at + 7, 0x7F), "f: offset " + p + ": truncated block"},
        {"captured length past the block", patched(packet_at + 20, 0xFF),
         "f: offset " + p + ": packet's captured length 255 runs past its block"},
        {"unknown link type", other.bytes, "f: offset 28: interface of link type 1, not 220"},
        {"no interface in the section", two_sections.bytes,
         "f: offset " + std::to_string(file.size() + 28) + ": packet of interface 0, but the section has 0"},
        {"packet shorter than the header", short_packet.bytes,
         "f: offset 52: packet of 40 bytes, shorter than the 64-byte USB monitor header"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto packets = read_all(c.bytes, error);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    }
    // What came before the bad block was read.
    std::string error;
    EXPECT_EQ(read_all(truncated(file.size() - 1), error).size(), 0u);
    EXPECT_EQ(read_all(two_sections.bytes, error).size(), 1u);
}

TEST(PcapngTest, FilesThatCannotBeHadAreNamed) {
    PcapngReader reader;
    EXPECT_FALSE(reader.open("/nonexistent/dir/x.pcapng"));
    EXPECT_NE(reader.error().find("/nonexistent/dir/x.pcapng: offset 0: cannot read"), std::string::npos)
        << reader.error();
    UsbmonPacket p;
    EXPECT_FALSE(reader.next(p));
    PcapngWriter writer;
    EXPECT_FALSE(writer.open("/nonexistent/dir/x.pcapng"));
    EXPECT_NE(writer.error().find("/nonexistent/dir/x.pcapng: cannot create"), std::string::npos);
    EXPECT_FALSE(writer.write_event(out_submit(1, 0, 0), {}));
}

}  // namespace
}  // namespace qir::capture
