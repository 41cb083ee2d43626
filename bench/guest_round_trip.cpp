// qir_guest_bench: round trips through libqir.so and the kernel's hidraw
// against uhid readers that answer at once, each beside its baselines in the
// same run: a bare write() + poll() + read() loop and, when the build found
// it, hidapi's hidraw backend (hid_write() + hid_read_timeout()), each on a
// hidraw node of its own of the same kind. Blocks of the clients rotate, so
// that drifts of the machine (a guest's clock, other load) touch all alike.
//
//   qir_guest_bench [--rounds N] [--blocks B] [--count N] [--qir-reader K]
//                   [--pin none|split|same] [--other-library PATH]
//   qir_guest_bench --diagnose N
//
// --rounds is the length of a block (default 40), --blocks the number of
// blocks per client and case (default 100). Two cases: kq_getver (one report
// each way) and an answer of 18 reports (kq_ic_read of 1024 bytes) against
// writing the same request and reading 18 reports. Per client it measures
// wall time per exchange (median, 99th percentile) and the calling thread's
// CPU time per exchange (getrusage(RUSAGE_THREAD) over each block) with its
// voluntary and involuntary context switches per exchange, and prints one
// line per case and client, then one per thread of the process:
//
//   bench CASE CLIENT median_us=.. p99_us=.. cpu_us=.. n=.. waits=.. preempted=..
//
// and the ratios against the bare loop and hidapi. --pin places the threads
// (below, in main). --other-library PATH adds a client "other": a second
// build of libqir.so (another commit's, say), loaded into a link-map
// namespace of its own beside the first, on a reader of its own, so that a
// change is timed beside its baseline in one run. --count N runs N untimed
// exchanges per case and client between two marker calls,
// access("/qir-mark/begin/CASE/CLIENT/N") and access("/qir-mark/end"), for a
// system call tracer to count what the calling thread makes in between.
// Needs /dev/uhid and root, as the end-to-end guest provides.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef QIR_HAVE_HIDAPI
#include <hidapi.h>
#endif

#include "link/uevent.h"
#include "qir.h"
#include "standard_reader.h"
#include "uhid/virtual_reader.h"

namespace {

using namespace qir;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "qir_guest_bench: %s\n", what.c_str());
    std::exit(1);
}

// The hidraw node number of the device with physical path `phys`, or -1.
int node_of(const std::string& phys) {
    DIR* dir = opendir("/sys/class/hidraw");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, "hidraw", 6) != 0) continue;
        const std::string path = std::string("/sys/class/hidraw/") + e->d_name + "/device/uevent";
        char text[4096];
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        if (n <= 0) continue;
        const auto uevent = link::parse_hid_uevent({text, static_cast<std::size_t>(n)});
        if (uevent.phys == phys) found = std::atoi(e->d_name + 6);
    }
    closedir(dir);
    return found;
}

int wait_for_node(const std::string& phys) {
    for (int i = 0; i < 400; ++i) {
        if (const int n = node_of(phys); n >= 0) return n;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fail("no hidraw node for " + phys);
}

std::unique_ptr<sim::VirtualReader> plug(const std::string& phys) {
    sim::VirtualReaderOptions options;
    options.phys = phys;
    options.report_interval = std::chrono::microseconds(0);  // answers at once
    std::string error;
    auto reader = sim::VirtualReader::open(sim::make_standard_reader(), options, error);
    if (!reader) fail(error);
    if (!reader->plug()) fail("cannot plug in " + phys);
    return reader;
}

std::string node_path(int node) { return "/dev/hidraw" + std::to_string(node); }

// The bare loop: one descriptor on the node, as a hand-written client has.
struct Bare {
    int fd = -1;
    sim::Report request{};

    // Writes the request and reads reports until the final segment.
    void round_trip() {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            fail("bare write");
        std::uint8_t report[64];
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) fail("bare poll: no answer");
            if (::read(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report))
                fail("bare read");
            if (report[1] == 0x00) return;  // continuation flag clear: the last segment
        }
    }
};

#ifdef QIR_HAVE_HIDAPI
// The same loop through hidapi's hidraw backend.
struct Hidapi {
    hid_device* device = nullptr;
    sim::Report request{};

    void round_trip() {
        if (hid_write(device, request.data(), request.size()) != static_cast<int>(request.size()))
            fail("hid_write");
        std::uint8_t report[64];
        for (;;) {
            const int n = hid_read_timeout(device, report, sizeof report, 2000);
            if (n == 0) fail("hid_read_timeout: no answer");
            if (n != static_cast<int>(sizeof report)) fail("hid_read_timeout");
            if (report[1] == 0x00) return;
        }
    }
};
#endif

