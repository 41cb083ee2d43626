#include "capture/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>

#include "util/m1_layout.h"

namespace qir::capture {
namespace {

// The reader's ids and the frame layout on the wire (the report id is not
// sent): [0] start 0x02, [1] continuation flag, [2] length n, [3..3+n)
// payload, [3+n] XOR of the payload, [4+n] end 0x03.
constexpr std::uint16_t kReaderVendor = 0x1212;
constexpr std::uint16_t kReaderProduct = 0x1212;
constexpr std::size_t kStart = 0, kFlag = 1, kLength = 2, kPayload = 3, kMaxPayload = 59;
constexpr std::uint8_t kEndpointIn = 0x81, kEndpointOut = 0x02, kEndpointControlIn = 0x80;
constexpr std::uint16_t kBus = 1;
constexpr std::int32_t kInProgress = -115;
constexpr std::int32_t kNoDevice = -19;

// Which bytes of a request are secret, from its first three bytes: the key
// of an M1 authentication (32 42 block type key), the password of a memory
// card (32 34 slot length password), and keys A and B of a write to an M1
// trailer block (32 44 block keyA access gp keyB).
bool secret_at(const std::array<std::uint8_t, 3>& head, std::size_t offset) {
    if (head[0] != 0x32) return false;
    switch (head[1]) {
    case 0x42:
    case 0x34: return offset >= 4;
    case 0x44:
        if (!m1::is_trailer_block(head[2])) return false;
        return (offset >= 3 && offset < 3 + m1::kKeySize) ||
               (offset >= 7 + m1::kKeySize && offset < 7 + 2 * m1::kKeySize);
    default: return false;
    }
}

std::uint8_t xor_of(const std::uint8_t* p, std::size_t n) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x = static_cast<std::uint8_t>(x ^ p[i]);
    return x;
}

bool valid_frame(const std::uint8_t* r) {
    const std::size_t n = r[kLength];
    return r[kStart] == 0x02 && n <= kMaxPayload && xor_of(r + kPayload, n) == r[kPayload + n];
}

// Wall-clock microseconds that advance with the steady clock from the moment
// the capture began, so gaps between reports are never bent by clock steps.
class CaptureClock {
public:
    CaptureClock()
        : wall_(std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count()),
          start_(std::chrono::steady_clock::now()) {}
    std::int64_t now() const {
        return wall_ + std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
    }

private:
    std::int64_t wall_;
    std::chrono::steady_clock::time_point start_;
};

const CaptureClock& capture_clock() {
    static const CaptureClock clock;
    return clock;
}

}  // namespace

// ---- masking ----

bool SecretMask::apply(std::uint8_t* report) {
    if (!valid_frame(report)) return false;
    const std::size_t n = report[kLength];
    std::uint8_t* payload = report + kPayload;
    if (offset_ == 0) {
        head_ = {};
        std::copy_n(payload, std::min<std::size_t>(n, 3), head_.begin());
    }
    bool masked = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (secret_at(head_, offset_ + i)) {
            payload[i] = 0;
            masked = true;
        }
    }
    if (masked) payload[n] = xor_of(payload, n);
    offset_ = report[kFlag] != 0 ? offset_ + n : 0;
    return masked;
}

std::vector<std::uint8_t> masked_request(std::vector<std::uint8_t> request) {
    std::array<std::uint8_t, 3> head{};
    std::copy_n(request.begin(), std::min<std::size_t>(request.size(), 3), head.begin());
    for (std::size_t i = 0; i < request.size(); ++i)
        if (secret_at(head, i)) request[i] = 0;
    return request;
}

// ---- writing ----

bool SessionWriter::open(const std::string& path, bool keep_secrets) {
    std::lock_guard lock(mutex_);
    keep_secrets_ = keep_secrets;
    capture_clock();
    if (!writer_.open(path)) {
        error_ = writer_.error();
        return false;
    }
    return true;
}

bool SessionWriter::is_open() const { return writer_.is_open(); }

void SessionWriter::event(std::uint8_t device, std::uint8_t type, std::uint8_t endpoint,
                          std::uint8_t transfer, std::int32_t status, std::uint32_t urb_len,
                          const std::uint8_t* data, std::size_t length, const std::uint8_t* setup) {
    UsbmonHeader h;
    h.id = urb_;
    h.type = type;
    h.transfer_type = transfer;
    h.endpoint = endpoint;
    h.device = device;
    h.bus = kBus;
    h.flag_setup = setup ? 0 : '-';
    h.flag_data = length > 0 ? 0 : ((endpoint & UsbmonHeader::kEndpointIn) ? '<' : '>');
    const std::int64_t t = capture_clock().now();
    h.ts_sec = t / 1000000;
    h.ts_usec = static_cast<std::int32_t>(t % 1000000);
    h.status = status;
    h.urb_len = urb_len;
    h.len_cap = static_cast<std::uint32_t>(length);
    if (setup) std::memcpy(h.setup.data(), setup, 8);
    h.interval = transfer == UsbmonHeader::kTransferInterrupt ? 1 : 0;
    h.xfer_flags = (endpoint & UsbmonHeader::kEndpointIn) ? 0x200 : 0;
    if (!writer_.write_event(h, std::span<const std::uint8_t>(data, length)) && error_.empty())
        error_ = writer_.error();
}

