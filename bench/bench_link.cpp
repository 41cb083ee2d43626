// Benchmarks of the link, each beside its baseline in the same run (the
// bench/run script pairs them and prints the ratios):
//   exchange      kq_getver over the in-process simulated reader, against a
//                 bare write and read of the same reports through the same
//                 simulated transport, without the library;
//   long answer   a 1082-byte answer in 19 segments through the receive path,
//                 against reading the same 19 reports from the same transport;
//   opening       kq_init of a reader already known, and kq_init of the other
//                 of two readers (a switch), against a plain exchange;
//   qir_sim       kq_getver of the process-wide instance over the qir_sim
//                 platform, against calling that platform directly;
//   allocations   heap allocations per exchange (and per kq_init of a known
//                 reader) after warm-up, counted by a replaced operator new;
//   idle          wake-ups per second of the library's threads with a reader
//                 open and no calls.
// Latency benchmarks time every call and report its median and p99.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "link/instance.h"
#include "qir.h"
#include "sim_platform.h"

// ---- allocation counting: every operator new of the process ----
// GCC takes the replaced pair for a mismatch where it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qir;
using Clock = std::chrono::steady_clock;

// Per-call latencies of one benchmark run: median and p99 as counters.
class Latencies {
public:
    explicit Latencies(benchmark::State& state) : state_(state) {
        samples_.reserve(static_cast<std::size_t>(std::min<benchmark::IterationCount>(
            state.max_iterations, 1 << 22)));
    }
    template <class F>
    void time(F&& f) {
        const auto start = Clock::now();
        f();
        const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (samples_.size() < samples_.capacity()) samples_.push_back(ns);
    }
    ~Latencies() {
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        state_.counters["median_ns"] = samples_[samples_.size() / 2];
        state_.counters["p99_ns"] = samples_[samples_.size() * 99 / 100];
    }

private:
    benchmark::State& state_;
    std::vector<double> samples_;
};

std::array<std::uint8_t, 65> version_request_report() {
    std::array<std::uint8_t, 65> report{};
    const std::uint8_t version[] = {0x31, 0x11};
    link::build_frame(version, 2, false, report.data(), report.size());
    return report;
}

// ---- exchange ----

void BM_Exchange_Baseline(benchmark::State& state) {
    sim::SimPlatform bus;
    bus.add_reader("bench");
    const link::Channel w = bus.open_write("bench");
    const link::Channel r = bus.open_read("bench");
    const auto request = version_request_report();
    std::array<std::uint8_t, 65> answer{};
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            bus.write_report(w, request.data(), request.size());
            if (bus.read_report(r, answer.data(), answer.size(), std::chrono::milliseconds(2000)) !=
                link::ReadResult::ok)
                state.SkipWithError("no answer");
        });
    }
}
BENCHMARK(BM_Exchange_Baseline)->UseRealTime();

void BM_Exchange(benchmark::State& state) {
    sim::SimPlatform bus;
    bus.add_reader("bench");
    link::Instance instance(bus);
    link::ScopedInstance scope(instance);
    const std::int32_t h = kq_init(100);
    std::uint8_t version[QIR_MAX_DATA];
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            if (kq_getver(h, version) != QIR_OK) state.SkipWithError("kq_getver failed");
        });
    }
}
BENCHMARK(BM_Exchange)->UseRealTime();

// ---- long answer: an in-memory transport that answers every request with
// the same 19 reports ----

class CannedPlatform final : public link::Platform {
public:
    CannedPlatform() {
        std::uint8_t message[link::kMaxMessage];
        for (std::size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<std::uint8_t>(i);
        message[0] = message[1] = 0;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < 19; ++i) {
            const std::size_t n = std::min<std::size_t>(59, sizeof message - offset);
            link::build_frame(message + offset, n, i < 18, reports_[i].data(), 65);
            offset += n;
        }
    }
    bool list_interfaces(std::vector<link::InterfaceInfo>& out) override {
        link::InterfaceInfo info;
        info.path = "canned";
        info.have_attributes = info.have_caps = true;
        info.vendor_id = info.product_id = 0x1212;
        info.usage_page = 0xFF00;
        info.input_report_length = info.output_report_length = 65;
        out.push_back(info);
        return true;
    }
    link::Channel open_write(const std::string&) override { return 3; }
    link::Channel open_read(const std::string&) override { return 4; }
    void close_channel(link::Channel) override {}
    bool write_report(link::Channel, const std::uint8_t*, std::size_t) override {
        next_ = 0;
        return true;
    }
    link::ReadResult read_report(link::Channel, std::uint8_t* buffer, std::size_t length,
                                 std::chrono::milliseconds) override {
        if (next_ >= reports_.size()) return link::ReadResult::timeout;
        std::memcpy(buffer, reports_[next_++].data(), std::min<std::size_t>(length, 65));
        return link::ReadResult::ok;
    }
    void cancel_read(link::Channel) override {}

private:
    std::array<std::array<std::uint8_t, 65>, 19> reports_{};
    std::size_t next_ = 19;
};

