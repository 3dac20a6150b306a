/*
 * Turns a caustic irradiance grid into a relit picture and supplies the optics helpers used on the
 * way. Settings are read once into a CausticLook, whose gain comes from the strength.
 * composeCaustics then builds one table of bilinear taps per axis, samples the grid and brightens
 * or darkens the source by how the sample compares with the ambient level. The grid and the result
 * belong to the caller, and the result must have the source's dimensions.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "products/optical/lumaveil.hpp"

// What the two physical caustic models share: the unit draw, the Fresnel
// term and the relighting of the source from an irradiance grid.

namespace orvanta::optical {

double lumaveilDraw(std::uint32_t n) { return static_cast<double>(hash32(n) >> 8) / 16777216.0; }

double lumaveilFresnel(double cosIncidence, double n) {
    const double cosI = std::max(std::min(cosIncidence, 1.0), 0.0);
    const double sinT = (1.0 / n) * std::sqrt(std::max(1.0 - cosI * cosI, 0.0));
    // Reached only when n is 1 or less; for a denser medium sinT cannot exceed 1 / n.
    if (sinT >= 1.0) return 1.0;
    const double cosT = std::sqrt(1.0 - sinT * sinT);
    const double rs = (cosI - n * cosT) / (cosI + n * cosT);
    const double rp = (n * cosI - cosT) / (cosT + n * cosI);
    // The mean of both polarisations. Head-on into n = 1.333 both terms have size 0.333 / 2.333,
    // giving about 0.0204; at grazing incidence both are -1 and the result is 1.
    return (rs * rs + rp * rp) / 2.0;
}

Tint lumaveilTint(float r709, float g709, float b709) {
    Tint t;
    // Each row of weights sums to about 1, so a neutral tint stays neutral.
    t.r = (0.627403915f * r709 + 0.329283029f * g709) + 0.0433130674f * b709;
    t.g = (0.069097288f * r709 + 0.919540405f * g709) + 0.0113623152f * b709;
    t.b = (0.0163914394f * r709 + 0.0880133063f * g709) + 0.895595253f * b709;
    return t;
}

namespace {

// One axis of the bilinear read: the two cells and the fraction between
// them for every output position.
struct Tap {
    int a;
    int b;
    double f;
};

std::vector<Tap> taps(int outputs, int cells) {
    std::vector<Tap> out(static_cast<std::size_t>(outputs));
    for (int x = 0; x < outputs; ++x) {
        // Maps pixel centres onto cell centres. With 4 outputs over 2 cells, x = 1 gives u = 0.25,
        // so a = 0, b = 1, f = 0.25. At x = 0, u is -0.25 and clamping leaves cell 0 alone; at x =
        // 3, a and b are both 1 and the fraction has no effect.
        const double u = ((x + 0.5) * cells) / outputs - 0.5;
        const int a = toInteger<int>(std::min(std::max(std::floor(u), 0.0), static_cast<double>(cells - 1)));
        const int b = std::min(a + 1, cells - 1);
        const double f = std::min(std::max(u - a, 0.0), 1.0);
        out[static_cast<std::size_t>(x)] = {a, b, f};
    }
    return out;
}

}  // namespace

std::optional<double> lumaveilStrength(const Settings& settings) {
    const auto it = settings.values.find("lumaveil_strength");
    if (it == settings.values.end()) return 0.9;
    if (it->second == 0.0) return std::nullopt;
    return it->second;
}

CausticLook causticLook(const Settings& settings, double strength) {
    CausticLook look;
    look.gain = 0.22 * strength;
    look.warmth = setting(settings, "lumaveil_warmth", 0.4);
    look.shadow = setting(settings, "lumaveil_shadow", 0.1);
    look.normalStrength = setting(settings, "lumaveil_normal_strength", 1.0);
    look.ambient = setting(settings, "lumaveil_ambient_balance", 0.85);
    look.highlight = setting(settings, "lumaveil_highlight_protect", 0.75);
    look.irradianceView = rounded<int>(setting(settings, "lumaveil_view", 0.0)) == 1;
    return look;
}

void composeCaustics(const Request& request, const CausticLook& look, const CausticLight& light, Image& result) {
    const Image& source = *request.source;
    const int width = source.width;
    const int height = source.height;
    const std::vector<float>& grid = *light.grid;
    const std::size_t cols = static_cast<std::size_t>(light.cols);

    // Tint in Rec.709, then into the Rec.2020 working space.
    const float w = static_cast<float>(look.warmth);
    // Warmth 0 gives (0.8, 0.94, 1.0) and warmth 1 gives (1.0, 1.0, 0.65).
    const float r709 = 0.8f + 0.2f * w;
    const float g709 = 0.94f + 0.06f * w;
    const float b709 = 1.0f - 0.35f * w;
    const Tint t = lumaveilTint(r709, g709, b709);
    const double tint[3] = {t.r, t.g, t.b};
    const double shade = 0.5 + 0.5 * look.shadow;

    const std::vector<Tap> across = taps(width, light.cols);
    const std::vector<Tap> down = taps(height, light.rows);
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const Tap& v = down[static_cast<std::size_t>(y)];
        const float* rowA = grid.data() + static_cast<std::size_t>(v.a) * cols;
        const float* rowB = grid.data() + static_cast<std::size_t>(v.b) * cols;
        const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            if ((x & 255) == 0 && x != 0) poll(request.cancel);
            const kelvra::Pixel& src = source.pixels[base + static_cast<std::size_t>(x)];
            kelvra::Pixel& out = result.pixels[base + static_cast<std::size_t>(x)];
            const float a = src.a;
            // Uncovered pixels lose their colour but keep their alpha, and skip the sampling.
            if (a <= 0.0f) {
                out = {0.0f, 0.0f, 0.0f, a};
                continue;
            }
            const Tap& u = across[static_cast<std::size_t>(x)];
            const double g00 = rowA[u.a], g10 = rowA[u.b], g01 = rowB[u.a], g11 = rowB[u.b];
            const double top = g00 + u.f * (g10 - g00);
            const double bottom = g01 + u.f * (g11 - g01);
            const double e = top + v.f * (bottom - top);
            if (look.irradianceView) {
                const float ef = static_cast<float>(e);
                out = {ef, ef, ef, a};
                continue;
            }
            const double nr = normalResponse(request, x, y, light.lightX, light.lightY, light.lightZ,
                                             look.normalStrength, 0.05);
            // The sign of d picks the effect: above ambient only add acts, below it only mult. At
            // strength 0.9 and default settings, e = 0.35 with nr = 1 gives d = -0.5 and mult = 1
            // - 0.5 * 0.198 * 0.55, about 0.946.
            const double d = e - look.ambient;
            const double lum = std::max(luma(src), 0.0f);
            const double add = std::max(d, 0.0) * look.gain * nr / (1.0 + 3.0 * look.highlight * lum);
            const double mult = 1.0 + std::min(d, 0.0) * look.gain * shade * nr;
            const double c[3] = {src.r, src.g, src.b};
            float o[3];
            // Added light scales with the source channel, so black stays black; a negative channel
            // is still scaled by mult but gains no light.
            for (int k = 0; k < 3; ++k) o[k] = static_cast<float>(c[k] * mult + add * std::max(c[k], 0.0) * tint[k]);
            out = {o[0], o[1], o[2], a};
        }
    }
}

}  // namespace orvanta::optical
