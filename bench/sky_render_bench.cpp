// Whole night-sky frames through orvanta::render, per processing model: a
// warm frame (only the time changes, so the sky field comes from the cache)
// and a cold frame (the seed changes every iteration, so the field and the
// stars are rebuilt), at 1920 x 1080 and 3840 x 2160.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/parallel.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "support/slot_budget.hpp"

namespace {

orvanta::Settings settingsFor(int algorithm) {
    orvanta::Settings s = orvanta::defaults(orvanta::Vespira);
    s.values["algorithm"] = algorithm;
    return s;
}

// Renders frames of the given settings. Warm: the time moves on by one frame
// per iteration. Cold: three seeds in turn, which the two-entry field cache
// can never all hold, so every frame builds its field.
void renderFrames(benchmark::State& state, orvanta::Settings settings, int width, int height, bool cold) {
    const orvanta::Image source(width, height, kelvra::Pixel{0.02f, 0.03f, 0.05f, 1.0f});
    orvanta::Request request;
    request.source = &source;
    request.time = 0.0;
    const double seeds[3] = {73.0, 74.0, 75.0};
    int turn = 0;
    // One frame before timing, so a warm run starts from a cached field.
    benchmark::DoNotOptimize(orvanta::render(orvanta::Vespira, request, settings));
    for (auto _ : state) {
        if (cold) {
            turn = (turn + 1) % 3;
            settings.values["vespira_seed"] = seeds[turn];
        } else {
            request.time += 1.0;
        }
        orvanta::Image frame = orvanta::render(orvanta::Vespira, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// "Physical sky 0.5".
void physicalSky(benchmark::State& state, int width, int height, bool cold) {
    renderFrames(state, settingsFor(0), width, height, cold);
}

// "Photographic sky 0.6".
void photographicSky06(benchmark::State& state, int width, int height, bool cold) {
    renderFrames(state, settingsFor(1), width, height, cold);
}

}  // namespace

BENCHMARK_CAPTURE(physicalSky, warm_1920x1080, 1920, 1080, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(physicalSky, cold_1920x1080, 1920, 1080, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(physicalSky, warm_3840x2160, 3840, 2160, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(physicalSky, cold_3840x2160, 3840, 2160, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(photographicSky06, warm_1920x1080, 1920, 1080, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(photographicSky06, cold_1920x1080, 1920, 1080, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(photographicSky06, warm_3840x2160, 3840, 2160, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(photographicSky06, cold_3840x2160, 3840, 2160, true)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- "Photographic sky 1.0"
// The default frame, warm (only the time changes: field and population
// cached), panned (the yaw changes: the field is rebuilt, the population
// stays), cold (three seeds in turn: field and population rebuilt), and with
// lens depth at 27.5 and 10 degree fields (warm: the deep cells cached), at
// slot budgets 0 and 15. The yardstick is one parallel copy pass over a
// frame of the same size on all threads. maxRSS_MB is the process's peak
// resident size after the case (getrusage), so it only grows along the run.

namespace {

enum class Motion { Warm, Pan, Cold };

double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void measuredFrames(benchmark::State& state, int width, int height, Motion motion, double fov, bool lensDepth) {
    orvanta::testing::SlotBudget budget(static_cast<std::int32_t>(state.range(0)));
    orvanta::Settings settings = settingsFor(2);
    settings.values["vespira_fov"] = fov;
    settings.values["vespira_lens_depth"] = lensDepth ? 1.0 : 0.0;
    const orvanta::Image source(width, height, kelvra::Pixel{0.02f, 0.03f, 0.05f, 1.0f});
    orvanta::Request request;
    request.source = &source;
    const double seeds[3] = {73.0, 74.0, 75.0};
    int turn = 0;
    benchmark::DoNotOptimize(orvanta::render(orvanta::Vespira, request, settings));
    for (auto _ : state) {
        switch (motion) {
            case Motion::Warm:
                request.time += 1.0;
                break;
            case Motion::Pan:
                settings.values["vespira_yaw"] += 0.25;
                break;
            case Motion::Cold:
                turn = (turn + 1) % 3;
                settings.values["vespira_seed"] = seeds[turn];
                break;
        }
        orvanta::Image frame = orvanta::render(orvanta::Vespira, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    state.counters["maxRSS_MB"] = peakResidentMegabytes();
}

// One copy of every pixel of a frame into another, on all threads.
void copyPass(benchmark::State& state, int width, int height) {
    orvanta::testing::SlotBudget budget(15);
    const orvanta::Image from(width, height, kelvra::Pixel{0.02f, 0.03f, 0.05f, 1.0f});
    orvanta::Image to(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const std::uint64_t count = from.pixels.size();
    const std::uint64_t chunk = (count + 15) / 16;
    const auto never = [] { return false; };
    for (auto _ : state) {
        orvanta::boundedParallel(count, chunk, never,
                                 [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                                     std::memcpy(to.pixels.data() + start, from.pixels.data() + start,
                                                 (end - start) * sizeof(kelvra::Pixel));
                                 });
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK_CAPTURE(copyPass, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyPass, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, warm_1920x1080, 1920, 1080, Motion::Warm, 55.0, false)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, warm_3840x2160, 3840, 2160, Motion::Warm, 55.0, false)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, pan_1920x1080, 1920, 1080, Motion::Pan, 55.0, false)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, pan_3840x2160, 3840, 2160, Motion::Pan, 55.0, false)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, cold_1920x1080, 1920, 1080, Motion::Cold, 55.0, false)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, cold_3840x2160, 3840, 2160, Motion::Cold, 55.0, false)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, lens_depth_fov27_5_1920x1080, 1920, 1080, Motion::Warm, 27.5, true)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, lens_depth_fov27_5_3840x2160, 3840, 2160, Motion::Warm, 27.5, true)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, lens_depth_fov10_1920x1080, 1920, 1080, Motion::Warm, 10.0, true)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(measuredFrames, lens_depth_fov10_3840x2160, 3840, 2160, Motion::Warm, 10.0, true)
    ->ArgName("budget")->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
