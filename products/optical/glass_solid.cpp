/*
 * Describes a glass body as a set of planes and works out in advance how light passes through it,
 * so that this is done per ray, face pair and wavelength rather than per pixel. glassSolid must
 * run first: it fills the scalars, planes, taps and ray bundle. buildGlassTables then goes in a
 * fixed order, with entry directions feeding the exit table, and the pyramid's level count and the
 * path footprints feeding the filters. Footprints combine the stretch of a one-pixel step with the
 * spread of nearby pupil rays, which traceThroughPlanes measures.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "products/optical/glass.hpp"
#include "products/optical/glass_solid.hpp"
#include "products/optical/optical.hpp"

// The glass solid's geometry and the tables built once per render: what
// every ray does entering each face and leaving through each other face at
// each wavelength, and how wide a pyramid footprint each such path needs.

namespace orvanta::optical {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kGoldenAngle = 2.399963229728653;

Vec3 scaled(const Vec3& v, double s) { return Vec3{v.x * s, v.y * s, v.z * s}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 normalOf(const GlassPlane& p) { return Vec3{p.nx, p.ny, p.nz}; }

// Dividing d along with the normal leaves the plane n . x = d where it was, and makes later dot
// products true distances and cosines.
GlassPlane plane(double nx, double ny, double nz, double d, double length) {
    return GlassPlane{nx / length, ny / length, nz / length, d / length};
}

// Refraction into the glass with eta = 1 / IOR; false on total reflection.
bool refractIn(const Vec3& d, const Vec3& n, double eta, Vec3& t) {
    // Negative for a ray entering against the outward normal. Head on it is -1, and the formula
    // below then returns the direction unchanged.
    const double cosine = dot(d, n);
    const double sin2 = std::max(0.0, 1.0 - cosine * cosine) * (eta * eta);
    // Written as a negated test so that NaN also counts as failure; t is left untouched in that
    // case.
    if (!(sin2 < 1.0)) return false;
    const double c = -eta * cosine - std::sqrt(1.0 - sin2);
    t = Vec3{eta * d.x + c * n.x, eta * d.y + c * n.y, eta * d.z + c * n.z};
    return true;
}

// Refraction out of the glass; false on total reflection.
bool refractOut(const Vec3& t, const Vec3& n, double ior, Vec3& z) {
    // Positive for a ray heading out through the face, the opposite sign to refractIn, which is
    // why c is built and subtracted differently below.
    const double nt = dot(n, t);
    const double cosine = -nt;
    const double sin2 = std::max(0.0, 1.0 - cosine * cosine) * (ior * ior);
    if (!(sin2 < 1.0)) return false;
    const double c = ior * nt - std::sqrt(1.0 - sin2);
    z = Vec3{ior * t.x - c * n.x, ior * t.y - c * n.y, ior * t.z - c * n.z};
    return true;
}

// Source-pixel step of a landing step (bx, by).
void sourceStep(const LandingStep& s, double bx, double by, double& px, double& py) {
    // This is the linear part of GlassSolid::sourcePosition; the position and half-pixel offsets
    // cancel in a difference. The two must change together.
    px = s.width * (s.cosTheta * bx - s.sinTheta * by) / (s.aspect * s.magnification);
    py = s.height * (s.sinTheta * bx + s.cosTheta * by) / s.magnification;
}

}  // namespace

std::vector<GlassPlane> glassPlanes(int geometry, double k, double q, double rc, double coverage, double thickness,
                                    int facets) {
    std::vector<GlassPlane> planes;
    if (geometry == kEdgeWedge) {
        // The front rises as z = k (x + 0.27 coverage), so it meets z = 0 exactly at the side
        // plane x = -0.27 coverage. No plane closes the body towards +x.
        planes.push_back(plane(-k, 0.0, 1.0, 0.27 * coverage * k, std::sqrt(k * k + 1.0)));
        planes.push_back(GlassPlane{0.0, 0.0, -1.0, thickness});
        planes.push_back(GlassPlane{-1.0, 0.0, 0.0, 0.27 * coverage});
        return planes;
    }
    const int n = geometry == kTriangleFacets ? 3 : facets;
    // Each side adds three planes in the order front, back, side. The solid is where n . x <= d
    // holds for all of them.
    planes.reserve(static_cast<std::size_t>(3 * n));
    for (int i = 0; i < n; ++i) {
        const double phi = 2.0 * static_cast<double>(i) * kPi / static_cast<double>(n);
        const double c = std::cos(phi);
        const double s = std::sin(phi);
        // The front is rc * k high at the centre and falls to z = 0 at distance rc, where the side
        // plane stands.
        planes.push_back(plane(k * c, k * s, 1.0, rc * k, std::sqrt(k * k * c * c + k * k * s * s + 1.0)));
        // The back lies at -thickness along the rim and bulges to -(thickness + rc * q) at the
        // centre, the depth that glassSolid allows for when it places zb.
        planes.push_back(
            plane(q * c, q * s, -1.0, thickness + rc * q, std::sqrt(q * q * c * c + q * q * s * s + 1.0)));
        planes.push_back(plane(c, s, 0.0, rc, std::sqrt(s * s + c * c)));
    }
    return planes;
}

const std::array<PupilPoint, 48>& pupilPattern() {
    static const std::array<PupilPoint, 48> points = [] {
        std::array<PupilPoint, 48> out{};
        for (int i = 0; i < 48; ++i) {
            // The square root gives each point an equal share of the disc's area. Radii run from
            // about 0.10 to 0.995, so no point sits on the centre or the rim.
            const double r = std::sqrt((static_cast<double>(i) + 0.5) / 48.0);
            const double phi = static_cast<double>(i) * kGoldenAngle;
            out[static_cast<std::size_t>(i)] = PupilPoint{r * std::cos(phi), r * std::sin(phi)};
        }
        return out;
    }();
    return points;
}

std::int64_t glassScratchBytes(std::int64_t width, std::int64_t height, std::int64_t planes, bool production) {
    // Needs the same production flag as the build, since the stop rule for levels depends on it.
    // The plane part grows with the square of the count, as the exit table does: 6 planes add
    // 2,025,072 bytes.
    const std::int64_t px = glassPyramidPixels(width, height, production);
    return 16 * px + 16 * width * height + planes * (35672 * planes + 123480);
}

double glassEffectWeight(double strength) {
    // Eases from 0 to 1 with flat ends: a strength of 0.075 gives 0.5, and 0.15 or more gives the
    // full effect.
    double e = strength / 0.15;
    e = std::max(std::min(e, 1.0), 0.0);
    return e * e * (3.0 - 2.0 * e);
}

double pupilSpread(const Landing& b0, const Landing& b1, const Landing& b2, const LandingStep& step, double A,
                   double f) {
    // A failed end gives no difference: the lost trace says nothing about
    // how wide the pupil spreads, and "landing at the origin" would.
    const auto length = [&](const Landing& b) {
        if (!b0.ok || !b.ok) return 0.0;
        double px = 0.0;
        double py = 0.0;
        sourceStep(step, b.x - b0.x, b.y - b0.y, px, py);
        const double l = std::sqrt(px * px + py * py);
        return std::isfinite(l) ? l : 0.0;
    };
    // Dividing by 0.0001 turns the landing difference into a rate per unit of pupil offset, so it
    // must equal the 1e-4 shift used for the traces in buildGlassTables. Multiplying by A and f
    // scales it to the share of the pupil that one ray stands for.
    const double spread = std::max(length(b1), length(b2)) * (A / 0.0001) * f;
    return std::isnan(spread) ? 0.0 : spread;
}

Landing GlassSolid::traceThroughPlanes(double a, double b, int p, int q, int t) const {
    // The ray crosses z = 0 at (a, b) and aims at the origin of the plane z = zb. Without glass
    // every (a, b) would land on that one point, so any difference between landings comes from
    // refraction.
    const double l = (far - zb) / (-zb);
    const Vec3 o{a * l, b * l, far};
    const double h = std::sqrt((a / zb) * (a / zb) + (b / zb) * (b / zb) + 1.0);
    const Vec3 d{(a / zb) / h, (b / zb) / h, -1.0 / h};
    const double ior = taps.ior[static_cast<std::size_t>(t)];
    const GlassPlane& pp = planes[static_cast<std::size_t>(p)];
    const GlassPlane& pq = planes[static_cast<std::size_t>(q)];
    const Vec3 np = normalOf(pp);
    const Vec3 nq = normalOf(pq);
    Vec3 inner{};
    if (!refractIn(d, np, 1.0 / ior, inner)) return Landing{};
    Vec3 z{};
    // A ray leaving almost parallel to the backdrop would land extremely far away, because tb
    // divides by z.z; it is reported as a failed landing.
    if (!refractOut(inner, nq, ior, z) || std::fabs(z.z) < 0.02) return Landing{};
    // The caller has checked both plane divisors for the unshifted ray. Should a shifted one still
    // give a value that is not finite, pupilSpread turns it into 0.
    const double tp = (pp.d - dot(np, o)) / dot(np, d);
    const Vec3 entry{o.x + d.x * tp, o.y + d.y * tp, o.z + d.z * tp};
    // The planes are unbounded, so the hit may lie outside the real face; only the local spread is
    // wanted here.
    const double tq = (pq.d - dot(nq, entry)) / dot(nq, inner);
    const Vec3 exit{entry.x + inner.x * tq, entry.y + inner.y * tq, entry.z + inner.z * tq};
    const double tb = (zb - exit.z) / z.z;
    return Landing{exit.x + z.x * tb, exit.y + z.y * tb, exit.z + z.z * tb, true};
}

GlassSolid glassSolid(const Request& request, const Settings& settings, int geometry, bool production) {
    GlassSolid s;
    const Image& source = sourceOf(request);
    s.width = source.width;
    s.height = source.height;
    s.production = production;
    s.aspect = aspect(request);
    const double secs = seconds(request, production);
    const GlassDrift drift = glassDrift(settings, secs, production);
    s.posX = drift.x;
    s.posY = drift.y;
    s.cosTheta = std::cos(drift.angle);
    s.sinTheta = std::sin(drift.angle);

    s.strength = setting(settings, "vitrane_strength", 0.85);
    const double ior = setting(settings, "vitrane_ior", 1.52);
    const double thickness = setting(settings, "vitrane_thickness", 0.16);
    const double coverage = setting(settings, "vitrane_coverage", 0.55);
    const double refraction = setting(settings, "vitrane_refraction", 0.55);
    const double dispersion = setting(settings, "vitrane_dispersion", 0.35);
    const double magnification = setting(settings, "vitrane_magnification", 1.08);
    s.clearCenter = setting(settings, "vitrane_clear_center", 0.0);
    s.reflections = setting(settings, "vitrane_reflections", 0.15);
    s.softness = setting(settings, "vitrane_softness", 0.22);
    const double distance = setting(settings, "vitrane_scene_distance", 0.65);
    const double aperture = setting(settings, "vitrane_aperture", 0.055);
    const double edgeSoftness = setting(settings, "vitrane_edge_softness", 0.12);
    s.policy = rounded<int>(setting(settings, "vitrane_boundary", 2.0));
    // The triangle ignores the facet setting, in step with the fixed count in glassPlanes.
    const int facets = geometry == kTriangleFacets ? 3 : glassFacets(settings);

    // Strength scales both magnification and refraction: a setting of 1.08 at strength 0.85 gives
    // 1.068. At strength 0 M is 1 and R is 0, which flattens the slopes.
    s.M = 1.0 + (magnification - 1.0) * s.strength;
    s.A = aperture + 0.025 * edgeSoftness;
    s.R = refraction * s.strength;
    // For the triangle with default settings R is 0.4675, so k is about 0.271, rc is 0.1815 and q
    // is about 0.049.
    const double k = s.R * (geometry == kEdgeWedge ? 0.6 : geometry == kTriangleFacets ? 0.58 : 0.42);
    const double rc = coverage * (geometry == kTriangleFacets ? 0.33 : 0.75);
    const double q = 0.18 * k;
    // Ray origins start at this height, which is kept above the sloped fronts over the frame and
    // never below 2.
    s.far = std::max(2.0, (2.0 * s.aspect + coverage) * k + thickness + 1.0);
    // Measured from the deepest point of the back, so the scene distance is free space behind the
    // glass. The wedge has a flat back and so no bulge term.
    s.zb = -thickness - (geometry != kEdgeWedge ? rc * q : 0.0) - distance;

    s.planes = glassPlanes(geometry, k, q, rc, coverage, thickness, facets);
    s.taps = wavelengthTaps(ior, dispersion, kSolidIorFloor);

    const std::array<PupilPoint, 48>& pupil = pupilPattern();
    // Ray 0 is the straight centre ray. The pupil rays follow from slot 1, so pupil point i
    // belongs to ray i + 1 here and in buildGlassTables.
    s.rayDirection[0] = Vec3{0.0, 0.0, -1.0};
    s.rayOffset[0] = PupilPoint{0.0, 0.0};
    for (std::size_t i = 0; i < 48; ++i) {
        // The same ray that traceThroughPlanes builds for a = A * x and b = A * y; the offset
        // below is its position at z = far.
        const double mx = s.A * pupil[i].x / s.zb;
        const double my = s.A * pupil[i].y / s.zb;
        const double h = std::sqrt(mx * mx + my * my + 1.0);
        s.rayDirection[i + 1] = Vec3{mx / h, my / h, -1.0 / h};
        s.rayOffset[i + 1] = PupilPoint{s.A * pupil[i].x * (s.far - s.zb) / (-s.zb),
                                        s.A * pupil[i].y * (s.far - s.zb) / (-s.zb)};
    }

    const double w = static_cast<double>(s.width);
    const double hgt = static_cast<double>(s.height);
    // The size of one output pixel in glass units, where the frame is aspect wide and 1 high; the
    // larger side wins if pixels are not square.
    s.pixelScale = std::max(s.aspect / w, 1.0 / hgt);
    s.edgeBand = 1.5 * s.pixelScale + 1.6 * s.A;
    return s;
}

void buildGlassTables(GlassSolid& s, const Image& source, const std::function<bool()>& cancel) {
    const int planeCount = s.planeCount();
    const std::size_t P = static_cast<std::size_t>(planeCount);
    const int tapCount = s.taps.count;

    // Entry table.
    s.entries.assign(static_cast<std::size_t>(kGlassRays) * P, GlassSolid::Entries{});
    for (int ray = 0; ray < kGlassRays; ++ray) {
        poll(cancel);
        const Vec3& d = s.rayDirection[static_cast<std::size_t>(ray)];
        for (std::size_t p = 0; p < P; ++p) {
            const Vec3 n = normalOf(s.planes[p]);
            GlassSolid::Entries& row = s.entries[static_cast<std::size_t>(ray) * P + p];
            // With one tap, the remaining slots keep their initial values and must not be read.
            for (int t = 0; t < tapCount; ++t) {
                const double ior = s.taps.ior[static_cast<std::size_t>(t)];
                GlassSolid::Entry& e = row[static_cast<std::size_t>(t)];
                refractIn(d, n, 1.0 / ior, e.direction);
                e.fresnel = fresnel(std::fabs(dot(d, n)), ior, Interface::Entering);
                e.exitCount = 0;
                for (std::size_t q = 0; q < P; ++q) {
                    const double dq = dot(normalOf(s.planes[q]), e.direction);
                    // Stored for every plane, p included, while the candidate list holds only
                    // other planes that the inner ray is heading out through.
                    e.exitDots[q] = dq;
                    if (q != p && dq > 1e-9) e.exitCandidates[e.exitCount++] = static_cast<std::uint8_t>(q);
                }
            }
        }
    }

    s.pyramid = buildGlassPyramid(source, s.production, cancel);
    const std::size_t levels = s.pyramid.levels.size();

    // Exit table with the footprint of every path.
    const double hgt = static_cast<double>(s.height);
    // Softness sets the least blur. At 0.22 and height 1080 the product is 0.475, which is raised
    // to 1 and gives level 0; softness 1 at height 2160 gives about 2.11.
    const double lodFloor = std::max(0.0, std::log2(std::max(1.0, s.softness * hgt * 0.002)));
    s.exits.assign(static_cast<std::size_t>(kGlassRays) * P * P, GlassSolid::Exits{});
    // Paths skipped below keep this floor, so the filter pass can read every used slot. The stride
    // is kMaxTaps even when fewer taps are in use.
    std::vector<double> footprint(s.exits.size() * static_cast<std::size_t>(kMaxTaps), lodFloor);
    const LandingStep step{static_cast<double>(s.width), hgt, s.aspect, s.M, s.cosTheta, s.sinTheta};
    const std::array<PupilPoint, 48>& pupil = pupilPattern();
    // One output pixel's step of the ray origin along x and along y.
    const Vec3 stepX{s.aspect * s.cosTheta / static_cast<double>(s.width),
                     -s.aspect * s.sinTheta / static_cast<double>(s.width), 0.0};
    // The frame's rotation is undone here because sourceStep applies it again. An unbent path
    // therefore moves 1 / M source pixels per output pixel.
    const Vec3 stepY{s.sinTheta / hgt, s.cosTheta / hgt, 0.0};
    for (int ray = 0; ray < kGlassRays; ++ray) {
        poll(cancel);
        const std::size_t r = static_cast<std::size_t>(ray);
        const Vec3& d = s.rayDirection[r];
        const double ox = ray == 0 ? 0.0 : s.A * pupil[r - 1].x;
        const double oy = ray == 0 ? 0.0 : s.A * pupil[r - 1].y;
        // The centre ray takes a factor about 3.5 times that of a pupil ray, so it gets a wider
        // footprint from the same trace differences.
        const double f = ray == 0 ? 0.5 : 0.14433756729740646;
        for (std::size_t p = 0; p < P; ++p) {
            const Vec3 np = normalOf(s.planes[p]);
            const double npd = dot(np, d);
            const GlassSolid::Entries& entry = s.entries[r * P + p];
            for (std::size_t q = 0; q < P; ++q) {
                const Vec3 nq = normalOf(s.planes[q]);
                const std::size_t index = (r * P + p) * P + q;
                GlassSolid::Exits& exit = s.exits[index];
                for (int t = 0; t < tapCount; ++t) {
                    const std::size_t tt = static_cast<std::size_t>(t);
                    const double ior = s.taps.ior[tt];
                    const Vec3& inner = entry[tt].direction;
                    GlassSolid::Exit& x = exit[tt];
                    x.refracts = refractOut(inner, nq, ior, x.direction);
                    const double nqt = dot(nq, inner);
                    x.fresnel = fresnel(std::fabs(nqt), ior, Interface::Leaving);
                    // These limits guard the three divisions in landingStep, and the negated form
                    // also rejects NaN. Direction, reflectance and the refracts flag are already
                    // stored by now.
                    if (!x.refracts || !(std::fabs(npd) >= 1e-6) || !(std::fabs(x.direction.z) >= 0.02) ||
                        !(nqt >= 1e-6)) {
                        continue;
                    }
                    // Geometric spread: the Jacobian of source position on
                    // output position along this path.
                    const auto landingStep = [&](const Vec3& dO, double& px, double& py) {
                        // Each line slides the shift along the current direction until it lies in
                        // the next plane: entry face, exit face, then backdrop.
                        const Vec3 dP = minus(dO, scaled(d, dot(np, dO) / npd));
                        const Vec3 dQ = minus(dP, scaled(inner, dot(nq, dP) / nqt));
                        const Vec3 dB = minus(dQ, scaled(x.direction, dQ.z / x.direction.z));
                        sourceStep(step, dB.x, dB.y, px, py);
                    };
                    double jxx = 0.0;
                    double jyx = 0.0;
                    double jxy = 0.0;
                    double jyy = 0.0;
                    landingStep(stepX, jxx, jyx);
                    landingStep(stepY, jxy, jyy);
                    const double alpha = jxx * jxx + jxy * jxy;
                    const double gamma = jyx * jyx + jyy * jyy;
                    const double beta = jxx * jyx + jxy * jyy;
                    // The largest stretch of the 2 x 2 Jacobian, found from the larger eigenvalue
                    // of J times its transpose. A stretch of 3 by 1 gives alpha 9 and gamma 1, so
                    // the root of 9, which is 3. The floor of 1 keeps shrinking paths at level 0.
                    const double sigma = std::sqrt(std::max(
                        1.0, (alpha + gamma + std::sqrt((alpha - gamma) * (alpha - gamma) + 4.0 * beta * beta)) / 2.0));
                    // Pupil spread.
                    const int pi = static_cast<int>(p);
                    const int qi = static_cast<int>(q);
                    const Landing b0 = s.traceThroughPlanes(ox, oy, pi, qi, t);
                    const Landing b1 = s.traceThroughPlanes(ox + 1e-4, oy, pi, qi, t);
                    const Landing b2 = s.traceThroughPlanes(ox, oy + 1e-4, pi, qi, t);
                    const double spread = pupilSpread(b0, b1, b2, step, s.A, f);
                    // The wider of the two spreads decides. Each level halves the resolution, so a
                    // footprint of 4 source pixels asks for level 2.
                    footprint[index * kMaxTaps + tt] =
                        std::max(lodFloor, std::log2(std::max(std::max(spread, 1.0), sigma)));
                }
            }
        }
    }

    // Filters and reflection weights.
    for (std::size_t index = 0; index < s.exits.size(); ++index) {
        if (index % 256 == 0) poll(cancel);
        // Undoes the index (r * P + p) * P + q to find the entry row this exit belongs to.
        const std::size_t r = index / (P * P);
        const std::size_t p = (index / P) % P;
        const GlassSolid::Entries& entry = s.entries[r * P + p];
        for (int t = 0; t < tapCount; ++t) {
            const std::size_t tt = static_cast<std::size_t>(t);
            GlassSolid::Exit& x = s.exits[index][tt];
            const double v = footprint[index * kMaxTaps + tt];
            x.refractionFilter = glassFilter(v, levels);
            // Reflections are read at least one level blurrier than the softness floor, as far as
            // the pyramid has levels.
            x.reflectionFilter = glassFilter(std::max(lodFloor + 1.0, v), levels);
            const double fin = entry[tt].fresnel;
            // Light reflected on entry plus the share of the rest reflected on exit, scaled by a
            // gain that is 0 at setting 0, about 0.64 at 0.15 and 1 at 1.
            double w = ((1.0 - fin) * x.fresnel + fin) * s.reflections / (0.9 * s.reflections + 0.1);
            w = std::max(std::min(w, 1.0), 0.0);
            x.reflection = w;
        }
    }
    // The swap releases the memory at once, which clear() would not.
    std::vector<double>().swap(footprint);

    // Per-plane tables.
    s.hyp.resize(P);
    // Length of the normal's sideways part: 0 for a flat face and 1 for an upright side.
    for (std::size_t p = 0; p < P; ++p) s.hyp[p] = std::hypot(s.planes[p].nx, s.planes[p].ny);
    s.planeDots.resize(static_cast<std::size_t>(kGlassRays) * P);
    for (std::size_t r = 0; r < static_cast<std::size_t>(kGlassRays); ++r) {
        for (std::size_t p = 0; p < P; ++p) s.planeDots[r * P + p] = dot(normalOf(s.planes[p]), s.rayDirection[r]);
    }
}

}  // namespace orvanta::optical
