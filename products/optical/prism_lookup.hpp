#pragma once

// The outside-source lookup inlined for the per-pixel passes: the same
// single-precision steps as orvanta::sample with clamping, and the same
// policies as prismSample, without the call and the size check per tap.
// Callers check the image once (checkPixels) before the first lookup.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::optical {

// orvanta::sample(image, x, y, true) of an image whose pixel count matches
// its size.
inline kelvra::Pixel clampedSample(const Image& image, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y) || image.width < 1 || image.height < 1) {
        return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    }
    const int w = image.width;
    const int h = image.height;
    x = std::clamp(x, 0.0, static_cast<double>(w - 1));
    y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);
    const float wx0 = 1.0f - tx;
    const float wy0 = 1.0f - ty;
    const std::size_t stride = static_cast<std::size_t>(w);
    const std::size_t c0 = static_cast<std::size_t>(x0);
    const std::size_t c1 = static_cast<std::size_t>(std::min(x0 + 1, w - 1));
    const kelvra::Pixel* r0 = image.pixels.data() + static_cast<std::size_t>(y0) * stride;
    const kelvra::Pixel* r1 = image.pixels.data() + static_cast<std::size_t>(std::min(y0 + 1, h - 1)) * stride;
    // Sums start at +0 and add in tap order, as the toolkit's do.
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;
    const auto add = [&](const kelvra::Pixel& p, float weight) {
        const float wa = weight * std::clamp(p.a, 0.0f, 1.0f);
        r += wa * p.r;
        g += wa * p.g;
        b += wa * p.b;
        a += wa;
    };
    add(r0[c0], wy0 * wx0);
    add(r0[c1], wy0 * tx);
    add(r1[c0], ty * wx0);
    add(r1[c1], ty * tx);
    if (a > 1e-8f) return kelvra::Pixel{r / a, g / a, b / a, a};
    return kelvra::Pixel{r, g, b, a};
}

// One coordinate mirrored into [0, size - 1].
inline double mirroredCoordinate(double v, int size) {
    if (size < 2) return 0.0;
    const double period = 2.0 * (static_cast<double>(size) - 1.0);
    double m = std::fmod(v, period);
    if (m < 0.0) m = m + period;
    if (m > static_cast<double>(size) - 1.0) m = period - m;
    return m;
}

// prismSample of an image whose pixel count matches its size.
inline kelvra::Pixel prismLookup(const Image& image, double x, double y, int policy,
                                 const kelvra::Pixel& unrefracted) {
    if (policy == 1) {
        return clampedSample(image, mirroredCoordinate(x, image.width), mirroredCoordinate(y, image.height));
    }
    const kelvra::Pixel s = clampedSample(image, x, y);
    if (policy != 2) return s;
    const double w1 = static_cast<double>(image.width) - 1.0;
    const double h1 = static_cast<double>(image.height) - 1.0;
    const double d = std::min(std::min(x, y), std::min(w1 - x, h1 - y));
    const double band = std::max(0.015 * static_cast<double>(image.height), 1.0);
    double t = d / band;
    t = std::max(std::min(t, 1.0), 0.0);
    double w = t * t * (3.0 - 2.0 * t);
    w = std::max(std::min(w, 1.0), 0.0);
    const kelvra::Pixel& u = unrefracted;
    const double alpha = w * static_cast<double>(s.a) + (1.0 - w) * static_cast<double>(u.a);
    if (alpha <= 1e-8) return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    const auto blend = [&](float sc, float uc) {
        return static_cast<float>((w * static_cast<double>(sc * s.a) + (1.0 - w) * static_cast<double>(uc * u.a)) /
                                  alpha);
    };
    return kelvra::Pixel{blend(s.r, u.r), blend(s.g, u.g), blend(s.b, u.b), static_cast<float>(alpha)};
}

}  // namespace orvanta::optical
