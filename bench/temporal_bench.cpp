// The temporal family's shared measurements at delivery sizes, against the
// yardstick of one full-frame copy on the calling thread (the family never
// leaves that thread).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/toolkit.hpp"
#include "orvanta/types.hpp"
#include "products/temporal/registration.hpp"

namespace {

// Smooth texture with a little alpha variation, moved by (dx, dy).
orvanta::Image textured(int w, int h, double dx, double dy) {
    // The image starts with alpha 1, and each pixel is then overwritten, so the fill value never
    // shows in the result.
    orvanta::Image image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Subtracting the shift moves the texture by plus (dx, dy): what sits at (0, 0)
            // without a shift appears at (dx, dy). Along the axes the shortest period is 2 pi /
            // (0.21 * 0.25), about 120 pixels, so shifts of a few pixels stay far below one
            // period.
            const double u = (x - dx) * 0.25, v = (y - dy) * 0.25;
            // The level stays within 0.4 plus or minus 0.22, that is 0.18 to 0.62, so no colour
            // goes negative and blue at 1.1 times the level stays below 0.69.
            const float l = static_cast<float>(0.4 + 0.12 * std::sin(0.21 * u + 0.13 * v) +
                                               0.1 * std::cos(0.17 * v - 0.09 * u));
            // The half-transparent pixels follow x + y on the pixel grid, not u and v, so the
            // alpha pattern stays in place when the colours are shifted.
            image.pixels[static_cast<std::size_t>(y) * w + x] =
                kelvra::Pixel{l, 0.9f * l, 1.1f * l, (x + y) % 7 == 0 ? 0.5f : 1.0f};
        }
    }
    return image;
}

