/*
 * Evaluates smooth value noise on an integer lattice, seeded and varying by frame. A position is
 * split per axis into a cell and a faded weight, random values are drawn at the four surrounding
 * corners, and these are blended with a norm taken from the same weights. Callers walking a pixel
 * grid can reuse corners between neighbours.
 */
#include <algorithm>
#include <cmath>

#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

// The four decorrelating offsets of a field's seed; their draws sum to a
// corner value.
constexpr std::uint32_t kCornerSeeds[4] = {0u, 0x9E3779B9u, 0x3C6EF372u, 0xDAA66D2Bu};

float fade(float f) { return ((6.0f * f - 15.0f) * f + 10.0f) * (f * f * f); }

// The next lattice index, wrapping as the hashes do (no signed overflow at
// the top of the range).
std::int32_t next(std::int32_t i) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u); }

}  // namespace

GrainAxis grainAxis(double position) {
    const std::int32_t cell = clampToInt(std::floor(position), 0);
    const float w = fade(static_cast<float>(position - static_cast<double>(cell)));
    // Position 2.25 gives cell 2, weight about 0.104 and spread about 0.814, the sum of both
    // squared weights.
    return {cell, w, w * w + (1.0f - w) * (1.0f - w)};
}

void grainCorners(const std::uint32_t* seeds, int fields, std::int32_t i, std::int32_t j, int frame, float* out) {
    // Room for four fields of four seeds, so `fields` must not exceed 4.
    std::uint32_t all[16] = {};
    float draws[16] = {};
    for (int f = 0; f < fields; ++f)
        for (int k = 0; k < 4; ++k) all[4 * f + k] = seeds[f] + kCornerSeeds[k];
    random01Seeds(all, 4 * fields, i, j, frame, draws);
    for (int f = 0; f < fields; ++f) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum += draws[4 * f + k] - 0.5f;
        out[f] = sum * 1.7320508f;
    }
}

// The spread product equals the sum of the four squared bilinear weights.
float grainNorm(const GrainAxis& x, const GrainAxis& y) { return std::sqrt(std::max(x.spread * y.spread, 0.125f)); }

float grainField(std::uint32_t seed, double x, double y, int frame) {
    const GrainAxis ax = grainAxis(x);
    const GrainAxis ay = grainAxis(y);
    float z00;
    float z10;
    float z01;
    float z11;
    grainCorners(&seed, 1, ax.cell, ay.cell, frame, &z00);
    grainCorners(&seed, 1, next(ax.cell), ay.cell, frame, &z10);
    grainCorners(&seed, 1, ax.cell, next(ay.cell), frame, &z01);
    grainCorners(&seed, 1, next(ax.cell), next(ay.cell), frame, &z11);
    return grainBlend(z00, z10, z01, z11, ax.weight, ay.weight, grainNorm(ax, ay));
}

}  // namespace orvanta::finishing
