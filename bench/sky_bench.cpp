// The sky's raster stages: building the sky field, rasterising a default-
// like 4K splat list, integrating the field into a 4K frame and encoding
// it, each with the slot budget at 0 (calling thread only) and 15. A
// parallel copy of one 4K frame through the same runner is the yardstick.
// Inputs are built once, outside the timed loops.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/parallel.hpp"
#include "orvanta/types.hpp"
#include "products/sky/field.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"
#include "support/slot_budget.hpp"

namespace {

using kelvra::Pixel;
using orvanta::Image;
using orvanta::Request;
using orvanta::Settings;
using orvanta::SkySplat;

// The source positions, sigma and grid scales in defaultLists follow from this size, but the 683 x
// 384 grid is written out separately and has to be changed along with it.
constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// Takes each declared default by name and then replaces the model number. The override has to come
// last, or the loop would overwrite it.
Settings skySettings(int algorithm) {
    Settings s;
    for (const orvanta::ParamDef& def : orvanta::vespiraParams(orvanta::Vespira)) {
        s.values[def.name] = def.defaultValue;
    }
    s.values["algorithm"] = algorithm;
    return s;
}

// A 64-bit linear congruential generator whose unsigned arithmetic wraps modulo 2^64. The same
// seed gives the same sequence, so the inputs are identical from run to run.
struct Stream {
    std::uint64_t state;
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits are scaled by 2^-53, which fits a double exactly and gives values from 0
        // up to but never reaching 1.
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
};

// What a default "Photographic sky 1.0" frame at 3840 x 2160 hands the
// raster: about 160,000 visible sources, each a core (sigma 1.57 pixels)
// and a 2.6x wing in the image, and a 5.5x wing in the field (sigma about
// 1.46 samples on a 683 x 384 grid). Two fifths of the stars crowd into a
// diagonal band, as the Milky Way does.
struct SplatLists {
    orvanta::SkySplats image;
    orvanta::SkySplats field;
    // These count grid cells. The raster that holds the field has one more sample each way, 684 x
    // 385, which is why the benchmarks add 1 to both.
    int cols = 683;
    int rows = 384;
};

// Builds the lists on the first call and hands out the same object afterwards. The benchmarks
// fetch it before their loops, so the building is not timed.
const SplatLists& defaultLists() {
    static const SplatLists lists = [] {
        SplatLists l;
        // All sources draw from this one stream in a fixed order. Adding, removing or reordering a
        // draw changes every source after it.
        Stream s{2024};
        const int sources = 160000;
        // Sigma scales with the frame height: at 2160 it is 0.7853 * 2, about 1.57 pixels.
        const double sigma = 0.7853 * kHeight / 1080.0;
        // Grid cells per image pixel, about 0.178 on both axes. They convert positions and widths
        // from the image to the field.
        const double fx = static_cast<double>(l.cols) / kWidth;
        const double fy = static_cast<double>(l.rows) / kHeight;
        const double halo = 0.14;
        // Each source adds two splats to the image list and one to the field list, 320,000 and
        // 160,000 in all, so neither list reallocates while it fills.
        l.image.reserve(2 * sources);
        l.field.reserve(sources);
        for (int i = 0; i < sources; ++i) {
            double x = 0.0, y = 0.0;
            if (s.next() < 0.4) {
                const double t = s.next();
                x = t * kWidth;
                // The centre line of the band falls from y = 432 at the left edge to 1728 at the
                // right, and the last term scatters sources up to 150 pixels to either side. At t
                // = 0.5 the centre is y = 1080.
                y = t * kHeight * 0.6 + 0.2 * kHeight + (s.next() - 0.5) * 300.0;
            } else {
                // The remaining sources spread evenly over the frame plus a margin of 30 pixels on
                // each side, so some centres lie outside the image and their splats are cut by its
                // edge.
                x = s.next() * (kWidth + 60) - 30;
                y = s.next() * (kHeight + 60) - 30;
            }
            // The square root pushes most draws towards the faint end. A draw of 0 gives the
            // brightest flux, 320; a draw of 0.25 gives an exponent of -2.2 and a flux of about
            // 2.02.
            const double flux = 320.0 * std::pow(10.0, -0.4 * (11.0 * std::sqrt(s.next())));
            const float r = static_cast<float>(0.8 + 0.4 * s.next());
            const float g = 1.0f;
            const float b = static_cast<float>(0.8 + 0.4 * s.next());
            // The flux is split in three: 0.86 to the core, 0.14 * 0.85 = 0.119 to the image wing
            // and 0.14 * 0.15 = 0.021 to the field wing. The shares add up to 1, so a change to
            // one must be balanced in the others.
            l.image.push_back(SkySplat{x, y, sigma, sigma, (1.0 - halo) * flux, r, g, b});
            l.image.push_back(
                SkySplat{x, y, 2.6 * sigma, 2.6 * sigma, halo * flux * 0.85, r, g, b});
            // The wing's width in grid samples, about 1.54. The 0.25 taken from its square below
            // needs this to stay above 0.5, or the square root gets a negative argument and yields
            // NaN.
            const double kx = sigma * fx * 5.5;
            const double ky = sigma * fy * 5.5;
            // The half pixel moves the position to the pixel's centre before scaling: x = 1919.5
            // becomes 1920 * 683 / 3840 = 341.5. The flux is multiplied by fx * fy, the area of
            // one pixel measured in grid cells, about 0.032.
            l.field.push_back(SkySplat{(x + 0.5) * fx, (y + 0.5) * fy, std::sqrt(kx * kx - 0.25),
                                       std::sqrt(ky * ky - 0.25), halo * flux * fx * fy * 0.15, r,
                                       g, b});
        }
        return l;
    }();
    return lists;
}

// Red, green and blue are drawn in that order, each from 0 up to 0.01, while alpha is the same for
// every pixel. The seed alone decides the pattern, so different seeds give unrelated images.
Image noisyImage(int width, int height, std::uint64_t seed, float alpha) {
    Stream s{seed};
    Image image(width, height, Pixel{0, 0, 0, 0});
    for (Pixel& p : image.pixels) {
        p = Pixel{static_cast<float>(s.next() * 0.01), static_cast<float>(s.next() * 0.01),
                  static_cast<float>(s.next() * 0.01), alpha};
    }
    return image;
}

void BM_SkyField(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int algorithm = static_cast<int>(state.range(2));
    // Held until the function returns, so the budget covers the setup as well as every timed
    // iteration.
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(3)));
    Image source(width, height, Pixel{0, 0, 0, 1});
    Request request;
    request.source = &source;
    const Settings settings = skySettings(algorithm);
    const orvanta::SkyCamera camera =
        orvanta::skyCamera(settings, orvanta::skyAspect(request), width, height);
    const orvanta::SkyScene scene = orvanta::skyScene(settings);
    // The grid depends on both the camera and the scene, so those come first. Its size is fixed
    // before the loop and passed to each build.
    const orvanta::SkyFieldGrid grid = orvanta::skyFieldGrid(request, camera, scene);
    for (auto _ : state) {
        // Calls the builder directly rather than cachedSkyField, so every iteration asks for a new
        // field instead of a stored one.
        Image field = orvanta::skyField(request, camera, scene, grid.cols, grid.rows);
        benchmark::DoNotOptimize(field.pixels.data());
    }
    // Counts samples, not cells: a 683 x 384 grid would report 684 * 385 = 263,340.
    state.counters["samples"] = static_cast<double>((grid.cols + 1) * (grid.rows + 1));
}
// width, height, algorithm, slot budget
BENCHMARK(BM_SkyField)
    ->Args({1920, 1080, 2, 15})
    ->Args({3840, 2160, 2, 15})
    ->Args({3840, 2160, 2, 0})
    ->Args({3840, 2160, 1, 15})
    ->Args({3840, 2160, 0, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The cache's warm path: a hit costs a key build and a lookup.
void BM_CachedSkyFieldHit(benchmark::State& state) {
    Image source(kWidth, kHeight, Pixel{0, 0, 0, 1});
    Request request;
    request.source = &source;
    const Settings settings = skySettings(2);
    const orvanta::SkyCamera camera =
        orvanta::skyCamera(settings, orvanta::skyAspect(request), kWidth, kHeight);
    const orvanta::SkyScene scene = orvanta::skyScene(settings);
    const orvanta::SkyFieldGrid grid = orvanta::skyFieldGrid(request, camera, scene);
    // This untimed call fills the cache. The loop repeats exactly the same arguments, so any
    // difference between the two calls would risk timing a build instead of a lookup.
    orvanta::cachedSkyField(request, settings, camera, scene, grid.cols, grid.rows);
    for (auto _ : state) {
        auto field =
            orvanta::cachedSkyField(request, settings, camera, scene, grid.cols, grid.rows);
        benchmark::DoNotOptimize(field.get());
    }
}
BENCHMARK(BM_CachedSkyFieldHit)->Unit(benchmark::kMicrosecond);

void BM_SplatBandsImage4K(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const SplatLists& lists = defaultLists();
    // One target serves all iterations and is not cleared between them, so the figure leaves out
    // clearing and allocation, and each pass after the first starts from the previous result.
    Image target(kWidth, kHeight, Pixel{0, 0, 0, 0});
    for (auto _ : state) {
        orvanta::splatBands(Request{}, target, lists.image);
        benchmark::DoNotOptimize(target.pixels.data());
    }
    state.counters["splats"] = static_cast<double>(lists.image.size());
}
BENCHMARK(BM_SplatBandsImage4K)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplatBandsField(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const SplatLists& lists = defaultLists();
    // The raster must match the grid the splat positions were scaled to, hence the extra sample on
    // each axis.
    Image field(lists.cols + 1, lists.rows + 1, Pixel{0, 0, 0, 0});
    for (auto _ : state) {
        orvanta::splatBands(Request{}, field, lists.field);
        benchmark::DoNotOptimize(field.pixels.data());
    }
    state.counters["splats"] = static_cast<double>(lists.field.size());
}
BENCHMARK(BM_SplatBandsField)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckSplatWork4K(benchmark::State& state) {
    const SplatLists& lists = defaultLists();
    // Only the dimensions of these two images are set and no pixels are filled in, so this call
    // serves for a check that works from sizes and splat lists alone.
    Image image;
    image.width = kWidth;
    image.height = kHeight;
    Image field;
    field.width = lists.cols + 1;
    field.height = lists.rows + 1;
    for (auto _ : state) {
        orvanta::checkSplatWork(lists.image, image, lists.field, field, 2000000000ull);
    }
}
BENCHMARK(BM_CheckSplatWork4K)->Unit(benchmark::kMillisecond);

void BM_IntegrateField4K(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const int cols = 683, rows = 384;
    // The field carries cols + 1 by rows + 1 samples, while the call below receives the cell
    // counts.
    const Image field = noisyImage(cols + 1, rows + 1, 5, 0.0f);
    Image image(kWidth, kHeight, Pixel{0, 0, 0, 0});
    for (auto _ : state) {
        orvanta::integrateField(Request{}, image, field, cols, rows, true);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_IntegrateField4K)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeSky4K(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const bool skyLayer = state.range(1) != 0;
    const Image sky = noisyImage(kWidth, kHeight, 3, 0.0f);
    const Image source = noisyImage(kWidth, kHeight, 4, 1.0f);
    Request request;
    request.source = &source;
    for (auto _ : state) {
        // The sky is passed as a const image and keeps its contents, so one input serves every
        // iteration and the result needs storage of its own.
        Image out = orvanta::encodeSky(request, sky, 1.0, skyLayer);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
// slot budget, sky layer
BENCHMARK(BM_EncodeSky4K)
    ->Args({0, 0})
    ->Args({15, 0})
    ->Args({15, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same encoding written into the accumulated image itself.
void BM_EncodeSky4KInPlace(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const bool skyLayer = state.range(1) != 0;
    const Image sky = noisyImage(kWidth, kHeight, 3, 0.0f);
    const Image source = noisyImage(kWidth, kHeight, 4, 1.0f);
    Request request;
    request.source = &source;
    for (auto _ : state) {
        state.PauseTiming();
        // The encoding takes this image over by move, so each iteration needs a fresh copy. The
        // copy is made with the timer paused; only the encoding and the release of the images are
        // timed.
        Image accumulated = sky;
        state.ResumeTiming();
        Image out = orvanta::encodeSky(request, std::move(accumulated), 1.0, skyLayer);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
BENCHMARK(BM_EncodeSky4KInPlace)
    ->Args({0, 0})
    ->Args({15, 0})
    ->Args({15, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Yardstick: one 4K frame copied through the runner into an image that
// exists already (warm) or into a fresh one (which pays its allocation).
void BM_CopyFrame4KWarm(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const Image from = noisyImage(kWidth, kHeight, 8, 1.0f);
    Image to(kWidth, kHeight, Pixel{0, 0, 0, 0});
    for (auto _ : state) {
        // The 8,294,400 pixels are handed out in chunks of 16,384, which makes 506 full chunks and
        // a last one of 4,096. The cancel callback always returns false, so no pass is cut short.
        orvanta::boundedParallel(
            static_cast<std::uint64_t>(from.pixels.size()), 16384, [] { return false; },
            [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                // Start and end count pixels, with the end excluded, so only the length is
                // multiplied by the pixel size. The chunks don't overlap, which lets them write to
                // the shared image without a lock.
                std::memcpy(to.pixels.data() + start, from.pixels.data() + start,
                            (end - start) * sizeof(Pixel));
            });
        benchmark::DoNotOptimize(to.pixels.data());
    }
}
BENCHMARK(BM_CopyFrame4KWarm)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// Yardstick: one 4K frame copied into a fresh image through the runner.
void BM_CopyFrame4K(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    const Image from = noisyImage(kWidth, kHeight, 8, 1.0f);
    for (auto _ : state) {
        // Allocated, filled and released inside the timed loop. The distance from the warm copy at
        // the same budget is the price of a new image.
        Image to(kWidth, kHeight, Pixel{0, 0, 0, 0});
        orvanta::boundedParallel(
            static_cast<std::uint64_t>(from.pixels.size()), 16384, [] { return false; },
            [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                std::memcpy(to.pixels.data() + start, from.pixels.data() + start,
                            (end - start) * sizeof(Pixel));
            });
        benchmark::DoNotOptimize(to.pixels.data());
    }
}
BENCHMARK(BM_CopyFrame4K)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


// A fresh 4K accumulation image: the filling constructor on the calling
// thread against the clearing over the runner (argument: slot budget).
void BM_FilledImage4K(benchmark::State& state) {
    // No slot budget is set here because the constructor does its filling on the calling thread.
    for (auto _ : state) {
        Image image(kWidth, kHeight, Pixel{0, 0, 0, 0});
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_FilledImage4K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkyAccumulation4K(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    for (auto _ : state) {
        Image image = orvanta::skyAccumulation(Request{}, kWidth, kHeight);
        benchmark::DoNotOptimize(image.pixels.data());
    }
}
BENCHMARK(BM_SkyAccumulation4K)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// Joining 64 chunk lists of 5,000 splats into one list (the measured
// model's image list at 4K is about this size), at slot budgets 0 and 15.
void BM_JoinSplats(benchmark::State& state) {
    orvanta::testing::SlotBudget guard(static_cast<std::int32_t>(state.range(0)));
    // Sixty-four of these make 320,000 splats, the same number as the image list in defaultLists.
    const orvanta::SkySplats chunk(5000, orvanta::SkySplat{1.0, 2.0, 1.5, 1.5, 3.0, 0.5f, 0.5f, 0.5f});
    for (auto _ : state) {
        state.PauseTiming();
        // Rebuilt for each iteration with the timer paused, so every join starts from 64 full
        // lists whatever the previous one did to its input.
        std::vector<orvanta::SkySplats> chunks(64, chunk);
        state.ResumeTiming();
        // Starts empty and without reserved space, so the storage for the joined list is paid for
        // inside the timed part.
        orvanta::SkySplats list;
        orvanta::joinSplats(Request{}, chunks, list);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_JoinSplats)->Arg(0)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
