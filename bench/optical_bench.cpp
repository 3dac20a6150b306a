// The optical family on the calling thread: each model through
// opticalRender at 1920 x 1080 and 3840 x 2160, default settings, an opaque
// non-uniform source, the time moving on by one frame per iteration. The
// yardstick is one copy of a frame into a preallocated frame on the calling
// thread.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/types.hpp"
#include "products/optical/glass.hpp"

namespace {

// Fills a fully opaque frame whose red rises from left to right, whose green rises from top to
// bottom, and whose blue follows the product of both. At x = 960, y = 540 of 1920 x 1080, fx and
// fy are both 0.5 and the pixel is (0.5, 0.34, 0.13, 1).
orvanta::Image opaqueSource(int width, int height) {
    orvanta::Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The divisor is the width, not width - 1, so fx stays below 1: the last column of
            // 1920 gives 1919/1920.
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            // Pixels lie row by row. The cast comes before the product, so the whole index is
            // computed in std::size_t.
            image.pixels[static_cast<std::size_t>(y) * width + x] =
                kelvra::Pixel{0.05f + 0.9f * fx, 0.04f + 0.6f * fy, 0.03f + 0.4f * fx * fy, 1.0f};
        }
    }
    return image;
}

// Both frames are allocated and filled before the loop, so the figure holds the copy alone and no
// first-touch cost of the destination.
void copyFrame(benchmark::State& state, int width, int height) {
    const orvanta::Image from = opaqueSource(width, height);
    orvanta::Image to(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (auto _ : state) {
        // The byte count comes from the source, so the destination must have been built with the
        // same width and height.
        std::memcpy(to.pixels.data(), from.pixels.data(), from.pixels.size() * sizeof(kelvra::Pixel));
        // Exposing the pointer and then clobbering memory makes the written pixels count as
        // observed. Without the pair the compiler could drop the copy.
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

// One model of a product at its defaults, the time moving on one frame per
// iteration.
void frames(benchmark::State& state, orvanta::Product product, int algorithm, int width, int height) {
    // The request keeps only the address of this image, so it has to outlive every render in the
    // loop. Building it here also keeps it out of the timing.
    const orvanta::Image source = opaqueSource(width, height);
    orvanta::Request request;
    request.source = &source;
    request.time = 100.0;
    orvanta::Settings settings = orvanta::defaults(product);
    // The override must follow the defaults, which would otherwise replace the chosen model.
    settings.values["algorithm"] = algorithm;
    for (auto _ : state) {
        // The step comes before the render, so the first timed frame is at time 101, not 100.
        request.time += 1.0;
        // The result is created and destroyed inside the loop, so its allocation and release are
        // part of the figure, unlike in copyFrame.
        orvanta::Image frame = orvanta::opticalRender(product, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    // Items are pixels, 2,073,600 per iteration at 1920 x 1080, so the reported rate is pixels per
    // second.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// Vitrane at its defaults ("Edge wedge"): algorithm 0 "Orvanta 0.1",
// 1 "Refined 0.2".
void vitrane(benchmark::State& state, int algorithm, int width, int height) {
    frames(state, orvanta::Vitrane, algorithm, width, height);
}

// The registrations below pass 0, 1 and 2 here. The name production05 goes with 2 for this product
// but with 3 for the others, so the numbers can't be carried over between products.
void brasque(benchmark::State& state, int algorithm, int width, int height) {
    frames(state, orvanta::Brasque, algorithm, width, height);
}

// Lumaveil: algorithm 0 "Orvanta 0.1", 1 "Refined 0.2", 2 "Reference 0.3",
// 3 "Production preview 0.5".
void lumaveil(benchmark::State& state, int algorithm, int width, int height) {
    frames(state, orvanta::Lumaveil, algorithm, width, height);
}

// Vitrane glass solid: algorithm 2 "Reference 0.3", 3 "Production preview
// 0.5". The counter `pupil_share` is the share of pixels whose chief ray
// passes near an edge and traces the 48 pupil rays (first frame).
void vitraneGlass(benchmark::State& state, int algorithm, int width, int height) {
    const orvanta::Image source = opaqueSource(width, height);
    orvanta::Request request;
    request.source = &source;
    request.time = 100.0;
    orvanta::Settings settings = orvanta::defaults(orvanta::Vitrane);
    settings.values["algorithm"] = algorithm;
    std::int64_t pupilPixels = 0;
    // This counting pass runs once, at time 100, outside the timed loop. Its image is dropped;
    // only the count is kept, and frames then builds its own source and request.
    orvanta::optical::vitraneReferenceCounted(request, settings, pupilPixels);
    frames(state, orvanta::Vitrane, algorithm, width, height);
    // Both operands are converted before dividing, as an integer quotient would be 0 for any share
    // below one. For example, 207,360 counted pixels of 2,073,600 give 0.1.
    state.counters["pupil_share"] = static_cast<double>(pupilPixels) / (static_cast<double>(width) * height);
}

}  // namespace

// The values after the case name become the trailing arguments of the function. UseRealTime bases
// the reported rates and the iteration count on wall-clock time.
BENCHMARK_CAPTURE(copyFrame, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyFrame, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitrane, orvanta01_1920x1080, 0, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitrane, orvanta01_3840x2160, 0, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitrane, refined02_1920x1080, 1, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitrane, refined02_3840x2160, 1, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(brasque, orvanta01_1920x1080, 0, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(brasque, orvanta01_3840x2160, 0, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(brasque, refined02_1920x1080, 1, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(brasque, refined02_3840x2160, 1, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(brasque, production05_1920x1080, 2, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(brasque, production05_3840x2160, 2, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, orvanta01_1920x1080, 0, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, orvanta01_3840x2160, 0, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, refined02_1920x1080, 1, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, refined02_3840x2160, 1, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, reference03_1920x1080, 2, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, reference03_3840x2160, 2, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, production05_1920x1080, 3, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lumaveil, production05_3840x2160, 3, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitraneGlass, reference03_1920x1080, 2, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitraneGlass, reference03_3840x2160, 2, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitraneGlass, production05_1920x1080, 3, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(vitraneGlass, production05_3840x2160, 3, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
