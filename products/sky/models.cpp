/*
 * Turns directions on the sky into dust depth, cloud density and galaxy light, and star parameters
 * into colour and flicker, by closed formulas over hashed lattice noise. The spatial models rest
 * on skyNoise: skyFbm sums it over octaves, and the SkyScene members sample it at scaled points
 * with the scene seed plus a feature key, then shape the values with ramps and Gaussians. Results
 * follow from the arguments and the scene's fields alone, so points can be evaluated in any order.
 * Keys, scales and offsets fix where structure falls, so changing one moves the sky of existing
 * seeds.
 */
#include "products/sky/models.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kelvra/color.hpp"
#include "orvanta/toolkit.hpp"

namespace orvanta {

namespace {

double unitHash(std::uint32_t key) {
    return static_cast<double>(hash32(key) >> 8) * kSkyUnit24;
}

// One axis of skyNoise: the lattice cell and the smoothstep weight.
struct Axis {
    std::uint32_t cell;
    double s;
};

// Splits a coordinate into its lattice cell and blend weight. For p = -1.25 truncation gives -1,
// the correction makes it -2, f is 0.75 and the weight is 1.5 * 0.5625 = 0.84375. Negative cells
// wrap to unsigned, which the modular products in skyNoise expect.
Axis noiseAxis(double p) {
    // Outside the 32-bit lattice (or NaN) the cell cannot be represented;
    // such points sample cell 0 at its corner instead of converting out of
    // range. Sky coordinates stay far inside this range.
    if (!(p >= -2147483648.0 && p < 2147483648.0)) return Axis{0u, 0.0};
    // floor(p) by truncation: exact in this range and cheaper than a call.
    std::int32_t i = static_cast<std::int32_t>(p);
    // Truncation rounds toward zero, so negative fractions need one step down. The range test
    // above keeps this decrement from overflowing.
    if (p < static_cast<double>(i)) --i;
    double f = p - static_cast<double>(i);
    f = std::min(std::max(f, 0.0), 1.0);
    return Axis{static_cast<std::uint32_t>(i), (3.0 - 2.0 * f) * (f * f)};
}

SkyVec scaled(double k, SkyVec p) {
    return SkyVec{k * p.x, k * p.y, k * p.z};
}

SkyVec scaled(double kx, double ky, double kz, SkyVec p) {
    return SkyVec{kx * p.x, ky * p.y, kz * p.z};
}

// N(p, k) of the scene: noise with the scene seed offset by a feature key.
double sceneNoise(const SkyScene& scene, SkyVec p, std::uint32_t key) {
    // The sum wraps as unsigned. Different keys give features separate lattices, while reusing a
    // key at the same point returns the same value, which the two dust coordinate models use to
    // agree.
    return skyNoise(p, scene.seed + key);
}

double cube(double x) {
    return x * (x * x);
}

// Planck ratio of a black body at T against 6500 K; `reference` is the
// expm1 argument c2 / (lambda * 6500) at the same wavelength.
double planckRatio(double reference, double wavelength, double temperature) {
    constexpr double kC2 = 14387768.0;  // nm K
    return std::expm1(reference) / std::expm1(kC2 / (wavelength * temperature));
}

}  // namespace

// Blends the hashes of the eight surrounding corners. The corner weights are non-negative and sum
// to 1 apart from rounding, so the result stays within the range of the corner values. Cell -1 is
// stored as 0xffffffff, and adding the multiplier once wraps its product to that of cell 0, so the
// lattice has no seam at the origin.
double skyNoise(SkyVec p, std::uint32_t seed) {
    const Axis ax = noiseAxis(p.x);
    const Axis ay = noiseAxis(p.y);
    const Axis az = noiseAxis(p.z);
    // Three lattice products; the next cell's product is one addition away
    // in unsigned arithmetic.
    const std::uint32_t x0 = ax.cell * 0x9e3779b9u, x1 = x0 + 0x9e3779b9u;
    const std::uint32_t y0 = ay.cell * 0x85ebca6bu, y1 = y0 + 0x85ebca6bu;
    const std::uint32_t z0 = az.cell * 0xc2b2ae35u, z1 = z0 + 0xc2b2ae35u;
    const double sx0 = 1.0 - ax.s, sx1 = ax.s;
    const double sy0 = 1.0 - ay.s, sy1 = ay.s;
    const double sz0 = 1.0 - az.s, sz1 = az.s;
    // The first digit selects the y corner and the second the z corner; x is folded in at each
    // hash below.
    const std::uint32_t k00 = seed ^ z0 ^ y0, k10 = seed ^ z0 ^ y1;
    const std::uint32_t k01 = seed ^ z1 ^ y0, k11 = seed ^ z1 ^ y1;
    // Corners in x, then y, then z order, summed from 0.
    double sum = 0.0;
    sum += sx0 * sy0 * sz0 * unitHash(k00 ^ x0);
    sum += sx1 * sy0 * sz0 * unitHash(k00 ^ x1);
    sum += sx0 * sy1 * sz0 * unitHash(k10 ^ x0);
    sum += sx1 * sy1 * sz0 * unitHash(k10 ^ x1);
    sum += sx0 * sy0 * sz1 * unitHash(k01 ^ x0);
    sum += sx1 * sy0 * sz1 * unitHash(k01 ^ x1);
    sum += sx0 * sy1 * sz1 * unitHash(k11 ^ x0);
    sum += sx1 * sy1 * sz1 * unitHash(k11 ^ x1);
    return sum;
}

// NaN fails both comparisons and is returned unchanged, so it also passes through skySmooth.
double skyClamp01(double t) {
    if (t < 0.0) return 0.0;
    if (t > 1.0) return 1.0;
    return t;
}

double skySmooth(double t) {
    const double c = skyClamp01(t);
    return (3.0 - 2.0 * c) * (c * c);
}

double skyGauss(double z) {
    return std::exp(std::pow(z, 2.0) * -0.5);
}

SkyVec skyFbmStep(SkyVec q) {
    return SkyVec{2.03 * q.x + 7.13, 2.03 * q.y - 3.71, 2.03 * q.z + 5.39};
}

double skyFbm(SkyVec q, std::uint32_t seed, std::initializer_list<std::uint32_t> keys) {
    static constexpr double kWeights[5] = {1.0, 0.53, 0.2809, 0.148877, 0.07890481};
    static constexpr double kNormalisers[5] = {1.0, 1.53, 1.8109, 1.959777, 2.03868181};
    double sum = 0.0;
    int octave = 0;
    for (std::uint32_t key : keys) {
        // Keys past the fifth are ignored, which keeps the index inside both tables.
        if (octave == 5) break;
        // The first octave samples q itself; the step comes before each later one. With three keys
        // the divisor is 1.8109, the sum of the three weights used, so the result is a weighted
        // mean.
        if (octave > 0) q = skyFbmStep(q);
        sum += kWeights[octave] * skyNoise(q, seed + key);
        ++octave;
    }
    if (octave == 0) return 0.0;
    return sum / kNormalisers[octave - 1];
}

kelvra::Pixel stellarColor(double temperature, double variation) {
    // c2 / (lambda * 6500) at 610, 545 and 460 nm.
    const double red = planckRatio(3.6286930643127366, 610.0, temperature);
    const double green = planckRatio(4.061472971065632, 545.0, temperature);
    const double blue = planckRatio(4.81196254180602, 460.0, temperature);
    // Rec.709 luminance of the three ratios. Dividing by it removes the brightness change with
    // temperature: the weights sum to 1, so the blended colour keeps luminance 1 at any variation.
    // The temperature must be above 0, since at 0 all ratios vanish and the division becomes 0/0.
    const double luminance = (0.7152 * green + 0.2126 * red) + 0.0722 * blue;
    const kelvra::V3 rec709{static_cast<float>((red / luminance - 1.0) * variation + 1.0),
                            static_cast<float>((green / luminance - 1.0) * variation + 1.0),
                            static_cast<float>((blue / luminance - 1.0) * variation + 1.0)};
    const kelvra::V3 c = kelvra::apply(kelvra::kRec709ToRec2020, rec709);
    return kelvra::Pixel{c.r, c.g, c.b, 1.0f};
}

// Sums three sines whose rates and phases come from the star's hash, so a frame needs no earlier
// frame. The weights total 1, so at amplitude 1 the factor stays within 0.15 to 1.85. Speed 0
// leaves each sine at its hashed phase.
double scintillation(std::uint32_t hash, double seconds, double speed, double amplitude,
                     double exposure, SkyVec d) {
    if (amplitude <= 0.0) return 1.0;
    static constexpr double kFrequencies[3] = {0.73, 2.11, 5.17};
    static constexpr double kWeights[3] = {0.55, 0.3, 0.15};
    std::uint32_t keyA = hash;
    std::uint32_t keyB = hash + 33u;
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double omega = (unitHash(keyA) * 0.6 + 0.7) * kFrequencies[i] * speed * kSkyTwoPi;
        // The phase is reduced before the offset so long clocks keep their
        // precision.
        const double wave =
            std::sin(std::remainder(seconds * omega, kSkyTwoPi) + unitHash(keyB) * kSkyTwoPi) *
            kWeights[i];
        // Averaging over the open shutter: sinc of half the swept phase.
        const double x = omega * exposure * 0.5;
        // The series replaces sin(x) / x near 0, where it would be 0/0. With omega 32.5 and a
        // shutter of 1/48 s, x is about 0.34 and the wave keeps about 98% of its swing.
        const double a = std::fabs(x) < 0.00001 ? 1.0 + (x * x) / -6.0 : std::sin(x) / x;
        sum += wave * a;
        keyB += 1021u;
        keyA += 433u;
    }
    // Swing is full for d.y at or below 0 and falls to 65% at d.y = 1.
    return 1.0 + sum * (amplitude * 0.85 * ((1.0 - std::max(d.y, 0.0)) * 0.35 + 0.65));
}

