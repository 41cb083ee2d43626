#include "sim_platform.h"

#include <algorithm>
#include <cstring>

namespace qir::sim {

using link::Channel;
using link::ReadResult;

std::size_t SimPlatform::add(SimDevice device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(Entry{std::move(device)});
    return devices_.size() - 1;
}

std::size_t SimPlatform::add_reader(const std::string& path) {
    SimDevice d;
    d.path = path;
    d.reader = std::make_shared<ReaderModel>();
    return add(std::move(d));
}

void SimPlatform::add_foreign(std::size_t count, std::uint16_t vendor_id,
                              std::uint16_t product_id) {
    for (std::size_t i = 0; i < count; ++i) {
        SimDevice d;
        d.path = "sim:foreign/" + std::to_string(devices_.size());
        d.vendor_id = vendor_id;
        d.product_id = product_id;
        d.usage_page = 0x0001;
        add(std::move(d));
    }
}

void SimPlatform::unplug(std::size_t id) {
    {
        std::lock_guard lock(mutex_);
        pull_out(devices_.at(id));
    }
    cv_.notify_all();
}

void SimPlatform::pull_out(Entry& e) {
    e.present = false;
    ++e.generation;
    if (e.device.reader) e.device.reader->clear_pending();
}

void SimPlatform::own_elsewhere(std::size_t id, std::int32_t owner) {
    std::lock_guard lock(mutex_);
    devices_.at(id).owner = owner;
}

std::int32_t SimPlatform::owner_of(const link::InterfaceInfo& info) {
    std::lock_guard lock(mutex_);
    const Entry* e = find_present(info.path);
    return e && e->owner > 0 ? e->owner : 0;
}

void SimPlatform::replug_after_writes(std::size_t id, int after) {
    std::lock_guard lock(mutex_);
    devices_.at(id).writes_before_replug = after;
}

void SimPlatform::replug(std::size_t id) {
    std::lock_guard lock(mutex_);
    devices_.at(id).present = true;
}

void SimPlatform::replug(std::size_t id, const std::string& new_path) {
    std::lock_guard lock(mutex_);
    devices_.at(id).device.path = new_path;
    devices_.at(id).present = true;
}

void SimPlatform::fail_writes(std::size_t id, int count, int after) {
    std::lock_guard lock(mutex_);
    devices_.at(id).write_failures = count;
    devices_.at(id).writes_before_failure = after;
}

void SimPlatform::fail_opens(std::size_t id, int count) {
    std::lock_guard lock(mutex_);
    devices_.at(id).open_failures = count;
}

void SimPlatform::fail_list(bool fail) {
    std::lock_guard lock(mutex_);
    list_fails_ = fail;
}

void SimPlatform::set_fresh_channel_numbers(bool fresh) {
    std::lock_guard lock(mutex_);
    fresh_numbers_ = fresh;
}

std::shared_ptr<ReaderModel> SimPlatform::reader(std::size_t id) {
    std::lock_guard lock(mutex_);
    return devices_.at(id).device.reader;
}

int SimPlatform::writes(std::size_t id) const {
    std::lock_guard lock(mutex_);
    return devices_.at(id).writes;
}

int SimPlatform::open_channels() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(channels_.size());
}

int SimPlatform::reads_on_closed_channels() const {
    std::lock_guard lock(mutex_);
    return reads_on_closed_;
}

int SimPlatform::reads_outstanding() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(channels_.begin(), channels_.end(), [](auto& c) { return c.second.reading; }));
}

bool SimPlatform::list_interfaces(std::vector<link::InterfaceInfo>& out) {
    std::lock_guard lock(mutex_);
    if (list_fails_) return false;
    out.clear();
    for (const Entry& e : devices_) {
        if (!e.present) continue;
        link::InterfaceInfo info;
        info.path = e.device.path;
        info.have_attributes = e.device.have_attributes;
        info.vendor_id = e.device.vendor_id;
        info.product_id = e.device.product_id;
        info.have_caps = e.device.have_caps;
        info.usage_page = e.device.usage_page;
        info.input_report_length = e.device.input_report_length;
        info.output_report_length = e.device.output_report_length;
        info.node = e.device.node;
        info.serial = e.device.serial;
        out.push_back(std::move(info));
    }
    return true;
}

