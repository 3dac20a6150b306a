#pragma once

// The numeric toolkit the families share. Every random draw in the engine
// derives from hash32 or random01, so a frame renders the same whatever the
// thread count or render order.

#include <cstdint>
#include <functional>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta {

// The published lowbias32 integer hash. Inline: the grain renderers draw
// tens of millions per frame.
inline std::uint32_t hash32(std::uint32_t value) {
    std::uint32_t v = value;
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    v ^= v >> 16;
    return v;
}

// A repeatable value in [0, 1) from a seed and three integer coordinates.
float random01(std::uint32_t seed, std::int32_t x, std::int32_t y, std::int32_t z);

// random01 at one point for many seeds, mixing the coordinates once:
// out[k] == random01(seeds[k], x, y, z) for k below count.
void random01Seeds(const std::uint32_t* seeds, int count, std::int32_t x, std::int32_t y, std::int32_t z,
                   float* out);

// Value noise in [0, 1); a non-finite coordinate is taken as 0.
double noise1(double x, std::uint32_t seed);
double noise2(double x, double y, std::uint32_t seed);

// Bilinear, alpha-weighted sampling at (x, y) in pixel units (pixel centres
// at integer positions), clamped to the edge or transparent outside.
// Transparent black for a non-finite position or an empty image; throws
// std::out_of_range when the pixel vector disagrees with the size.
kelvra::Pixel sample(const Image& image, double x, double y, bool clamp);

// Separable box blur on premultiplied values, radius capped at 256, edges
// clamped; a radius below 1 gives a copy. Polls cancel (per row and every
// 1024 columns) and throws Cancelled; throws std::out_of_range when the
// pixel vector disagrees with the size.
Image boxBlur(const Image& image, int radius, const std::function<bool()>& cancel);

}  // namespace orvanta