void SessionWriter::descriptors(std::uint8_t device, std::uint16_t vendor_id,
                                std::uint16_t product_id) {
    const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
    const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    const std::uint8_t device_descriptor[18] = {
        18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(vendor_id), hi(vendor_id), lo(product_id), hi(product_id),
        0x00, 0x01, 0, 0, 0, 1};
    const std::uint8_t configuration[41] = {
        9, 2, 41, 0, 1, 1, 0, 0x80, 50,                    // one interface, bus powered, 100 mA
        9, 4, 0, 0, 2, 3, 0, 0, 0,                         // interface 0: HID, two endpoints
        9, 0x21, 0x11, 0x01, 0, 1, 0x22, 27, 0,            // HID 1.11, a 27-byte report descriptor
        7, 5, kEndpointIn, 3, 64, 0, 1,                    // interrupt IN, 64 bytes, every 1 ms
        7, 5, kEndpointOut, 3, 64, 0, 1};                  // interrupt OUT
    const std::uint8_t get_device[8] = {0x80, 6, 0, 1, 0, 0, sizeof device_descriptor, 0};
    const std::uint8_t get_configuration[8] = {0x80, 6, 0, 2, 0, 0, sizeof configuration, 0};
    for (auto [setup, data, length] :
         {std::tuple{get_device, device_descriptor, sizeof device_descriptor},
          std::tuple{get_configuration, configuration, sizeof configuration}}) {
        ++urb_;
        event(device, UsbmonHeader::kSubmit, kEndpointControlIn, UsbmonHeader::kTransferControl,
              kInProgress, static_cast<std::uint32_t>(length), nullptr, 0, setup);
        event(device, UsbmonHeader::kComplete, kEndpointControlIn, UsbmonHeader::kTransferControl,
              0, static_cast<std::uint32_t>(length), data, length, nullptr);
    }
}

std::uint8_t SessionWriter::open_device(const std::string& path, std::uint16_t vendor_id,
                                        std::uint16_t product_id) {
    std::lock_guard lock(mutex_);
    auto [it, added] = devices_.try_emplace(path, next_address_);
    if (added) {
        next_address_ = static_cast<std::uint8_t>(next_address_ == 127 ? 1 : next_address_ + 1);
        descriptors(it->second, vendor_id, product_id);
    }
    return it->second;
}

void SessionWriter::output(std::uint8_t device, const std::uint8_t* report, bool written) {
    std::lock_guard lock(mutex_);
    if (!writer_.is_open()) return;
    std::uint8_t wire[kWireReport];
    std::memcpy(wire, report + 1, kWireReport);
    if (!keep_secrets_) mask_.apply(wire);
    ++urb_;
    if (!written) {
        // The report never went: a submission error, with the bytes it held.
        event(device, UsbmonHeader::kError, kEndpointOut, UsbmonHeader::kTransferInterrupt,
              kNoDevice, kWireReport, wire, kWireReport, nullptr);
        return;
    }
    event(device, UsbmonHeader::kSubmit, kEndpointOut, UsbmonHeader::kTransferInterrupt,
          kInProgress, kWireReport, wire, kWireReport, nullptr);
    event(device, UsbmonHeader::kComplete, kEndpointOut, UsbmonHeader::kTransferInterrupt, 0,
          kWireReport, nullptr, 0, nullptr);
}

void SessionWriter::input(std::uint8_t device, const std::uint8_t* report) {
    std::lock_guard lock(mutex_);
    if (!writer_.is_open()) return;
    ++urb_;
    event(device, UsbmonHeader::kSubmit, kEndpointIn, UsbmonHeader::kTransferInterrupt,
          kInProgress, kWireReport, nullptr, 0, nullptr);
    event(device, UsbmonHeader::kComplete, kEndpointIn, UsbmonHeader::kTransferInterrupt, 0,
          kWireReport, report + 1, kWireReport, nullptr);
}

// ---- reading ----

