/*
 * Checks the numeric and sampling building blocks of the optical effects: integer conversion, time
 * wrapping, aspect limits, lattice noise, normal-map lighting, prism border policies and
 * scratch-memory limits. The expected values are worked out independently in the tests, often as
 * exact doubles, so a change in rounding or evaluation order can fail a test even when the picture
 * looks the same. Inputs come from small synthetic images and requests made by the testing
 * helpers. Refusals are checked by exception type, and in several tests by the exact message as
 * well. The tests share only constants and the columns helper, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "optical_fixture.hpp"
#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"

namespace orvanta {
namespace {

using testing::attempt;
using testing::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// These four messages are compared character for character through EXPECT_STREQ, so rewording one
// in the library means changing it here too.
const char* const kTime = "Invalid optical time or frame rate";
const char* const kOverflow = "Optical time overflow";
const char* const kGeometry = "Invalid optical image geometry";
const char* const kRange = "Optical frame aspect exceeds supported 1:10000 to 10000:1 range";

// ------------------------------------------------------------------ conversion

TEST(OpticalInteger, NaNToZeroAndClampedToTheTarget) {
    using optical::toInteger;
    EXPECT_EQ(toInteger<std::int32_t>(kNaN), 0);
    EXPECT_EQ(toInteger<std::int64_t>(kNaN), 0);
    EXPECT_EQ(toInteger<std::uint32_t>(kNaN), 0u);
    EXPECT_EQ(toInteger<std::int32_t>(kInf), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(toInteger<std::int32_t>(-kInf), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(toInteger<std::int32_t>(1e300), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(toInteger<std::int32_t>(-1e300), std::numeric_limits<std::int32_t>::min());
    // 2147483648.0 is 2^31, one past the largest int32. An unchecked cast of it would be undefined
    // behaviour, so the clamp has to come before the cast.
    EXPECT_EQ(toInteger<std::int32_t>(2147483648.0), std::numeric_limits<std::int32_t>::max());
    // Still inside the range, so this value is truncated to 2147483646 and not pulled up to the
    // maximum.
    EXPECT_EQ(toInteger<std::int32_t>(2147483646.75), 2147483646);
    EXPECT_EQ(toInteger<std::int32_t>(-2147483649.0), std::numeric_limits<std::int32_t>::min());
    // The int64 maximum, 2^63 - 1, has no exact double; converted to double it becomes 2^63. A
    // bound check written as "greater than max" would therefore let this input through to an
    // overflowing cast.
    EXPECT_EQ(toInteger<std::int64_t>(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(toInteger<std::int64_t>(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    // The literal is 2^53 + 1, which a double cannot hold. It has already become 2^53 before the
    // call, hence the even result.
    EXPECT_EQ(toInteger<std::int64_t>(9007199254740993.0), 9007199254740992);
    EXPECT_EQ(toInteger<std::uint32_t>(-5.0), 0u);
    EXPECT_EQ(toInteger<std::uint32_t>(4294967295.5), 4294967295u);
    // Truncation goes toward zero, so -0.9 gives 0 where floor would give -1.
    EXPECT_EQ(toInteger<std::int32_t>(-0.9), 0);
    EXPECT_EQ(toInteger<std::int32_t>(7.9), 7);
    // Rounding is lround's: halves away from zero.
    EXPECT_EQ(optical::rounded<int>(2.5), 3);
    EXPECT_EQ(optical::rounded<int>(-2.5), -3);
    EXPECT_EQ(optical::rounded<int>(-0.49), 0);
    EXPECT_EQ(optical::rounded<int>(kNaN), 0);
}

// ------------------------------------------------------------------ seconds

TEST(OpticalSeconds, WrapsAndRefuses) {
    // One row of the table. A null message means the call must return expected; otherwise expected
    // is ignored and the call must throw with that text.
    struct Case {
        const char* what;
        double time;
        double rate;
        bool production;
        double expected;
        const char* message;  // nullptr: returns `expected`
    };
    // Time counts frames, so 786432 / 24 is 32768 s. The quotient is wrapped to the nearest
    // multiple of 65536 s, or of 2^40 s in production. Ties go to the even multiple: 32768 is half
    // a period and stays, while 98304 is one and a half periods, loses two of them and becomes
    // -32768. 40000 s is past the half and becomes 40000 - 65536 = -25536, yet production leaves
    // it alone. The overflow rows have finite inputs, but 1e308 / 1e-10 exceeds the double range.
    const std::vector<Case> cases = {
        {"time 0", 0, 24, false, 0, nullptr},
        {"exactly half the period", 786432, 24, false, 32768, nullptr},
        {"one frame later", 786433, 24, false, 786433.0 / 24.0 - 65536.0, nullptr},
        {"98,304 s", 98304.0 * 24.0, 24, false, -32768, nullptr},
        {"40,000 s", 40000.0 * 24.0, 24, false, -25536, nullptr},
        {"40,000 s production", 40000.0 * 24.0, 24, true, 40000, nullptr},
        {"2^40 wrap", 1099511627776.0 * 0.75 * 24.0, 24, true, -1099511627776.0 * 0.25, nullptr},
        {"negative time", -48, 24, false, -2, nullptr},
        {"subnormal rate at time 0", 0, 5e-324, false, 0, nullptr},
        {"rate 0", 1, 0, false, 0, kTime},
        {"rate -1", 1, -1, false, 0, kTime},
        {"rate infinite", 1, kInf, false, 0, kTime},
        {"rate NaN", 1, kNaN, true, 0, kTime},
        {"NaN time", kNaN, 24, false, 0, kTime},
        {"infinite time", -kInf, 24, true, 0, kTime},
        {"quotient overflows", 1e308, 1e-10, false, 0, kOverflow},
        {"quotient overflows production", 1e308, 1e-10, true, 0, kOverflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source = testing::mixedSource(4, 3);
        const Request r = testing::requestFor(source, c.time, c.rate);
        if (c.message == nullptr) {
            // Exact equality is intended: the wrap must add no rounding error beyond that of the
            // division.
            EXPECT_EQ(optical::seconds(r, c.production), c.expected);
        } else {
            try {
                optical::seconds(r, c.production);
                // ADD_FAILURE records the failure without throwing, so the catch below cannot
                // swallow it. An exception of another type escapes the handler and fails the test
                // as well.
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// ------------------------------------------------------------------ aspect

TEST(OpticalAspect, DisplayAspectAndItsLimits) {
    struct Case {
        const char* what;
        int width;
        int height;
        double scaleX;
        double scaleY;
        double pixelAspect;
        double expected;
        const char* message;
    };
    // The aspect is width * pixelAspect * scaleY over height * scaleX, so the proxy row gives 1920
    // / 540, about 3.556. Both limits are inclusive: 10000 passes, while 2 * 5001 = 10002 and 1 /
    // 20000 are refused. Zero, negative or non-finite inputs are geometry errors. The overflowing
    // row has valid inputs and fails only in the result, so it must report the range message.
    const std::vector<Case> cases = {
        {"1920 x 1080", 1920, 1080, 1, 1, 1, 16.0 / 9.0, nullptr},
        {"anamorphic proxy", 960, 1080, 0.5, 1, 2, (960.0 * 2.0 * 1.0) / (1080.0 * 0.5), nullptr},
        {"exactly 10000", 10000, 1, 1, 1, 1, 10000, nullptr},
        {"exactly 1:10000", 1, 10000, 1, 1, 1, 0.0001, nullptr},
        {"1 x 20,000", 1, 20000, 1, 1, 1, 0, kRange},
        {"above 10000 through the pixel aspect", 2, 1, 1, 1, 5001, 0, kRange},
        {"overflowing", 4, 4, 1e-300, 1e300, 1e300, 0, kRange},
        {"zero scale x", 4, 4, 0, 1, 1, 0, kGeometry},
        {"zero scale y", 4, 4, 1, 0, 1, 0, kGeometry},
        {"negative pixel aspect", 4, 4, 1, 1, -1, 0, kGeometry},
        {"NaN scale", 4, 4, kNaN, 1, 1, 0, kGeometry},
        {"infinite pixel aspect", 4, 4, 1, 1, kInf, 0, kGeometry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source(c.width, c.height, kelvra::Pixel{0.1f, 0.1f, 0.1f, 1.0f});
        Request r = testing::requestFor(source);
        r.renderScaleX = c.scaleX;
        r.renderScaleY = c.scaleY;
        r.pixelAspect = c.pixelAspect;
        if (c.message == nullptr) {
            EXPECT_EQ(optical::aspect(r), c.expected);
        } else {
            try {
                optical::aspect(r);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

// ------------------------------------------------------------------ noises

TEST(OpticalNoise, LatticeValuesAtIntegersInRange) {
    for (std::uint32_t seed : {0u, 11u, 0xFFFFFFFFu}) {
        // The outer values, -524288 and 524287, are the first and last integers of one 2^20 period
        // centred on zero.
        for (double k : {-524288.0, -5.0, -1.0, 0.0, 1.0, 7.0, 524287.0}) {
            // The cast goes through int32 because converting a negative double straight to an
            // unsigned type is undefined. This way -1 becomes 4294967295, the index the noise must
            // use for that lattice point.
            const auto n = static_cast<std::uint32_t>(static_cast<std::int32_t>(k));
            // At an integer the fraction is 0 and the upper neighbour has no weight, so the result
            // must equal the lattice value exactly.
            EXPECT_EQ(optical::smoothNoise(k, seed), optical::latticeValue(n, seed)) << k;
            EXPECT_EQ(optical::productionNoise(k, seed), optical::latticeValue(n, seed)) << k;
        }
        for (std::uint32_t k = 0; k < 4096; ++k) {
            // The product wraps modulo 2^32, and since the multiplier is odd the 4096 indices stay
            // distinct while spreading over the whole 32-bit range.
            const double v = optical::latticeValue(k * 2654435761u, seed);
            EXPECT_GE(v, -1.0);
            EXPECT_LT(v, 1.0);
        }
    }
    // Index 0 hashes the seed alone: h = seed, mixed, folded.
    std::uint32_t h = 11u;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    // The fold XORs a 24-bit value with an 8-bit one, so it stays below 2^24 and is exact in a
    // double. The result runs from -1 to 1 - 2^-23, which is why the upper bound above is strict.
    EXPECT_EQ(optical::latticeValue(0, 11), static_cast<double>((h >> 8) ^ (h >> 24)) / 16777216.0 * 2.0 - 1.0);
}

// The smoothstep weight has zero slope at lattice points, so a step of 1e-7 moves the value by
// less than 1e-13. Linear interpolation could move it by up to 2e-7 and would break the 1e-9
// tolerance.
TEST(OpticalNoise, ContinuousAcrossEveryLatticePoint) {
    for (double k : {-3.0, -1.0, 0.0, 1.0, 2.0, 1000.0}) {
        const double at = optical::smoothNoise(k, 5);
        EXPECT_NEAR(optical::smoothNoise(k - 1e-7, 5), at, 1e-9) << k;
        EXPECT_NEAR(optical::smoothNoise(k + 1e-7, 5), at, 1e-9) << k;
        EXPECT_NEAR(optical::productionNoise(k - 1e-7, 5), at, 1e-9) << k;
    }
}

// Truncating -0.25 would pick cell 0 with a fraction of -0.25. Floor picks cell -1 with a fraction
// of 0.75, which keeps the noise continuous through zero.
TEST(OpticalNoise, FloorForNegativeCoordinates) {
    // -0.25 lies between lattice points -1 and 0, three quarters of the way.
    const double s = 0.75 * 0.75 * (3.0 - 2.0 * 0.75);
    // Here s is 0.5625 * 1.5 = 0.84375, so lattice point -1 contributes 0.15625 and point 0 the
    // rest. The order of operations matters because the comparisons are exact.
    const double expected = optical::latticeValue(static_cast<std::uint32_t>(-1), 9) * (1.0 - s) +
                            optical::latticeValue(0, 9) * s;
    EXPECT_EQ(optical::smoothNoise(-0.25, 9), expected);
    EXPECT_EQ(optical::productionNoise(-0.25, 9), expected);
}

// smoothNoise repeats every 2^20 = 1048576 units and productionNoise every 2^32. The chosen
// offsets are exactly representable, so the shifted coordinates carry no rounding and can be
// compared with EXPECT_EQ.
TEST(OpticalNoise, Periods) {
    EXPECT_EQ(optical::smoothNoise(0.25, 3), optical::smoothNoise(1048576.25, 3));
    EXPECT_EQ(optical::smoothNoise(-7.5, 3), optical::smoothNoise(-7.5 + 5.0 * 1048576.0, 3));
    // The same shift that leaves smoothNoise unchanged must land on other lattice points in
    // production.
    EXPECT_NE(optical::productionNoise(0.25, 3), optical::productionNoise(1048576.25, 3));
    EXPECT_EQ(optical::productionNoise(0.25, 3), optical::productionNoise(4294967296.25, 3));
    // -3e9 lies outside the int32 range, so the index has to be wrapped before it is narrowed; the
    // shifted coordinate is 1294967296.
    EXPECT_EQ(optical::productionNoise(-3e9, 3), optical::productionNoise(-3e9 + 4294967296.0, 3));
    // Below 524,288 in magnitude the two are one function.
    for (double x : {-524287.75, -3.7, 0.0, 0.1, 1000.3, 524287.9}) {
        for (std::uint32_t seed : {1u, 11u + 17u, 4000000000u}) {
            EXPECT_EQ(optical::smoothNoise(x, seed), optical::productionNoise(x, seed)) << x;
        }
    }
}

TEST(OpticalNoise, NonFiniteCoordinatesGiveNaNWithoutAnIndexOverflow) {
    // Converting NaN or infinity to an integer is undefined, so these inputs must yield NaN
    // without ever becoming a lattice index.
    for (double x : {kNaN, kInf, -kInf}) {
        EXPECT_TRUE(std::isnan(optical::smoothNoise(x, 1)));
        EXPECT_TRUE(std::isnan(optical::productionNoise(x, 1)));
    }
    // Huge finite coordinates wrap into range.
    EXPECT_TRUE(std::isfinite(optical::smoothNoise(1e300, 1)));
    EXPECT_TRUE(std::isfinite(optical::productionNoise(-1e300, 1)));
}

// ------------------------------------------------------------------ normalResponse

TEST(OpticalNormalResponse, Cases) {
    const Image source(8, 6, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
    // Normal (0, 0, 1), encoded 0.5 + 0.5 N.
    const Image facing(4, 3, kelvra::Pixel{0.5f, 0.5f, 1.0f, 1.0f});
    // Alpha is the validity of the normal: 0 means the stored direction is ignored and the
    // response stays neutral at 1.
    const Image invalid(4, 3, kelvra::Pixel{0.5f, 0.5f, 1.0f, 0.0f});
    const Image halfValid(8, 6, kelvra::Pixel{0.5f, 0.5f, 1.0f, 0.5f});
    Request plain = testing::requestFor(source);
    Request withMap = plain;
    // The request holds only a pointer to the map, so each map must outlive the requests and the
    // table that refer to it.
    withMap.normals = &facing;
    Request withInvalid = plain;
    withInvalid.normals = &invalid;
    Request withHalf = plain;
    withHalf.normals = &halfValid;
    struct Case {
        const char* what;
        const Request* request;
        double lx, ly, lz, strength, wrap;
        double expected;
    };
    // With dot product d between the normal and the normalised light, the lighting term is (d +
    // wrap) / (1 + wrap), floored at 0. Perpendicular light has d = 0, giving 0 without wrap and 1
    // / 2 with wrap 1. Strength and alpha then each blend from the neutral 1 toward that term, so
    // half of either turns 0 into 0.5. A missing map, non-positive strength or a near-zero light
    // vector returns 1.
    const std::vector<Case> cases = {
        {"no normal map", &plain, 1, 0, 0, 1, 0, 1.0},
        {"no normal map, any light", &plain, 0, 0, 0, 1, 0.3, 1.0},
        {"alpha 0", &withInvalid, 1, 0, 0, 1, 0, 1.0},
        {"strength 0", &withMap, 1, 0, 0, 0, 0, 1.0},
        {"strength negative", &withMap, 1, 0, 0, -1, 0, 1.0},
        {"light too short", &withMap, 1e-5, 0, 0, 1, 0, 1.0},
        {"perpendicular", &withMap, 1, 0, 0, 1, 0, 0.0},
        {"perpendicular, half strength", &withMap, 0, 3, 0, 0.5, 0, 0.5},
        {"perpendicular, wrap 1", &withMap, 1, 0, 0, 1, 1, 0.5},
        {"facing, unnormalised light", &withMap, 0, 0, 4, 1, 0, 1.0},
        {"behind", &withMap, 0, 0, -2, 1, 0, 0.0},
        {"half-valid map", &withHalf, 1, 0, 0, 1, 0, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The 4 x 3 maps are half the size of the source, but each is one flat colour, so the
        // result does not depend on how pixel (3, 2) maps onto them.
        EXPECT_EQ(optical::normalResponse(*c.request, 3, 2, c.lx, c.ly, c.lz, c.strength, c.wrap), c.expected);
    }
}

// ------------------------------------------------------------------ prismSample

Image columns(int width, int height) {
    // Red stores the column and green the row, so a sampled colour tells which position was
    // actually read.
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.pixels[static_cast<std::size_t>(y) * width + x] =
                kelvra::Pixel{static_cast<float>(x), static_cast<float>(y), 0.5f, 1.0f};
        }
    }
    return image;
}

TEST(OpticalPrismSample, MirrorSource) {
    const Image wide = columns(10, 4);
    const kelvra::Pixel none{0.0f, 0.0f, 0.0f, 0.0f};
    // Reflection is about the centre of the edge pixel, which is not repeated: -3 reads column 3.
    // On the far side 12 becomes 2 * 9 - 12 = 6, and row 5 of 4 becomes 2 * 3 - 5 = 1.
    EXPECT_EQ(optical::prismSample(wide, -3.0, 1.0, 1, none).r, 3.0f);
    EXPECT_EQ(optical::prismSample(wide, 12.0, 1.0, 1, none).r, 6.0f);
    EXPECT_EQ(optical::prismSample(wide, 2.0, -2.0, 1, none).g, 2.0f);
    EXPECT_EQ(optical::prismSample(wide, 2.0, 5.0, 1, none).g, 1.0f);
    const Image narrow = columns(1, 4);
    // With one column the mirror period 2 * (width - 1) is 0, so this width needs its own path to
    // avoid a division by zero; every x reads column 0.
    for (double x : {-7.0, -0.5, 0.0, 3.0, 100.0}) EXPECT_EQ(optical::prismSample(narrow, x, 1.0, 1, none).r, 0.0f);
}

TEST(OpticalPrismSample, HoldEdgeAndUnknownPolicies) {
    const Image wide = columns(10, 4);
    const kelvra::Pixel none{0.0f, 0.0f, 0.0f, 0.0f};
    // Policies other than 1 and 2 fall back to holding the edge, including negative and
    // out-of-range numbers, so an unexpected setting still yields a pixel.
    for (int policy : {0, 3, -1, 7}) {
        EXPECT_EQ(optical::prismSample(wide, -3.0, 1.0, policy, none).r, 0.0f);
        EXPECT_EQ(optical::prismSample(wide, 12.0, 1.0, policy, none).r, 9.0f);
        EXPECT_TRUE(testing::samePixel(optical::prismSample(wide, 4.25, 2.0, policy, none),
                                       sample(wide, 4.25, 2.0, true)));
    }
}

TEST(OpticalPrismSample, ReturnToOriginal) {
    const kelvra::Pixel red{1.0f, 0.0f, 0.0f, 1.0f};
    const kelvra::Pixel green{0.0f, 1.0f, 0.0f, 1.0f};
    const kelvra::Pixel clear{0.0f, 0.0f, 0.0f, 0.0f};
    const Image tall(40, 1080, red);  // band 16.2 pixels
    const Image short40(40, 40, red);  // band 1 pixel
    // Deep inside: the sample alone.
    EXPECT_TRUE(testing::samePixel(optical::prismSample(tall, 20.0, 500.0, 2, green), red));
    // Row 1 is exactly one band from the top border, so the sample already has full weight.
    EXPECT_TRUE(testing::samePixel(optical::prismSample(short40, 20.0, 1.0, 2, green), red));
    // On or beyond the border: the unrefracted pixel alone.
    EXPECT_TRUE(testing::samePixel(optical::prismSample(tall, 0.0, 500.0, 2, green), green));
    EXPECT_TRUE(testing::samePixel(optical::prismSample(tall, -4.0, 500.0, 2, green), green));
    // Row 1079 is the last pixel centre, so its distance to the border is 0. The border runs
    // through the outer pixel centres, not their outer edges.
    EXPECT_TRUE(testing::samePixel(optical::prismSample(tall, 20.0, 1079.0, 2, green), green));
    // Half a band from the border: halfway.
    const kelvra::Pixel mid = optical::prismSample(tall, 20.0, 8.1, 2, green);
    // 8.1 / 16.2 gives a weight of one half. Neither number is exact in binary, hence the tolerant
    // comparison; the 1-pixel band below gives exactly 0.5 and is compared strictly.
    EXPECT_FLOAT_EQ(mid.r, 0.5f);
    EXPECT_FLOAT_EQ(mid.g, 0.5f);
    EXPECT_EQ(mid.a, 1.0f);
    const kelvra::Pixel edge = optical::prismSample(short40, 20.0, 0.5, 2, green);
    EXPECT_EQ(edge.r, 0.5f);
    EXPECT_EQ(edge.g, 0.5f);
    // Both transparent: transparent black.
    const Image empty(40, 40, kelvra::Pixel{0.7f, 0.2f, 0.1f, 0.0f});
    // With both alphas 0 there is no alpha to divide the blended colour by, so the result must be
    // all zeros and the stored colours must not leak through.
    EXPECT_TRUE(testing::samePixel(optical::prismSample(empty, 1.0, 0.2, 2, kelvra::Pixel{0.3f, 0.3f, 0.3f, 0.0f}),
                                   clear));
    // A premultiplied blend: colour weighted by alpha.
    const Image faint(40, 40, kelvra::Pixel{1.0f, 0.0f, 0.0f, 0.25f});
    const kelvra::Pixel p = optical::prismSample(faint, 20.0, 0.5, 2, green);
    // At weight one half, alpha is 0.5 * 0.25 + 0.5 * 1 = 0.625. Red contributes 0.5 * 0.25 =
    // 0.125 and green 0.5, and dividing by alpha gives 0.2 and 0.8. A straight average would give
    // 0.5 for both.
    EXPECT_FLOAT_EQ(p.a, 0.625f);
    EXPECT_FLOAT_EQ(p.r, 0.125f / 0.625f);
    EXPECT_FLOAT_EQ(p.g, 0.5f / 0.625f);
}

// ------------------------------------------------------------------ the shared frame

TEST(OpticalScratch, LimitIsInclusive) {
    EXPECT_NO_THROW(optical::checkScratch(optical::kScratchLimitBytes));
    try {
        optical::checkScratch(optical::kScratchLimitBytes + 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Optical scratch exceeds the 1 GiB per-render limit");
    }
    // Through the estimate: 16 (2^26 - 12) + 48 * 2 * 2 is exactly 2^30;
    // one more node column passes it.
    const std::int64_t exact = optical::brasqueScratchBytes(4, (std::int64_t{1} << 24) - 3, 1, 1);
    EXPECT_EQ(exact, std::int64_t{1} << 30);
    EXPECT_NO_THROW(optical::checkScratch(exact));
    // A grid of cols by rows cells has (cols + 1) * (rows + 1) nodes of 48 bytes. Going from 1 to
    // 2 columns raises the count from 4 to 6, which adds 96 bytes.
    const std::int64_t over = optical::brasqueScratchBytes(4, (std::int64_t{1} << 24) - 3, 2, 1);
    EXPECT_EQ(over, (std::int64_t{1} << 30) + 96);
    EXPECT_THROW(optical::checkScratch(over), std::length_error);
}

TEST(OpticalScratch, LargestBrasqueSumWithinTheImageLimit) {
    // A 1-pixel-wide column of 2^24 pixels has the most nodes per pixel.
    Image column;
    // Only the dimensions are set and no pixels are allocated, because the grid and the estimate
    // are computed from sizes alone.
    column.width = 1;
    column.height = 16777216;
    const Request r = testing::requestFor(column);
    const optical::GridSize g = optical::brasqueGrid(r, 1, 16777216, false);
    EXPECT_EQ(g.cols, 1);
    EXPECT_EQ(g.rows, 2097152);
    // 16 * 2^24 = 268435456 bytes for pixels plus 48 * 2 * 2097153 = 201326688 for nodes, well
    // under the 2^30 limit. The 2097152 rows come from cells 8 pixels high.
    EXPECT_EQ(optical::brasqueScratchBytes(1, 16777216, g.cols, g.rows), 469762144);
    const optical::GridSize p = optical::brasqueGrid(r, 1, 16777216, true);
    // The production grid must have fewer nodes here, so the non-production sum remains the larger
    // of the two.
    EXPECT_LT(optical::brasqueScratchBytes(1, 16777216, p.cols, p.rows), 469762144);
}

TEST(OpticalFrame, CopyIsExactAndPixelCountChecked) {
    const Image source = testing::mixedSource(13, 7);
    EXPECT_TRUE(testing::samePixels(optical::copyOf(source), source));
    EXPECT_NO_THROW(optical::checkPixels(source));
    Image shortImage = source;
    // One pixel fewer than 13 * 7 = 91 must be refused before anything indexes past the end of the
    // vector.
    shortImage.pixels.pop_back();
    EXPECT_THROW(optical::checkPixels(shortImage), std::out_of_range);
    Image negative;
    // -13 * -7 is also 91 and matches the vector's size, so comparing the product alone would
    // accept this image; the sign of the dimensions has to be checked too.
    negative.width = -13;
    negative.height = -7;
    negative.pixels = source.pixels;
    EXPECT_THROW(optical::checkPixels(negative), std::out_of_range);
    EXPECT_THROW(optical::checkedSpan(std::numeric_limits<double>::infinity()), std::invalid_argument);
    EXPECT_THROW(optical::checkedSpan(kNaN), std::invalid_argument);
    // A finite span comes back unchanged, so the check can wrap an expression in place.
    EXPECT_EQ(optical::checkedSpan(0.5), 0.5);
}

}  // namespace
}  // namespace orvanta
