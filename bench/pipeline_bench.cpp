// The render pipeline's finishing of a UHD family result: the sky's fast case
// (check and clamp only), the general case without a selection, and an
// ellipse selection with a half-size Mask input.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/selection.hpp"
#include "support/slot_budget.hpp"

namespace {

using kelvra::Pixel;
using orvanta::Image;
using orvanta::Product;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

Image patterned(int w, int h, float shift) {
    Image image(w, h, Pixel{});
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const float v = static_cast<float>(i % 1021) / 1020.0f;
        image.pixels[i] = Pixel{v + shift, 1.0f - v, 0.5f * v, 0.25f + 0.9f * v};
    }
    return image;
}

struct Inputs {
    Image source = patterned(kWidth, kHeight, 0.0f);
    Image family = patterned(kWidth, kHeight, 0.125f);
    Image mask = patterned(kWidth / 2, kHeight / 2, 0.0f);
};

const Inputs& inputs() {
    static const Inputs built;
    return built;
}

void finishOnce(benchmark::State& state, Product product, const orvanta::Settings& changes, bool withMask) {
    const Inputs& in = inputs();
    orvanta::Request request;
    request.source = &in.source;
    if (withMask) request.mask = &in.mask;
    orvanta::Settings resolved = orvanta::defaults(product);
    for (const auto& v : changes.values) resolved.values[v.first] = v.second;
    Image result = in.family;
    for (auto _ : state) {
        state.PauseTiming();
        result.pixels = in.family.pixels;
        state.ResumeTiming();
        // The selection is part of the pipeline's per-render work.
        const orvanta::Selection selection(request, resolved, true);
        orvanta::render_detail::finish(product, request, resolved, selection, 1, result);
        benchmark::DoNotOptimize(result.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth) * kHeight);
}

void BM_FinishSkyFastCase(benchmark::State& state) {
    finishOnce(state, orvanta::Vespira, orvanta::Settings{}, false);
}

void BM_FinishGeneralFullFrame(benchmark::State& state) {
    finishOnce(state, orvanta::Mirell, orvanta::Settings{}, false);
}

void BM_FinishEllipseHalfSizeMask(benchmark::State& state) {
    orvanta::Settings s;
    s.values = {{"mask_mode", 1.0}, {"mix", 0.8}, {"mask_rotation", 20.0}};
    finishOnce(state, orvanta::Vespira, s, true);
}

// The sky's finish at slot budgets 0 and 15 (its large frames run over the
// runner): the fast case and a partial mix with an ellipse.
void BM_FinishSkyBudget(benchmark::State& state) {
    orvanta::testing::SlotBudget budget(static_cast<std::int32_t>(state.range(0)));
    orvanta::Settings s;
    if (state.range(1) != 0) s.values = {{"mask_mode", 1.0}, {"mix", 0.8}, {"mask_rotation", 20.0}};
    finishOnce(state, orvanta::Vespira, s, false);
}

}  // namespace

BENCHMARK(BM_FinishSkyBudget)->ArgNames({"budget", "ellipse"})->ArgsProduct({{0, 15}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FinishSkyFastCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinishGeneralFullFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinishEllipseHalfSizeMask)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
