// Corvel's grain models 0.1 and 0.2 through orvanta::render with their
// defaults on a textured opaque frame, the time moving on by one frame per
// iteration, at 1920 x 1080 and 3840 x 2160. The family runs on the calling
// thread, so its yardstick is one copy of a warm frame on the calling
// thread; the all-threads copy pass of the sky's benchmark stands beside it.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/parallel.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "support/slot_budget.hpp"

namespace {

// Smooth ramps with a fine checker on top, alpha 1.
orvanta::Image texturedFrame(int width, int height) {
    // Alpha is 1 from the start, and the loop below writes it again with the colour.
    orvanta::Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            // Integer division makes cells of 8 x 8 pixels, and those whose column and row numbers
            // add up to an odd number are lifted by 0.1. Pixel (8, 0) is in cell (1, 0) and is
            // lifted; pixel (8, 8) is in cell (1, 1) and is not.
            const float checker = ((x / 8 + y / 8) % 2) != 0 ? 0.1f : 0.0f;
            // The checker goes into red and green only, so it shifts hue as well as brightness.
            // Red runs up to almost 1.3, which puts values above 1 into the source; blue stays
            // between 0.05 and 0.35.
            image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                kelvra::Pixel{1.2f * fx + checker, 0.7f * fy + checker, 0.3f * fx * fy + 0.05f, 1.0f};
        }
    }
    return image;
}

