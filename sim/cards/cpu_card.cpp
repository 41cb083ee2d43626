#include "cards/cpu_card.h"

#include <algorithm>
#include <optional>
#include <string>

namespace qir::sim {

namespace {

// Status words the card uses.
constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kEndOfFile = 0x6282;      // fewer bytes than asked for
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kSecurity = 0x6982;       // file not writable
constexpr std::uint16_t kNotAllowed = 0x6985;     // nothing to GET RESPONSE
constexpr std::uint16_t kNoCurrentEf = 0x6986;
constexpr std::uint16_t kNotSupported = 0x6A81;   // short file ids
constexpr std::uint16_t kFileNotFound = 0x6A82;
constexpr std::uint16_t kNoRoom = 0x6A84;
constexpr std::uint16_t kWrongP1P2 = 0x6A86;
constexpr std::uint16_t kOffsetOutside = 0x6B00;
constexpr std::uint16_t kInsUnknown = 0x6D00;
constexpr std::uint16_t kClaUnknown = 0x6E00;

constexpr std::uint16_t kMf = 0x3F00;

Bytes with_sw(Bytes data, std::uint16_t sw) {
    data.push_back(static_cast<std::uint8_t>(sw >> 8));
    data.push_back(static_cast<std::uint8_t>(sw));
    return data;
}
Bytes sw_only(std::uint16_t sw) { return with_sw({}, sw); }

}  // namespace

CpuCard::CpuCard(Bytes atr, std::vector<File> files) : atr_(std::move(atr)), files_(std::move(files)) {}

const Bytes& CpuCard::sample_aid() {
    static const Bytes aid{0xF0, 'q', 'i', 'r', '.', 'A', 'P', 'P'};
    return aid;
}

std::shared_ptr<CpuCard> CpuCard::sample() {
    // T=0, TB1 and TC1 zero, eight historical bytes "QIR-CPU1".
    Bytes atr{0x3B, 0x68, 0x00, 0x00, 'Q', 'I', 'R', '-', 'C', 'P', 'U', '1'};
    const std::string holder = "QIR SIMULATED CARD 0001";
    Bytes long_file(300);
    for (std::size_t i = 0; i < long_file.size(); ++i) long_file[i] = static_cast<std::uint8_t>(i);
    std::vector<File> files{
        {kMf, {}, -1, true, false, {}},
        {0x2F01, {}, 0, false, false, Bytes(holder.begin(), holder.end())},
        {0x1001, sample_aid(), 0, true, false, {}},
        {0x0101, {}, 2, false, false, std::move(long_file)},
        {0x0102, {}, 2, false, true, Bytes(32, 0x00)},
    };
    return std::make_shared<CpuCard>(std::move(atr), std::move(files));
}

const Bytes& CpuCard::power_on() {
    current_df_ = 0;
    current_ef_ = -1;
    pending_.clear();
    return atr_;
}

const CpuCard::File* CpuCard::find(std::uint16_t id) const {
    for (const File& f : files_)
        if (f.id == id) return &f;
    return nullptr;
}

Bytes CpuCard::transmit(std::span<const std::uint8_t> command) {
    const auto c = Parsed::of(command);
    if (!c) return sw_only(kWrongLength);
    if (c->cla != 0x00) return sw_only(kClaUnknown);
    if (c->ins == 0xC0) return get_response(*c);
    pending_.clear();  // any other command drops what GET RESPONSE would have fetched
    switch (c->ins) {
    case 0xA4: return select(*c);
    case 0xB0: return read_binary(*c);
    case 0xD6: return update_binary(*c);
    default: return sw_only(kInsUnknown);
    }
}

int CpuCard::child(int df, std::uint16_t id) const {
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (files_[i].parent == df && files_[i].id == id) return static_cast<int>(i);
    return -1;
}

Bytes CpuCard::select(const Parsed& c) {
    if (c.p2 != 0x00 && c.p2 != 0x0C) return sw_only(kWrongP1P2);
    int found = -1;
    if (c.p1 == 0x00) {  // by file id: the MF, a child of the current DF, or its parent
        if (c.data.size() != 2) return sw_only(kWrongLength);
        const auto id = static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]);
        const int parent = files_[static_cast<std::size_t>(current_df_)].parent;
        if (id == kMf) found = 0;
        else if ((found = child(current_df_, id)) < 0 && parent >= 0 &&
                 files_[static_cast<std::size_t>(parent)].id == id)
            found = parent;
    } else if (c.p1 == 0x04) {  // by DF name
        if (c.data.empty()) return sw_only(kWrongLength);
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (files_[i].dedicated && !files_[i].name.empty() &&
                std::ranges::equal(files_[i].name, c.data))
                found = static_cast<int>(i);
    } else {
        return sw_only(kWrongP1P2);
    }
    if (found < 0) return sw_only(kFileNotFound);
    if (files_[static_cast<std::size_t>(found)].dedicated) {
        current_df_ = found;
        current_ef_ = -1;
    } else {
        current_ef_ = found;
    }
    if (c.p2 == 0x0C) return sw_only(kOk);
    // The control information waits for GET RESPONSE, as over T=0.
    pending_ = control_information(found);
    return sw_only(static_cast<std::uint16_t>(0x6100 | pending_.size()));
}

