#include "replay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/frame.h"
#include "link/version_request.h"

namespace qir::sim {
namespace {

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s.empty() ? "(none)" : s;
}

bool environment_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

// The payload of a checked frame appended to `message`; the check's result
// (0 for a frame the reader ignores).
int append_frame(const Report& report, Bytes& message) {
    std::uint8_t staging[link::FrameLayout::max_payload];
    const int checked = link::check_frame(report.data(), staging);
    const auto n = static_cast<std::size_t>(checked & link::kFrameLengthMask);
    message.insert(message.end(), staging, staging + n);
    return checked;
}

}  // namespace

ReplayOptions replay_options_from_environment() {
    ReplayOptions o;
    o.timing = environment_flag("QIR_REPLAY_TIMING");
    o.lenient = environment_flag("QIR_REPLAY_LENIENT");
    return o;
}

ReplayModel::ReplayModel(const capture::Session& session, ReplayOptions options,
                         Clock::time_point start)
    : options_(std::move(options)) {
    for (const capture::SessionReport& s : session.reports) {
        Item item{s.request, s.failed, s.time_us, s.block_offset, {}};
        std::copy(s.bytes.begin(), s.bytes.end(), item.report.begin() + 1);
        items_.push_back(item);
    }
    // Requests: runs of output reports up to a final frame, with the writes
    // that failed among them.
    std::optional<Recorded> open;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (!item.request) continue;
        if (!open) open = Recorded{i, i, {}, item.time_us, item.block_offset};
        open->end = i + 1;
        open->time_us = item.time_us;
        if (item.failed) continue;
        const int checked = append_frame(item.report, open->message);
        if (checked != 0 && (checked & link::kFrameContinuation) == 0) {
            requests_.push_back(std::move(*open));
            open.reset();
        }
    }
    if (open) requests_.push_back(std::move(*open));  // the capture ends within a request
    // Reports before the first request: the reader sent them unasked.
    release(0, requests_.empty() ? items_.size() : requests_[0].begin,
            items_.empty() ? 0 : items_[0].time_us, start);
    item_ = requests_.empty() ? 0 : requests_[0].begin;
}

void ReplayModel::say(const std::string& text) {
    if (options_.log)
        options_.log(text);
    else
        std::fprintf(stderr, "qir replay: %s\n", text.c_str());
}

std::size_t ReplayModel::next_begin(std::size_t r) const {
    return r + 1 < requests_.size() ? requests_[r + 1].begin : items_.size();
}

std::string ReplayModel::describe(const Recorded& r) const {
    return "recorded request " + std::to_string(&r - requests_.data() + 1) + " of " +
           std::to_string(requests_.size()) + " (capture block at offset " +
           std::to_string(r.block_offset) + ")";
}

void ReplayModel::release(std::size_t from, std::size_t to, std::uint64_t since_us,
                          Clock::time_point now) {
    for (std::size_t i = from; i < to; ++i) {
        const Item& item = items_[i];
        if (item.request) continue;
        Clock::time_point due = now;
        if (options_.timing && item.time_us > since_us)
            due += std::chrono::microseconds(item.time_us - since_us);
        push_input(item.report, due);
    }
}

bool ReplayModel::take_output_report(const std::uint8_t* report, std::size_t length,
                                     Clock::time_point now) {
    if (stopped_) return false;
    if (length < 6) return true;
    if (request_ < requests_.size()) {
        // A write that failed in the capture fails again.
        const Recorded& r = requests_[request_];
        if (item_ < r.end && items_[item_].failed) {
            // The capture ends with writes that failed: the session's last.
            if (++item_ == r.end && r.message.empty()) ++request_;
            return false;
        }
    }
    Report copy{};
    std::copy_n(report, std::min(length, kReportLength), copy.begin());
    const int checked = append_frame(copy, sent_);
    if (checked == 0) return true;  // the reader ignores a bad frame
    if (request_ < requests_.size() && item_ < requests_[request_].end) ++item_;
    if (checked & link::kFrameContinuation) return true;
    Bytes sent;
    sent.swap(sent_);
    return complete(sent, now);
}

