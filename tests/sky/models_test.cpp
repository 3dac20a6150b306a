/*
 * Checks the sky models against independently computed values, limits and scaling rules. The noise
 * tests rebuild lattice values from hash32, and the fbm test rebuilds octave sums from skyNoise,
 * so each layer is checked against the one below it. Dust, cloud and galaxy tests build a SkyScene
 * from a few settings and mostly sweep a fixed spread of unit directions; the dust and cloud tests
 * first convert these to galactic coordinates. Star colour and scintillation are called directly,
 * without a scene. The tests share no mutable state and depend on no order.
 */
#include "products/sky/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelvra/color.hpp"
#include "orvanta/toolkit.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {
namespace {

// Reference value for one lattice point, built by mixing the three indices and the seed into a
// single key. Negative indices are well defined because the cast to unsigned wraps modulo 2^32, so
// -1 becomes 0xffffffff.
double lattice(std::int32_t i, std::int32_t j, std::int32_t k, std::uint32_t seed) {
    const std::uint32_t key = seed ^ (static_cast<std::uint32_t>(k) * 0xc2b2ae35u) ^
                              (static_cast<std::uint32_t>(j) * 0x85ebca6bu) ^
                              (static_cast<std::uint32_t>(i) * 0x9e3779b9u);
    // Keeps the top 24 bits of the hash and divides by 2^24, which a double holds exactly. The
    // largest result is 16777215/16777216, so the value stays below 1.
    return static_cast<double>(hash32(key) >> 8) / 16777216.0;
}

// A spread of unit directions over the sphere.
std::vector<SkyVec> directions(int count) {
    // Steps evenly in height while turning by the golden angle, which spreads points without
    // clustering and gives the same list on each run. The half-step offset keeps clear of the
    // poles: with count 2 the heights are 0.5 and -0.5, and with count 400 the first is 0.99875.
    std::vector<SkyVec> out;
    for (int i = 0; i < count; ++i) {
        const double z = 1.0 - 2.0 * (i + 0.5) / count;
        const double r = std::sqrt(1.0 - z * z);
        const double a = i * 2.399963229728653;
        // The height goes into y, so the ends of the spiral lie near the y axis.
        out.push_back(SkyVec{r * std::cos(a), z, r * std::sin(a)});
    }
    return out;
}

SkyScene sceneWith(std::initializer_list<std::pair<const std::string, double>> values) {
    Settings s;
    // Replaces the whole map instead of merging into it, so the scene sees just the listed keys;
    // an empty list passes no explicit values at all.
    s.values = values;
    return skyScene(s);
}

// At integer coordinates the interpolation must collapse to a single corner, so exact equality is
// required. The points include negative and large indices and the seeds include 0 and the largest
// 32-bit value, to exercise wrapping in the key.
TEST(SkyNoise, EqualsTheLatticeValueAtIntegerPoints) {
    const std::int32_t points[][3] = {{0, 0, 0},   {1, 2, 3},        {-1, -7, 4},
                                      {17, -3, 0}, {-250, 999, -12}, {2047, -2048, 65535}};
    const std::uint32_t seeds[] = {0u, 73u, 8221u, 0xffffffffu};
    for (const auto& p : points) {
        for (std::uint32_t seed : seeds) {
            const SkyVec v{static_cast<double>(p[0]), static_cast<double>(p[1]),
                           static_cast<double>(p[2])};
            EXPECT_EQ(skyNoise(v, seed), lattice(p[0], p[1], p[2], seed))
                << p[0] << "," << p[1] << "," << p[2] << " seed " << seed;
        }
    }
}

TEST(SkyNoise, ContinuousAcrossCellsAndFlatAtLatticePoints) {
    const double eps = 1e-9;
    for (int axis = 0; axis < 3; ++axis) {
        for (int cell = -3; cell <= 3; ++cell) {
            // All three points start as copies and differ in one coordinate only, so a change in
            // the noise can come only from crossing the plane on the chosen axis.
            SkyVec below{0.37, -1.61, 2.83}, at = below, above = below;
            double* b = axis == 0 ? &below.x : axis == 1 ? &below.y : &below.z;
            double* a = axis == 0 ? &at.x : axis == 1 ? &at.y : &at.z;
            double* c = axis == 0 ? &above.x : axis == 1 ? &above.y : &above.z;
            *b = cell - eps;
            *a = cell;
            *c = cell + eps;
            const double vb = skyNoise(below, 11u);
            const double va = skyNoise(at, 11u);
            const double vc = skyNoise(above, 11u);
            EXPECT_NEAR(vb, va, 1e-9) << axis << " " << cell;
            EXPECT_NEAR(vc, va, 1e-9) << axis << " " << cell;
            // Smoothstep weights: no slope at the lattice planes.
            *c = cell + 1e-4;
            // Smoothstep rises as 3t^2 near zero, so a step of 1e-4 moves the value by at most
            // about 3e-8. Linear weights could move it by nearly 1e-4 and would fail here.
            EXPECT_NEAR(skyNoise(above, 11u), va, 1e-7) << axis << " " << cell;
        }
    }
}

TEST(SkyNoise, StaysInUnitRangeAndRepeats) {
    // Starting from the opposite ends lets the samples pull both bounds inwards. The later 0.2 and
    // 0.8 limits reject a field that stays in range merely by being nearly constant.
    double low = 1.0, high = 0.0;
    for (int i = 0; i < 5000; ++i) {
        const SkyVec p{i * 0.1371 - 300.0, std::sin(i * 0.7) * 40.0, i * -0.0913 + 12.0};
        const double v = skyNoise(p, 5u);
        EXPECT_EQ(v, skyNoise(p, 5u));
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_GE(low, 0.0);
    EXPECT_LT(high, 1.0);
    EXPECT_LT(low, 0.2);
    EXPECT_GT(high, 0.8);
    // The seed changes the field.
    EXPECT_NE(skyNoise(SkyVec{0.5, 0.5, 0.5}, 1u), skyNoise(SkyVec{0.5, 0.5, 0.5}, 2u));
}

// Converting NaN, infinity or 1e12 to a 32-bit integer is undefined in C++, so the noise has to
// deal with such coordinates before any cast. The test asks for a repeatable value in [0, 1), not
// for a particular one.
TEST(SkyNoise, UnrepresentableCoordinatesStayDefined) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const SkyVec odd[] = {{nan, 0.5, 0.5}, {inf, 0.5, 0.5}, {0.5, -inf, 0.5}, {0.5, 0.5, 1e12}};
    for (const SkyVec& p : odd) {
        const double v = skyNoise(p, 9u);
        // A NaN result fails this too, since both comparisons are false for NaN.
        EXPECT_TRUE(v >= 0.0 && v < 1.0);
        EXPECT_EQ(v, skyNoise(p, 9u));
    }
}

TEST(SkyFbm, StepAndOctaveWeights) {
    // Stepping from the origin removes the scaling and leaves the bare offsets. The z walk below
    // then exposes its factor of 2.03: 15.93 * 2.03 + 5.39 = 37.7279.
    const SkyVec s = skyFbmStep(SkyVec{0, 0, 0});
    EXPECT_EQ(s.x, 7.13);
    EXPECT_EQ(s.y, -3.71);
    EXPECT_EQ(s.z, 5.39);
    // The galaxy's arm noise walks its z through 15.93, 37.7279, 81.977637.
    const SkyVec z1 = skyFbmStep(SkyVec{0, 0, 15.93});
    EXPECT_NEAR(z1.z, 37.7279, 1e-12);
    EXPECT_NEAR(skyFbmStep(z1).z, 81.977637, 1e-12);

    const SkyVec q{0.31, -0.72, 1.4};
    const std::uint32_t seed = 73u;
    // A single octave is returned unscaled, and its noise seed is the sum of seed and key, here 73
    // + 701 = 774.
    EXPECT_EQ(skyFbm(q, seed, {701}), skyNoise(q, seed + 701u));
    const SkyVec q2 = skyFbmStep(q), q3 = skyFbmStep(q2), q4 = skyFbmStep(q3),
                 q5 = skyFbmStep(q4);
    const double n1 = skyNoise(q, seed + 701u), n2 = skyNoise(q2, seed + 9018u),
                 n3 = skyNoise(q3, seed + 17335u), n4 = skyNoise(q4, seed + 25652u),
                 n5 = skyNoise(q5, seed + 33969u);
    // Each octave weighs 0.53 times the one before: 1, 0.53, 0.2809, 0.148877, 0.07890481.
    // Dividing by the sum of the weights used, such as 1 + 0.53 + 0.2809 = 1.8109, keeps the
    // result in the range of the noise. The brackets fix the order of addition, because these
    // comparisons are exact and floating-point sums depend on order.
    EXPECT_EQ(skyFbm(q, seed, {701, 9018}), (n1 + 0.53 * n2) / 1.53);
    EXPECT_EQ(skyFbm(q, seed, {701, 9018, 17335}), ((n1 + 0.53 * n2) + 0.2809 * n3) / 1.8109);
    EXPECT_EQ(skyFbm(q, seed, {701, 9018, 17335, 25652}),
              (((n1 + 0.53 * n2) + 0.2809 * n3) + 0.148877 * n4) / 1.959777);
    EXPECT_EQ(skyFbm(q, seed, {701, 9018, 17335, 25652, 33969}),
              ((((n1 + 0.53 * n2) + 0.2809 * n3) + 0.148877 * n4) + 0.07890481 * n5) /
                  2.03868181);
    // Unsigned key addition wraps.
    EXPECT_EQ(skyFbm(q, 0xffffffffu, {2}), skyNoise(q, 1u));
}

TEST(SkyRamps, ClampSmoothAndGauss) {
    EXPECT_EQ(skyClamp01(-0.5), 0.0);
    EXPECT_EQ(skyClamp01(0.25), 0.25);
    EXPECT_EQ(skyClamp01(7.0), 1.0);
    EXPECT_EQ(skySmooth(-1.0), 0.0);
    EXPECT_EQ(skySmooth(0.0), 0.0);
    EXPECT_EQ(skySmooth(0.5), 0.5);
    EXPECT_EQ(skySmooth(1.0), 1.0);
    EXPECT_EQ(skySmooth(3.0), 1.0);
    // Spells out (3 - 2t) * t^2 at t = 0.25, which is 2.5 * 0.0625 = 0.15625. Together with the
    // clamped ends this pins the curve, which the symmetric midpoint alone would not.
    EXPECT_EQ(skySmooth(0.25), (3.0 - 0.5) * 0.0625);
    EXPECT_EQ(skyGauss(0.0), 1.0);
    EXPECT_NEAR(skyGauss(1.0), std::exp(-0.5), 1e-16);
    // The exponent is -x^2 / 2, so -2 gives exp(-2) and the sign of the input does not matter.
    EXPECT_NEAR(skyGauss(-2.0), std::exp(-2.0), 1e-16);
}

TEST(StellarColor, ReferenceConstantsAreThePlanckArguments) {
    // The divisor is a wavelength times the 6500 reference temperature, as in the exponent of
    // Planck's law: 610 * 6500 = 3965000, giving about 3.6287. A change to the reference
    // temperature changes all three quotients.
    EXPECT_EQ(14387768.0 / (610.0 * 6500.0), 3.6286930643127366);
    EXPECT_EQ(14387768.0 / (545.0 * 6500.0), 4.061472971065632);
    EXPECT_EQ(14387768.0 / (460.0 * 6500.0), 4.81196254180602);
}

TEST(StellarColor, ZeroVariationIsWhiteForEveryTemperature) {
    // White is sent through the same matrix type of conversion instead of being written as 1,
    // because float rounding in the matrix may leave a channel slightly off. That allows exact
    // comparison here, with the looser check against 1 below.
    const kelvra::V3 white = kelvra::apply(kelvra::kRec709ToRec2020, kelvra::V3{1, 1, 1});
    const double temperatures[] = {1000, 2500, 3300, 5000, 6500, 8000, 18000, 40000};
    for (double t : temperatures) {
        const kelvra::Pixel c = stellarColor(t, 0.0);
        EXPECT_EQ(c.r, white.r) << t;
        EXPECT_EQ(c.g, white.g) << t;
        EXPECT_EQ(c.b, white.b) << t;
        EXPECT_EQ(c.a, 1.0f) << t;
        EXPECT_NEAR(c.r, 1.0f, 1e-6f);
        EXPECT_NEAR(c.g, 1.0f, 1e-6f);
        EXPECT_NEAR(c.b, 1.0f, 1e-6f);
    }
}

TEST(StellarColor, ReferenceTemperatureIsWhiteForAnyVariation) {
    const double variations[] = {0.0, 0.3, 0.55, 1.0};
    for (double v : variations) {
        // At the reference temperature the tint itself is white, so scaling it by any variation
        // changes nothing beyond rounding.
        const kelvra::Pixel c = stellarColor(6500, v);
        EXPECT_NEAR(c.r, 1.0f, 1e-6f) << v;
        EXPECT_NEAR(c.g, 1.0f, 1e-6f) << v;
        EXPECT_NEAR(c.b, 1.0f, 1e-6f) << v;
        EXPECT_EQ(c.a, 1.0f);
    }
}

TEST(StellarColor, HueFollowsTemperatureAndLuminanceStaysOne) {
    const kelvra::Pixel cool = stellarColor(3300, 1.0);
    const kelvra::Pixel hot = stellarColor(18000, 1.0);
    EXPECT_GT(cool.r, cool.g);
    EXPECT_GT(cool.g, cool.b);
    EXPECT_GT(hot.b, hot.g);
    EXPECT_GT(hot.g, hot.r);
    const double temperatures[] = {2600, 3300, 4500, 6500, 9000, 18000};
    for (double t : temperatures) {
        for (double v : {0.25, 0.55, 1.0}) {
            const kelvra::Pixel c = stellarColor(t, v);
            // Variation moves the colour around white at constant luminance.
            const double y = 0.2627 * c.r + 0.6780 * c.g + 0.0593 * c.b;
            // The weights are the Rec. 2020 luminance coefficients and sum to 1, so white has
            // luminance 1 and a tint must raise some channels while lowering others.
            EXPECT_NEAR(y, 1.0, 2e-4) << t << " " << v;
            // Linear in the variation.
            const kelvra::Pixel full = stellarColor(t, 1.0);
            const kelvra::Pixel none = stellarColor(t, 0.0);
            // Linear means that a variation of 0.25 lands a quarter of the way from the white
            // result to the fully tinted one.
            EXPECT_NEAR(c.r, none.r + (full.r - none.r) * v, 1e-5);
            EXPECT_NEAR(c.b, none.b + (full.b - none.b) * v, 1e-5);
        }
    }
}

TEST(DustTransmission, NoDustTransmitsEverything) {
    const SkyScene scene = sceneWith({{"vespira_dust", 0.0}});
    for (const SkyVec& d : directions(400)) {
        const SkyVec g = skyGalactic(scene, d);
        // The y component of the galactic vector is the sine of the latitude, so b is in radians.
        // It relies on unit input, since asin returns NaN outside [-1, 1].
        const double b = std::asin(g.y);
        for (double c : {0.0, 0.4, 1.0}) {
            EXPECT_EQ(scene.dustTransmission(d, b, c, 1.0 - c), 1.0);
        }
    }
}

TEST(DustTransmission, DeeperDustDarkensAndStaysPositive) {
    const SkyScene light = sceneWith({{"vespira_dust", 0.4}});
    const SkyScene deep = sceneWith({{"vespira_dust", 1.5}});
    int darkened = 0;
    for (const SkyVec& d : directions(600)) {
        // One conversion serves both scenes because they differ only in the dust setting.
        const SkyVec g = skyGalactic(light, d);
        const double b = std::asin(g.y);
        const double t1 = light.dustTransmission(d, b, 0.7, 0.6);
        const double t2 = deep.dustTransmission(d, b, 0.7, 0.6);
        EXPECT_GT(t2, 0.0);
        EXPECT_LE(t1, 1.0);
        EXPECT_LE(t2, t1);
        // Counts directions that are visibly dimmed, since the inequalities above would also hold
        // if the dust had no effect anywhere.
        if (t1 < 0.9) ++darkened;
        // Far from the band the lanes vanish.
        if (std::fabs(b) > 1.2) {
            // The limit of 1.2 radians is about 69 degrees of latitude. Even the deeper scene must
            // lose less than a millionth of the light there.
            EXPECT_GT(t2, 0.999999);
        }
    }
    EXPECT_GT(darkened, 0);
}

TEST(PhotographicClouds, DensityInUnitRangeAndVaried) {
    const SkyScene scene = sceneWith({});
    double low = 1.0, high = 0.0;
    for (const SkyVec& d : directions(2000)) {
        const double c = scene.photographicCloudCoordinates(skyGalactic(scene, d));
        EXPECT_GE(c, 0.0);
        EXPECT_LE(c, 1.0);
        low = std::min(low, c);
        high = std::max(high, c);
    }
    EXPECT_LT(low, 0.2);
    EXPECT_GT(high, 0.8);
}

TEST(DustDepth, ZeroDustGivesZeroDepthInBothPhotographicModels) {
    for (double filaments : {0.0, 1.0}) {
        // Filaments are tried off and on because they add a second contribution to the measured
        // depth, and zero dust has to silence both.
        const SkyScene scene = sceneWith({{"vespira_dust", 0.0}, {"vespira_dust_filaments", filaments}});
        for (const SkyVec& d : directions(300)) {
            const SkyVec g = skyGalactic(scene, d);
            const double b = std::asin(g.y);
            EXPECT_EQ(scene.photographicDustCoordinates(g, b), 0.0);
            EXPECT_EQ(scene.measuredDustCoordinates(g, b), 0.0);
        }
    }
}

TEST(DustDepth, FilamentsMergeTheFlowingLanesByCubes) {
    const SkyScene with = sceneWith({{"vespira_dust_filaments", 1.0}});
    const SkyScene without = sceneWith({{"vespira_dust_filaments", 0.0}});
    double deepest = 0.0;
    for (const SkyVec& d : directions(1500)) {
        const SkyVec g = skyGalactic(with, d);
        const double b = std::asin(g.y);
        const double p6 = with.photographicDustCoordinates(g, b);
        // The scene with filaments off supplies the cloud part by itself, which the merged depth
        // is then compared against.
        const double clouds = without.measuredDustCoordinates(g, b);
        const double merged = with.measuredDustCoordinates(g, b);
        EXPECT_GE(p6, 0.0);
        EXPECT_GE(clouds, 0.0);
        // The cube root of the summed cubes favours the deeper part: depths 2 and 1 merge to
        // cbrt(9), about 2.08, instead of 3. The result is never below the larger input, apart
        // from rounding.
        EXPECT_NEAR(merged, std::cbrt(p6 * p6 * p6 + clouds * clouds * clouds),
                    1e-12 * (1.0 + merged));
        // Depths below about 1e-103 vanish when cubed.
        EXPECT_GE(merged, std::max(p6, clouds) * (1.0 - 1e-12) - 1e-100);
        deepest = std::max(deepest, merged);
    }
    // The band does hold dust at the default depth.
    EXPECT_GT(deepest, 0.5);
}

TEST(DustDepth, ScalesLinearlyWithTheDustSetting) {
    const SkyScene one = sceneWith({{"vespira_dust", 1.0}, {"vespira_dust_filaments", 0.0}});
    const SkyScene half = sceneWith({{"vespira_dust", 0.5}, {"vespira_dust_filaments", 0.0}});
    for (const SkyVec& d : directions(200)) {
        const SkyVec g = skyGalactic(one, d);
        const double b = std::asin(g.y);
        // Filaments are off in both scenes, so the measured depth here is the cloud part alone,
        // and halving the setting must halve each depth.
        EXPECT_NEAR(half.photographicDustCoordinates(g, b),
                    0.5 * one.photographicDustCoordinates(g, b), 1e-12);
        EXPECT_NEAR(half.measuredDustCoordinates(g, b), 0.5 * one.measuredDustCoordinates(g, b),
                    1e-12);
    }
}

TEST(PhotographicGalaxy, NoStrengthAddsNothing) {
    for (double type : {0.0, 1.0}) {
        const SkyScene scene = sceneWith({{"vespira_galaxy", 0.0}, {"vespira_galaxy_type", type}});
        for (const SkyVec& d : directions(300)) {
            // The galaxy adds to the colours it is given. Uneven starting values, one of them
            // negative, reveal an overwrite or a clamp that zeros would hide.
            double r = 0.25, g = -1.5, b = 3.0;
            scene.photographicGalaxy(d, r, g, b);
            EXPECT_EQ(r, 0.25);
            EXPECT_EQ(g, -1.5);
            EXPECT_EQ(b, 3.0);
        }
        double r = 1, g = 2, b = 3;
        scene.photographicGalaxy(scene.galaxyCentre, r, g, b);
        EXPECT_EQ(r, 1.0);
        EXPECT_EQ(g, 2.0);
        EXPECT_EQ(b, 3.0);
    }
}

TEST(PhotographicGalaxy, NothingFarFromTheCentre) {
    const SkyScene scene = sceneWith({{"vespira_galaxy", 3.0}, {"vespira_galaxy_size", 12.0}});
    for (const SkyVec& d : directions(1000)) {
        // Skips directions within about 78.46 degrees of the centre, where the cosine exceeds 0.2
        // and light is allowed.
        if (skyDot(scene.galaxyCentre, d) > 0.2) continue;
        double r = 0, g = 0, b = 0;
        scene.photographicGalaxy(d, r, g, b);
        EXPECT_EQ(r, 0.0);
        EXPECT_EQ(g, 0.0);
        EXPECT_EQ(b, 0.0);
    }
    // 78.46 degrees from the centre is already outside.
    const double a = 78.47 * 3.141592653589793 / 180.0;
    // Turns by angle a from the centre towards east, which gives a unit vector as long as the two
    // axes are perpendicular and of unit length. The cosine of 78.47 degrees is about 0.1999, just
    // past the 0.2 edge.
    const SkyVec d{std::sin(a) * scene.galaxyEast.x + std::cos(a) * scene.galaxyCentre.x,
                   std::sin(a) * scene.galaxyEast.y + std::cos(a) * scene.galaxyCentre.y,
                   std::sin(a) * scene.galaxyEast.z + std::cos(a) * scene.galaxyCentre.z};
    double r = 0, g = 0, b = 0;
    scene.photographicGalaxy(d, r, g, b);
    EXPECT_EQ(r + g + b, 0.0);
}

TEST(PhotographicGalaxy, BrightCoreFadingSmoothlyOutwards) {
    for (double type : {0.0, 1.0}) {
        const SkyScene scene = sceneWith({{"vespira_galaxy", 1.0}, {"vespira_galaxy_type", type}});
        // Infinity lets the sample at the centre pass the strict decrease check, after which each
        // sample must be dimmer than the last.
        double previous = std::numeric_limits<double>::infinity();
        for (double radii : {0.0, 0.5, 2.0, 6.0, 20.0}) {
            // Along the major axis (position angle applied in the tangent plane).
            const double a = radii * scene.galaxySize;
            const double c = std::cos(scene.galaxyRotation), s = std::sin(scene.galaxyRotation);
            // An offset of length tan(a) in the tangent plane becomes exactly the angle a from the
            // centre once the vector is normalised. This needs a below 90 degrees.
            const double e = std::tan(a) * c, n = std::tan(a) * s;
            SkyVec d{scene.galaxyCentre.x + e * scene.galaxyEast.x + n * scene.galaxyNorth.x,
                     scene.galaxyCentre.y + e * scene.galaxyEast.y + n * scene.galaxyNorth.y,
                     scene.galaxyCentre.z + e * scene.galaxyEast.z + n * scene.galaxyNorth.z};
            d = skyNormalised(d);
            double r = 0, g = 0, b = 0;
            scene.photographicGalaxy(d, r, g, b);
            EXPECT_GT(r, 0.0) << type << " " << radii;
            EXPECT_GT(g, 0.0);
            EXPECT_GT(b, 0.0);
            const double y = r + g + b;
            EXPECT_LT(y, previous) << type << " " << radii;
            previous = y;
            if (type == 1.0) {
                // Elliptical: one warm colour throughout.
                EXPECT_NEAR(g, 0.87 * r, 1e-15 + 1e-12 * r);
                EXPECT_NEAR(b, 0.76 * r, 1e-15 + 1e-12 * r);
            }
        }
    }
}

TEST(PhotographicGalaxy, LightScalesWithStrength) {
    const SkyScene one = sceneWith({{"vespira_galaxy", 1.0}});
    const SkyScene three = sceneWith({{"vespira_galaxy", 3.0}});
    // A point slightly off the centre is used for both scenes, which share the same centre because
    // only the strength differs.
    const SkyVec d = skyNormalised(SkyVec{one.galaxyCentre.x + 0.01, one.galaxyCentre.y - 0.02,
                                          one.galaxyCentre.z});
    double r1 = 0, g1 = 0, b1 = 0, r3 = 0, g3 = 0, b3 = 0;
    one.photographicGalaxy(d, r1, g1, b1);
    three.photographicGalaxy(d, r3, g3, b3);
    EXPECT_NEAR(r3, 3.0 * r1, 1e-12 * r3);
    EXPECT_NEAR(g3, 3.0 * g1, 1e-12 * g3);
    EXPECT_NEAR(b3, 3.0 * b1, 1e-12 * b3);
}

TEST(Scintillation, NoAmplitudeIsExactlyOne) {
    for (std::uint32_t h = 0; h < 200; ++h) {
        for (double t : {0.0, 1.5, 1e6}) {
            // The arguments are hash, time, speed, amplitude, exposure and direction. The second
            // call shows that a negative amplitude counts as none instead of inverting the
            // twinkle.
            EXPECT_EQ(scintillation(h * 2654435761u, t, 1.0, 0.0, 0.02, SkyVec{0, 0, 1}), 1.0);
            EXPECT_EQ(scintillation(h, t, 5.0, -0.3, 0.0, SkyVec{0, 1, 0}), 1.0);
        }
    }
}

TEST(Scintillation, FrozenSpeedIsConstantInTime) {
    const SkyVec d{0.6, 0.0, 0.8};
    for (std::uint32_t h : {1u, 77u, 123456789u, 0xfffffff0u}) {
        const double at0 = scintillation(h, 0.0, 0.0, 0.22, 0.02, d);
        for (double t : {0.04, 1.0, 3600.0, 1e9}) {
            EXPECT_EQ(scintillation(h, t, 0.0, 0.22, 0.02, d), at0);
        }
        // With no motion each component is sin(phase) * weight, undamped.
        const double weights[3] = {0.55, 0.3, 0.15};
        double sum = 0.0;
        // Rebuilds the three phases from keys h + 33, h + 1054 and h + 2075. The addition wraps,
        // so 0xfffffff0 + 33 becomes 17.
        std::uint32_t keyB = h + 33u;
        for (double w : weights) {
            sum += std::sin(static_cast<double>(hash32(keyB) >> 8) / 16777216.0 *
                            6.283185307179586) *
                   w;
            keyB += 1021u;
        }
        // The weights sum to 1, so the deviation cannot exceed 0.22 * 0.85 = 0.187. This direction
        // has y = 0, where no reduction for height applies.
        EXPECT_NEAR(at0, 1.0 + sum * 0.22 * 0.85, 1e-12);
    }
}

TEST(Scintillation, BoundedVaryingAndStrongerLowInTheSky) {
    const SkyVec overhead{0, 1, 0};
    const SkyVec horizon{1, 0, 0};
    int varied = 0;
    for (std::uint32_t h = 0; h < 100; ++h) {
        const std::uint32_t hash = h * 0x9e3779b9u;
        for (double t = 0.0; t < 10.0; t += 0.37) {
            const double low = scintillation(hash, t, 1.0, 0.5, 0.0, horizon);
            const double high = scintillation(hash, t, 1.0, 0.5, 0.0, overhead);
            // With amplitude 0.5 the deviation at the horizon is at most 0.425.
            EXPECT_LE(std::fabs(low - 1.0), 0.5 * 0.85 + 1e-12);
            // Where the twinkle passes close to 1 the ratio would divide by almost nothing, so
            // those samples are left out. Elsewhere the overhead deviation is 0.65 of the one at
            // the horizon.
            if (std::fabs(high - 1.0) > 1e-9) {
                EXPECT_NEAR((low - 1.0) / (high - 1.0), 1.0 / 0.65, 1e-9);
            }
            if (low != scintillation(hash, t + 0.2, 1.0, 0.5, 0.0, horizon)) ++varied;
        }
    }
    // The loops take about 2800 samples, 28 times for each of 100 hashes, so most of them must
    // change within 0.2 time units.
    EXPECT_GT(varied, 2000);
}

TEST(Scintillation, LongExposureDampsTheTwinkle) {
    const SkyVec d{0, 0, 1};
    double shortSpread = 0.0, longSpread = 0.0;
    for (std::uint32_t h = 0; h < 200; ++h) {
        for (double t = 0.0; t < 5.0; t += 0.5) {
            shortSpread += std::fabs(scintillation(h * 40503u, t, 2.0, 1.0, 0.0, d) - 1.0);
            // An exposure of 20 at speed 2 averages the sines over many cycles, so their
            // deviations largely cancel. Absolute values are summed so that opposite signs between
            // samples cannot cancel as well.
            longSpread += std::fabs(scintillation(h * 40503u, t, 2.0, 1.0, 20.0, d) - 1.0);
        }
    }
    EXPECT_LT(longSpread, shortSpread * 0.1);
    // A tiny shutter uses the series form and matches no averaging closely.
    EXPECT_NEAR(scintillation(5u, 2.0, 1.0, 1.0, 1e-9, d), scintillation(5u, 2.0, 1.0, 1.0, 0.0, d),
                1e-12);
}

}  // namespace
}  // namespace orvanta
