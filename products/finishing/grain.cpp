#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

constexpr std::uint32_t kPhi = 0x9E3779B9u;
// e^-1.6: the chance of an empty cell.
constexpr double kEmptyCell = 0.20189651799465538;
constexpr double kMaxCells = 8000000.0;

// A uniform draw in (0, 1) from the top 24 bits of a hash.
float uniform(std::uint32_t h) { return (static_cast<float>(h >> 8) + 0.5f) * 0x1p-24f; }

// A standard normal deviate from two hashes (Box-Muller, cosine branch).
float normal(std::uint32_t a, std::uint32_t b) {
    return std::sqrt(-2.0f * std::log(uniform(a))) * std::cos(6.2831855f * uniform(b));
}

float fade(float f) { return ((6.0f * f - 15.0f) * f + 10.0f) * (f * f * f); }

// The four decorrelated draws of one lattice point, unit variance.
float corner(std::uint32_t seed, std::int32_t i, std::int32_t j, int frame) {
    float sum = 0.0f;
    sum += random01(seed, i, j, frame) - 0.5f;
    sum += random01(seed + 0x9E3779B9u, i, j, frame) - 0.5f;
    sum += random01(seed + 0x3C6EF372u, i, j, frame) - 0.5f;
    sum += random01(seed + 0xDAA66D2Bu, i, j, frame) - 0.5f;
    return sum * 1.7320508f;
}

// The next lattice index, wrapping as the hashes do (no signed overflow at
// the top of the range).
std::int32_t next(std::int32_t i) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u); }

}  // namespace

float grainField(std::uint32_t seed, double x, double y, int frame) {
    const double xf = std::floor(x);
    const double yf = std::floor(y);
    const std::int32_t xi = clampToInt(xf, 0);
    const std::int32_t yi = clampToInt(yf, 0);
    const float fx = static_cast<float>(x - static_cast<double>(xi));
    const float fy = static_cast<float>(y - static_cast<double>(yi));
    const float z00 = corner(seed, xi, yi, frame);
    const float z10 = corner(seed, next(xi), yi, frame);
    const float z01 = corner(seed, xi, next(yi), frame);
    const float z11 = corner(seed, next(xi), next(yi), frame);
    const float wx = fade(fx);
    const float wy = fade(fy);
    const float v = ((z11 - z01) * wx + z01) * wy + (1.0f - wy) * ((z10 - z00) * wx + z00);
    const float ax = wx * wx + (1.0f - wx) * (1.0f - wx);
    const float ay = wy * wy + (1.0f - wy) * (1.0f - wy);
    return v / std::sqrt(std::max(ax * ay, 0.125f));
}

int grainCloudCount(double p) {
    if (p <= kEmptyCell) return 0;
    double term = kEmptyCell;
    double total = kEmptyCell;
    int m = 0;
    for (;;) {
        term = term * 1.6 / static_cast<double>(m + 1);
        total += term;
        if (!(p > total && m < 11)) break;
        ++m;
    }
    return m + 1;
}