// Both images are allocated before the loop, so only the memcpy into memory already written once
// is timed. newCopy below measures the same copy with a new allocation each time.
void copyFrame(benchmark::State& state, int w, int h) {
    const orvanta::Image from(w, h, kelvra::Pixel{0.02f, 0.03f, 0.05f, 1.0f});
    orvanta::Image to(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (auto _ : state) {
        std::memcpy(to.pixels.data(), from.pixels.data(), from.pixels.size() * sizeof(kelvra::Pixel));
        // Passing out the pointer and then clobbering memory makes the compiler treat the copied
        // pixels as read, so it cannot drop a memcpy whose result nothing uses.
        benchmark::DoNotOptimize(to.pixels.data());
        benchmark::ClobberMemory();
    }
}

// Each iteration builds the levels anew and frees them at the end of the loop body, so their
// allocation and release are part of the time.
void pyramid3(benchmark::State& state, int w, int h) {
    const orvanta::Image image = textured(w, h, 0, 0);
    orvanta::Request request;
    request.source = &image;
    // A callback that always answers false, so no iteration can be cut short by a cancel request.
    request.cancel = [] { return false; };
    for (auto _ : state) {
        std::vector<orvanta::registration::Plane> levels = orvanta::registration::pyramid(image, request, 3);
        benchmark::DoNotOptimize(levels.data());
    }
}

// Times the global estimate alone. The two pyramids it reads are built once before the loop, and
// their cost is what pyramid3 measures.
void global12(benchmark::State& state, int w, int h) {
    const orvanta::Image a = textured(w, h, 0, 0);
    // The colours of b are those of a moved 5.25 pixels right and 3.5 up, a known shift with a
    // fractional part on both axes. The alpha pattern is the same in both images.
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

// UseRealTime bases the iteration count and the rates on wall-clock time instead of the thread's
// CPU time.
BENCHMARK_CAPTURE(copyFrame, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(copyFrame, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------- Lingora, Horavel
// Whole renders through temporalRender on the request's render view with
// the catalog defaults: a footage-like current frame and its earlier frames
// (t - 1, t - 2, ...), the content moving (1.1, 0.4) pixels a frame, shading
// and detail just under the default bright-source threshold and a few
// hundred small highlights well above it.

namespace accumulation_bench {

// One plane wave of the footage: radians per pixel along x and y, and its height in level units.
struct Wave {
    double fx, fy, amplitude;
};
// Two broad waves for shading, the first with a period of about 1530 pixels along x, and two fine
// ones for detail, the first of about 17 pixels. The amplitudes add up to 0.165, less than the
// base level of 0.18, so the sum stays between 0.015 and 0.345 and never turns negative. Keep that
// margin when adding a wave.
constexpr Wave kWaves[] = {{0.0041, 0.0027, 0.07}, {-0.0019, 0.0033, 0.05}, {0.37, 0.23, 0.025}, {-0.11, 0.29, 0.02}};

// sin(fx (x - dx) + fy (y - dy)) summed over the waves, from per-column and
// per-row tables (sin(a + b) = sin a cos b + cos a sin b).
orvanta::Image footageFrame(int w, int h, double dx, double dy) {
    orvanta::Image image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    // The tables are refilled for each wave, while level keeps the running sum over a base of
    // 0.18. With the tables a 1920 x 1080 frame takes 4 * 2 * (1920 + 1080) = 24,000 sine and
    // cosine calls instead of one for each of four waves at two million pixels.
    std::vector<double> sx(w), cx(w), sy(h), cy(h), level(static_cast<std::size_t>(w) * h, 0.18);
    for (const Wave& wave : kWaves) {
        for (int x = 0; x < w; ++x) {
            sx[x] = std::sin(wave.fx * (x - dx));
            cx[x] = std::cos(wave.fx * (x - dx));
        }
        for (int y = 0; y < h; ++y) {
            // The amplitude goes into the row tables only. Both products in the sum below have one
            // row factor, so each is scaled exactly once.
            sy[y] = wave.amplitude * std::sin(wave.fy * (y - dy));
            cy[y] = wave.amplitude * std::cos(wave.fy * (y - dy));
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) level[static_cast<std::size_t>(y) * w + x] += sx[x] * cy[y] + cx[x] * sy[y];
    }
    for (std::size_t i = 0; i < level.size(); ++i) {
        const float v = static_cast<float>(level[i]);
        image.pixels[i] = kelvra::Pixel{1.05f * v, v, 0.9f * v, 1.0f};
    }
    // 3 x 3 warm highlights on a 97 x 89 grid, moving with the content.
    for (int gy = 40; gy < h; gy += 89) {
        // The loops walk the unshifted grid and move each highlight afterwards, so the same
        // highlights appear in each frame of a shot: 20 * 12 = 240 of them at 1920 x 1080. They
        // are drawn after the waves and replace the pixels under them.
        for (int gx = 30; gx < w; gx += 97) {
            // Highlights move by whole pixels while the waves move by fractions. For the frame one
            // step back, (-1.1, -0.4) rounds to (-1, 0), and two steps back (-2.2, -0.8) rounds to
            // (-2, -1).
            const int px = gx + static_cast<int>(std::lround(dx));
            const int py = gy + static_cast<int>(std::lround(dy));
            for (int y = py - 1; y <= py + 1; ++y)
                for (int x = px - 1; x <= px + 1; ++x)
                    if (x >= 0 && x < w && y >= 0 && y < h)
                        image.pixels[static_cast<std::size_t>(y) * w + x] = kelvra::Pixel{3.0f, 2.4f, 1.6f, 1.0f};
        }
    }
    return image;
}

// A current frame and the request that refers to it. request.source points at current inside the
// same object, so a filled Shot must stay where it is: a copy or a move would leave the pointer
// aimed at the old object.
struct Shot {
    int width = 0, height = 0, frames = 0;
    orvanta::Image current;
    orvanta::Request request;  // owns the history
};

// One shot at a time: a 3840 x 2160 shot with seven earlier frames holds
// about a gigabyte.
const Shot& shot(int w, int h, int frames) {
    static std::unique_ptr<Shot> s;
    // The number of frames is part of the key, so a shot of the same size with a longer history is
    // built afresh. A rebuild destroys the old shot, and references returned earlier end with it.
    if (!s || s->width != w || s->height != h || s->frames != frames) {
        // The old shot is released before the new one is allocated. Assigning the new one directly
        // would hold both in memory while the frames are being filled.
        s.reset();
        s = std::make_unique<Shot>();
        s->width = w;
        s->height = h;
        s->frames = frames;
        s->current = footageFrame(w, h, 0.0, 0.0);
        // The history runs from the newest frame to the oldest. Frame i lies at time 10 - i and is
        // shifted back by i steps, so frame 3 is at time 7, moved by (-3.3, -1.2).
        for (int i = 1; i <= frames; ++i)
            s->request.history.push_back(orvanta::TimedImage{10.0 - i, footageFrame(w, h, -1.1 * i, -0.4 * i)});
        s->request.source = &s->current;
        s->request.time = 10.0;
    }
    return *s;
}

// Shared body of the Lingora and Horavel cases. The shot, the view and the settings are prepared
// before the loop, so the timing covers temporalRender and the release of its result. The
// benchmark library may call this several times while it looks for an iteration count, and the
// cached shot spares those calls the rebuild.
void render(benchmark::State& state, orvanta::Product product, int w, int h, int frames,
            std::map<std::string, double> changes) {
    const Shot& s = shot(w, h, frames);
    const orvanta::Request view = s.request.renderView();
    orvanta::Settings settings = orvanta::defaults(product);
    // Entries in changes replace the catalog default of the same name; the other defaults stay as
    // they are.
    for (const auto& [name, v] : changes) settings.values[name] = v;
    for (auto _ : state) {
        orvanta::Image out = orvanta::temporalRender(product, view, settings);
        benchmark::DoNotOptimize(out.pixels.data());
        benchmark::ClobberMemory();
    }
    // Counts output pixels, so the reported rate is pixels per second and can be compared across
    // sizes. Earlier frames are not counted, though they add to the work.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(w) * h);
}

// These four cases all ask for six earlier frames, so at one size they share a single cached shot.
void lingoraRefined02(benchmark::State& state, int w, int h) { render(state, orvanta::Lingora, w, h, 6, {{"algorithm", 1}}); }
void lingoraOrvanta01(benchmark::State& state, int w, int h) { render(state, orvanta::Lingora, w, h, 6, {{"algorithm", 0}}); }
void horavelRefined02(benchmark::State& state, int w, int h) { render(state, orvanta::Horavel, w, h, 6, {{"algorithm", 1}}); }
void horavelOrvanta01(benchmark::State& state, int w, int h) { render(state, orvanta::Horavel, w, h, 6, {{"algorithm", 0}}); }
// The input budget of 67,108,864 pixels admits eight earlier frames at
// 1920 x 1080 and seven at 3840 x 2160.
void lingoraCameraAligned(benchmark::State& state, int w, int h, int frames) {
    // frames sets both the length of the shot and the history setting, so the two agree. At 3840 x
    // 2160 the current frame and seven earlier ones make 8 * 8,294,400 = 66,355,200 pixels, within
    // the budget; a ninth frame would exceed it.
    render(state, orvanta::Lingora, w, h, frames, {{"algorithm", 1}, {"lingora_space", 1}, {"lingora_history", frames}});
}
void horavelCameraAligned(benchmark::State& state, int w, int h, int frames) {
    render(state, orvanta::Horavel, w, h, frames, {{"algorithm", 1}, {"horavel_space", 1}, {"horavel_history", frames}});
}

}  // namespace accumulation_bench

using accumulation_bench::horavelCameraAligned;
using accumulation_bench::horavelOrvanta01;
using accumulation_bench::horavelRefined02;
using accumulation_bench::lingoraCameraAligned;
using accumulation_bench::lingoraOrvanta01;
using accumulation_bench::lingoraRefined02;

// Grouped by shot, so that each is built once.
BENCHMARK_CAPTURE(lingoraRefined02, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lingoraOrvanta01, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(horavelRefined02, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(horavelOrvanta01, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
// From here the shot has eight earlier frames instead of six, so it is rebuilt once and then
// shared with the next case.
BENCHMARK_CAPTURE(lingoraCameraAligned, 1920x1080_8, 1920, 1080, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(horavelCameraAligned, 1920x1080_8, 1920, 1080, 8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lingoraRefined02, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(lingoraOrvanta01, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(horavelRefined02, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(horavelOrvanta01, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
// The move from six to seven earlier frames rebuilds the large shot. Placing these two cases among
// the six-frame ones would add further rebuilds.
BENCHMARK_CAPTURE(lingoraCameraAligned, 3840x2160_7, 3840, 2160, 7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(horavelCameraAligned, 3840x2160_7, 3840, 2160, 7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pyramid3, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(pyramid3, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(global12, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(global12, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- Calvane
// Whole Calvane renders through temporalRender on the request's render view
// with the catalog defaults: a footage-like current frame and four
// neighbours (t - 1, t + 1, t - 2, t + 2) of the same texture moved about a
// pixel a frame with up to 0.05 stop of flicker.

namespace calvane_bench {

// Fine detail over broad shading, grey-ish with a little colour.
kelvra::Pixel footagePixel(double x, double y, float gain) {
    // The broad part lies between 0.1 and 0.6 and the fine part adds at most 0.06 either way, so
    // the sum stays between 0.04 and 0.66 before the gain and is always positive.
    const double broad = 0.35 + 0.15 * std::sin(0.0041 * x + 0.0027 * y) + 0.1 * std::cos(0.0033 * y - 0.0019 * x);
    const double fine = 0.06 * std::sin(0.37 * x + 0.23 * y) * std::cos(0.29 * y - 0.11 * x);
    const float v = gain * static_cast<float>(broad + fine);
    return kelvra::Pixel{v * 1.05f, v, v * 0.92f, 1.0f};
}

// Moves the texture by (dx, dy) and changes its exposure by the given number of stops; 0 stops
// gives a gain of exactly 1.
orvanta::Image footageFrame(int w, int h, double dx, double dy, double stops) {
    orvanta::Image image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    // One stop doubles the light, so 0.05 stop is a gain of about 1.035 and -0.04 stop about
    // 0.973. The gain scales the colours and leaves alpha at 1.
    const float gain = static_cast<float>(std::exp2(stops));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.pixels[static_cast<std::size_t>(y) * w + x] = footagePixel(x - dx, y - dy, gain);
    return image;
}

// As with the accumulation shot, request.source points at current in the same object, so a filled
// Shot must not be copied or moved.
struct Shot {
    orvanta::Image current;
    orvanta::Request request;  // owns the history
};

// Built once per size and kept for every Calvane benchmark of that size.
const Shot& shot(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<Shot>> shots;
    // For a new size the lookup inserts an empty pointer, which the test below then fills.
    // References into a std::map stay valid when other sizes are added, and the shots live on the
    // heap, so a returned Shot stays put until the program ends.
    std::unique_ptr<Shot>& s = shots[{w, h}];
    if (!s) {
        s = std::make_unique<Shot>();
        s->current = footageFrame(w, h, 0.0, 0.0, 0.0);
        // Offsets and flicker are read in pairs by index. The first neighbour is at time 9, moved
        // by (-1.1, -0.4) and 0.05 stop brighter; the second is at time 11, moved by (1.1, 0.4)
        // and 0.04 stop darker. The two arrays must keep the same length as the loop.
        const double offsets[] = {-1.0, 1.0, -2.0, 2.0};
        const double flicker[] = {0.05, -0.04, -0.03, 0.05};
        for (int i = 0; i < 4; ++i)
            s->request.history.push_back(orvanta::TimedImage{
                10.0 + offsets[i], footageFrame(w, h, 1.1 * offsets[i], 0.4 * offsets[i], flicker[i])});
        s->request.source = &s->current;
        s->request.time = 10.0;
    }
    return *s;
}

// The first call for a size also builds its shot, which happens before the loop and is not timed.
// Each iteration renders the same view with the same settings.
void render(benchmark::State& state, int w, int h, std::map<std::string, double> changes) {
    const Shot& s = shot(w, h);
    const orvanta::Request view = s.request.renderView();
    orvanta::Settings settings = orvanta::defaults(orvanta::Calvane);
    for (const auto& [name, v] : changes) settings.values[name] = v;
    for (auto _ : state) {
        orvanta::Image out = orvanta::temporalRender(orvanta::Calvane, view, settings);
        benchmark::DoNotOptimize(out.pixels.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(w) * h);
}

void calvaneRefined02(benchmark::State& state, int w, int h) { render(state, w, h, {{"algorithm", 1}}); }
// Without registration: what the refined model costs besides its pyramids.
void calvaneRefinedFixed(benchmark::State& state, int w, int h) {
    render(state, w, h, {{"algorithm", 1}, {"calvane_motion", 0}});
}
void calvaneRefinedBandFit(benchmark::State& state, int w, int h) {
    // Differs from calvaneRefined02 by the two mode settings only, so the gap between their times
    // is the cost of those modes.
    render(state, w, h, {{"algorithm", 1}, {"calvane_mode", 1}, {"calvane_band_mode", 1}});
}
void calvaneOrvanta01(benchmark::State& state, int w, int h) { render(state, w, h, {{"algorithm", 0}}); }
void calvaneOrvanta01Rows(benchmark::State& state, int w, int h) { render(state, w, h, {{"algorithm", 0}, {"calvane_mode", 1}}); }

}  // namespace calvane_bench

using calvane_bench::calvaneOrvanta01;
using calvane_bench::calvaneOrvanta01Rows;
using calvane_bench::calvaneRefined02;
using calvane_bench::calvaneRefinedBandFit;
using calvane_bench::calvaneRefinedFixed;

BENCHMARK_CAPTURE(calvaneRefined02, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneRefinedFixed, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneRefinedBandFit, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneOrvanta01, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneOrvanta01Rows, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneRefined02, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneRefinedFixed, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneRefinedBandFit, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneOrvanta01, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(calvaneOrvanta01Rows, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- Tramell
// Whole Tramell renders through temporalRender on the render view with the
// catalog defaults, on Calvane's footage-like shot (four neighbours moved
// 1.1 pixels across and 0.4 down a frame), and the worst legal settings on
// eight neighbours.

namespace tramell_bench {

// Eight neighbours in host order, t - 1, t + 1, ..., t - 4, t + 4.
const calvane_bench::Shot& eightNeighbours(int w, int h) {
    // A cache of its own, apart from the four-neighbour shots: both kinds can have the same size,
    // and the size is the whole key.
    static std::map<std::pair<int, int>, std::unique_ptr<calvane_bench::Shot>> shots;
    std::unique_ptr<calvane_bench::Shot>& s = shots[{w, h}];
    if (!s) {
        s = std::make_unique<calvane_bench::Shot>();
        s->current = calvane_bench::footageFrame(w, h, 0.0, 0.0, 0.0);
        for (int i = 0; i < 8; ++i) {
            // Even i gives the frames before the current one and odd i those after it: i = 0, 1,
            // 2, 3 gives -1, 1, -2, 2, and i = 6, 7 gives -4, 4. Both halves are whole-number
            // divisions, so t is always a whole frame.
            const double t = i % 2 == 0 ? -(i / 2 + 1) : (i - 1) / 2 + 1;
            s->request.history.push_back(
                orvanta::TimedImage{10.0 + t, calvane_bench::footageFrame(w, h, 1.1 * t, 0.4 * t, 0.0)});
        }
        s->request.source = &s->current;
        s->request.time = 10.0;
    }
    return *s;
}

// Takes the shot as an argument, so the default and the worst cases share one loop while using
// different histories.
void render(benchmark::State& state, const calvane_bench::Shot& s, std::map<std::string, double> changes) {
    const orvanta::Request view = s.request.renderView();
    orvanta::Settings settings = orvanta::defaults(orvanta::Tramell);
    for (const auto& [name, v] : changes) settings.values[name] = v;
    for (auto _ : state) {
        orvanta::Image out = orvanta::temporalRender(orvanta::Tramell, view, settings);
        benchmark::DoNotOptimize(out.pixels.data());
        benchmark::ClobberMemory();
    }
    // The size is read from the current frame, since this function is not given a width and
    // height.
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(s.current.width) * s.current.height);
}

void tramellRefined02(benchmark::State& state, int w, int h) {
    // Uses Calvane's cached shot. If a Calvane case of this size has already run, nothing is built
    // here; if a filter leaves those out, the shot is built on this call, before the timing.
    render(state, calvane_bench::shot(w, h), {{"algorithm", 1}});
}
void tramellOrvanta01(benchmark::State& state, int w, int h) {
    render(state, calvane_bench::shot(w, h), {{"algorithm", 0}});
}
// The Part's fixed maxima: one level, "High", search 12, grid 8, eight
// neighbours.
void tramellRefinedWorst(benchmark::State& state, int w, int h) {
    render(state, eightNeighbours(w, h),
           {{"algorithm", 1}, {"tramell_levels", 1}, {"tramell_quality", 1}, {"tramell_search", 12},
            {"tramell_grid", 8}, {"tramell_history", 8}});
}
void tramellOrvantaWorst(benchmark::State& state, int w, int h) {
    // Same search, grid and history as the refined worst case, so the two models are compared on
    // the same load.
    render(state, eightNeighbours(w, h),
           {{"algorithm", 0}, {"tramell_search", 12}, {"tramell_grid", 8}, {"tramell_history", 8}});
}

}  // namespace tramell_bench

using tramell_bench::tramellOrvanta01;
using tramell_bench::tramellOrvantaWorst;
using tramell_bench::tramellRefined02;
using tramell_bench::tramellRefinedWorst;

BENCHMARK_CAPTURE(tramellRefined02, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(tramellOrvanta01, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(tramellRefined02, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(tramellOrvanta01, 3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
// Iterations(1) fixes the run at one timed render, with no search for an iteration count. The
// figure is therefore a single sample and varies more between runs than the others.
BENCHMARK_CAPTURE(tramellRefinedWorst, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(tramellOrvantaWorst, 1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Threnna and Pulsane through the family renderer, on the calling thread.
namespace {

// Footage with 5 % vertical stripes of period 12 on the textured frame.
orvanta::Image striped(int w, int h) {
    orvanta::Image image = textured(w, h, 0, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            kelvra::Pixel& p = image.pixels[static_cast<std::size_t>(y) * w + x];
            // The factor runs from 1.05 at x = 0 through 1 at x = 3 to 0.95 at x = 6 and back to
            // 1.05 at x = 12. It depends on x alone, so each column has one gain from top to
            // bottom.
            const float k = static_cast<float>(1.0 + 0.05 * std::cos(2.0 * 3.141592653589793 * x / 12.0));
            // Only the colours are scaled; the alpha pattern of the textured frame is kept.
            p.r *= k;
            p.g *= k;
            p.b *= k;
        }
    }
    return image;
}

// A copy into a new image, as a renderer's result is: at 3840 x 2160 the
// allocation is fresh pages every time.
void newCopy(benchmark::State& state, int w, int h) {
    const orvanta::Image from(w, h, kelvra::Pixel{0.02f, 0.03f, 0.05f, 1.0f});
    for (auto _ : state) {
        // The copy is destroyed at the end of each pass, so allocation, copying and release are
        // all timed, as they are for the images returned in the render loops.
        orvanta::Image to = from;
        benchmark::DoNotOptimize(to.pixels.data());
    }
}

// The request keeps only the addresses of source and reference, so the caller's images must
// outlive this call. A null reference means that the product gets none.
void renderProduct(benchmark::State& state, orvanta::Product product, const orvanta::Image& source,
                   const orvanta::Image* reference, orvanta::Settings settings) {
    orvanta::Request request;
    request.source = &source;
    request.reference = reference;
    request.cancel = [] { return false; };
    for (auto _ : state) {
        orvanta::Image out = orvanta::temporalRender(product, request, settings);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}

// The source is built again on each call, outside the timed loop; unlike the shots above it is not
// cached.
void threnna(benchmark::State& state, int w, int h, orvanta::Settings settings) {
    const orvanta::Image source = striped(w, h);
    renderProduct(state, orvanta::Threnna, source, nullptr, std::move(settings));
}

void pulsane(benchmark::State& state, int w, int h, orvanta::Settings settings) {
    const orvanta::Image source = textured(w, h, 0, 0);
    renderProduct(state, orvanta::Pulsane, source, nullptr, std::move(settings));
}

// The source shows the reference shrunk by 1/1.02 and moved by (2, -1).
void pulsaneFit(benchmark::State& state, int w, int h, orvanta::Settings settings) {
    const orvanta::Image reference = textured(w, h, 0, 0);
    orvanta::Image source(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    // The centre is the midpoint between the first and last pixel centres, 959.5 and 539.5 at 1920
    // x 1080, so the scaling leaves the middle of the frame in place.
    const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
    // Each source pixel looks up where it comes from in the reference, so the shift is subtracted
    // and the scale is the inverse of the shrink. At 1920 wide, x = 0 reads from -961.5 * 1.02 +
    // 959.5 = -21.23, so the border pixels sample outside the reference.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            source.pixels[static_cast<std::size_t>(y) * w + x] =
                orvanta::sample(reference, (x - 2 - cx) * 1.02 + cx, (y + 1 - cy) * 1.02 + cy, true);
    // Set here and not by the callers, so each pulsaneFit case uses the fit, even if the settings
    // passed in say otherwise.
    settings.values["pulsane_fit"] = 1;
    renderProduct(state, orvanta::Pulsane, source, &reference, std::move(settings));
}

// Builds settings that hold only the values named here, without the catalog defaults that the
// render functions above start from. The algorithm is written last and replaces an entry of that
// name in more.
orvanta::Settings model(double algorithm, std::map<std::string, double> more = {}) {
    more["algorithm"] = algorithm;
    return orvanta::Settings{std::move(more)};
}

}  // namespace

// Registers one case at both delivery sizes, with the size added to its name. The arguments are
// evaluated inside the registered function, so each run builds its own settings. The last
// semicolon is left to the place of use.
#define ORVANTA_BOTH_SIZES(fn, name, ...)                                                                      \
    BENCHMARK_CAPTURE(fn, name##_1920x1080, 1920, 1080, __VA_ARGS__)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(fn, name##_3840x2160, 3840, 2160, __VA_ARGS__)->Unit(benchmark::kMillisecond)->UseRealTime()

BENCHMARK_CAPTURE(newCopy, frame_1920x1080, 1920, 1080)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(newCopy, frame_3840x2160, 3840, 2160)->Unit(benchmark::kMillisecond)->UseRealTime();
ORVANTA_BOTH_SIZES(threnna, refined_defaults, model(1));
ORVANTA_BOTH_SIZES(threnna, orvanta01_defaults, model(0));
ORVANTA_BOTH_SIZES(threnna, refined_measured_3_harmonics,
                   model(1, {{"threnna_measure", 1}, {"threnna_harmonics", 3}}));
ORVANTA_BOTH_SIZES(pulsane, refined_defaults, model(1));
ORVANTA_BOTH_SIZES(pulsane, orvanta01_defaults, model(0));
// Scales just above and just below 1 are both measured, for either model, so enlarging and
// shrinking can be compared with the unscaled defaults.
ORVANTA_BOTH_SIZES(pulsane, refined_scale_1_02, model(1, {{"pulsane_scale", 1.02}}));
ORVANTA_BOTH_SIZES(pulsane, refined_scale_0_98, model(1, {{"pulsane_scale", 0.98}}));
ORVANTA_BOTH_SIZES(pulsane, orvanta01_scale_1_02, model(0, {{"pulsane_scale", 1.02}}));
ORVANTA_BOTH_SIZES(pulsane, orvanta01_scale_0_98, model(0, {{"pulsane_scale", 0.98}}));
ORVANTA_BOTH_SIZES(pulsaneFit, refined_reference_fit, model(1));
ORVANTA_BOTH_SIZES(pulsaneFit, orvanta01_reference_fit, model(0));

// Runs the registered cases in the order they stand above, unless a filter or another flag changes
// that; the shot caches count on this order to avoid rebuilds.
BENCHMARK_MAIN();
