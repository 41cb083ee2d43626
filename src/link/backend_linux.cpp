// The hidraw backend: interfaces listed from sysfs, channels as file
// descriptors on /dev/hidrawN, reads that wait in epoll_wait() on the node
// and on an eventfd that cancels them.
//
// The cost of a read is what an exchange pays per report, so it is kept to
// the system calls a hand-written loop makes, and a read finds its channel's
// descriptors without a lock (an index by descriptor number). A read that
// does not wait (the drain before a request, the report reader) is one
// epoll_wait() that returns at once, plus a read() only when the node has a
// report: when nothing is there (the drain, nearly always) the kernel only
// looks at the set's ready list, which costs less than a read() of the node
// that fails with EAGAIN (that takes the node's read lock and wait queue).
// A read that waits is one epoll_wait() and one read(); for the next segment
// of an answer that goes on, the read() is a readv() that takes up to 8
// waiting reports and keeps the rest for the next reads. The eventfd sits in
// the epoll set for the channel's whole life, registered once when it is
// opened: a cancel written at any moment, also between the caller's decision
// to wait and its entering the wait, makes the set ready, so no cancel is
// ever lost, and a wait pays nothing for the eventfd while no cancel is
// pending (the kernel looks only at descriptors that became ready, where
// poll() would register with and scan both on every call).
//
// hidraw hands over an unnumbered input report without its report id (64
// bytes for this reader); the backend puts the id 0 back in front, so the
// link always sees the report as Windows delivers it (65 bytes). Numbered
// reports already start with their id. Writes go out as the link lays them
// out, report id first.
//
// The listing keeps what it read of each node, keyed by the node's number
// and the identity (device, inode, change time) of the HID device directory
// behind it (class/hidrawN/device): a device that the kernel created anew,
// also under a hidraw number used before, has a new directory and is read
// again; a node that stayed costs one fstatat(). Files are read with
// open()/read() into fixed buffers, so a listing in which nothing changed
// allocates nothing once the caller's vector has its elements.
//
// Every descriptor is opened close-on-exec. A write is one whole report or a
// failure: a short write fails, and a write that cannot go out within the
// write bound (the write channel is non-blocking and waits for POLLOUT)
// fails too; the link then reopens and sends again.
//
// A removed device fails its channels: epoll reports EPOLLERR/EPOLLHUP and a
// read fails with EIO, a write with ENODEV. The link then reopens both
// channels from the interface path, which finds the device again under its
// new hidraw number when it was plugged back into the same port.
#include "link/backend_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "link/hid_descriptor.h"
#include "link/uevent.h"