// Sums three lanes across the band: a main one at y = 0, one at y = u and one at y = -0.8 u, with
// y the latitude displaced by noise. Widths scale with milkyWidth, which must not be 0. This
// returns a transmission, 1 when dust is 0, whereas the two dust coordinate models return a depth
// already multiplied by dust.
double SkyScene::dustTransmission(SkyVec d, double latitude, double coarse, double fine) const {
    const double w = milkyWidth;
    const double a1 = sceneNoise(*this, scaled(8.3, d), 3907);
    const double a2 = sceneNoise(*this, scaled(19.7, d), 5683);
    const double a3 = sceneNoise(*this, scaled(3.4, d), 1123);
    const double a4 = sceneNoise(*this, scaled(12.1, d), 4001);
    const double a5 = sceneNoise(*this, scaled(7.9, d), 853);
    const double y = ((a4 - 0.5) * 0.24 + (a3 - 0.5) * 0.65) * w + latitude;
    const double u = ((a5 - 0.5) * 0.25 + 0.22) * w;
    const double g1 = skyGauss(y / (w * (0.14 * a1 + 0.045))) * (0.65 * a1 + 0.35) *
                      (skySmooth((coarse - 0.25) * 2.0) * 0.92 + 0.08);
    const double g2 = skyGauss((y - u) / (w * (0.08 * a2 + 0.055))) * (0.85 * fine + 0.15) * a2;
    const double g3 = skyGauss((y + 0.8 * u) / (0.1 * w)) * skySmooth((a1 - 0.45) / 0.35) *
                      (0.6 * fine + 0.4);
    const double tau = 1.7 * g3 + (2.5 * g2 + 4.0 * g1);
    return std::exp(tau * -dust);
}

