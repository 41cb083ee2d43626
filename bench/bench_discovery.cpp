// kq_init of a reader the library already knows, against a normal exchange
// (kq_getver), both over the hidraw backend pointed at a made-up sysfs
// tree: the reader's node is a pseudo-terminal whose far end a simulated
// reader answers, beside a few nodes of other devices, as on a desktop.
// kq_init of a known reader is one discovery (the listing) plus the
// version exchange, so the ratio shows what the listing costs. Heap
// allocations per call are counted with a replaced operator new (not those
// of the simulated reader's thread).
//
//   qir_bench_discovery [--benchmark_repetitions=N ...]
//
// Prints the table of Google Benchmark, then the ratio of the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "link/backend_linux.h"
#include "link/instance.h"
#include "qir.h"
#include "reader_model.h"

namespace {

std::atomic<long> g_allocations{0};
thread_local bool t_uncounted = false;  // the simulated reader's own thread

}  // namespace

void* operator new(std::size_t n) {
    if (!t_uncounted) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// GCC sees this free() inlined next to the replaced new and takes it for a
// mismatch; new and delete here are malloc and free by construction.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using namespace qir;

const std::string kReaderDescriptor = {
    '\x06', '\x00', '\xFF', '\x09', '\x01', '\xA1', '\x01', '\x09', '\x02',
    '\x15', '\x00', '\x26', '\xFF', '\x00', '\x75', '\x08', '\x95', '\x40',
    '\x81', '\x02', '\x09', '\x03', '\x95', '\x40', '\x91', '\x02', '\xC0'};
const std::string kMouseDescriptor = {'\x05', '\x01', '\x09', '\x02', '\xA1', '\x01',
                                      '\x85', '\x01', '\x75', '\x08', '\x95', '\x03',
                                      '\x81', '\x02', '\xC0'};
constexpr int kOtherNodes = 7;

// The fake tree, the pseudo-terminal and the simulated reader behind it.
class FakeReader {
public:
    FakeReader() {
        char tmpl[] = "/tmp/qir-bench-sysfs-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        root_ = tmpl;
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
        const std::string slave = ptsname(master_);
        // Raw both ways, and held open so the far end never sees a hangup.
        slave_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);

        fs::create_directories(root_ / "dev");
        for (int i = 0; i < kOtherNodes; ++i)
            node("hidraw" + std::to_string(i),
                 "HID_ID=0003:0000046D:0000C0" + std::to_string(10 + i) +
                     "\nHID_PHYS=usb-0000:00:14.0-" + std::to_string(i + 1) + "/input0\n",
                 kMouseDescriptor, "/dev/null");
        node("hidraw" + std::to_string(kOtherNodes),
             "DRIVER=hid-generic\nHID_ID=0003:00001212:00001212\nHID_NAME=reader\n"
             "HID_PHYS=usb-0000:00:14.0-9/input0\nHID_UNIQ=\n",
             kReaderDescriptor, slave);
        platform_ = link::make_hidraw_platform(
            {(root_ / "class").string(), (root_ / "dev").string()});
        answering_ = std::thread([this] { answer(); });
    }
    ~FakeReader() {
        stop_.store(true);
        answering_.join();
        ::close(slave_);
        ::close(master_);
        fs::remove_all(root_);
    }
    link::Platform& platform() { return *platform_; }

private:
    void node(const std::string& name, const std::string& uevent, const std::string& descriptor,
              const std::string& device_node) {
        const fs::path device = root_ / "class" / name / "device";
        fs::create_directories(device);
        std::ofstream(device / "uevent") << uevent;
        std::ofstream(device / "report_descriptor", std::ios::binary) << descriptor;
        fs::create_symlink(device_node, root_ / "dev" / name);
    }

    // The reader's side: output reports in (65 bytes, report id first),
    // each answer out as 64-byte reports without the id, one write each.
    void answer() {
        t_uncounted = true;
        std::uint8_t in[65];
        std::size_t have = 0;
        sim::Report report;
        while (!stop_.load()) {
            pollfd p = {master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(master_, in + have, sizeof in - have);
            if (n <= 0) continue;
            have += static_cast<std::size_t>(n);
            if (have < sizeof in) continue;
            have = 0;
            const auto now = sim::Clock::now();
            model_.take_output_report(in, sizeof in, now);
            while (model_.pop_input(now, report))
                if (::write(master_, report.data() + 1, 64) != 64) std::abort();
        }
    }

    fs::path root_;
    int master_ = -1, slave_ = -1;
    sim::ReaderModel model_;
    std::unique_ptr<link::Platform> platform_;
    std::atomic<bool> stop_{false};
    std::thread answering_;
};

struct Setup {
    FakeReader reader;
    link::Instance instance{reader.platform()};
    std::optional<link::ScopedInstance> scope;
    std::int32_t handle;
    Setup() {
        scope.emplace(instance);
        handle = kq_init(100);
        if (handle < 0) std::abort();
    }
};
Setup& setup() {
    static Setup s;
    return s;
}

// Runs `call` for each iteration and reports the heap allocations per call.
template <class F>
void counting_allocations(benchmark::State& state, F&& call) {
    const long before = g_allocations.load();
    for (auto _ : state)
        if (!call()) state.SkipWithError("unexpected result");
    state.counters["allocs"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Exchange_Baseline(benchmark::State& state) {
    std::uint8_t version[QIR_MAX_DATA];
    counting_allocations(state, [&] { return kq_getver(setup().handle, version) == QIR_OK; });
}
BENCHMARK(BM_Exchange_Baseline)->UseRealTime();

void BM_InitKnownReader(benchmark::State& state) {
    counting_allocations(state, [&] { return kq_init(100) == setup().handle; });
}
BENCHMARK(BM_InitKnownReader)->UseRealTime();

// The listing alone: what kq_init adds to the exchange.
void BM_DiscoverKnownReader(benchmark::State& state) {
    counting_allocations(state, [&] { return setup().instance.table().discover_readers() == 1; });
}
BENCHMARK(BM_DiscoverKnownReader)->UseRealTime();

// Keeps the median of each benchmark's repetitions (its only run without
// repetitions) for the ratio at the end.
class Reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> median;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const std::string name = run.benchmark_name();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                median[name.substr(0, name.rfind("_median"))] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && !median.count(name))
                median[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto exchange = reporter.median.find("BM_Exchange_Baseline/real_time");
    const auto init = reporter.median.find("BM_InitKnownReader/real_time");
    if (exchange != reporter.median.end() && init != reporter.median.end())
        std::printf("kq_init of a known reader / kq_getver (medians, hidraw on a fake sysfs with "
                    "%d other nodes): %.2f\n",
                    kOtherNodes, init->second / exchange->second);
    benchmark::Shutdown();
    return 0;
}
