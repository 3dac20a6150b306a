/*
 * Tests the Threnna pattern filter on synthetic frames whose pattern frequency is known, so the
 * correct output is a flat or unchanged image. Settings are layered with `merged`, paired with a
 * `Request` that points at a local image, and rendered through `temporalRender`. The lower-level
 * functions for geometry, score, search and a single pass are also called directly, either to
 * check them alone or to build the expected value for a full render. Tests share no mutable state,
 * but each source image must outlive the requests that point at it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/selection.hpp"
#include "pattern_fixture.hpp"
#include "products/temporal/threnna.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::grey;
using testing::kInf;
using testing::kNaN;
using testing::kTestPi;
using testing::samePixels;
using testing::stripes;
using testing::with;

constexpr double kTwoPi = 2.0 * kTestPi;

// Stores the pointer and copies no pixels, so the image has to stay alive until the last render
// with this request. Both axes get the same scale; a test that needs them to differ sets the
// fields afterwards.
Request requestFor(const Image* source, double scale = 1.0) {
    Request r;
    r.source = source;
    r.renderScaleX = scale;
    r.renderScaleY = scale;
    return r;
}

// On a name found in both, `extra` wins. The argument order therefore matters: `merged(branch,
// off)` lets the switched-off strengths override whatever the branch holds. `base` is taken by
// value, so the caller's settings stay as they were.
Settings merged(Settings base, const Settings& extra) {
    for (const auto& kv : extra.values) base.values[kv.first] = kv.second;
    return base;
}

// Largest channel distance between two images of the same size.
double maxDifference(const Image& a, const Image& b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        // The first operand is widened to double so the subtraction is not rounded to float, which
        // matters for limits as tight as 1e-6.
        d = std::max({d, std::abs(static_cast<double>(a.pixels[i].r) - b.pixels[i].r),
                      std::abs(static_cast<double>(a.pixels[i].g) - b.pixels[i].g),
                      std::abs(static_cast<double>(a.pixels[i].b) - b.pixels[i].b),
                      std::abs(static_cast<double>(a.pixels[i].a) - b.pixels[i].a)});
    }
    return d;
}

TEST(ThrennaGeometry, WindowHalvesAndHop) {
    struct Case {
        double period, window, scale;
        int n, half, halfUp, hop;
    };
    // The window is period x window setting x scale, rounded and held between 16 and 256. 12 x 6 x
    // 1 gives 72; 2 x 3 gives 6 and is raised to 16; 100 x 12 gives 1200 and is cut to 256; 2.5 x
    // 7 gives 17.5 and rounds to 18. An odd window of 17 splits into 8 and 9, and the hop takes
    // the smaller half.
    const Case cases[] = {
        {12, 6, 1, 72, 36, 36, 36},   {2, 3, 1, 16, 8, 8, 8},           {256, 12, 1, 256, 128, 128, 128},
        {12, 6, 0.5, 36, 18, 18, 18}, {5, 3.4, 1, 17, 8, 9, 8},         {2.5, 7, 1, 18, 9, 9, 9},
        {12, 3, 0.25, 16, 8, 8, 8},   {100, 12, 1, 256, 128, 128, 128},
    };
    const Image source(32, 32, grey(0.5f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period);
        const Request r = requestFor(&source, c.scale);
        const temporal::PatternGeometry g =
            temporal::patternGeometry(r, with({{"threnna_window", c.window}}), c.period, 0.0);
        EXPECT_EQ(g.window, c.n);
        EXPECT_EQ(g.half, c.half);
        EXPECT_EQ(g.halfUp, c.halfUp);
        EXPECT_EQ(g.hop, c.hop);
    }
}

TEST(ThrennaGeometry, AngleZeroVariesAlongXAndNinetyAlongY) {
    const Image source(32, 32, grey(0.5f));
    const Request r = requestFor(&source);
    const temporal::PatternGeometry zero = temporal::patternGeometry(r, Settings{}, 12, 0);
    EXPECT_DOUBLE_EQ(zero.fx, kTwoPi / 12);
    EXPECT_EQ(zero.fy, 0.0);
    const temporal::PatternGeometry ninety = temporal::patternGeometry(r, Settings{}, 12, 90);
    // The cosine of 90 degrees in radians is a tiny nonzero double, so this component is compared
    // with a tolerance while the zero-degree case can ask for exactly 0.
    EXPECT_NEAR(ninety.fx, 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(ninety.fy, kTwoPi / 12);
}

// Both models, and the refined model with three harmonics and each view.
std::vector<std::pair<std::string, Settings>> allBranches() {
    return {
        {"0.1", with({{"algorithm", 0}})},
        {"refined", with({{"algorithm", 1}})},
        {"refined, 3 harmonics, measured", with({{"algorithm", 1}, {"threnna_harmonics", 3}, {"threnna_measure", 1}})}};
}

TEST(Threnna, NoStrengthReturnsTheSourceAndStillDrawsTheViews) {
    const Image source = testing::patterned(40, 36);
    const Request r = requestFor(&source);
    const Settings at = with({{"threnna_period", 6}, {"threnna_angle", 30}});
    // Two ways to switch the filter off: no overall amount, or neither luminance nor chroma
    // removal. They differ in the score, so both are needed for the check on `expected` below.
    for (const Settings& off :
         {merged(at, with({{"threnna_amount", 0}})), merged(at, with({{"threnna_luma", 0}, {"threnna_chroma", 0}}))}) {
        for (const auto& branch : allBranches()) {
            SCOPED_TRACE(branch.first);
            EXPECT_TRUE(samePixels(temporalRender(Threnna, r, merged(branch.second, off)), source));
        }
        // View 2 shows what was removed, which is black when nothing is. View 1 shows the pattern
        // strength as the square root of the score. Both carry the source alpha.
        const Image removed = temporalRender(Threnna, r, merged(with({{"threnna_diagnostic", 2}}), off));
        const Image strength = temporalRender(Threnna, r, merged(with({{"threnna_diagnostic", 1}}), off));
        const float expected = static_cast<float>(std::sqrt(temporal::frequencyScore(r, off, 6, 30)));
        // With amount 0 the luma and chroma weights keep their defaults and the pattern is still
        // measured, so the score is positive. With both weights at 0 there is nothing to weigh and
        // it is 0. Only the first variant holds a `threnna_amount` entry, so the presence of that
        // key tells them apart.
        EXPECT_EQ(expected > 0.0f, off.values.count("threnna_amount") == 1);
        for (std::size_t i = 0; i < source.pixels.size(); ++i) {
            EXPECT_TRUE(testing::samePixel(removed.pixels[i], kelvra::Pixel{0, 0, 0, source.pixels[i].a}));
            EXPECT_TRUE(testing::samePixel(strength.pixels[i],
                                           kelvra::Pixel{expected, expected, expected, source.pixels[i].a}));
        }
    }
}

TEST(Threnna, NothingSelectedOrOpaqueLeavesTheFrameAndScoresZero) {
    Image clear = stripes(48, 40, kTwoPi / 12, 0);
    for (kelvra::Pixel& p : clear.pixels) p.a = 0.0f;
    const Image striped = stripes(48, 40, kTwoPi / 12, 0);
    const Image fullProtection(48, 40, grey(1.0f));
    struct Case {
        const char* what;
        const Image* source;
        const Image* protection;
        Settings settings;
    };
    // Each case empties the selection by another route: alpha 0 everywhere, full protection, or
    // inverting a selection that covers the whole frame. The two striped cases contain a pattern
    // that would be removed if selected, so an unchanged frame is a real result.
    const Case cases[] = {
        {"transparent", &clear, nullptr, Settings{}},
        {"protected", &striped, &fullProtection, Settings{}},
        {"inverted full frame", &striped, nullptr, with({{"mask_invert", 1}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = requestFor(c.source);
        r.protection = c.protection;
        for (const auto& branch : allBranches())
            EXPECT_TRUE(samePixels(temporalRender(Threnna, r, merged(branch.second, c.settings)), *c.source));
        EXPECT_EQ(temporal::frequencyScore(r, c.settings, 12, 0), 0.0);
        const Image view = temporalRender(Threnna, r, merged(c.settings, with({{"threnna_diagnostic", 1}})));
        for (const kelvra::Pixel& p : view.pixels) EXPECT_EQ(p.r, 0.0f);
    }
}

// Removes everything the fit finds, so the result can be compared with a flat frame. Period and
// angle stay at their defaults, which the callers' stripes of period 12 along x are drawn to
// match.
Settings full(double algorithm) {
    return with({{"algorithm", algorithm}, {"threnna_amount", 1}, {"threnna_luma", 1}, {"threnna_chroma", 1}});
}

TEST(Threnna, RemovesStripesAtTheConfiguredFrequency) {
    const Image source = stripes(144, 96, kTwoPi / 12, 0);
    const Request r = requestFor(&source);
    const Image flat(144, 96, grey(0.5f));
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        EXPECT_LT(maxDifference(temporalRender(Threnna, r, full(algorithm)), flat), 1e-6);

        // A quarter of the luminance pattern goes; grey stripes have no colour.
        Settings quarter = full(algorithm);
        // Stripes have a default amplitude of 0.1, and removing a quarter leaves 0.1 x 0.75 =
        // 0.075, the amplitude of the expected image. Chroma removal stays at 1 to show that it
        // takes nothing from grey.
        quarter.values["threnna_luma"] = 0.25;
        const Image left = temporalRender(Threnna, r, quarter);
        EXPECT_LT(maxDifference(left, stripes(144, 96, kTwoPi / 12, 0, 0.5, 0.075)), 1e-5);
    }
}

TEST(Threnna, StripesAtAnotherAngleStay) {
    const Image vertical = stripes(144, 96, kTwoPi / 12, 0);
    const Request r = requestFor(&vertical);
    for (double algorithm : {0.0, 1.0}) {
        Settings s = full(algorithm);
        // The filter now looks for variation along y, where vertical stripes are constant. The
        // limit is 2e-3 and not zero because the windowed fits may still pick up a trace.
        s.values["threnna_angle"] = 90;
        EXPECT_LT(maxDifference(temporalRender(Threnna, r, s), vertical), 2e-3) << algorithm;
    }
    // And horizontal bands go at 90.
    const Image horizontal = stripes(96, 144, 0, kTwoPi / 12);
    const Request h = requestFor(&horizontal);
    Settings s = full(0);
    s.values["threnna_angle"] = 90;
    EXPECT_LT(maxDifference(temporalRender(Threnna, h, s), Image(96, 144, grey(0.5f))), 1e-6);
}

TEST(Threnna, HarmonicsBelowTwoPixelsAreSkipped) {
    // Period 5: passes at 5 and 2.5; 5/3 is below 2.
    const Image source = testing::patterned(40, 36);
    const Request r = requestFor(&source);
    const Settings s = with({{"threnna_period", 5}, {"threnna_amount", 1}});
    // One selection, built from the original source, serves both manual passes. Only the pixels
    // change from the first pass to the second.
    const Selection selection(r, s, true);
    Settings pass = s;
    const Image first = temporal::threnna(r, pass, &selection);
    pass.values["threnna_period"] = 2.5;
    Request second = r;
    // Harmonics are chained: the pass at 2.5 works on the output of the pass at 5, not on the
    // source. The expected image has to be built in the same order to match bit for bit.
    second.source = &first;
    const Image expected = temporal::threnna(second, pass, &selection);
    // Makes sure the second pass changes something; otherwise the comparisons for one, two and
    // three harmonics could not tell the counts apart.
    EXPECT_FALSE(samePixels(first, expected));

    Settings three = s;
    // The third harmonic would need a period of 5 / 3 = 1.67 pixels and is skipped, so three
    // harmonics must equal two exactly.
    three.values["threnna_harmonics"] = 3;
    EXPECT_TRUE(samePixels(temporalRender(Threnna, r, three), expected));
    three.values["threnna_harmonics"] = 2;
    EXPECT_TRUE(samePixels(temporalRender(Threnna, r, three), expected));
    three.values["threnna_harmonics"] = 1;
    EXPECT_TRUE(samePixels(temporalRender(Threnna, r, three), first));
}

struct Call {
    double period, angle;
};

TEST(ThrennaSearch, ManualScoresOnceMeasuredScoresFortyFourTimesWithinBounds) {
    struct Case {
        const char* what;
        double period, angle, search, angleSearch;
    };
    // The edge rows push candidates past the limits: 2 x 0.6 = 1.2 is held at 2, -178 - 20 = -198
    // at -180, 256 x 1.4 at 256 and 179 + 20 = 199 at 180. With no range the candidates collapse
    // onto the start but are still scored.
    const Case cases[] = {
        {"defaults", 12, 0, 0.15, 5},
        {"low edge", 2, -178, 0.4, 20},
        {"high edge", 256, 179, 0.4, 20},
        {"no range", 12, 10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings base = with({{"threnna_period", c.period},
                                    {"threnna_angle", c.angle},
                                    {"threnna_search", c.search},
                                    {"threnna_angle_search", c.angleSearch}});
        std::vector<Call> calls;
        // Records every candidate in order and returns a constant. Since no score beats the start,
        // each stage stays centred on the configured period and angle, which makes the later
        // candidates predictable.
        const auto score = [&](double p, double a) {
            calls.push_back({p, a});
            return 0.5;
        };
        temporal::MeasuredFrequency m = temporal::measuredFrequency(base, score);
        EXPECT_EQ(calls.size(), 1u);
        Settings measured = base;
        measured.values["threnna_measure"] = 1;
        calls.clear();
        m = temporal::measuredFrequency(measured, score);
        // The total is 1 start + 21 periods (k from -10 to 10) + 11 angles (k from -5 to 5) + 11
        // fine periods (k from -5 to 5). This has to be an assertion that stops the test, because
        // the checks below index up to 43.
        ASSERT_EQ(calls.size(), 44u);
        // Equal scores keep the earlier choice.
        EXPECT_EQ(m.period, c.period);
        EXPECT_EQ(m.angle, c.angle);
        EXPECT_EQ(m.score, 0.5);
        for (const Call& k : calls) {
            EXPECT_GE(k.period, 2.0);
            EXPECT_LE(k.period, 256.0);
            EXPECT_GE(k.angle, -180.0);
            EXPECT_LE(k.angle, 180.0);
        }
        // The candidates in order: period, then angle, then fine period.
        EXPECT_EQ(calls[1].period, std::max(2.0, std::min(256.0, (-10 * c.search / 10 + 1) * c.period)));
        EXPECT_EQ(calls[21].period, std::max(2.0, std::min(256.0, (10 * c.search / 10 + 1) * c.period)));
        EXPECT_EQ(calls[22].angle, std::max(-180.0, std::min(180.0, -5 * c.angleSearch / 5 + c.angle)));
        EXPECT_EQ(calls[43].period, std::max(2.0, std::min(256.0, (5 * c.search / 50 + 1) * c.period)));
    }
}

TEST(ThrennaSearch, StrictlyHigherScoresMoveEachStage) {
    // Calls: 1 the start, 2-22 periods, 23-33 angles, 34-44 fine periods.
    // Peaks at period 13.2 (k = 5 at range 0.2), angle 2 and fine k = 1.
    const Settings s =
        with({{"threnna_period", 12}, {"threnna_search", 0.2}, {"threnna_angle_search", 5}, {"threnna_measure", 1}});
    int call = 0;
    // The peaks rise from 0.6 to 0.7 to 0.9 because each stage must beat the best score so far,
    // not just its own candidates. The stage is told by the call number, so changing the number or
    // order of candidates means renumbering these limits.
    const auto score = [&](double p, double a) {
        ++call;
        // Call 34 is fine k = -5, so 40 is k = 1 and 42 is k = 3. Giving both 0.9 shows that a tie
        // does not replace the earlier winner.
        if (call >= 34) return call == 40 ? 0.9 : (call == 42 ? 0.9 : 0.3);  // 40 wins, 42 only ties
        if (call >= 23) return std::abs(a - 2.0) < 1e-12 ? 0.7 : 0.2;
        // Reached by the period calls and the start. 12 x (5 x 0.2 / 10 + 1) is 13.2 only up to
        // rounding, hence the tolerance.
        return std::abs(p - 13.2) < 1e-9 ? 0.6 : 0.1;
    };
    const temporal::MeasuredFrequency m = temporal::measuredFrequency(s, score);
    EXPECT_EQ(call, 44);
    EXPECT_DOUBLE_EQ(m.angle, 2.0);
    // Call 40 is fine k = 1: (0.2/50 + 1) x 13.2.
    EXPECT_DOUBLE_EQ(m.period, (1 * 0.2 / 50 + 1) * 13.2);
    EXPECT_EQ(m.score, 0.9);
}

TEST(ThrennaSearch, MeasuredPeakFindsTheStripesAndTheScoreShowsIt) {
    // Stripes of period 12.6 rendered, configured 12: the search moves there.
    const Image source = stripes(96, 96, kTwoPi / 12.6, 0);
    const Request r = requestFor(&source);
    const Settings s = with({{"threnna_period", 12}, {"threnna_measure", 1}, {"threnna_luma", 1}});
    const temporal::MeasuredFrequency m =
        temporal::measuredFrequency(s, [&](double p, double a) { return temporal::frequencyScore(r, s, p, a); });
    // The search can only land on its own candidates, so the true period is met approximately. At
    // a range of 0.15 the coarse step is 0.015 x 12 = 0.18, and the fine steps around the coarse
    // winner are about 0.04.
    EXPECT_NEAR(m.period, 12.6, 0.13);
    EXPECT_NEAR(m.angle, 0.0, 1e-12);
    EXPECT_GT(m.score, temporal::frequencyScore(r, s, 12, 0));
    EXPECT_GE(m.score, 0.0);
    EXPECT_LE(m.score, 1.0);
}

TEST(ThrennaGuard, NearBlackPixelsFadeTheSubtraction) {
    // Stripes around 5e-7: the 0.1 pass subtracts in full, the refined guard
    // by m^2 (3 - 2m) with m = max channel / 1e-6.
    const Image source = stripes(64, 48, kTwoPi / 12, 0, 5e-7, 3e-7);
    const Request r = requestFor(&source);
    const Selection selection(r, Settings{}, true);
    const Image plain = temporal::threnna(r, full(0), &selection);
    const Image guarded = temporal::threnna(r, full(1), &selection);
    int faded = 0;
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
        const double removedPlain = source.pixels[i].r - plain.pixels[i].r;
        const double removedGuarded = source.pixels[i].r - guarded.pixels[i].r;
        const double m = std::min(static_cast<double>(source.pixels[i].r) / 1e-6, 1.0);
        // Where the stripe crosses its mean almost nothing is removed, and the ratio below would
        // divide by nearly zero.
        if (std::abs(removedPlain) < 1e-9) continue;
        EXPECT_NEAR(removedGuarded / removedPlain, m * m * (3 - 2 * m), 2e-3) << i;
        if (m < 0.9) ++faded;
    }
    // Proves that enough pixels passed the skip above and lay in the fading range, so the loop did
    // not succeed by checking nothing.
    EXPECT_GT(faded, 100);
}

TEST(ThrennaGuard, FlatSidesAlongThePatternKeepTheirPixels) {
    // Left half flat, right half striped: tiles straddling the border leak
    // pattern into the flat side, which the refined guard keeps out.
    const int w = 96, h = 48;
    const Image source = testing::greyFrame(
        w, h, [](int x, int) { return static_cast<float>(x < 48 ? 0.5 : 0.5 + 0.1 * std::cos(kTwoPi * x / 12)); });
    const Request r = requestFor(&source);
    const Image plain = temporalRender(Threnna, r, full(0));
    const Image guarded = temporalRender(Threnna, r, full(1));
    int leaked = 0;
    for (int y = 0; y < h; ++y) {
        // A quarter of period 12 is 3 pixels. Column 43 looks as far as 46, still flat, while
        // column 45 would already reach the first striped column, 48.
        for (int x = 0; x < 44; ++x) {  // more than a quarter period from the stripes
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            EXPECT_TRUE(testing::samePixel(guarded.pixels[i], source.pixels[i])) << x << "," << y;
            if (!testing::samePixel(plain.pixels[i], source.pixels[i])) ++leaked;
        }
    }
    // The plain pass must alter some of these flat pixels; without that, the exact match of the
    // guarded image would say nothing about the guard.
    EXPECT_GT(leaked, 0);
}

TEST(Threnna, NonFiniteFrequencyIsRefused) {
    const Image source = testing::patterned(24, 20);
    struct Case {
        const char* what;
        double scaleX, aspect;
    };
    // In the first row 12 x 1e-320 is so small that dividing 2 pi by it exceeds the range of
    // double. In the second, 2 pi / 12 x 1e308 is about 5.2e307 and still finite, but multiplied
    // over some 20 pixels it passes the limit of about 1.8e308. Both the step and its span across
    // the frame therefore have to be checked.
    const Case cases[] = {{"phase step overflows", 1e-320, 1.0}, {"phase span overflows", 1.0, 1e308}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = requestFor(&source);
        r.renderScaleX = c.scaleX;
        r.pixelAspect = c.aspect;
        for (const auto& branch : allBranches()) {
            // A plain try block is used so the message can be compared too. Returning without an
            // exception is reported by the line after the render.
            try {
                temporalRender(Threnna, r, branch.second);
                ADD_FAILURE() << branch.first;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Pattern frequency exceeds finite render geometry");
            }
        }
        EXPECT_THROW(temporal::frequencyScore(r, Settings{}, 12, 0), std::invalid_argument);
    }
}

TEST(ThrennaAliasing, AliasWithLessThanACycleAcrossTheWindowRemovesNothing) {
    const Image textured = testing::patterned(64, 48);
    struct Case {
        double period, angle, scale;
    };
    // These periods fall at or just above one rendered pixel, so sampling turns them into a
    // constant or a very slow wave. Period 2.1 at scale 0.5 is 1.05 pixels, which aliases to 1 /
    // 1.05 - 1, about 0.048 cycles per pixel or 21 pixels per cycle. That is longer than a
    // 16-pixel window, and a fit there could not tell the pattern from the picture's own
    // gradients.
    const Case cases[] = {{2, 0, 0.5},      {4, 0, 0.25},   {2, 90, 0.5},  {2, 180, 0.5},
                          {2.0005, 0, 0.5}, {2.01, 0, 0.5}, {2.1, 0, 0.5}, {4, 90, 0.25}};
    for (const Case& c : cases) {
        // Labels the case with a hash of its bytes. The struct holds only doubles, so there is no
        // padding that could make the label vary.
        SCOPED_TRACE(testing::fnv1a(&c, sizeof c));
        // Stripes at the aliased frequency itself, and a textured frame.
        const Request probe = requestFor(&textured, c.scale);
        const temporal::PatternGeometry g = temporal::patternGeometry(probe, Settings{}, c.period, c.angle);
        EXPECT_TRUE(g.lost);
        const Image striped = stripes(64, 48, g.fx, g.fy, 0.5, 0.2);
        for (const Image* source : {&textured, &striped}) {
            const Request r = requestFor(source, c.scale);
            for (const auto& branch : {with({{"algorithm", 0}}), with({{"threnna_harmonics", 3}})}) {
                Settings s = merged(full(1), branch);
                s.values["threnna_period"] = c.period;
                s.values["threnna_angle"] = c.angle;
                EXPECT_TRUE(samePixels(temporalRender(Threnna, r, s), *source));
            }
            EXPECT_EQ(temporal::frequencyScore(r, Settings{}, c.period, c.angle), 0.0);
        }
    }
}

TEST(ThrennaAliasing, NyquistAndWellSampledAliasesAreStillRemoved) {
    struct Case {
        double period, angle, scale;
    };
    // Rendered periods are 2, 2, 1.5 and 2 pixels. At 1.5 pixels the samples look like a period of
    // 3, since 1 - 1 / 1.5 is 1/3 of a cycle per pixel, and that is short enough to fit many
    // cycles in a window.
    const Case cases[] = {{2, 0, 1}, {4, 0, 0.5}, {3, 0, 0.5}, {2, 90, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fnv1a(&c, sizeof c));
        // The stripes can only be drawn once the frequency is known, so a small throwaway frame
        // supplies the geometry first.
        const Image probeFrame(8, 8, grey(0.5f));
        const Request probe = requestFor(&probeFrame, c.scale);
        const temporal::PatternGeometry g = temporal::patternGeometry(probe, Settings{}, c.period, c.angle);
        EXPECT_FALSE(g.lost);
        const Image source = stripes(96, 64, g.fx, g.fy);
        const Request r = requestFor(&source, c.scale);
        // The refined guard looks a quarter of the unaliased period away,
        // which an alias does not follow; the plain pass removes it.
        for (double algorithm : {0.0, 1.0}) {
            // Strictly greater than pi, so a pattern exactly at two pixels per cycle still runs
            // through the refined model. Only period 3 at scale 0.5, with a step of 4 pi / 3, is
            // skipped.
            if (algorithm == 1.0 && (std::abs(g.fx) > kTestPi || std::abs(g.fy) > kTestPi)) continue;
            Settings s = full(algorithm);
            s.values["threnna_period"] = c.period;
            s.values["threnna_angle"] = c.angle;
            EXPECT_LT(maxDifference(temporalRender(Threnna, r, s), Image(96, 64, grey(0.5f))), 1e-5) << algorithm;
        }
        EXPECT_GT(temporal::frequencyScore(r, Settings{}, c.period, c.angle), 0.005);
    }
}

TEST(ThrennaSelection, FrameWeightsEqualThePerPixelSelection) {
    const Image source(30, 22, grey(0.5f));
    Image halfMask(15, 11, grey(0.0f));
    // The alpha ramp differs per row and column and stays below 1, the largest value being (14 +
    // 20) / 36. Swapped axes or a wrong resampling position would therefore change the weights.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 15; ++x)
            halfMask.pixels[static_cast<std::size_t>(y) * 15 + x] = grey(0.3f, static_cast<float>(x + 2 * y) / 36.0f);
    Image sameMask(30, 22, grey(0.0f));
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 30; ++x)
            sameMask.pixels[static_cast<std::size_t>(y) * 30 + x] =
                kelvra::Pixel{0.2f, 0.9f, 0.1f, static_cast<float>((x * 7 + y * 3) % 11) / 10.0f};
    const Image halfProtection(15, 11, grey(0.4f, 0.25f));
    struct Case {
        const char* what;
        const Image* mask;
        const Image* protection;
    };
    const Case inputs[] = {{"none", nullptr, nullptr},
                           {"half-size mask", &halfMask, nullptr},
                           {"same-size mask, half-size protection", &sameMask, &halfProtection},
                           {"same-size protection", nullptr, &sameMask}};
    const Settings shapes[] = {
        Settings{},
        with({{"mask_mode", 1}, {"mask_x", 0.4}, {"mask_width", 0.5}, {"mask_height", 0.6}, {"mask_rotation", 20}}),
        with({{"mask_mode", 1}, {"mask_invert", 1}, {"mask_channel", 1}, {"mask_feather", 0.4}}),
        with({{"mask_mode", 2}, {"mask_rotation", -35}, {"mask_channel", 2}}),
        with({{"mask_invert", 1}}),
    };
    for (double geometry : {0.0, 1.0}) {
        for (const Case& c : inputs) {
            for (const Settings& shape : shapes) {
                SCOPED_TRACE(std::string(c.what) + (geometry == 1.0 ? ", display" : ", legacy"));
                Request r = requestFor(&source);
                r.mask = c.mask;
                r.protection = c.protection;
                // Non-square pixels, because a difference in how the two functions apply the
                // aspect would not show at 1.
                r.pixelAspect = 1.25;
                Settings s = shape;
                s.values["mask_geometry"] = geometry;
                const std::vector<float> weights = selectionWeights(r, s);
                ASSERT_EQ(weights.size(), source.pixels.size());
                for (int y = 0; y < 22; ++y) {
                    for (int x = 0; x < 30; ++x) {
                        const float expected = selection(r, s, x, y);
                        // Compares bits, which is stricter than float equality: 0 and -0 count as
                        // different. The frame-wide weights may thus replace the per-pixel
                        // function without altering a render.
                        ASSERT_EQ(
                            std::memcmp(&weights[static_cast<std::size_t>(y) * 30 + x], &expected, sizeof expected), 0)
                            << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(ThrennaSelection, LegacyModelFitsOnlyTheSelectedPart) {
    // Noise on the left, stripes on the right, a half-size Mask selecting
    // the right: the fits see clean stripes and remove them exactly there.
    const Image source = testing::greyFrame(48, 40, [](int x, int y) {
        if (x < 24) return 0.2f + 0.6f * random01(7, x, y, 0);
        return static_cast<float>(0.5 + 0.1 * std::cos(kTwoPi * x / 12));
    });
    Image halfMask(24, 20, grey(0.0f));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 24; ++x)
            halfMask.pixels[static_cast<std::size_t>(y) * 24 + x] = grey(0.0f, x < 13 ? 0.0f : 1.0f);
    Request r = requestFor(&source);
    const Settings s = merged(full(0), with({{"mask_mode", 1}, {"mask_width", 3}, {"mask_height", 3}}));
    const auto rightResidual = [&](const Image& out) {
        double d = 0.0;
        for (int y = 0; y < 40; ++y)
            for (int x = 28; x < 48; ++x)
                d = std::max(d,
                             std::abs(static_cast<double>(out.pixels[static_cast<std::size_t>(y) * 48 + x].r) - 0.5));
        return d;
    };
    const Image unmasked = temporalRender(Threnna, r, s);
    r.mask = &halfMask;
    const Image masked = temporalRender(Threnna, r, s);
    // Passing no selection gives the same pixels as the full render, so the pass does not depend
    // on its caller to build one.
    EXPECT_TRUE(samePixels(masked, temporal::threnna(r, s, nullptr)));
    EXPECT_LT(rightResidual(masked), 1e-5);
    // Without the mask, tiles across the border mix noise into the fit and leave a residue in the
    // stripes. This shows that the small residue above comes from the mask.
    EXPECT_GT(rightResidual(unmasked), 1e-3);
}

TEST(Threnna, BadSettingsFallBackOrClampAndRenderFinite) {
    const Image source = testing::patterned(40, 32);
    const Request r = requestFor(&source);
    const char* names[] = {"threnna_amount",       "threnna_period",    "threnna_angle",      "threnna_window",
                           "threnna_luma",         "threnna_chroma",    "threnna_measure",    "threnna_search",
                           "threnna_angle_search", "threnna_harmonics", "threnna_diagnostic", "algorithm"};
    for (const char* name : names) {
        for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            // The search and a second harmonic are switched on so that a bad value also travels
            // through those paths. When the loop reaches one of these two names, the bad value
            // replaces the one set here.
            Settings s = with({{"threnna_measure", 1}, {"threnna_harmonics", 2}});
            s.values[name] = v;
            const Image out = temporalRender(Threnna, r, s);
            ASSERT_EQ(out.pixels.size(), source.pixels.size());
            for (const kelvra::Pixel& p : out.pixels)
                ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
        }
    }
}

TEST(Threnna, EveryCancelPollStopsTheRender) {
    const Image source = testing::patterned(24, 20);
    for (const auto& branch : allBranches()) {
        SCOPED_TRACE(branch.first);
        // The first run never cancels and only counts the polls. Its image and count are the
        // reference for the cancelled runs.
        testing::CountingRequest counting(&source);
        const Image expected = temporalRender(Threnna, counting.request, branch.second);
        const int polls = *counting.calls;
        EXPECT_GT(polls, 40);
        // Every poll of the plain branches; the 44 scores of the measured
        // search are sampled.
        const int stride = polls > 400 ? 7 : 1;
        // Once a full stride would pass the end, the loop goes on one poll at a time, so the final
        // poll is tested too. With 410 polls it visits 1, 8, ... 407 and then 408, 409 and 410.
        for (int at = 1; at <= polls; at += (at + stride > polls ? 1 : stride)) {
            testing::CountingRequest r(&source, at);
            EXPECT_THROW(temporalRender(Threnna, r.request, branch.second), Cancelled) << at;
        }
        // A cancel set one poll beyond the last is never reached, so the render must finish and
        // match. This also shows that the number of polls repeats from run to run.
        testing::CountingRequest after(&source, polls + 1);
        EXPECT_TRUE(samePixels(temporalRender(Threnna, after.request, branch.second), expected));
    }
}

}  // namespace
}  // namespace orvanta
