// Numeric toolkit and parallel runner: blur cost against radius, sampling
// and hashing throughput, and the fixed cost of one parallel step.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "orvanta/parallel.hpp"
#include "orvanta/toolkit.hpp"
#include "support/slot_budget.hpp"

namespace {

orvanta::Image uhdFrame() {
    orvanta::Image img(3840, 2160, kelvra::Pixel{0, 0, 0, 0});
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const float v = orvanta::random01(7u, x, y, 0);
            img.pixels[static_cast<std::size_t>(y) * img.width + x] = {v, 0.5f * v, 1.0f - v,
                                                                       v > 0.2f ? 1.0f : v};
        }
    }
    return img;
}

const orvanta::Image& frame() {
    static const orvanta::Image img = uhdFrame();
    return img;
}

// Cost should stay flat as the radius grows: running sums in both passes.
void BM_BoxBlur(benchmark::State& state) {
    const orvanta::Image& img = frame();
    const int radius = static_cast<int>(state.range(0));
    const std::function<bool()> cancel = [] { return false; };
    for (auto _ : state) {
        orvanta::Image out = orvanta::boxBlur(img, radius, cancel);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.pixels.size()));
}
BENCHMARK(BM_BoxBlur)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond);

// Scattered positions over a UHD frame (and a pixel beyond its edges) are
// bound by cache misses; walking along a row shows the arithmetic alone.
void BM_Sample(benchmark::State& state) {
    const orvanta::Image& img = frame();
    const bool clamp = state.range(0) != 0;
    const bool scattered = state.range(1) != 0;
    std::vector<double> xs(4096);
    std::vector<double> ys(4096);
    for (int i = 0; i < 4096; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (scattered) {
            xs[k] = orvanta::random01(1u, i, 0, 0) * 3842.0 - 1.0;
            ys[k] = orvanta::random01(2u, i, 0, 0) * 2162.0 - 1.0;
        } else {
            xs[k] = i * 0.37 + 0.25;
            ys[k] = 1000.6;
        }
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::sample(img, xs[i], ys[i], clamp));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sample)->ArgNames({"clamp", "scattered"})->ArgsProduct({{0, 1}, {0, 1}});

void BM_Random01(benchmark::State& state) {
    std::int32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvanta::random01(12345u, i, i >> 3, 7));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Random01);

// One step of 16 one-index chunks with an empty body: starting, joining and
// polling at budgets 0 (caller alone), 3 and 15.
void BM_BoundedParallelOverhead(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const auto cancel = [] { return false; };
    for (auto _ : state) {
        orvanta::boundedParallel(16, 1, cancel, [](std::uint64_t s, std::uint64_t, const std::atomic<bool>&) {
            benchmark::DoNotOptimize(s);
        });
    }
}
BENCHMARK(BM_BoundedParallelOverhead)->ArgName("budget")->Arg(0)->Arg(3)->Arg(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
