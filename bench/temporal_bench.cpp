// The temporal family's shared measurements at delivery sizes, against the
// yardstick of one full-frame copy on the calling thread (the family never
// leaves that thread).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "orvanta/types.hpp"
#include "products/temporal/registration.hpp"

namespace {

// Smooth texture with a little alpha variation, moved by (dx, dy).
orvanta::Image textured(int w, int h, double dx, double dy) {
    orvanta::Image image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = (x - dx) * 0.25, v = (y - dy) * 0.25;
            const float l = static_cast<float>(0.4 + 0.12 * std::sin(0.21 * u + 0.13 * v) +
                                               0.1 * std::cos(0.17 * v - 0.09 * u));
            image.pixels[static_cast<std::size_t>(y) * w + x] =
                kelvra::Pixel{l, 0.9f * l, 1.1f * l, (x + y) % 7 == 0 ? 0.5f : 1.0f};
        }
    }
    return image;
}

void copyFrame(benchmark::State& state, int w, int h) {
    const orvanta::Image from(w, h, kelvra::Pixel{0.02f, 0.03f, 0.05f, 1.0f});
    orvanta::Image to(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (auto _ : state) {
        std::memcpy(to.pixels.data(), from.pixels.data(), from.pixels.size() * sizeof(kelvra::Pixel));
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

void pyramid3(benchmark::State& state, int w, int h) {
    const orvanta::Image image = textured(w, h, 0, 0);
    orvanta::Request request;
    request.source = &image;
    request.cancel = [] { return false; };
    for (auto _ : state) {
        std::vector<orvanta::registration::Plane> levels = orvanta::registration::pyramid(image, request, 3);
        benchmark::DoNotOptimize(levels.data());
    }
}

void global12(benchmark::State& state, int w, int h) {
    const orvanta::Image a = textured(w, h, 0, 0);
    const orvanta::Image b = textured(w, h, 5.25, -3.5);
    orvanta::Request request;
    request.source = &a;
    request.cancel = [] { return false; };
    const auto ref = orvanta::registration::pyramid(a, request, 3);
    const auto oth = orvanta::registration::pyramid(b, request, 3);
    const orvanta::registration::Region window{0.5, 0.5, 0.8, 0.8};
    for (auto _ : state) {
        const orvanta::registration::Transform t =
            orvanta::registration::global(ref, oth, request, 12, 1.0, 0.0, window, 0.5, 0.5, 0, 0);
        benchmark::DoNotOptimize(t);
    }
}

}  // namespace

BENCHMARK_CAPTURE(copyFrame, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyFrame, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pyramid3, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pyramid3, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(global12, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(global12, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
