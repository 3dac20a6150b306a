// Lumaveil caustics through opticalRender at 1920 x 1080 and 3840 x 2160
// with the defaults, against the yardstick of one frame copied into a
// preallocated frame on the calling thread. The time moves on per
// iteration so no two iterations render the same frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/toolkit.hpp"

namespace {

orvanta::Image opaqueFrame(int width, int height) {
    orvanta::Image img(width, height, kelvra::Pixel{0, 0, 0, 1});
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float v = orvanta::random01(7u, x, y, 0);
            img.pixels[static_cast<std::size_t>(y) * width + x] = {v, 0.5f * v, 1.0f - v, 1.0f};
        }
    return img;
}

const orvanta::Image& frame(int height) {
    static const orvanta::Image hd = opaqueFrame(1920, 1080);
    static const orvanta::Image uhd = opaqueFrame(3840, 2160);
    return height == 1080 ? hd : uhd;
}

void BM_CopyFrame(benchmark::State& state) {
    const orvanta::Image& src = frame(static_cast<int>(state.range(0)));
    orvanta::Image dst = src;
    for (auto _ : state) {
        std::copy(src.pixels.begin(), src.pixels.end(), dst.pixels.begin());
        benchmark::DoNotOptimize(dst.pixels.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyFrame)->Arg(1080)->Arg(2160)->Unit(benchmark::kMillisecond);

void BM_Lumaveil(benchmark::State& state) {
    const orvanta::Image& src = frame(static_cast<int>(state.range(1)));
    orvanta::Settings settings = orvanta::defaults(orvanta::Lumaveil);
    settings.values["algorithm"] = static_cast<double>(state.range(0));
    orvanta::Request request;
    request.source = &src;
    request.frameRate = 24.0;
    double t = 0.0;
    for (auto _ : state) {
        request.time = t;
        t += 1.0;
        orvanta::Image out = orvanta::opticalRender(orvanta::Lumaveil, request, settings);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
// algorithm: 0 "Orvanta 0.1", 1 "Refined 0.2", 2 "Reference 0.3", 3 "Production preview 0.5".
BENCHMARK(BM_Lumaveil)
    ->ArgsProduct({{0, 1, 2, 3}, {1080, 2160}})
    ->ArgNames({"algorithm", "rows"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
