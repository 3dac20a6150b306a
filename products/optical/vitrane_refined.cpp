/*
 * Renders the faceted glass by tracing a vertical view ray through a front and a back surface for
 * each pixel. prepareRefined derives the constants and, for each face, a table of normals, mirror
 * offsets and ray responses; it has to succeed before shadeRefined may run. shadeRefined uses
 * those tables on the flat part of a face and works out the same quantities afresh where two faces
 * meet. It flags those pixels, and vitraneRefined replaces them with the mean from supersampled.
 * Lengths inside the glass are in picture heights from the glass centre.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "products/optical/prism_lookup.hpp"
#include "products/optical/vitrane_refined.hpp"

// Vitrane "Refined 0.2": the glass as a height field under an orthographic
// camera. The face under a position gives a front and a back normal, the
// view ray is refracted through both and lands 0.65 picture heights below
// the glass; a Fresnel-weighted mirrored view is mixed in, seven wavelength
// taps split the colours, and the blend zones between faces are
// supersampled 4 x 4.

namespace orvanta::optical {

namespace {

constexpr double kPi = 3.141592653589793;

// Smoothstep without a clamp, so x has to lie in [0, 1] already: x = 2 would give -4.
double smooth(double x) { return x * x * (3.0 - 2.0 * x); }

double clamp01(double x) { return std::max(std::min(x, 1.0), 0.0); }

// The view ray mirrored in the front face, 0.24 picture heights on.
Vec2 mirrorOffset(const Vec3& n) {
    // The ray (0, 0, -1) reflects to (2 nz nx, 2 nz ny, 2 nz nz - 1); the offset is its sideways
    // part over its vertical part. The floor of 0.12 bounds it when the mirrored ray runs nearly
    // level. A normal of (0.6, 0, 0.8) gives x = 0.384 x 0.6 / 0.28, about 0.82.
    const double reach = 0.24 * (2.0 * n.z);
    const double den = std::max(std::fabs(2.0 * (n.z * n.z) - 1.0), 0.12);
    return Vec2{reach * n.x / den, reach * n.y / den};
}

// The working image at a glass point.
kelvra::Pixel lookup(const RefinedGlass& g, const Image& working, double px, double py, const kelvra::Pixel& input) {
    // The inverse of the rotation and aspect scaling at the top of shadeRefined, ending in pixel
    // indices whose centres sit at whole numbers.
    const double sx = g.width * ((g.cosT * px - g.sinT * py) / g.aspect + g.posX) - 0.5;
    const double sy = g.height * (g.sinT * px + g.cosT * py + g.posY) - 0.5;
    return prismLookup(working, sx, sy, g.policy, input);
}

}  // namespace

// u and v are fractions of the picture, and input is the source pixel with straight alpha, used
// for the blend and by the boundary policy. g is only read, so calls do not affect each other. The
// returned flag tells the caller that the point lies in a blend zone and one sample may alias.
Shaded shadeRefined(const RefinedGlass& g, const Image& working, double u, double v, const kelvra::Pixel& input) {
    const double du = (u - g.posX) * g.aspect;
    const double dv = v - g.posY;
    const double X = dv * g.sinT + du * g.cosT;
    const double Y = dv * g.cosT - du * g.sinT;

    // Face, fade, slope vectors and local thickness.
    int face = -1;
    double fade = 0.0;
    Vec2 h{0.0, 0.0};
    Vec2 slope{0.0, 0.0};
    double local = 0.0;
    if (g.geometry == kEdgeWedge) {
        // Distance past the wedge's edge at X = -0.27 coverage. edgeB sets how fast the slope
        // builds up there, edgeA how fast the effect fades in.
        const double K = 0.27 * g.coverage + X;
        const double m1 = clamp01((K + g.edgeB) / (2.0 * g.edgeB));
        const double m2 = clamp01((K + g.edgeA) / (2.0 * g.edgeA));
        const double s = 0.6 * g.refraction * smooth(m1);
        fade = smooth(m2);
        face = K >= g.edgeB ? 0 : -1;
        h = Vec2{s, 0.0};
        local = std::max(K, 0.0) * s + g.thickness;
    } else {
        double best = -1e9;
        double second = -1e9;
        int b = 0;
        int e = 1;
        for (int i = 0; i < g.faces; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // The highest projection names the face and the runner-up its neighbour; their
            // difference is 0 on the crease between them.
            const double p = g.cosF[k] * X + g.sinF[k] * Y;
            if (p > best) {
                second = best;
                e = b;
                best = p;
                b = i;
            } else if (p > second) {
                second = p;
                e = i;
            }
        }
        const auto bi = static_cast<std::size_t>(b);
        const auto ei = static_cast<std::size_t>(e);
        // The nearer face has a share of 0.5 on the crease and 1 from edgeB onwards. Both faces
        // weigh the same when they swap roles, so the slope has no jump there.
        const double n = 0.5 + 0.5 * smooth(clamp01((best - second) / g.edgeB));
        const Vec2 w{n * g.cosF[bi] + (1.0 - n) * g.cosF[ei], (1.0 - n) * g.sinF[ei] + n * g.sinF[bi]};
        const bool triangle = g.geometry == kTriangleFacets;
        const double k = (triangle ? 0.58 : 0.42) * g.refraction;
        const double rc = g.coverage * (triangle ? 0.33 : 0.75);
        // The triangle ends along its straight sides, the other shape on a circle.
        const double l = triangle ? best : std::hypot(X, Y);
        fade = 1.0 - smooth(clamp01((l - rc + g.edgeA) / (2.0 * g.edgeA)));
        face = best - second >= g.edgeB ? b : -1;
        h = Vec2{-k * w.x, -k * w.y};
        slope = Vec2{0.18 * k * w.x, 0.18 * k * w.y};
        // The glass thickens inwards from the rim at the front slope k plus the back slope 0.18 k.
        // With the defaults the triangle has k of about 0.271, so its centre is 0.1815 x 1.18 x
        // 0.271 + 0.16, about 0.218 thick.
        local = (rc - best) * (1.18 * k) + g.thickness;
    }
    if (g.clear > 0.0) {
        const double q = std::hypot((u - 0.5) * g.aspect, v - 0.5);
        fade = fade * smooth(clamp01((q - 0.78 * g.clear) / std::max(0.3 * g.clear, 0.005)));
    }
    const double L = g.weight * fade;
    // Leaves before any tap is taken; the false flag also spares the point supersampling.
    if (L <= 0.0) return Shaded{input, false};

    Vec3 front{0.0, 0.0, 1.0};
    Vec3 back{0.0, 0.0, 1.0};
    Vec2 mirror{0.0, 0.0};
    if (face >= 0) {
        const auto f = static_cast<std::size_t>(face);
        front = g.front[f];
        back = g.back[f];
        mirror = g.mirror[f];
    } else {
        // At the edge of a blend zone these equal the tabled normals, since the slopes use the
        // same factors as prepareRefined.
        front = unitOrUp(Vec3{-h.x, -h.y, 1.0});
        back = unitOrUp(Vec3{-slope.x, -slope.y, 1.0});
        mirror = mirrorOffset(front);
    }
    const double gx = X / g.magnification;
    const double gy = Y / g.magnification;
    // The mirrored view does not depend on the wavelength, so one tap serves the whole loop.
    const kelvra::Pixel rf = lookup(g, working, gx + mirror.x, gy + mirror.y, input);

    double sumR = 0.0;
    double sumG = 0.0;
    double sumB = 0.0;
    float alpha = 0.0f;
    for (int j = 0; j < g.taps.count; ++j) {
        const auto t = static_cast<std::size_t>(j);
        const FacetResponse r =
            face >= 0 ? g.response[static_cast<std::size_t>(face)][t] : facetTransfer(front, back, j, g.taps, g.reflections);
        kelvra::Pixel s = input;
        // Without a refracted ray the reflection is 1, so s has no share in the mix and the input
        // is just a placeholder.
        if (r.refracts) {
            const Vec3& T = r.inner;
            const Vec3& Z = r.outer;
            // Distance along the inner ray to the sloping back surface, found by setting its
            // height equal to that of the surface. A vertical ray, T = (0, 0, -1), simply travels
            // the local thickness. The floors keep the step positive and finite beyond the rim and
            // for nearly level rays.
            const double sT = std::max(local, 0.005) / std::max(slope.x * T.x + slope.y * T.y - T.z, 0.05);
            // From the back surface the ray drops 0.65; the floor of 0.12 limits the path to about
            // 5.4.
            const double sZ = 0.65 / std::max(-Z.z, 0.12);
            s = lookup(g, working, gx + sT * T.x + sZ * Z.x, gy + sT * T.y + sZ * Z.y, input);
        }
        const double w = clamp01(r.reflection);
        const double a = w * static_cast<double>(rf.a) + (1.0 - w) * static_cast<double>(s.a);
        if (a <= 1e-8) continue;  // colour 0, alpha 0
        const float af = static_cast<float>(a);
        // Mixes the two views by premultiplied colour and returns the result premultiplied again,
        // ready to be summed.
        const auto channel = [&](float cr, float cs) {
            const float c = static_cast<float>(
                (w * static_cast<double>(cr * rf.a) + (1.0 - w) * static_cast<double>(cs * s.a)) / a);
            return static_cast<double>(c * af);
        };
        const double pr = channel(rf.r, s.r);
        const double pg = channel(rf.g, s.g);
        const double pb = channel(rf.b, s.b);
        // The channel weights apply to the full set of taps only; a single tap passes through
        // unchanged.
        if (g.taps.count == kMaxTaps) {
            sumR += pr * g.taps.weight[t][0];
            sumG += pg * g.taps.weight[t][1];
            sumB += pb * g.taps.weight[t][2];
        } else {
            sumR += pr;
            sumG += pg;
            sumB += pb;
        }
        // The largest tap alpha stands for the whole set, while the colours are sums.
        alpha = std::max(alpha, af);
    }

    float er = 0.0f;
    float eg = 0.0f;
    float eb = 0.0f;
    float q = 0.0f;
    if (alpha > 1e-8f) {
        q = alpha;
        const double qd = static_cast<double>(q);
        // Rounds the straight colour to single precision, then premultiplies it again, because
        // composite expects er, eg and eb to carry their alpha.
        er = static_cast<float>(sumR / qd) * q;
        eg = static_cast<float>(sumG / qd) * q;
        eb = static_cast<float>(sumB / qd) * q;
    }

    // With no refraction all faces are flat and alike, so a crease has nothing to smooth.
    const bool blend = face < 0 && g.refraction > 1e-8;
    const double keep = 1.0 - L;
    const double out = L * static_cast<double>(q) + static_cast<double>(input.a) * keep;
    if (out <= 1e-8) return Shaded{kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f}, blend};
    // e is already premultiplied and c is not, hence the product with input.a on one side only.
    const auto composite = [&](float e, float c) {
        return static_cast<float>((L * static_cast<double>(e) + keep * static_cast<double>(c * input.a)) / out);
    };
    return Shaded{kelvra::Pixel{composite(er, input.r), composite(eg, input.g), composite(eb, input.b),
                                static_cast<float>(out)},
                  blend};
}

namespace {

// Centres of four equal parts of a pixel: pixel 10 is sampled at 10.125 to 10.875, evenly around
// its centre at 10.5.
constexpr std::array<double, 4> kSubsamples{0.125, 0.375, 0.625, 0.875};

// The mean of 16 samples over the pixel, premultiplied, straight alpha out.
kelvra::Pixel supersampled(const RefinedGlass& g, const Image& working, int x, int y, const kelvra::Pixel& input) {
    double r = 0.0;
    double gr = 0.0;
    double b = 0.0;
    double a = 0.0;
    for (double sy : kSubsamples) {
        for (double sx : kSubsamples) {
            const kelvra::Pixel s =
                shadeRefined(g, working, (x + sx) / g.width, (y + sy) / g.height, input).pixel;
            // Weighting by alpha keeps a transparent sample from tinting the mean; 0.0625 is 1 /
            // 16.
            r += static_cast<double>(s.r * s.a * 0.0625f);
            gr += static_cast<double>(s.g * s.a * 0.0625f);
            b += static_cast<double>(s.b * s.a * 0.0625f);
            a += static_cast<double>(s.a * 0.0625f);
        }
    }
    if (!(a > 1e-8)) return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    return kelvra::Pixel{static_cast<float>(r / a), static_cast<float>(gr / a), static_cast<float>(b / a),
                         static_cast<float>(a)};
}

}  // namespace

// Applies Snell's law twice to a ray going straight down, entering through front and leaving
// through back; both normals must have unit length. outer is meaningful only when refracts is
// true. A flat front bends nothing: sin2 is 0, k is eta - 1 and T is (0, 0, -1).
FacetResponse facetTransfer(const Vec3& front, const Vec3& back, int tap, const WavelengthTaps& taps,
                            double reflections) {
    const Vec3& nf = front;
    const Vec3& nb = back;
    const double ior = taps.ior[static_cast<std::size_t>(tap)];
    const double eta = 1.0 / ior;
    const Vec3 d{0.0, 0.0, -1.0};
    // Starts as a full mirror, which is also the answer when either surface lets no ray through.
    FacetResponse r{Vec3{0.0, 0.0, 0.0}, Vec3{0.0, 0.0, 0.0}, 1.0, false};
    const double cosI = -nf.z;
    const double sin2 = std::max(0.0, 1.0 - cosI * cosI) * (eta * eta);
    if (sin2 >= 1.0) return r;
    const double k = eta * nf.z - std::sqrt(1.0 - sin2);
    const Vec3 T{eta * d.x + k * nf.x, eta * d.y + k * nf.y, eta * d.z + k * nf.z};
    r.inner = T;
    const double B = dot(T, nb);
    const double C = std::max(0.0, 1.0 - B * B) * (ior * ior);
    // False at total internal reflection. For an index of 1.52 that begins when the sine of the
    // angle inside the glass reaches 1 / 1.52, about 0.66.
    r.refracts = C < 1.0;
    if (r.refracts) {
        const double kb = -ior * B - std::sqrt(1.0 - C);
        r.outer = Vec3{ior * T.x + kb * nb.x, ior * T.y + kb * nb.y, ior * T.z + kb * nb.z};
        const double fin = fresnel(std::fabs(nf.z), ior, Interface::Entering);
        const double fout = fresnel(std::fabs(B), ior, Interface::Leaving);
        // Light reflects at the front, or passes it and reflects at the back. The setting then
        // scales this along a curve from 0 to 1 that rises fast: 0.15 already gives 0.15 / 0.235,
        // about 0.64.
        r.reflection = clamp01(((1.0 - fin) * fout + fin) * reflections / (0.9 * reflections + 0.1));
    }
    return r;
}

// Returns false when the source is to be shown unchanged: zero strength, an index of 1 or less, or
// no thickness. g is then only partly filled and must not be used for shading.
bool prepareRefined(const Request& request, const Settings& settings, RefinedGlass& g) {
    g = RefinedGlass{};
    const double strength = setting(settings, "vitrane_strength", 0.85);
    if (strength == 0.0) return false;
    g.aspect = aspect(request);
    const GlassDrift drift = glassDrift(settings, seconds(request, false), false);
    g.posX = drift.x;
    g.posY = drift.y;
    g.cosT = std::cos(drift.angle);
    g.sinT = std::sin(drift.angle);

    const Image& source = sourceOf(request);
    g.width = static_cast<double>(source.width);
    g.height = static_cast<double>(source.height);
    // Strength weakens the optics themselves, pulling refraction towards 0 and magnification
    // towards 1. The defaults become 0.4675 and 1.068.
    g.refraction = setting(settings, "vitrane_refraction", 0.55) * strength;
    g.magnification = 1.0 + (setting(settings, "vitrane_magnification", 1.08) - 1.0) * strength;
    const double edgeSoftness = setting(settings, "vitrane_edge_softness", 0.12);
    // Both ramps are at least 1.5 rows wide so that small pictures keep soft edges: at 108 rows
    // the floor of 0.0139 exceeds the default 0.012.
    g.edgeA = std::max(0.1 * edgeSoftness, 1.5 / g.height);
    g.edgeB = std::max(0.024 * edgeSoftness + 0.0015, 1.5 / g.height);

    // Tested after the clock and the aspect, so their refusals come first.
    const double ior = setting(settings, "vitrane_ior", 1.52);
    g.thickness = setting(settings, "vitrane_thickness", 0.16);
    if (ior <= 1.0 || g.thickness <= 0.0) return false;

    g.geometry = glassGeometry(settings);
    g.faces = g.geometry == kEdgeWedge ? 1 : g.geometry == kTriangleFacets ? 3 : glassFacets(settings);
    for (int i = 0; i < g.faces; ++i) {
        // Face normals are spread evenly from angle 0, so the single wedge face points along X.
        const double phi = 2.0 * i * kPi / g.faces;
        g.cosF[static_cast<std::size_t>(i)] = std::cos(phi);
        g.sinF[static_cast<std::size_t>(i)] = std::sin(phi);
    }
    g.coverage = setting(settings, "vitrane_coverage", 0.55);
    g.clear = setting(settings, "vitrane_clear_center", 0.22);
    g.reflections = setting(settings, "vitrane_reflections", 0.15);
    g.policy = rounded<int>(setting(settings, "vitrane_boundary", 2.0));
    // Full from a strength of 0.15 upwards, since strength already acts on the optics; 0.075 gives
    // 0.5.
    g.weight = smooth(clamp01(strength / 0.15));
    const double softness = setting(settings, "vitrane_softness", 0.22);
    // Rounding up gives any positive softness a radius of at least 1.
    g.blurRadius = std::min(toInteger<int>(std::ceil(g.height * softness * 0.003)), 24);

    g.taps = wavelengthTaps(ior, setting(settings, "vitrane_dispersion", 0.35), kRefinedIorFloor);
    const double R = g.refraction;
    if (g.geometry == kEdgeWedge) {
        // Normalises the front normal of a plane with slope 0.6 R; the back of the wedge is flat.
        const double len = std::sqrt(0.36 * (R * R) + 1.0);
        g.front[0] = Vec3{-0.6 * R / len, 0.0 / len, 1.0 / len};
        g.back[0] = Vec3{0.0, 0.0, 1.0};
    } else {
        // The factors 0.58, 0.42 and 0.18, like the wedge's 0.6, appear again in shadeRefined.
        // Changing one place alone would leave a visible step where a blend zone meets its face.
        const double k = (g.geometry == kTriangleFacets ? 0.58 : 0.42) * R;
        for (int i = 0; i < g.faces; ++i) {
            const auto f = static_cast<std::size_t>(i);
            g.front[f] = unitOrUp(Vec3{k * g.cosF[f], k * g.sinF[f], 1.0});
            g.back[f] = unitOrUp(Vec3{-(0.18 * k) * g.cosF[f], -(0.18 * k) * g.sinF[f], 1.0});
        }
    }
    // Comes last because the responses need the normals, the taps and the reflections set above.
    for (int i = 0; i < g.faces; ++i) {
        const auto f = static_cast<std::size_t>(i);
        g.mirror[f] = mirrorOffset(g.front[f]);
        for (int j = 0; j < g.taps.count; ++j) {
            g.response[f][static_cast<std::size_t>(j)] = facetTransfer(g.front[f], g.back[f], j, g.taps, g.reflections);
        }
    }
    return true;
}

Image vitraneRefined(const Request& request, const Settings& settings) {
    // The kaleidoscope has no faces in this height field, so the first model draws it.
    if (glassGeometry(settings) == kKaleidoscope) return vitrane(request, settings);
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    RefinedGlass g;
    if (!prepareRefined(request, settings, g)) return result;

    // Needed before the first tap, because the lookups trust the pixel count.
    checkPixels(source);
    Image blurred;
    if (g.blurRadius > 0) blurred = boxBlur(source, g.blurRadius, request.cancel);
    const Image& working = g.blurRadius > 0 ? blurred : source;

    const int width = source.width;
    const int height = source.height;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const double v = (y + 0.5) / height;
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        const kelvra::Pixel* in = source.pixels.data() + row;
        kelvra::Pixel* out = result.pixels.data() + row;
        for (int x = 0; x < width; ++x) {
            if ((x & 255) == 0) poll(request.cancel);
            const kelvra::Pixel p = in[x];
            const Shaded s = shadeRefined(g, working, (x + 0.5) / width, v, p);
            // Flagged pixels cost 16 further evaluations, and the centre sample is discarded.
            out[x] = s.blend ? supersampled(g, working, x, y, p) : s.pixel;
        }
    }
    return result;
}

}  // namespace orvanta::optical
