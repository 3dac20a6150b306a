/*
 * Brightens an elliptical region and darkens its surroundings, with extra local contrast, texture
 * and chroma inside. Both renderers turn a pixel's distance from the ellipse centre into a weight,
 * and split luminance into bands using a fine and a coarse base. One works on linear values with
 * box blurs. The other works in log2 luminance with edge-aware bases that share a single guide,
 * and fades its effect near black and white.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

constexpr int kProtectedAttention = 1;
constexpr int kDetailContribution = 2;

std::size_t pixelIndex(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

float pixelLuma(const kelvra::Pixel& p) { return luma(p.r, p.g, p.b); }

// The inner radius that softness leaves, at least `floor`.
float innerRadius(const Settings& settings, float floor) {
    return std::max(1.0f - static_cast<float>(value(settings, "mirell_softness", 0.65)), floor);
}

// The guide of the edge-aware base: (L, L x L, 0, alpha) per pixel, L the
// log2 luminance.
Image logGuide(const Image& image, const Request& request) {
    const int width = image.width;
    const int height = image.height;
    Image guide(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = pixelIndex(x, y, width);
            const kelvra::Pixel& p = image.pixels[i];
            // The 0.01 offset keeps the logarithm finite; black becomes about -6.64.
            const float L = std::log2(std::max(pixelLuma(p), 0.0f) + 0.01f);
            guide.pixels[i] = {L, L * L, 0.0f, p.a};
        }
    }
    return guide;
}

// The edge-aware base from its guide: local linear coefficients from the
// guide's means, their means, applied to L.
Image guidedBase(const Image& guide, const Image& image, int radius, float epsilon, const Request& request) {
    const int width = image.width;
    const int height = image.height;
    // Holds the local means of L and L squared, from which the next loop derives variance without
    // another pass.
    Image s = boxBlur(guide, radius, request.cancel);
    const float e2 = epsilon * epsilon;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < width; ++x) {
            kelvra::Pixel& p = s.pixels[pixelIndex(x, y, width)];
            const float m = p.r;
            // Rounding can push the difference slightly below zero in flat areas, hence the clamp.
            const float var = std::max(p.g - m * m, 0.0f);
            // Near 1 where variance dwarfs e2, so edges follow L, and near 0 in flat areas, which
            // take the mean. With epsilon 0.085, e2 is 0.0072, and an equal variance gives 0.5.
            const float a = var / (e2 + var);
            p.r = a;
            p.g = (1.0f - a) * m;
            p.b = 0.0f;
        }
    }
    // Averaging the coefficients rather than the result smooths the transition between
    // neighbouring windows while L itself stays sharp.
    Image out = boxBlur(s, radius, request.cancel);
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = pixelIndex(x, y, width);
            kelvra::Pixel& p = out.pixels[i];
            const float v = p.r * guide.pixels[i].r + p.g;
            p = {v, v, v, image.pixels[i].a};
        }
    }
    return out;
}

Image mirellOrvanta01(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image out = source;
    const MirellRadii radii = mirellRadii(request, settings, Model::Orvanta01);
    const Image wide = boxBlur(source, radii.coarse, request.cancel);
    const Image narrow = boxBlur(source, radii.fine, request.cancel);

    const double cx = value(settings, "mirell_x", 0.5);
    const double cy = value(settings, "mirell_y", 0.55);
    // The half-axes are fractions of the frame, floored at 0.01 because they are divisors below.
    const double a = std::max(value(settings, "mirell_width", 0.5) * 0.5, 0.01);
    const double b = std::max(value(settings, "mirell_height", 0.6) * 0.5, 0.01);
    const float inner = innerRadius(settings, 0.02f);
    const double lift = value(settings, "mirell_lift", 0.2);
    const double surround = value(settings, "mirell_surround", 0.1);
    const float contrast = static_cast<float>(value(settings, "mirell_contrast", 0.18));
    const float texture = static_cast<float>(value(settings, "mirell_texture", 0.2));
    const float chroma = static_cast<float>(value(settings, "mirell_chroma", 0.12));

    const int width = source.width;
    const int height = source.height;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const double ey = ((static_cast<double>(y) + 0.5) / height - cy) / b;
        for (int x = 0; x < width; ++x) {
            const std::size_t i = pixelIndex(x, y, width);
            const double ex = ((static_cast<double>(x) + 0.5) / width - cx) / a;
            const double r = std::sqrt(ex * ex + ey * ey);
            const kelvra::Pixel& s = source.pixels[i];
            const float Y = pixelLuma(s);
            // Limits each band to 12% of the offset luminance, which restrains halos at strong
            // edges. At Y = 0.18 the limit is 0.0276, and the 0.05 leaves some room at black.
            const float lim = (std::fabs(Y) + 0.05f) * 0.12f;
            const float Yn = pixelLuma(narrow.pixels[i]);
            const float Yw = pixelLuma(wide.pixels[i]);
            const float w = mirellWeight(r, inner);
            // An exponent in stops: with the defaults the centre gets 2^0.2, about 1.15, and the
            // far surround 2^-0.1, about 0.93.
            const float gain = static_cast<float>(std::exp2(lift * w - surround * (1.0 - w)));
            const float band = std::clamp(Yn - Yw, -lim, lim);
            const float fine = std::clamp(Y - Yn, -lim, lim);
            // The same amount is added to the three channels, so this step keeps their
            // differences; chroma is scaled separately below.
            const float d = contrast * w * band + texture * w * fine;
            const float R1 = s.r + d;
            const float G1 = s.g + d;
            const float B1 = s.b + d;
            const float Y1 = luma(R1, G1, B1);
            const float k = chroma * w + 1.0f;
            out.pixels[i] = {(Y1 + k * (R1 - Y1)) * gain, (Y1 + k * (G1 - Y1)) * gain, (Y1 + k * (B1 - Y1)) * gain,
                             s.a};
        }
    }
    return out;
}

Image mirellRefined02(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const float edgeProtect = static_cast<float>(value(settings, "mirell_edge_protect", 0.8));
    // Stronger edge protection lowers epsilon, so weaker edges survive in the base. The default
    // 0.8 gives 0.085, and the coarse base uses twice that.
    const float eps = (1.0f - edgeProtect) * 0.3f + 0.025f;
    const MirellRadii radii = mirellRadii(request, settings, Model::Refined02);
    // Both bases and the detail bands read the same log luminance.
    const Image guide = logGuide(source, request);
    const Image fineBase = guidedBase(guide, source, radii.fine, eps, request);
    const Image coarseBase = guidedBase(guide, source, radii.coarse, 2.0f * eps, request);
    Image out = source;

    const int width = source.width;
    const int height = source.height;
    // Frame width over height with pixel aspect applied and the render scales divided out, so a
    // proxy render keeps the shape. For 1920 x 1080 square pixels at equal scales it is 1.778.
    const double aspect = (static_cast<double>(width) * request.pixelAspect * request.renderScaleY) /
                          (static_cast<double>(height) * request.renderScaleX);
    const double theta = value(settings, "mirell_rotation", 0.0) * 3.141592653589793 / 180.0;
    const double c = std::cos(theta);
    const double sn = std::sin(theta);
    // Both half-axes are now in units of frame height, which is what lets the ellipse rotate
    // without shearing.
    const double a = value(settings, "mirell_width", 0.5) * 0.5 * aspect;
    const double b = value(settings, "mirell_height", 0.6) * 0.5;
    const double cx = value(settings, "mirell_x", 0.5);
    const double cy = value(settings, "mirell_y", 0.55);
    const float inner = innerRadius(settings, 0.01f);
    const float bp = static_cast<float>(value(settings, "mirell_black_protect", 0.012));
    const float wp = static_cast<float>(value(settings, "mirell_white_protect", 2.0));
    const int view = rounded(settings, "mirell_diagnostic", 0);
    const float ch = static_cast<float>(value(settings, "mirell_contrast", 0.18)) * 0.5f;
    const float th = static_cast<float>(value(settings, "mirell_texture", 0.2)) * 0.5f;
    const float lift = static_cast<float>(value(settings, "mirell_lift", 0.2));
    const float surround = static_cast<float>(value(settings, "mirell_surround", 0.1));
    const float chroma = static_cast<float>(value(settings, "mirell_chroma", 0.12));
    const float bw = std::max(bp, 1e-8f);
    // The white ramp runs from wp to twice wp, from 2.0 to 4.0 by default; the floor keeps the
    // divisor positive when protection is zero.
    const float ww = std::max(2.0f * wp - wp, 1e-8f);

    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const double dy = (static_cast<double>(y) + 0.5) / height - cy;
        for (int x = 0; x < width; ++x) {
            const std::size_t i = pixelIndex(x, y, width);
            const double dx = ((static_cast<double>(x) + 0.5) / width - cx) * aspect;
            // Rotates the offset into the ellipse's own axes, then divides by the half-axes so
            // that r is 1 on the outline.
            const double u = (dx * c + dy * sn) / a;
            const double v = (dy * c - dx * sn) / b;
            const double r = std::hypot(u, v);
            const kelvra::Pixel& s = source.pixels[i];
            const float Y = std::max(pixelLuma(s), 0.0f);
            // Stays 1 when both protections are off. Otherwise it scales the whole exponent below,
            // so at 0 the gain is exactly 1.
            float p = 1.0f;
            if (bp > 0.0f) p = smoothRamp(std::clamp(Y / bw, 0.0f, 1.0f));
            if (wp > 0.0f) p = p * (1.0f - smoothRamp(std::clamp((Y - wp) / ww, 0.0f, 1.0f)));
            const float L = guide.pixels[i].r;
            const float w = mirellWeight(r, inner);
            const float F = fineBase.pixels[i].r;
            const float C = coarseBase.pixels[i].r;
            // tanh bounds each band, so contrast and texture contribute at most ch and th stops,
            // 0.09 and 0.1 by default, however large the log difference.
            const float q = std::tanh(2.0f * (F - C)) * ch + std::tanh(2.0f * (L - F)) * th;
            const float gain = std::exp2(p * (w * lift - (1.0f - w) * surround + w * q));
            kelvra::Pixel& o = out.pixels[i];
            if (view == kProtectedAttention) {
                const float g = w * p;
                o = {g, g, g, s.a};
            } else if (view == kDetailContribution) {
                // The offset puts zero contribution at 0.18 grey, so negative detail shows as
                // darker rather than being lost below black.
                const float g = p * (w * q) + 0.18f;
                o = {g, g, g, s.a};
            } else {
                // A common gain keeps the channel ratios, unlike the added detail of the other
                // renderer.
                const float R2 = s.r * gain;
                const float G2 = s.g * gain;
                const float B2 = s.b * gain;
                const float Y2 = luma(R2, G2, B2);
                const float k = 1.0f + w * chroma * p;
                o = {Y2 + (R2 - Y2) * k, Y2 + (G2 - Y2) * k, Y2 + (B2 - Y2) * k, s.a};
            }
        }
    }
    return out;
}

}  // namespace

// The coarse radius comes first in the result. Minimum radii keep the blurs from degenerating at
// small render scales: 1 and 1 for Orvanta01, otherwise 2 for coarse and 1 for fine.
MirellRadii mirellRadii(const Request& request, const Settings& settings, Model model) {
    if (model == Model::Orvanta01)
        return {std::max(scaledRadius(request, 8.0, 64), 1), std::max(scaledRadius(request, 2.0, 64), 1)};
    const double scale = value(settings, "mirell_detail_scale", 1.0);
    const int fine = scaledRadius(request, 2.0 * scale, 64);
    const int coarse = scaledRadius(request, 12.0 * scale, 64);
    return {coarse < 3 ? 2 : coarse, fine == 0 ? 1 : fine};
}

float mirellWeight(double r, float inner) {
    const float span = std::max(1.0f - inner, 1e-8f);
    return 1.0f - smoothRamp(std::clamp((static_cast<float>(r) - inner) / span, 0.0f, 1.0f));
}

// The result stays in log2 of luminance plus 0.01, repeated in r, g and b, with the image's alpha.
// Comparisons with it must use the same encoding.
Image guidedLogBase(const Image& image, int radius, float epsilon, const Request& request) {
    return guidedBase(logGuide(image, request), image, radius, epsilon, request);
}

Image mirellRender(const Request& request, const Settings& settings, Model model) {
    return model == Model::Orvanta01 ? mirellOrvanta01(request, settings) : mirellRefined02(request, settings);
}

}  // namespace orvanta::finishing
