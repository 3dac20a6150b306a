/*
 * Checks which neighbouring frame times the history-reading products ask for, and the helpers that
 * decide it. The frameTimes tests run tables of settings and a time through expectFrames, which
 * compares the returned list exactly. Later tests call temporal::value, resetAllows, historyPrefix
 * and defaultHistory directly, so a failure there points at one rule rather than at a whole list.
 * The last test ties the default count to the rows of temporalParams.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orvanta/families.hpp"
#include "products/temporal/frames.hpp"

namespace orvanta {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Settings with(std::map<std::string, double> values) { return Settings{std::move(values)}; }

// One row of a frameTimes table: settings left out take the product's defaults, and an empty
// expected list means that no neighbour may be read.
struct FrameCase {
    const char* what;
    Product product;
    std::map<std::string, double> settings;
    double time;
    std::vector<double> expected;
};

void expectFrames(const std::vector<FrameCase>& cases) {
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Vectors are compared element by element without tolerance, which works because the
        // expected times, such as 9.5, are exact doubles. The right times in the wrong order fail.
        EXPECT_EQ(frameTimes(c.product, with(c.settings), c.time), c.expected);
    }
}

// Six steps of 1 back from 10 end at 4; Calvane and Tramell take four, going one back, one ahead,
// two back, two ahead. Horavel multiplies the step by its spacing, so 10 - 6 * 2 gives -2: times
// before zero are kept.
TEST(FrameTimes, DefaultsAtTimeTen) {
    expectFrames({
        {"Lingora, earlier frames nearest first", Lingora, {}, 10, {9, 8, 7, 6, 5, 4}},
        {"Calvane alternates around the frame", Calvane, {}, 10, {9, 11, 8, 12}},
        {"Tramell alternates like Calvane", Tramell, {}, 10, {9, 11, 8, 12}},
        {"Horavel, earlier frames nearest first", Horavel, {}, 10, {9, 8, 7, 6, 5, 4}},
        {"Horavel spacing 2 runs below zero", Horavel, {{"horavel_spacing", 2}}, 10, {8, 6, 4, 2, 0, -2}},
    });
}

TEST(FrameTimes, ProductsWithoutHistoryAndNonFiniteTimesGetNothing) {
    for (int p = -1; p <= 16; ++p) {
        // The loop runs one past each end of the Product values, so invalid values must also give
        // an empty list instead of an error.
        if (p == Lingora || p == Calvane || p == Horavel || p == Tramell) continue;
        EXPECT_TRUE(frameTimes(static_cast<Product>(p), Settings{}, 10).empty()) << "product " << p;
    }
    // Even with a history setting present, the night sky reads only its own frame.
    EXPECT_TRUE(frameTimes(Vespira, with({{"lingora_history", 8}}), 10).empty());
    for (Product p : {Lingora, Calvane, Horavel, Tramell})
        for (double t : {kInf, -kInf, kNaN}) EXPECT_TRUE(frameTimes(p, Settings{}, t).empty()) << p << " " << t;
}

// A count is held to 1 to 8 and rounded: 0.4 becomes 1, 8.6 becomes 8, and 1.5 becomes 2.
// Alternating products spend the count on both sides, so three gives 9, 11, 8 and leaves 12 out.
TEST(FrameTimes, HistoryCountIsClampedThenRoundedHalvesAway) {
    expectFrames({
        {"one frame", Lingora, {{"lingora_history", 1}}, 10, {9}},
        {"0.4 clamps to one", Lingora, {{"lingora_history", 0.4}}, 10, {9}},
        {"negative clamps to one", Lingora, {{"lingora_history", -3}}, 10, {9}},
        {"8.6 clamps to eight", Lingora, {{"lingora_history", 8.6}}, 10, {9, 8, 7, 6, 5, 4, 3, 2}},
        {"1.5 rounds to two", Lingora, {{"lingora_history", 1.5}}, 10, {9, 8}},
        {"2.49 rounds to two", Lingora, {{"lingora_history", 2.49}}, 10, {9, 8}},
        {"three alternating", Calvane, {{"calvane_history", 3}}, 10, {9, 11, 8}},
        {"at most eight alternating", Calvane, {{"calvane_history", 20}}, 10, {9, 11, 8, 12, 7, 13, 6, 14}},
        {"Tramell eight", Tramell, {{"tramell_history", 8}}, 10, {9, 11, 8, 12, 7, 13, 6, 14}},
        {"Horavel one", Horavel, {{"horavel_history", 1}}, 10, {9}},
        {"another product's count is ignored", Calvane, {{"lingora_history", 1}}, 10, {9, 11, 8, 12}},
    });
}

// Not the same as an absent setting for Lingora and Horavel: absent gives their default of 6,
// while a stored NaN or infinity gives 4.
TEST(FrameTimes, NonFiniteHistoryCountMeansFourForEveryProduct) {
    for (double n : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(n);
        expectFrames({
            {"Lingora", Lingora, {{"lingora_history", n}}, 10, {9, 8, 7, 6}},
            {"Horavel", Horavel, {{"horavel_history", n}}, 10, {9, 8, 7, 6}},
            {"Calvane", Calvane, {{"calvane_history", n}}, 10, {9, 11, 8, 12}},
            {"Tramell", Tramell, {{"tramell_history", n}}, 10, {9, 11, 8, 12}},
        });
    }
}

// 2.5 must become 3, so two steps reach 7 and 4; rounding halves to even would give 2 and the
// times 8 and 6. A non-finite spacing counts as 1, where plain clamping would turn infinity into
// 4.
TEST(FrameTimes, HoravelSpacingIsClampedAndRounded) {
    expectFrames({
        {"2.5 rounds to 3", Horavel, {{"horavel_spacing", 2.5}, {"horavel_history", 2}}, 10, {7, 4}},
        {"below 1 clamps to 1", Horavel, {{"horavel_spacing", 0}, {"horavel_history", 2}}, 10, {9, 8}},
        {"above 4 clamps to 4", Horavel, {{"horavel_spacing", 9}, {"horavel_history", 2}}, 10, {6, 2}},
        {"non-finite counts as 1", Horavel, {{"horavel_spacing", kNaN}, {"horavel_history", 2}}, 10, {9, 8}},
        {"infinite counts as 1", Horavel, {{"horavel_spacing", kInf}, {"horavel_history", 2}}, 10, {9, 8}},
        {"only Horavel has a spacing", Lingora, {{"horavel_spacing", 3}, {"lingora_history", 2}}, 10, {9, 8}},
    });
}

// A candidate is kept when it lies on the same side of the reset frame as the current time, and
// the reset frame itself belongs to the later side. Lingora at 10 with reset 7 keeps 9, 8 and 7.
// Dropped times are not made up for: Calvane at reset 10 gives 11 and 12, without 13 and 14.
TEST(FrameTimes, ResetFrameStartsItsOwnSegment) {
    expectFrames({
        {"Calvane at the reset frame reads only later", Calvane,
         {{"calvane_use_reset", 1}, {"calvane_reset", 10}}, 10, {11, 12}},
        {"Calvane before the reset frame reads only earlier", Calvane,
         {{"calvane_use_reset", 1}, {"calvane_reset", 11}}, 10, {9, 8}},
        {"Tramell at the reset frame", Tramell, {{"tramell_use_reset", 1}, {"tramell_reset", 10}}, 10, {11, 12}},
        {"Tramell one before the reset frame", Tramell, {{"tramell_use_reset", 1}, {"tramell_reset", 10}}, 9, {8, 7}},
        {"Lingora keeps the reset frame itself", Lingora, {{"lingora_use_reset", 1}, {"lingora_reset", 7}}, 10,
         {9, 8, 7}},
        {"Horavel with spacing skips across", Horavel,
         {{"horavel_use_reset", 1}, {"horavel_reset", 5}, {"horavel_spacing", 2}}, 10, {8, 6}},
        {"the reset frame is ignored while the rule is off", Calvane,
         {{"calvane_use_reset", 0}, {"calvane_reset", 10}}, 10, {9, 11, 8, 12}},
        {"0.4 rounds to off", Calvane, {{"calvane_use_reset", 0.4}, {"calvane_reset", 10}}, 10, {9, 11, 8, 12}},
        {"0.5 rounds to on", Calvane, {{"calvane_use_reset", 0.5}, {"calvane_reset", 10}}, 10, {11, 12}},
        {"an absent reset frame is frame 0", Lingora, {{"lingora_use_reset", 1}}, 2, {1, 0}},
        {"a non-finite reset frame allows nothing", Calvane, {{"calvane_use_reset", 1}, {"calvane_reset", kNaN}},
         10, {}},
        {"an infinite reset frame allows nothing", Horavel, {{"horavel_use_reset", 1}, {"horavel_reset", -kInf}},
         10, {}},
        {"another product's rule is ignored", Lingora, {{"calvane_use_reset", 1}, {"calvane_reset", 10}}, 10,
         {9, 8, 7, 6, 5, 4}},
    });
}

// Candidates equal to the current time are left out, since they would name the current frame as
// its own history. Alternation carries on across zero: Calvane at -0.5 gives -1.5, 0.5, -2.5 and
// 1.5.
TEST(FrameTimes, FractionalHugeAndNegativeTimes) {
    expectFrames({
        {"times need not be whole", Lingora, {{"lingora_history", 2}}, 10.5, {9.5, 8.5}},
        {"no clamping to zero", Lingora, {}, 2, {1, 0, -1, -2, -3, -4}},
        {"alternating below zero", Calvane, {}, -0.5, {-1.5, 0.5, -2.5, 1.5}},
        // At 1e17 a step of a few frames is below half an ulp: every candidate
        // equals the time itself and is dropped, not replaced.
        {"steps vanish at 1e17", Lingora, {}, 1e17, {}},
        {"alternating steps vanish at 1e17", Calvane, {}, 1e17, {}},
        // At the largest double, t + 1 rounds back to t instead of overflowing.
        {"largest double", Tramell, {{"tramell_history", 2}}, std::numeric_limits<double>::max(), {}},
    });
    // Spacing 4 at 1e17 (where doubles lie 16 apart): only the steps that
    // reach another representable time survive.
    const double t = 1e17;
    const std::vector<double> far = frameTimes(Horavel, with({{"horavel_spacing", 4}, {"horavel_history", 4}}), t);
    std::vector<double> expected;
    // Steps 4 and 8 round back to t, 8 being a tie that goes to the even neighbour. Steps 12 and
    // 16 both land on t - 16, so the expected list holds that same time twice: equal neighbours
    // are not merged.
    for (double step : {4.0, 8.0, 12.0, 16.0})
        if (t - step != t) expected.push_back(t - step);
    EXPECT_EQ(far, expected);
    // Stops the comparison above from passing on two empty lists.
    EXPECT_FALSE(far.empty());
}

// Absent and non-finite differ: with range 0 to 4 and fallback 10, an absent setting gives the
// clamped 4, but a stored NaN gives 10 as it is. A caller that needs the result in range must
// therefore pass a fallback already in range.
TEST(TemporalValue, ClampsStoredValuesAndKeepsFallbackForNonFinite) {
    struct Case {
        const char* what;
        std::map<std::string, double> settings;
        double fallback, minimum, maximum, expected;
    };
    const Case cases[] = {
        {"stored within range", {{"x", 2.5}}, 1, 0, 4, 2.5},
        {"not rounded", {{"x", 1.4999}}, 1, 0, 4, 1.4999},
        {"below the minimum", {{"x", -3}}, 1, 0, 4, 0},
        {"above the maximum", {{"x", 9}}, 1, 0, 4, 4},
        {"absent gives the fallback", {}, 1.25, 0, 4, 1.25},
        {"absent fallback is clamped", {}, 10, 0, 4, 4},
        {"NaN gives the fallback unclamped", {{"x", kNaN}}, 10, 0, 4, 10},
        {"infinity gives the fallback unclamped", {{"x", kInf}}, -7, 0, 4, -7},
        {"minus infinity gives the fallback", {{"x", -kInf}}, 2, 0, 4, 2},
        {"other names are not read", {{"xx", 3}, {"X", 3}}, 1, 0, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(temporal::value(with(c.settings), "x", c.fallback, c.minimum, c.maximum), c.expected);
    }
}

// With the rule on, now and other must both be at or after the reset frame or both before it: 10
// and 5 pass for reset 5, while 5 and 4.999 do not. The switch counts as on unless it rounds to
// zero, so NaN turns it on, and a non-finite reset frame then refuses even two close times.
TEST(TemporalResetAllows, SidesOfTheResetFrame) {
    struct Case {
        const char* what;
        std::map<std::string, double> settings;
        double now, other;
        bool expected;
    };
    const Case cases[] = {
        {"rule absent", {}, 10, -100, true},
        {"rule off", {{"p_use_reset", 0}, {"p_reset", 5}}, 10, 1, true},
        {"rule off with a non-finite frame", {{"p_use_reset", 0}, {"p_reset", kNaN}}, 10, 1, true},
        {"-0.4 rounds to off", {{"p_use_reset", -0.4}, {"p_reset", 5}}, 10, 1, true},
        {"both after", {{"p_use_reset", 1}, {"p_reset", 5}}, 10, 6, true},
        {"other at the reset frame", {{"p_use_reset", 1}, {"p_reset", 5}}, 10, 5, true},
        {"now at the reset frame, other before", {{"p_use_reset", 1}, {"p_reset", 5}}, 5, 4.999, false},
        {"across, now before", {{"p_use_reset", 1}, {"p_reset", 5}}, 4, 5, false},
        {"both before", {{"p_use_reset", 1}, {"p_reset", 5}}, 4, 1, true},
        {"absent frame is 0", {{"p_use_reset", 1}}, 0, -1, false},
        {"absent frame is 0, both after", {{"p_use_reset", 1}}, 0, 3, true},
        {"NaN frame", {{"p_use_reset", 1}, {"p_reset", kNaN}}, 10, 9, false},
        {"infinite frame", {{"p_use_reset", 1}, {"p_reset", kInf}}, 10, 9, false},
        {"huge switch value counts as on", {{"p_use_reset", 1e300}, {"p_reset", 5}}, 10, 1, false},
        {"NaN switch value counts as on", {{"p_use_reset", kNaN}, {"p_reset", 5}}, 10, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(temporal::resetAllows(with(c.settings), "p", c.now, c.other), c.expected);
    }
}

TEST(TemporalPrefixes, HistoryReadingProductsOnly) {
    struct Case {
        Product product;
        const char* prefix;  // nullptr: reads no history
        int defaultHistory;
    };
    const Case cases[] = {{Lingora, "lingora", 6}, {Pulsane, nullptr, 0}, {Threnna, nullptr, 0},
                          {Calvane, "calvane", 4}, {Horavel, "horavel", 6}, {Tramell, "tramell", 4},
                          {Nestrel, nullptr, 0},   {Vespira, nullptr, 0},   {static_cast<Product>(-1), nullptr, 0},
                          {static_cast<Product>(16), nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.product));
        const char* got = temporal::historyPrefix(c.product);
        // EXPECT_STREQ compares the text; EXPECT_EQ on two const char pointers would compare
        // addresses.
        if (c.prefix == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.prefix);
        EXPECT_EQ(temporal::defaultHistory(c.product), c.defaultHistory);
    }
}

// The product's own history default matches the default frameTimes uses
// when the setting is absent.
TEST(FrameTimes, AbsentCountEqualsTheParameterDefault) {
    for (Product p : {Lingora, Calvane, Horavel, Tramell}) {
        const std::string name = std::string(temporal::historyPrefix(p)) + "_history";
        // Stays -1 when no row has the expected name, and the comparison below then fails, because
        // the four default counts are 6 or 4.
        double parameterDefault = -1;
        for (const ParamDef& d : temporalParams(p))
            if (d.name == name) parameterDefault = d.defaultValue;
        EXPECT_EQ(static_cast<double>(temporal::defaultHistory(p)), parameterDefault) << name;
        // Writing the default out must change nothing: at 100 Lingora gives 99 down to 94 both
        // ways.
        EXPECT_EQ(frameTimes(p, Settings{}, 100), frameTimes(p, with({{name, parameterDefault}}), 100)) << name;
    }
}

}  // namespace
}  // namespace orvanta
