// qir_guest_bench: round trips through libqir.so and the kernel's hidraw
// against uhid readers that answer at once, each beside its baseline in the
// same run: a bare write() + poll() + read() loop on a second hidraw node
// of the same kind. Blocks of the two alternate, so that drifts of the
// machine (a guest's clock, other load) touch both alike.
//
//   qir_guest_bench [--rounds N] [--blocks B]
//
// Two cases: kq_getver (one report each way) and an answer of 18 reports
// (kq_ic_read of 1024 bytes) against writing the same request and reading
// 18 reports. Prints median, 99th percentile and their ratios. Needs
// /dev/uhid and root, as the end-to-end guest provides.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

struct Figures {
    double median, p99;
};
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class Lib, class Raw>
void compare(const char* what, int rounds, int blocks, Lib&& lib, Raw&& raw) {
    std::vector<double> lib_us, raw_us;
    for (int i = 0; i < 20; ++i) {  // warm-up
        lib();
        raw();
    }
    for (int b = 0; b < 2 * blocks; ++b) {
        const bool library = b % 2 == 0;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            library ? lib() : raw();
            (library ? lib_us : raw_us).push_back(Micros(Clock::now() - start).count());
        }
    }
    const Figures l = figures(lib_us), r = figures(raw_us);
    std::printf("%-34s median %8.1f us  p99 %8.1f us | bare median %8.1f us  p99 %8.1f us | "
                "ratio median %.2f  p99 %.2f  (%zu rounds each)\n",
                what, l.median, l.p99, r.median, r.p99, l.median / r.median, l.p99 / r.p99,
                lib_us.size());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200, blocks = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (value <= 0) fail(opt + ": a positive number");
        if (opt == "--rounds") rounds = value;
        else if (opt == "--blocks") blocks = value;
        else fail("usage: qir_guest_bench [--rounds N] [--blocks B]");
    }

    // The library's reader is plugged first: the lower hidraw number, port 100.
    auto mine = plug("usb-bench-1/input0");
    const int mine_node = wait_for_node("usb-bench-1/input0");
    auto other = plug("usb-bench-2/input0");
    const int other_node = wait_for_node("usb-bench-2/input0");
    if (other_node < mine_node) fail("hidraw numbers out of order");

    const std::int32_t handle = kq_init(100);
    if (handle < 0) fail(std::string("kq_init: ") + qir_strerror(handle));
    Bare bare;
    bare.fd = ::open(("/dev/hidraw" + std::to_string(other_node)).c_str(), O_RDWR | O_CLOEXEC);
    if (bare.fd < 0) fail("cannot open the second node");

    std::printf("guest benchmark: libqir.so on /dev/hidraw%d, bare loop on /dev/hidraw%d, "
                "%d blocks of %d rounds each, alternating\n",
                mine_node, other_node, blocks, rounds);
    std::uint8_t data[QIR_MAX_DATA];
    const std::uint8_t version[] = {0x31, 0x11};
    bare.request = sim::ReaderModel::frame(version, 0x00);
    compare("kq_getver", rounds, blocks,
            [&] {
                if (kq_getver(handle, data) != QIR_OK) fail("kq_getver failed");
            },
            [&] { bare.round_trip(); });

    // 1024 data bytes: a message of 1026 bytes, 18 reports of 59 bytes and less.
    sim::Bytes answer(1026);
    for (std::size_t i = 2; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i);
    for (auto* reader : {mine.get(), other.get()})
        reader->with_model([&](sim::ReaderModel& m) { m.defaults.message = answer; });
    const std::uint8_t read_request[] = {0x32, 0x35, 0x01, 0x00, 0x00, 0x00, 0x04};
    bare.request = sim::ReaderModel::frame(read_request, 0x00);
    compare("kq_ic_read 1024 (18 reports)", rounds, blocks,
            [&] {
                if (kq_ic_read(handle, 1, 0, 1024, data) != QIR_OK) fail("kq_ic_read failed");
            },
            [&] { bare.round_trip(); });

    ::close(bare.fd);
    return 0;
}
