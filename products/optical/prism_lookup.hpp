#pragma once

// The outside-source lookup inlined for the per-pixel passes: the same
// single-precision steps as orvanta::sample with clamping, and the same
// policies as prismSample, without the call and the size check per tap.
// Callers check the image once (checkPixels) before the first lookup.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <emmintrin.h>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::optical {

// orvanta::sample(image, x, y, true) of an image whose pixel count matches
// its size. The four channels of a tap run in one SSE lane each, with the
// same single-precision operations in the same order; alpha rides in the
// fourth lane as weight x 1.
inline kelvra::Pixel clampedSample(const Image& image, double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y) || image.width < 1 || image.height < 1) {
        return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    }
    const int w = image.width;
    const int h = image.height;
    x = std::clamp(x, 0.0, static_cast<double>(w - 1));
    y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    // Non-negative here, so truncation is the floor.
    const int x0 = static_cast<int>(x);
    const int y0 = static_cast<int>(y);
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);
    const float wx0 = 1.0f - tx;
    const float wy0 = 1.0f - ty;
    const std::size_t stride = static_cast<std::size_t>(w);
    const std::size_t c0 = static_cast<std::size_t>(x0);
    const std::size_t c1 = static_cast<std::size_t>(std::min(x0 + 1, w - 1));
    const kelvra::Pixel* r0 = image.pixels.data() + static_cast<std::size_t>(y0) * stride;
    const kelvra::Pixel* r1 = image.pixels.data() + static_cast<std::size_t>(std::min(y0 + 1, h - 1)) * stride;
    const __m128 keepColour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    const __m128 oneAlpha = _mm_set_ps(1.0f, 0.0f, 0.0f, 0.0f);
    // Sums start at +0 and add in tap order, as the toolkit's do.
    __m128 sum = _mm_setzero_ps();
    const auto add = [&](const kelvra::Pixel& p, float weight) {
        const float wa = weight * std::clamp(p.a, 0.0f, 1.0f);
        const __m128 v = _mm_or_ps(_mm_and_ps(_mm_loadu_ps(&p.r), keepColour), oneAlpha);
        sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wa), v));
    };
    add(r0[c0], wy0 * wx0);
    add(r0[c1], wy0 * tx);
    add(r1[c0], ty * wx0);
    add(r1[c1], ty * tx);
    kelvra::Pixel out;
    const float a = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(3, 3, 3, 3)));
    if (a > 1e-8f) sum = _mm_div_ps(sum, _mm_set1_ps(a));
    _mm_storeu_ps(&out.r, sum);
    out.a = a;
    return out;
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
    // A band or more inside, d / band rounds to 1 or more and the weight is
    // exactly 1: the division is skipped there.
    double w = 1.0;
    if (!(d >= band)) {
        double t = d / band;
        t = std::max(std::min(t, 1.0), 0.0);
        w = t * t * (3.0 - 2.0 * t);
        w = std::max(std::min(w, 1.0), 0.0);
    }
    const kelvra::Pixel& u = unrefracted;
    const double alpha = w * static_cast<double>(s.a) + (1.0 - w) * static_cast<double>(u.a);
    if (alpha <= 1e-8) return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    // Per channel (w (s.c s.a) + (1 - w) (u.c u.a)) / A: the products in
    // single precision, the blend in double, two channels per SSE2 op.
    const __m128 sp = _mm_mul_ps(_mm_loadu_ps(&s.r), _mm_set1_ps(s.a));
    const __m128 up = _mm_mul_ps(_mm_loadu_ps(&u.r), _mm_set1_ps(u.a));
    const __m128d wv = _mm_set1_pd(w);
    const __m128d kv = _mm_set1_pd(1.0 - w);
    const __m128d av = _mm_set1_pd(alpha);
    const __m128d lo = _mm_div_pd(_mm_add_pd(_mm_mul_pd(wv, _mm_cvtps_pd(sp)), _mm_mul_pd(kv, _mm_cvtps_pd(up))), av);
    const __m128d hi = _mm_div_pd(_mm_add_pd(_mm_mul_pd(wv, _mm_cvtps_pd(_mm_movehl_ps(sp, sp))),
                                             _mm_mul_pd(kv, _mm_cvtps_pd(_mm_movehl_ps(up, up)))),
                                  av);
    kelvra::Pixel out;
    _mm_storeu_ps(&out.r, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
    out.a = static_cast<float>(alpha);
    return out;
}

}  // namespace orvanta::optical
