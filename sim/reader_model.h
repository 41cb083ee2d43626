// The simulated reader: takes output reports and gives input reports exactly
// as a reader does on the wire (frames, continuation segments, status bytes).
// Its commands are answered by units (housekeeping, card slots, the RF field
// with its cards, ...); faults and scripted replies shape the answers.
//
// Not thread-safe: its owner (the in-process backend, the uhid virtual
// reader) serialises every call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace qir::sim {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
inline constexpr std::size_t kReportLength = 65;  // report id + 64 bytes
using Report = std::array<std::uint8_t, kReportLength>;

// Status bytes of the simulated reader. 00 00 is success; the others are the
// reader's refusals, first byte the class of the problem.
namespace status {
inline constexpr std::uint8_t ok = 0x00;
inline constexpr std::uint8_t command = 0x01;  // 01 xx: the command itself
inline constexpr std::uint8_t card = 0x02;     // 02 xx: the card
inline constexpr std::uint8_t unknown_command = 0x01;  // 01 01
inline constexpr std::uint8_t bad_parameter = 0x02;    // 01 02 / 02 02
inline constexpr std::uint8_t no_card = 0x01;          // 02 01
inline constexpr std::uint8_t card_refused = 0x03;     // 02 03
}  // namespace status

// ---- bytes of requests and answers ----
// The exclusive or of the bytes: the check byte of frames and of the stripe
// settings.
std::uint8_t xor_of(std::span<const std::uint8_t> bytes);
// The value of up to four bytes, least significant first.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes);
// The low `count` bytes of `value`, least significant first.
Bytes little_endian_bytes(std::uint32_t value, std::size_t count = 4);

struct Answer {
    std::uint8_t status0 = status::ok;
    std::uint8_t status1 = status::ok;
    Bytes data;

    static Answer ok(Bytes data = {}) { return Answer{status::ok, status::ok, std::move(data)}; }
    static Answer refused(std::uint8_t s0, std::uint8_t s1) { return Answer{s0, s1, {}}; }
    Bytes message() const;  // status bytes, then the data
};

// One part of the reader that answers some of its commands.
class Unit {
public:
    virtual ~Unit() = default;
    // The answer when `request` (class byte, instruction, parameters) is one
    // of this unit's commands; nullopt otherwise.
    virtual std::optional<Answer> handle(std::span<const std::uint8_t> request) = 0;
    // The reader lost power (pulled out): what the unit powers goes off.
    virtual void power_lost() {}
};

// How one request is answered; every field has the plain reader's default.
struct Reply {
    bool silent = false;                    // no answer at all
    std::chrono::milliseconds delay{0};     // the answer this much later
    std::size_t segment = 59;               // bytes per frame, 1..59 (odd splits)
    std::optional<Bytes> message;           // exact response message, status first
    std::vector<Report> raw;                // exact input reports instead of an answer
    int corrupt_frames_before = 0;          // frames with a wrong check byte first
    int foreign_frames_before = 0;          // frames with a wrong start byte first
    std::optional<Bytes> unsolicited_before;  // a complete message first
};

// A ring of the latest `capacity` items; slots are reused (a Bytes slot
// keeps its storage) and wiped before they take a new item.
template <class T>
class RecordRing {
public:
    explicit RecordRing(std::size_t capacity) : slots_(capacity) {}
    T& push() {
        T& slot = slots_[(first_ + size_) % slots_.size()];
        if (size_ < slots_.size()) ++size_;
        else first_ = (first_ + 1) % slots_.size();
        wipe(slot);
        return slot;
    }
    T& back() { return slots_[(first_ + size_ - 1) % slots_.size()]; }
    std::size_t size() const { return size_; }
    T& at(std::size_t i) { return slots_[(first_ + i) % slots_.size()]; }
    std::vector<T> items() const {
        std::vector<T> out;
        out.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) out.push_back(slots_[(first_ + i) % slots_.size()]);
        return out;
    }
    template <class F>
    void for_each(F&& f) const {
        for (const T& slot : slots_) f(slot);  // also the slots no longer counted
    }
    void clear() {
        for (T& slot : slots_) wipe(slot);
        first_ = size_ = 0;
    }

private:
    static void wipe(T& slot) {
        volatile std::uint8_t* p = slot.data();
        for (std::size_t i = 0; i < slot.size(); ++i) p[i] = 0;
        if constexpr (std::is_same_v<T, Bytes>) slot.clear();
    }
    std::vector<T> slots_;
    std::size_t first_ = 0, size_ = 0;
};

class ReaderModel {
public:
    ReaderModel();  // a reader with its housekeeping unit
    virtual ~ReaderModel() = default;

