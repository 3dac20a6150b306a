/*
 * Computes the diffuse light of the sky, without its single stars, as a coarse grid of colours
 * over the camera's view. skyFieldGrid chooses the grid size, skyField turns each grid point into
 * a direction, and skyFieldSample evaluates one of three models there and converts the result to
 * Rec. 2020. cachedSkyField wraps this in a process-wide store of the two latest fields, guarded
 * by a mutex that is not held while a field is rendered. The store's key leaves out settings that
 * do not affect the field.
 */
#include "products/sky/field.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelvra/color.hpp"
#include "orvanta/parallel.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/models.hpp"

namespace orvanta {

namespace {

constexpr std::uint64_t kSamplesPerChunk = 512;
// Samples between two looks at the stop flag, so a cancelled render ends within a chunk.
constexpr std::uint64_t kStopEvery = 32;
constexpr std::size_t kCachedFields = 2;
// With both caps reached a field has 385 * 2049 = 788865 samples.
constexpr double kMaxRows = 384.0;
constexpr double kMaxCols = 2048.0;

SkyVec scaled(double k, SkyVec p) { return SkyVec{k * p.x, k * p.y, k * p.z}; }

double noiseAt(const SkyScene& scene, SkyVec p, std::uint32_t key) {
    return skyNoise(p, scene.seed + key);
}

double cube(double x) { return (x * x) * x; }

// ceil first, then the upper bound, then 1; a NaN lands on the upper bound
// instead of reaching the integer conversion.
int gridCells(double extent, double cap) {
    // An extent of 270.2 gives 271 cells, and 540 against a cap of 384 gives 384.
    return static_cast<int>(std::fmax(std::fmin(std::ceil(extent), cap), 1.0));
}

// A direction in the galactic frame: the values every branch starts from.
struct Galactic {
    SkyVec g;
    double b;       // latitude
    double l;       // longitude
    double beta;    // latitude in band widths
    double lambda;  // longitude from the bulge centre, in (-pi, pi]
};

// Expects a unit vector and a nonzero milkyWidth. The 0.43 is the bulge offset that the star
// generator also uses, so the glow and the faint stars share one centre.
Galactic galactic(const SkyScene& scene, SkyVec d) {
    Galactic q;
    q.g = skyGalactic(scene, d);
    // Rounding can carry the component slightly past 1, where asin would return NaN.
    q.b = std::asin(std::min(std::max(q.g.y, -1.0), 1.0));
    q.l = std::atan2(q.g.x, q.g.z);
    q.beta = q.b / scene.milkyWidth;
    q.lambda = std::remainder(q.l + 0.43, kSkyTwoPi);
    return q;
}

// Light in Rec. 709 primaries, kept in double until skyFieldSample converts it.
struct Radiance {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};

// Adds a cloudy band, a bulge and nebula emission, then a galaxy projected onto its tangent plane.
// Dust enters as a single factor for the three colours, so it dims the band and bulge without
// reddening them; the emission is not dimmed.
Radiance physicalBranch(const SkyScene& scene, SkyVec d) {
    Radiance out;
    const Galactic q = galactic(scene, d);
    const double mw = scene.milkyWay;
    const double w = scene.milkyWidth;
    if (mw > 0.0) {
        double cc = 0.0;
        double fc = 0.0;
        skyPhysicalClouds(scene, d, cc, fc);
        const double t = scene.dustTransmission(d, q.b, cc, fc);
        const double lb = skyGauss((q.l + 0.28) / 0.54);
        const double bandGauss = std::exp(q.b * -0.5 * q.b / (w * w));
        const double band = 0.048 * mw * bandGauss *
                            ((0.9 * fc + 0.45) * (1.6 * std::pow(cc, 1.8) + 0.06)) *
                            (0.55 * lb + 0.45) * t;
        const double bulge = mw * 0.023 * lb * skyGauss(q.b / (1.8 * w)) * (0.65 * cc + 0.35) * t;
        // Emission begins where the fine clouds pass 0.53. At 0.78 the cubed factor is 1, at full
        // cloud 1.88^3 = 6.64.
        const double emission =
            mw * scene.nebula * 0.012 *
            (skyGauss(q.b / (0.65 * w)) * std::pow(std::max(fc - 0.53, 0.0) * 4.0, 3.0));
        out.b = (0.66 * bulge + band) + 0.39 * emission;
        out.g = (0.83 * bulge + 0.86 * band) + 0.23 * emission;
        out.r = (0.8 * band + bulge) + emission;
    }
    if (scene.galaxy > 0.0) {
        const double cosd = skyDot(scene.galaxyCentre, d);
        // The tangent projection divides by this cosine, so directions more than about 78 degrees
        // from the galaxy, and those behind the viewer, are left out.
        if (cosd > 0.2) {
            const double e = skyDot(d, scene.galaxyEast) / (cosd * scene.galaxySize);
            const double n = skyDot(d, scene.galaxyNorth) / (cosd * scene.galaxySize);
            const double c = std::cos(scene.galaxyRotation);
            const double s = std::sin(scene.galaxyRotation);
            // Rotates into the galaxy's own axes, then stretches the short one: with galaxyAxis
            // 0.5, an offset of 1 along it counts as radius 2.
            const double x = c * e + s * n;
            const double y = (c * n - s * e) / scene.galaxyAxis;
            const double r = std::hypot(x, y);
            // This model's galaxy ends at 4 radii.
            if (r < 4.0) {
                // At the cut radius of 4 both the disk and the core have fallen to e^-12, about
                // 6e-6, so the cut leaves hardly any step.
                double disk = std::exp(-3.0 * r);
                const double core = std::exp(-6.0 * std::sqrt(r));
                if (scene.galaxyType == 0) {
                    const double theta = std::atan2(y, x);
                    // Two logarithmic spiral arms. Doubling theta turns the jump of atan2 at pi
                    // into whole turns, which the cosine does not see; the 0.06 keeps the
                    // logarithm finite at the centre.
                    const double phi = 2.0 * theta - 5.0 * std::log(r + 0.06);
                    // The first factor is a dark lane offset from the arm by 0.7 rad of phase; it
                    // takes at most 30 percent and fades with radius. The second varies the arms
                    // between 0.74 and 1.
                    disk *= std::exp(std::exp(-r) *
                                     (std::pow(std::cos(phi + 0.7) * 0.5 + 0.5, 3.0) * -0.35)) *
                            (std::cos(phi) * 0.13 + 0.87);
                }
                const double o = scene.galaxy * 0.19 * core;
                const double k = scene.galaxy * 0.075 * disk;
                out.b += 0.64 * o + k;
                out.g += 0.83 * o + 0.88 * k;
                out.r += 0.82 * k + o;
            }
        }
    }
    return out;
}

// Like the physical model, but the dust acts on each colour separately and the plane of the band
// wavers with low-frequency noise.
Radiance photographicBranch(const SkyScene& scene, SkyVec d) {
    Radiance out;
    const Galactic q = galactic(scene, d);
    const SkyVec g = q.g;
    const double mw = scene.milkyWay;
    if (mw > 0.0) {
        const double cd = scene.photographicCloudCoordinates(g);
        // The larger factor across the plane makes the emission patches flatter than they are
        // long.
        const double kn = noiseAt(scene, SkyVec{51.1 * g.x, 81.7 * g.y, 51.1 * g.z}, 8311);
        // Noise below 0.64 gives no emission. A value of 0.9 gives 0.832, which is cubed to 0.576
        // further down.
        const double kk = std::max(kn - 0.64, 0.0) * 3.2;
        const double bj = skyGauss(q.lambda / 0.38);
        // Shifts the band's centre line: noise of 0.5 leaves it in place, a value of 1 moves it by
        // 0.09 band widths.
        const double bn = (noiseAt(scene, scaled(3.7, g), 8353) - 0.5) * 0.18;
        const double tau = scene.photographicDustCoordinates(g, q.b);
        const double band = skyGauss(q.beta + bn) * (mw * 0.019) *
                            (1.55 * std::pow(cd, 1.55) + 0.23) * (0.78 * bj + 0.22);
        const double bulge = mw * 0.02 * bj * skyGauss((q.beta + 0.13) / 1.65) * (0.65 * cd + 0.35);
        const double emission =
            std::exp(-0.75 * tau) * (0.8 * cd + 0.2) *
            (mw * scene.nebula * 0.018 * (skyGauss((q.beta + bn) / 0.67) * cube(kk)));
        // The dust exponents rise from red to blue, which reddens dimmed light, and 6 percent
        // passes however thick the dust is. At tau = 1 the factors are 0.47, 0.41 and 0.35. The
        // emission has its own weaker dust factor without that floor.
        out.r = (std::exp(-0.82 * tau) * 0.94 + 0.06) * (0.87 * band + bulge) + emission;
        out.g = (std::exp(-tau) * 0.94 + 0.06) * (0.85 * bulge + 0.91 * band) + 0.18 * emission;
        out.b = (std::exp(-1.16 * tau) * 0.94 + 0.06) * (0.72 * bulge + band) + 0.31 * emission;
    }
    if (scene.galaxy > 0.0) scene.photographicGalaxy(d, out.r, out.g, out.b);
    return out;
}

// Builds the band and bulge, dims them by dust, then accounts for starlight twice over: faintGlow
// adds the light of faint stars the band does not show, and lens depth removes the part now drawn
// as single stars. Nebulae and the galaxy come last, so neither correction touches them.
Radiance measuredBranch(const SkyScene& scene, SkyVec d) {
    Radiance out;
    const Galactic q = galactic(scene, d);
    const SkyVec g = q.g;
    const double b = q.b;
    const double lambda = q.lambda;
    const double mw = scene.milkyWay;
    if (mw > 0.0) {
        const double cd = scene.photographicCloudCoordinates(g);
        const double bj = skyGauss(lambda / 0.38);
        const double bn = (noiseAt(scene, scaled(3.7, g), 8353) - 0.5) * 0.18;
        const double tau = scene.measuredDustCoordinates(g, b);

        double band = (0.78 * bj + 0.22) * (0.6 * mw * 0.019 * skyGauss(q.beta + bn) *
                                            (1.55 * std::pow(cd, 1.55) + 0.23));
        double bulge =
            skyGauss((q.beta + 0.13) / 1.65) * (0.6 * mw * 0.02 * bj) * (0.65 * cd + 0.35);

        const double t = skyClamp01(skyGauss(lambda / 1.3) * 0.35 + bj);
        // Colour shifts toward the bulge: at t = 0 red is 0.85 and blue 1, at t = 1 red is 1 and
        // blue 0.76.
        const double tintR = 0.15 * t + 0.85;
        const double tintB = 1.0 - 0.24 * t;

        // The bare extinctions stay separate from the trans values because the glow below uses
        // them without the 4 percent floor.
        const double eR = std::exp(-0.72 * tau);
        const double eG = std::exp(-tau);
        const double eB = std::exp(-1.3 * tau);
        const double transR = eR * 0.96 + 0.04;
        const double transG = eG * 0.96 + 0.04;
        const double transB = eB * 0.96 + 0.04;

        // Relative star-count density: a thin disk of scale height 0.26 rad
        // plus a bulge, normalised.
        const double v = (0.75 * std::exp(std::fabs(b) / -0.26) / 3.267256359733385 +
                          0.25 * std::exp(-0.5 * ((b * b) / 0.0225 + (lambda * lambda) / 0.09)) /
                              0.2827433388230814) *
                         0.7005988023952096;
        // v is the disk and bulge part, u the full density. The constants repeat those of the
        // faint-star generator and must change together with them, or the light removed here would
        // no longer match the stars drawn.
        const double u = v + 0.023825590283217866;

        // The share magnitude matters only when lens depth raised the limit;
        // with it off the crowding terms are 0 / 0 and are never formed.
        const bool deeper = scene.magLimit > 11.0;
        double share = 0.0;
        if (deeper) {
            // Beyond the count law this is +infinity, and the minimum below then picks magLimit.
            const double crowd = crowdingMagnitude(scene.psfDensity, u, scene.densityScale);
            const double a = std::min(crowd, scene.magLimit);
            share = resolvedShare(a);
        }

        if (!(scene.faintGlow > 0.0)) {
            // Without the glow, the drawn stars' light comes out of the band and bulge:
            // resolvedScale 0.5 and a share of 0.4 leave a factor of 0.8.
            const double k = deeper ? 1.0 - scene.resolvedScale * share : 1.0;
            band *= k;
            bulge *= k;
            out.r = transR * (tintR * band + bulge);
            out.g = transG * (0.84 * bulge + 0.91 * band);
            out.b = transB * (0.66 * bulge + tintB * band);
        } else {
            out.r = transR * (tintR * band + bulge);
            out.g = transG * (0.84 * bulge + 0.91 * band);
            out.b = transB * (0.66 * bulge + tintB * band);

            const double lg = mw * scene.faintGlow / 0.8;
            // Clouds modulate only the disk and bulge part, from a quarter of v in clear gaps to
            // all of it at cd = 1. The isotropic part, u - v, enters the glow undimmed by dust.
            const double s = (0.75 * std::pow(cd, 1.5) + 0.25) * v;
            const double glowR =
                static_cast<double>(scene.faintGlowColour[0]) * ((u - v + eR * s) * lg);
            const double glowG =
                static_cast<double>(scene.faintGlowColour[1]) * ((u - v + eG * s) * lg);
            const double glowB =
                static_cast<double>(scene.faintGlowColour[2]) * ((u - v + eB * s) * lg);

            // Reduces the dimmed band and the glow to one weighted brightness each, so a single
            // comparison decides for the three colours.
            const double ld = 0.0593 * out.b + (0.678 * out.g + 0.2627 * out.r);
            const double lglow = 0.0593 * glowB + (0.678 * glowG + 0.2627 * glowR);
            // The glow only fills in where the star counts hold more light
            // than the photographic band already shows.
            if (lglow > ld) {
                // Scales the glow so that the sum reaches exactly lglow: with ld = 0.02 and lglow
                // = 0.05, s2 is 0.6 and adds 0.03.
                const double s2 = (lglow - ld) / lglow;
                out.r += glowR * s2;
                out.g += glowG * s2;
                out.b += glowB * s2;
            }
            if (lglow > 0.0 && deeper) {
                // Only the glow's portion of the light counts as resolvable. With share 0.4 and
                // lglow 0.05 the factor is 0.6 where the glow sets the level, but 0.8 where ld is
                // 0.1. The test for lglow above zero avoids 0 / 0 here.
                const double k = 1.0 - share * lglow / std::max(lglow, ld);
                out.r *= k;
                out.g *= k;
                out.b *= k;
            }
        }

        // Confines nebulae to a thin layer about the plane; the threshold below skips the many
        // noise calls where nothing would be seen.
        const double ne = skyGauss(b / 0.045) + 0.15 * skyGauss(b / 0.08);
        if (scene.nebula > 0.0 && ne > 0.0001) {
            const SkyVec g33 = scaled(3.3, g);
            const double e1 = noiseAt(scene, g33, 8501);
            const double e2 = noiseAt(scene, g33, 8503);
            const double e3 = noiseAt(scene, g33, 8507);
            // Warps the coordinates by noise so that the nebula outlines curl; a noise value of 1
            // moves a coordinate by 0.75.
            const SkyVec w{12.0 * g.x + 1.5 * (e1 - 0.5), 12.0 * g.y + 1.5 * (e2 - 0.5),
                           12.0 * g.z + 1.5 * (e3 - 0.5)};
            const double p1 = skyFbm(scaled(2.6, g), scene.seed, {8541, 16858});
            const double p2 = skyFbm(w, scene.seed, {8521, 16838, 25155});
            // p1 decides over large regions where nebulae may appear, p2 gives their shape. Where
            // either gate is zero the product is zero and the four-key noise is not computed.
            const double q1 = skySmooth((p1 - 0.4) / 0.16);
            const double q2 = skySmooth((p2 - 0.5) / 0.2);
            const double a4 = q2 * q1;
            if (a4 > 0.0) {
                const double f4 = skyFbm(scaled(4.5, w), scene.seed, {8531, 16848, 25165, 33482});
                // Nested steps on the same p2: the outer haze starts at 0.5, the body at 0.575 and
                // the bright cores at 0.66, so the cores lie inside the body and the body inside
                // the haze.
                const double bigS = q1 * skySmooth((p2 - 0.575) / 0.11);
                const double s1 = skySmooth((p2 - 0.66) / 0.07);
                const double s2 = skySmooth((f4 - 0.42) / 0.26);
                // The body varies from 0.15 to full strength with the fine filaments s2, cores
                // raise it up to sevenfold, and 0.06 * a4 adds the haze. Dust dims this less than
                // it dims the starlight.
                const double em =
                    std::exp(-0.35 * tau) *
                    (((0.85 * cube(s2) + 0.15) * (bigS * bigS) * (6.0 * s1 + 1.0) + 0.06 * a4) *
                     (ne * (scene.nebula * mw * 0.45) * (0.85 * skyGauss(lambda / 0.9) + 0.15)));
                out.r += em;
                out.g += 0.16 * em;
                out.b += 0.3 * em;
            }
        }
    }
    if (scene.galaxy > 0.0) scene.photographicGalaxy(d, out.r, out.g, out.b);
    return out;
}

struct CacheEntry {
    SkyCacheKey key;
    std::shared_ptr<const Image> field;
};

// The two most recent fields, most recent first.
struct FieldCache {
    std::mutex mutex;
    std::vector<CacheEntry> entries;
};

FieldCache& fieldCache() {
    static FieldCache cache;
    return cache;
}

// Under the caller's lock: moves the entry equal to key to the front and
// returns its field; empty when there is none.
std::shared_ptr<const Image> lookup(std::vector<CacheEntry>& entries, const SkyCacheKey& key) {
    // A hit on the second of two entries turns [A, B] into [B, A], so the entry at the back is the
    // one used longest ago.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key == key) {
            const auto at = entries.begin() + static_cast<std::ptrdiff_t>(i);
            std::rotate(entries.begin(), at, at + 1);
            return entries.front().field;
        }
    }
    return {};
}