namespace qir::link {
namespace {

// The largest report descriptor the kernel keeps; sysfs attributes such as
// the uevent are at most a page.
constexpr std::size_t kMaxDescriptor = 4096;
constexpr std::size_t kMaxUevent = 4096;

// "hidrawN" -> N; false for anything else in the class directory.
bool hidraw_number(std::string_view name, unsigned& number) {
    constexpr std::string_view prefix = "hidraw";
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
    unsigned value = 0;
    for (char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9' || value > UINT_MAX / 10 - 1) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    number = value;
    return true;
}

// Up to `buffer.size()` bytes of the file `name` under the directory `dir`;
// the count read, or -1.
long read_small_file(int dir, const char* name, std::span<char> buffer) {
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return static_cast<long>(got);
}

// What tells one sysfs directory from another that replaced it.
struct DirIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const DirIdentity&) const = default;
};

bool identify(int dir, const char* name, DirIdentity& id) {
    struct stat st;
    if (::fstatat(dir, name, &st, 0) != 0) return false;
    id = {st.st_dev, st.st_ino,
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    return true;
}

// One hidraw node as sysfs showed it at its latest reading.
struct Node {
    unsigned number = 0;  // N of hidrawN
    DirIdentity device;      // of class/hidrawN/device
    bool identified = false;  // it could be had: the reading may be reused
    bool seen = false;          // present in the latest scan
    InterfaceInfo info;
    bool numbered = false;  // the device's reports carry a report id byte
};

class Hidraw final : public Platform {
public:
    explicit Hidraw(HidrawLocations where) : where_(std::move(where)) {}

    bool list_interfaces(std::vector<InterfaceInfo>& out) override {
        std::lock_guard lock(nodes_mutex_);
        if (!scan()) return false;
        out.resize(nodes_.size());
        for (std::size_t i = 0; i < nodes_.size(); ++i) out[i] = nodes_[i].info;
        return true;
    }

    Channel open_write(const std::string& path) override {
        char node[PATH_MAX];
        if (!resolve(path, node, nullptr)) return kInvalidChannel;
        const int fd = ::open(node, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return kInvalidChannel;
        // The reader is this process's while the descriptor is open. Every
        // opener of a hidraw node gets a copy of each input report, so two
        // processes on one reader would take each other's answers.
        int locked;
        do locked = ::flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            return busy ? kBusyChannel : kInvalidChannel;
        }
        return fd;
    }

    Channel open_read(const std::string& path) override {
        char node[PATH_MAX];
        bool numbered = false;
        if (!resolve(path, node, &numbered)) return kInvalidChannel;
        const int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (checked(fd) == kInvalidChannel) return kInvalidChannel;
        auto rs = std::make_unique<ReadState>();
        rs->cancel = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        rs->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        rs->numbered = numbered;
        if (rs->cancel < 0 || rs->epoll < 0 || !watch(rs->epoll, fd, kNodeTag) ||
            !watch(rs->epoll, rs->cancel, kCancelTag)) {
            close_all(*rs);
            ::close(fd);
            return kInvalidChannel;
        }
        std::lock_guard lock(mutex_);
        if (fd < kIndexed) index_[static_cast<std::size_t>(fd)].store(rs.get(), std::memory_order_release);
        readers_[fd] = std::move(rs);
        return fd;
    }

    void close_channel(Channel channel) override {
        if (channel < 0) return;
        {
            std::lock_guard lock(mutex_);
            if (auto it = readers_.find(channel); it != readers_.end()) {
                if (channel < kIndexed)
                    index_[static_cast<std::size_t>(channel)].store(nullptr, std::memory_order_release);
                close_all(*it->second);
                readers_.erase(it);
            }
        }
        ::close(channel);
    }

    // One whole report within the write bound, or false: a short write, an
    // error (ENODEV once the device is gone) or no room in time.
    bool write_report(Channel channel, const std::uint8_t* report, std::size_t length) override {
        if (channel < 0) return false;
        using Clock = std::chrono::steady_clock;
        // The clock is read only once the node is full: a write that goes
        // through at once (the usual case) costs one system call.
        std::optional<Clock::time_point> deadline;
        for (;;) {
            const ssize_t n = ::write(channel, report, length);
            if (n >= 0) return static_cast<std::size_t>(n) == length;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            if (!deadline) deadline = Clock::now() + where_.write_bound;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd = {channel, POLLOUT, 0};
            const int ready = ::poll(&fd, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) return false;
            if (ready > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        }
    }

    ReadResult read_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                           std::chrono::milliseconds wait) override {
        return next_report(channel, buffer, length, wait, false);
    }

    // The rest of an answer is likely there already: one readv() takes up to
    // kBatch waiting reports, the first into the caller's buffer, the others
    // kept for the next reads. A system call per report, the cost of a
    // plain loop, becomes one per batch; a readv() that finds fewer reports
    // than it has room for ends on a look at the empty node, which is why
    // a read that expects nothing behind it reads one report alone.
    ReadResult read_following_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                                     std::chrono::milliseconds wait) override {
        return next_report(channel, buffer, length, wait, true);
    }

    ReadResult next_report(Channel channel, std::uint8_t* buffer, std::size_t length,
                           std::chrono::milliseconds wait, bool batch) {
        ReadState* const found = find_reader(channel);
        if (!found || length == 0) return ReadResult::failed;
        ReadState& rc = *found;
        // Reports taken before come first, in the order the node gave them.
        if (rc.next < rc.count) return hand_out(rc, buffer, length);
        using Clock = std::chrono::steady_clock;
        // Not waiting (the drain before a request, the report reader): an
        // epoll_wait() that returns at once and a read only when the node
        // has a report; a pending cancel stays pending for the next read
        // that waits. Waiting: the first wait runs the whole time; only a
        // wait that has to go on (a signal, or a wake-up without a report)
        // reads the clock, and counts what is left from there.
        const bool waits = wait.count() > 0;
        std::optional<Clock::time_point> deadline;
        for (;;) {
            const auto left = !waits   ? std::chrono::milliseconds(0)
                              : deadline ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now())
                                         : wait;
            epoll_event events[2];
            const int ready = ::epoll_wait(rc.epoll, events, 2,
                                           static_cast<int>(std::max<long long>(left.count(), 0)));
            // Should the wait go on, it goes on for at most the time given
            // again, from now: the first wait's own length is not known.
            const auto go_on = [&] {
                if (!deadline) deadline = Clock::now() + wait;
            };
            if (ready < 0) {
                if (errno != EINTR) return ReadResult::failed;
                if (!waits) return ReadResult::timeout;
                go_on();
                continue;
            }
            if (ready == 0) return ReadResult::timeout;
            std::uint32_t node_events = 0;
            bool cancelled = false;
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.u32 == kNodeTag) {
                    node_events = events[i].events;
                } else if (waits && (events[i].events & EPOLLIN)) {
                    std::uint64_t count;
                    cancelled = ::read(rc.cancel, &count, sizeof count) == sizeof count;
                }
            }
            if (node_events & EPOLLIN) {
                // A report that is there is taken, also when a cancel came with it.
                const ReadResult got = take_reports(channel, rc, buffer, length, batch);
                if (got != ReadResult::timeout || !waits) return got;
            } else if (node_events & (EPOLLERR | EPOLLHUP)) {
                return ReadResult::failed;
            }
            if (cancelled) return ReadResult::cancelled;
            if (!waits) return ReadResult::timeout;
            go_on();
        }
    }

    // The process whose flock() holds the node, from the kernel's lock
    // table: lines like "1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF"
    // (device of the node's file system in hex, its inode), waiters marked
    // "->" left out.
    std::int32_t owner_of(const InterfaceInfo& info) override {
        struct stat st;
        if (info.node.empty() || ::stat(info.node.c_str(), &st) != 0) return 0;
        FILE* table = std::fopen(where_.locks.c_str(), "re");
        if (!table) return 0;
        std::int32_t owner = 0;
        char line[256];
        const long self = static_cast<long>(::getpid());
        while (owner == 0 && std::fgets(line, sizeof line, table)) {
            char kind[16], mode[16], access[16];
            long pid = 0;
            unsigned major_id = 0, minor_id = 0;
            unsigned long long inode = 0;
            if (std::strstr(line, "->")) continue;
            if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid,
                            &major_id, &minor_id, &inode) != 7)
                continue;
            if (std::strcmp(kind, "FLOCK") != 0 || pid == self || pid <= 0 || pid > INT32_MAX) continue;
            if (major_id == major(st.st_dev) && minor_id == minor(st.st_dev) && inode == st.st_ino)
                owner = static_cast<std::int32_t>(pid);
        }
        std::fclose(table);
        return owner;
    }

    void cancel_read(Channel channel) override {
        std::lock_guard lock(mutex_);
        if (auto it = readers_.find(channel); it != readers_.end()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(it->second->cancel, &one, sizeof one);
        }
    }

