/*
 * Computes expected Brasque frames for the tests from a request and its settings, as two inline
 * functions. Both copy the source, leave at strength 0, then work out clock, flicker and light
 * before walking the pixels. The firelight pass first fills a coarse grid of light nodes from the
 * flame lobes and then interpolates it for each pixel, with a flag choosing between two grid
 * layouts. The Orvanta pass has no grid and evaluates one moving source at each pixel. Since
 * results are compared bit for bit, the grouping of the arithmetic and the float or double type of
 * each step are part of the contract.
 */
#pragma once

// The Brasque pixel passes written the plain way, pixel by pixel in row
// order, as a check on the renderers' blocked passes: both must give the
// same bits. The shared steps (clock, aspect, flicker, lobes, colour) come
// from the family itself and are tested on their own.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "products/optical/optical.hpp"

namespace orvanta::testing {

inline double refSetting(const Settings& s, const char* name, double fallback) {
    return optical::setting(s, name, fallback);
}

// The NaN test is needed because std::max(NaN, 0.0) returns its first argument, so the NaN would
// come through. Negative input gives 0.
inline double refPositive(double v) {
    return std::isnan(v) ? 0.0 : std::max(v, 0.0);
}

// Needs a non-null request.source. The production flag changes three things: the clock and flicker
// variants, the shutter factor on E, and where grid nodes lie and how pixels map onto them.
inline Image referenceFirelight(const Request& request, const Settings& settings, bool production) {
    using namespace optical;
    const Image& src = *request.source;
    Image result = src;
    const double S = refSetting(settings, "brasque_strength", 1.15);
    // This exit comes before the preset lookup and the clock, so neither a bad preset nor a bad
    // time can throw at strength 0. A NaN strength compares unequal and goes on.
    if (S == 0.0) return result;
    const FireProfile& P = fireProfile(refSetting(settings, "brasque_preset", 1.0));
    // Rounds first, then passes through a signed 32-bit value so that a negative seed wraps: -1
    // becomes 4294967295.
    const auto seed = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(refSetting(settings, "brasque_seed", 11))));
    const double speed = refSetting(settings, "brasque_speed", 1.0);
    const double activity = refSetting(settings, "brasque_activity", 0.65);
    // Must run before aspect(): when both time and shape are out of range, the time error is the
    // one expected.
    const double secs = seconds(request, production);
    const double offset = refSetting(settings, "brasque_offset", 0.0);
    // The time one frame covers, scaled by speed: 1/24 at speed 1 and 24 frames a second. Shutter
    // 0 brings it to 0 in production.
    double E = speed / request.frameRate;
    if (production) E = E * refSetting(settings, "brasque_shutter", 1.0);
    const double a = aspect(request);
    const double size = refSetting(settings, "brasque_size", 0.6);
    const double reach = refSetting(settings, "brasque_reach", 0.9);
    const double sx = refSetting(settings, "brasque_source_x", -0.16);
    const double sy = refSetting(settings, "brasque_source_y", 0.3);
    const double T = (secs + offset) * speed;
    // With size 0.6 and reach 0.9 this is 0.8 * 0.9 = 0.72 times the preset's flame scale. The
    // factors are multiplied in another order in referenceOrvanta, which can change the last bit,
    // so don't unify the two.
    const double R = P.flameScale * reach * (0.75 * size + 0.35);
    const double R2 = R * R;
    // Aims from the source at the frame centre, with x stretched by the aspect so the angle is
    // true on screen. The direction setting is added in degrees.
    const double theta = std::atan2(0.5 - sy, (0.5 - sx) * a) +
                         refSetting(settings, "brasque_direction", 0.0) * 3.141592653589793 / 180.0;
    const double cs = std::cos(theta), sn = std::sin(theta);
    const double F = fireFlicker(P, T, E, seed, activity, refSetting(settings, "brasque_flares", 0.2), production);
    const auto lobes = flameLobes(P, production, seed, T, E, F, activity, settings, a, cs, sn);
    const int W = src.width, H = src.height;
    const GridSize g = brasqueGrid(request, W, H, production);
    // One node more than cells each way, so the last cell still has a right and a lower neighbour
    // to interpolate with.
    std::vector<LightField> grid(static_cast<std::size_t>(g.cols + 1) * (g.rows + 1));
    const double D = 1.25 + 0.55 * size;
    for (int j = 0; j <= g.rows; ++j) {
        // Production spreads its nodes from edge to edge, 0 to 1. The other layout puts a node on
        // the centre of every eighth pixel, so the last one can fall outside the frame: node 3 of
        // a 17 pixel side lies at 24.5 / 17 = 1.44.
        const double ny = production ? static_cast<double>(j) / g.rows : (8.0 * j + 0.5) / H;
        for (int i = 0; i <= g.cols; ++i) {
            const double nx = production ? static_cast<double>(i) / g.cols : (8.0 * i + 0.5) / W;
            const double px = nx * a, py = ny;
            double r = 0, gg = 0, b = 0, dX = 0, dY = 0, total = 0, depthSum = 0;
            for (const FlameLobe& L : lobes) {
                const double dx = px - L.x, dy = py - L.y;
                const double d2 = dx * dx + dy * dy;
                // Cosine of the angle off the light's axis, biased by 0.25 so light spills past
                // the sides. At size 0.6, D is 1.58: straight ahead gives about 1.25 / 1.58 =
                // 0.79, straight behind is negative and clamps to 0. The 0.0001 keeps the root
                // above zero at the lobe itself.
                double c = ((cs * dx + sn * dy) / std::sqrt(d2 + 0.0001) + 0.25) / D;
                c = std::min(c, 1.0);
                c = std::max(c, 0.0);
                const double s = c * c * (3.0 - 2.0 * c);
                // The 0.18 floor still lights nodes behind the lobe. Distance halves the weight at
                // d2 = R2 when the lobe depth is 0.
                const double w = R2 * ((0.82 * s + 0.18) * L.weight) / (d2 + R2 + 0.08 * (L.depth * L.depth));
                r += w * L.color.r;
                gg += w * L.color.g;
                b += w * L.color.b;
                dX += w * (L.x - px);
                dY += w * (L.y - py);
                total += w;
                depthSum += w * L.depth;
            }
            LightField& n = grid[static_cast<std::size_t>(j) * (g.cols + 1) + i];
            n = {r, gg, b, dX, dY, depthSum};
            // Direction and depth become weighted means, while the colour stays a sum because
            // lobes add light. Below the threshold the raw sums stay, which avoids dividing by
            // almost nothing.
            if (total > 1e-8) {
                n.dirX = dX / total;
                n.dirY = dY / total;
                n.depth = depthSum / total;
            }
        }
    }
    const double texture = refSetting(settings, "brasque_texture", 0.75);
    const double hp = refSetting(settings, "brasque_highlight_protect", 0.65);
    const double ns = refSetting(settings, "brasque_normal_strength", 1.0);
    const double wrap = refSetting(settings, "brasque_wrap", 0.15);
    for (int y = 0; y < H; ++y) {
        int cy;
        double fy;
        if (!production) {
            // Pixel 13 lies in cell 1 at 5 * 0.125 = 0.625. Eighths are exact in binary, so no
            // rounding enters here.
            cy = y / 8;
            fy = (y % 8) * 0.125;
        } else {
            const double q = (y + 0.5) * g.rows / H;
            // The cap keeps cy + 1 within the node rows.
            cy = std::min(g.rows - 1, static_cast<int>(q));
            fy = q - cy;
        }
        for (int x = 0; x < W; ++x) {
            const kelvra::Pixel s = src.pixels[static_cast<std::size_t>(y) * W + x];
            kelvra::Pixel& o = result.pixels[static_cast<std::size_t>(y) * W + x];
            // Colour is cleared but the alpha value is kept, even a negative one. A NaN alpha
            // fails this test and is lit.
            if (s.a <= 0.0f) {
                o = {0.0f, 0.0f, 0.0f, s.a};
                continue;
            }
            int cx;
            double fx;
            if (!production) {
                cx = x / 8;
                fx = (x % 8) * 0.125;
            } else {
                const double q = (x + 0.5) * g.cols / W;
                cx = std::min(g.cols - 1, static_cast<int>(q));
                fx = q - cx;
            }
            const auto node = [&](int i, int j) -> const LightField& {
                return grid[static_cast<std::size_t>(j) * (g.cols + 1) + i];
            };
            // Interpolates one field along x on both node rows, then along y. Swapping the axes
            // would round differently.
            const auto lerp = [&](double LightField::*m) {
                const double top = node(cx, cy).*m + fx * (node(cx + 1, cy).*m - node(cx, cy).*m);
                const double bottom = node(cx, cy + 1).*m + fx * (node(cx + 1, cy + 1).*m - node(cx, cy + 1).*m);
                return top + fy * (bottom - top);
            };
            const double resp = normalResponse(request, x, y, lerp(&LightField::dirX), lerp(&LightField::dirY),
                                               lerp(&LightField::depth), ns, wrap);
            // Summed in float in this grouping and only then widened. The weights add up to about
            // 1, so a grey pixel's luma is its own level.
            const double luma = refPositive(static_cast<double>(
                (0.2627002f * s.r + 0.67799807f * s.g) + 0.059301715f * s.b));
            // Bright pixels gain less: with protection 0.65 and luma 1 the divisor is 1.52.
            const double gain = resp * S / (1 + 0.8 * hp * luma);
            // Lift adds light regardless of the channel's own value: 0.055 * luma at texture 0.75,
            // none at texture 1. It scales with luma, so black stays black.
            const double lift = 0.22 * (1 - texture) * luma;
            // Only the positive part of a channel is multiplied, so a negative channel isn't
            // pushed further down.
            o.r = static_cast<float>(s.r + (lerp(&LightField::r) * gain) * (refPositive(s.r) + lift));
            o.g = static_cast<float>(s.g + (lerp(&LightField::g) * gain) * (refPositive(s.g) + lift));
            o.b = static_cast<float>(s.b + (lerp(&LightField::b) * gain) * (refPositive(s.b) + lift));
            o.a = s.a;
        }
    }
    return result;
}

