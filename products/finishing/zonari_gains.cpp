// Zonari's per-render zone table: manual trims, sampled neutral patches and
// the targets they are balanced to.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "orvanta/toolkit.hpp"
#include "products/finishing/zonari.hpp"

namespace orvanta::finishing::zonari {

namespace {

constexpr int kSampleNeutral = 1;
constexpr int kSampleReference = 2;
constexpr int kWarmGray = 1;
constexpr int kCoolGray = 2;
constexpr int kThreeZones = 1;

// Keys and fallbacks by zone A, B, C.
constexpr const char* kX[3] = {"zonari_ax", "zonari_bx", "zonari_cx"};
constexpr const char* kY[3] = {"zonari_ay", "zonari_by", "zonari_cy"};
constexpr double kXFallback[3] = {0.25, 0.75, 0.5};
constexpr double kYFallback[3] = {0.5, 0.5, 0.85};
constexpr const char* kWarm[3] = {"zonari_awarm", "zonari_bwarm", "zonari_cwarm"};
constexpr double kWarmFallback[3] = {0.2, -0.15, 0.0};
constexpr const char* kTint[3] = {"zonari_atint", "zonari_btint", "zonari_ctint"};
constexpr const char* kExposure[3] = {"zonari_aexposure", "zonari_bexposure", "zonari_cexposure"};

// The 7 by 7 grid of sampledGain, where i and j each run from -3 to 3. The channel lists have this
// size and are not bounds-checked, so the loops and this count must change together.
constexpr int kTaps = 49;

// The element at index k / 2 in ascending order (the upper middle for even
// k). The kept values are finite: the luma range test dropped the rest.
float median(std::array<float, kTaps>& values, int k) {
    // Needs k of at least 1, which sampledGain ensures by returning early below 5 samples. With k
    // = 5 this is index 2, with k = 6 index 3. The list is left partly reordered.
    float* middle = values.data() + k / 2;
    std::nth_element(values.data(), middle, values.data() + k);
    return *middle;
}

// Each gain is luminance over channel, so a channel above the luminance is lowered and one below
// it raised. With y = 0.2, r = 0.4 gives 0.5, while b = 0.04 would give 5 and is held at 4. The
// 0.005 floors keep near-black patches from dividing by zero.
Gain balanced(float r, float g, float b) {
    const float y = std::max(luma(r, g, b), 0.005f);
    return {std::clamp(y / std::max(r, 0.005f), 0.25f, 4.0f), std::clamp(y / std::max(g, 0.005f), 0.25f, 4.0f),
            std::clamp(y / std::max(b, 0.005f), 0.25f, 4.0f)};
}

}  // namespace

// The trims are powers of two in Rec.709: warmth 1 multiplies red by about 1.34 and blue by about
// 0.75. Dividing by the luma after conversion to Rec.2020 cancels the brightness change, so only
// `stops` alters luminance.
Gain manualGain(double warmth, double tint, double exposure) {
    const float r = static_cast<float>(std::exp2(0.42 * warmth - 0.12 * tint));
    const float g = static_cast<float>(std::exp2(0.27 * tint));
    const float b = static_cast<float>(std::exp2(-0.42 * warmth - 0.12 * tint));
    const Gain c = toRec2020(r, g, b);
    const float y = std::max(luma(c.r, c.g, c.b), 0.05f);
    const float stops = static_cast<float>(std::exp2(exposure));
    return {c.r / y * stops, c.g / y * stops, c.b / y * stops};
}

Gain neutralTarget(int option) {
    Gain t{1.0f, 1.0f, 1.0f};
    if (option == kWarmGray) t = {0.97790515f, 0.9525458f, 0.87917197f};
    if (option == kCoolGray) t = {0.9240883f, 0.95630866f, 0.9948403f};
    const float y = luma(t.r, t.g, t.b);
    return {t.r / y, t.g / y, t.b / y};
}

Gain sampledGain(const Image& patch, double zx, double zy, double radiusFraction, Model model,
                 const std::function<bool()>& cancel) {
    const double w = patch.width;
    const double h = patch.height;
    // At least one pixel, so the taps stay spread out on tiny images. A 1920 by 1080 patch at
    // 0.025 gives 27 pixels, hence taps 9 pixels apart.
    const double rad = std::max(radiusFraction * std::min(w, h), 1.0);
    const bool median3 = model != Model::Orvanta01;
    std::array<float, kTaps> reds{};
    std::array<float, kTaps> greens{};
    std::array<float, kTaps> blues{};
    int kept = 0;
    double weights = 0.0;
    float sumR = 0.0f;
    float sumG = 0.0f;
    float sumB = 0.0f;
    for (int j = -3; j <= 3; ++j) {
        poll(cancel);
        for (int i = -3; i <= 3; ++i) {
            // The -0.5 matches the pixel centres at (x + 0.5) / w in zonePass. `rad * i` is formed
            // first, in double, so the division by 3 does not truncate.
            const double x = zx * w - 0.5 + rad * i / 3;
            const double y = zy * h - 0.5 + rad * j / 3;
            const kelvra::Pixel p = sample(patch, x, y, true);
            const float l = luma(p.r, p.g, p.b);
            if (median3) {
                // The luma test comes first and drops every non-finite
                // sample, so the lists hold finite values only.
                if (!(l >= 0.002f && l <= 8.0f) || !(p.a >= 0.5f)) continue;
                reds[kept] = p.r;
                greens[kept] = p.g;
                blues[kept] = p.b;
                ++kept;
            } else {
                // The negated comparisons also reject NaN. Faint alpha is admitted here because it
                // scales the weight below.
                if (!(l >= 0.002f && l <= 4.0f) || !(p.a >= 0.01f)) continue;
                // Gaussian falloff from the centre: 1 at the middle tap, about 0.105 at a corner,
                // times alpha.
                const double weight = std::exp(-(i * i + j * j) * 0.125) * p.a;
                weights += weight;
                sumR += weight * p.r;
                sumG += weight * p.g;
                sumB += weight * p.b;
            }
        }
    }
    if (median3) {
        if (kept < 5) return {1.0f, 1.0f, 1.0f};
        return balanced(median(reds, kept), median(greens, kept), median(blues, kept));
    }
    // The smallest weight a kept sample can have is about 0.001, so this is reached only when no
    // sample counted, and it prevents a division by zero.
    if (!(weights >= 1e-5)) return {1.0f, 1.0f, 1.0f};
    const double inverse = 1.0 / weights;
    return balanced(static_cast<float>(sumR * inverse), static_cast<float>(sumG * inverse),
                    static_cast<float>(sumB * inverse));
}

Zones zones(const Request& request, const Settings& settings, Model model) {
    const bool refined = model != Model::Orvanta01;
    Zones table{};
    // Any value but "Three" gives two zones, so the table is never overrun.
    table.count = rounded(settings, "zonari_zones", 0) == kThreeZones ? 3 : 2;
    const int balance = rounded(settings, "zonari_balance", 0);
    const Gain target = refined ? neutralTarget(rounded(settings, "zonari_target", 0)) : Gain{1.0f, 1.0f, 1.0f};

    // Stays null for manual balance, for Reference sampling under Orvanta 0.1 and when the
    // request's reference is null; the zones then keep their manual gains.
    const Image* patch = nullptr;
    if (balance == kSampleNeutral) patch = request.source;
    if (balance == kSampleReference && refined) patch = request.reference;
    const double radius = value(settings, "zonari_sample_radius", 0.025);
    const float ns = static_cast<float>(value(settings, "zonari_neutral_strength", 1.0));

    for (int z = 0; z < table.count; ++z) {
        Zone& zone = table.zone[z];
        zone.x = value(settings, kX[z], kXFallback[z]);
        zone.y = value(settings, kY[z], kYFallback[z]);
        zone.gain = manualGain(value(settings, kWarm[z], kWarmFallback[z]), value(settings, kTint[z], 0.0),
                               value(settings, kExposure[z], 0.0));
        if (patch == nullptr) continue;
        Gain s = sampledGain(*patch, zone.x, zone.y, radius, model, request.cancel);
        // Tints the neutralising gains towards the chosen grey, after the clamp in `balanced`, so
        // a product can leave [0.25, 4].
        if (refined) s = {s.r * target.r, s.g * target.g, s.b * target.b};
        // Strength blends the sampled gain from 1 before it multiplies the manual one: s.r = 1.4
        // at ns = 0.5 gives a factor of 1.2.
        zone.gain = {zone.gain.r * (1.0f + ns * (s.r - 1.0f)), zone.gain.g * (1.0f + ns * (s.g - 1.0f)),
                     zone.gain.b * (1.0f + ns * (s.b - 1.0f))};
    }
    return table;
}

}  // namespace orvanta::finishing::zonari