void BM_LongAnswer_Baseline(benchmark::State& state) {
    CannedPlatform canned;
    const auto request = version_request_report();
    std::array<std::uint8_t, 65> report{};
    for (auto _ : state) {
        canned.write_report(3, request.data(), request.size());
        for (int i = 0; i < 19; ++i) {
            canned.read_report(4, report.data(), report.size(), std::chrono::milliseconds(0));
            benchmark::DoNotOptimize(report);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LongAnswer_Baseline);

void BM_LongAnswer(benchmark::State& state) {
    CannedPlatform canned;
    link::Instance instance(canned);
    link::ScopedInstance scope(instance);
    const std::int32_t h = kq_init(100);
    std::uint8_t version[QIR_MAX_DATA];
    for (auto _ : state) {
        if (kq_getver(h, version) != QIR_OK) state.SkipWithError("kq_getver failed");
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_LongAnswer);

// ---- opening ----

void BM_InitKnownReader(benchmark::State& state) {
    sim::SimPlatform bus;
    bus.add_reader("bench");
    link::Instance instance(bus);
    link::ScopedInstance scope(instance);
    kq_init(100);
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            if (kq_init(100) < 0) state.SkipWithError("kq_init failed");
        });
    }
}
BENCHMARK(BM_InitKnownReader)->UseRealTime();

void BM_InitSwitchReader(benchmark::State& state) {
    sim::SimPlatform bus;
    bus.add_reader("bench0");
    bus.add_reader("bench1");
    link::Instance instance(bus);
    link::ScopedInstance scope(instance);
    kq_init(100);
    int port = 101;
    Latencies latencies(state);
    for (auto _ : state) {
        latencies.time([&] {
            if (kq_init(port) < 0) state.SkipWithError("kq_init failed");
        });
        port = port == 100 ? 101 : 100;
    }
}
BENCHMARK(BM_InitSwitchReader)->UseRealTime();

// ---- qir_sim: the process-wide instance over the shipped simulated reader ----

void BM_QirSimGetver_Baseline(benchmark::State& state) {
    link::Platform& platform = link::default_platform();
    std::vector<link::InterfaceInfo> list;
    platform.list_interfaces(list);
    static const link::Channel w = platform.open_write(list.at(0).path);
    static const link::Channel r = platform.open_read(list.at(0).path);
    const auto request = version_request_report();
    std::array<std::uint8_t, 65> answer{};
    for (auto _ : state) {
        platform.write_report(w, request.data(), request.size());
        if (platform.read_report(r, answer.data(), answer.size(), std::chrono::milliseconds(2000)) !=
            link::ReadResult::ok)
            state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_QirSimGetver_Baseline)->UseRealTime();

void BM_QirSimGetver(benchmark::State& state) {
    static const std::int32_t h = kq_init(100);
    std::uint8_t version[QIR_MAX_DATA];
    for (auto _ : state) {
        if (kq_getver(h, version) != QIR_OK) state.SkipWithError("kq_getver failed");
    }
}
BENCHMARK(BM_QirSimGetver)->UseRealTime();

// ---- allocations ----

// Over the in-memory transport, which allocates nothing itself: what is
// counted is the library's.
void BM_Allocations(benchmark::State& state) {
    CannedPlatform bus;
    link::Instance instance(bus);
    link::ScopedInstance scope(instance);
    const std::int32_t h = kq_init(100);
    std::uint8_t version[QIR_MAX_DATA];
    for (int i = 0; i < 100; ++i) kq_getver(h, version);  // warm-up
    constexpr int kCalls = 1000;
    long per_exchange = 0, per_init = 0;
    for (auto _ : state) {
        const long before = allocations.load();
        for (int i = 0; i < kCalls; ++i) kq_getver(h, version);
        const long mid = allocations.load();
        for (int i = 0; i < kCalls; ++i) kq_init(100);
        per_exchange = mid - before;
        per_init = allocations.load() - mid;
    }
    state.counters["allocs_per_exchange"] = static_cast<double>(per_exchange) / kCalls;
    state.counters["allocs_per_known_init"] = static_cast<double>(per_init) / kCalls;
}
BENCHMARK(BM_Allocations)->Iterations(1);

// ---- idle wake-ups ----

long voluntary_switches_of_other_threads() {
    long total = 0;
    const std::string self = std::to_string(gettid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || self == e->d_name) continue;
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
    closedir(dir);
    return total;
}

void BM_IdleWakeups(benchmark::State& state) {
    // QIR_BENCH_IDLE_SECONDS shortens the 10 s watch (CI runs it briefly).
    const char* env = std::getenv("QIR_BENCH_IDLE_SECONDS");
    const double seconds = env ? std::atof(env) : 10.0;
    sim::SimPlatform bus;
    bus.add_reader("bench");
    double per_second = 0;
    for (auto _ : state) {
        link::Instance instance(bus);
        link::ScopedInstance scope(instance);
        kq_init(100);  // starts the library's thread
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long before = voluntary_switches_of_other_threads();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        per_second = static_cast<double>(voluntary_switches_of_other_threads() - before) / seconds;
    }
    state.counters["wakeups_per_s_per_thread"] = per_second;  // one library thread
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
