/*
 * Tests erf() for accuracy and exact special values, then holds erfLanes() to the same bits. The
 * accuracy tests pass each scalar result to a Worst, which keeps the largest ulpError(), and
 * expectWithinAnUlp() fails the test if that reaches one ulp. The ErfLanes tests measure no error
 * of their own: erf() is their reference, so their accuracy rests on the scalar tests. SetUp
 * selects the lane level under test and TearDown puts the earlier one back; levels above the
 * processor's are skipped.
 */
#include "kelvra/erf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelvra/erf_table.hpp"

namespace kelvra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Results are compared as bit patterns because == calls +0 and -0 equal and two NaNs different.
std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double fromBits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The error of got in units in the last place of the double nearest the
// true value (long double's erfl, 11 bits finer than a double).
double ulpError(double got, double x) {
    const long double exact = std::erf(static_cast<long double>(x));
    const long double magnitude = std::fabs(exact);
    int exponent = 0;
    std::frexp(magnitude, &exponent);  // magnitude in [2^(exponent-1), 2^exponent)
    // erf(0.5) is about 0.52, so exponent is 0 and the unit 2^-53. The floor of -1074 holds for
    // results below 2^-1022, where the spacing of doubles stops shrinking.
    const long double ulp = std::ldexp(1.0L, std::max(exponent - 53, -1074));
    return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / ulp);
}

// The raster's arguments are (pixel edge - centre) / (sigma * sqrt 2) with
// sigma at least 1e-5 and the edges within 5 sigma + 2 pixels of the
// centre: never beyond 5 / sqrt 2 + sqrt 2 / 1e-5.
constexpr double kRasterMost = 3.5355339059327378 + 141421.35623730952;

// A running maximum over a whole loop, so a bad sweep gives one failure, not thousands. Only a
// strictly greater error replaces the record, so at is the first argument that reached it.
struct Worst {
    double ulps = 0.0;
    double at = 0.0;
    void take(double got, double x) {
        const double e = ulpError(got, x);
        if (e > ulps) {
            ulps = e;
            at = x;
        }
    }
};

// Below one ulp, the result is one of the two doubles around the true value. The figure is printed
// on a pass too.
void expectWithinAnUlp(const Worst& w, const char* where) {
    EXPECT_LT(w.ulps, 1.0) << where << ": at " << w.at;
    std::printf("%s: largest error %.4f ulp at %.17g\n", where, w.ulps, w.at);
}

TEST(Erf, WithinAnUlpOnADenseSweepOfTheCoverageDomain) {
    // Steps of 2^-16 over [0, 6.5]: every interval of the table and the
    // small-argument polynomial, thousands of points each; the negative
    // arguments give the same bits negated, so the same errors.
    Worst w;
    // 425984 steps, and 425984 / 65536 = 6.5. k stays below 2^19, so each x is exact.
    const int steps = 6 * 65536 + 32768;
    for (int k = 0; k <= steps; ++k) {
        const double x = std::ldexp(static_cast<double>(k), -16);
        const double got = erf(x);
        w.take(got, x);
        // At k = 0 this also requires erf(-0.0) to be -0.0.
        ASSERT_EQ(bits(erf(-x)), bits(-got)) << x;
    }
    expectWithinAnUlp(w, "sweep");
}

TEST(Erf, WithinAnUlpAtEveryJoinOfThePieces) {
    // A few ulps either side of each interval edge, of the end of the small
    // polynomial and of the saturation point.
    std::vector<double> joins;
    // kLast + 1 is the upper edge of the last interval.
    for (int i = erf_table::kFirst; i <= erf_table::kLast + 1; ++i) {
        joins.push_back(static_cast<double>(i) / erf_table::kSteps);
    }
    joins.push_back(erf_table::kSmallEnd);
    joins.push_back(erf_table::kSaturation);
    Worst w;
    for (const double join : joins) {
        double x = join;
        // Go 64 doubles down, then test 128 on the way up: 64 below the join, the join itself and
        // 63 above it.
        for (int k = 0; k < 64; ++k) x = std::nextafter(x, 0.0);
        for (int k = 0; k < 128; ++k, x = std::nextafter(x, kInf)) w.take(erf(x), x);
    }
    expectWithinAnUlp(w, "joins");
}