double SkyScene::photographicCloudCoordinates(SkyVec g) const {
    const double f = skyFbm(scaled(5.7, 13.1, 5.7, g), seed, {8011, 16328, 24645});
    const double b3 = sceneNoise(*this, scaled(37.3, 61.7, 37.3, g), 8111);
    // Stretches contrast about 0.5 before clamping: f = 0.6 with b3 = 0.5 gives 0.71.
    return skyClamp01((f - 0.5) * 2.1 + 0.5 + (b3 - 0.5) * 0.28);
}

double SkyScene::photographicDustCoordinates(SkyVec g, double latitude) const {
    const double b = latitude;
    const double w = milkyWidth;
    const SkyVec q = scaled(4.7, 7.1, 4.7, g);
    const double m = sceneNoise(*this, q, 8221);
    const double o = sceneNoise(*this, scaled(3.1, q), 8231);
    const double r = sceneNoise(*this, scaled(6.9, q), 8243);
    const double u = sceneNoise(*this, scaled(0.63, q), 8263);

    const double lane = skyClamp01((m - 0.28) / 0.43);
    const double rift = skyClamp01((r - 0.3) / 0.6);
    // Latitude in band widths, wandering.
    const double c = (o - 0.5) * 0.27 + (u - 0.5) * 0.56 + b / w;
    // The lane's width follows the noise, from 0.035 to 0.345 band widths; m = 0.5 gives 0.1125.
    const double main = skyGauss(c / (0.31 * (m * m) + 0.035));

    const double n = sceneNoise(*this, scaled(1.8, q), 8291);
    const double e = skyGauss((c - ((n - 0.5) * 0.42 + 0.28)) / (o * 0.11 + 0.045));

    const double f7 = sceneNoise(*this, scaled(7.3, g), 8273);
    const double g9 = sceneNoise(*this, scaled(9.7, g), 8287);
    const SkyVec h{2.1 * (f7 - 0.5) + 10.1 * g.x, 3.8 * (g9 - 0.5) + 53.7 * g.y,
                   2.1 * (g9 - 0.5) + 10.1 * g.z};
    const double i = (sceneNoise(*this, h, 8303) - 0.5) * 1.8 + 0.5 +
                     (sceneNoise(*this, scaled(2.37, h), 8309) - 0.5) * 0.55 - 0.25;
    // The floor at 0 is needed because pow of a negative base to 1.5 is NaN. With both noises at
    // 0.5, i is 0.25 and j is 0.125.
    const double j = std::pow(std::max(i, 0.0), 1.5);
    const double k = skyGauss((b / w + 0.22) / 0.65);

    return (k * j * 1.7 +
            (skySmooth(rift) * e * 1.9 + (skySmooth(lane) * 0.975 + 0.025) * main * 4.3)) *
           dust;
}