// Evaluates the light at each pixel centre. The normal map, shutter, source depth and wrap are not
// read here.
inline Image referenceOrvanta(const Request& request, const Settings& settings) {
    using namespace optical;
    const Image& src = *request.source;
    Image result = src;
    const double S = refSetting(settings, "brasque_strength", 1.15);
    if (S == 0.0) return result;
    const FireProfile& P = fireProfile(refSetting(settings, "brasque_preset", 1.0));
    const auto seed = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(refSetting(settings, "brasque_seed", 11))));
    const double speed = refSetting(settings, "brasque_speed", 1.0);
    const double activity = refSetting(settings, "brasque_activity", 0.65);
    const double T = (seconds(request, false) + refSetting(settings, "brasque_offset", 0.0)) * speed;
    const double E = speed / request.frameRate;
    const double F = fireFlicker(P, T, E, seed, activity, refSetting(settings, "brasque_flares", 0.2), false);
    const double a = aspect(request);
    const double size = refSetting(settings, "brasque_size", 0.6);
    const double reach = refSetting(settings, "brasque_reach", 0.9);
    const double dance = refSetting(settings, "brasque_dance", 0.35);
    // Activity and dance multiply, so either one at 0 stops both the source jitter and the patches
    // below. The defaults give 0.2275.
    const double AD = activity * dance;
    // Each noise call has its own seed offset, so the x and y movements don't follow the same
    // curve. The angle below uses the moved position.
    const double sx = refSetting(settings, "brasque_source_x", -0.16) + 0.08 * AD * smoothNoise(0.71 * T, seed + 701);
    const double sy = refSetting(settings, "brasque_source_y", 0.3) + 0.12 * AD * smoothNoise(0.92 * T, seed + 907);
    const double theta = std::atan2(0.5 - sy, (0.5 - sx) * a) +
                         refSetting(settings, "brasque_direction", 0.0) * 3.141592653589793 / 180.0;
    const double cs = std::cos(theta), sn = std::sin(theta);
    // Maps 1400 to 0 and 3200 to 1. A preset temperature of 2150 at warmth 0.65 and F = 1 gives
    // (2150 - 105 - 1400) / 1800 = 0.358. Flicker above 1 raises it, more warmth lowers it.
    double t = (P.temperature + (0.5 - refSetting(settings, "brasque_warmth", 0.65)) * 700 + 160 * (F - 1) - 1400) / 1800;
    t = std::max(std::min(t, 1.0), 0.0);
    const kelvra::Pixel col = flameColor(t);
    const double O = 2.5 * smoothNoise(0.37 * T, seed + 809);
    const double texture = refSetting(settings, "brasque_texture", 0.75);
    const double hp = refSetting(settings, "brasque_highlight_protect", 0.65);
    const double base = (0.75 * size + 0.35) * P.flameScale * reach;
    const double R2 = base * base;
    const double D = 0.8 * size + 1.15;
    const double SF = S * F;
    const double K = 0.2 * AD;
    const int W = src.width, H = src.height;
    for (int y = 0; y < H; ++y) {
        const double ny = (y + 0.5) / H;
        const double dy = ny - sy;
        for (int x = 0; x < W; ++x) {
            const kelvra::Pixel s = src.pixels[static_cast<std::size_t>(y) * W + x];
            kelvra::Pixel& o = result.pixels[static_cast<std::size_t>(y) * W + x];
            if (s.a <= 0.0f) {
                o = {0.0f, 0.0f, 0.0f, s.a};
                continue;
            }
            const double nx = (x + 0.5) / W;
            const double dx = (nx - sx) * a;
            const double d2 = dx * dx + dy * dy;
            const double fall = SF / (1 + d2 / R2);
            // Here the softening is added after the root, unlike in the lobe pass. At the source
            // itself the cosine term is 0, leaving 0.15 / D.
            double c = ((cs * dx + sn * dy) / (std::sqrt(d2) + 0.001) + 0.15) / D;
            c = std::max(std::min(c, 1.0), 0.0);
            double L = (0.86 * (c * c) * (3 - 2 * c) + 0.14) * fall;
            // Drifting patches: O moves the pattern over time, K sets its depth.
            L = L * (1 + K * smoothNoise(1.7 * nx + 3.1 * ny + O, seed + 1117));
            const double luma = refPositive(static_cast<double>(
                (0.2627002f * s.r + 0.67799807f * s.g) + 0.059301715f * s.b));
            const double gain = L / (1 + 0.8 * hp * luma);
            const double lift = 0.42 * (1 - texture) * luma;
            o.r = static_cast<float>(s.r + (gain * col.r) * (refPositive(s.r) + lift));
            o.g = static_cast<float>(s.g + (gain * col.g) * (refPositive(s.g) + lift));
            o.b = static_cast<float>(s.b + (gain * col.b) * (refPositive(s.b) + lift));
            o.a = s.a;
        }
    }
    return result;
}

}  // namespace orvanta::testing