TEST(Erf, WithinAnUlpAtRandomPoints) {
    std::mt19937_64 random(20240530u);
    Worst uniform;
    std::uniform_real_distribution<double> inDomain(-6.5, 6.5);
    for (int k = 0; k < 200000; ++k) {
        const double x = inDomain(random);
        uniform.take(erf(x), x);
    }
    expectWithinAnUlp(uniform, "uniform on [-6.5, 6.5]");
    // Any finite double: random sign, exponent and mantissa.
    Worst any;
    std::uniform_int_distribution<std::uint64_t> pattern;
    for (int k = 0; k < 200000; ++k) {
        // The mask clears the top exponent bit and keeps the sign. Half of all raw patterns have a
        // magnitude of 2 or more, so this puts more points where erf still varies.
        const double x = fromBits(pattern(random) & 0xbfffffffffffffffull);  // |x| < 2
        const double y = fromBits(pattern(random));
        if (std::isfinite(x)) any.take(erf(x), x);
        if (std::isfinite(y)) any.take(erf(y), y);
    }
    expectWithinAnUlp(any, "random bit patterns");
}

TEST(Erf, WithinAnUlpOnTheTailsAndOneFromTheSaturationPoint) {
    Worst w;
    for (double x = 4.0; x < erf_table::kSaturation; x += 1.0 / 4096.0) w.take(erf(x), x);
    expectWithinAnUlp(w, "tail below saturation");
    // From the saturation point, over every argument the raster passes and
    // far beyond, exactly +-1.
    for (double x = erf_table::kSaturation; x < 4.0 * kRasterMost; x = x * 1.001 + 1e-9) {
        // The loop's x grows by a thousandth each time, so it gets to 4 * kRasterMost, about
        // 565,700, in thousands of steps rather than millions.
        ASSERT_EQ(erf(x), 1.0) << x;
        ASSERT_EQ(erf(-x), -1.0) << x;
    }
}

TEST(Erf, SpecialValues) {
    struct Case {
        const char* what;
        double x;
        double expected;
    };
    // erf(5.9) is about 1 - 7.2e-17, nearer to 1 - 2^-53 (1.1e-16 below 1) than to 1, so it must
    // not round up to 1.
    const double nextBelow1 = std::nextafter(1.0, 0.0);
    const Case cases[] = {
        {"+0", 0.0, 0.0},
        {"-0", -0.0, -0.0},
        {"+inf", kInf, 1.0},
        {"-inf", -kInf, -1.0},
        // 2/sqrt(pi) = 1.128...: the smallest subnormals round to 1, 2, 3 and
        // 5 of the smallest (1.128, 2.257, 3.385, 4.514 of it).
        {"smallest subnormal", kTiny, kTiny},
        {"two smallest", 2 * kTiny, 2 * kTiny},
        {"three smallest", 3 * kTiny, 3 * kTiny},
        {"four smallest", 4 * kTiny, 5 * kTiny},
        {"minus smallest", -kTiny, -kTiny},
        {"saturation point", erf_table::kSaturation, 1.0},
        {"minus saturation point", -erf_table::kSaturation, -1.0},
        {"largest raster argument", kRasterMost, 1.0},
        {"largest negative raster argument", -kRasterMost, -1.0},
        {"largest double", std::numeric_limits<double>::max(), 1.0},
        {"most negative double", std::numeric_limits<double>::lowest(), -1.0},
        {"the table's last interval", 5.9, nextBelow1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(erf(c.x)), bits(c.expected)) << c.what;
        double lanes = 0.0;
        // A count of one is less than a full SSE2 or AVX2 vector of doubles.
        erfLanes(&c.x, &lanes, 1);
        EXPECT_EQ(bits(lanes), bits(c.expected)) << c.what << " (lanes)";
    }
    for (const double nan : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::signaling_NaN()}) {
        EXPECT_TRUE(std::isnan(erf(nan)));
    }
}