struct Client {
    const char* name;
    std::function<void()> round_trip;
    std::vector<double> wall_us;  // one per exchange
    // The calling thread's, summed over the blocks: CPU time in user space
    // and in the kernel, and how often it gave up the CPU (to wait) and was
    // made to.
    double user_us = 0, system_us = 0, waits = 0, preempted = 0;
};

struct ThreadUsage {
    double user_us, system_us, waits, preempted;
};
ThreadUsage thread_usage() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) fail("getrusage");
    const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {us(usage.ru_utime), us(usage.ru_stime), static_cast<double>(usage.ru_nvcsw),
            static_cast<double>(usage.ru_nivcsw)};
}

// What each thread of the process is, by its id: the calling thread, and the
// thread that serves each client's reader.
std::vector<std::pair<long, std::string>> thread_roles;

const char* role_of(long tid) {
    for (const auto& [id, role] : thread_roles)
        if (id == tid) return role.c_str();
    return "other";
}

// A file of /proc/self/task/TID, read whole (up to 4 KiB); empty when not there.
std::string task_file(const std::string& tid, const char* name) {
    const std::string path = "/proc/self/task/" + tid + "/" + name;
    char text[4096];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// A thread's CPU time so far in clock ticks, in user space and in the
// kernel, and the CPU it last ran on, from its stat; false when not read.
struct ThreadStat {
    long utime = 0, stime = 0, cpu = -1;
};
bool thread_stat(const std::string& tid, ThreadStat& out) {
    const std::string stat = task_file(tid, "stat");
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return false;
    // Fields after the command: state is field 3; utime 14, stime 15, processor 39.
    std::vector<std::string> fields;
    std::size_t at = close_paren + 2;
    while (at < stat.size()) {
        const std::size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (fields.size() < 37) return false;
    out = {std::atol(fields[11].c_str()), std::atol(fields[12].c_str()), std::atol(fields[36].c_str())};
    return true;
}

// Every thread of the process after a case: CPU time (clock ticks), context
// switches and the CPU it last ran on, from /proc/self/task/*/stat and
// status, to see which thread a slow run spends its time in.
void print_threads(const char* what) {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        ThreadStat t;
        if (!thread_stat(e->d_name, t)) continue;
        const std::string status = task_file(e->d_name, "status");
        const auto count = [&](const char* key) {
            const std::size_t k = status.find(key);
            return k == std::string::npos ? 0L : std::atol(status.c_str() + k + std::strlen(key));
        };
        std::printf("threads %s tid=%s role=%s utime=%ld stime=%ld cpu=%ld waits=%ld preempted=%ld\n",
                    what, e->d_name, role_of(std::atol(e->d_name)), t.utime, t.stime, t.cpu,
                    count("voluntary_ctxt_switches:"), count("nonvoluntary_ctxt_switches:"));
    }
    closedir(dir);
}

struct Figures {
    double median, p99, cpu, user, system, waits, preempted;
};
Figures figures(const Client& c) {
    std::vector<double> v = c.wall_us;
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)],
            (c.user_us + c.system_us) / n, c.user_us / n, c.system_us / n, c.waits / n,
            c.preempted / n};
}

// Blocks of `rounds` exchanges, one client after the other, `blocks` times.
void compare(const char* what, int rounds, int blocks, std::vector<Client>& clients) {
    for (int i = 0; i < 20; ++i)  // warm-up
        for (Client& c : clients) c.round_trip();
    for (Client& c : clients) {
        c.wall_us.clear();
        c.wall_us.reserve(static_cast<std::size_t>(rounds) * static_cast<std::size_t>(blocks));
        c.user_us = c.system_us = c.waits = c.preempted = 0;
    }
    for (int b = 0; b < blocks; ++b) {
        for (Client& c : clients) {
            const ThreadUsage before = thread_usage();
            for (int i = 0; i < rounds; ++i) {
                const auto start = Clock::now();
                c.round_trip();
                c.wall_us.push_back(Micros(Clock::now() - start).count());
            }
            const ThreadUsage after = thread_usage();
            c.user_us += after.user_us - before.user_us;
            c.system_us += after.system_us - before.system_us;
            c.waits += after.waits - before.waits;
            c.preempted += after.preempted - before.preempted;
        }
    }
    std::vector<Figures> f;
    for (const Client& c : clients) {
        f.push_back(figures(c));
        std::printf("bench %s %s median_us=%.1f p99_us=%.1f cpu_us=%.1f n=%zu waits=%.2f "
                    "preempted=%.2f user_us=%.1f system_us=%.1f\n",
                    what, c.name, f.back().median, f.back().p99, f.back().cpu, c.wall_us.size(),
                    f.back().waits, f.back().preempted, f.back().user, f.back().system);
    }
    print_threads(what);
    // The first client is the library; then the other copy when given, the
    // bare loop, hidapi.
    for (std::size_t base = 1; base < clients.size(); ++base)
        std::printf("%-8s qir vs %-6s ratio median %.3f  p99 %.3f  cpu %.3f\n", what,
                    clients[base].name, f[0].median / f[base].median, f[0].p99 / f[base].p99,
                    f[0].cpu / f[base].cpu);
}

