// Zonari (product 6), mixed-light zones: a blend of the zones' gains by the
// pixel's distance to their centres, held back on saturated colours and on
// the protected hue. One pass over the frame.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "products/finishing/finishing.hpp"
#include "products/finishing/zonari.hpp"

namespace orvanta::finishing {

namespace {

using zonari::Gain;

constexpr double kPi = 3.141592653589793;
constexpr int kZoneWeights = 1;
constexpr int kAppliedCorrection = 2;

// What the pixel pass reads besides the zone table.
struct Pass {
    float cp;
    float hp;
    double hc;
    float half;
    float span;
    double b2;
    int view;
};

// The blended gains (or, for the zone-weights view, the weights' colour) of
// one row. The zones' squared horizontal distances are formed once per
// column and the vertical ones once per row, with the same bits as per
// pixel; the nearest zone's weight is exp(0) = 1 exactly, unless b2 is not
// a number.
template <int N>
void rowGains(const double* dx2, const double* dy2, const Gain* gain, const Pass& pass, std::size_t width, Gain* out) {
    const bool nearestIsOne = !std::isnan(pass.b2);
    for (std::size_t x = 0; x < width; ++x) {
        double d2[N];
        double dmin = 1e10;
        for (int z = 0; z < N; ++z) {
            d2[z] = dx2[x * N + static_cast<std::size_t>(z)] + dy2[z];
            dmin = std::min(dmin, d2[z]);
        }
        double wz[N];
        double total = 0.0;
        for (int z = 0; z < N; ++z) {
            wz[z] = nearestIsOne && d2[z] == dmin ? 1.0 : std::exp(-(d2[z] - dmin) / pass.b2);
            total += wz[z];
        }
        if (pass.view == kZoneWeights) {
            const float t = static_cast<float>(total);
            const float wa = static_cast<float>(wz[0]) / t;
            const float wb = static_cast<float>(wz[1]) / t;
            const float wc = N == 3 ? static_cast<float>(wz[N - 1]) / t : 0.0f;
            out[x] = zonari::toRec2020(wa, wb, wc);
            continue;
        }
        float gr = 0.0f;
        float gg = 0.0f;
        float gb = 0.0f;
        for (int z = 0; z < N; ++z) {
            gr += static_cast<float>(wz[z] * gain[z].r);
            gg += static_cast<float>(wz[z] * gain[z].g);
            gb += static_cast<float>(wz[z] * gain[z].b);
        }
        const float inverse = static_cast<float>(1.0 / total);
        out[x] = {gr * inverse, gg * inverse, gb * inverse};
    }
}

// How much of the correction a pixel of saturation `sat` takes: less on
// saturated colours.
inline float saturationHold(float sat, float cp) {
    return 1.0f - cp * zonari::smooth(std::clamp((sat - 0.5f) / 0.45f, 0.0f, 1.0f));
}

inline float saturation(const kelvra::Pixel& p) {
    const float mx = std::max(std::max(std::max(p.g, p.r), p.b), 1e-6f);
    const float mn = std::min(std::min(p.g, p.r), p.b);
    return std::clamp((mx - mn) / mx, 0.0f, 1.0f);
}

// The factor of hue protection, near 0 on the protected hue; out of line,
// as only hue protection needs it.
float hueHold(const kelvra::Pixel& p, float sat, const Pass& pass) {
    const Gain c = zonari::toRec709(p.r, p.g, p.b);
    const double hx = 2.0 * static_cast<double>(c.r) - static_cast<double>(c.g) - static_cast<double>(c.b);
    const double hy = std::sqrt(3.0) * (static_cast<double>(c.g) - static_cast<double>(c.b));
    const double angle = std::atan2(hy, hx);
    const float dh = static_cast<float>(std::fabs(std::remainder(angle - pass.hc, 2.0 * kPi)));
    const float qs = std::clamp((sat - 0.02f) / (0.15f - 0.02f), 0.0f, 1.0f);
    const float qh = std::clamp((dh - pass.half) / pass.span, 0.0f, 1.0f);
    return 1.0f - (1.0f - zonari::smooth(qh)) * pass.hp * zonari::smooth(qs);
}

#if defined(__SSE2__)
// std::max(a, b), std::min(a, b) and std::clamp(v, lo, hi) (which is
// min(max(v, lo), hi)) lane by lane, with their NaN and signed-zero results.
inline __m128 maxOf(__m128 a, __m128 b) { return _mm_max_ps(b, a); }
inline __m128 minOf(__m128 a, __m128 b) { return _mm_min_ps(b, a); }
inline __m128 clampOf(__m128 v, __m128 lo, __m128 hi) { return minOf(maxOf(v, lo), hi); }

// saturationHold(saturation(p), cp) for four pixels at once, same bits.
void strengths4(const kelvra::Pixel* in, float cp, float* out) {
    __m128 r = _mm_loadu_ps(&in[0].r);
    __m128 g = _mm_loadu_ps(&in[1].r);
    __m128 b = _mm_loadu_ps(&in[2].r);
    __m128 a = _mm_loadu_ps(&in[3].r);
    _MM_TRANSPOSE4_PS(r, g, b, a);
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 mx = maxOf(maxOf(maxOf(g, r), b), _mm_set1_ps(1e-6f));
    const __m128 mn = minOf(minOf(g, r), b);
    const __m128 sat = clampOf(_mm_div_ps(_mm_sub_ps(mx, mn), mx), zero, one);
    const __m128 t = clampOf(_mm_div_ps(_mm_sub_ps(sat, _mm_set1_ps(0.5f)), _mm_set1_ps(0.45f)), zero, one);
    const __m128 smooth = _mm_mul_ps(_mm_mul_ps(t, t), _mm_sub_ps(_mm_set1_ps(3.0f), _mm_mul_ps(_mm_set1_ps(2.0f), t)));
    _mm_storeu_ps(out, _mm_sub_ps(one, _mm_mul_ps(_mm_set1_ps(cp), smooth)));
}
#endif

// The strengths of one row's pixels.
void rowStrengths(const kelvra::Pixel* in, const Pass& pass, std::size_t width, float* out) {
    if (pass.hp > 0.0f) {
        for (std::size_t x = 0; x < width; ++x) {
            const float sat = saturation(in[x]);
            out[x] = saturationHold(sat, pass.cp) * hueHold(in[x], sat, pass);
        }
        return;
    }
    std::size_t x = 0;
#if defined(__SSE2__)
    for (; x + 4 <= width; x += 4) strengths4(in + x, pass.cp, out + x);
#endif
    for (; x < width; ++x) out[x] = saturationHold(saturation(in[x]), pass.cp);
}

// One pass over the frame for N zones, a row at a time: its gains, then its
// pixels.
template <int N>
void zonePass(const Request& request, const zonari::Zones& table, const Pass& pass, Image& out) {
    const Image& source = *request.source;
    const std::size_t width = static_cast<std::size_t>(source.width);
    const double w = source.width;
    const double h = source.height;
    std::vector<double> dx2(width * N);
    for (std::size_t x = 0; x < width; ++x) {
        const double xn = (static_cast<double>(x) + 0.5) / w;
        for (int z = 0; z < N; ++z) {
            const double dx = xn - table.zone[z].x;
            dx2[x * N + static_cast<std::size_t>(z)] = dx * dx;
        }
    }
    Gain gain[N];
    for (int z = 0; z < N; ++z) gain[z] = table.zone[z].gain;
    std::vector<Gain> gains(width);
    std::vector<float> strengths(width);

    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        const double yn = (y + 0.5) / h;
        double dy2[N];
        for (int z = 0; z < N; ++z) {
            const double dy = yn - table.zone[z].y;
            dy2[z] = dy * dy;
        }
        rowGains<N>(dx2.data(), dy2, gain, pass, width, gains.data());
        const kelvra::Pixel* in = source.pixels.data() + static_cast<std::size_t>(y) * width;
        kelvra::Pixel* o = out.pixels.data() + static_cast<std::size_t>(y) * width;
        const Gain* g = gains.data();
        if (pass.view == kZoneWeights) {
            for (std::size_t x = 0; x < width; ++x) o[x] = {g[x].r, g[x].g, g[x].b, in[x].a};
            continue;
        }
        rowStrengths(in, pass, width, strengths.data());
        const float* st = strengths.data();
        if (pass.view == kAppliedCorrection) {
            for (std::size_t x = 0; x < width; ++x) {
                o[x] = {(1.0f + st[x] * (g[x].r - 1.0f)) * 0.18f, (1.0f + st[x] * (g[x].g - 1.0f)) * 0.18f,
                        (1.0f + st[x] * (g[x].b - 1.0f)) * 0.18f, in[x].a};
            }
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                const kelvra::Pixel p = in[x];
                o[x] = {p.r + st[x] * (p.r * g[x].r - p.r), p.g + st[x] * (p.g * g[x].g - p.g),
                        p.b + st[x] * (p.b * g[x].b - p.b), p.a};
            }
        }
    }
}

}  // namespace

