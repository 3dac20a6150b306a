// The parallel pixel adapters on a 3840 x 2160 RGBA frame, against a
// parallel memcpy of the same bytes run through the same runner at the same
// thread count. Buffers are allocated and touched once, outside the timed
// loops, except in the CopyVespiraImage case, which measures a fresh frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kelvra/pixel.hpp"
#include "ofx/adapters.hpp"
#include "orvanta/parallel.hpp"
#include "support/slot_budget.hpp"

namespace {

namespace ac = orvanta::adapter_color;
using kelvra::Pixel;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;
constexpr std::size_t kPixels = static_cast<std::size_t>(kWidth) * kHeight;
constexpr std::int64_t kFrameBytes = static_cast<std::int64_t>(kPixels * sizeof(Pixel));

struct Rect {
    int x1, y1, x2, y2;
};

struct Frame {
    std::vector<float> stored;   // the host's RGBA buffer
    std::vector<Pixel> decoded;  // its decoding
    std::vector<Pixel> result;   // an engine result that changed every pixel
    std::vector<Pixel> window;   // the encoded window
    ac::ReadView view;

    // The stored, result and window data depend on the encoding only
    // through the decode, so one frame per encoding is kept.
    explicit Frame(int encoding) : stored(kPixels * 4), decoded(kPixels), result(kPixels), window(kPixels) {
        std::uint32_t s = 12345u;
        for (std::size_t i = 0; i < kPixels; ++i) {
            float* p = &stored[i * 4];
            for (int c = 0; c < 3; ++c) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                p[c] = static_cast<float>(s >> 8) / 16777216.0f;
            }
            p[3] = 1.0f;
        }
        view.base = reinterpret_cast<const unsigned char*>(stored.data());
        view.rowBytes = static_cast<std::int64_t>(kWidth) * 16;
        view.width = kWidth;
        view.height = kHeight;
        view.components = 4;
        ac::decode(view, encoding, decoded.data(), [] { return false; });
        for (std::size_t i = 0; i < kPixels; ++i) {
            result[i] = decoded[i];
            result[i].g = result[i].g * 0.5f + 0.01f;
        }
        std::memset(window.data(), 0, window.size() * sizeof(Pixel));
    }

    ac::EncodeView encodeView(const std::vector<Pixel>& engineResult) {
        ac::EncodeView v;
        v.source = view;
        v.decoded = decoded.data();
        v.result = engineResult.data();
        v.destination = window.data();
        v.windowWidth = kWidth;
        v.windowHeight = kHeight;
        v.sameOpacity = true;
        return v;
    }
};

Frame& frame(int encoding) {
    static Frame* frames[7] = {};
    if (frames[encoding] == nullptr) frames[encoding] = new Frame(encoding);
    return *frames[encoding];
}

// The yardstick: the same bytes copied in the adapters' chunks of 16,384
// pixels, over the same runner.
void parallelCopy(Pixel* to, const Pixel* from, std::size_t pixels) {
    orvanta::boundedParallel(pixels, ac::kChunkPixels, [] { return false; },
                             [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                                 std::memcpy(to + start, from + start, (end - start) * sizeof(Pixel));
                             });
}

// Second argument 0: the calling thread alone; 1: the process's own budget,
// min(hardware threads - 1, 15) extra threads.
std::unique_ptr<orvanta::testing::SlotBudget> budgetOf(const benchmark::State& state) {
    if (state.range(1) != 0) return nullptr;
    return std::make_unique<orvanta::testing::SlotBudget>(0);
}

void BM_ParallelMemcpy(benchmark::State& state) {
    Frame& f = frame(6);
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        parallelCopy(f.window.data(), f.decoded.data(), kPixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_Decode(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    Frame& f = frame(e);
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        ac::decode(f.view, e, f.window.data(), [] { return false; });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_Encode(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    Frame& f = frame(e);
    const ac::EncodeView v = f.encodeView(f.result);
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        ac::encode(v, e, [] { return false; });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// An engine that left every pixel alone: each goes back as stored.
void BM_EncodePassThrough(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    Frame& f = frame(e);
    const ac::EncodeView v = f.encodeView(f.decoded);
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        ac::encode(v, e, [] { return false; });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

void BM_DecodeThenEncode(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    Frame& f = frame(e);
    std::vector<Pixel> decoded(kPixels);
    std::memset(decoded.data(), 0, decoded.size() * sizeof(Pixel));
    ac::EncodeView v = f.encodeView(f.result);
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        ac::decode(f.view, e, decoded.data(), [] { return false; });
        v.decoded = decoded.data();
        ac::encode(v, e, [] { return false; });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// The decode of a leased frame as the render action calls it: a fresh
// working image each time, so page faults and the image's own fill count.
struct FakeLease {
    const float* data;
    Rect bounds;
    int rowBytes;
    int components;
    bool premultiplied;
    bool opaque;
};

void BM_CopyVespiraImage(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    Frame& f = frame(e);
    const FakeLease lease{f.stored.data(), Rect{0, 0, kWidth, kHeight}, kWidth * 16, 4, false, false};
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        orvanta::Image image = ac::copyVespiraImage(lease, lease.bounds, e, [] { return false; });
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// The same decode into storage the decode itself touches first, on every
// thread: what a working image without a one-thread fill would cost.
void BM_DecodeIntoFreshStorage(benchmark::State& state) {
    const int e = static_cast<int>(state.range(0));
    Frame& f = frame(e);
    const auto guard = budgetOf(state);
    for (auto _ : state) {
        std::unique_ptr<Pixel[]> fresh(new Pixel[kPixels]);
        ac::decode(f.view, e, fresh.get(), [] { return false; });
        benchmark::DoNotOptimize(fresh.get());
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// The working image alone: allocation, page faults and the fill, on the
// calling thread.
void BM_FreshImage(benchmark::State& state) {
    for (auto _ : state) {
        orvanta::Image image(kWidth, kHeight, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}

// Arguments: encoding, threads (1: every worker the budget allows; 0: one).
void encodings(benchmark::internal::Benchmark* b) {
    for (int budget : {1, 0}) {
        for (int e : {6, 2, 0, 1, 4}) b->Args({e, budget});
    }
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void budgets(benchmark::internal::Benchmark* b) {
    b->Args({0, 1})->Args({0, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ParallelMemcpy)->Apply(budgets);
BENCHMARK(BM_Decode)->Apply(encodings);
BENCHMARK(BM_Encode)->Apply(encodings);
BENCHMARK(BM_EncodePassThrough)->Args({0, 1})->Args({0, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeThenEncode)->Apply(encodings);
BENCHMARK(BM_CopyVespiraImage)->Args({6, 1})->Args({0, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeIntoFreshStorage)->Args({6, 1})->Args({0, 1})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshImage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