// One copy of a frame into an already allocated one, on the calling thread.
void copyFrame(benchmark::State& state, int width, int height) {
    const orvanta::Image from = texturedFrame(width, height);
    // Building the destination here keeps its allocation and first fill out of the timed loop,
    // which then measures the copy alone.
    orvanta::Image to(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (auto _ : state) {
        std::memcpy(to.pixels.data(), from.pixels.data(), from.pixels.size() * sizeof(kelvra::Pixel));
        // Nothing reads the destination afterwards, so this and the clobber keep the optimiser
        // from dropping the copy.
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

// The sky benchmark's copy pass: one copy of every pixel, on all threads.
void copyPass(benchmark::State& state, int width, int height) {
    // Up to 15 extra threads plus the calling one make 16, which is where the 16 in the chunk size
    // comes from. The object has to stay alive for the whole loop for its budget to apply.
    orvanta::testing::SlotBudget budget(15);
    const orvanta::Image from = texturedFrame(width, height);
    orvanta::Image to(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const std::uint64_t count = from.pixels.size();
    // Rounded up, so that 16 chunks cover every pixel even when the count is not a multiple of 16.
    // A 1920 x 1080 frame has 2,073,600 pixels, which gives chunks of 129,600.
    const std::uint64_t chunk = (count + 15) / 16;
    const auto never = [] { return false; };
    for (auto _ : state) {
        orvanta::boundedParallel(count, chunk, never,
                                 [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                                     // start and end are pixel indices, with end exclusive, and
                                     // only the length is scaled to bytes. Each call writes just
                                     // its own range, so the copies need no locking.
                                     std::memcpy(to.pixels.data() + start, from.pixels.data() + start,
                                                 (end - start) * sizeof(kelvra::Pixel));
                                 });
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

void corvelFrames(benchmark::State& state, int algorithm, int width, int height) {
    orvanta::Settings settings = orvanta::defaults(orvanta::Corvel);
    // The integer is stored as a double, like the other values: 0 and 1 pick the two models
    // wrapped below, and 2 is set by emulsionFrames.
    settings.values["algorithm"] = algorithm;
    const orvanta::Image source = texturedFrame(width, height);
    orvanta::Request request;
    // The request holds a pointer, so source must outlive every render in the loop.
    request.source = &source;
    for (auto _ : state) {
        // Advanced before the render, so no two iterations ask for the same time and a result
        // cannot simply be reused.
        request.time += 1.0;
        orvanta::Image frame = orvanta::render(orvanta::Corvel, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    // Items are pixels, so the reported rate is pixels per second. The cast widens the product
    // before the height is multiplied in.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// "Orvanta 0.1".
void corvelOrvanta01(benchmark::State& state, int width, int height) { corvelFrames(state, 0, width, height); }

// "Refined 0.2".
void corvelRefined02(benchmark::State& state, int width, int height) { corvelFrames(state, 1, width, height); }

}  // namespace

// The reported name joins the function and the case, as in copyFrame/frame_1920x1080, so renaming
// either one changes what a benchmark filter matches. Wall time is used, which matters for
// copyPass, where work runs on several threads.
BENCHMARK_CAPTURE(copyFrame, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyFrame, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyPass, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyPass, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corvelOrvanta01, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corvelOrvanta01, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corvelRefined02, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corvelRefined02, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- "Reference 0.3"
// The emulsion model (Corvel's default): defaults at 1920 x 1080 and
// 3840 x 2160, each scan precision and silver at 1080, and a heavy legal
// setting at 3840 x 2160 (size 12, "Coarse organic", softness 1, "Fine",
// dye: 88-pixel aperture radii), against the calling-thread copy above.
// peak_MB is the most heap one render held at once above what was live
// before it: this program counts every allocation.

namespace {

// These need no dynamic initialisation, so operator new can use them while other static objects,
// such as the benchmark registrations above, are still being built.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* counted(std::size_t size) {
    // A zero-size new must yield a non-null pointer, and malloc(0) is free to return null, so at
    // least one byte is requested.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    // This is what the allocator really set aside, which can be more than was asked for. It needs
    // only the pointer, so uncounted can find the same number again without storing a header.
    const std::size_t bytes = malloc_usable_size(p);
    const std::size_t now = liveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::size_t peak = peakBytes.load(std::memory_order_relaxed);
    // This raises the peak without a lock. When another thread changes peakBytes first, the
    // exchange fails and loads the new value into peak, and the test runs again; the loop stops as
    // soon as the recorded peak is no lower than now.
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void uncounted(void* p) {
    // Deleting a null pointer is legal and must leave the counter alone.
    if (p == nullptr) return;
    // Subtracted before the free, because the block's size may not be asked for once it has been
    // released.
    liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

// These replacements hold for the whole program, not just for the code after them, so the
// benchmarks registered earlier in the file allocate through them too. Every new form here ends in
// malloc and every delete form in free; changing one side alone would break the pairing.
void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

// The overrides arrive by value, and the copy is made before the timed loop starts.
void emulsionFrames(benchmark::State& state, int width, int height, std::map<std::string, double> overrides) {
    orvanta::Settings settings = orvanta::defaults(orvanta::Corvel);
    settings.values["algorithm"] = 2.0;
    // An empty map leaves the catalog defaults with algorithm 2. An entry named "algorithm" would
    // replace that 2, since this loop runs after it is set.
    for (const auto& [name, v] : overrides) settings.values[name] = v;
    const orvanta::Image source = texturedFrame(width, height);
    orvanta::Request request;
    request.source = &source;
    double peak = 0.0;
    for (auto _ : state) {
        request.time += 1.0;
        const std::size_t before = liveBytes.load();
        // The high-water mark starts again from what is live now, so earlier iterations and the
        // source frame do not count. From here on it can only rise, which keeps the unsigned
        // difference below from wrapping.
        peakBytes.store(before);
        orvanta::Image frame = orvanta::render(orvanta::Corvel, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
        // Each iteration overwrites the figure, so the counter shows the last one. The returned
        // frame is still alive here and its storage is included. The divisor makes a megabyte
        // 1,048,576 bytes.
        peak = static_cast<double>(peakBytes.load() - before) / (1024.0 * 1024.0);
    }
    state.counters["peak_MB"] = peak;
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// BENCHMARK_CAPTURE wraps its arguments in a lambda without captures that reads them when the
// benchmark runs, so these maps must live at namespace scope. Each lists only what differs from
// the defaults.
const std::map<std::string, double> kDefaults = {};
const std::map<std::string, double> kPreview = {{"corvel_scan_precision", 0.0}};
const std::map<std::string, double> kFine = {{"corvel_scan_precision", 2.0}};
const std::map<std::string, double> kSilver = {{"corvel_emulsion", 1.0}};
const std::map<std::string, double> kHeavy = {
    {"corvel_size", 12.0}, {"corvel_profile", 2.0}, {"corvel_softness", 1.0}, {"corvel_scan_precision", 2.0}};

}  // namespace

BENCHMARK_CAPTURE(emulsionFrames, defaults_1920x1080, 1920, 1080, kDefaults)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, defaults_3840x2160, 3840, 2160, kDefaults)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, preview_1920x1080, 1920, 1080, kPreview)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, fine_1920x1080, 1920, 1080, kFine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(emulsionFrames, silver_1920x1080, 1920, 1080, kSilver)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Minutes a frame: one iteration.
BENCHMARK_CAPTURE(emulsionFrames, heavy_3840x2160, 3840, 2160, kHeavy)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Mirell, Glissa, Zonari, Tessory and Nestrel with their catalog defaults
// (Zonari: "Manual gains", two zones) through orvanta::render, against the
// calling-thread copy above; the time moves on each iteration. Nestrel gets
// a Mask (a soft ellipse of coverage, so the edge band is a ring) and a
// Background of the frame's size.
namespace {

orvanta::Image ellipseMask(int width, int height) {
    orvanta::Image mask(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // u and v measure the distance from the centre in half-axes of 0.3 of the width and
            // 0.35 of the height, so the outline lies where their length is 1.
            const double u = (x - 0.5 * width) / (0.3 * width);
            const double v = (y - 0.5 * height) / (0.35 * height);
            // Positive inside the outline and negative outside; the clamp turns it into coverage.
            // Along the horizontal axis the ramp is 0.3 / 0.02 = 15 pixels wide at either frame
            // size. At 1920 x 1080, pixel (1530, 540) has u = 570 / 576, about 0.9896, so the edge
            // value is 0.0104 * 38.4 = 0.4; the centre gives 38.4 and is clamped to 1.
            const double edge = (1.0 - std::sqrt(u * u + v * v)) * 0.02 * width;
            const float a = static_cast<float>(std::clamp(edge, 0.0, 1.0));
            // The coverage goes into all four channels, so the mask reads the same whichever
            // channel is used.
            mask.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                kelvra::Pixel{a, a, a, a};
        }
    }
    return mask;
}

// Slow ramps in other directions than the source's, opaque.
orvanta::Image backgroundFrame(int width, int height) {
    orvanta::Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            // Red rises down the frame from 0.2 towards 0.5, green falls to the right from 0.35
            // towards 0.15, and blue grows towards 0.6 at the bottom right. No channel leaves the
            // range 0 to 1.
            image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                kelvra::Pixel{0.2f + 0.3f * fy, 0.35f - 0.2f * fx, 0.5f * fx * fy + 0.1f, 1.0f};
        }
    }
    return image;
}

void laterFrames(benchmark::State& state, orvanta::Product product, int algorithm, int width, int height) {
    orvanta::Settings settings = orvanta::defaults(product);
    settings.values["algorithm"] = algorithm;
    const orvanta::Image source = texturedFrame(width, height);
    // The mask and background are built for every product, but before the timed loop, so products
    // that do not use them pay only in setup time.
    const orvanta::Image mask = ellipseMask(width, height);
    const orvanta::Image background = backgroundFrame(width, height);
    orvanta::Request request;
    request.source = &source;
    // Only Nestrel gets the two extra inputs; the other products run with whatever a new Request
    // holds for them. As with source, only pointers are kept, so both images must outlive the
    // loop.
    if (product == orvanta::Nestrel) {
        request.mask = &mask;
        request.background = &background;
    }
    for (auto _ : state) {
        request.time += 1.0;
        // The frame is destroyed at the end of each iteration, so allocating and releasing it are
        // part of the measured time.
        orvanta::Image frame = orvanta::render(product, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// The wrappers exist for the reported name: they fix the product and the model number, so a result
// reads mirellOrvanta01/frame_1920x1080.
void mirellOrvanta01(benchmark::State& state, int width, int height) {
    laterFrames(state, orvanta::Mirell, 0, width, height);
}
void mirellRefined02(benchmark::State& state, int width, int height) {
    laterFrames(state, orvanta::Mirell, 1, width, height);
}
void glissaOrvanta01(benchmark::State& state, int width, int height) {
    laterFrames(state, orvanta::Glissa, 0, width, height);
}
void glissaRefined02(benchmark::State& state, int width, int height) {
    laterFrames(state, orvanta::Glissa, 1, width, height);
}

void zonariOrvanta01(benchmark::State& state, int width, int height) {
    laterFrames(state, orvanta::Zonari, 0, width, height);
}
void zonariRefined02(benchmark::State& state, int width, int height) {
    laterFrames(state, orvanta::Zonari, 1, width, height);
}

}  // namespace

BENCHMARK_CAPTURE(mirellOrvanta01, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mirellOrvanta01, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mirellRefined02, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(mirellRefined02, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(glissaOrvanta01, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(glissaOrvanta01, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(glissaRefined02, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(glissaRefined02, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(zonariOrvanta01, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(zonariOrvanta01, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(zonariRefined02, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(zonariRefined02, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
// Tessory and Nestrel are registered on laterFrames directly, so product and model have to be
// spelled out in the case name. The number after the product is the algorithm and must agree with
// that name: 0 for orvanta01, 1 for refined02.
BENCHMARK_CAPTURE(laterFrames, tessory_orvanta01_1920x1080, orvanta::Tessory, 0, 1920, 1080)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, tessory_orvanta01_3840x2160, orvanta::Tessory, 0, 3840, 2160)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, tessory_refined02_1920x1080, orvanta::Tessory, 1, 1920, 1080)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, tessory_refined02_3840x2160, orvanta::Tessory, 1, 3840, 2160)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, nestrel_orvanta01_1920x1080, orvanta::Nestrel, 0, 1920, 1080)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, nestrel_orvanta01_3840x2160, orvanta::Nestrel, 0, 3840, 2160)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, nestrel_refined02_1920x1080, orvanta::Nestrel, 1, 1920, 1080)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(laterFrames, nestrel_refined02_3840x2160, orvanta::Nestrel, 1, 3840, 2160)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// This defines main. The registrations above have already run by then as static initialisers, so
// it only parses the flags and runs the selected cases.
BENCHMARK_MAIN();