// Decides which settings take part in the cache key. A new vespira_ setting is keyed unless listed
// here; listing one that does alter the field would bring back stale images.
bool keyedSetting(const std::string& name) {
    if (name == "algorithm") return true;
    if (name.compare(0, 8, "vespira_") != 0) return false;
    // What changes from frame to frame or only scales the light never
    // touches the field.
    return name != "vespira_twinkle" && name != "vespira_twinkle_speed" &&
           name != "vespira_shutter" && name != "vespira_strength" && name != "vespira_exposure" &&
           name != "vespira_output";
}

}  // namespace

bool operator==(const SkyCacheKey& a, const SkyCacheKey& b) {
    // The sizes are compared before std::equal, which reads as many elements from b as a holds.
    return a.width == b.width && a.height == b.height && a.renderScaleX == b.renderScaleX &&
           a.renderScaleY == b.renderScaleY && a.pixelAspect == b.pixelAspect &&
           a.settings.size() == b.settings.size() &&
           std::equal(a.settings.begin(), a.settings.end(), b.settings.begin(),
                      [](const auto& x, const auto& y) {
                          return x.first == y.first && x.second == y.second;
                      });
}

bool operator!=(const SkyCacheKey& a, const SkyCacheKey& b) { return !(a == b); }

// Throws std::logic_error without a source image, since its size is part of the key.
SkyCacheKey skyCacheKey(const Request& request, const Settings& settings) {
    if (request.source == nullptr) throw std::logic_error("Sky field needs a source image");
    SkyCacheKey key;
    key.width = request.source->width;
    key.height = request.source->height;
    key.renderScaleX = request.renderScaleX;
    key.renderScaleY = request.renderScaleY;
    key.pixelAspect = request.pixelAspect;
    for (const auto& [name, value] : settings.values) {
        // The end hint makes insertion cheap while names arrive in order; a wrong hint would cost
        // time but not correctness.
        if (keyedSetting(name)) key.settings.emplace_hint(key.settings.end(), name, value);
    }
    return key;
}

