/*
 * Tests the small building blocks of the glass models one at a time, without rendering a frame:
 * wavelength taps, Fresnel reflection, the reading of facet and geometry settings, the drift path
 * and the border-aware pixel lookup. Most expectations are exact, because a change in the last bit
 * here would alter rendered frames; tolerances appear where a formula rounds. The lookup test
 * differs in kind: it holds no expected values but compares the inlined code with the plain
 * functions it must match bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "products/optical/prism_lookup.hpp"
#include "support/images.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Names just the settings under test, so whatever is left out takes the fallback of the function
// being called, such as position 0.7 and 0.5 in the drift test.
Settings only(const std::map<std::string, double>& values) {
    Settings s;
    for (const auto& [name, value] : values) s.values[name] = value;
    return s;
}

// A dispersion of exactly 1e-8 still counts as none, and so do negative values and NaN. The index
// lies below the refined floor on purpose, to show that the floor is skipped here.
TEST(GlassTaps, OneTapAtTheIndexItself) {
    for (double dispersion : {0.0, 1e-8, -1.0, kNaN}) {
        SCOPED_TRACE(dispersion);
        const optical::WavelengthTaps taps = optical::wavelengthTaps(1.0000001, dispersion, optical::kRefinedIorFloor);
        EXPECT_EQ(taps.count, 1);
        EXPECT_EQ(taps.ior[0], 1.0000001);  // no floor with one tap
        // Full weight in each channel, so the single tap passes colour through unscaled.
        EXPECT_EQ(taps.weight[0][0], 1.0);
        EXPECT_EQ(taps.weight[0][1], 1.0);
        EXPECT_EQ(taps.weight[0][2], 1.0);
    }
}

// Each tap's index is the glass index plus an offset times 0.012 times the dispersion, then raised
// to the floor. With 1.005 and 1.5 the scale is 0.018: tap 3 lands near 1.016 and stays, while
// taps 4 to 6 fall below 1.01 and are lifted to it.
TEST(GlassTaps, SevenTapsFlooredAndWeighted) {
    const optical::WavelengthTaps low = optical::wavelengthTaps(1.005, 1.5, optical::kRefinedIorFloor);
    ASSERT_EQ(low.count, 7);
    for (int i : {4, 5, 6}) EXPECT_EQ(low.ior[static_cast<std::size_t>(i)], 1.01) << i;
    EXPECT_NEAR(low.ior[3], 1.016, 1e-4);
    EXPECT_EQ(low.ior[3], 1.005 + 0.6112542861489598 * (0.012 * 1.5));
    // The solid's floor lets the same taps go lower.
    const optical::WavelengthTaps solid = optical::wavelengthTaps(1.005, 1.5, optical::kSolidIorFloor);
    // About 1.0023: under the refined floor of 1.01 but over the solid's 1.000001, so it stays as
    // computed, while tap 6 is still floored.
    EXPECT_EQ(solid.ior[5], 1.005 + -0.15044680548360345 * (0.012 * 1.5));
    EXPECT_EQ(solid.ior[6], 1.000001);
    // Just above the threshold of 1e-8, which must already switch to seven taps.
    const optical::WavelengthTaps just = optical::wavelengthTaps(1.52, 1.0000001e-8, optical::kSolidIorFloor);
    EXPECT_EQ(just.count, 7);
    // Taps 0 to 4 refract more than the glass index, 5 and 6 less; every
    // colour column sums to 1.
    const optical::WavelengthTaps def = optical::wavelengthTaps(1.52, 0.35, optical::kRefinedIorFloor);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(def.ior[static_cast<std::size_t>(i)] > 1.52, i <= 4) << i;
    for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int i = 0; i < 7; ++i) sum += def.weight[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)];
        EXPECT_NEAR(sum, 1.0, 1e-12) << c;
    }
    // The sums do not fix which tap weighs on which channel; these two entries pin that.
    EXPECT_EQ(def.weight[0][2], 0.30);
    EXPECT_EQ(def.weight[6][0], 0.43);
}

// The first argument is the cosine of the angle of incidence, the second the index of the glass
// for both directions; the Interface value says from which side the ray comes. At normal incidence
// and 1.5 that gives (0.5 / 2.5)^2 = 0.04.
TEST(GlassFresnel, Cases) {
    using optical::fresnel;
    using optical::Interface;
    // Normal incidence: ((n - 1) / (n + 1))^2 both ways.
    EXPECT_NEAR(fresnel(1.0, 1.5, Interface::Entering), 0.04, 1e-15);
    EXPECT_NEAR(fresnel(1.0, 1.5, Interface::Leaving), 0.04, 1e-15);
    // Grazing from air reflects everything; the cosine is clamped.
    EXPECT_NEAR(fresnel(0.0, 1.5, Interface::Entering), 1.0, 1e-15);
    // Cosines outside 0 to 1 must behave exactly like the nearer end.
    EXPECT_EQ(fresnel(-0.5, 1.5, Interface::Entering), fresnel(0.0, 1.5, Interface::Entering));
    EXPECT_EQ(fresnel(2.0, 1.5, Interface::Entering), fresnel(1.0, 1.5, Interface::Entering));
    // Inside beyond the critical angle (sin > 1 / n): total reflection.
    EXPECT_EQ(fresnel(std::cos(0.8), 1.5, Interface::Leaving), 1.0);
    // The critical angle for 1.5 is about 0.73 radians, so 0.8 lies beyond it and 0.6 short of it,
    // where part of the light still gets out.
    EXPECT_LT(fresnel(std::cos(0.6), 1.5, Interface::Leaving), 1.0);
    // Entering at 45 degrees into n = 1.5: the textbook 5.0%.
    EXPECT_NEAR(fresnel(std::sqrt(0.5), 1.5, Interface::Entering), 0.0503, 1e-4);
    // Index 1 reflects nothing.
    EXPECT_NEAR(fresnel(0.3, 1.0, Interface::Entering), 0.0, 1e-30);
}

// The limits are 3 and 12, with halves rounded up: 3.49 gives 3 and 3.5 gives 4. Clamping first
// keeps infinities and 1e300 away from the conversion to int, which is undefined for values that
// do not fit.
TEST(GlassSettings, FacetsClampedBeforeRounding) {
    const std::map<double, int> cases = {{0.0, 3},  {1.0, 3},   {2.6, 3},  {3.49, 3}, {3.5, 4},  {11.5, 12},
                                         {12.0, 12}, {13.0, 12}, {100.0, 12}, {kInf, 12}, {-kInf, 3}, {-1e300, 3}};
    for (const auto& [value, count] : cases) {
        EXPECT_EQ(optical::glassFacets(only({{"vitrane_facets", value}})), count) << value;
    }
    // NaN takes the fallback of 5, as a missing setting does, and not one of the limits.
    EXPECT_EQ(optical::glassFacets(only({{"vitrane_facets", kNaN}})), 5);
    EXPECT_EQ(optical::glassFacets(Settings{}), 5);
}

// The value is rounded before it is looked up, so 0.49 is still geometry 0, while 2.5 becomes 3
// and -0.5 becomes -1, both the Kaleidoscope.
TEST(GlassSettings, GeometriesOutsideTheTableAreTheKaleidoscope) {
    const std::map<double, int> cases = {{0.0, 0}, {0.49, 0}, {1.0, 1},  {2.0, 2},  {2.5, 3},   {3.0, 3},
                                         {4.0, 3}, {-1.0, 3}, {-0.5, 3}, {1e300, 3}, {-kInf, 3}, {kNaN, 0}};
    for (const auto& [value, geometry] : cases) {
        EXPECT_EQ(optical::glassGeometry(only({{"vitrane_geometry", value}})), geometry) << value;
    }
    EXPECT_EQ(optical::glassGeometry(Settings{}), 0);
}

TEST(GlassDrift, StaticWithoutDriftOrSpeedAndBoundedOtherwise) {
    const double pi = 3.141592653589793;
    // No drift: the given position and angle. No speed: a fixed point of the
    // path, the same at every time.
    for (double secs : {0.0, 3.7, -25536.0}) {
        for (bool production : {false, true}) {
            const optical::GlassDrift d = optical::glassDrift(only({{"vitrane_drift", 0.0}}), secs, production);
            // The fallback position and angle, the latter 22 degrees in radians. Exact equality
            // shows that zero drift adds nothing at all.
            EXPECT_EQ(d.x, 0.7);
            EXPECT_EQ(d.y, 0.5);
            EXPECT_EQ(d.angle, 22.0 * pi / 180.0);
            // Zero speed stops the clock but keeps the drift offset, so the result is compared
            // with the path at time 0 and not with the fallback position.
            const optical::GlassDrift still = optical::glassDrift(only({{"vitrane_speed", 0.0}}), secs, production);
            const optical::GlassDrift first = optical::glassDrift(only({{"vitrane_speed", 0.0}}), 0.0, false);
            EXPECT_EQ(still.x, first.x);
            EXPECT_EQ(still.y, first.y);
            EXPECT_EQ(still.angle, first.angle);
        }
    }
    // At drift 0.5 the position may stray 0.12 * 0.5 = 0.06 and the angle 6 degrees; the angle
    // gets a small allowance for converting from radians.
    const Settings s = only({{"vitrane_drift", 0.5}, {"vitrane_speed", 3.0}, {"vitrane_seed", 7.0}});
    double spreadX = 0.0;
    for (int i = 0; i < 2000; ++i) {
        const optical::GlassDrift d = optical::glassDrift(s, 0.37 * i, false);
        EXPECT_LE(std::fabs(d.x - 0.7), 0.12 * 0.5);
        EXPECT_LE(std::fabs(d.y - 0.5), 0.12 * 0.5);
        EXPECT_LE(std::fabs(d.angle * 180.0 / pi - 22.0), 12.0 * 0.5 + 1e-9);
        spreadX = std::max(spreadX, std::fabs(d.x - 0.7));
    }
    // Half the permitted 0.06, so a path that hardly moves cannot pass on the bounds alone.
    EXPECT_GT(spreadX, 0.03);  // it does move
    // Another seed, another path.
    const Settings other = only({{"vitrane_drift", 0.5}, {"vitrane_speed", 3.0}, {"vitrane_seed", 8.0}});
    EXPECT_NE(optical::glassDrift(s, 5.0, false).x, optical::glassDrift(other, 5.0, false).x);
}

// The inlined lookup keeps the bits of orvanta::sample and prismSample.
TEST(GlassLookup, SameBitsAsTheToolkitSampleAndPrismSample) {
    Image image = testing::mixedSource(13, 9);
    image.pixels[5].a = 2.0f;  // alpha above 1 is clamped per tap
    // A single column has no right-hand neighbour to interpolate with and nothing to mirror
    // across.
    const Image thin = testing::mixedSource(1, 4);
    // Chosen around the 13 x 9 image, whose last column is 12 and last row 8: on the edges, half a
    // pixel past them, far outside, negative zero and values that are not finite.
    const double positions[] = {-40.0, -3.0, -1.0, -0.5, -0.0, 0.0, 0.25, 1.5, 3.999, 6.0,
                                8.0,   8.5,  11.75, 12.0, 12.5, 20.0, kNaN, kInf, -kInf};
    // Components outside 0 to 1 reveal any clamping of the fallback pixel.
    const kelvra::Pixel unrefracted{0.3f, -0.2f, 4.0f, 0.6f};
    // The cast gives both list entries one pointer type; image is not const and thin is.
    for (const Image* img : {static_cast<const Image*>(&image), &thin}) {
        for (double x : positions) {
            for (double y : positions) {
                SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
                EXPECT_TRUE(testing::samePixel(optical::clampedSample(*img, x, y), sample(*img, x, y, true)));
                // 3 and -1 lie outside the policies 0 to 2 and must still match prismSample.
                for (int policy : {0, 1, 2, 3, -1}) {
                    EXPECT_TRUE(testing::samePixel(optical::prismLookup(*img, x, y, policy, unrefracted),
                                                   optical::prismSample(*img, x, y, policy, unrefracted)))
                        << policy;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
