/*
 * Renders awkward frames twice, through finishing::zonariRender and through plainZonari, and
 * compares the results channel by channel. The plain form weighs the zones by distance, blends
 * their gains, lowers the strength for saturated or protected colours, then applies the gain or
 * swaps in a diagnostic view. It takes the zone table, the smoothing curve and the colour
 * conversions from finishing::zonari, so what it restates independently is the arithmetic between
 * them. The order of operations and each narrowing to float are part of what is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "products/finishing/finishing.hpp"
#include "products/finishing/zonari.hpp"

// Zonari's pixel pass against its plain per-pixel form, step by step as first
// written, on frames with negative, huge, infinite and NaN channels and widths
// that are no multiple of four: the tuned pass must give the same bits (NaN
// results only need to be NaN, whatever their payload).

namespace orvanta {
namespace {

using finishing::Model;
using finishing::zonari::Gain;

constexpr double kPi = 3.141592653589793;

Image plainZonari(const Request& request, const Settings& settings, Model model) {
    using finishing::value;
    namespace z = finishing::zonari;
    const Image& source = *request.source;
    // The first model ignores hue protection and the diagnostic views, whatever the settings say.
    const bool refined = model != Model::Orvanta01;
    const z::Zones table = z::zones(request, settings, model);
    // The floor keeps b2 above zero. Argument order matters: std::max returns its first argument
    // when that is NaN, so a NaN blend is not replaced by 0.03.
    const double bl = std::max(value(settings, "zonari_blend", 0.28), 0.03);
    const float cp = static_cast<float>(value(settings, "zonari_color_protect", 0.25));
    const float hp = refined ? static_cast<float>(value(settings, "zonari_hue_protect", 0.0)) : 0.0f;
    const double hue = value(settings, "zonari_hue", 30.0);
    const double width = value(settings, "zonari_hue_width", 45.0);
    const int view = refined ? finishing::rounded(settings, "zonari_diagnostic", 0) : 0;
    const double b2 = 2.0 * bl * bl;
    const double hc = hue * kPi / 180.0;
    const double wr = width * kPi / 180.0;
    // Hue protection is full up to half the width and fades out over the rest: a width of 45
    // degrees protects fully to 22.5 and ends at 45. The floor on span avoids dividing by zero at
    // width 0.
    const float half = static_cast<float>(wr) * 0.5f;
    const float span = std::max(static_cast<float>(wr) - half, 1e-8f);

    const int n = table.count;
    Image out = source;
    const double w = source.width;
    const double h = source.height;
    for (int y = 0; y < source.height; ++y) {
        const double yn = (y + 0.5) / h;
        for (int x = 0; x < source.width; ++x) {
            const double xn = (x + 0.5) / w;
            // There is room for three zones, so table.count must not exceed 3.
            double d2[3];
            double dmin = 1e10;
            for (int k = 0; k < n; ++k) {
                const double dx = xn - table.zone[k].x;
                const double dy = yn - table.zone[k].y;
                d2[k] = dx * dx + dy * dy;
                dmin = std::min(dmin, d2[k]);
            }
            double wz[3];
            double total = 0.0;
            for (int k = 0; k < n; ++k) {
                // Subtracting dmin gives the nearest zone weight 1, so the total cannot vanish.
                // With blend 0.03, b2 is 0.0018, and a raw squared distance of 1.5 would give
                // exp(-833), which is zero in double.
                wz[k] = std::exp(-(d2[k] - dmin) / b2);
                total += wz[k];
            }
            float gr = 0.0f;
            float gg = 0.0f;
            float gb = 0.0f;
            for (int k = 0; k < n; ++k) {
                // The product is formed in double and narrowed before the float sum; summing in
                // double could change the last bit.
                gr += static_cast<float>(wz[k] * table.zone[k].gain.r);
                gg += static_cast<float>(wz[k] * table.zone[k].gain.g);
                gb += static_cast<float>(wz[k] * table.zone[k].gain.b);
            }
            const float inverse = static_cast<float>(1.0 / total);
            gr *= inverse;
            gg *= inverse;
            gb *= inverse;

            const std::size_t i =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) + static_cast<std::size_t>(x);
            const kelvra::Pixel p = source.pixels[i];
            // Green comes first on purpose: a NaN there stays in the maximum, while a NaN in red
            // or blue is passed over. The 1e-6 floor keeps black and all-negative pixels from
            // dividing by zero or less.
            const float mx = std::max(std::max(std::max(p.g, p.r), p.b), 1e-6f);
            const float mn = std::min(std::min(p.g, p.r), p.b);
            // A negative channel can push the ratio above 1: (-0.2, -0.1, -0.3) has mx 1e-6 and mn
            // -0.3, and clamps to 1.
            const float sat = std::clamp((mx - mn) / mx, 0.0f, 1.0f);
            // Colour protection starts above saturation 0.5 and is complete at 0.95; 0.725 feeds
            // 0.5 to the curve. Nothing clamps s afterwards.
            float s = 1.0f - cp * z::smooth(std::clamp((sat - 0.5f) / 0.45f, 0.0f, 1.0f));
            if (hp > 0.0f) {
                const Gain c = z::toRec709(p.r, p.g, p.b);
                const double angle =
                    std::atan2(std::sqrt(3.0) * (static_cast<double>(c.g) - static_cast<double>(c.b)),
                               2.0 * static_cast<double>(c.r) - static_cast<double>(c.g) - static_cast<double>(c.b));
                // The remainder takes the short way round the circle: 10 degrees against a centre
                // of 350 differs by 20, not 340.
                const float dh = static_cast<float>(std::fabs(std::remainder(angle - hc, 2.0 * kPi)));
                // Near grey the hue is unstable, so its protection fades in between saturation
                // 0.02 and 0.15.
                const float qs = std::clamp((sat - 0.02f) / (0.15f - 0.02f), 0.0f, 1.0f);
                const float qh = std::clamp((dh - half) / span, 0.0f, 1.0f);
                s = s * (1.0f - (1.0f - z::smooth(qh)) * hp * z::smooth(qs));
            }
            // Kept in this form because p.r * (1 + s * (gr - 1)) rounds differently. An infinite
            // channel with a positive gain turns into NaN here through infinity minus infinity.
            kelvra::Pixel o{p.r + s * (p.r * gr - p.r), p.g + s * (p.g * gg - p.g), p.b + s * (p.b * gb - p.b), p.a};
            if (view == 2) {
                // Shows the effective gain on a flat 0.18 grey: strength 1 and gain 1.5 give 0.27.
                // The pixel's own colour matters only through s.
                o = {(1.0f + s * (gr - 1.0f)) * 0.18f, (1.0f + s * (gg - 1.0f)) * 0.18f,
                     (1.0f + s * (gb - 1.0f)) * 0.18f, p.a};
            } else if (view == 1) {
                const float t = static_cast<float>(total);
                // Shows the zone shares as colour: weights 1 and 0.25 become 0.8 and 0.2. With two
                // zones wz[2] was never written, hence the test on n.
                const Gain c = z::toRec2020(static_cast<float>(wz[0]) / t, static_cast<float>(wz[1]) / t,
                                            n == 3 ? static_cast<float>(wz[2]) / t : 0.0f);
                o = {c.r, c.g, c.b, p.a};
            }
            out.pixels[i] = o;
        }
    }
    return out;
}

// Comparing bytes tells -0.0 from 0.0, which == would not; NaNs match whatever their payload.
bool sameOrBothNaN(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// The textured frame with a run of awkward values in its lowest rows.
Image awkward(int width, int height) {
    Image image = testing::textured(width, height);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    const kelvra::Pixel odd[] = {{-0.0f, 0.0f, -0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {-0.2f, -0.1f, -0.3f, 1.0f},
                                 {inf, 0.5f, 0.2f, 1.0f},    {0.3f, -inf, 0.1f, 1.0f}, {nan, 0.2f, 0.2f, 1.0f},
                                 {0.2f, nan, nan, 0.5f},     {big, big, 0.0f, 1.0f},   {1e-40f, 0.0f, 1e-42f, 1.0f},
                                 {2.0f, 1e-7f, 1e-7f, 1.0f}, {0.5f, 0.5f, 0.5f, nan},  {1.0f, 0.04f, 0.04f, 1.0f}};
    const std::size_t count = sizeof odd / sizeof odd[0];
    // Every second pixel is replaced, so odd values sit beside ordinary ones. The bound on i * 2
    // matters for small frames: 1 by 9 has room for just the first five values.
    for (std::size_t i = 0; i < count * 3 && i * 2 < image.pixels.size(); ++i) image.pixels[i * 2] = odd[i % count];
    return image;
}

TEST(ZonariPlain, TunedPassGivesThePlainBits) {
    struct Case {
        int algorithm;
        std::map<std::string, double> overrides;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1, {}},
        {1, {{"zonari_color_protect", 1}, {"zonari_zones", 1}}},
        {0, {{"zonari_color_protect", 0.6}, {"zonari_balance", 1}, {"zonari_blend", 1}}},
        {1, {{"zonari_hue_protect", 1}, {"zonari_hue", 10}, {"zonari_hue_width", 5}}},
        {1, {{"zonari_hue_protect", 0.3}, {"zonari_zones", 1}, {"zonari_diagnostic", 2}}},
        {1, {{"zonari_diagnostic", 1}, {"zonari_zones", 1}, {"zonari_blend", 0.03}}},
        {1, {{"zonari_diagnostic", 2}, {"zonari_color_protect", 0}}},
        // Direct calls only: the blend not a number, protections beyond 1.
        {1, {{"zonari_blend", std::numeric_limits<double>::quiet_NaN()}}},
        {1, {{"zonari_color_protect", 3}, {"zonari_hue_protect", 2}}},
    };
    // Widths 1 and 3 are shorter than a group of four, 4 fills one exactly, and 7 and 13 leave
    // three and one pixels over.
    for (int width : {1, 3, 4, 7, 13}) {
        const Image source = awkward(width, 9);
        const Request request = testing::requestFor(source);
        for (std::size_t k = 0; k < cases.size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "width " << width << ", case " << k);
            Settings s = defaults(Zonari);
            s.values["algorithm"] = cases[k].algorithm;
            for (const auto& [name, v] : cases[k].overrides) s.values[name] = v;
            // The model is passed separately from the settings, so it has to be kept in step with
            // the algorithm value.
            const Model model = cases[k].algorithm == 0 ? Model::Orvanta01 : Model::Refined02;
            const Image tuned = finishing::zonariRender(request, s, model);
            const Image plain = plainZonari(request, s, model);
            // Equal sizes must be established first, since the loop indexes both images by the
            // plain one's length.
            ASSERT_EQ(tuned.pixels.size(), plain.pixels.size());
            for (std::size_t i = 0; i < plain.pixels.size(); ++i) {
                const kelvra::Pixel& a = tuned.pixels[i];
                const kelvra::Pixel& b = plain.pixels[i];
                ASSERT_TRUE(sameOrBothNaN(a.r, b.r) && sameOrBothNaN(a.g, b.g) && sameOrBothNaN(a.b, b.b) &&
                            sameOrBothNaN(a.a, b.a))
                    << "pixel " << i << ": " << a.r << " " << a.g << " " << a.b << " vs " << b.r << " " << b.g << " "
                    << b.b;
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
