#pragma once

// The raster tail every sky model ends in: the splat work budget, the banded
// Gaussian splat raster, the box-filtered integration of the sky field into
// the frame and the final encoding into "Composite" or "Sky layer (RGBA)".

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvanta/memory.hpp"
#include "orvanta/types.hpp"

namespace orvanta {

// One elliptical Gaussian star image in a target's pixel grid: pixel column
// c covers [c - 0.5, c + 0.5], row r covers [r - 0.5, r + 0.5]. Widths below
// 1e-5 are taken as 1e-5; a flux not above 0 is ignored everywhere.
// A plain aggregate without member defaults, so that a list grows without
// clearing its new room (`SkySplat{}` is all zeros).
struct SkySplat {
    double x;
    double y;
    double sigmaX;
    double sigmaY;
    double flux;
    float r;
    float g;
    float b;
};

// A list of splats. Growing it leaves the new splats unwritten, so the
// models' joined lists are first written (and first touched) in parallel.
using SkySplats = std::vector<SkySplat, DefaultInitAllocator<SkySplat>>;

// One term of a one-dimensional resampling filter.
struct SkyWeight {
    std::int32_t index = 0;
    double weight = 0.0;
};

// The inclusive pixel box of a splat clipped to its target; `hit` is false
// when the splat misses the target (and then the box is meaningless).
struct SkySplatBox {
    bool hit = false;
    std::int32_t x0 = 0;
    std::int32_t x1 = 0;
    std::int32_t y0 = 0;
    std::int32_t y1 = 0;
};

// The box of a splat reaching 5 standard deviations plus half a pixel on
// each side, clipped to a width x height target.
SkySplatBox splatBox(const SkySplat& splat, int width, int height);

// Pixels in a clipped box (0 for a miss), as a 64-bit product.
std::uint64_t splatArea(const SkySplatBox& box);

// Appends the splats of `chunks` to `list` in chunk order, so the list's
// order never depends on the thread count. The room is made once without
// clearing, the copies (and a move of the list's own splats into larger
// storage) run over the runner, and each chunk is released as it is copied.
// Polls request.cancel; throws Cancelled, and then the list is to be discarded.
void joinSplats(const Request& request, std::vector<SkySplats>& chunks, SkySplats& list);

// The accumulation image: width x height pixels of (0, 0, 0, 0), cleared
// over the runner so that its pages are first touched by many threads.
// Polls request.cancel; throws Cancelled, and the image constructor's
// std::invalid_argument for a bad size.
Image skyAccumulation(const Request& request, int width, int height);

// Refuses, before anything is drawn, a frame whose clipped splat boxes
// (image list against `image`, then field list against `field`) add up to
// more than `budget` pixel updates: std::length_error.
void checkSplatWork(const SkySplats& imageSplats, const Image& image,
                    const SkySplats& fieldSplats, const Image& field,
                    std::uint64_t budget);

// Adds the splats' light into the target's red, green and blue (alpha is not
// touched), in bands of 16 rows. Polls request.cancel; throws Cancelled.
void splatBands(const Request& request, Image& target, const SkySplats& splats);

// Fills `weights` (cleared first) with the exact box average, over output
// element `index` of `count`, of a piecewise-linear function of `cells`
// cells (cells + 1 samples); samples in increasing order, each once.
void skyWeights(std::vector<SkyWeight>& weights, int index, int count, int cells);

// Resamples a field of (cols + 1) x (rows + 1) samples over the whole image:
// adds to red, green and blue (add) or replaces them and zeroes alpha.
// Polls request.cancel; throws Cancelled.
void integrateField(const Request& request, Image& image, const Image& field, int cols, int rows,
                    bool add);

// The renderer's result from accumulated radiance times gain: emissive light
// over request.source ("Composite") or alone (skyLayer). Polls
// request.cancel; throws Cancelled.
Image encodeSky(const Request& request, const Image& sky, double gain, bool skyLayer);

// The same result, encoded in the accumulated image's own pixels, which
// saves allocating and clearing a second frame; `sky` is left empty.
Image encodeSky(const Request& request, Image&& sky, double gain, bool skyLayer);

namespace sky_detail {

// The splat raster draws four pixels at a time with AVX-512 or AVX2 where
// the processor has them, else two with SSE2; all give the same bits. Tests
// turn the wide paths off to cover the SSE2 one; returns whether one was on.
bool setWideRaster(bool enabled);

// Picks the row path: 0 SSE2, 1 AVX2, 2 AVX-512, lowered to what the
// processor has. Returns the previous level.
int setRasterLevel(int level);

// Doubles of splat coverage the raster holds at once (0: the default);
// longer lists are drawn in several runs. Tests lower it to cover that
// path; returns the previous bound.
std::uint64_t setCoverageLimit(std::uint64_t doubles);

}  // namespace sky_detail

}  // namespace orvanta
