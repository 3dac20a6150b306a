/*
 * Lights each pixel by how close it lies to a line of a procedural pattern. lumaveilRidge maps the
 * pixel into the pattern plane, computes a value d that is zero on a ridge, and turns d into light
 * with a Gaussian falloff. ridgeWidths supplies the width of that falloff and the fade once per
 * frame, before the pixel loop. For the cell pattern, cellPoints fills a cache that the loop
 * carries from pixel to pixel. This code keeps no state of its own between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "products/optical/lumaveil.hpp"

// "Orvanta 0.1": no optics, a painted ridge pattern per pixel in a rotated,
// perspective-compressed pattern plane, blurred to at least the pixel
// footprint and added as tinted light.

namespace orvanta::optical {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// The animated feature points of the 3 x 3 cells around one pattern cell;
// they change only when a pixel enters another cell, so a run of pixels in
// one cell shares them.
struct CellPoints {
    bool valid = false;
    std::int64_t ix = 0;
    std::int64_t iy = 0;
    double x[9] = {};
    double y[9] = {};
};

void cellPoints(CellPoints& cells, std::int64_t ix, std::int64_t iy, std::uint32_t seed, double t) {
    // The key is the cell alone: seed and t are not compared, so a cache must not be reused with
    // another seed or time.
    if (cells.valid && cells.ix == ix && cells.iy == iy) return;
    int n = 0;
    for (std::int64_t j = -1; j <= 1; ++j) {
        for (std::int64_t i = -1; i <= 1; ++i, ++n) {
            const std::int64_t cx = ix + i, cy = iy + j;
            // The unsigned casts wrap negative cell numbers in a defined way, so cells on both
            // sides of the origin get their own hash input.
            const std::uint32_t h = hash32((static_cast<std::uint32_t>(cx) * 2654435769u) ^
                                           (static_cast<std::uint32_t>(cy) * 2246822507u) ^ seed);
            const double q1 = lumaveilDraw(h + 17u);
            const double q0 = lumaveilDraw(h + 91u);
            // The swing of 0.27 around the centre keeps a point between 0.23 and 0.77 of its cell.
            // A position is then at most about 1.09 from its own cell's point and at least 1.23
            // from points outside the 3 x 3 block, so the nearest point is not missed.
            cells.x[n] = static_cast<double>(cx) + 0.5 + 0.27 * std::sin(kTwoPi * q1 + (0.31 * q1 + 0.57) * t);
            cells.y[n] = static_cast<double>(cy) + 0.5 + 0.27 * std::cos(kTwoPi * q0 + (0.27 * q0 + 0.61) * t);
        }
    }
    cells.ix = ix;
    cells.iy = iy;
    cells.valid = true;
}

}  // namespace

// Widths are in pattern units and the height must be above zero. At scale 9, tilt 0.15 and height
// 1080 the footprint is about 0.0108, so softness 0.35 decides the cell width (0.081); at height
// 100 the footprint is 0.117 and 1.2 times it, 0.14, wins.
RidgeWidths ridgeWidths(double scale, double tilt, double softness, int height) {
    RidgeWidths w;
    w.footprint = (1.0 + 2.0 * std::fabs(tilt)) * scale / height;
    w.cells = std::max(1.2 * w.footprint, 0.025 + 0.16 * softness);
    w.ripples = std::max(2.8 * w.footprint, 0.045 + 0.22 * softness);
    w.glass = std::max(2.4 * w.footprint, 0.035 + 0.18 * softness);
    // No fade up to a footprint of 0.3, full fade from 1.1. Scale 45, tilt 0.8 and height 180 give
    // 0.65, so f is 0.4375 and the fade about 0.41.
    const double f = std::clamp((w.footprint - 0.3) / 0.8, 0.0, 1.0);
    w.fade = (3.0 - 2.0 * f) * (f * f);
    return w;
}

Image lumaveilRidge(const Request& request, const Settings& settings) {
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    const std::optional<double> strengthSet = lumaveilStrength(settings);
    if (!strengthSet) return result;
    const double strength = *strengthSet;
    const double A = aspect(request);
    const double clock = seconds(request, false);

    const double offset = setting(settings, "lumaveil_offset", 0.0);
    const double speed = setting(settings, "lumaveil_speed", 0.65);
    const double rotation = setting(settings, "lumaveil_rotation", 15.0);
    const double scale = setting(settings, "lumaveil_scale", 9.0);
    const double tilt = setting(settings, "lumaveil_tilt", 0.15);
    const double turbulence = setting(settings, "lumaveil_turbulence", 0.65);
    const int pattern = rounded<int>(setting(settings, "lumaveil_pattern", 0.0));
    const std::uint32_t seed =
        static_cast<std::uint32_t>(rounded<int>(setting(settings, "lumaveil_seed", 23.0)));
    const double px = setting(settings, "lumaveil_position_x", 0.0);
    const double py = setting(settings, "lumaveil_position_y", 0.0);
    const double softness = setting(settings, "lumaveil_softness", 0.35);
    const double shadow = setting(settings, "lumaveil_shadow", 0.1);
    const double warmth = setting(settings, "lumaveil_warmth", 0.4);

    const int width = source.width;
    const int height = source.height;
    // Returns the copy before ridgeWidths divides by the height and before checkPixels, which
    // throws for sides that are not positive.
    if (height <= 0) return result;
    checkPixels(source);

    // The offset is added before the speed applies: 10 seconds at speed 0.65 shift t by 6.5, and
    // speed 0 holds t at 0 whatever the offset.
    const double t = (clock + offset) * speed;
    const double phase0 = kTwoPi * lumaveilDraw(seed + 175u);
    const RidgeWidths widths = ridgeWidths(scale, tilt, softness, height);
    // Values other than 0 and 1 count as glass, here and in the branches of the pixel loop, so
    // width and pattern stay matched.
    const double sigma = pattern == 0 ? widths.cells : pattern == 1 ? widths.ripples : widths.glass;
    const double sigma2 = sigma * sigma;
    const double fade = widths.fade;
    const float wf = static_cast<float>(warmth);
    const Tint tintAt = lumaveilTint(0.65f + 0.35f * wf, 0.88f + 0.12f * wf, 1.0f - 0.6f * wf);
    const double tint[3] = {tintAt.r, tintAt.g, tintAt.b};
    const double turn = rotation * kPi / 180.0;
    const double cr = std::cos(turn), sr = std::sin(turn);
    const double warpX = 0.34 * turbulence, warpY = 0.31 * turbulence;
    const double shade = 0.35 * strength * shadow;
    const double lift = 1.7 * strength;
    // Per-frame terms of the ripple and glass patterns.
    const double rippleX = std::sin(0.31 * t), rippleY = std::cos(0.27 * t);
    const double glassTurb = 0.28 * turbulence;

    CellPoints cells;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const double v = (y + 0.5) / height - 0.5;
        const double p = 1.0 + tilt * v;
        const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            if ((x & 255) == 0 && x != 0) poll(request.cancel);
            const kelvra::Pixel& src = source.pixels[base + static_cast<std::size_t>(x)];
            kelvra::Pixel& out = result.pixels[base + static_cast<std::size_t>(x)];
            const float a = src.a;
            if (a <= 0.0f) {
                out = {0.0f, 0.0f, 0.0f, a};
                continue;
            }
            // The aspect puts u in picture heights, like v, so the pattern is not stretched: at
            // 16:9 u reaches about 0.89 either way.
            const double u = ((x + 0.5) / width - 0.5) * A;
            const double xp = (u * cr + v * sr) / p;
            const double yp = (v * cr - u * sr) / p;
            const double X = scale * (xp + px);
            const double Y = scale * (yp + py);
            const double X2 = X + warpX * std::sin(0.83 * Y + 0.53 * t + phase0);
            // Takes the already warped X2, so the order of these two lines is part of the pattern.
            const double Y2 = Y + warpY * std::sin(0.71 * X2 - 0.43 * t + 0.7 * phase0);

            double d;
            if (pattern == 0) {
                // Clamped to the 32-bit range but held in 64 bits, so the neighbour steps of -1
                // and 1 in cellPoints cannot overflow.
                const std::int64_t ix = toInteger<std::int32_t>(std::floor(X2));
                const std::int64_t iy = toInteger<std::int32_t>(std::floor(Y2));
                cellPoints(cells, ix, iy, seed, t);
                double f1 = 1e10, f2 = 1e10;
                for (int n = 0; n < 9; ++n) {
                    const double dx = X2 - cells.x[n];
                    const double dy = Y2 - cells.y[n];
                    const double d2 = dx * dx + dy * dy;
                    if (d2 < f1) {
                        f2 = f1;
                        f1 = d2;
                    } else if (d2 < f2) {
                        f2 = d2;
                    }
                }
                // Zero where the two nearest points are equally far away, which is the border
                // between their cells. The roots come before the subtraction because sigma is a
                // plain distance, not a squared one.
                d = std::sqrt(f2) - std::sqrt(f1);
            } else if (pattern == 1) {
                const double d1 = std::hypot(X2 + 1.7 + rippleX, Y2 - 1.1);
                const double d2 = std::hypot(X2 - 2.3, Y2 + 0.8 + rippleY);
                // Ridges lie where the two waves cancel, not on their crests: d stays within -1.44
                // and 1.44 and the light peaks at 0.
                d = std::sin(2.2 * d1 - 1.8 * t + phase0) + 0.44 * std::sin(2.7 * d2 + 0.9 * t);
            } else {
                d = std::sin(2.4 * X2 + 0.29 * t + phase0) * std::sin(1.9 * Y2 - 0.21 * t) +
                    glassTurb * std::sin(1.2 * (X2 + Y2) + 0.43 * t);
            }
            // Light is 1 at d = 0 and about 0.37 at d = sigma; as the fade nears 1 the ridges give
            // way to an even 0.24.
            const double light = std::exp(-(d * d) / sigma2) * (1.0 - fade) + 0.24 * fade;
            const double mult = 1.0 - shade * (1.0 - light);
            const double add = lift * light;
            const double c[3] = {src.r, src.g, src.b};
            float o[3];
            // Added light scales with the pixel's own colour, so black stays black and a negative
            // channel gains none. With strength 0.9, light 1 and tint 1, a channel of 0.5 becomes
            // 0.5 + 1.53 * 0.5 = 1.265.
            for (int k = 0; k < 3; ++k) o[k] = static_cast<float>(c[k] * mult + add * std::max(c[k], 0.0) * tint[k]);
            out = {o[0], o[1], o[2], a};
        }
    }
    return result;
}

}  // namespace orvanta::optical
