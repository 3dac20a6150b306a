/*
 * Exercises the entry points that the finishing products share: the product guard, the choice of
 * Corvel's model, and the helpers that turn stored doubles into integers and pixel radii. The
 * settings go straight to finishingRender and the helpers, so NaN, infinities and numbers that
 * match no option arrive as they are. The expected tables therefore fix two things at once, the
 * ordinary result and the answer for input that a plain cast to int could not handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/families.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using finishing::clampToInt;
using finishing::kNotAnOption;
using finishing::rounded;
using finishing::scaledRadius;
using testing::expectThrows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FinishingGuard, OutsidersAreRefusedBeforeAnythingIsRead) {
    for (int p : {2, 9, 15, -1}) {
        SCOPED_TRACE(p);
        const Product product = static_cast<Product>(p);
        expectThrows<std::invalid_argument>([&] { finishingParams(product); }, "Not a finishing product");
        // No source, and a cancel callback that must stay unpolled.
        int polls = 0;
        Request request;
        // Answers true at its first poll, so a guard that ran after a cancel check would leave the
        // count above 0.
        request.cancel = [&polls] { return ++polls > 0; };
        expectThrows<std::invalid_argument>([&] { finishingRender(product, request, Settings{}); },
                                            "Not a finishing product");
        EXPECT_EQ(polls, 0);
    }
}

TEST(FinishingDispatch, CorvelModelByRoundedAlgorithm) {
    const Image source = testing::textured(12, 8);
    const Request request = testing::requestFor(source, 3.0);
    const Image orvanta01 = finishingRender(Corvel, request, testing::corvel(0));
    const Image refined02 = finishingRender(Corvel, request, testing::corvel(1));
    // The models must differ on this frame, or the equality checks below could not tell which one
    // ran.
    ASSERT_FALSE(testing::samePixels(orvanta01, refined02));

    const Image reference03 = finishing::corvelReference03(request, testing::corvel(0));
    ASSERT_FALSE(testing::samePixels(reference03, refined02));
    // A missing entry gives the model for 2, whereas a stored value that matches no model gives
    // the one for 1.
    Settings absent = testing::corvel(0);
    absent.values.erase("algorithm");
    EXPECT_TRUE(testing::samePixels(finishingRender(Corvel, request, absent), reference03));
    Settings s = testing::corvel(0);
    s.values["algorithm"] = 1.5;  // rounds to 2
    EXPECT_TRUE(testing::samePixels(finishingRender(Corvel, request, s), reference03));

    // Unresolved values (direct calls only): 0.4 rounds to 0; 5 and every
    // non-finite value take the "any other value" branch.
    struct Case {
        double algorithm;
        const Image* expected;
    };
    // -0.49 rounds to 0 and so still picks the first model, while -1 is a whole number without a
    // model of its own.
    for (const Case& c : {Case{0.4, &orvanta01}, Case{-0.49, &orvanta01}, Case{5.0, &refined02},
                          Case{-1.0, &refined02}, Case{kNaN, &refined02}, Case{kInf, &refined02},
                          Case{-kInf, &refined02}, Case{1e300, &refined02}}) {
        SCOPED_TRACE(c.algorithm);
        s.values["algorithm"] = c.algorithm;
        EXPECT_TRUE(testing::samePixels(finishingRender(Corvel, request, s), *c.expected));
    }
}

TEST(FinishingValue, StoredValueOrFallbackUnchecked) {
    const Settings s{{{"a", 2.5}, {"b", kNaN}}};
    EXPECT_EQ(finishing::value(s, "a", 7.0), 2.5);
    // A stored NaN comes back as it is; the fallback stands in for a missing name, not for a bad
    // value.
    EXPECT_TRUE(std::isnan(finishing::value(s, "b", 7.0)));
    EXPECT_EQ(finishing::value(s, "c", 7.0), 7.0);
}

TEST(FinishingIntegers, ClampThenConvertAndRoundHalvesAway) {
    struct Case {
        double v;
        int expected;
    };
    // Converting a double outside int's range is undefined in C++, hence the clamp first:
    // 2147483647.75 becomes the largest int. NaN has no place in the range and yields the
    // fallback, 42. The lowest int is written as -2147483647 - 1 because 2147483648 does not fit
    // an int.
    for (const Case& c : {Case{3.9, 3}, Case{-3.9, -3}, Case{2147483647.0, 2147483647},
                          Case{2147483647.75, 2147483647}, Case{-2147483648.0, -2147483647 - 1},
                          Case{-2147483649.5, -2147483647 - 1}, Case{1e300, 2147483647},
                          Case{-1e300, -2147483647 - 1}, Case{kInf, 2147483647}, Case{-kInf, -2147483647 - 1},
                          Case{kNaN, 42}}) {
        EXPECT_EQ(clampToInt(c.v, 42), c.expected) << c.v;
    }
    const Settings s{{{"half", 2.5}, {"minusHalf", -2.5}, {"nan", kNaN}, {"big", 1e300}}};
    EXPECT_EQ(rounded(s, "half", 0), 3);
    EXPECT_EQ(rounded(s, "minusHalf", 0), -3);
    EXPECT_EQ(rounded(s, "absent", 7), 7);
    // NaN does not become the fallback 0, which could be mistaken for a real option; it gets a
    // marker of its own.
    EXPECT_EQ(rounded(s, "nan", 0), kNotAnOption);
    EXPECT_EQ(rounded(s, "big", 0), 2147483647);
}

TEST(FinishingRadius, ScaledRadiusTable) {
    struct Case {
        double radius;
        int maximum;
        double sx;
        double sy;
        int expected;
    };
    // The scales count by their product: -1 and -1 leave 10 at 10, and 0.5 twice gives 5, not 2.5.
    // A product that overflows ends at the maximum, one that underflows at 0. Halves round up, so
    // 1.25 at scale 2 is 2.5 and gives 3. A radius that is zero, negative or NaN gives 0 even
    // where the scales are invalid.
    const std::vector<Case> cases = {
        {0, 64, 1, 1, 0},         {0, 64, 1e200, 1e200, 0}, {0, 64, -1, 1, 0},  {-3, 64, 1, 1, 0},
        {-3, 64, kNaN, 1, 0},     {10, 64, 0.5, 0.5, 5},    {1, 64, 0.2, 0.2, 0}, {30, 12, 1, 1, 12},
        {10, 64, 1e200, 1e200, 64}, {10, 64, -1, -1, 10},   {10, 64, 1, 1, 10}, {1.25, 64, 2, 2, 3},
        {kNaN, 64, 1, 1, 0},      {kNaN, 64, -1, 1, 0},     {10, 64, 0, 0, 0},  {10, 64, 1e-200, 1e-200, 0},
        {kInf, 64, 1, 1, 64},
    };
    for (const Case& c : cases) {
        Request request;
        request.renderScaleX = c.sx;
        request.renderScaleY = c.sy;
        EXPECT_EQ(scaledRadius(request, c.radius, c.maximum), c.expected)
            << c.radius << " max " << c.maximum << " scales " << c.sx << ", " << c.sy;
    }
    // With a positive radius the scale matters, so a negative product or a NaN throws here.
    for (double sx : {-1.0, kNaN}) {
        Request request;
        request.renderScaleX = sx;
        request.renderScaleY = 1.0;
        expectThrows<std::invalid_argument>([&] { scaledRadius(request, 10, 64); },
                                            "Invalid finishing radius scale");
    }
}

}  // namespace
}  // namespace orvanta