SimPlatform::Entry* SimPlatform::find_present(const std::string& path) {
    for (Entry& e : devices_)
        if (e.present && e.device.path == path) return &e;
    return nullptr;
}

bool SimPlatform::alive(const ChannelState& c) const {
    const Entry& e = devices_[c.device];
    return e.present && e.generation == c.generation;
}

Channel SimPlatform::open(const std::string& path, bool for_reading) {
    std::lock_guard lock(mutex_);
    Entry* e = find_present(path);
    if (!e) return link::kInvalidChannel;
    if (e->open_failures != 0) {
        if (e->open_failures > 0) --e->open_failures;
        return link::kInvalidChannel;
    }
    if (e->owner != 0 && !for_reading) return link::kBusyChannel;
    Channel number = fresh_numbers_ ? next_number_ : 3;
    while (channels_.count(number)) ++number;
    next_number_ = number + 1;
    channels_[number] = ChannelState{static_cast<std::size_t>(e - devices_.data()), e->generation,
                                     for_reading};
    return number;
}

Channel SimPlatform::open_write(const std::string& path) { return open(path, false); }
Channel SimPlatform::open_read(const std::string& path) { return open(path, true); }

void SimPlatform::close_channel(Channel channel) {
    {
        std::lock_guard lock(mutex_);
        channels_.erase(channel);
    }
    cv_.notify_all();
}

bool SimPlatform::write_report(Channel channel, const std::uint8_t* report, std::size_t length) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end() || it->second.for_reading) return false;
    Entry& e = devices_[it->second.device];
    ++e.writes;
    if (!alive(it->second)) return false;
    if (e.writes_before_failure > 0) {
        --e.writes_before_failure;
    } else if (e.write_failures != 0) {
        if (e.write_failures > 0) --e.write_failures;
        return false;
    }
    const bool taken = !e.device.reader || e.device.reader->take_output_report(report, length, Clock::now());
    if (e.writes_before_replug > 0 && --e.writes_before_replug == 0) {
        pull_out(e);
        e.present = true;
    }
    cv_.notify_all();
    return taken;
}

ReadResult SimPlatform::read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                                    std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    auto it = channels_.find(channel);
    if (it == channels_.end()) {
        ++reads_on_closed_;
        return ReadResult::failed;
    }
    if (!it->second.for_reading) return ReadResult::failed;
    // A poll of an empty channel needs no clock.
    if (wait.count() <= 0 && !it->second.cancel && alive(it->second)) {
        const auto& reader = devices_[it->second.device].device.reader;
        if (!reader || !reader->has_pending_input()) return ReadResult::timeout;
    }
    const Clock::time_point deadline = Clock::now() + wait;
    it->second.reading = true;
    struct Done {
        std::map<Channel, ChannelState>& channels;
        Channel channel;
        ~Done() {
            auto i = channels.find(channel);
            if (i != channels.end()) i->second.reading = false;
        }
    } done{channels_, channel};
    for (;;) {
        it = channels_.find(channel);
        if (it == channels_.end()) return ReadResult::failed;  // closed under the read
        ChannelState& c = it->second;
        if (c.cancel) {
            c.cancel = false;
            return ReadResult::cancelled;
        }
        if (!alive(c)) return ReadResult::failed;
        Entry& e = devices_[c.device];
        const Clock::time_point now = Clock::now();
        Report report;
        if (e.device.reader && e.device.reader->pop_input(now, report)) {
            const std::size_t n = std::min(length, kReportLength);
            std::memcpy(buffer, report.data(), n);
            if (length > n) std::memset(buffer + n, 0, length - n);
            return ReadResult::ok;
        }
        if (now >= deadline) return ReadResult::timeout;
        Clock::time_point wake = deadline;
        if (e.device.reader) {
            if (auto due = e.device.reader->next_due()) wake = std::min(wake, *due);
        }
        cv_.wait_until(lock, wake);
    }
}

void SimPlatform::cancel_read(Channel channel) {
    {
        std::lock_guard lock(mutex_);
        auto it = channels_.find(channel);
        if (it != channels_.end()) it->second.cancel = true;
    }
    cv_.notify_all();
}

}  // namespace qir::sim
