// Zonari (product 6), mixed-light zones: a blend of the zones' gains by the
// pixel's distance to their centres, held back on saturated colours and on
// the protected hue. One pass over the frame.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "products/finishing/finishing.hpp"
#include "products/finishing/zonari.hpp"

namespace orvanta::finishing {

namespace {

using zonari::Gain;

constexpr double kPi = 3.141592653589793;
constexpr int kZoneWeights = 1;
constexpr int kAppliedCorrection = 2;

}  // namespace

Image zonariRender(const Request& request, const Settings& settings, Model model) {
    const Image& source = *request.source;
    const bool refined = model != Model::Orvanta01;
    const zonari::Zones table = zonari::zones(request, settings, model);

    const double bl = std::max(value(settings, "zonari_blend", 0.28), 0.03);
    const float cp = static_cast<float>(value(settings, "zonari_color_protect", 0.25));
    const float hp = refined ? static_cast<float>(value(settings, "zonari_hue_protect", 0.0)) : 0.0f;
    const double hue = value(settings, "zonari_hue", 30.0);
    const double width = value(settings, "zonari_hue_width", 45.0);
    const int view = refined ? rounded(settings, "zonari_diagnostic", 0) : 0;
    const double b2 = 2.0 * bl * bl;
    const double hc = hue * kPi / 180.0;
    const double wr = width * kPi / 180.0;
    const float half = static_cast<float>(wr) * 0.5f;
    const float span = std::max(static_cast<float>(wr) - half, 1e-8f);
    // The nearest zone's weight is exp(0) = 1, unless b2 is not a number.
    const bool nearestIsOne = !std::isnan(b2);

    const int n = table.count;
    // Every pixel is overwritten.
    Image out(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const double w = source.width;
    const double h = source.height;
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        const double yn = (y + 0.5) / h;
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width);
        for (int x = 0; x < source.width; ++x) {
            const double xn = (x + 0.5) / w;
            double d2[3];
            double dmin = 1e10;
            for (int z = 0; z < n; ++z) {
                const double dx = xn - table.zone[z].x;
                const double dy = yn - table.zone[z].y;
                d2[z] = dx * dx + dy * dy;
                dmin = std::min(dmin, d2[z]);
            }
            double wz[3];
            double total = 0.0;
            for (int z = 0; z < n; ++z) {
                wz[z] = nearestIsOne && d2[z] == dmin ? 1.0 : std::exp(-(d2[z] - dmin) / b2);
                total += wz[z];
            }
            float gr = 0.0f;
            float gg = 0.0f;
            float gb = 0.0f;
            for (int z = 0; z < n; ++z) {
                gr += static_cast<float>(wz[z] * table.zone[z].gain.r);
                gg += static_cast<float>(wz[z] * table.zone[z].gain.g);
                gb += static_cast<float>(wz[z] * table.zone[z].gain.b);
            }
            const float inverse = static_cast<float>(1.0 / total);
            gr *= inverse;
            gg *= inverse;
            gb *= inverse;

            const kelvra::Pixel& p = source.pixels[row + static_cast<std::size_t>(x)];
            const float mx = std::max(std::max(std::max(p.g, p.r), p.b), 1e-6f);
            const float mn = std::min(std::min(p.g, p.r), p.b);
            const float sat = std::clamp((mx - mn) / mx, 0.0f, 1.0f);
            float s = 1.0f - cp * zonari::smooth(std::clamp((sat - 0.5f) / 0.45f, 0.0f, 1.0f));
            if (hp > 0.0f) {
                const Gain c = zonari::toRec709(p.r, p.g, p.b);
                const double hx = 2.0 * static_cast<double>(c.r) - static_cast<double>(c.g) - static_cast<double>(c.b);
                const double hy = std::sqrt(3.0) * (static_cast<double>(c.g) - static_cast<double>(c.b));
                const double angle = std::atan2(hy, hx);
                const float dh = static_cast<float>(std::fabs(std::remainder(angle - hc, 2.0 * kPi)));
                const float qs = std::clamp((sat - 0.02f) / (0.15f - 0.02f), 0.0f, 1.0f);
                const float qh = std::clamp((dh - half) / span, 0.0f, 1.0f);
                s = s * (1.0f - (1.0f - zonari::smooth(qh)) * hp * zonari::smooth(qs));
            }

            kelvra::Pixel& o = out.pixels[row + static_cast<std::size_t>(x)];
            if (view == kAppliedCorrection) {
                o = {(1.0f + s * (gr - 1.0f)) * 0.18f, (1.0f + s * (gg - 1.0f)) * 0.18f,
                     (1.0f + s * (gb - 1.0f)) * 0.18f, p.a};
            } else if (view == kZoneWeights) {
                const float t = static_cast<float>(total);
                const float wa = static_cast<float>(wz[0]) / t;
                const float wb = static_cast<float>(wz[1]) / t;
                const float wc = n == 3 ? static_cast<float>(wz[2]) / t : 0.0f;
                const Gain c = zonari::toRec2020(wa, wb, wc);
                o = {c.r, c.g, c.b, p.a};
            } else {
                o = {p.r + s * (p.r * gr - p.r), p.g + s * (p.g * gg - p.g), p.b + s * (p.b * gb - p.b), p.a};
            }
        }
    }
    return out;
}

}  // namespace orvanta::finishing
