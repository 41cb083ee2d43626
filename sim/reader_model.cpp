#include "reader_model.h"

#include <algorithm>

#include "units/housekeeping.h"
#include "util/m1_layout.h"
#include "util/wipe.h"

namespace qir::sim {

std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (auto b : bytes) x = static_cast<std::uint8_t>(x ^ b);
    return x;
}

std::uint32_t little_endian(std::span<const std::uint8_t> bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i)
        v |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return v;
}

Bytes little_endian_bytes(std::uint32_t value, std::size_t count) {
    Bytes b(count);
    for (std::size_t i = 0; i < count && i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
}

Bytes Answer::message() const {
    Bytes m(2 + data.size());
    m[0] = status0;
    m[1] = status1;
    std::copy(data.begin(), data.end(), m.begin() + 2);
    return m;
}

ReaderModel::ReaderModel() { add_unit(std::make_shared<Housekeeping>()); }

void ReaderModel::add_unit(std::shared_ptr<Unit> unit) { units_.push_back(std::move(unit)); }

Report ReaderModel::frame(std::span<const std::uint8_t> payload, std::uint8_t flag) {
    Report r{};
    const std::size_t n = std::min<std::size_t>(payload.size(), 59);
    r[1] = 0x02;
    r[2] = flag;
    r[3] = static_cast<std::uint8_t>(n);
    std::copy_n(payload.begin(), n, r.begin() + 4);
    r[4 + n] = xor_of(payload.first(n));
    r[5 + n] = 0x03;
    return r;
}

namespace {

// Requests whose bytes from offset 4 on are a key or a password: M1
// authentication (key), memory-card password, a write of an M1 trailer
// block (keys A and B).
constexpr std::size_t kSecretFrom = 4;
bool secret(std::span<const std::uint8_t> request) {
    if (request.size() <= kSecretFrom || request[0] != 0x32) return false;
    return request[1] == 0x42 || request[1] == 0x34 ||
           (request[1] == 0x44 && m1::is_trailer_block(request[2]));
}

}  // namespace

bool ReaderModel::take_output_report(const std::uint8_t* report, std::size_t length,
                                     Clock::time_point now) {
    Report& copy = output_reports_.push();
    const std::uint64_t recorded_as = reports_recorded_++;
    copy.fill(0);
    std::copy_n(report, std::min(length, kReportLength), copy.begin());
    // The reader checks frames as the library does and ignores bad ones.
    if (length < 6 || copy[1] != 0x02 || copy[3] > 59) return true;
    const std::size_t n = copy[3];
    if (xor_of(std::span(copy).subspan(4, n)) != copy[4 + n]) return true;
    collecting_.insert(collecting_.end(), copy.begin() + 4, copy.begin() + 4 + static_cast<long>(n));
    collected_reports_.push_back({recorded_as, n});
    if (copy[2] != 0) return true;  // more segments follow
    ++requests_seen_;
    requests_.push().assign(collecting_.begin(), collecting_.end());
    answer(collecting_, now);
    if (!record_secrets && secret(collecting_)) redact();
    util::wipe(collecting_.data(), collecting_.size());
    collecting_.clear();  // keeps its storage, wiped
    collected_reports_.clear();
    return true;
}

// Zeroes the secret bytes of the request just recorded and of the output
// reports that carried it (their payload from the secret offset on, and
// the check byte, which is their exclusive or).
void ReaderModel::redact() {
    Bytes& request = requests_.back();
    util::wipe(request.data() + kSecretFrom, request.size() - kSecretFrom);
    // The record keeps the latest reports only: the oldest frames of a long
    // request may have left it already (their payload offsets still count).
    const std::uint64_t oldest_kept = reports_recorded_ - output_reports_.size();
    std::size_t offset = 0;  // of the report's payload within the request
    for (const CollectedFrame& frame : collected_reports_) {
        const std::size_t n = frame.payload;
        if (frame.recorded_as < oldest_kept) {
            offset += n;
            continue;
        }
        Report& r = output_reports_.at(static_cast<std::size_t>(frame.recorded_as - oldest_kept));
        for (std::size_t k = 0; k < n; ++k)
            if (offset + k >= kSecretFrom) r[4 + k] = 0;
        r[4 + n] = 0;
        offset += n;
    }
}

Answer ReaderModel::dispatch(std::span<const std::uint8_t> request) {
    if (request.size() >= 2) {
        for (auto& unit : units_)
            if (auto a = unit->handle(request)) return *a;
    }
    return Answer::refused(status::command, status::unknown_command);
}

void ReaderModel::answer(const Bytes& request, Clock::time_point now) {
    Reply reply = defaults;
    const bool version = request.size() == 2 && request[0] == 0x31 && request[1] == 0x11;
    std::deque<Reply>& script = version && version_script_apart ? version_scripted_ : scripted_;
    if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
    }
    // The reader acts on the command even when its answer is lost or replaced.
    const Answer model = dispatch(request);
    if (reply.silent) return;
    const Clock::time_point due = now + reply.delay;
    const std::uint8_t junk[] = {0x00, 0x00, 0x5A};
    for (int i = 0; i < reply.corrupt_frames_before; ++i) {
        Report r = frame(junk, 0x00);
        r[4 + sizeof junk] ^= 0xFF;
        pending_.push_back({due, r});
    }
    for (int i = 0; i < reply.foreign_frames_before; ++i) {
        Report r = frame(junk, 0x00);
        r[1] = 0x7E;
        pending_.push_back({due, r});
    }
    if (reply.unsolicited_before) queue_message(*reply.unsolicited_before, due, 59);
    if (!reply.raw.empty()) {
        for (const Report& r : reply.raw) pending_.push_back({due, r});
        return;
    }
    queue_message(reply.message ? *reply.message : model.message(), due, reply.segment);
}

void ReaderModel::queue_message(const Bytes& message, Clock::time_point due, std::size_t segment) {
    segment = std::clamp<std::size_t>(segment, 1, 59);
    std::size_t offset = 0;
    do {
        const std::size_t n = std::min(segment, message.size() - offset);
        const bool last = offset + n >= message.size();
        pending_.push_back(
            {due, frame(std::span(message).subspan(offset, n), last ? 0x00 : 0x80)});
        offset += n;
    } while (offset < message.size());
}

void ReaderModel::push_input(const Report& report, Clock::time_point due) {
    pending_.push_back({due, report});
}

void ReaderModel::push_message(const Bytes& message, Clock::time_point due, std::size_t segment) {
    queue_message(message, due, segment);
}

bool ReaderModel::pop_input(Clock::time_point now, Report& out) {
    if (pending_.empty() || pending_.front().due > now) return false;
    out = pending_.front().report;
    pending_.pop_front();
    return true;
}

std::optional<Clock::time_point> ReaderModel::next_due() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().due;
}

}  // namespace qir::sim