void grainClouds(Image& accumulation, const Request& request, std::uint32_t seed, int frame, double radius,
                 double softness, double amplitude) {
    const double sx = request.renderScaleX;
    const double sy = request.renderScaleY;
    const double aspect = request.pixelAspect;
    const double u = sx * 4.0 * radius / aspect;
    const double o = 4.0 * radius * sy;
    if (!(std::isfinite(u) && u > 0.0 && std::isfinite(o) && o > 0.0))
        throw std::runtime_error("Grain cloud geometry is not finite and positive");

    const int width = accumulation.width;
    const int height = accumulation.height;
    const double colsD = std::ceil(static_cast<double>(width) / u);
    const double rowsD = std::ceil(static_cast<double>(height) / o);
    const bool countsOk = colsD >= 0.0 && colsD <= kMaxCells && rowsD >= 0.0 && rowsD <= kMaxCells;
    if (!countsOk || (colsD + 6.0) * (rowsD + 6.0) > kMaxCells)
        throw std::runtime_error(
            "Grain cloud work exceeds the 8M-cell CPU limit; increase grain size or use a less extreme render "
            "scale/pixel aspect");
    const int cols = clampToInt(colsD, 0);
    const int rows = clampToInt(rowsD, 0);

    const double lastColumn = static_cast<double>(width - 1);
    const double lastRow = static_cast<double>(height - 1);
    const std::uint32_t frameHash = hash32(static_cast<std::uint32_t>(frame) + 7919u);
    std::vector<float> wx;
    std::vector<float> wy;
    kelvra::Pixel* pixels = accumulation.pixels.data();

    for (int k = -3; k <= rows + 2; ++k) {
        poll(request.cancel);
        const std::uint32_t rowHash = hash32(static_cast<std::uint32_t>(k + 913));
        for (int l = -3; l <= cols + 2; ++l) {
            std::uint32_t state =
                hash32(hash32(seed ^ hash32(static_cast<std::uint32_t>(l)) ^ rowHash ^ frameHash) + kPhi);
            const int count = grainCloudCount(static_cast<double>(uniform(state)));
            for (int c = 0; c < count; ++c) {
                std::uint32_t h[13];
                h[0] = state;
                for (int i = 1; i <= 12; ++i) h[i] = hash32(h[i - 1] + kPhi);
                state = h[12];

                const double x = static_cast<double>(uniform(h[1]) + static_cast<float>(l)) * u - 0.5;
                const double y = static_cast<double>(uniform(h[2]) + static_cast<float>(k)) * o - 0.5;
                const float n = normal(h[3], h[4]);
                const float s = std::clamp(std::exp(0.32f * n - 0.0512f), 0.4f, 2.2f);
                const double big = static_cast<double>(s) * radius;

                const double kx = std::hypot(big * sx / aspect, softness * sx / aspect);
                const double ky = std::hypot(sy * big, sy * softness);
                const double x0 = std::ceil(x - 3.5 * kx - 0.5);
                const double x1 = std::floor(x + 3.5 * kx + 0.5);
                const double y0 = std::ceil(y - 3.5 * ky - 0.5);
                const double y1 = std::floor(y + 3.5 * ky + 0.5);
                const double area = (sy * big) * (big * sx / aspect);
                if (!(std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1) &&
                      std::isfinite(area)))
                    throw std::runtime_error("Grain particle footprint exceeds finite geometry");

                const float a[4] = {normal(h[5], h[6]), normal(h[7], h[8]), normal(h[9], h[10]),
                                    normal(h[11], h[12])};

                if (x1 < 0.0 || x0 > lastColumn || y1 < 0.0 || y0 > lastRow) continue;
                // Clipped in double: through extreme render scales the bounds
                // lie far outside the int range.
                const int c0 = clampToInt(std::max(x0, 0.0), 0);
                const int c1 = clampToInt(std::min(x1, lastColumn), 0);
                const int r0 = clampToInt(std::max(y0, 0.0), 0);
                const int r1 = clampToInt(std::min(y1, lastRow), 0);

                const double dx = kx * 1.4142135623730951;
                const double dy = ky * 1.4142135623730951;
                wx.resize(static_cast<std::size_t>(c1 - c0 + 1));
                wy.resize(static_cast<std::size_t>(r1 - r0 + 1));
                for (int X = c0; X <= c1; ++X) {
                    const double xd = static_cast<double>(X);
                    wx[static_cast<std::size_t>(X - c0)] =
                        static_cast<float>(0.5 * (std::erf((xd + 0.5 - x) / dx) - std::erf((xd - 0.5 - x) / dx)));
                }
                for (int Y = r0; Y <= r1; ++Y) {
                    const double yd = static_cast<double>(Y);
                    wy[static_cast<std::size_t>(Y - r0)] =
                        static_cast<float>(0.5 * (std::erf((yd + 0.5 - y) / dy) - std::erf((yd - 0.5 - y) / dy)));
                }

                const double energy = (sy * big) * (6.283185307179586 * amplitude * (big * sx / aspect)) /
                                      0.5604991216397929;
                if (!std::isfinite(energy)) throw std::runtime_error("Grain particle energy exceeds finite geometry");

                for (int Y = r0; Y <= r1; ++Y) {
                    const double wyd = static_cast<double>(wy[static_cast<std::size_t>(Y - r0)]);
                    kelvra::Pixel* row = pixels + static_cast<std::size_t>(Y) * static_cast<std::size_t>(width);
                    for (int X = c0; X <= c1; ++X) {
                        const float v =
                            static_cast<float>(static_cast<double>(wx[static_cast<std::size_t>(X - c0)]) * energy * wyd);
                        kelvra::Pixel& p = row[X];
                        p.r += v * a[0];
                        p.g += v * a[1];
                        p.b += v * a[2];
                        p.a += v * a[3];
                    }
                }
            }
        }
    }
}

}  // namespace orvanta::finishing
