/*
 * Adds five-lobed firelight onto a copy of the source image. brasqueFirelight reads the settings
 * into a Setup, takes one brightness for the frame from fireFlicker, and lets flameLobes place and
 * colour the lobes. fillGrid then evaluates their light at the nodes, and lightPixels blends the
 * four nodes around each pixel and adds the result to the source colour. Both passes must get the
 * same GridSize and the same production flag, because fillGrid's node positions and the cell
 * lookup in cellOf are two halves of one mapping.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <emmintrin.h>

#include "products/optical/optical.hpp"

// Brasque firelight, "Refined 0.2" and "Production preview 0.5": five flame
// lobes summed once per node of a coarse light grid, then interpolated into
// every pixel. The preset table and the flicker are shared with "Orvanta 0.1".

namespace orvanta::optical {

namespace {

constexpr double kPi = 3.141592653589793;
using Noise = double (*)(double, std::uint32_t);

// Instant k of the four that sample one frame's exposure.
double instant(double scaledTime, double span, int k) {
    // For k = 0..3 the offsets are -0.375, -0.125, 0.125 and 0.375 of the span, so the samples lie
    // evenly around scaledTime and their mean is scaledTime itself.
    return scaledTime + span * ((k + 0.5) * 0.25 - 0.5);
}

// Columns per block of the pixel pass: the cancel cadence within a row.
constexpr int kBlock = 256;

// What the firelight reads before its passes.
struct Setup {
    double strength;
    // Factor on the 0..1 x coordinate. flameLobes scales the lobes' x by the same factor, so the
    // two can be subtracted.
    double aspect;
    // cosA and sinA form the unit vector in which the flame is aimed.
    double cosA;
    double sinA;
    // Square of the pool radius, the distance scale of the falloff.
    double r2;
    double size;
    std::array<FlameLobe, 5> lobes;
};

// Sums the lobes' light at every node of the grid.
void fillGrid(std::vector<LightField>& grid, const Setup& st, GridSize cells, int width, int height,
              bool production, const Request& request) {
    // Divisor that widens the cone with the size: size 0.6 gives 1.58, so a node straight ahead of
    // a lobe reaches about 1.25 / 1.58 = 0.79 before the smoothstep.
    const double d = 1.25 + 0.55 * st.size;
    // A row of cells is bounded by one node more than it has cells. lightPixels must step through
    // the grid with the same stride.
    const std::size_t stride = static_cast<std::size_t>(cells.cols) + 1;
    for (int j = 0; j <= cells.rows; ++j) {
        poll(request.cancel);
        // Production spreads the nodes from edge to edge, 0 to 1. Otherwise node j sits on the
        // centre of pixel 8j, and the last one may lie beyond the frame: height 20 has 3 cells,
        // and node 3 is at 24.5 / 20 = 1.225.
        const double ny = production ? static_cast<double>(j) / cells.rows : (8.0 * j + 0.5) / height;
        // Per lobe, what only the node row decides.
        std::array<double, 5> ly{};
        std::array<double, 5> ly2{};
        std::array<double, 5> lsin{};
        for (std::size_t l = 0; l < 5; ++l) {
            ly[l] = ny - st.lobes[l].y;
            ly2[l] = ly[l] * ly[l];
            lsin[l] = st.sinA * ly[l];
        }
        LightField* row = grid.data() + static_cast<std::size_t>(j) * stride;
        for (int i = 0; i <= cells.cols; ++i) {
            if (i % 256 == 0) poll(request.cancel);
            const double nx = production ? static_cast<double>(i) / cells.cols : (8.0 * i + 0.5) / width;
            const double px = nx * st.aspect;
            const double py = ny;
            double r = 0.0, g = 0.0, b = 0.0, dirX = 0.0, dirY = 0.0, total = 0.0, depthSum = 0.0;
            for (std::size_t l = 0; l < 5; ++l) {
                const FlameLobe& lobe = st.lobes[l];
                const double dx = px - lobe.x;
                const double d2 = dx * dx + ly2[l];
                // The quotient is the cosine between the aim and the way from lobe to node. The
                // 0.0001 keeps the root above zero when a node falls on a lobe. Adding 0.25 lets
                // the cone reach a little past the perpendicular, down to a cosine of -0.25.
                double c = ((st.cosA * dx + lsin[l]) / std::sqrt(d2 + 0.0001) + 0.25) / d;
                c = std::min(c, 1.0);
                c = std::max(c, 0.0);
                const double s = c * c * (3.0 - 2.0 * c);
                // The 0.18 leaves some light behind the flame, where s is 0. With a depth of 0 the
                // falloff halves where d2 equals r2; a deeper lobe is dimmer and flatter near its
                // centre.
                const double w = st.r2 * ((0.82 * s + 0.18) * lobe.weight) /
                                 (d2 + st.r2 + 0.08 * (lobe.depth * lobe.depth));
                r += w * static_cast<double>(lobe.color.r);
                g += w * static_cast<double>(lobe.color.g);
                b += w * static_cast<double>(lobe.color.b);
                // These sums point from the node towards the lobes, weighted by the light each one
                // gives. Only normalResponse uses them and the depth.
                dirX += w * (lobe.x - px);
                dirY += w * (lobe.y - py);
                total += w;
                depthSum += w * lobe.depth;
            }
            LightField& node = row[i];
            node.r = r;
            node.g = g;
            node.b = b;
            // Turns the sums into weighted means. With next to no light the division is skipped
            // and the tiny sums stay as they are.
            if (total > 1e-8) {
                node.dirX = dirX / total;
                node.dirY = dirY / total;
                node.depth = depthSum / total;
            } else {
                node.dirX = dirX;
                node.dirY = dirY;
                node.depth = depthSum;
            }
        }
    }
}

// Cell and fraction of pixel index p along an axis of `size` pixels and
// `cells` cells.
int cellOf(int p, int size, int cells, bool production, double& fraction) {
    // Nodes sit on the centres of every eighth pixel, so pixel 13 is in cell 1 with fraction 5 *
    // 0.125 = 0.625, and pixel 16 hits node 2 exactly.
    if (!production) {
        fraction = (p % 8) * 0.125;
        return p / 8;
    }
    // Maps the pixel centre onto the cells: pixel 100 of 1920 with 240 cells gives 12.5625, which
    // is cell 12 and fraction 0.5625.
    const double q = (p + 0.5) * cells / size;
    // The cap holds even if rounding lifts q to `cells`, so node c + 1 exists for the
    // interpolation.
    const int c = std::min(cells - 1, toInteger<int>(q));
    fraction = q - c;
    return c;
}

double positive(double v) {
    return v > 0.0 ? v : 0.0;  // NaN counts as 0
}

// The horizontal interpolation of a cell row's top node row (top) and its
// difference to the bottom one (span), per column of a block.
struct Interpolated {
    // lightPairs reads these arrays with _mm_load_pd, which needs addresses divisible by 16. The
    // alignment here and its step of two doubles provide that.
    alignas(16) double topR[kBlock];
    alignas(16) double topG[kBlock];
    alignas(16) double topB[kBlock];
    // Bottom minus top, so that a pixel row needs only top + fy * span.
    alignas(16) double spanR[kBlock];
    alignas(16) double spanG[kBlock];
    alignas(16) double spanB[kBlock];
};

// Per-frame factors of the pixel formula: strength (times a response of 1),
// 0.8 hp and 0.22 (1 - texture).
struct Lighting {
    // With the default settings the three are 1.15, 0.52 and 0.055; a pixel of luma 1 then gets a
    // gain of 1.15 / 1.52, about 0.76.
    double strength;
    double protect;
    double liftScale;
};

// max(v, 0) with NaN as 0, in both lanes.
inline __m128d positive2(__m128d v) {
    // The comparison is false for NaN and gives an all-zero mask, so the AND yields 0.0 for it as
    // for negative values.
    return _mm_and_pd(_mm_cmpgt_pd(v, _mm_setzero_pd()), v);
}

// Pixels [0, count) of a row segment (count even), two at a time, with a
// normal response of 1. Bit for bit the scalar formula: the luma in single
// precision, then every step in double, in the same order.
void lightPairs(const kelvra::Pixel* in, kelvra::Pixel* out, int count, const Interpolated& li, double fy,
                const Lighting& lit) {
    // _mm_set_ps takes the highest lane first: the two low lanes hold the red weight and the two
    // high ones the green, matching the order r0 r1 g0 g1 below. The weights are the BT.2020 luma
    // coefficients.
    const __m128 wr = _mm_set_ps(0.67799807f, 0.67799807f, 0.2627002f, 0.2627002f);
    const __m128 wb = _mm_set1_ps(0.059301715f);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d vfy = _mm_set1_pd(fy);
    const __m128d strength = _mm_set1_pd(lit.strength);
    const __m128d protect = _mm_set1_pd(lit.protect);
    const __m128d liftScale = _mm_set1_pd(lit.liftScale);
    for (int k = 0; k < count; k += 2) {
        // Reads four floats from r onwards, so a Pixel has to stay r, g, b, a without gaps. The
        // unaligned load puts no demand on the pixel buffer.
        const __m128 p0 = _mm_loadu_ps(&in[k].r);
        const __m128 p1 = _mm_loadu_ps(&in[k + 1].r);
        const __m128 rg = _mm_unpacklo_ps(p0, p1);  // r0 r1 g0 g1
        const __m128 ba = _mm_unpackhi_ps(p0, p1);  // b0 b1 a0 a1
        // (red term + green term) + blue term, in single precision.
        const __m128 terms = _mm_mul_ps(rg, wr);
        // movehl brings the green products down beside the red ones. Only the two low lanes are
        // meaningful, and only those are widened afterwards. Float addition is not associative, so
        // another grouping could change the last bit against the scalar path.
        const __m128 luma2 = _mm_add_ps(_mm_add_ps(terms, _mm_movehl_ps(terms, terms)), _mm_mul_ps(ba, wb));
        const __m128d lum = positive2(_mm_cvtps_pd(luma2));
        const __m128d gain = _mm_div_pd(strength, _mm_add_pd(one, _mm_mul_pd(protect, lum)));
        const __m128d lift = _mm_mul_pd(liftScale, lum);
        // Adds light * gain * (max(s, 0) + lift) to the channel. The sum starts from the unclamped
        // s, so a negative channel keeps its value and is merely not amplified. The grouping of
        // the products must match the scalar loop in lightPixels.
        const auto channel = [&](__m128d s, const double* top, const double* span) {
            const __m128d light = _mm_add_pd(_mm_load_pd(top + k), _mm_mul_pd(vfy, _mm_load_pd(span + k)));
            return _mm_cvtpd_ps(
                _mm_add_pd(s, _mm_mul_pd(_mm_mul_pd(light, gain), _mm_add_pd(positive2(s), lift))));
        };
        const __m128 r = channel(_mm_cvtps_pd(rg), li.topR, li.spanR);
        const __m128 g = channel(_mm_cvtps_pd(_mm_movehl_ps(rg, rg)), li.topG, li.spanG);
        const __m128 b = channel(_mm_cvtps_pd(ba), li.topB, li.spanB);
        const __m128 outRG = _mm_unpacklo_ps(r, g);                       // r0 g0 r1 g1
        // Alpha comes directly from the source lanes and never goes through the double arithmetic.
        const __m128 outBA = _mm_unpacklo_ps(b, _mm_movehl_ps(ba, ba));  // b0 a0 b1 a1
        _mm_storeu_ps(&out[k].r, _mm_movelh_ps(outRG, outBA));
        // movehl takes the low half of its result from the second argument, hence the swapped
        // order: r1 g1 from outRG, then b1 a1 from outBA.
        _mm_storeu_ps(&out[k + 1].r, _mm_movehl_ps(outBA, outRG));
        // A fully transparent pixel loses its colour.
        if (in[k].a <= 0.0f) out[k] = kelvra::Pixel{0.0f, 0.0f, 0.0f, in[k].a};
        // Overwrites what was just stored, so the arithmetic above needs no branch. Alpha is kept
        // as it is, even when negative; a NaN alpha fails the test and keeps the lit colour.
        if (in[k + 1].a <= 0.0f) out[k + 1] = kelvra::Pixel{0.0f, 0.0f, 0.0f, in[k + 1].a};
    }
}

// Writes every pixel of the result from the source and the grid.
void lightPixels(Image& result, const Image& source, const std::vector<LightField>& grid, const Setup& st,
                 GridSize cells, bool production, const Request& request, const Settings& settings) {
    // At 1 the lift vanishes and the light only scales what a channel already holds; lower values
    // also let it tint channels that are 0 in a bright pixel.
    const double texture = setting(settings, "brasque_texture", 0.75);
    const double hp = setting(settings, "brasque_highlight_protect", 0.65);
    const double ns = setting(settings, "brasque_normal_strength", 1.0);
    const double wrap = setting(settings, "brasque_wrap", 0.15);
    // normalResponse is 1 without a normal map or with strength 0 or less:
    // then the direction and depth fields are never needed.
    const bool shaded = request.normals != nullptr && !(ns <= 0.0);
    const Lighting lit{st.strength, 0.8 * hp, 0.22 * (1.0 - texture)};
    const int width = source.width;
    const int height = source.height;
    const std::size_t stride = static_cast<std::size_t>(cells.cols) + 1;

    // The horizontal interpolation of one cell row's top and bottom nodes
    // serves every pixel row of that cell row: it is formed once per block.
    Interpolated li{};
    // Cell and fraction per column, kept for the shaded branch, which interpolates direction and
    // depth pixel by pixel.
    std::array<int, kBlock> cellX{};
    std::array<double, kBlock> fracX{};

    int y0 = 0;
    // Each turn handles the pixel rows that share one cell row. With height 20 and production off
    // these are rows 0 to 7, 8 to 15 and 16 to 19.
    while (y0 < height) {
        double fy0 = 0.0;
        const int cy = cellOf(y0, height, cells.rows, production, fy0);
        int y1 = y0 + 1;
        double unused = 0.0;
        while (y1 < height && cellOf(y1, height, cells.rows, production, unused) == cy) ++y1;
        for (int y = y0; y < y1; ++y) poll(request.cancel);  // the per-row polls
        // cy is at most rows - 1, so the lower node row is always inside the grid.
        const LightField* upper = grid.data() + static_cast<std::size_t>(cy) * stride;
        const LightField* lower = upper + stride;
        for (int x0 = 0; x0 < width; x0 += kBlock) {
            // The last block can be narrower, and odd.
            const int n = std::min(kBlock, width - x0);
            for (int k = 0; k < n; ++k) {
                double fx = 0.0;
                const int cx = cellOf(x0 + k, width, cells.cols, production, fx);
                cellX[static_cast<std::size_t>(k)] = cx;
                fracX[static_cast<std::size_t>(k)] = fx;
                const LightField& a = upper[cx];
                const LightField& b = upper[cx + 1];
                const LightField& c = lower[cx];
                const LightField& d = lower[cx + 1];
                const double tr = a.r + fx * (b.r - a.r);
                const double tg = a.g + fx * (b.g - a.g);
                const double tb = a.b + fx * (b.b - a.b);
                const double br = c.r + fx * (d.r - c.r);
                const double bg = c.g + fx * (d.g - c.g);
                const double bb = c.b + fx * (d.b - c.b);
                li.topR[k] = tr;
                li.topG[k] = tg;
                li.topB[k] = tb;
                li.spanR[k] = br - tr;
                li.spanG[k] = bg - tg;
                li.spanB[k] = bb - tb;
            }
            // All rows of the group reuse li; only fy changes from one to the next.
            for (int y = y0; y < y1; ++y) {
                poll(request.cancel);  // every 256 columns
                double fy = 0.0;
                // Only the fraction is wanted, since the cell is cy for the whole group.
                cellOf(y, height, cells.rows, production, fy);
                // Widened before multiplying, so that a large image does not overflow int.
                const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x0;
                const kelvra::Pixel* in = source.pixels.data() + base;
                kelvra::Pixel* out = result.pixels.data() + base;
                // Without a normal map pairs of pixels share two-lane
                // arithmetic: the same operations in the same order.
                const int paired = shaded ? 0 : n & ~1;
                // With n = 41 this lights 40 pixels and leaves the last to the loop below. With a
                // normal map the count is 0 and the loop takes the whole block.
                lightPairs(in, out, paired, li, fy, lit);
                for (int k = paired; k < n; ++k) {
                    const kelvra::Pixel src = in[k];
                    if (src.a <= 0.0f) {
                        out[k] = kelvra::Pixel{0.0f, 0.0f, 0.0f, src.a};
                        continue;
                    }
                    const double lr = li.topR[k] + fy * li.spanR[k];
                    const double lg = li.topG[k] + fy * li.spanG[k];
                    const double lb = li.topB[k] + fy * li.spanB[k];
                    double resp = 1.0;
                    if (shaded) {
                        const int cx = cellX[static_cast<std::size_t>(k)];
                        const double fx = fracX[static_cast<std::size_t>(k)];
                        // One bilinear formula for three fields, chosen by member pointer: first
                        // across the upper and lower nodes, then down by fy, as for the colours.
                        const auto field = [&](double LightField::*m) {
                            const double t = upper[cx].*m + fx * (upper[cx + 1].*m - upper[cx].*m);
                            const double b = lower[cx].*m + fx * (lower[cx + 1].*m - lower[cx].*m);
                            return t + fy * (b - t);
                        };
                        resp = normalResponse(request, x0 + k, y, field(&LightField::dirX),
                                              field(&LightField::dirY), field(&LightField::depth), ns, wrap);
                    }
                    const double lum = positive(static_cast<double>(luma(src)));
                    // With resp at 1 the product is exactly the strength, so an odd last column
                    // matches what lightPairs would give.
                    const double gain = resp * lit.strength / (1.0 + lit.protect * lum);
                    const double lift = lit.liftScale * lum;
                    const double sr = static_cast<double>(src.r);
                    const double sg = static_cast<double>(src.g);
                    const double sb = static_cast<double>(src.b);
                    out[k] = kelvra::Pixel{static_cast<float>(sr + (lr * gain) * (positive(sr) + lift)),
                                           static_cast<float>(sg + (lg * gain) * (positive(sg) + lift)),
                                           static_cast<float>(sb + (lb * gain) * (positive(sb) + lift)), src.a};
                }
            }
        }
        y0 = y1;
    }
}

}  // namespace

const FireProfile& fireProfile(double preset) {
    // NaN and values beyond 0..3 throw as the bounds-checked read does; a
    // NaN would otherwise wrap onto a row.
    const double p = std::round(preset);
    // Written as a negated range test because both comparisons are false for NaN, which therefore
    // throws too.
    if (!(p >= 0.0 && p <= 3.0)) throw std::out_of_range("array::at");
    return fireProfiles[static_cast<std::size_t>(toInteger<int>(p))];
}

// Averages the flame's brightness over the four instants of the exposure, so a longer span smooths
// fast flutter. The rest level is 1.
double fireFlicker(const FireProfile& profile, double scaledTime, double span, std::uint32_t seed,
                   double activity, double flares, bool production) {
    const Noise noise = production ? productionNoise : smoothNoise;
    double flicker = 0.0;
    for (int k = 0; k < 4; ++k) {
        const double tau = instant(scaledTime, span, k);
        // Each noise has its own seed offset, so that the streams differ. The additions are
        // unsigned and wrap for large seeds.
        const double a = noise(profile.surgeRate * tau, seed + 17u);
        const double b = noise(1.63 * tau, seed + 103u);
        const double c = noise(profile.flutterRate * tau, seed + 319u);
        const double d = noise(0.61 * profile.flutterRate * tau, seed + 653u);
        const double e = noise(0.29 * tau, seed + 1301u);
        // A flare only while the slow flare noise is above 0.24.
        const double f = std::max(e - 0.24, 0.0) / 0.76;
        // A smoothstep from 0.24 to 1: e = 0.62 gives f = 0.5 and half of the full flare. It is
        // not scaled by activity, so flares remain when activity is 0.
        const double flare = f * f * (3.0 - 2.0 * f) * flares * profile.flareGain;
        const double q =
            1.0 + activity * (a * profile.surgeAmount + b * 0.1 + c * profile.flutterAmount + d * 0.035) + flare;
        // The floor applies to each instant before averaging, so one deep dip cannot cancel the
        // light of the others.
        flicker += 0.25 * std::max(q, 0.1);
    }
    return flicker;
}

// Colour ramp from deep red at t = 0 (g 0.105, b 0.012) to pale orange at t = 1 (g 0.635, b
// 0.322). t must not be negative, as pow with a fractional exponent would give NaN; callers clamp
// it to 0..1.
kelvra::Pixel flameColor(double t) {
    const auto g = static_cast<float>(0.105 + 0.53 * std::pow(t, 0.82));
    const auto b = static_cast<float>(0.012 + 0.31 * (t * t));
    // BT.2087 Rec.709 to Rec.2020, red fixed at 1.
    return kelvra::Pixel{0.627403915f + 0.329283029f * g + 0.0433130674f * b,
                         0.069097288f + 0.919540405f * g + 0.0113623152f * b,
                         0.0163914394f + 0.0880133063f * g + 0.895595253f * b, 1.0f};
}

// Lays the five lobes in a line across the aim, through the source point, and gives each its own
// noise. The flicker must be computed first, because it scales every weight and shifts every
// temperature.
std::array<FlameLobe, 5> flameLobes(const FireProfile& profile, bool production, std::uint32_t seed,
                                    double scaledTime, double span, double flicker, double activity,
                                    const Settings& settings, double frameAspect, double cosA, double sinA) {
    const Noise noise = production ? productionNoise : smoothNoise;
    const double size = setting(settings, "brasque_size", 0.6);
    const double dance = setting(settings, "brasque_dance", 0.35);
    const double depth0 = setting(settings, "brasque_source_depth", 0.65);
    const double sx = setting(settings, "brasque_source_x", -0.16);
    const double sy = setting(settings, "brasque_source_y", 0.3);
    const double warmth = setting(settings, "brasque_warmth", 0.65);
    std::array<FlameLobe, 5> lobes{};
    for (int i = 0; i < 5; ++i) {
        const double ph = 0.43 * i;
        // Rates of the slow and the fast noise, rising with the index (0.8 and 3.2 for lobe 0,
        // 1.24 and 4.28 for lobe 4), so that the lobes do not move in step.
        const double r1 = 0.8 + 0.11 * i;
        const double r2 = 3.2 + 0.27 * i;
        const std::uint32_t si = seed + 1877u * static_cast<std::uint32_t>(i);
        double u = 0.0;
        for (int k = 0; k < 4; ++k) {
            const double tau = instant(scaledTime, span, k);
            // The weights 0.72 and 0.28 add up to 1, so u stays within the range of the noise. It
            // drives intensity, depth and temperature together.
            u += 0.25 * (0.72 * noise(ph + r1 * tau, si + 701u) + 0.28 * noise(ph + r2 * tau, si + 1013u));
        }
        const double intensity = std::max((1.0 + 0.34 * activity * u) * flicker, 0.12);
        // Positions are sampled at scaledTime alone, not averaged over the exposure as u is.
        const double h = noise(ph + 0.73 * scaledTime, si + 67u);
        const double v = noise(ph + 0.91 * scaledTime, si + 97u);
        // Signed distance from the middle lobe: size 0.6 gives -0.09 to 0.09. It is applied along
        // (-sinA, cosA), the perpendicular of the aim.
        const double lat = (i - 2) * size * 0.075;
        FlameLobe& lobe = lobes[static_cast<std::size_t>(i)];
        // A fifth each, so with u at 0 the five weights add up to the flicker.
        lobe.weight = intensity / 5.0;
        lobe.x = sx * frameAspect - sinA * lat + h * 0.035 * dance * activity;
        double y = cosA * lat + sy;
        // Lifts lobes 1 and 3 off the line, giving a zigzag.
        if (i % 2 == 1) y = y + 0.07 * size;
        lobe.y = y + v * 0.065 * dance * activity;
        lobe.depth = (1.0 + 0.12 * u) * depth0;
        // Maps 1400..3200 onto 0..1. For a profile temperature of 2000, warmth 0.65, flicker 1 and
        // u 0, the middle lobe gets (2000 - 105 - 1400) / 1800 = 0.275, lobe 0 gets 0.475 and lobe
        // 4 gets 0.075.
        double t = ((0.5 - warmth) * 700.0 + profile.temperature + u * 400.0 * activity - 180.0 * (i - 2) +
                    140.0 * (flicker - 1.0) - 1400.0) /
                   1800.0;
        t = std::min(t, 1.0);
        t = std::max(t, 0.0);
        lobe.color = flameColor(t);
    }
    return lobes;
}

GridSize brasqueGrid(const Request& request, int width, int height, bool production) {
    // Cells of 8 pixels, rounded up: width 1921 gives 241. The sum is 64-bit, so adding 7 cannot
    // overflow.
    if (!production) {
        return {static_cast<int>((static_cast<std::int64_t>(width) + 7) / 8),
                static_cast<int>((static_cast<std::int64_t>(height) + 7) / 8)};
    }
    // About one node per 8 pixels of the full-resolution, square-pixel frame.
    double cols = std::ceil(width * request.pixelAspect / request.renderScaleX * 0.125);
    // Dividing by the render scale keeps the grid the same in a reduced preview: 540 rows at scale
    // 0.5 give 135 cells, just as 1080 rows at scale 1 do.
    double rows = std::ceil(height / request.renderScaleY * 0.125);
    // The upper caps bound the grid's memory; the lower ones keep fillGrid from dividing by zero
    // cells.
    cols = std::max(std::min(cols, 2048.0), 1.0);
    rows = std::max(std::min(rows, 512.0), 1.0);
    return {toInteger<int>(cols), toInteger<int>(rows)};
}

std::int64_t brasqueScratchBytes(std::int64_t width, std::int64_t height, std::int64_t cols, std::int64_t rows) {
    // 16 bytes for each pixel of the result (four floats) and 48 for each node (six doubles). 1920
    // x 1080 with 240 x 135 cells makes 34,750,848.
    return 16 * width * height + 48 * (cols + 1) * (rows + 1);
}

Image brasqueFirelight(const Request& request, const Settings& settings, bool production) {
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    Setup st{};
    st.strength = setting(settings, "brasque_strength", 1.15);
    // Leaves before the other settings are read, so at strength 0 an invalid preset does not
    // throw.
    if (st.strength == 0.0) return result;
    const FireProfile& profile = fireProfile(setting(settings, "brasque_preset", 1.0));
    // The conversion to unsigned is modular, so negative seeds are valid and distinct.
    const auto seed = static_cast<std::uint32_t>(rounded<std::int32_t>(setting(settings, "brasque_seed", 11.0)));
    const double speed = setting(settings, "brasque_speed", 1.0);
    const double activity = setting(settings, "brasque_activity", 0.65);
    const double secs = seconds(request, production);
    const double offset = setting(settings, "brasque_offset", 0.0);
    // Exposure length in scaled time, one frame interval times the speed; only production shortens
    // or stretches it by the shutter.
    double span = speed / request.frameRate;
    if (production) span = span * setting(settings, "brasque_shutter", 1.0);
    checkedSpan(span);
    st.aspect = aspect(request);
    st.size = setting(settings, "brasque_size", 0.6);
    const double reach = setting(settings, "brasque_reach", 0.9);
    const double sx = setting(settings, "brasque_source_x", -0.16);
    const double sy = setting(settings, "brasque_source_y", 0.3);
    const double scaledTime = (secs + offset) * speed;
    // The default size of 0.6 makes the bracket 0.8.
    const double radius = profile.flameScale * reach * (0.75 * st.size + 0.35);
    st.r2 = radius * radius;
    // Aims from the source setting to the frame centre, then turns by the direction in degrees.
    // The default source at an aspect of 16:9 gives about 9.7 degrees. The lobes' own dance does
    // not move the aim.
    const double aim = std::atan2(0.5 - sy, (0.5 - sx) * st.aspect) +
                       setting(settings, "brasque_direction", 0.0) * kPi / 180.0;
    st.cosA = std::cos(aim);
    st.sinA = std::sin(aim);

    const double flicker = fireFlicker(profile, scaledTime, span, seed, activity,
                                       setting(settings, "brasque_flares", 0.2), production);
    st.lobes = flameLobes(profile, production, seed, scaledTime, span, flicker, activity, settings, st.aspect, st.cosA,
                          st.sinA);

    checkPixels(source);
    const GridSize cells = brasqueGrid(request, source.width, source.height, production);
    // The estimate is checked before the grid is allocated, and needs the final cell counts.
    checkScratch(brasqueScratchBytes(source.width, source.height, cells.cols, cells.rows));
    std::vector<LightField> grid(static_cast<std::size_t>(cells.cols + 1) * static_cast<std::size_t>(cells.rows + 1));
    fillGrid(grid, st, cells, source.width, source.height, production, request);
    lightPixels(result, source, grid, st, cells, production, request, settings);
    return result;
}

}  // namespace orvanta::optical
