#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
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

// One pixel's four channels as one value: the accumulation adds to all four
// at once.
typedef float Lanes __attribute__((vector_size(16)));
static_assert(sizeof(Lanes) == sizeof(kelvra::Pixel), "a pixel is four floats");

// A uniform draw in (0, 1) from the top 24 bits of a hash.
float uniform(std::uint32_t h) { return (static_cast<float>(h >> 8) + 0.5f) * 0x1p-24f; }

// A standard normal deviate from two hashes (Box-Muller, cosine branch).
float normal(std::uint32_t a, std::uint32_t b) {
    return std::sqrt(-2.0f * std::log(uniform(a))) * std::cos(6.2831855f * uniform(b));
}

// The Gaussian's share of each of `count` pixels from `first` on, for a
// centre `centre` and a deviation times sqrt(2) of `scale`.
void edgeWeights(int first, int count, double centre, double scale, std::vector<double>& edges,
                 std::vector<float>& weights) {
    for (int k = 0; k <= count; ++k)
        edges[static_cast<std::size_t>(k)] = std::erf((static_cast<double>(first + k) - 0.5 - centre) / scale);
    for (int k = 0; k < count; ++k)
        weights[static_cast<std::size_t>(k)] =
            static_cast<float>(0.5 * (edges[static_cast<std::size_t>(k) + 1] - edges[static_cast<std::size_t>(k)]));
}

}  // namespace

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
    // Weight buffers, grown to the widest box so far and reused.
    std::vector<double> edges;
    std::vector<float> wx;
    std::vector<float> wy;
    std::vector<double> wxEnergy;
    kelvra::Pixel* pixels = accumulation.pixels.data();
    // hash32 of every cell column, shared by all cell rows.
    std::vector<std::uint32_t> columnHash(static_cast<std::size_t>(cols) + 6);
    for (int l = -3; l <= cols + 2; ++l)
        columnHash[static_cast<std::size_t>(l + 3)] = hash32(static_cast<std::uint32_t>(l));

    for (int k = -3; k <= rows + 2; ++k) {
        poll(request.cancel);
        const std::uint32_t rowHash = hash32(static_cast<std::uint32_t>(k + 913));
        for (int l = -3; l <= cols + 2; ++l) {
            std::uint32_t state =
                hash32(hash32(seed ^ columnHash[static_cast<std::size_t>(l + 3)] ^ rowHash ^ frameHash) + kPhi);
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

                // The amplitudes' hashes are drawn above; their deviates
                // matter only to a cloud that reaches the image.
                if (x1 < 0.0 || x0 > lastColumn || y1 < 0.0 || y0 > lastRow) continue;
                const Lanes amplitudes = {normal(h[5], h[6]), normal(h[7], h[8]), normal(h[9], h[10]),
                                          normal(h[11], h[12])};
                // Clipped in double: through extreme render scales the bounds
                // lie far outside the int range.
                const int c0 = clampToInt(std::max(x0, 0.0), 0);
                const int c1 = clampToInt(std::min(x1, lastColumn), 0);
                const int r0 = clampToInt(std::max(y0, 0.0), 0);
                const int r1 = clampToInt(std::min(y1, lastRow), 0);

                // Pixel-area weights from the erf at pixel edges; a column's
                // right edge is its neighbour's left edge (the same double
                // argument), so each edge is evaluated once.
                const double dx = kx * 1.4142135623730951;
                const double dy = ky * 1.4142135623730951;
                const int nx = c1 - c0 + 1;
                const int ny = r1 - r0 + 1;
                const std::size_t longest = static_cast<std::size_t>(std::max(nx, ny)) + 1;
                if (edges.size() < longest) {
                    edges.resize(longest);
                    wx.resize(longest);
                    wy.resize(longest);
                    wxEnergy.resize(longest);
                }
                edgeWeights(c0, nx, x, dx, edges, wx);
                edgeWeights(r0, ny, y, dy, edges, wy);

                const double energy = (sy * big) * (6.283185307179586 * amplitude * (big * sx / aspect)) /
                                      0.5604991216397929;
                if (!std::isfinite(energy)) throw std::runtime_error("Grain particle energy exceeds finite geometry");

                for (int i = 0; i < nx; ++i) wxEnergy[static_cast<std::size_t>(i)] =
                    static_cast<double>(wx[static_cast<std::size_t>(i)]) * energy;
                for (int j = 0; j < ny; ++j) {
                    const double wyd = static_cast<double>(wy[static_cast<std::size_t>(j)]);
                    kelvra::Pixel* row =
                        pixels + static_cast<std::size_t>(r0 + j) * static_cast<std::size_t>(width) + c0;
                    for (int i = 0; i < nx; ++i) {
                        const float v = static_cast<float>(wxEnergy[static_cast<std::size_t>(i)] * wyd);
                        // Four lanes, each its own float product and sum.
                        Lanes p;
                        std::memcpy(&p, &row[i], sizeof p);
                        p += v * amplitudes;
                        std::memcpy(&row[i], &p, sizeof p);
                    }
                }
            }
        }
    }
}

}  // namespace orvanta::finishing
