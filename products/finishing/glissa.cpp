/*
 * Separates each pixel's light above a shoulder, spreads part of it to the neighbourhood, and puts
 * it back with a new gain and tint. highlightShare makes the separated image, a prepared copy of
 * it is box blurred, and a small blur of the source serves as the local reference for edges and
 * dark detail. The last loop mixes these and swaps the result for the separated light, so the rest
 * of the pixel stays as it was. Source alpha is passed through.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

// Values of glissa_diagnostic; any other value gives the normal picture.
constexpr int kSelectedHighlight = 1;
constexpr int kProtectedDetail = 2;

// Widened before multiplying, because y * width can exceed the int range.
std::size_t pixelIndex(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// The highlight image H: each pixel's colour scaled by its share above the
// shoulder, the share in alpha.
Image highlightShare(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const float thr = static_cast<float>(value(settings, "glissa_threshold", 0.55));
    const float sw = static_cast<float>(value(settings, "glissa_softness", 0.35));
    const float cp = static_cast<float>(value(settings, "glissa_color_protect", 0.65));
    Image h = source;
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < source.width; ++x) {
            kelvra::Pixel& p = h.pixels[pixelIndex(x, y, source.width)];
            const float k = glissaShare(p, thr, sw, cp);
            p = {p.r * k, p.g * k, p.b * k, k};
        }
    }
    return h;
}

}  // namespace

// The share fades in along a soft knee and is then reduced by saturation: at colorProtect 0.65 a
// fully saturated pixel keeps 0.35 of it. The floor on `mx` avoids dividing by zero on black.
float glissaShare(const kelvra::Pixel& p, float threshold, float softness, float colorProtect) {
    const float mx = std::max(std::max(std::max(p.g, p.r), p.b), 0.000001f);
    const float mn = std::min(std::min(p.g, p.r), p.b);
    const float sat = std::min((mx - mn) / mx, 1.0f);
    const float Y = std::max(luma(p.r, p.g, p.b), 0.0f);
    const float e = Y - threshold;
    float x = 0.0f;
    // With softness 0 every e >= 0 comes here, so the division below never sees a zero.
    if (e >= softness) {
        x = e - softness * 0.5f;
    } else if (e > 0.0f) {
        const float t = e / softness;
        // Equals softness x t^3 x (1 - t/2), which meets the straight part at t = 1 with the same
        // value, softness / 2, and the same slope, 1. Threshold 0.55, softness 0.35 and Y = 0.725
        // give t = 0.5, x = 0.0328 and a share of 0.045.
        x = t * softness * t * t * (1.0f - 0.5f * t);
    }
    const float k0 = Y > 1e-8f ? x / Y : 0.0f;
    return k0 * (1.0f - colorProtect * std::max(sat, 0.0f));
}

// Each row of weights sums to 1, so warmth 0 gives a neutral tint up to rounding. Dividing by the
// tint's own luminance keeps that of a grey pixel.
GlissaTint glissaTint(double warmth) {
    const float gR = static_cast<float>(std::exp2(0.42 * warmth));
    const float gB = static_cast<float>(std::exp2(-0.42 * warmth));
    const float tR = (gR * 0.6274039f + 0.32928303f) + gB * 0.043313067f;
    const float tG = (gR * 0.06909729f + 0.9195404f) + gB * 0.011362315f;
    const float tB = (gR * 0.01639144f + 0.088013306f) + gB * 0.89559525f;
    const float s = 1.0f / std::max(luma(tR, tG, tB), 0.05f);
    return {tR * s, tG * s, tB * s};
}

int glissaRadius(const Request& request, const Settings& settings) {
    return scaledRadius(request, value(settings, "glissa_radius", 12.0), 64);
}

Image glissaRender(const Request& request, const Settings& settings, Model model) {
    const Image& source = *request.source;
    const bool refined = model != Model::Orvanta01;
    const int width = source.width;
    const int height = source.height;

    const Image h = highlightShare(request, settings);

    // Every pixel weighs the same in the blur; Refined 0.2 spreads no light
    // of transparent pixels.
    Image input = h;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = pixelIndex(x, y, width);
            kelvra::Pixel& p = input.pixels[i];
            if (refined) {
                // Opacity has to come from the source, since alpha in `h` holds the share.
                const float a = std::clamp(source.pixels[i].a, 0.0f, 1.0f);
                p.r *= a;
                p.g *= a;
                p.b *= a;
            }
            p.a = 1.0f;
        }
    }

    const int r = glissaRadius(request, settings);
    Image d;
    if (refined) {
        // Two blurs whose radii add up to `r` reach as far as a single one but fall off more
        // gently; r = 13 splits into 6 and 7.
        const int half = r / 2;
        d = boxBlur(boxBlur(input, half, request.cancel), r - half, request.cancel);
    } else {
        d = boxBlur(input, r, request.cancel);
    }
    // At least 1: with radius 0 the reference would be the pixel itself, and edges and dark detail
    // would never register.
    const Image n = boxBlur(source, std::max(scaledRadius(request, 2.0, 64), 1), request.cancel);

    const float gain = static_cast<float>(std::exp2(value(settings, "glissa_exposure", -0.6)));
    const float b = static_cast<float>(value(settings, "glissa_breadth", 0.1));
    const float ep = static_cast<float>(value(settings, "glissa_edge_protect", 0.6));
    // Orvanta 0.1 gets 0 here and for the view, so keepLabel is 1 and the diagnostics are off.
    const float lp = refined ? static_cast<float>(value(settings, "glissa_label_protect", 0.8)) : 0.0f;
    const int view = refined ? rounded(settings, "glissa_diagnostic", 0) : 0;
    const GlissaTint tint = glissaTint(value(settings, "glissa_warmth", 0.0));

    Image out = source;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = pixelIndex(x, y, width);
            const kelvra::Pixel& s = source.pixels[i];
            const kelvra::Pixel& hp = h.pixels[i];
            const kelvra::Pixel& dp = d.pixels[i];
            const float Ys = luma(s.r, s.g, s.b);
            const float Yn = luma(n.pixels[i].r, n.pixels[i].g, n.pixels[i].b);
            // How much darker the pixel is than its surroundings, ramped from 4% to 65%; brighter
            // pixels give 0. Ys = 0.25 against Yn = 0.5 gives 0.476, so dd = 0.715, and a label
            // protection of 0.8 leaves keepLabel at 0.358. The 0.025 keeps the divisor above zero
            // in black areas.
            const float dd = std::clamp(((Yn - Ys) / (std::fabs(Yn) + 0.025f) - 0.04f) / (0.65f - 0.04f), 0.0f, 1.0f);
            const float em =
                std::clamp((std::fabs(Ys - Yn) / (std::fabs(Ys) + 0.025f) - 0.15f) / (0.7f - 0.15f), 0.0f, 1.0f);
            const float keepEdge = 1.0f - ep * smoothRamp(em);
            const float keepLabel = 1.0f - lp * smoothRamp(dd);
            kelvra::Pixel& o = out.pixels[i];
            if (view == kSelectedHighlight) {
                o = {hp.r, hp.g, hp.b, s.a};
            } else if (view == kProtectedDetail) {
                // The protected fraction: 0 where the effect acts fully, 1 where it is held back
                // completely.
                const float v = 1.0f - keepEdge * keepLabel;
                o = {v, v, v, s.a};
            } else {
                // Moves the separated light towards its blurred version by `b`. keepLabel weakens
                // only the light arriving from the blur.
                const float mr = hp.r + b * (keepLabel * dp.r - hp.r);
                const float mg = hp.g + b * (keepLabel * dp.g - hp.g);
                const float mb = hp.b + b * (keepLabel * dp.b - hp.b);
                // Takes out the pixel's own highlight and adds the mixed, gained and tinted one.
                // With b = 0, gain 1 and a neutral tint the two cancel and the source remains;
                // keepEdge = 0 gives the source whatever the other settings.
                o = {s.r + keepEdge * (mr * gain * tint.r - hp.r), s.g + keepEdge * (mg * gain * tint.g - hp.g),
                     s.b + keepEdge * (mb * gain * tint.b - hp.b), s.a};
            }
        }
    }
    return out;
}

}  // namespace orvanta::finishing
