#pragma once

// orvanta::sample with edge clamping, split into its two axes so that a
// renderer reading a regular grid of positions computes each column's and
// each row's taps once. Same bits as sample(image, x, y, true) for finite
// positions on a consistent image.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::finishing {

// The two clamped taps of one axis and their weights.
struct AxisTap {
    int i0;
    int i1;
    float w0;  // 1 - t
    float w1;  // t
};

inline AxisTap axisTap(double position, int size) {
    const double p = std::clamp(position, 0.0, static_cast<double>(size - 1));
    const int i = static_cast<int>(std::floor(p));
    const float t = static_cast<float>(p - i);
    return {std::clamp(i, 0, size - 1), std::clamp(i + 1, 0, size - 1), 1.0f - t, t};
}

// The taps of positions scale x (k + 0.5) - 0.5 for k = first .. first + count - 1:
// the pixel centres of a grid resampled to `size` pixels by `scale`.
inline std::vector<AxisTap> gridTaps(int first, int count, double numerator, double denominator, int size) {
    std::vector<AxisTap> taps(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k)
        taps[static_cast<std::size_t>(k)] =
            axisTap(numerator * (static_cast<double>(first + k) + 0.5) / denominator - 0.5, size);
    return taps;
}

// The alpha-weighted bilinear read of sample, taps in its order: the lower
// row's left and right pixel, then the upper row's.
inline kelvra::Pixel bilinearAt(const Image& image, const AxisTap& column, const AxisTap& row) {
    const std::size_t stride = static_cast<std::size_t>(image.width);
    const kelvra::Pixel* r0 = image.pixels.data() + static_cast<std::size_t>(row.i0) * stride;
    const kelvra::Pixel* r1 = image.pixels.data() + static_cast<std::size_t>(row.i1) * stride;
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
    add(r0[column.i0], row.w0 * column.w0);
    add(r0[column.i1], row.w0 * column.w1);
    add(r1[column.i0], row.w1 * column.w0);
    add(r1[column.i1], row.w1 * column.w1);
    if (a > 1e-8f) return {r / a, g / a, b / a, a};
    return {r, g, b, a};
}

}  // namespace orvanta::finishing