    // ---- the wire ----
    // One output report, report id first. A complete request is answered.
    // False when the reader did not take it: the write fails (a replayed
    // session's failed write; the model itself takes every report).
    virtual bool take_output_report(const std::uint8_t* report, std::size_t length,
                                    Clock::time_point now);
    // The oldest input report due by `now`.
    bool pop_input(Clock::time_point now, Report& out);
    std::optional<Clock::time_point> next_due() const;
    bool has_pending_input() const { return !pending_.empty(); }
    // An input report of its own, at once or later (unsolicited traffic).
    void push_input(const Report& report, Clock::time_point due);
    void push_message(const Bytes& message, Clock::time_point due, std::size_t segment = 59);

    // ---- behaviour ----
    void add_unit(std::shared_ptr<Unit> unit);
    template <class U>
    U* find_unit() {
        for (auto& u : units_)
            if (auto* p = dynamic_cast<U*>(u.get())) return p;
        return nullptr;
    }
    // Replies for the next requests, one each, in order; then `defaults`.
    void script(Reply reply) { scripted_.push_back(std::move(reply)); }
    // Scripted replies not yet used.
    std::size_t scripted_left() const { return scripted_.size(); }
    // When set, version requests (31 11) take their replies from a script
    // of their own (script_version; `defaults` once it is used up) and leave
    // the script to the other requests: a test scripts its commands apart
    // from the library's own version requests (kq_init, a resynchronisation).
    bool version_script_apart = false;
    void script_version(Reply reply) { version_scripted_.push_back(std::move(reply)); }
    std::size_t version_scripted_left() const { return version_scripted_.size(); }
    Reply defaults;
    // Drops queued answers (an unplug).
    // A reader that loses power also loses the frames of a request it was
    // still collecting, and its cards lose their power: a card powered
    // before is off when the reader comes back.
    void clear_pending() {
        for (auto& u : units_) u->power_lost();
        pending_.clear();
        collecting_.clear();
        collected_reports_.clear();
    }

    // ---- the record ----
    // The latest requests and output reports, oldest first: a ring of
    // kRecordedRequests and kRecordedReports, so that a model that runs for
    // a long time holds no more. The bytes of keys and passwords (M1
    // authentication, memory-card password, M1 trailer writes) are zeroed in
    // the record unless record_secrets is set (tests of the wire bytes), and
    // wiped from the model's own buffers once the request is answered.
    static constexpr std::size_t kRecordedRequests = 256;
    static constexpr std::size_t kRecordedReports = 1024;
    std::vector<Bytes> requests() const { return requests_.items(); }
    std::vector<Report> output_reports() const { return output_reports_.items(); }
    std::uint64_t requests_seen() const { return requests_seen_; }  // since the model began
    void clear_record() {
        requests_.clear();
        output_reports_.clear();
    }
    bool record_secrets = false;
    // Every byte buffer the model holds of requests and answers (record,
    // request being collected, answers not yet sent): f(span) for each.
    template <class F>
    void for_each_buffer(F&& f) const {
        requests_.for_each([&](const Bytes& b) { f(std::span<const std::uint8_t>(b)); });
        output_reports_.for_each([&](const Report& r) { f(std::span<const std::uint8_t>(r)); });
        f(std::span<const std::uint8_t>(collecting_.data(), collecting_.capacity()));
        for (const auto& p : pending_) f(std::span<const std::uint8_t>(p.report));
    }

    // Builds one frame as the reader sends it.
    static Report frame(std::span<const std::uint8_t> payload, std::uint8_t flag);

private:
    Answer dispatch(std::span<const std::uint8_t> request);
    void answer(const Bytes& request, Clock::time_point now);
    void queue_message(const Bytes& message, Clock::time_point due, std::size_t segment);

    struct Pending {
        Clock::time_point due;
        Report report;
    };
    std::vector<std::shared_ptr<Unit>> units_;
    std::deque<Reply> scripted_;
    std::deque<Reply> version_scripted_;
    std::deque<Pending> pending_;
    void redact();

    Bytes collecting_;  // continuation segments of the request so far
    // Where in the record of output reports (counted since the model began)
    // the frames of the request so far are: rejected reports may lie
    // between them, and only the frames carry the request's bytes.
    struct CollectedFrame {
        std::uint64_t recorded_as;
        std::size_t payload;
    };
    std::vector<CollectedFrame> collected_reports_;
    std::uint64_t reports_recorded_ = 0;
    RecordRing<Bytes> requests_{kRecordedRequests};
    RecordRing<Report> output_reports_{kRecordedReports};
    std::uint64_t requests_seen_ = 0;
};

}  // namespace qir::sim