private:
    // Up to this many reports are taken in one readv(): the kernel copies
    // at most 8 vectors without allocating.
    static constexpr std::size_t kBatch = 8;
    // Room for the reports of a batch after the first (which goes straight
    // into the caller's buffer); reports longer than this are read one by one.
    static constexpr std::size_t kBatchBytes = 2048;

    // A read channel's descriptors and the reports taken from its node but
    // not yet handed out. Only the channel's reader touches the reports (the
    // link reads a channel under its exchange lock, one thread at a time);
    // cancel_read writes to `cancel` under mutex_, which close_channel holds
    // while it closes and deletes.
    struct ReadState {
        int cancel = -1;  // eventfd: readable while a cancel is pending
        int epoll = -1;   // the node and the eventfd, what a read waits on
        bool numbered = false;
        // Reports [next, count) as the node gave them (an unnumbered one
        // without its id), each in a slot of `slot` bytes, its length in
        // `lengths`.
        std::size_t next = 0, count = 0, slot = 0;
        std::array<std::size_t, kBatch - 1> lengths{};
        std::array<std::uint8_t, kBatchBytes> reports{};
    };
    static constexpr std::uint32_t kNodeTag = 0, kCancelTag = 1;

    // The read path's index of the read channels by descriptor number below
    // kIndexed: a read finds its channel with one atomic load, where the map
    // would cost a lock and a hash lookup on every report. An entry is set
    // once the channel is open and cleared before it closes, both under
    // mutex_ with the map; the link never reads a channel while it opens or
    // closes it, so a read loads its own channel's entry. Channels on higher
    // numbers are found in the map.
    static constexpr int kIndexed = 1024;
    ReadState* find_reader(Channel channel) {
        if (channel >= 0 && channel < kIndexed)
            return index_[static_cast<std::size_t>(channel)].load(std::memory_order_acquire);
        std::lock_guard lock(mutex_);
        const auto it = readers_.find(channel);
        return it == readers_.end() ? nullptr : it->second.get();
    }

    static Channel checked(int fd) { return fd >= 0 ? fd : kInvalidChannel; }

    static bool watch(int epoll, int fd, std::uint32_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = tag;
        return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    static void close_all(const ReadState& rs) {
        for (const int fd : {rs.cancel, rs.epoll})
            if (fd >= 0) ::close(fd);
    }

    // What a report of `n` bytes from the node (`from`) makes in the caller's
    // buffer: the id 0 in front of an unnumbered one, zero-filled to `length`.
    static void place(const ReadState& rs, const std::uint8_t* from, std::size_t n,
                      std::uint8_t* buffer, std::size_t length) {
        const std::size_t skip = rs.numbered ? 0 : 1;
        if (skip) buffer[0] = 0;
        const std::size_t got = std::min(length - skip, n);
        if (from != buffer + skip) std::memcpy(buffer + skip, from, got);
        if (skip + got < length) std::memset(buffer + skip + got, 0, length - skip - got);
    }

    static ReadResult hand_out(ReadState& rs, std::uint8_t* buffer, std::size_t length) {
        place(rs, rs.reports.data() + rs.next * rs.slot, rs.lengths[rs.next], buffer, length);
        ++rs.next;
        return ReadResult::ok;
    }

    // One non-blocking read of the node, or with `batch` one readv() of up
    // to kBatch reports; timeout when nothing is there.
    static ReadResult take_reports(int fd, ReadState& rs, std::uint8_t* buffer, std::size_t length,
                                   bool batch) {
        // Unnumbered reports come without their id: read behind a 0 byte
        // (into a spare byte when the buffer holds only the id, which takes
        // the report off the node all the same).
        const std::size_t skip = rs.numbered ? 0 : 1;
        std::uint8_t spare;
        const bool room = length > skip;
        const std::size_t each = room ? length - skip : 1;
        // Each vector takes one report: hidraw hands out one per read, and
        // the kernel reads the vectors one after the other until one comes
        // back short or the node is empty.
        const std::size_t more = batch && room ? std::min(kBatch - 1, kBatchBytes / each) : 0;
        iovec vectors[kBatch];
        vectors[0] = {room ? buffer + skip : &spare, each};
        for (std::size_t i = 0; i < more; ++i) vectors[i + 1] = {rs.reports.data() + i * each, each};
        const ssize_t n = more ? ::readv(fd, vectors, static_cast<int>(more + 1))
                               : ::read(fd, vectors[0].iov_base, each);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? ReadResult::timeout
                                                            : ReadResult::failed;  // EIO: removed
        // End of file: nothing more can come (hidraw has no empty reports).
        if (n == 0) return ReadResult::failed;
        const std::size_t total = static_cast<std::size_t>(n);
        const std::size_t first = std::min(total, each);
        place(rs, static_cast<const std::uint8_t*>(vectors[0].iov_base), room ? first : 0, buffer, length);
        rs.next = rs.count = 0;
        rs.slot = each;
        for (std::size_t rest = total - first; rest > 0 && rs.count < more; ++rs.count) {
            rs.lengths[rs.count] = std::min(rest, each);
            rest -= rs.lengths[rs.count];
        }
        return ReadResult::ok;
    }

    // Brings nodes_ up to date with the class directory: nodes gone are
    // dropped, new or recreated ones are read, the others kept. Sorted by
    // number. Caller holds nodes_mutex_.
    bool scan() {
        const int dir = ::open(where_.class_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        for (Node& node : nodes_) node.seen = false;
        for (;;) {
            const ssize_t n = ::getdents64(dir, entries_.data(), entries_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                dirent64 entry;
                std::memcpy(&entry, entries_.data() + at, offsetof(dirent64, d_name));
                const char* name = entries_.data() + at + offsetof(dirent64, d_name);
                at += entry.d_reclen;
                unsigned number = 0;
                if (hidraw_number(name, number)) visit(dir, name, number);
            }
        }
        ::close(dir);
        std::erase_if(nodes_, [](const Node& node) { return !node.seen; });
        return true;
    }

    // One hidrawN entry of the class directory `dir`.
    void visit(int dir, const char* name, unsigned number) {
        auto at = std::lower_bound(nodes_.begin(), nodes_.end(), number,
                                   [](const Node& node, unsigned n) { return node.number < n; });
        if (at == nodes_.end() || at->number != number) {
            at = nodes_.insert(at, Node{});
            at->number = number;
        }
        Node& node = *at;
        node.seen = true;
        char device[NAME_MAX + 16];
        std::snprintf(device, sizeof device, "%s/device", name);
        DirIdentity hid;
        const bool identified = identify(dir, device, hid);
        if (identified && node.identified && hid == node.device) return;
        node.device = hid;
        node.identified = identified;
        describe(dir, name, device, node);
    }

    // Reads the node anew: ids and interface path from the HID device's
    // uevent, usage page, report lengths and numbering from its descriptor.
    void describe(int dir, const char* name, const char* device, Node& node) {
        const unsigned number = node.number;
        const DirIdentity hid = node.device;
        const bool identified = node.identified;
        node = Node{};
        node.number = number;
        node.device = hid;
        node.identified = identified;
        node.seen = true;
        char file[NAME_MAX + 48];
        std::snprintf(file, sizeof file, "%s/uevent", device);
        const long size = read_small_file(dir, file, text_);
        const HidUevent uevent =
            parse_hid_uevent(size > 0 ? std::string_view(text_.data(), static_cast<std::size_t>(size))
                                      : std::string_view{});
        node.info.have_attributes = uevent.have_ids;
        node.info.vendor_id = uevent.vendor_id;
        node.info.product_id = uevent.product_id;
        node.info.serial = uevent.uniq;
        if (!uevent.phys.empty()) {
            node.info.path = uevent.phys;
            if (!uevent.uniq.empty()) node.info.path.append("#").append(uevent.uniq);
        } else {
            // No physical path: known by its sysfs device directory.
            char full[PATH_MAX], real[PATH_MAX];
            const int w = std::snprintf(full, sizeof full, "%s/%s", where_.class_dir.c_str(), device);
            if (w > 0 && static_cast<std::size_t>(w) < sizeof full && ::realpath(full, real))
                node.info.path = real;
        }
        std::snprintf(file, sizeof file, "%s/report_descriptor", device);
        const long length = read_small_file(dir, file, text_);
        if (length >= 0) {
            const auto parsed = parse_report_descriptor(std::span(
                reinterpret_cast<const std::uint8_t*>(text_.data()), static_cast<std::size_t>(length)));
            if (parsed.ok()) {
                node.info.have_caps = true;
                node.info.usage_page = parsed.summary.usage_page;
                node.info.input_report_length = parsed.summary.input_report_length;
                node.info.output_report_length = parsed.summary.output_report_length;
                node.numbered = parsed.summary.numbered;
            }
        }
        node.info.node = where_.dev_dir + "/" + name;
    }

    // The device node that carries `path` now, and whether its reports are
    // numbered.
    bool resolve(const std::string& path, char (&node)[PATH_MAX], bool* numbered) {
        if (path.empty()) return false;
        std::lock_guard lock(nodes_mutex_);
        if (!scan()) return false;
        for (const Node& n : nodes_) {
            if (n.info.path != path) continue;
            if (n.info.node.size() >= sizeof node) return false;
            std::memcpy(node, n.info.node.c_str(), n.info.node.size() + 1);
            if (numbered) *numbered = n.numbered;
            return true;
        }
        return false;
    }

    const HidrawLocations where_;
    std::mutex mutex_;  // guards readers_ and the writing of index_
    std::unordered_map<int, std::unique_ptr<ReadState>> readers_;
    std::array<std::atomic<ReadState*>, kIndexed> index_{};
    std::mutex nodes_mutex_;  // guards nodes_ and the buffers below
    std::vector<Node> nodes_;
    alignas(dirent64) std::array<char, 4096> entries_{};
    std::array<char, std::max(kMaxUevent, kMaxDescriptor)> text_{};
};

}  // namespace

std::unique_ptr<Platform> make_hidraw_platform(HidrawLocations where) {
    return std::make_unique<Hidraw>(std::move(where));
}

}  // namespace qir::link