// A height of 1080 at scale 1 and a proxy height of 540 at scale 0.5 both ask for 540 rows, capped
// to 384. Photographic scenes derive the columns from the capped rows, 683 at 16:9, which keeps
// cells nearly square; the other model caps each direction by itself.
SkyFieldGrid skyFieldGrid(const Request& request, const SkyCamera& camera, const SkyScene& scene) {
    SkyFieldGrid grid;
    const double h = static_cast<double>(camera.height);
    const double w = static_cast<double>(camera.width);
    // Half the full-resolution rows, so a proxy render keeps the same field.
    grid.rows = gridCells(h / request.renderScaleY * 0.5, kMaxRows);
    if (scene.photographic) {
        grid.cols = gridCells(static_cast<double>(grid.rows) * camera.aspect, kMaxCols);
    } else {
        grid.cols = gridCells(w * request.pixelAspect / request.renderScaleX * 0.5, kMaxCols);
    }
    return grid;
}

// Stretches the contrast of two noise layers about 0.5: the coarse one runs from 0 to 1 between
// 0.31 and 0.69, the fine one between 0.25 and 0.75. Their key lists share no number, so the
// layers draw on different noise.
void skyPhysicalClouds(const SkyScene& scene, SkyVec d, double& coarse, double& fine) {
    const double f5 = skyFbm(scaled(7.1, d), scene.seed, {701, 9018, 17335, 25652, 33969});
    coarse = skyClamp01((f5 - 0.5) * 2.6 + 0.5);
    const double f4 = skyFbm(scaled(29.7, d), scene.seed, {1709, 10026, 18343, 26660});
    fine = skyClamp01((f4 - 0.5) * 2.0 + 0.5);
}

