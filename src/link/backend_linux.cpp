// The hidraw backend: interfaces listed from sysfs, channels as file
// descriptors on /dev/hidrawN, reads that wait with poll() on the node and
// on an eventfd that cancels them.
//
// hidraw hands over an unnumbered input report without its report id (64
// bytes for this reader); the backend puts the id 0 back in front, so the
// link always sees the report as Windows delivers it (65 bytes). Numbered
// reports already start with their id. Writes go out as the link lays them
// out, report id first.
//
// A removed device fails its channels: poll() reports POLLERR/POLLHUP and a
// read fails with EIO, a write with ENODEV. The link then reopens both
// channels from the interface path, which finds the device again under its
// new hidraw number when it was plugged back into the same port.
#include "link/backend_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <mutex>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "link/hid_descriptor.h"

namespace qir::link {
namespace {

// The largest report descriptor the kernel keeps.
constexpr std::size_t kMaxDescriptor = 4096;

// One hidraw node as sysfs shows it.
struct Node {
    unsigned number = 0;  // N of hidrawN
    std::string name;     // "hidrawN"
    InterfaceInfo info;
    bool numbered = false;  // the device's reports carry a report id byte
};

bool read_file(const std::string& path, std::string& out, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (out.size() > limit) out.resize(limit);
    return !in.bad();
}

// "hidrawN" -> N; false for anything else in the class directory.
bool hidraw_number(const char* name, unsigned& number) {
    constexpr std::string_view prefix = "hidraw";
    const std::string_view n(name);
    if (n.size() <= prefix.size() || n.substr(0, prefix.size()) != prefix) return false;
    unsigned value = 0;
    for (char c : n.substr(prefix.size())) {
        if (c < '0' || c > '9' || value > UINT_MAX / 10 - 1) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    number = value;
    return true;
}

// HID_ID=0003:00001212:00001212 (bus, vendor, product in hex).
bool parse_hid_id(const std::string& value, std::uint16_t& vendor, std::uint16_t& product) {
    unsigned bus = 0, v = 0, p = 0;
    char tail = 0;
    if (std::sscanf(value.c_str(), "%x:%x:%x%c", &bus, &v, &p, &tail) != 3) return false;
    if (v > 0xFFFF || p > 0xFFFF) return false;
    vendor = static_cast<std::uint16_t>(v);
    product = static_cast<std::uint16_t>(p);
    return true;
}

// Ids and interface path, from the uevent of the HID device.
void describe_identity(const std::string& device_dir, Node& node) {
    std::string uevent;
    std::string phys, uniq;
    if (read_file(device_dir + "/uevent", uevent, 64 * 1024)) {
        std::istringstream lines(uevent);
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "HID_ID")
                node.info.have_attributes =
                    parse_hid_id(value, node.info.vendor_id, node.info.product_id);
            else if (key == "HID_PHYS")
                phys = value;
            else if (key == "HID_UNIQ")
                uniq = value;
        }
    }
    node.info.serial = uniq;
    if (!phys.empty()) {
        node.info.path = uniq.empty() ? phys : phys + "#" + uniq;
    } else if (char* real = realpath(device_dir.c_str(), nullptr)) {
        node.info.path = real;
        std::free(real);
    }
}

// Usage page, report lengths and numbering, from the report descriptor.
void describe_caps(const std::string& device_dir, Node& node) {
    std::string descriptor;
    if (read_file(device_dir + "/report_descriptor", descriptor, kMaxDescriptor)) {
        const auto parsed = parse_report_descriptor(std::span(
            reinterpret_cast<const std::uint8_t*>(descriptor.data()), descriptor.size()));
        if (parsed.ok()) {
            node.info.have_caps = true;
            node.info.usage_page = parsed.summary.usage_page;
            node.info.input_report_length = parsed.summary.input_report_length;
            node.info.output_report_length = parsed.summary.output_report_length;
            node.numbered = parsed.summary.numbered;
        }
    }
}

class Hidraw final : public Platform {
public:
    explicit Hidraw(HidrawLocations where) : where_(std::move(where)) {}

    bool list_interfaces(std::vector<InterfaceInfo>& out) override {
        std::vector<Node> nodes;
        if (!scan(nodes)) return false;
        for (Node& node : nodes) {
            describe_caps(device_dir(node), node);
            node.info.node = node_path(node);
            out.push_back(std::move(node.info));
        }
        return true;
    }

    Channel open_write(const std::string& path) override {
        Node node;
        if (!resolve(path, node)) return kInvalidChannel;
        return checked(::open(node_path(node).c_str(), O_WRONLY | O_CLOEXEC));
    }

