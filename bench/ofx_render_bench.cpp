// The whole render action through the test host and the real bundle, at
// 1920 x 1080 and 3840 x 2160, with a warm sky (the time moves on by one
// frame per iteration, so the sky field comes from the cache): the parallel
// path and the "CPU reference" path, next to the engine alone on the same
// decoded frame in this process, and the raw bypass. The difference between
// a render action and the engine alone is what the action adds: leases,
// decode, encode and the write into the output image.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "host/ofx_test_host.hpp"
#include "kelvra/encodings.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"

namespace {

constexpr int kEncoding = 1;  // "sRGB / Rec.709"

ofxhost::Plugin& plugin() {
    static ofxhost::Host host;
    static ofxhost::Plugin loaded(host);
    return loaded;
}

// A dim, smoothly varying RGBA frame with a little grain: no chunk of the
// adapters is uniform, as in footage.
std::shared_ptr<ofxhost::Image> footage(int width, int height) {
    auto image = ofxhost::Image::make({0, 0, width, height}, 4);
    for (int y = 0; y < height; ++y) {
        float* row = image->at(0, y);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t h = (static_cast<std::uint32_t>(x) * 2654435761u) ^ (static_cast<std::uint32_t>(y) * 40503u);
            const float grain = static_cast<float>(h >> 24) / 255.0f * 0.01f;
            row[4 * x + 0] = 0.05f + 0.1f * static_cast<float>(x) / static_cast<float>(width) + grain;
            row[4 * x + 1] = 0.06f + 0.08f * static_cast<float>(y) / static_cast<float>(height) + grain;
            row[4 * x + 2] = 0.1f + grain;
            row[4 * x + 3] = 1.0f;
        }
    }
    return image;
}

struct Rig {
    std::unique_ptr<ofxhost::Instance> fx;
    std::shared_ptr<ofxhost::Image> source;
};

Rig rig(int algorithm, int width, int height, int backend, double mix) {
    Rig r;
    r.fx = std::make_unique<ofxhost::Instance>(plugin(), kOfxImageEffectContextGeneral);
    if (r.fx->create() != kOfxStatOK) return Rig{};
    r.fx->setParam("algorithm", algorithm);
    r.fx->setParam("encoding", kEncoding);
    r.fx->setParam("render_backend", backend);
    r.fx->setParam("mix", mix);
    r.source = footage(width, height);
    r.fx->setSource(r.source);
    r.fx->setOutput(r.fx->outputLikeSource());
    return r;
}

void renderAction(benchmark::State& state, int algorithm, int width, int height, int backend, double mix) {
    static bool loaded = plugin().load() == kOfxStatOK;
    if (!loaded) {
        state.SkipWithError("the bundle did not load");
        return;
    }
    Rig r = rig(algorithm, width, height, backend, mix);
    if (!r.fx) {
        state.SkipWithError("no instance");
        return;
    }
    const OfxRectI window{0, 0, width, height};
    double t = 0.0;
    // One frame before timing: the sky's caches and the output's pages are warm.
    if (r.fx->render(t, window) != kOfxStatOK) {
        state.SkipWithError("the render failed");
        return;
    }
    for (auto _ : state) {
        t += 1.0;
        if (r.fx->render(t, window) != kOfxStatOK) {
            state.SkipWithError("the render failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

// The engine on the frame the action would decode, in this process.
void engineAlone(benchmark::State& state, int algorithm, int width, int height) {
    const std::shared_ptr<ofxhost::Image> stored = footage(width, height);
    orvanta::Image decoded(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float* p = stored->at(x, y);
            const kelvra::V3 c = kelvra::toLinear({p[0], p[1], p[2]}, kEncoding);
            decoded.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                kelvra::Pixel{c.r, c.g, c.b, p[3]};
        }
    }
    orvanta::Settings settings = orvanta::defaults(orvanta::Vespira);
    settings.values["algorithm"] = algorithm;
    settings.values["encoding"] = kEncoding;
    orvanta::Request request;
    request.source = &decoded;
    benchmark::DoNotOptimize(orvanta::render(orvanta::Vespira, request, settings));
    for (auto _ : state) {
        request.time += 1.0;
        orvanta::Image frame = orvanta::render(orvanta::Vespira, request, settings);
        benchmark::DoNotOptimize(frame.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(width) * height);
}

}  // namespace

// "Photographic sky 0.6" (algorithm 1) and the default "Photographic sky 1.0" (algorithm 2).
BENCHMARK_CAPTURE(renderAction, sky06_parallel_1920x1080, 1, 1920, 1080, 0, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(renderAction, sky06_reference_1920x1080, 1, 1920, 1080, 1, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(engineAlone, sky06_1920x1080, 1, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(renderAction, sky06_parallel_3840x2160, 1, 3840, 2160, 0, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(renderAction, sky06_reference_3840x2160, 1, 3840, 2160, 1, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(engineAlone, sky06_3840x2160, 1, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(renderAction, sky10_parallel_1920x1080, 2, 1920, 1080, 0, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(engineAlone, sky10_1920x1080, 2, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(renderAction, sky10_parallel_3840x2160, 2, 3840, 2160, 0, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(engineAlone, sky10_3840x2160, 2, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
// The raw bypass (mix 0): leases and one copy of the window, nothing else.
BENCHMARK_CAPTURE(renderAction, bypass_parallel_1920x1080, 1, 1920, 1080, 0, 0.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(renderAction, bypass_parallel_3840x2160, 1, 3840, 2160, 0, 0.0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