namespace {

bool read_from(PcapngReader& reader, Session& session, std::string& error) {
    session = {};
    struct DeviceKey {
        std::uint16_t bus;
        std::uint8_t address;
        auto operator<=>(const DeviceKey&) const = default;
    };
    struct Ids {
        std::uint16_t vendor, product;
    };
    std::map<DeviceKey, Ids> ids;                 // from device descriptors
    std::map<std::uint64_t, std::uint8_t> asked;  // control URB -> descriptor type asked for
    std::map<std::uint64_t, std::size_t> writes;  // OUT URB -> its report
    std::set<DeviceKey> readers;
    std::optional<Ids> reader_ids;
    std::uint64_t last_offset = 0;
    UsbmonPacket p;
    while (reader.next(p)) {
        last_offset = p.block_offset;
        const UsbmonHeader& h = p.header;
        const DeviceKey key{h.bus, h.device};
        if (h.transfer_type == UsbmonHeader::kTransferControl) {
            if (h.type == UsbmonHeader::kSubmit && h.flag_setup == 0 && h.setup[0] == 0x80 &&
                h.setup[1] == 6)
                asked[h.id] = h.setup[3];
            else if (h.type == UsbmonHeader::kComplete && asked.count(h.id)) {
                if (asked[h.id] == 1 && h.status == 0 && p.data.size() >= 12 && p.data[1] == 1)
                    ids[key] = {static_cast<std::uint16_t>(p.data[8] | p.data[9] << 8),
                                static_cast<std::uint16_t>(p.data[10] | p.data[11] << 8)};
                asked.erase(h.id);
            }
            continue;
        }
        if (h.transfer_type != UsbmonHeader::kTransferInterrupt) continue;
        const bool out = !h.is_in();
        if (!readers.count(key)) {
            // A device joins by its ids (the reader's, or those of the first
            // reader found, after a replug), or, without any descriptor, by
            // the first frame of the reader's layout it sends.
            auto known = ids.find(key);
            bool join = false;
            if (known != ids.end()) {
                join = reader_ids ? (known->second.vendor == reader_ids->vendor &&
                                     known->second.product == reader_ids->product)
                                  : (known->second.vendor == kReaderVendor &&
                                     known->second.product == kReaderProduct);
                if (!join && readers.empty() && out && h.type == UsbmonHeader::kSubmit &&
                    p.data.size() >= 5 && valid_frame(p.data.data()) &&
                    std::none_of(ids.begin(), ids.end(), [](const auto& e) {
                        return e.second.vendor == kReaderVendor && e.second.product == kReaderProduct;
                    }))
                    join = true;  // a reader with other ids, as some are made
            } else if (readers.empty() && out && h.type == UsbmonHeader::kSubmit &&
                       p.data.size() >= 5 && valid_frame(p.data.data())) {
                join = true;
            }
            if (!join) continue;
            readers.insert(key);
            if (known != ids.end() && !reader_ids) {
                reader_ids = known->second;
                session.vendor_id = known->second.vendor;
                session.product_id = known->second.product;
                session.have_descriptor = true;
            }
        }
        SessionReport r;
        r.time_us = p.timestamp_us;
        r.block_offset = p.block_offset;
        const std::size_t n = std::min(p.data.size(), kWireReport);
        std::copy_n(p.data.begin(), n, r.bytes.begin());
        if (out && h.type == UsbmonHeader::kError && !p.data.empty()) {
            r.request = true;  // a report that was never sent
            r.failed = true;
            session.reports.push_back(r);
        } else if (out && h.type == UsbmonHeader::kSubmit && !p.data.empty()) {
            r.request = true;
            writes[h.id] = session.reports.size();
            session.reports.push_back(r);
        } else if (out && (h.type == UsbmonHeader::kComplete || h.type == UsbmonHeader::kError)) {
            auto w = writes.find(h.id);
            if (w != writes.end()) {
                if (h.status != 0) session.reports[w->second].failed = true;
                writes.erase(w);
            }
        } else if (!out && h.type == UsbmonHeader::kComplete && h.status == 0 && !p.data.empty()) {
            session.reports.push_back(r);  // a zero-length or cancelled completion is none
        }
    }
    if (!reader.error().empty()) {
        error = reader.error();
        session = {};  // nothing of a broken file is used
        return false;
    }
    if (session.reports.empty()) {
        error = reader.error().empty() && reader.packets() == 0
                    ? "no USB packet in the capture"
                    : "no report of a reader among its " + std::to_string(reader.packets()) +
                          " packets (the last block at offset " + std::to_string(last_offset) + ")";
        return false;
    }
    return true;
}

}  // namespace

bool read_session(const std::string& path, Session& session, std::string& error) {
    PcapngReader reader;
    if (!reader.open(path)) {
        error = reader.error();
        return false;
    }
    if (!read_from(reader, session, error)) {
        if (error.rfind(path, 0) != 0) error = path + ": " + error;
        return false;
    }
    return true;
}

bool read_session(std::span<const std::uint8_t> bytes, Session& session, std::string& error) {
    PcapngReader reader;
    reader.open_memory(bytes);
    if (!read_from(reader, session, error)) {
        if (error.rfind("capture", 0) != 0) error = "capture: " + error;
        return false;
    }
    return true;
}

}  // namespace qir::capture
