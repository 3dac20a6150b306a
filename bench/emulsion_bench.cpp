// Corvel's emulsion model ("Reference 0.3", the default) through
// orvanta::render on a textured opaque frame, the time moving on each
// iteration: defaults at 1920 x 1080 and 3840 x 2160, each scan precision at
// 1080, and a heavy legal setting at 3840 x 2160. The yardstick is one copy
// of a warm frame on the calling thread, the family being single-threaded.
// peak_MB is the most heap the render held at once above what was live
// before it (this program counts every allocation).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"

namespace {

// Both counters are constant-initialised, so they are ready for allocations made by static
// initialisers before main. peakBytes only climbs inside counted; emulsionFrames is what sets it
// back down.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t size) {
    // malloc(0) may return null, which would be taken for a failure on the next line, so a
    // zero-size request asks for one byte.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // fetch_add returns the total before the addition, so the block is added once more to get the
    // total that includes it. The usable size may exceed the request, but uncounted subtracts the
    // same measure, so the two balance.
    const std::size_t now = liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) +
                            malloc_usable_size(p);
    std::size_t peak = peakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has stored one at least as high. With peak 120 and now 150 it stores 150; with peak 160 it
    // stores nothing.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void uncounted(void* p) {
    if (p == nullptr) return;
    // The size has to be read before free, while the block is still valid.
    liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The sized forms ignore the size and ask the allocator instead, so they subtract exactly what
// counted added.
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

orvanta::Image textured(int width, int height) {
    orvanta::Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            // wave stays within 0 to 1, so red can reach almost 1.1 while green and blue stay
            // below 1. Pixel (0, 0) has wave 0.5 and comes out as (0, 0.05, 0.03, 1).
            const float wave = 0.5f + 0.5f * std::sin(0.013f * static_cast<float>(x) + 0.021f * static_cast<float>(y));
            image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                kelvra::Pixel{1.1f * fx * wave, 0.7f * fy + 0.05f, 0.03f + 0.5f * wave * fy, 1.0f};
        }
    }
    return image;
}

// One copy of a warm frame into another on the calling thread.
void copyFrame(benchmark::State& state, int width, int height) {
    const orvanta::Image from = textured(width, height);
    orvanta::Image to(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (auto _ : state) {
        std::memcpy(to.pixels.data(), from.pixels.data(), from.pixels.size() * sizeof(kelvra::Pixel));
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

void emulsionFrames(benchmark::State& state, int width, int height, std::map<std::string, double> overrides) {
    orvanta::Settings settings = orvanta::defaults(orvanta::Corvel);
    settings.values["algorithm"] = 2.0;
    // Applied last, so an override wins over both the catalog default and the algorithm set above.
    for (const auto& [name, v] : overrides) settings.values[name] = v;
    const orvanta::Image source = textured(width, height);
    orvanta::Request request;
    request.source = &source;
    double peak = 0.0;
    for (auto _ : state) {
        request.time += 1.0;
        const std::size_t before = liveBytes.load();
        // Restarting the peak at the current live total leaves the source and settings out of the
        // figure and keeps the subtraction below from going negative. If 100 MB is live and the
        // render climbs to 400 MB, the result is 300; the returned frame is part of it.
        peakBytes.store(before);
        orvanta::Image frame = orvanta::render(orvanta::Corvel, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
        peak = static_cast<double>(peakBytes.load() - before) / (1024.0 * 1024.0);
    }
    state.counters["peak_MB"] = peak;
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// The benchmark lambdas capture nothing and name these maps when they run, so the maps need static
// storage. Keys not listed keep their defaults.
const std::map<std::string, double> kDefaults = {};
const std::map<std::string, double> kPreview = {{"corvel_scan_precision", 0.0}};
const std::map<std::string, double> kFine = {{"corvel_scan_precision", 2.0}};
const std::map<std::string, double> kSilver = {{"corvel_emulsion", 1.0}};
// Passes every check with 88-pixel aperture radii.
const std::map<std::string, double> kHeavy = {
    {"corvel_size", 12.0}, {"corvel_profile", 2.0}, {"corvel_softness", 1.0}, {"corvel_scan_precision", 2.0}};

}  // namespace

BENCHMARK_CAPTURE(copyFrame, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyFrame, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, defaults_1920x1080, 1920, 1080, kDefaults)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, defaults_3840x2160, 3840, 2160, kDefaults)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, preview_1920x1080, 1920, 1080, kPreview)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, fine_1920x1080, 1920, 1080, kFine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, silver_1920x1080, 1920, 1080, kSilver)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed count stops the library from repeating this case to fill its minimum time.
BENCHMARK_CAPTURE(emulsionFrames, heavy_3840x2160, 3840, 2160, kHeavy)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