// Untimed exchanges between two markers that a tracer sees.
void count(const char* what, int n, std::vector<Client>& clients) {
    for (Client& c : clients) {
        for (int i = 0; i < 5; ++i) c.round_trip();
        const std::string begin =
            std::string("/qir-mark/begin/") + what + "/" + c.name + "/" + std::to_string(n);
        [[maybe_unused]] const int b = ::access(begin.c_str(), F_OK);
        for (int i = 0; i < n; ++i) c.round_trip();
        [[maybe_unused]] const int e = ::access("/qir-mark/end", F_OK);
    }
}

// The exports the benchmark calls, from a second copy of the library.
struct OtherLibrary {
    std::int32_t (*init)(std::int32_t) = nullptr;
    std::int32_t (*getver)(std::int32_t, std::uint8_t*) = nullptr;
    std::int32_t (*ic_read)(std::int32_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t*) = nullptr;
    const char* (*strerror)(std::int32_t) = nullptr;
};

OtherLibrary load_other(const std::string& path) {
    // A namespace of its own: the same soname would otherwise give the copy
    // already loaded, and its symbols must not bind to the first copy's.
    void* handle = dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) fail(std::string("--other-library: ") + dlerror());
    OtherLibrary lib;
    const auto get = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
        if (!fn) fail(std::string("--other-library: no ") + name);
    };
    get(lib.init, "kq_init");
    get(lib.getver, "kq_getver");
    get(lib.ic_read, "kq_ic_read");
    get(lib.strerror, "qir_strerror");
    return lib;
}


