/*
 * Renders the glass effect by meeting a ray with a convex solid bounded by planes, bending it
 * through the glass and sampling the picture where it lands. vitraneReferenceCounted settles the
 * cases that leave the picture unchanged, then builds the solid, checks the scratch budget and
 * fills the tables, in that order, before tracing. traceSolid reads those tables by ray, entry
 * face, exit face and tap, and returns a premultiplied colour with an edge flag that decides
 * whether the pixel is traced again with the pupil rays. The outcome is blended with the source in
 * premultiplied form and stored with straight alpha.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "products/optical/glass.hpp"
#include "products/optical/glass_solid.hpp"
#include "products/optical/optical.hpp"

// "Reference 0.3" and "Production preview 0.5" of Vitrane: every pixel's
// chief ray traced through the solid with the per-render tables, and 48
// pupil rays where the chief ray passes close to an edge.

namespace orvanta::optical {
namespace {

using kelvra::Pixel;

struct Traced {
    Pixel color;  // premultiplied
    // The caller reads this for the chief ray alone; the flag of a pupil ray is ignored.
    bool near = false;
};

// Both inputs must be premultiplied, or a transparent pixel would tint the result. w is not
// clamped here, so callers keep it within 0 to 1.
Pixel mix(const Pixel& a, const Pixel& b, float w) {
    return Pixel{a.r + w * (b.r - a.r), a.g + w * (b.g - a.g), a.b + w * (b.b - a.b), a.a + w * (b.a - a.a)};
}

// The fields are compared exactly, so filters that differ at all are sampled apart rather than
// merged.
bool sameFilter(const GlassPyramid::Filter& a, const GlassPyramid::Filter& b) {
    return a.level0 == b.level0 && a.level1 == b.level1 && a.two == b.two && a.blend == b.blend;
}

// The colour seen along ray s from glass position (X, Y), premultiplied,
// and whether the position lies near an edge of the solid.
Traced traceSolid(const GlassSolid& s, double X, double Y, int ray, const Pixel& fallback, bool report) {
    const std::size_t P = s.planes.size();
    const std::size_t r = static_cast<std::size_t>(ray);
    const Vec3 o{X + s.rayOffset[r].x, Y + s.rayOffset[r].y, s.far};
    const Vec3& D = s.rayDirection[r];
    // One row of P values per ray: each plane normal already dotted with D, which spares the slab
    // test that product for every pixel.
    const double* dots = s.planeDots.data() + r * P;

    // Slab test.
    double tmin = 0.0;
    double tmax = 1e30;
    double slack = 1e30;
    // K is the face the ray enters by. P is no valid plane index, so it marks that no entry has
    // been found.
    std::size_t K = P;  // none
    for (std::size_t i = 0; i < P; ++i) {
        const GlassPlane& pl = s.planes[i];
        const double N = dots[i];
        // Positive when the origin is on the inner side of this plane, negative when it is
        // outside.
        const double S = pl.d - dot(Vec3{pl.nx, pl.ny, pl.nz}, o);
        // A ray parallel to a face never crosses it: outside that face it misses the solid, inside
        // it the distance S still counts towards the edge test.
        if (std::fabs(N) < 1e-10) {
            if (S < 0.0) return Traced{fallback, s.edgeBand > std::fabs(S)};
            slack = std::min(slack, S);
            continue;
        }
        // N < 0 means the ray goes inwards through the plane, N > 0 outwards. With S = -2 and N =
        // -0.5 the crossing is at tau = 4. The ray is inside the solid from the last inward
        // crossing (tmin) to the first outward one (tmax).
        const double tau = S / N;
        if (N < 0.0) {
            if (tau > tmin) {
                tmin = tau;
                K = i;
            }
        } else {
            tmax = std::min(tmax, tau);
        }
    }
    // Leaving one face before entering the last is a miss. A chief ray that misses by a small gap
    // between the two crossings is still flagged, so the outer side of an edge is smoothed as
    // well.
    if (K == P || tmin > tmax) return Traced{fallback, report && (4.0 * s.edgeBand > std::fabs(tmin - tmax))};
    const Vec3 entry{o.x + tmin * D.x, o.y + tmin * D.y, o.z + tmin * D.z};

    // d_q - n_q . P, shared by the edge distances and the exit search of every tap.
    double toPlane[kGlassMaxPlanes];
    for (std::size_t i = 0; i < P; ++i) {
        const GlassPlane& pl = s.planes[i];
        toPlane[i] = pl.d - dot(Vec3{pl.nx, pl.ny, pl.nz}, entry);
    }
    bool near = false;
    if (report) {
        for (std::size_t i = 0; i < P; ++i) {
            // The entry face is skipped because the entry point lies on it: its distance is zero
            // and would flag every hit as near an edge. The test on hyp also keeps the division
            // below away from zero.
            if (i == K || !(s.hyp[i] > 1e-6)) continue;
            slack = std::min(slack, std::max(0.0, toPlane[i]) / s.hyp[i]);
        }
        near = s.edgeBand > slack;
    }

    // The mirrored view off the entry face; only its position is traced.
    const GlassPlane& front = s.planes[K];
    const Vec3 nK{front.nx, front.ny, front.nz};
    const bool reflects = s.reflections > 0.0;
    double rx = 0.0;
    double ry = 0.0;
    if (reflects) {
        // Mirror reflection, D - 2 (D . n) n, which needs a normal of unit length.
        const double dn = 2.0 * dot(D, nK);
        s.landing(Vec3{D.x - dn * nK.x, D.y - dn * nK.y, D.z - dn * nK.z}, entry, rx, ry);
    }
    GlassPyramid::Filter takenFilter[kMaxTaps];
    Pixel taken[kMaxTaps];
    int takenCount = 0;

    // Tables are laid out by ray, then entry face; the exits add one more level, by exit face, and
    // each record is then indexed by tap.
    const GlassSolid::Entries& entries = s.entries[r * P + K];
    const GlassSolid::Exits* exitRow = s.exits.data() + (r * P + K) * P;
    double sumR = 0.0;
    double sumG = 0.0;
    double sumB = 0.0;
    float alpha = 0.0f;
    for (int t = 0; t < s.taps.count; ++t) {
        const std::size_t tt = static_cast<std::size_t>(t);
        const GlassSolid::Entry& e = entries[tt];
        const double ior = s.taps.ior[tt];
        // Whatever fails below, such as no exit face or too many bounces, leaves this tap showing
        // the fallback.
        Pixel S = fallback;

        // Exit search over the faces this direction can leave through.
        bool found = false;
        double best = 0.0;
        double second = 1e30;
        std::size_t E = 0;
        for (int c = 0; c < e.exitCount; ++c) {
            const std::size_t q = e.exitCandidates[c];
            // Distance along the refracted direction to face q; the smallest one is the exit. The
            // small negative tolerance keeps a face that rounding has put just behind the entry
            // point.
            const double sigma = toPlane[q] / e.exitDots[q];
            if (sigma < -1e-7) continue;
            if (!found) {
                found = true;
                best = sigma;
                E = q;
            } else if (sigma < best) {
                // The old best becomes the runner-up, which the edge test below needs.
                second = best;
                best = sigma;
                E = q;
            } else if (sigma < second) {
                second = sigma;
            }
        }
        if (found) {
            // Two faces reached at almost the same distance mean that the ray leaves close to the
            // edge between them. With one candidate, second stays at 1e30 and nothing is flagged.
            if (report && 3.0 * s.edgeBand > second - best) near = true;
            Vec3 T = e.direction;
            Vec3 Q{entry.x + best * T.x, entry.y + best * T.y, entry.z + best * T.z};
            const GlassSolid::Exit& x = exitRow[E][tt];
            double fLast = x.fresnel;
            if (x.refracts) {
                double sx = 0.0;
                double sy = 0.0;
                s.landing(x.direction, Q, sx, sy);
                S = s.pyramid.samplePrepared(sx, sy, x.refractionFilter, s.policy, fallback);
            } else {
                // Reflected inside the glass, three times at most in all.
                for (int bounce = 0;; ++bounce) {
                    // T is reflected at face E, then the nearest other face ahead of Q becomes the
                    // next candidate for leaving.
                    const GlassPlane& pe = s.planes[E];
                    const double tn = 2.0 * dot(T, Vec3{pe.nx, pe.ny, pe.nz});
                    T = Vec3{T.x - tn * pe.nx, T.y - tn * pe.ny, T.z - tn * pe.nz};
                    bool hit = false;
                    double sigma = 0.0;
                    std::size_t j = 0;
                    for (std::size_t i = 0; i < P; ++i) {
                        // Q lies on face E, so testing it again would find a hit at distance zero.
                        if (i == E) continue;
                        const GlassPlane& pl = s.planes[i];
                        const Vec3 nj{pl.nx, pl.ny, pl.nz};
                        const double nt = dot(nj, T);
                        if (!(nt > 1e-9)) continue;
                        const double v = (pl.d - dot(nj, Q)) / nt;
                        if (v < -1e-7) continue;
                        if (!hit || v < sigma) {
                            hit = true;
                            sigma = v;
                            j = i;
                        }
                    }
                    if (!hit) break;  // S stays the fallback
                    const GlassPlane& pj = s.planes[j];
                    const Vec3 nj{pj.nx, pj.ny, pj.nz};
                    const double nt = dot(nj, T);
                    const double cosine = -nt;
                    // Squared sine of the angle outside the glass by Snell's law; at 1 or more the
                    // light cannot leave. With ior 1.52, nt = 0.8 gives 0.36 * 2.3104 = 0.83 and
                    // leaves, while nt = 0.7 gives 1.18 and is reflected again.
                    const double sin2 = std::max(0.0, 1.0 - cosine * cosine) * (ior * ior);
                    Vec3 Z{0.0, 0.0, 0.0};
                    if (sin2 < 1.0) {
                        // Refraction out of the glass. Head-on, nt = 1 and ior = 1.52 give c =
                        // 0.52, so Z = 1.52 T - 0.52 n = T, an unbent ray.
                        const double c = ior * nt - std::sqrt(1.0 - sin2);
                        Z = Vec3{ior * T.x - c * nj.x, ior * T.y - c * nj.y, ior * T.z - c * nj.z};
                    }
                    fLast = fresnel(std::fabs(nt), ior, Interface::Leaving);
                    Q = Vec3{Q.x + sigma * T.x, Q.y + sigma * T.y, Q.z + sigma * T.z};
                    if (sin2 < 1.0) {
                        double sx = 0.0;
                        double sy = 0.0;
                        s.landing(Z, Q, sx, sy);
                        // The filter is still the one tabulated for the first exit face, even
                        // after several bounces.
                        S = s.pyramid.samplePrepared(sx, sy, x.refractionFilter, s.policy, fallback);
                        break;
                    }
                    if (bounce == 2) break;  // S stays the fallback
                    E = j;
                }
            }
            // The mirrored view, shared by taps whose filters coincide.
            double rw = x.reflection;
            // The tabulated weight covers a direct exit. After bounces the last Fresnel value is
            // known only now, so the weight is worked out here: with both Fresnel terms 0.04 and
            // reflections 1 it is 0.96 * 0.04 + 0.04 = 0.0784.
            if (!x.refracts) {
                rw = std::min(1.0, ((1.0 - e.fresnel) * fLast + e.fresnel) * s.reflections /
                                       (0.9 * s.reflections + 0.1));
            }
            if (reflects && rw > 1e-6) {
                // All taps share the mirrored position, so one sample serves each distinct filter.
                // A tap adds at most one entry, which bounds the arrays by the tap count.
                int k = 0;
                while (k < takenCount && !sameFilter(takenFilter[k], x.reflectionFilter)) ++k;
                if (k == takenCount) {
                    takenFilter[k] = x.reflectionFilter;
                    taken[k] = s.pyramid.samplePrepared(rx, ry, x.reflectionFilter, s.policy, fallback);
                    ++takenCount;
                }
                S = mix(S, taken[k], static_cast<float>(rw));
            }
        }
        sumR += static_cast<double>(S.r) * s.taps.weight[tt][0];
        sumG += static_cast<double>(S.g) * s.taps.weight[tt][1];
        sumB += static_cast<double>(S.b) * s.taps.weight[tt][2];
        // Colour is a weighted sum per channel, but alpha has no single weight across the three
        // channels, so the largest tap alpha is kept.
        alpha = std::max(alpha, S.a);
    }
    return Traced{Pixel{static_cast<float>(sumR), static_cast<float>(sumG), static_cast<float>(sumB), alpha}, near};
}

}  // namespace

// Runs the counted version and drops the count.
Image vitraneReference(const Request& request, const Settings& settings) {
    std::int64_t pupilPixels = 0;
    return vitraneReferenceCounted(request, settings, pupilPixels);
}

Image vitraneReferenceCounted(const Request& request, const Settings& settings, std::int64_t& pupilPixels) {
    // Cleared before the early returns, so a caller reads zero when nothing is traced.
    pupilPixels = 0;
    const int m = rounded<int>(setting(settings, "algorithm", 2.0));
    const bool production = m >= 3;
    const int g = glassGeometry(settings);
    if (g == kKaleidoscope) return vitrane(request, settings);

    const Image& source = sourceOf(request);
    checkPixels(source);
    Image result = copyOf(source);
    const double strength = setting(settings, "vitrane_strength", 0.85);
    if (strength == 0.0) return result;
    if (setting(settings, "vitrane_ior", 1.52) <= 1.0) return result;
    if (setting(settings, "vitrane_thickness", 0.16) <= 0.0) return result;

    GlassSolid s = glassSolid(request, settings, g, production);
    // The budget needs the plane count, so it follows glassSolid, but it must come before the
    // tables are allocated.
    checkScratch(glassScratchBytes(source.width, source.height, s.planeCount(), production));
    poll(request.cancel);
    buildGlassTables(s, source, request.cancel);

    const int W = source.width;
    const int H = source.height;
    const double sW = glassEffectWeight(strength);
    // Distances are in frame heights. A clearCenter of 0.5 leaves the source untouched up to 0.39
    // and reaches full strength at 0.39 + 0.15 = 0.54; at 0.465 e is 0.5 and half the strength
    // applies.
    const double clearRadius = 0.78 * s.clearCenter;
    const double clearWidth = std::max(0.005, 0.3 * s.clearCenter);
    const std::array<PupilPoint, 48>& pupil = pupilPattern();
    const double half = 0.5 * s.pixelScale;
    for (int y = 0; y < H; ++y) {
        poll(request.cancel);
        const double v = (static_cast<double>(y) + 0.5) / static_cast<double>(H);
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
        for (int x = 0; x < W; ++x) {
            if ((x & 255) == 0 && x != 0) poll(request.cancel);
            const kelvra::Pixel& p = source.pixels[row + static_cast<std::size_t>(x)];
            const double u = (static_cast<double>(x) + 0.5) / static_cast<double>(W);
            double w = sW;
            if (s.clearCenter > 0.0) {
                double e = (std::hypot((u - 0.5) * s.aspect, v - 0.5) - clearRadius) / clearWidth;
                e = std::max(std::min(e, 1.0), 0.0);
                w = e * e * (3.0 - 2.0 * e) * sW;
            }
            // The result began as a copy of the source, so skipping a pixel leaves it unchanged.
            if (w <= 0.0) continue;
            const kelvra::Pixel pm{p.r * p.a, p.g * p.a, p.b * p.a, p.a};
            // Turns the offset from the glass position into the solid's own axes; u is scaled by
            // the aspect so that both axes use frame heights.
            const double X = (v - s.posY) * s.sinTheta + (u - s.posX) * s.aspect * s.cosTheta;
            const double Y = (v - s.posY) * s.cosTheta - (u - s.posX) * s.aspect * s.sinTheta;
            const Traced chief = traceSolid(s, X, Y, 0, pm, true);
            kelvra::Pixel res = chief.color;
            if (s.R > 1e-8 && chief.near) {
                ++pupilPixels;
                res = kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
                for (int i = 0; i < 48; ++i) {
                    const PupilPoint& o = pupil[static_cast<std::size_t>(i)];
                    // Ray 0 is the chief ray, so pupil point i uses table row i + 1 and the tables
                    // must hold 49 rays.
                    const Traced t = traceSolid(s, X + half * o.x, Y + half * o.y, i + 1, pm, false);
                    res.r += t.color.r / 48.0f;
                    res.g += t.color.g / 48.0f;
                    res.b += t.color.b / 48.0f;
                    res.a += t.color.a / 48.0f;
                }
            }
            const float wf = static_cast<float>(w);
            const float A = p.a + wf * (res.a - p.a);
            kelvra::Pixel& out = result.pixels[row + static_cast<std::size_t>(x)];
            // Dividing by a vanishing alpha would blow up the colour, so such a pixel becomes
            // fully clear.
            if (static_cast<double>(A) <= 1e-8) {
                out = kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
                continue;
            }
            out = kelvra::Pixel{(pm.r + wf * (res.r - pm.r)) / A, (pm.g + wf * (res.g - pm.g)) / A,
                                (pm.b + wf * (res.b - pm.b)) / A, A};
        }
    }
    return result;
}

}  // namespace orvanta::optical