bool ReplayModel::complete(const Bytes& sent, Clock::time_point now) {
    const auto same = [&](const Bytes& recorded) {
        return sent == recorded || capture::masked_request(sent) == recorded;
    };
    const auto accept = [&](std::size_t k) {
        release(requests_[k].end, next_begin(k), requests_[k].time_us, now);
        ++matched_;
        request_ = k + 1;
        item_ = request_ < requests_.size() ? requests_[request_].begin : items_.size();
    };
    if (request_ >= requests_.size()) {
        const std::string text = "request " + hex(sent) + " sent after the last of the " +
                                 std::to_string(requests_.size()) + " recorded requests";
        if (options_.lenient) {
            say(text + "; skipped, unanswered");
            return true;
        }
        stopped_ = true;
        say("replay stopped: " + text);
        return false;
    }
    const Recorded& r = requests_[request_];
    if (same(r.message)) {
        accept(request_);
        return true;
    }
    const Bytes& expected = r.message;
    const Bytes masked = capture::masked_request(sent);
    const Bytes& shown = masked == sent ? sent : masked;
    std::size_t at = 0;
    while (at < expected.size() && at < shown.size() && expected[at] == shown[at]) ++at;
    const std::string text = "the request sent differs from " + describe(r) + " at byte " +
                             std::to_string(at) + ": recorded " + hex(expected) + ", sent " +
                             hex(shown);
    if (!options_.lenient) {
        stopped_ = true;
        say("replay stopped: " + text);
        return false;
    }
    for (std::size_t k = request_ + 1; k < requests_.size(); ++k) {
        if (!same(requests_[k].message)) continue;
        for (std::size_t j = request_; j < k; ++j) requests_[j].skipped = true;
        say(text + "; recorded requests " + std::to_string(request_ + 1) + " to " +
            std::to_string(k) + " skipped, it matches recorded request " + std::to_string(k + 1));
        accept(k);
        return true;
    }
    item_ = r.begin;
    // The link resynchronises with a version request of its own after a
    // timeout, which a capture made without that timeout does not hold:
    // answer it as the capture answered its first version request, and stay
    // at the recorded request that is due.
    if (link::is_version_request(sent.data(), static_cast<int>(sent.size()))) {
        for (std::size_t k = 0; k < requests_.size(); ++k) {
            if (requests_[k].message != sent) continue;
            say(text + "; answered as " + describe(requests_[k]) + " was");
            release(requests_[k].end, next_begin(k), requests_[k].time_us, now);
            return true;
        }
    }
    say(text + "; no later recorded request matches: skipped, unanswered");
    return true;
}

std::vector<std::string> ReplayModel::finish() {
    std::vector<std::string> lines;
    if (finished_) return lines;
    finished_ = true;
    for (std::size_t k = 0; k < requests_.size(); ++k) {
        const Recorded& r = requests_[k];
        if (k < request_ && !r.skipped) continue;
        lines.push_back(describe(r) + " never sent: " + hex(r.message));
    }
    if (!lines.empty())
        say(std::to_string(lines.size()) + " of the " + std::to_string(requests_.size()) +
            " recorded requests never sent:");
    constexpr std::size_t kShown = 10;
    for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) say("  " + lines[i]);
    if (lines.size() > kShown) say("  and " + std::to_string(lines.size() - kShown) + " more");
    return lines;
}

ReplayPlatform make_replay_platform(const std::string& path, ReplayOptions options,
                                    std::string& error) {
    capture::Session session;
    if (!capture::read_session(path, session, error)) return {};
    ReplayPlatform replay;
    replay.model = std::make_shared<ReplayModel>(session, std::move(options));
    replay.platform = std::make_unique<SimPlatform>();
    SimDevice reader;
    reader.path = "replay:usb-1/reader0";
    reader.vendor_id = session.vendor_id;
    reader.product_id = session.product_id;
    reader.reader = replay.model;
    replay.platform->add(std::move(reader));
    return replay;
}

}  // namespace qir::sim