kelvra::Pixel skyFieldSample(const SkyScene& scene, SkyVec d) {
    Radiance rec709;
    // Tested first, so a scene with both flags set takes the measured model.
    if (scene.measured) {
        rec709 = measuredBranch(scene, d);
    } else if (scene.photographic) {
        rec709 = photographicBranch(scene, d);
    } else {
        rec709 = physicalBranch(scene, d);
    }
    const kelvra::V3 c =
        kelvra::apply(kelvra::kRec709ToRec2020,
                      kelvra::V3{static_cast<float>(rec709.r), static_cast<float>(rec709.g),
                                 static_cast<float>(rec709.b)});
    return kelvra::Pixel{c.r, c.g, c.b, 0.0f};
}

// Samples the corners of cols by rows cells, hence one more sample each way, so the first and last
// fall exactly on the view's edges. Workers write separate index ranges of the image and need no
// lock.
Image skyField(const Request& request, const SkyCamera& camera, const SkyScene& scene, int cols,
               int rows) {
    if (cols < 1 || rows < 1) throw std::logic_error("Sky field needs at least one cell");
    // Every sample is written below.
    Image field = unfilledImage(cols + 1, rows + 1);
    poll(request.cancel);
    const std::uint64_t stride = static_cast<std::uint64_t>(cols) + 1;
    const double colsD = static_cast<double>(cols);
    const double rowsD = static_cast<double>(rows);
    kelvra::Pixel* out = field.pixels.data();
    boundedParallel(
        static_cast<std::uint64_t>(field.pixels.size()), kSamplesPerChunk, cancelOf(request.cancel),
        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
            for (std::uint64_t i = start; i < end; ++i) {
                if (i % kStopEvery == 0 && stop.load()) return;
                const double j = static_cast<double>(i % stride);
                const double k = static_cast<double>(i / stride);
                // Maps the column to -1 through 1 and then to the image plane: with 4 columns the
                // positions are -1, -0.5, 0, 0.5 and 1 times the half width.
                const double sx = (2.0 * j / colsD - 1.0) * camera.aspect * camera.tanHalf;
                const double sy = (2.0 * k / rowsD - 1.0) * camera.tanHalf;
                const SkyVec d = skyNormalised(skyRay(camera, sx, sy));
                out[i] = skyFieldSample(scene, d);
            }
        });
    return field;
}

