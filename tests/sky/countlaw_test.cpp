#include "products/sky/countlaw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvanta {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Flux of the 0.01-magnitude step k beyond magnitude 11.
double stepFlux(int k) {
    const double m = k * 0.01 + 11.0;
    return std::pow(10.0, (m + 0.005) * -0.4) * (starCount(m + 0.01) - starCount(m));
}

double runningFlux(int steps) {
    double sum = 0.0;
    for (int k = 0; k < steps; ++k) sum += stepFlux(k);
    return sum;
}

TEST(StarCount, LawAtItsReferencePoints) {
    EXPECT_NEAR(starCount(11.0), kSkyCountAt11, 1e-12 * kSkyCountAt11);
    EXPECT_NEAR(starCount(0.0), std::pow(10.0, 0.52), 1e-15);
    // Brighter stars are rarer.
    EXPECT_LT(starCount(5.0), starCount(6.0));
    EXPECT_LT(starCount(6.0), starCount(11.0));
}

TEST(StarCount, MagnitudeInvertsTheLaw) {
    for (double m : {-1.5, 0.0, 3.2, 11.0, 12.64, 16.5, 25.0, 32.0}) {
        EXPECT_NEAR(starCountMagnitude(starCount(m)), m, 1e-9) << m;
    }
    EXPECT_NEAR(starCountMagnitude(kSkyCountAt11), 11.0, 1e-12);
}

TEST(StarCount, CountsBeyondThePeakHaveNoMagnitude) {
    // The law peaks near magnitude 42.5 with about 3.6e12 stars.
    for (double count : {4e12, 1e13, 1e300, kInf}) {
        const double m = starCountMagnitude(count);
        EXPECT_FALSE(std::isnan(m)) << count;
        EXPECT_EQ(m, kInf) << count;
    }
}

TEST(CrowdingMagnitude, NoDensityIsMagnitude11) {
    EXPECT_EQ(crowdingMagnitude(1000.0, 0.0, 1.5), 11.0);
    EXPECT_EQ(crowdingMagnitude(1000.0, -0.2, 1.5), 11.0);
}

TEST(CrowdingMagnitude, ReachesTheCountOfOneStarPerCrowdingArea) {
    // An excess of N(12) - N(11) stars is reached at magnitude 12.
    const double excess = starCount(12.0) - kSkyCountAt11;
    const double density = 0.4, scale = 1.5;
    const double psf = excess * density * scale;
    EXPECT_NEAR(crowdingMagnitude(psf, density, scale), 12.0, 1e-9);
    // Sparser stars crowd later, at a fainter magnitude.
    EXPECT_GT(crowdingMagnitude(psf, density * 0.1, scale), 12.0);
}

TEST(CrowdingMagnitude, ExcessBeyondTheLawMeansNoCrowding) {
    // Lens depth with a tiny population: the square root's argument would be
    // negative. The share magnitude is then the resolved population's limit.
    const double magLimit = 12.64;
    const double mc = crowdingMagnitude(1e9, 1e-9, 1.5 * 1e-6 / 0.8);
    EXPECT_EQ(mc, kInf);
    const double a = std::min(mc, magLimit);
    EXPECT_EQ(a, magLimit);
    const double share = resolvedShare(a);
    EXPECT_FALSE(std::isnan(share));
    EXPECT_GT(share, 0.0);
    EXPECT_LT(share, 1.0);
}

TEST(FaintLight, TotalOfTheFaintStars) {
    const double total = faintLight();
    EXPECT_NEAR(total, 254.395, 1e-3);
    EXPECT_NEAR(total, runningFlux(2100), 1e-12 * total);
    EXPECT_EQ(faintLight(), total);
    EXPECT_EQ(faintLight(), total);
}

TEST(ResolvedShare, ZeroAtAndBelowMagnitude11) {
    for (double m : {11.0, 10.999, 5.0, -1.5, -1e300, -kInf}) {
        EXPECT_EQ(resolvedShare(m), 0.0) << m;
    }
}

TEST(ResolvedShare, JustBelowOneFromMagnitude32Up) {
    const double top = resolvedShare(32.0);
    // 0.999 * table[2100] + 0.001 * table[2099], table[2100] = 1.
    const double table2099 = runningFlux(2099) / faintLight();
    EXPECT_NEAR(top, 0.999 + 0.001 * table2099, 1e-12);
    EXPECT_LT(top, 1.0);
    EXPECT_GT(top, 0.999999);
    for (double m : {32.5, 100.0, 1e300, kInf}) {
        EXPECT_EQ(resolvedShare(m), top) << m;
    }
}

TEST(ResolvedShare, InterpolatesTheCumulativeTable) {
    const double total = faintLight();
    // Halfway into the first step.
    EXPECT_NEAR(resolvedShare(11.005), 0.5 * stepFlux(0) / total, 1e-9 * stepFlux(0) / total);
    // On table points it is the running share.
    for (int k : {1, 37, 100, 550, 1234, 2000}) {
        const double m = 11.0 + k * 0.01;
        EXPECT_NEAR(resolvedShare(m), runningFlux(k) / total, 1e-9) << k;
    }
}

TEST(ResolvedShare, MonotonicBetween11And32) {
    double previous = 0.0;
    for (double m = 11.0; m <= 32.5; m += 0.0037) {
        const double s = resolvedShare(m);
        EXPECT_GE(s, previous) << m;
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 1.0);
        previous = s;
    }
    // Most of the faint flux comes from stars not far beyond magnitude 11.
    EXPECT_GT(resolvedShare(16.5), 0.3);
    EXPECT_LT(resolvedShare(12.0), resolvedShare(16.5));
}

TEST(ResolvedShare, NaNMagnitudeResolvesNothing) {
    EXPECT_EQ(resolvedShare(std::numeric_limits<double>::quiet_NaN()), 0.0);
}

}  // namespace
}  // namespace orvanta
