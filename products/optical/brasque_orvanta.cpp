/*
 * Lights a copy of the source with a single moving flame, computed in full for each pixel without
 * a grid. Everything that holds for the whole frame (flicker, source position, aim, colour and
 * falloff) is worked out first from the settings and the noise. The pixel pass then goes through
 * blocks of columns, with the column terms tabulated per block and the row terms formed per row.
 * Preset lookup, flicker and colour ramp come from fireProfile, fireFlicker and flameColor, which
 * the lobed variants use as well.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "products/optical/optical.hpp"

// Brasque firelight, "Orvanta 0.1": one jittered source, one colour for the
// frame, evaluated directly at every pixel, with slow moving patches.

namespace orvanta::optical {

namespace {

constexpr double kPi = 3.141592653589793;

// Columns per block: the cancel cadence within a row. The pass runs block by
// block over all rows, so what depends on the column alone is formed once.
constexpr int kBlock = 256;

double positive(double v) {
    return v > 0.0 ? v : 0.0;  // NaN counts as 0
}

}  // namespace

Image brasqueOrvanta(const Request& request, const Settings& settings) {
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    const double strength = setting(settings, "brasque_strength", 1.15);
    // Returns the plain copy before the preset is looked up, so an invalid preset throws only when
    // there is light to add.
    if (strength == 0.0) return result;
    const FireProfile& profile = fireProfile(setting(settings, "brasque_preset", 1.0));
    const auto seed = static_cast<std::uint32_t>(rounded<std::int32_t>(setting(settings, "brasque_seed", 11.0)));
    const double speed = setting(settings, "brasque_speed", 1.0);
    const double activity = setting(settings, "brasque_activity", 0.65);

    const double secs = seconds(request, false);
    const double scaledTime = (secs + setting(settings, "brasque_offset", 0.0)) * speed;
    // The exposure is the whole frame interval in scaled time; no shutter setting enters here.
    const double span = checkedSpan(speed / request.frameRate);
    const double flicker =
        fireFlicker(profile, scaledTime, span, seed, activity, setting(settings, "brasque_flares", 0.2), false);

    const double frameAspect = aspect(request);
    const double size = setting(settings, "brasque_size", 0.6);
    const double reach = setting(settings, "brasque_reach", 0.9);
    const double dance = setting(settings, "brasque_dance", 0.35);
    // Common factor of the source jitter and the patches: if activity or dance is 0, both stand
    // still or vanish, while the flicker depends on activity alone.
    const double ad = activity * dance;
    // At the defaults ad is 0.2275, so a noise value of 1 moves the source by about 0.018 of the
    // width here and 0.027 of the height below.
    const double sx = setting(settings, "brasque_source_x", -0.16) + 0.08 * ad * smoothNoise(0.71 * scaledTime, seed + 701u);
    const double sy = setting(settings, "brasque_source_y", 0.3) + 0.12 * ad * smoothNoise(0.92 * scaledTime, seed + 907u);
    // Taken from the jittered position, so the beam keeps pointing at the frame centre as the
    // source moves.
    const double aim = std::atan2(0.5 - sy, (0.5 - sx) * frameAspect) +
                       setting(settings, "brasque_direction", 0.0) * kPi / 180.0;
    const double cosA = std::cos(aim);
    const double sinA = std::sin(aim);

    // The same 1400..3200 scale as in flameLobes. Temperature 2000, warmth 0.65 and flicker 1.5
    // give (2000 - 105 + 80 - 1400) / 1800, about 0.32.
    double t = (profile.temperature + (0.5 - setting(settings, "brasque_warmth", 0.65)) * 700.0 +
                160.0 * (flicker - 1.0) - 1400.0) /
               1800.0;
    // flameColor needs t within 0..1.
    t = std::min(t, 1.0);
    t = std::max(t, 0.0);
    const kelvra::Pixel color = flameColor(t);
    const double lr = static_cast<double>(color.r);
    const double lg = static_cast<double>(color.g);
    const double lb = static_cast<double>(color.b);

    // Slides the patch pattern along its noise axis as time passes.
    const double patchOffset = 2.5 * smoothNoise(0.37 * scaledTime, seed + 809u);
    const double texture = setting(settings, "brasque_texture", 0.75);
    const double hp = setting(settings, "brasque_highlight_protect", 0.65);
    const double pool = (0.75 * size + 0.35) * profile.flameScale * reach;
    const double r2 = pool * pool;
    // Cone divisor: size 0.6 gives 1.63, so straight ahead c is about 1.15 / 1.63 = 0.71.
    const double d = 0.8 * size + 1.15;
    const double sf = strength * flicker;
    const double patch = 0.2 * ad;
    const double protect = 0.8 * hp;
    const double liftScale = 0.42 * (1.0 - texture);

    checkPixels(source);
    const int width = source.width;
    const int height = source.height;
    // Column terms of one block, filled once and then read by every row; only the first n entries
    // are current.
    std::array<double, kBlock> dx2s{};
    std::array<double, kBlock> cosDx{};
    std::array<double, kBlock> patchX{};
    for (int x0 = 0; x0 < width; x0 += kBlock) {
        const int n = std::min(kBlock, width - x0);
        for (int k = 0; k < n; ++k) {
            const double nx = (x0 + k + 0.5) / width;
            // Scaled by the aspect after the subtraction, since sx is still a fraction of the
            // width here.
            const double dx = (nx - sx) * frameAspect;
            dx2s[static_cast<std::size_t>(k)] = dx * dx;
            cosDx[static_cast<std::size_t>(k)] = cosA * dx;
            patchX[static_cast<std::size_t>(k)] = 1.7 * nx;
        }
        for (int y = 0; y < height; ++y) {
            if (x0 == 0) poll(request.cancel);  // the per-row poll
            poll(request.cancel);               // every 256 columns
            const double ny = (y + 0.5) / height;
            const double dy = ny - sy;
            const double dy2 = dy * dy;
            const double sinDy = sinA * dy;
            const double patchY = 3.1 * ny;
            // Made anew for each row segment; along it the argument rises by 1.7 / width per
            // pixel.
            SmoothNoiseRun noise{seed + 1117u};
            const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x0;
            const kelvra::Pixel* in = source.pixels.data() + base;
            kelvra::Pixel* out = result.pixels.data() + base;
            for (int k = 0; k < n; ++k) {
                const kelvra::Pixel src = in[k];
                // Colour is cleared and alpha kept, and the noise and light work is skipped.
                if (src.a <= 0.0f) {
                    out[k] = kelvra::Pixel{0.0f, 0.0f, 0.0f, src.a};
                    continue;
                }
                const auto i = static_cast<std::size_t>(k);
                const double d2 = dx2s[i] + dy2;
                // Half the light remains where d2 equals r2.
                const double fall = sf / (1.0 + d2 / r2);
                // The 0.001 avoids a division by zero on the source itself. The cone ends at a
                // cosine of about -0.15.
                double c = ((cosDx[i] + sinDy) / (std::sqrt(d2) + 0.001) + 0.15) / d;
                c = std::min(c, 1.0);
                c = std::max(c, 0.0);
                // Smoothstep of c, scaled so that the floor of 0.14 behind the flame and the
                // cone's 0.86 add up to 1.
                double light = (0.86 * (c * c) * (3.0 - 2.0 * c) + 0.14) * fall;
                // Varies the light by at most 0.2 * ad per unit of noise, about 4.6 percent at the
                // defaults.
                light = light * (1.0 + patch * noise(patchX[i] + patchY + patchOffset));
                const double lum = positive(static_cast<double>(luma(src)));
                const double gain = light / (1.0 + protect * lum);
                const double lift = liftScale * lum;
                const double sr = static_cast<double>(src.r);
                const double sg = static_cast<double>(src.g);
                const double sb = static_cast<double>(src.b);
                // The lift comes from luma, so a channel at 0 in a bright pixel still takes on
                // firelight. Negative channels count as 0 in the product but stay in the sum.
                out[k] = kelvra::Pixel{static_cast<float>(sr + (gain * lr) * (positive(sr) + lift)),
                                       static_cast<float>(sg + (gain * lg) * (positive(sg) + lift)),
                                       static_cast<float>(sb + (gain * lb) * (positive(sb) + lift)), src.a};
            }
        }
    }
    return result;
}

}  // namespace orvanta::optical
