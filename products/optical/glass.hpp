#pragma once

// The Vitrane glass solid ("Reference 0.3" and "Production preview 0.5") and
// the filtered source it reads every lookup from. Internal to the optical
// family; the tests reach the pyramid, the solid's geometry, its scratch
// estimate and the pupil-spread rule through this header.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/optical/optical.hpp"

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

// a + f (b - a) per channel, single precision.
inline kelvra::Pixel glassLerp(const kelvra::Pixel& a, const kelvra::Pixel& b, float f) {
    return kelvra::Pixel{a.r + f * (b.r - a.r), a.g + f * (b.g - a.g), a.b + f * (b.b - a.b), a.a + f * (b.a - a.a)};
}

// One coordinate mirrored into [0, size - 1].
inline double glassMirrored(double v, int size) {
    if (size < 2) return 0.0;
    const double period = 2.0 * (static_cast<double>(size) - 1.0);
    double u = std::fmod(v, period);
    if (u < 0.0) u = u + period;
    return u > static_cast<double>(size) - 1.0 ? period - u : u;
}

// Inline: the glass solid reads the pyramid a few times per ray and tap.
inline kelvra::Pixel GlassPyramid::bilinear(unsigned level, double x, double y) const {
    const Image& image = levels[level];
    const int w = image.width;
    const int h = image.height;
    x = std::max(std::min(x, static_cast<double>(w) - 1.0), 0.0);
    y = std::max(std::min(y, static_cast<double>(h) - 1.0), 0.0);
    const int x0 = toInteger<int>(std::trunc(x));
    const int y0 = toInteger<int>(std::trunc(y));
    const int x1 = std::min(x0 + 1, w - 1);
    const int y1 = std::min(y0 + 1, h - 1);
    const float fx = static_cast<float>(x - static_cast<double>(x0));
    const float fy = static_cast<float>(y - static_cast<double>(y0));
    const kelvra::Pixel* row0 = image.pixels.data() + static_cast<std::size_t>(y0) * static_cast<std::size_t>(w);
    const kelvra::Pixel* row1 = image.pixels.data() + static_cast<std::size_t>(y1) * static_cast<std::size_t>(w);
    const kelvra::Pixel top = glassLerp(row0[x0], row0[x1], fx);
    const kelvra::Pixel bottom = glassLerp(row1[x0], row1[x1], fx);
    return glassLerp(top, bottom, fy);
}

inline kelvra::Pixel GlassPyramid::samplePrepared(double x, double y, const Filter& filter, int policy,
                                                  kelvra::Pixel fallback) const {
    const Image& base = levels.front();
    const double w0 = static_cast<double>(base.width);
    const double h0 = static_cast<double>(base.height);
    double k = 1.0;
    if (policy == 2) {
        double e = std::min(std::min(w0 - 1.0 - x, std::min(y, x)), h0 - 1.0 - y) / std::max(1.0, 0.015 * h0);
        e = std::max(std::min(e, 1.0), 0.0);
        k = e * e * (3.0 - 2.0 * e);
        if (k == 0.0) return fallback;
    } else if (policy == 1) {
        x = glassMirrored(x, base.width);
        y = glassMirrored(y, base.height);
    }
    kelvra::Pixel v = bilinear(filter.level0, (x + 0.5) * filter.scale0 - 0.5, (y + 0.5) * filter.scale0 - 0.5);
    if (filter.two) {
        const kelvra::Pixel v1 =
            bilinear(filter.level1, (x + 0.5) * filter.scale1 - 0.5, (y + 0.5) * filter.scale1 - 0.5);
        v = glassLerp(v, v1, filter.blend);
    }
    return glassLerp(fallback, v, static_cast<float>(k));
}

// ---------------------------------------------------------------- glass solid

// One bounding plane: unit outward normal; p is inside when n . p <= d.
struct GlassPlane {
    double nx = 0.0;
    double ny = 0.0;
    double nz = 0.0;
    double d = 0.0;
};

inline constexpr int kGlassMaxPlanes = 36;  // 3 planes per facet, at most 12 facets
inline constexpr int kGlassRays = 49;       // the chief ray and 48 pupil rays

// The planes of one geometry (0 wedge, 1 triangle, 2 crystal of `facets`
// facets), in their fixed order: front, back, side per facet.
std::vector<GlassPlane> glassPlanes(int geometry, double k, double q, double rc, double coverage, double thickness,
                                    int facets);

// The 48 points of the pupil pattern, spread evenly over the unit disc.
struct PupilPoint {
    double x = 0.0;
    double y = 0.0;
};
const std::array<PupilPoint, 48>& pupilPattern();

// Bytes the solid holds for a width x height source and `planes` planes:
// pyramid, result, entry and exit tables (64-bit sums).
std::int64_t glassScratchBytes(std::int64_t width, std::int64_t height, std::int64_t planes, bool production);

// Smoothstep of strength / 0.15: the effect weight before the clear centre.
double glassEffectWeight(double strength);

// Where a traced pupil ray lands on the background plane, or that it did
// not (total reflection, or grazing the plane).
struct Landing {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    bool ok = false;
};

// How a landing step moves the source position (pixels).
struct LandingStep {
    double width = 1.0;   // W
    double height = 1.0;  // H
    double aspect = 1.0;  // a
    double magnification = 1.0;
    double cosTheta = 1.0;
    double sinTheta = 0.0;
};

// The pupil spread of one footprint: the larger source-pixel step of B1 - B0
// and B2 - B0, times (A / 1e-4) x f. A difference with a failed or
// non-finite end counts as 0, and so does a spread that is not a number.
double pupilSpread(const Landing& b0, const Landing& b1, const Landing& b2, const LandingStep& step, double A,
                   double f);

// "Reference 0.3" (`algorithm` 2) and "Production preview 0.5" (3 and
// above); the Kaleidoscope goes to the first model unchanged.
Image vitraneReference(const Request& request, const Settings& settings);

// The same picture, also counting the pixels that traced the 48 pupil rays
// (for the benchmark's figures).
Image vitraneReferenceCounted(const Request& request, const Settings& settings, std::int64_t& pupilPixels);

}  // namespace orvanta::optical
