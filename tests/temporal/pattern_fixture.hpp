#pragma once

// Frames, settings and a pinned render set for the pattern and framing
// products (Threnna, Pulsane).

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/toolkit.hpp"
#include "temporal_fixture.hpp"

namespace orvanta::testing {

inline constexpr double kTestPi = 3.141592653589793;

// A grey frame of `level` plus stripes of `amplitude` whose phase steps by
// (fx, fy) per pixel.
inline Image stripes(int w, int h, double fx, double fy, double level = 0.5, double amplitude = 0.1) {
    return greyFrame(w, h, [=](int x, int y) {
        return static_cast<float>(level + amplitude * std::cos(fx * x + fy * y));
    });
}

// Coloured texture with a soft alpha ramp and 5 % stripes of render period 6
// at 30 degrees, for pinned renders.
inline Image patterned(int w, int h) {
    Image image(w, h, grey(0.0f));
    const double t = 30.0 * kTestPi / 180.0;
    const double fx = 2.0 * kTestPi * std::cos(t) / 6.0, fy = 2.0 * kTestPi * std::sin(t) / 6.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double l = texture(x, y) * (1.0 + 0.05 * std::cos(fx * x + fy * y));
            kelvra::Pixel& p = image.pixels[static_cast<std::size_t>(y) * w + x];
            p = {static_cast<float>(1.1 * l), static_cast<float>(l), static_cast<float>(0.8 * l),
                 std::min(1.0f, 0.2f + 0.03f * static_cast<float>(x + y))};
        }
    }
    return image;
}

inline std::uint64_t pixelHash(const Image& image, std::uint64_t seed = 1469598103934665603ull) {
    return fnv1a(image.pixels, seed);
}

}  // namespace orvanta::testing
