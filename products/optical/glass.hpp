#pragma once

// The Vitrane glass solid ("Reference 0.3" and "Production preview 0.5") and
// the filtered source it reads every lookup from. Internal to the optical
// family; the tests reach the pyramid, the solid's geometry, its scratch
// estimate and the pupil-spread rule through this header.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::optical {

// ---------------------------------------------------------------- mip pyramid

// The source with premultiplied colour and up to seven half-size
// reductions. Every level holds premultiplied colour.
struct GlassPyramid {
    // Where to read the pyramid for one lookup: one level, or a blend of two.
    struct Filter {
        double scale0 = 1.0;  // 2^-level0
        double scale1 = 1.0;  // 2^-level1
        float blend = 0.0f;   // weight of level1
        std::uint8_t level0 = 0;
        std::uint8_t level1 = 0;
        bool two = false;  // blend > 1e-6: level1 is read
    };

    std::vector<Image> levels;

    // The premultiplied value at level-0 pixel position (x, y) (centres at
    // integers) through `filter`, under the outside-source policy: 0 hold
    // edge, 1 mirror, 2 return to `fallback` (premultiplied) near the border.
    kelvra::Pixel samplePrepared(double x, double y, const Filter& filter, int policy, kelvra::Pixel fallback) const;

    // Bilinear read of one level at a position in that level, edge clamped.
    kelvra::Pixel bilinear(unsigned level, double x, double y) const;
};

inline constexpr int kGlassMaxLevels = 8;

// Whether a last level of w x h pixels is reduced no further: "Reference
// 0.3" stops once a side is 2 pixels or less, "Production preview 0.5" once
// both sides are 1 pixel.
inline bool glassHalvingStops(std::int64_t w, std::int64_t h, bool production) {
    return production ? (w < 2 && h < 2) : (w < 3 || h < 3);
}

// Pixels of every level the pyramid of a width x height source holds.
std::int64_t glassPyramidPixels(std::int64_t width, std::int64_t height, bool production);

// Builds the pyramid. Polls `cancel` once, at every multiple of 65,536
// pixels of level 0, per reduced row and every 256 reduced pixels.
GlassPyramid buildGlassPyramid(const Image& source, bool production, const std::function<bool()>& cancel);

// The filter for footprint level v on a pyramid of `levelCount` levels.
GlassPyramid::Filter glassFilter(double v, std::size_t levelCount);

}  // namespace orvanta::optical