// --diagnose N: which part of a reader a slow one carries. Three readers,
// each timed with the bare loop on the 18-report answer (N exchanges each,
// in rotating blocks of 20); then each is pulled out and plugged in again
// (a new HID device and hidraw node, the same uhid descriptor and serving
// thread) and timed again; then three new readers (new descriptor, new
// thread) are made beside them and all six are timed, twice. Each line gives a
// reader's median and its serving thread's CPU ticks in that phase.
int diagnose(int per_reader) {
    struct Slot {
        std::string phys;
        std::unique_ptr<sim::VirtualReader> reader;
        Bare bare;
        int node = -1;
    };
    std::vector<Slot> slots;
    sim::Bytes answer(1026);
    for (std::size_t i = 2; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t read_request[] = {0x32, 0x35, 0x01, 0x00, 0x00, 0x00, 0x04};
    const auto attach = [&](Slot& s) {
        s.node = wait_for_node(s.phys);
        s.bare.fd = ::open(node_path(s.node).c_str(), O_RDWR | O_CLOEXEC);
        if (s.bare.fd < 0) fail("cannot open " + node_path(s.node));
        s.bare.request = sim::ReaderModel::frame(read_request, 0x00);
        s.reader->with_model([&](sim::ReaderModel& m) { m.defaults.message = answer; });
    };
    const auto add = [&] {
        Slot s;
        s.phys = "usb-bench-" + std::to_string(slots.size() + 1) + "/input0";
        s.reader = plug(s.phys);
        attach(s);
        slots.push_back(std::move(s));
    };
    const auto measure = [&](const char* phase) {
        constexpr int block = 20;
        for (Slot& s : slots)
            for (int i = 0; i < 5; ++i) s.bare.round_trip();
        const int blocks = (per_reader + block - 1) / block;
        std::vector<std::vector<double>> wall(slots.size());
        for (auto& w : wall) w.reserve(static_cast<std::size_t>(blocks * block));
        const auto ticks = [](const Slot& s) {
            ThreadStat t;
            thread_stat(std::to_string(s.reader->server_thread_id()), t);
            return t;
        };
        std::vector<ThreadStat> before;
        for (Slot& s : slots) before.push_back(ticks(s));
        for (int b = 0; b < blocks; ++b)
            for (std::size_t k = 0; k < slots.size(); ++k)
                for (int i = 0; i < block; ++i) {
                    const auto start = Clock::now();
                    slots[k].bare.round_trip();
                    wall[k].push_back(Micros(Clock::now() - start).count());
                }
        std::vector<double> medians;
        for (auto& w : wall) {
            std::sort(w.begin(), w.end());
            medians.push_back(w[w.size() / 2]);
        }
        const double lo = *std::min_element(medians.begin(), medians.end());
        for (std::size_t k = 0; k < slots.size(); ++k) {
            const ThreadStat after = ticks(slots[k]);
            std::printf("diag %s reader=%zu node=%d tid=%ld median_us=%.1f ratio=%.2f server_utime=%ld "
                        "server_stime=%ld\n",
                        phase, k + 1, slots[k].node, slots[k].reader->server_thread_id(), medians[k],
                        medians[k] / lo, after.utime - before[k].utime, after.stime - before[k].stime);
        }
    };
    for (int i = 0; i < 3; ++i) add();
    measure("first");
    for (Slot& s : slots) {
        ::close(s.bare.fd);
        s.reader->unplug();
        while (node_of(s.phys) >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!s.reader->plug()) fail("cannot plug in " + s.phys + " again");
        attach(s);
    }
    measure("replug");
    for (int i = 0; i < 3; ++i) add();
    measure("fresh");
    measure("again");  // what stays slow, stays
    for (Slot& s : slots) ::close(s.bare.fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 40, blocks = 100, counted = 0, qir_reader = 0;
#ifdef QIR_HAVE_HIDAPI
    constexpr bool hidapi_built = true;
#else
    constexpr bool hidapi_built = false;
#endif
    std::string pin = "none", other_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--other-library") {
            other_path = argv[i + 1];
            continue;
        }
        if (opt == "--pin") {
            pin = argv[i + 1];
            if (pin != "none" && pin != "split" && pin != "same") fail("--pin: none, split or same");
            continue;
        }
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) fail(opt + ": a positive number");
        if (opt == "--diagnose") return diagnose(value);
        if (opt == "--rounds") rounds = value;
        else if (opt == "--blocks") blocks = value;
        else if (opt == "--count") counted = value;
        else if (opt == "--qir-reader") qir_reader = value;
        else
            fail("usage: qir_guest_bench [--rounds N] [--blocks B] [--count N] [--qir-reader K] "
                 "[--pin none|split|same] [--other-library PATH]");
    }

    // By default the library's reader is plugged first (the lower hidraw
    // number, port 100), the bare loop's second, then kq_init, then
    // hidapi's. With --qir-reader K all are plugged before kq_init and the
    // library takes the K-th (port 100 + K - 1), the baselines the others in
    // order: whether a slowness follows the library or a reader's place.
    // With --other-library the library takes the first reader, plugged
    // alone, the other copy the second (port 101: the first is owned), the
    // baselines the two after them.
    const bool with_other = !other_path.empty();
    if (with_other && qir_reader) fail("--other-library and --qir-reader: one or the other");
    const int plugged = (hidapi_built ? 3 : 2) + (with_other ? 1 : 0);
    if (qir_reader > plugged) fail("--qir-reader: at most " + std::to_string(plugged));
    std::vector<std::unique_ptr<sim::VirtualReader>> owned;
    std::vector<int> nodes;
    const auto plug_next = [&] {
        const std::string phys = "usb-bench-" + std::to_string(owned.size() + 1) + "/input0";
        owned.push_back(plug(phys));
        nodes.push_back(wait_for_node(phys));
        if (nodes.size() > 1 && nodes.back() < nodes[nodes.size() - 2]) fail("hidraw numbers out of order");
    };
    const int before_init = qir_reader ? plugged : with_other ? 1 : 2;
    while (static_cast<int>(owned.size()) < before_init) plug_next();
    const int mine = qir_reader ? qir_reader - 1 : 0;
    const std::int32_t handle = kq_init(100 + mine);
    if (handle < 0) fail(std::string("kq_init: ") + qir_strerror(handle));
    OtherLibrary other;
    std::int32_t other_handle = -1;
    if (with_other) {
        other = load_other(other_path);
        plug_next();
        other_handle = other.init(101);
        if (other_handle < 0) fail(std::string("the other library's kq_init: ") + other.strerror(other_handle));
    }
    const int others = with_other ? 1 : 0;  // the other copy's reader: the second
    while (static_cast<int>(owned.size()) < plugged) plug_next();
    std::vector<int> baselines;  // the bare loop's node, then hidapi's
    for (int i = 0; i < plugged; ++i)
        if (i != mine && !(with_other && i == 1)) baselines.push_back(nodes[static_cast<std::size_t>(i)]);
    std::vector<sim::VirtualReader*> readers;
    for (auto& r : owned) readers.push_back(r.get());
    thread_roles.emplace_back(static_cast<long>(::gettid()), "caller");
    for (int i = 0; i < plugged; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        const int base = (i < mine ? i : i - 1) - others;  // its index among the baselines
        thread_roles.emplace_back(readers[at]->server_thread_id(),
                                  i == mine              ? "serves-qir"
                                  : with_other && i == 1 ? "serves-other"
                                  : base == 0            ? "serves-bare"
                                                         : "serves-hidapi");
    }
    // --pin split: the calling thread on CPU 0, every reader's thread on
    // CPU 1; --pin same: all on CPU 0. Each client then meets the same
    // placement, where the scheduler would otherwise choose one per thread.
    if (pin != "none") {
        const auto place = [](long tid, int cpu) {
            if (tid == 0) fail("--pin: a reader's thread has not started");
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            if (sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0)
                fail("sched_setaffinity: " + std::string(std::strerror(errno)));
        };
        place(::gettid(), 0);
        for (auto* r : readers) place(r->server_thread_id(), pin == "split" ? 1 : 0);
    }

    Bare bare;
    bare.fd = ::open(node_path(baselines[0]).c_str(), O_RDWR | O_CLOEXEC);
    if (bare.fd < 0) fail("cannot open the bare loop's node");
    std::uint8_t data[QIR_MAX_DATA];
    std::vector<Client> clients;
    clients.push_back({"qir", [&] {
                           if (kq_getver(handle, data) != QIR_OK) fail("kq_getver failed");
                       }, {}, 0});
    if (with_other)
        clients.push_back({"other", [&] {
                               if (other.getver(other_handle, data) != QIR_OK) fail("the other kq_getver failed");
                           }, {}, 0});
    clients.push_back({"bare", [&] { bare.round_trip(); }, {}, 0});
    std::string third = "no hidapi in this build";
