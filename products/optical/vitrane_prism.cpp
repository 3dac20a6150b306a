/*
 * Renders the flat prism by walking the source pixel by pixel and mapping each one into the
 * prism's own rotated frame. vitrane first turns the settings into one Prism record that stays
 * constant during the pass; region then gives a pixel its mask and displaced sample point, and
 * shade takes the colour taps there and blends them over the source. The result begins as a copy
 * of the source, so a skipped pixel simply keeps its value. Taps read the source or its blurred
 * copy, never the result, which makes the pixels independent of each other.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "products/optical/prism_lookup.hpp"

// Vitrane "Orvanta 0.1": a flat prism region showing a displaced, magnified
// and colour-split view of the (softened) source, with an optional mirrored
// view, blended over the source by a feathered mask times the strength.

namespace orvanta::optical {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kThird = 2.0 * kPi / 3.0;

// The triangle's side normals at 2 pi / 3 and 4 pi / 3, as double rounds them.
constexpr double kC1 = -0.4999999999999998;
constexpr double kS1 = 0.8660254037844387;
constexpr double kC2 = -0.5000000000000004;
constexpr double kS2 = -0.8660254037844385;

// Smoothstep with its own clamp: 0 below 0, 1 above 1, and 0.5 at t = 0.5. NaN passes through both
// clamps.
double smooth(double t) {
    t = std::min(t, 1.0);
    t = std::max(t, 0.0);
    return t * t * (3.0 - 2.0 * t);
}

// Everything a pixel of the pass reads that does not depend on the pixel.
struct Prism {
    int geometry;
    double px;
    double py;
    double cosR;
    double sinR;
    double rho;
    double aspect;
    double width;
    double height;
    double coverage;
    double refraction;
    double magnification;
    // Half the width of the mask's ramp, in picture heights. It is at least one pixel row, so the
    // divisions by 2e in region have a positive divisor.
    double feather;
    double sector;      // 2 pi / facets
    double halfSector;
    double dispersion;  // the offset D in pixels
    double scaleX;      // render scale x
    double scaleY;      // pixel aspect x render scale y
    double wedgeX;      // the dispersion offsets of the wedge (direction 0)
    double wedgeY;
    double reflections;
    // Share of the mirrored view, 0.42 times reflections held to [0, 1]; the default 0.15 gives
    // 0.063.
    double kr;
    double clear;
    double clearRadius;
    double clearWidth;
    double strength;
    int policy;
    // Finite strength and clear centre: a pixel outside the region is known
    // to keep its source before its sample point is formed.
    bool lazy;
};

// Mask, sample point (u', v') and refraction direction of one geometry.
struct Region {
    double mask;
    double us;
    double vs;
    double a;
};

// Takes a position in the prism frame, in picture heights from its centre. Each mask is 0.5 on the
// region's edge and reaches 0 or 1 one feather away on either side. An early return leaves the
// sample point at zero, so the caller has to drop such a pixel.
Region region(const Prism& p, double u, double v) {
    Region out{0.0, 0.0, 0.0, 0.0};
    const double e = p.feather;
    const double rf = p.refraction;
    const double m = p.magnification;
    switch (p.geometry) {
    case kEdgeWedge:
        // The wedge is a half-plane to the right of u = -0.27 coverage, without any other
        // boundary.
        out.mask = smooth((u + 0.27 * p.coverage + e) / (2.0 * e));
        if (p.lazy && out.mask <= 0.0) return out;
        out.us = u / m + 0.16 * rf;
        // v is sheared by u and not divided by the magnification, so the wedge magnifies along u
        // alone.
        out.vs = v + 0.13 * rf * u;
        return out;
    case kTriangleFacets: {
        // The largest projection on the three side normals is the distance to the nearest side;
        // subtracting 0.33 coverage makes it negative inside. The default coverage of 0.55 puts
        // the sides 0.1815 from the centre.
        const double d = std::max(std::max(std::max(-1e9, u), kC1 * u + kS1 * v), kC2 * u + kS2 * v) -
                         0.33 * p.coverage;
        out.mask = 1.0 - smooth((d + e) / (2.0 * e));
        if (p.lazy && out.mask <= 0.0) return out;
        const double phi = std::atan2(v, u);
        // Numbers the 120 degree sectors from -pi. At phi = 0 the quotient is 1.5, so k is 1 and
        // the shift direction below becomes 2 pi / 3 + pi / 3 = pi.
        const double k = static_cast<double>(toInteger<int>(std::floor((phi + kPi) / kThird)));
        out.a = k * kThird + kPi / 3.0;
        out.us = u / m + 0.2 * rf * std::cos(out.a);
        out.vs = v / m + 0.2 * rf * std::sin(out.a);
        return out;
    }
    case kCrystalEchoes: {
        const double r = std::hypot(u, v);
        out.mask = 1.0 - smooth((r - 0.75 * p.coverage + e) / (2.0 * e));
        if (p.lazy && out.mask <= 0.0) return out;
        const double phi = std::atan2(v, u);
        const double k = static_cast<double>(toInteger<int>(std::floor((phi + kPi) / p.sector)));
        out.a = k * p.sector;
        // The turn and the shift depend on the sector number alone, so each facet shows one rigid,
        // scaled copy of the source and the jumps fall on the sector borders.
        const double b = 0.18 * rf * std::sin(out.a + 0.5);
        const double cb = std::cos(b);
        const double sb = std::sin(b);
        out.us = (u * cb - v * sb) / m + 0.22 * rf * std::cos(out.a);
        out.vs = (v * cb + u * sb) / m + 0.22 * rf * std::sin(out.a);
        return out;
    }
    default: {
        const double r = std::hypot(u, v);
        out.mask = 1.0 - smooth((r - p.coverage + e) / (2.0 * e));
        if (p.lazy && out.mask <= 0.0) return out;
        // atan2 can be negative and fmod keeps the sign, so two full turns are added first; they
        // are a whole number of sectors and do not move the result.
        double f = std::fmod(std::atan2(v, u) + 4.0 * kPi, p.sector);
        // Folds the upper half of a sector onto the lower. With 6 facets, 50 degrees becomes 60 -
        // 50 = 10 and meets the point at 10 degrees, which joins neighbouring facets without a
        // seam.
        if (f > p.halfSector) f = p.sector - f;
        out.a = f;
        out.us = r * std::cos(f) / m + 0.12 * rf;
        out.vs = r * std::sin(f) / m;
        return out;
    }
    }
}

// The glass over one source pixel, given its mask (> 0) and region.
kelvra::Pixel shade(const Prism& p, const Image& blurred, const kelvra::Pixel& src, double mask, const Region& g) {
    // Undoes the caller's rotation and aspect scaling, then goes from picture fractions to pixel
    // indices. The 0.5 matches the pixel centres used there: an undisplaced point lands exactly on
    // its own pixel.
    const double sx = (p.px + (p.cosR * g.us - p.sinR * g.vs) / p.aspect) * p.width - 0.5;
    const double sy = (p.py + p.sinR * g.us + p.cosR * g.vs) * p.height - 0.5;
    // The wedge refracts along the prism angle alone: its offsets are fixed.
    double ox = p.wedgeX;
    double oy = p.wedgeY;
    if (p.geometry != kEdgeWedge) {
        const double ang = g.a + p.rho;
        // The dispersion is measured in rows, so the horizontal part is converted to columns. A
        // pixel aspect of 2 at equal render scales halves it.
        ox = std::cos(ang) * p.dispersion * p.scaleX / p.scaleY;
        oy = std::sin(ang) * p.dispersion;
    }
    const kelvra::Pixel s1 = prismLookup(blurred, sx + ox, sy + oy, p.policy, src);
    const kelvra::Pixel s2 = prismLookup(blurred, sx, sy, p.policy, src);
    const kelvra::Pixel s3 = prismLookup(blurred, sx - ox, sy - oy, p.policy, src);

    // Red along +ang, green at the centre, blue along -ang.
    float alpha = std::max(std::max(s3.a, s2.a), s1.a);
    float cr = 0.0f;
    float cg = 0.0f;
    float cb = 0.0f;
    if (alpha > 1e-8f) {
        // Each channel comes from a different tap, so it is weighted by that tap's alpha and
        // divided by the shared one. A red of 1 at alpha 0.5 under a shared alpha of 1 gives 0.5.
        cr = s1.r * s1.a / alpha;
        cg = s2.g * s2.a / alpha;
        cb = s3.b * s3.a / alpha;
    } else {
        alpha = 0.0f;
    }

    if (p.reflections > 0.0) {
        // The same mapping with the sign of us flipped, which mirrors the view across the prism's
        // own v axis before it is rotated back. This tap is not colour-split.
        const double xr = (p.px + (-p.cosR * g.us - p.sinR * g.vs) / p.aspect) * p.width - 0.5;
        const double yr = (p.py - p.sinR * g.us + p.cosR * g.vs) * p.height - 0.5;
        const kelvra::Pixel s4 = prismLookup(blurred, xr, yr, p.policy, src);
        const double keep = 1.0 - p.kr;
        const double mixed = static_cast<double>(alpha) * keep + static_cast<double>(s4.a) * p.kr;
        if (mixed <= 1e-8) {
            cr = cg = cb = 0.0f;
            alpha = 0.0f;
        } else {
            const auto mix = [&](float c, float c4) {
                return static_cast<float>((static_cast<double>(c * alpha) * keep + static_cast<double>(c4 * s4.a) * p.kr) /
                                          mixed);
            };
            cr = mix(cr, s4.r);
            cg = mix(cg, s4.g);
            cb = mix(cb, s4.b);
            alpha = static_cast<float>(mixed);
        }
    }

    // Premultiplied blend over the source, straight alpha out.
    const double m = std::max(std::min(mask, 1.0), 0.0);
    const double keep = 1.0 - m;
    const double oa = static_cast<double>(src.a) * keep + static_cast<double>(alpha) * m;
    if (oa <= 1e-8) return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    const auto over = [&](float s, float c) {
        return static_cast<float>((static_cast<double>(s * src.a) * keep + static_cast<double>(c * alpha) * m) / oa);
    };
    return kelvra::Pixel{over(src.r, cr), over(src.g, cg), over(src.b, cb), static_cast<float>(oa)};
}

}  // namespace

// Returns the plain copy at zero strength, before the clock, the geometry or the pixel count is
// looked at.
Image vitrane(const Request& request, const Settings& settings) {
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    const double strength = setting(settings, "vitrane_strength", 0.85);
    if (strength == 0.0) return result;

    Prism p{};
    p.aspect = aspect(request);
    // The first model keeps the short clock under every processing model.
    const GlassDrift drift = glassDrift(settings, seconds(request, false), false);
    p.rho = drift.angle;
    p.cosR = std::cos(p.rho);
    p.sinR = std::sin(p.rho);
    p.px = drift.x;
    p.py = drift.y;
    p.strength = strength;
    p.coverage = setting(settings, "vitrane_coverage", 0.55);
    p.refraction = setting(settings, "vitrane_refraction", 0.55);
    const double dispersion = setting(settings, "vitrane_dispersion", 0.35);
    p.reflections = setting(settings, "vitrane_reflections", 0.15);
    p.magnification = setting(settings, "vitrane_magnification", 1.08);
    p.clear = setting(settings, "vitrane_clear_center", 0.22);
    p.geometry = glassGeometry(settings);
    const int facets = glassFacets(settings);
    p.policy = rounded<int>(setting(settings, "vitrane_boundary", 2.0));
    const double softness = setting(settings, "vitrane_softness", 0.22);

    // The lookups index the pixels without a size check, so this has to come before the first tap.
    checkPixels(source);
    const int width = source.width;
    const int height = source.height;
    p.width = static_cast<double>(width);
    p.height = static_cast<double>(height);
    const auto edge = settings.values.find("vitrane_edge_softness");
    // Without the setting the feather equals that of an edge softness of 0.12.
    const double feather = edge == settings.values.end() ? 0.024 : 0.2 * edge->second;
    p.feather = std::max(feather, 1.0 / p.height);

    // The default softness at 1080 rows gives 0.95, which rounds to a radius of 1; at 500 rows it
    // gives 0.44 and no blur.
    const int radius = rounded<int>(softness * p.height * 0.004);
    Image blurredImage;
    if (radius > 0) blurredImage = boxBlur(source, std::min(radius, 32), request.cancel);
    const Image& blurred = radius > 0 ? blurredImage : source;

    p.sector = 2.0 * kPi / static_cast<double>(facets);
    p.halfSector = p.sector / 2.0;
    p.kr = std::max(std::min(0.42 * p.reflections, 1.0), 0.0);
    // Refraction is a factor here, so zero refraction also removes the colour split. The defaults
    // at 1080 rows give about 3.7 pixels.
    p.dispersion = 0.018 * dispersion * p.refraction * p.height;
    p.scaleX = request.renderScaleX;
    p.scaleY = request.pixelAspect * request.renderScaleY;
    // A zero mask times a non-finite strength is NaN, which passes the test for a mask of 0 or
    // less, so such pixels still have to be shaded with a complete region.
    p.lazy = std::isfinite(strength) && std::isfinite(p.clear);
    p.wedgeX = std::cos(0.0 + p.rho) * p.dispersion * p.scaleX / p.scaleY;
    p.wedgeY = std::sin(0.0 + p.rho) * p.dispersion;
    // The default 0.22 keeps the glass away within 0.1716 of the picture centre and lets it reach
    // full effect at 0.2376. The floor on the width below avoids a division by almost nothing.
    p.clearRadius = 0.78 * p.clear;
    p.clearWidth = std::max(0.3 * p.clear, 0.005);

    // Display offsets from the prism centre: per column and per row.
    std::vector<double> dxs(static_cast<std::size_t>(width));
    // Kept beside dxs because the clear centre is measured from the middle of the picture, not
    // from the prism.
    std::vector<double> nxs(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        const double nx = (x + 0.5) / width;
        nxs[static_cast<std::size_t>(x)] = nx;
        dxs[static_cast<std::size_t>(x)] = (nx - p.px) * p.aspect;
    }

    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const double ny = (y + 0.5) / height;
        const double dy = ny - p.py;
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        const kelvra::Pixel* in = source.pixels.data() + row;
        kelvra::Pixel* out = result.pixels.data() + row;
        for (int x = 0; x < width; ++x) {
            if ((x & 255) == 0) poll(request.cancel);
            const double dx = dxs[static_cast<std::size_t>(x)];
            // Rotates by minus rho into the prism frame, where the region shapes are upright.
            const double u = p.cosR * dx + p.sinR * dy;
            const double v = p.cosR * dy - p.sinR * dx;
            const Region g = region(p, u, v);
            double mask = g.mask;
            if (p.lazy && mask <= 0.0) continue;
            if (p.clear > 0.0) {
                const double q = std::hypot((nxs[static_cast<std::size_t>(x)] - 0.5) * p.aspect, ny - 0.5);
                mask = mask * smooth((q - p.clearRadius) / p.clearWidth);
            }
            mask = mask * p.strength;
            if (mask <= 0.0) continue;
            out[x] = shade(p, blurred, in[x], mask, g);
        }
    }
    return result;
}

}  // namespace orvanta::optical