Bytes CpuCard::control_information(int file) const {
    const File& f = files_[static_cast<std::size_t>(file)];
    const auto byte = [](std::size_t v) { return static_cast<std::uint8_t>(v); };
    Bytes fci;
    fci.reserve(64);
    const auto tag = [&](std::uint8_t t, std::initializer_list<std::uint8_t> value) {
        fci.push_back(t);
        fci.push_back(byte(value.size()));
        for (std::uint8_t b : value) fci.push_back(b);
    };
    fci.push_back(0x6F);
    fci.push_back(0);  // the template's length, set below
    tag(0x82, {byte(f.dedicated ? 0x38 : 0x01)});
    tag(0x83, {byte(f.id >> 8), byte(f.id)});
    if (!f.dedicated) tag(0x80, {byte(f.content.size() >> 8), byte(f.content.size())});
    if (!f.name.empty()) {
        fci.push_back(0x84);
        fci.push_back(byte(f.name.size()));
        for (std::uint8_t b : f.name) fci.push_back(b);
    }
    fci[1] = byte(fci.size() - 2);
    return fci;
}

Bytes CpuCard::read_binary(const Parsed& c) {
    if (c.p1 & 0x80) return sw_only(kNotSupported);
    if (current_ef_ < 0) return sw_only(kNoCurrentEf);
    if (!c.le || !c.data.empty()) return sw_only(kWrongLength);
    const Bytes& body = files_[static_cast<std::size_t>(current_ef_)].content;
    const std::size_t offset = static_cast<std::size_t>(c.p1) << 8 | c.p2;
    if (offset > body.size()) return sw_only(kOffsetOutside);
    const std::size_t n = std::min(*c.le, body.size() - offset);
    Bytes out(body.begin() + static_cast<long>(offset), body.begin() + static_cast<long>(offset + n));
    return with_sw(std::move(out), n < *c.le ? kEndOfFile : kOk);
}

Bytes CpuCard::update_binary(const Parsed& c) {
    if (c.p1 & 0x80) return sw_only(kNotSupported);
    if (current_ef_ < 0) return sw_only(kNoCurrentEf);
    if (c.data.empty()) return sw_only(kWrongLength);
    File& f = files_[static_cast<std::size_t>(current_ef_)];
    if (!f.writable) return sw_only(kSecurity);
    const std::size_t offset = static_cast<std::size_t>(c.p1) << 8 | c.p2;
    if (offset > f.content.size()) return sw_only(kOffsetOutside);
    if (c.data.size() > f.content.size() - offset) return sw_only(kNoRoom);
    std::ranges::copy(c.data, f.content.begin() + static_cast<long>(offset));
    return sw_only(kOk);
}

Bytes CpuCard::get_response(const Parsed& c) {
    if (c.p1 != 0 || c.p2 != 0) return sw_only(kWrongP1P2);
    if (pending_.empty()) return sw_only(kNotAllowed);
    const std::size_t n = std::min(c.le.value_or(256), pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<long>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    if (pending_.empty()) return with_sw(std::move(out), kOk);
    return with_sw(std::move(out), static_cast<std::uint16_t>(0x6100 | std::min<std::size_t>(pending_.size(), 0xFF)));
}

}  // namespace qir::sim