    Channel open_read(const std::string& path) override {
        Node node;
        if (!resolve(path, node)) return kInvalidChannel;
        describe_caps(device_dir(node), node);  // whether its reports are numbered
        const int fd = ::open(node_path(node).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (checked(fd) == kInvalidChannel) return kInvalidChannel;
        const int cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (cancel < 0) {
            ::close(fd);
            return kInvalidChannel;
        }
        std::lock_guard lock(mutex_);
        readers_[fd] = ReadChannel{cancel, node.numbered};
        return fd;
    }

    void close_channel(Channel channel) override {
        if (channel < 0) return;
        {
            std::lock_guard lock(mutex_);
            if (auto it = readers_.find(channel); it != readers_.end()) {
                ::close(it->second.cancel);
                readers_.erase(it);
            }
        }
        ::close(channel);
    }

    bool write_report(Channel channel, const std::uint8_t* report, std::size_t length) override {
        if (channel < 0) return false;
        for (;;) {
            const ssize_t n = ::write(channel, report, length);
            if (n >= 0) return true;
            if (errno != EINTR) return false;  // ENODEV once the device is gone
        }
    }

    ReadResult read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                           std::chrono::milliseconds wait) override {
        ReadChannel rc;
        {
            std::lock_guard lock(mutex_);
            const auto it = readers_.find(channel);
            if (it == readers_.end()) return ReadResult::failed;
            rc = it->second;
        }
        if (length == 0) return ReadResult::failed;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fds[2] = {{channel, POLLIN, 0}, {rc.cancel, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return ReadResult::failed;
            }
            if (ready == 0) return ReadResult::timeout;
            bool cancelled = false;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                cancelled = ::read(rc.cancel, &count, sizeof count) == sizeof count;
            }
            if (fds[0].revents & POLLIN) {
                // A report that is there is taken, also when a cancel came with it.
                const ReadResult got = take_report(channel, rc.numbered, buffer, length);
                if (got != ReadResult::timeout) return got;
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                return ReadResult::failed;
            }
            if (cancelled) return ReadResult::cancelled;
        }
    }

    void cancel_read(Channel channel) override {
        std::lock_guard lock(mutex_);
        if (auto it = readers_.find(channel); it != readers_.end()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(it->second.cancel, &one, sizeof one);
        }
    }

private:
    struct ReadChannel {
        int cancel = -1;  // eventfd: readable while a cancel is pending
        bool numbered = false;
    };

    static Channel checked(int fd) { return fd >= 0 ? fd : kInvalidChannel; }

    // One read of a report said to be there; timeout when it was gone again.
    static ReadResult take_report(int fd, bool numbered, std::uint8_t* buffer, std::size_t length) {
        // Unnumbered reports come without their id: read behind a 0 byte.
        const std::size_t skip = numbered ? 0 : 1;
        if (!numbered) buffer[0] = 0;
        const ssize_t n = length > skip ? ::read(fd, buffer + skip, length - skip) : 0;
        if (n < 0) return errno == EAGAIN || errno == EINTR ? ReadResult::timeout
                                                            : ReadResult::failed;  // EIO: removed
        const std::size_t got = skip + static_cast<std::size_t>(n);
        if (got < length) std::memset(buffer + got, 0, length - got);
        return ReadResult::ok;
    }

    std::string node_path(const Node& node) const { return where_.dev_dir + "/" + node.name; }
    std::string device_dir(const Node& node) const {
        return where_.class_dir + "/" + node.name + "/device";
    }

    // The present hidraw nodes with their ids and paths, in the order of
    // their numbers. Capabilities are left to the callers that need them.
    bool scan(std::vector<Node>& nodes) const {
        DIR* dir = opendir(where_.class_dir.c_str());
        if (!dir) return false;
        while (const dirent* entry = readdir(dir)) {
            Node node;
            if (!hidraw_number(entry->d_name, node.number)) continue;
            node.name = entry->d_name;
            nodes.push_back(std::move(node));
        }
        closedir(dir);
        std::sort(nodes.begin(), nodes.end(),
                  [](const Node& a, const Node& b) { return a.number < b.number; });
        for (Node& node : nodes) describe_identity(device_dir(node), node);
        return true;
    }

    // The node that carries `path` now.
    bool resolve(const std::string& path, Node& found) const {
        std::vector<Node> nodes;
        if (path.empty() || !scan(nodes)) return false;
        for (Node& node : nodes) {
            if (node.info.path == path) {
                found = std::move(node);
                return true;
            }
        }
        return false;
    }

    const HidrawLocations where_;
    std::mutex mutex_;  // guards readers_
    std::unordered_map<int, ReadChannel> readers_;
};

}  // namespace

std::unique_ptr<Platform> make_hidraw_platform(HidrawLocations where) {
    return std::make_unique<Hidraw>(std::move(where));
}

}  // namespace qir::link