double SkyScene::measuredDustCoordinates(SkyVec g, double latitude) const {
    const double b = latitude;
    const double w = milkyWidth;
    const SkyVec q = scaled(4.7, 7.1, 4.7, g);
    // These four samples, and n below, use the same points and keys as
    // photographicDustCoordinates, so both models wander together. Change them in both places or
    // the lanes separate.
    const double bigV = sceneNoise(*this, q, 8221);
    const double u = sceneNoise(*this, scaled(3.1, q), 8231);
    const double v = sceneNoise(*this, scaled(6.9, q), 8243);
    const double wn = sceneNoise(*this, scaled(0.63, q), 8263);

    // Domain warp of the cloud point.
    const SkyVec a = scaled(5.3, g);
    const SkyVec m{9.0 * g.x + 1.5 * (sceneNoise(*this, a, 8611) - 0.5),
                   15.0 * g.y + 1.5 * (sceneNoise(*this, a, 8613) - 0.5),
                   9.0 * g.z + 1.5 * (sceneNoise(*this, a, 8617) - 0.5)};
    const double f1 = skyFbm(m, seed, {8621, 16938, 25255, 33572, 41889});
    const SkyVec r0{(0.844 * m.x - 0.293 * m.y + 0.449 * m.z) * 1.9 + 3.1,
                    (0.844 * m.y + 0.449 * m.x - 0.293 * m.z) * 1.9 - 1.7,
                    (0.844 * m.z + 0.449 * m.y - 0.293 * m.x) * 1.9 + 2.3};
    const double f2 = skyFbm(r0, seed, {8631, 16948, 25265});
    // Widens contrast without clamping: a blend of 0.6 becomes about 0.635. The core opens over c
    // from 0.36 to 0.52, the knots from 0.58 to 0.63.
    const double c = 0.5 + (0.65 * f1 + 0.35 * f2 - 0.5) / 0.74;

    const double bigU =
        0.22 * (c - 0.5) + (b / w + (0.56 * (wn - 0.5) + 0.27 * (u - 0.5)));

    // Band core.
    const double wb = skyGauss(bigU / (0.3 * (bigV * bigV) + 0.05));
    const double term1 = (skySmooth((bigV - 0.28) / 0.43) * 0.975 + 0.025) * wb *
                         skySmooth((c - 0.36) / 0.16) * 4.0;
    // Broken rift.
    const double n = sceneNoise(*this, scaled(1.8, q), 8291);
    const double ac = skyGauss((bigU - ((n - 0.5) * 0.42 + 0.28)) / (u * 0.11 + 0.045));
    const double term2 = ac * skySmooth((v - 0.3) / 0.6) * 1.7;
    // Dense knots.
    const double ad = sceneNoise(*this, scaled(3.7, m), 8641);
    const double ae = skyGauss((b / w + 0.1) / 0.6);
    const double term3 = (std::max(c - 0.6, 0.0) * 12.0 + 0.5) * skySmooth((c - 0.58) / 0.05) *
                         (ad * 0.7 + 0.65) * ae * 2.4;

    const double tau = (term3 + (term2 + term1)) * dust;
    if (!filaments) return tau;
    const double p6 = photographicDustCoordinates(g, b);
    // Joins two depths as a soft maximum: 1 and 1 give about 1.26, not 2, so overlapping lanes do
    // not double. Both already include dust.
    return std::cbrt(cube(p6) + cube(tau));
}

