/*
 * Adds one Gaussian splat to an image by integrating it over each pixel with erf, as the plain
 * answer a faster raster is compared with.
 */
#pragma once

#include <algorithm>
#include <cstddef>

#include "kelvra/erf.hpp"
#include "orvanta/types.hpp"
#include "products/sky/raster.hpp"

namespace orvanta::sky_testing {

// One splat's light pixel by pixel over its whole clipped box, without
// bands or tiles: what the raster must reproduce bit for bit.
inline void referenceSplat(Image& target, const SkySplat& s) {
    // The negated test also turns away a NaN flux, which `flux <= 0.0` would let through.
    if (!(s.flux > 0.0)) return;
    const SkySplatBox box = splatBox(s, target.width, target.height);
    if (!box.hit) return;
    const double kx = std::max(s.sigmaX, 1e-5) * 1.4142135623730951;
    const double ky = std::max(s.sigmaY, 1e-5) * 1.4142135623730951;
    for (int y = box.y0; y <= box.y1; ++y) {
        // Pixel centres sit on whole numbers, so row y spans y - 0.5 to y + 0.5 and takes half the
        // difference of erf at those edges.
        const double cy = (kelvra::erf((static_cast<double>(y + 1) - 0.5 - s.y) / ky) -
                           kelvra::erf((static_cast<double>(y) - 0.5 - s.y) / ky)) *
                          0.5;
        for (int x = box.x0; x <= box.x1; ++x) {
            const double cx = (kelvra::erf((static_cast<double>(x + 1) - 0.5 - s.x) / kx) -
                               kelvra::erf((static_cast<double>(x) - 0.5 - s.x) / kx)) *
                              0.5;
            // The order of the products and the single rounding to float are part of the bit-exact
            // answer.
            const float v = static_cast<float>((cx * s.flux) * cy);
            kelvra::Pixel& p =
                target.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(target.width) +
                              static_cast<std::size_t>(x)];
            p.r += s.r * v;
            p.g += s.g * v;
            p.b += s.b * v;
        }
    }
}

}  // namespace orvanta::sky_testing