// Every lane path the processor has against erf() on the same inputs.
class ErfLanes : public ::testing::TestWithParam<int> {
protected:
    // A skip returns before was_ is set, yet TearDown still runs. Its own level check keeps it
    // from restoring a level that was never saved.
    void SetUp() override {
        if (GetParam() > erf_detail::supportedErfLevel()) GTEST_SKIP() << "not on this processor";
        was_ = erf_detail::setErfLevel(GetParam());
    }
    void TearDown() override {
        if (GetParam() <= erf_detail::supportedErfLevel()) erf_detail::setErfLevel(was_);
    }

private:
    int was_ = 0;
};

void expectSameBits(const std::vector<double>& in, const char* what) {
    // 7.0 lies outside erf's range of [-1, 1], so an element left unwritten cannot match.
    std::vector<double> out(in.size(), 7.0);
    erfLanes(in.data(), out.data(), in.size());
    for (std::size_t k = 0; k < in.size(); ++k) {
        // ASSERT leaves only this helper; the calling test goes on to its next batch.
        ASSERT_EQ(bits(out[k]), bits(erf(in[k]))) << what << " value " << k << " = " << in[k];
    }
}

TEST_P(ErfLanes, GiveTheScalarBitsOnTheSweep) {
    std::vector<double> in;
    // Steps of 2^-14 over [-7, 7], with 1e-9 added to move the points off the grid.
    for (int k = -7 * 16384; k <= 7 * 16384; ++k) in.push_back(std::ldexp(static_cast<double>(k), -14) + 1e-9);
    expectSameBits(in, "sweep");
    std::mt19937_64 random(7u);
    std::uniform_int_distribution<std::uint64_t> pattern;
    std::vector<double> any;
    for (int k = 0; k < 100000; ++k) any.push_back(fromBits(pattern(random)));
    expectSameBits(any, "bit patterns");
}

TEST_P(ErfLanes, GiveTheScalarBitsForAnyLengthOffsetAndMixOfValues) {
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> mix = {
        0.3,  -0.0, kInf, 2.75,   qnan, -5.95, kTiny, 0.0,   -kInf, std::numeric_limits<double>::signaling_NaN(),
        -0.49, 0.5, 6.0,  -qnan, 1e-300, 5.9, -2.0, kRasterMost, fromBits(0x7ff8dead00000001ull), -1.25};
    // Each offset shifts the values to other lanes, and n runs from 0 to all that remain, so full
    // vectors and leftovers of each size occur.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t n = 0; offset + n <= mix.size(); ++n) {
            const std::vector<double> in(mix.begin() + static_cast<std::ptrdiff_t>(offset),
                                         mix.begin() + static_cast<std::ptrdiff_t>(offset + n));
            // Unaligned and past-the-end neighbours untouched.
            std::vector<double> buffer(n + 3, 9.0);
            // Results go to buffer[1] through buffer[n]. The 9.0 on either side is no possible
            // result, so a stray write shows, also for n = 0.
            erfLanes(in.data(), buffer.data() + 1, n);
            EXPECT_EQ(buffer[0], 9.0);
            EXPECT_EQ(buffer[n + 1], 9.0);
            for (std::size_t k = 0; k < n; ++k) {
                ASSERT_EQ(bits(buffer[k + 1]), bits(erf(in[k]))) << "offset " << offset << " n " << n << " k " << k;
            }
        }
    }
}

TEST_P(ErfLanes, MayWriteOverTheirInput) {
    std::vector<double> values = {-3.0, -0.25, 0.0, 0.75, 1.5, 4.5, 7.0};
    // The call overwrites values, so the expected results need this copy. Seven elements fill
    // neither two nor four lanes evenly.
    const std::vector<double> in = values;
    erfLanes(values.data(), values.data(), values.size());
    for (std::size_t k = 0; k < in.size(); ++k) EXPECT_EQ(bits(values[k]), bits(erf(in[k])));
}

INSTANTIATE_TEST_SUITE_P(Levels, ErfLanes, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("Sse2") : std::string("Avx2");
                         });

}  // namespace
}  // namespace kelvra