#ifdef QIR_HAVE_HIDAPI
    if (hid_init() != 0) fail("hid_init");
    Hidapi hidapi;
    hidapi.device = hid_open_path(node_path(baselines[1]).c_str());
    if (!hidapi.device) fail("hid_open_path " + node_path(baselines[1]));
    clients.push_back({"hidapi", [&] { hidapi.round_trip(); }, {}, 0});
    third = "hidapi on " + node_path(baselines[1]);
#endif

    std::printf("guest benchmark: libqir.so on %s, bare loop on %s, %s; blocks of %d rounds, "
                "%d per client, rotating\n",
                node_path(nodes[static_cast<std::size_t>(mine)]).c_str(), node_path(baselines[0]).c_str(),
                third.c_str(), rounds,
                blocks);
    const std::uint8_t version[] = {0x31, 0x11};
    const auto set_request = [&](std::span<const std::uint8_t> payload) {
        bare.request = sim::ReaderModel::frame(payload, 0x00);
#ifdef QIR_HAVE_HIDAPI
        hidapi.request = bare.request;
#endif
    };
    set_request(version);
    if (counted) count("getver", counted, clients);
    else compare("getver", rounds, blocks, clients);

    // 1024 data bytes: a message of 1026 bytes, 18 reports of 59 bytes and less.
    sim::Bytes answer(1026);
    for (std::size_t i = 2; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i);
    for (auto* reader : readers)
        reader->with_model([&](sim::ReaderModel& m) { m.defaults.message = answer; });
    const std::uint8_t read_request[] = {0x32, 0x35, 0x01, 0x00, 0x00, 0x00, 0x04};
    set_request(read_request);
    clients[0].round_trip = [&] {
        if (kq_ic_read(handle, 1, 0, 1024, data) != QIR_OK) fail("kq_ic_read failed");
    };
    if (with_other)
        clients[1].round_trip = [&] {
            if (other.ic_read(other_handle, 1, 0, 1024, data) != QIR_OK) fail("the other kq_ic_read failed");
        };
    if (counted) count("read18", counted, clients);
    else compare("read18", rounds, blocks, clients);

#ifdef QIR_HAVE_HIDAPI
    hid_close(hidapi.device);
    hid_exit();
#endif
    ::close(bare.fd);
    return 0;
}
