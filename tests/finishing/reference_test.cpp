/*
 * Renders the same input twice, once with the product code and once with a slow rewrite in this
 * file, and requires samePixels to accept the pair. orvanta01Plain builds a whole frame from a
 * request and its settings, while cloudsPlain adds noise to an image that the caller has already
 * filled. Both borrow small product functions such as grainField and grainCloudCount, so those
 * functions themselves are not what is under test. Float sums depend on their order, so the loops
 * and casts of the plain forms are part of what is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

// The tuned renderers against their plain, step-by-step forms (one
// grainField call per subsample and field; one erf per pixel edge), over
// settings and geometries the pinned hashes do not reach.

namespace orvanta {
namespace {

using finishing::clampToInt;
using finishing::rounded;
using finishing::value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Image orvanta01Plain(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image out = source;
    const double unit = rounded(settings, "corvel_scale", 0) == 1 ? request.renderScaleX
                                                                   : static_cast<double>(source.height) / 1080.0;
    const double cs = value(settings, "corvel_size", 1.5) * unit;
    // Subsamples per axis, 1 to 4, more as the grain gets finer: cs 0.7 gives ceil(1.43) = 2 and
    // cs 3.7 gives 1. A NaN cs fails the comparison and takes 4.
    const int n = clampToInt(std::clamp(cs > 0.25 ? std::ceil(1.0 / cs) : 4.0, 1.0, 4.0), 4);
    // The argument order matters: std::max returns its first argument when the comparison is
    // false, so a NaN cs stays NaN here instead of becoming 0.25.
    const double divisor = std::max(cs, 0.25);
    const float c = static_cast<float>(value(settings, "corvel_color", 0.18));
    const float shadow = static_cast<float>(value(settings, "corvel_shadow", 1.25));
    const float highlight = static_cast<float>(value(settings, "corvel_highlight", 0.45));
    const auto seed = static_cast<std::uint32_t>(rounded(settings, "corvel_seed", 17));
    const int frame = rounded(settings, "corvel_time", 0) == 1
                          ? 0
                          : clampToInt(std::trunc(std::fmod(std::floor(request.time), 2147483647.0)), 0);
    const float factor = static_cast<float>(value(settings, "corvel_strength", 0.22));
    // Mixing two independent fields of equal variance scales their spread by this root, so
    // dividing by it keeps the strength steady as c changes. For c = 0.18 it is about 0.84.
    const float norm = std::max(std::sqrt(c * c + (1.0f - c) * (1.0f - c)), 0.5f);
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            double sums[4] = {0, 0, 0, 0};
            const std::uint32_t seeds[4] = {seed, seed + 1231u, seed + 8819u, seed + 99173u};
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                    for (int f = 0; f < 4; ++f)
                        sums[f] += finishing::grainField(seeds[f], (x + (i + 0.5) / n) / divisor,
                                                         (y + (j + 0.5) / n) / divisor, frame);
            float field[4];
            for (int f = 0; f < 4; ++f) field[f] = static_cast<float>(sums[f] / static_cast<double>(n * n));
            kelvra::Pixel& p = out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) +
                                          static_cast<std::size_t>(x)];
            // Taken from the untouched pixel: the channel loop below writes through pointers into
            // p, so a later call would see changed red or green.
            const float response = finishing::grainResponse(p, shadow, highlight, factor);
            float* channel[3] = {&p.r, &p.g, &p.b};
            for (int k = 0; k < 3; ++k)
                *channel[k] = finishing::grainExposure(
                    *channel[k], std::exp2(response * (field[0] * (1.0f - c) + c * field[k + 1]) / norm));
        }
    }
    return out;
}

// The top 24 bits plus a half keep the result above 0, so the logarithm in normal() stays finite;
// h = 0 gives about 3e-8. The largest inputs round up to exactly 1, whose logarithm is 0.
float uniform(std::uint32_t h) { return (static_cast<float>(h >> 8) + 0.5f) * 0x1p-24f; }
float normal(std::uint32_t a, std::uint32_t b) {
    return std::sqrt(-2.0f * std::log(uniform(a))) * std::cos(6.2831855f * uniform(b));
}

// grainClouds without its refusals, for geometry it accepts.
void cloudsPlain(Image& acc, const Request& request, std::uint32_t seed, int frame, double radius, double softness,
                 double amplitude) {
    const double sx = request.renderScaleX;
    const double sy = request.renderScaleY;
    const double aspect = request.pixelAspect;
    const double u = sx * 4.0 * radius / aspect;
    const double o = 4.0 * radius * sy;
    const int cols = static_cast<int>(std::ceil(acc.width / u));
    const int rows = static_cast<int>(std::ceil(acc.height / o));
    // Three cells of margin, 12 radii, let clouds centred outside the image reach in. The largest
    // cloud is 2.2 radii and is drawn to 3.5 times that, 7.7 radii, before softness widens it.
    for (int k = -3; k <= rows + 2; ++k) {
        for (int l = -3; l <= cols + 2; ++l) {
            // XOR is symmetric, so the offset on k keeps cells (2, 5) and (5, 2) from sharing a
            // state. Negative cells and frames wrap to unsigned values.
            std::uint32_t state = hash32(hash32(seed ^ hash32(static_cast<std::uint32_t>(l)) ^
                                                hash32(static_cast<std::uint32_t>(k + 913)) ^
                                                hash32(static_cast<std::uint32_t>(frame) + 7919u)) +
                                         0x9E3779B9u);
            const int count = finishing::grainCloudCount(uniform(state));
            for (int c = 0; c < count; ++c) {
                // Each cloud takes twelve chained draws: two for position, two for size and eight
                // for the four amplitudes. The last one also starts the next cloud, so an added or
                // dropped draw shifts every later cloud in the cell.
                std::uint32_t h[13] = {state};
                for (int i = 1; i <= 12; ++i) h[i] = hash32(h[i - 1] + 0x9E3779B9u);
                state = h[12];
                const double x = static_cast<double>(uniform(h[1]) + static_cast<float>(l)) * u - 0.5;
                const double y = static_cast<double>(uniform(h[2]) + static_cast<float>(k)) * o - 0.5;
                // Log-normal size factor: 0.0512 is half of 0.32 squared, which makes the mean 1
                // before the clamp.
                const double big =
                    static_cast<double>(std::clamp(std::exp(0.32f * normal(h[3], h[4]) - 0.0512f), 0.4f, 2.2f)) *
                    radius;
                const double kx = std::hypot(big * sx / aspect, softness * sx / aspect);
                const double ky = std::hypot(sy * big, sy * softness);
                const int x0 = std::max(static_cast<int>(std::ceil(x - 3.5 * kx - 0.5)), 0);
                const int x1 = std::min(static_cast<int>(std::floor(x + 3.5 * kx + 0.5)), acc.width - 1);
                const int y0 = std::max(static_cast<int>(std::ceil(y - 3.5 * ky - 0.5)), 0);
                const int y1 = std::min(static_cast<int>(std::floor(y + 3.5 * ky + 0.5)), acc.height - 1);
                const float a[4] = {normal(h[5], h[6]), normal(h[7], h[8]), normal(h[9], h[10]), normal(h[11], h[12])};
                // Built from the unsoftened size: the weights of a cloud add up to nearly 1, so
                // softness spreads the same total over more pixels.
                const double e =
                    (sy * big) * (6.283185307179586 * amplitude * (big * sx / aspect)) / 0.5604991216397929;
                for (int Y = y0; Y <= y1; ++Y) {
                    // Integrates the Gaussian over the pixel's height rather than sampling it at
                    // the centre, so a cloud narrower than a pixel keeps its full weight.
                    const float wy = static_cast<float>(0.5 * (std::erf((Y + 0.5 - y) / (ky * 1.4142135623730951)) -
                                                               std::erf((Y - 0.5 - y) / (ky * 1.4142135623730951))));
                    for (int X = x0; X <= x1; ++X) {
                        const float wx =
                            static_cast<float>(0.5 * (std::erf((X + 0.5 - x) / (kx * 1.4142135623730951)) -
                                                      std::erf((X - 0.5 - x) / (kx * 1.4142135623730951))));
                        const float v = static_cast<float>(static_cast<double>(wx) * e * static_cast<double>(wy));
                        kelvra::Pixel& p = acc.pixels[static_cast<std::size_t>(Y) * acc.width + X];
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

struct Geometry {
    double sx;
    double sy;
    double aspect;
};

TEST(CorvelReference, Orvanta01MatchesThePlainForm) {
    const Image source = testing::textured(37, 29);
    struct Case {
        const char* what;
        Geometry g;
        std::map<std::string, double> overrides;
    };
    // With corvel_scale 1 the size is multiplied by sx: 0.45 x 1 gives ceil(2.22) = 3 subsamples,
    // and 0.3 x 0.25 = 0.075 ends at the cap of 4.
    const std::vector<Case> cases = {
        {"1080 rows, n = 4", {1, 1, 1}, {}},
        {"source pixels, n = 1", {1, 1, 1}, {{"corvel_scale", 1}, {"corvel_size", 3.7}}},
        {"source pixels, n = 2", {1, 1, 1}, {{"corvel_scale", 1}, {"corvel_size", 0.7}}},
        {"source pixels, n = 3", {1, 1, 1}, {{"corvel_scale", 1}, {"corvel_size", 0.45}}},
        {"proxy, n = 4", {0.25, 0.5, 1}, {{"corvel_scale", 1}, {"corvel_size", 0.3}, {"corvel_color", 0.9}}},
        {"huge scale", {1e300, 1, 1}, {{"corvel_scale", 1}, {"corvel_seed", 999999}}},
        {"NaN scale (direct)", {kNaN, 1, 1}, {{"corvel_scale", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request request = testing::requestFor(source, 41.0);
        request.renderScaleX = c.g.sx;
        request.renderScaleY = c.g.sy;
        const Settings s = testing::corvel(0, c.overrides);
        EXPECT_TRUE(testing::samePixels(finishing::corvelOrvanta01(request, s), orvanta01Plain(request, s)));
    }
}

TEST(CorvelReference, GrainCloudsMatchThePlainForm) {
    struct Case {
        const char* what;
        int width;
        int height;
        Geometry g;
        double radius;
        double softness;
    };
    const std::vector<Case> cases = {
        {"default-like", 41, 23, {1, 1, 1}, 0.48, 0.19},
        {"large clouds clipped at every edge", 19, 13, {1, 1, 1}, 5.0, 2.0},
        {"aspect 2, proxy scales", 33, 17, {0.5, 0.75, 2}, 1.2, 0.0},
        {"one column", 1, 40, {1, 1, 1}, 0.7, 0.3},
        {"tiny clouds", 12, 9, {1, 1, 1}, 0.06, 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request request;
        request.renderScaleX = c.g.sx;
        request.renderScaleY = c.g.sy;
        request.pixelAspect = c.g.aspect;
        // The fill is not zero, so overwriting instead of adding would show.
        Image tuned(c.width, c.height, kelvra::Pixel{0.25f, -0.5f, 0.0f, 1.0f});
        Image plain = tuned;
        finishing::grainClouds(tuned, request, 4711u, -9, c.radius, c.softness, 0.8);
        cloudsPlain(plain, request, 4711u, -9, c.radius, c.softness, 0.8);
        EXPECT_TRUE(testing::samePixels(tuned, plain));
    }
}

}  // namespace
}  // namespace orvanta