// Adds the galaxy's light to r, g and b, leaving them untouched when the direction is too far from
// its centre.
void SkyScene::photographicGalaxy(SkyVec d, double& r, double& g, double& b) const {
    const double cosd = skyDot(galaxyCentre, d);
    // Far from the centre the tangent-plane projection degenerates.
    if (!(cosd > 0.2)) return;
    // Tangent-plane offsets in units of galaxySize, which must not be 0.
    const double e = skyDot(d, galaxyEast) / (cosd * galaxySize);
    const double n = skyDot(d, galaxyNorth) / (cosd * galaxySize);
    const double c = std::cos(galaxyRotation);
    const double s = std::sin(galaxyRotation);
    const double x = c * e + s * n;
    // Dividing by the axis ratio undoes the tilt, so radius is measured in the disk. The bulge
    // takes back a square root of it and looks rounder: at ratio 0.25 the disk stretches y by 4,
    // the bulge by 2.
    const double y = (c * n - s * e) / galaxyAxis;
    const double radius = std::hypot(x, y);
    const double bulge = std::exp(-5.4 * std::sqrt(std::hypot(x, std::sqrt(galaxyAxis) * y)));

    if (galaxyType == 1) {
        const double k = bulge * galaxy * 0.36;
        r += k;
        g += 0.87 * k;
        b += 0.76 * k;
        return;
    }

    const double yl = galaxy;
    // Arm noise.
    const double fb = skyFbm(SkyVec{5.9 * x, 5.9 * y, 15.93}, seed, {8401, 16718, 25035});
    const double arms = skyClamp01((fb - 0.5) * 2.1 + 0.5);
    const double h = sceneNoise(*this, SkyVec{29.7 * x, 29.7 * y, 80.19}, 8411);
    const double i = sceneNoise(*this, SkyVec{8.3 * x, 8.3 * y, 22.41}, 8423);
    const double l = sceneNoise(*this, SkyVec{13.1 * x, 13.1 * y, 35.37}, 8443);
    const double m = sceneNoise(*this, SkyVec{4.1 * x, 4.1 * y, 11.07}, 8461);

    const double theta = std::atan2(y, x);
    // Rises from 0 at the centre, fading the angular terms where theta has no direction. Those
    // terms use whole multiples of theta, so they join at plus and minus pi.
    const double inner = 1.0 - std::exp(-6.0 * radius);
    const double rho = std::sin(3.0 * theta) * (inner * 0.045) + radius + (i - 0.5) * 0.14;

    // Ring lanes.
    const double o = arms * 0.025 + 0.013;
    const double p = skyGauss((rho - 0.38) / o);
    const double qr = skyGauss((rho - 0.71 + std::sin(1.3 + theta) * -0.035) / (o * 1.4));

    // Zero or negative, as it goes straight into exp below. The last factor makes the lanes weaker
    // for y below -0.09 than above 0.19.
    const double dustDepth = -skySmooth((l - 0.25) / 0.55) *
                             (skySmooth((m - 0.32) / 0.4) * 0.82 + 0.18) *
                             ((0.85 * qr + 1.25 * p) * (skySmooth((y + 0.09) / 0.28) * 0.78 + 0.22));

    // Disk with its two-armed pattern.
    const double z =
        std::exp(-2.8 * radius) * 0.11 * yl *
        (std::cos(2.0 * theta + std::log(0.075 + radius) * -4.3) * inner * 0.12 + 1.0) *
        (0.09 * h + (0.43 * arms + 0.76));
    // Star-forming knots.
    const double knots =
        (0.65 * h + 0.35) *
        (std::pow(std::max(arms - 0.35, 0.0) * 1.7, 2.0) *
         (std::exp(-2.3 * radius) * 0.025 * yl * (1.0 - std::exp(-8.0 * radius))));
    const double bulgeLight = bulge * 0.34 * yl;

    // Blue is dimmed more than red, which reddens light behind the lanes: a depth of -1 leaves
    // about 0.45, 0.37 and 0.32 of r, g and b.
    r += std::exp(0.8 * dustDepth) * ((0.8 * knots + 0.84 * z) + bulgeLight);
    g += std::exp(dustDepth) * (0.86 * bulgeLight + (0.9 * knots + 0.9 * z));
    b += std::exp(1.15 * dustDepth) * (0.71 * bulgeLight + (knots + z));
}

}  // namespace orvanta
