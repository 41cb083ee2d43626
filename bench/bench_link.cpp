// Benchmarks of the link, each beside its baseline in the same run:
//   frames:   check_frame against a plain copy of the same 65-byte report;
//   exchange: a whole kq_getver round trip through the workers against the
//             simulated platform's own write-then-read of the same report.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "link/frame.h"
#include "link/instance.h"
#include "qir.h"
#include "sim_platform.h"

namespace {

using namespace qir;

std::array<std::uint8_t, 65> full_frame() {
    std::array<std::uint8_t, 65> report{};
    std::uint8_t payload[59];
    for (int i = 0; i < 59; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    link::build_frame(payload, sizeof payload, false, report.data(), report.size());
    return report;
}

void BM_CopyReport_Baseline(benchmark::State& state) {
    const auto report = full_frame();
    std::array<std::uint8_t, 59> staging{};
    for (auto _ : state) {
        std::memcpy(staging.data(), report.data() + 4, 59);
        benchmark::DoNotOptimize(staging);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyReport_Baseline);

void BM_CheckFrame(benchmark::State& state) {
    const auto report = full_frame();
    std::array<std::uint8_t, 59> staging{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(link::check_frame(report.data(), staging.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CheckFrame);

void BM_PlatformRoundTrip_Baseline(benchmark::State& state) {
    sim::SimPlatform bus;
    bus.add_reader("bench");
    const link::Channel w = bus.open_write("bench");
    const link::Channel r = bus.open_read("bench");
    std::array<std::uint8_t, 65> request{};
    const std::uint8_t version[] = {0x31, 0x11};
    link::build_frame(version, 2, false, request.data(), request.size());
    std::array<std::uint8_t, 65> answer{};
    for (auto _ : state) {
        bus.write_report(w, request.data(), request.size());
        if (bus.read_report(r, answer.data(), answer.size(), std::chrono::milliseconds(2000)) !=
            link::ReadResult::ok)
            state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_PlatformRoundTrip_Baseline)->UseRealTime();

void BM_GetverRoundTrip(benchmark::State& state) {
    sim::SimPlatform bus;
    bus.add_reader("bench");
    link::Instance instance(bus);
    link::ScopedInstance scope(instance);
    const std::int32_t h = kq_init(100);
    std::uint8_t version[QIR_MAX_DATA];
    for (auto _ : state) {
        if (kq_getver(h, version) != QIR_OK) state.SkipWithError("kq_getver failed");
    }
}
BENCHMARK(BM_GetverRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