// Only request and settings form the key. The camera, scene, cols and rows passed in must follow
// from them, because a hit returns the stored field without comparing these.
std::shared_ptr<const Image> cachedSkyField(const Request& request, const Settings& settings,
                                            const SkyCamera& camera, const SkyScene& scene,
                                            int cols, int rows) {
    SkyCacheKey key = skyCacheKey(request, settings);
    FieldCache& cache = fieldCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (std::shared_ptr<const Image> hit = lookup(cache.entries, key)) return hit;
    }

    // Rendered outside the lock: other renders keep using the cache meanwhile.
    std::shared_ptr<const Image> fresh =
        std::make_shared<const Image>(skyField(request, camera, scene, cols, rows));

    // Declared before the lock so an evicted field is freed after unlocking.
    std::shared_ptr<const Image> evicted;
    // The lock is taken again only to store the result. `fresh` was declared earlier, so if
    // another field wins, this one is freed after unlocking.
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Another render may have stored the same key meanwhile: its field wins.
    if (std::shared_ptr<const Image> hit = lookup(cache.entries, key)) return hit;
    // Room for one entry beyond the limit, because the new field goes in before the oldest is
    // dropped.
    if (cache.entries.capacity() < kCachedFields + 1) cache.entries.reserve(kCachedFields + 1);
    cache.entries.insert(cache.entries.begin(), CacheEntry{std::move(key), fresh});
    if (cache.entries.size() > kCachedFields) {
        evicted = std::move(cache.entries.back().field);
        cache.entries.pop_back();
    }
    return fresh;
}

}  // namespace orvanta
