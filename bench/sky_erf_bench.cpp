// The splat coverage's erf per value: kelvra::erf one at a time,
// kelvra::erfLanes on each lane path the processor has, and the C
// library's std::erf for comparison. The arguments spread as a default
// frame's pixel edges do, (edge - centre) / (sigma * sqrt 2) within the
// splat boxes: uniform over [-4.5, 4.5], a tenth beyond where erf is 1.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvra/erf.hpp"

namespace {

constexpr std::size_t kValues = 4096;

std::vector<double> arguments() {
    std::vector<double> x(kValues);
    std::uint64_t state = 12345u;
    for (double& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
        v = -4.5 + 9.0 * u;
    }
    for (std::size_t k = 0; k < kValues; k += 10) x[k] = x[k] < 0.0 ? -7.0 : 7.0;
    return x;
}

void BM_ErfScalar(benchmark::State& state) {
    const std::vector<double> x = arguments();
    std::vector<double> out(kValues);
    for (auto _ : state) {
        for (std::size_t k = 0; k < kValues; ++k) out[k] = kelvra::erf(x[k]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_ErfScalar);

// Arg: the lane path, 0 SSE2, 1 AVX2.
void BM_ErfLanes(benchmark::State& state) {
    const int level = static_cast<int>(state.range(0));
    if (level > kelvra::erf_detail::supportedErfLevel()) {
        state.SkipWithError("lane path not on this processor");
        return;
    }
    const int was = kelvra::erf_detail::setErfLevel(level);
    const std::vector<double> x = arguments();
    std::vector<double> out(kValues);
    for (auto _ : state) {
        kelvra::erfLanes(x.data(), out.data(), kValues);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kValues);
    kelvra::erf_detail::setErfLevel(was);
}
BENCHMARK(BM_ErfLanes)->Arg(0)->Arg(1);

// A splat's edges come in short runs: 13 for a core of sigma 1.57 pixels.
void BM_ErfLanesRunsOf13(benchmark::State& state) {
    const std::vector<double> x = arguments();
    std::vector<double> out(kValues);
    constexpr std::size_t kRun = 13;
    for (auto _ : state) {
        for (std::size_t k = 0; k + kRun <= kValues; k += kRun) kelvra::erfLanes(x.data() + k, out.data() + k, kRun);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (kValues / kRun) * kRun);
}
BENCHMARK(BM_ErfLanesRunsOf13);

void BM_StdErf(benchmark::State& state) {
    const std::vector<double> x = arguments();
    std::vector<double> out(kValues);
    for (auto _ : state) {
        for (std::size_t k = 0; k < kValues; ++k) out[k] = std::erf(x[k]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kValues);
}
BENCHMARK(BM_StdErf);

}  // namespace

BENCHMARK_MAIN();