Image zonariRender(const Request& request, const Settings& settings, Model model) {
    const Image& source = *request.source;
    const bool refined = model != Model::Orvanta01;
    const zonari::Zones table = zonari::zones(request, settings, model);

    const double bl = std::max(value(settings, "zonari_blend", 0.28), 0.03);
    const double hue = value(settings, "zonari_hue", 30.0);
    const double width = value(settings, "zonari_hue_width", 45.0);
    const double wr = width * kPi / 180.0;
    Pass pass{};
    pass.cp = static_cast<float>(value(settings, "zonari_color_protect", 0.25));
    pass.hp = refined ? static_cast<float>(value(settings, "zonari_hue_protect", 0.0)) : 0.0f;
    pass.view = refined ? rounded(settings, "zonari_diagnostic", 0) : 0;
    pass.b2 = 2.0 * bl * bl;
    pass.hc = hue * kPi / 180.0;
    pass.half = static_cast<float>(wr) * 0.5f;
    pass.span = std::max(static_cast<float>(wr) - pass.half, 1e-8f);

    // Every pixel is overwritten.
    Image out(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    if (table.count == 3) {
        zonePass<3>(request, table, pass, out);
    } else {
        zonePass<2>(request, table, pass, out);
    }
    return out;
}

}  // namespace orvanta::finishing
