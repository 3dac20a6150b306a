/*
 * Checks an exposure correction that measures how far neighbouring frames lie from the current
 * one, in stops, and regrades the current frame towards them. Most tests build a Shot of flat or
 * textured frames, change a few defaults through calvane(), render, and compare with the source
 * bit for bit or with a correction worked out by hand. Algorithm 1 is the refined model and 0 the
 * one labelled 0.1; they differ by a deadband of 0.005 stops, so many expected values come in
 * pairs such as 0.495 and 0.5. The trend is often switched off because a line through a single
 * neighbour and the current frame asks for no correction, which would hide the effect under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "calvane_fixture.hpp"
#include "orvanta/render.hpp"
#include "products/temporal/calvane.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::calvane;
using testing::greyShot;
using testing::kNaN;
using testing::renderCalvane;
using testing::samePixels;
using testing::Shot;
using testing::stopsAt;

constexpr float kGrey = 0.18f;
constexpr float kBrighter = 0.36f;  // one stop above the current frame

// Every pixel of `out` is grey(v) with the source's alpha.
void expectGrey(const Image& out, double v, double tolerance) {
    // Alpha must be exactly 1, so this suits opaque sources only. A failed ASSERT leaves just this
    // helper, and the calling test goes on with its next case.
    for (const kelvra::Pixel& p : out.pixels) {
        ASSERT_NEAR(p.r, v, tolerance);
        ASSERT_NEAR(p.g, v, tolerance);
        ASSERT_NEAR(p.b, v, tolerance);
        ASSERT_EQ(p.a, 1.0f);
    }
}

// ---------------------------------------------------------------- source back

struct SourceCase {
    const char* name;
    double algorithm;
    Shot shot;
    // Laid over the catalog defaults by calvane(); settings not named here keep their default.
    std::map<std::string, double> changes;
};

TEST(CalvaneSource, ComesBackBitwiseWhenThereIsNothingToDo) {
    // Alpha 0 everywhere leaves the current frame without usable samples, so there is no level to
    // compare the bright neighbour with.
    Image transparent(64, 64, testing::grey(kGrey, 0.0f));
    Shot invalidCurrent{transparent, {}};
    invalidCurrent.then(Image(64, 64, testing::grey(kBrighter)));
    // The view rows show that the source comes back even when the diagnostic view is asked for,
    // not a mid-grey picture of zero correction. 0.72 is two stops above 0.18 and falls outside
    // the default preserve range. With the trend kept, one neighbour gives a line that passes
    // through the current frame itself, so its correction is 0.
    const std::vector<SourceCase> cases = {
        {"empty history", 1, greyShot({}), {}},
        {"empty history, view", 1, greyShot({}), {{"calvane_diagnostic", 1}}},
        {"invalid current statistics", 1, invalidCurrent, {}},
        {"amount 0", 1, greyShot({kBrighter}), {{"calvane_amount", 0}, {"calvane_trend", 0}}},
        {"amount 0, view", 1, greyShot({kBrighter}), {{"calvane_amount", 0}, {"calvane_diagnostic", 1}}},
        {"no accepted neighbour", 1, greyShot({0.72f}), {{"calvane_trend", 0}}},
        {"neighbour at the current time", 1, Shot{Image(64, 64, testing::grey(kGrey)), {{10.0, Image(64, 64, testing::grey(kBrighter))}}}, {}},
        {"one neighbour, trend kept", 1, greyShot({kBrighter}), {}},
        {"0.1 empty history", 0, greyShot({}), {}},
        {"0.1 invalid current statistics", 0, invalidCurrent, {}},
        {"0.1 amount 0", 0, greyShot({kBrighter}), {{"calvane_amount", 0}}},
        {"0.1 no accepted neighbour", 0, greyShot({0.72f}), {}},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(samePixels(renderCalvane(c.shot, calvane(c.algorithm, c.changes)), c.shot.source));
    }
}

// ---------------------------------------------------------------- worked values

struct WorkedCase {
    const char* name;
    double algorithm;
    // One flat frame per level in host order, so {a, b, c} stands at t - 1, t + 1 and t - 2.
    std::vector<float> neighbours;
    std::map<std::string, double> changes;
    double value;  // expected grey level of every output pixel
};

// The grey level after a correction in stops: graded(1) is 0.36 and graded(-0.995) is about
// 0.0903.
double graded(double stops) { return kGrey * std::exp2(stops); }

TEST(CalvaneWorkedValues, Table) {
    const std::vector<float> one = {kBrighter};
    const std::vector<float> two = {kBrighter, kBrighter};
    const std::vector<float> four = {kBrighter, kBrighter, kBrighter, kBrighter};
    // t - 1 ... t + 3 at one stop, t + 4 at two: the reweighted fits pull the
    // line towards the seven agreeing neighbours (first fit 1.0, third 0.916121).
    const std::vector<float> eight = {kBrighter, kBrighter, kBrighter, kBrighter, kBrighter, kBrighter, kBrighter, 0.72f};
    // The median counts the current frame as 0: one neighbour gives the median of {0, 1}, 0.5, and
    // two give 1. The refined model then takes 0.005 off the size, multiplies by the amount and
    // applies the limit, in that order: 1 becomes 0.995, half of it is 0.4975, and a limit of 0.5
    // gives exactly 0.5. The view shows 0.5 plus half the correction, so 0.5 stops reads 0.75.
    const std::vector<WorkedCase> cases = {
        {"one, median", 1, one, {{"calvane_trend", 0}}, graded(0.495)},
        {"two, trend", 1, two, {}, graded(2.0 / 3.0 - 0.005)},
        {"two, median", 1, two, {{"calvane_trend", 0}}, graded(0.995)},
        {"four, trend", 1, four, {}, graded(0.795)},
        {"four, median", 1, four, {{"calvane_trend", 0}}, graded(0.995)},
        {"eight, reweighted trend", 1, eight, {{"calvane_preserve", 3}}, graded(0.916121432590682 - 0.005)},
        {"eight, median", 1, eight, {{"calvane_preserve", 3}, {"calvane_trend", 0}}, graded(0.995)},
        {"preserve raised", 1, {0.72f}, {{"calvane_preserve", 3}, {"calvane_trend", 0}}, graded(0.995)},
        {"fixed positions", 1, one, {{"calvane_trend", 0}, {"calvane_motion", 0}}, graded(0.495)},
        {"limit", 1, two, {{"calvane_trend", 0}, {"calvane_limit", 0.5}}, graded(0.5)},
        {"half amount", 1, two, {{"calvane_trend", 0}, {"calvane_amount", 0.5}}, graded(0.4975)},
        {"darker neighbours", 1, {0.09f, 0.09f}, {{"calvane_trend", 0}}, graded(-0.995)},
        {"view +0.5", 1, one, {{"calvane_trend", 0}, {"calvane_deadband", 0}, {"calvane_diagnostic", 1}}, 0.75},
        {"view -1", 1, {0.045f, 0.045f}, {{"calvane_trend", 0}, {"calvane_preserve", 3}, {"calvane_diagnostic", 1}}, 0.0},
        {"view, two, trend", 1, two, {{"calvane_diagnostic", 1}}, (2.0 / 3.0 - 0.005) / 2.0 + 0.5},
        {"0.1 one", 0, one, {}, graded(0.5)},
        {"0.1 two", 0, two, {}, graded(1.0)},
        {"0.1 view setting ignored", 0, one, {{"calvane_diagnostic", 1}}, graded(0.5)},
        {"0.1 half amount", 0, one, {{"calvane_amount", 0.5}}, graded(0.25)},
        {"0.1 limit", 0, two, {{"calvane_limit", 0.3}}, graded(0.3)},
    };
    for (const WorkedCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectGrey(renderCalvane(greyShot(c.neighbours), calvane(c.algorithm, c.changes)), c.value, 1e-6);
    }
}

TEST(CalvaneWorkedValues, ExposureTargetFits) {
    using temporal::exposureTarget;
    // With a single neighbour the line runs through (-1, 1) and (0, 0), so its value at the
    // current time is 0. With neighbours placed evenly on both sides the slope cancels and the fit
    // is the plain mean including the current 0: 2 / 3 for two neighbours, 4 / 5 for four.
    EXPECT_EQ(exposureTarget({1.0}, {-1.0}, true), 0.0);
    EXPECT_NEAR(exposureTarget({1.0, 1.0}, {-1.0, 1.0}, true), 2.0 / 3.0, 1e-15);
    EXPECT_NEAR(exposureTarget({1, 1, 1, 1}, {-1, 1, -2, 2}, true), 0.8, 1e-15);
    EXPECT_NEAR(exposureTarget({1, 1, 1, 1, 1, 1, 1, 2}, {-1, 1, -2, 2, -3, 3, -4, 4}, true), 0.916121432590682, 1e-12);
    // Every neighbour at the current time: the fit has no slope to find.
    EXPECT_EQ(exposureTarget({1.0, 2.0}, {0.0, 0.0}, true), 0.0);
    // Without the trend the times do not matter; the answer is the median with the current 0
    // included, and an empty list leaves that 0 alone.
    EXPECT_EQ(exposureTarget({1.0}, {-1.0}, false), 0.5);
    EXPECT_EQ(exposureTarget({1.0, 1.0}, {-1.0, 1.0}, false), 1.0);
    EXPECT_EQ(exposureTarget({}, {}, false), 0.0);
}

TEST(CalvaneWorkedValues, NonFiniteNeighbourPixelsSortLast) {
    // A few NaN and infinite pixels in a flat neighbour leave every median
    // where the finite samples put it.
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        Shot shot = greyShot({});
        Image n(64, 64, testing::grey(kBrighter));
        // Twelve distinct pixels out of 4096: even i writes infinite colour, odd i writes NaN in
        // colour and alpha. The deadband is off below, so the expected correction is the bare
        // median 0.5 for both models.
        for (int i = 0; i < 12; ++i)
            n.pixels[static_cast<std::size_t>(i * 331 % 4096)] =
                i % 2 ? testing::grey(testing::kNaNf, testing::kNaNf) : testing::grey(std::numeric_limits<float>::infinity());
        shot.then(n);
        expectGrey(renderCalvane(shot, calvane(algorithm, {{"calvane_trend", 0}, {"calvane_deadband", 0}})), graded(0.5), 1e-6);
    }
}

// ---------------------------------------------------------------- acceptance

// A 64 x 64 current frame and one neighbour with `count` opaque grid pixels
// at one stop brighter inside the area, the rest transparent.
Shot sparseNeighbour(int count) {
    Shot shot{Image(64, 64, testing::grey(kGrey)), {}};
    Image sparse(64, 64, testing::grey(kBrighter, 0.0f));
    // Four pixels to a row, two apart both ways: i = 5 lands on row 22, column 22. Even
    // coordinates keep every one of them on the sampling grid, so `count` is also the number of
    // usable pairs.
    for (int i = 0; i < count; ++i) sparse.pixels[static_cast<std::size_t>(20 + 2 * (i / 4)) * 64 + 20 + 2 * (i % 4)].a = 1.0f;
    shot.then(sparse);
    return shot;
}

TEST(CalvaneAcceptance, NeedsSixteenPairs) {
    // Fifteen pairs drop the neighbour and sixteen keep it, whether or not alignment is tried
    // first.
    for (double motion : {0.0, 1.0}) {
        SCOPED_TRACE(motion);
        const Settings s = calvane(1, {{"calvane_trend", 0}, {"calvane_motion", motion}});
        const Shot fifteen = sparseNeighbour(15);
        EXPECT_TRUE(samePixels(renderCalvane(fifteen, s), fifteen.source));
        expectGrey(renderCalvane(sparseNeighbour(16), s), graded(0.495), 1e-6);
    }
}

TEST(CalvaneAcceptance, BeyondPreserveIsExcluded) {
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        // Two stops with preserve 1.9 is out; with 2.1 it is in.
        const Shot shot = greyShot({0.72f});
        // log2(0.72 / 0.18) is 2, so the two settings stand just on either side of the measured
        // offset.
        EXPECT_TRUE(samePixels(renderCalvane(shot, calvane(algorithm, {{"calvane_preserve", 1.9}, {"calvane_trend", 0}})), shot.source));
        EXPECT_FALSE(samePixels(renderCalvane(shot, calvane(algorithm, {{"calvane_preserve", 2.1}, {"calvane_trend", 0}})), shot.source));
    }
}

TEST(CalvaneAcceptance, SceneCutIsExcluded) {
    // The same picture one stop up passes a strict cut; a different one does not.
    const Image current = testing::texturedFrame(64, 64);
    Shot same{current, {}}, other{current, {}};
    // Only exposure differs here, so passing a cut of 0.1 shows that the scene comparison
    // discounts the overall level. The other shot swaps the axes and stretches one, which no
    // change of exposure explains.
    same.then(testing::movedTexture(64, 64, 0, 0, 1.0));
    other.then(testing::texturedFrame(64, 64, [](double& x, double& y) { std::swap(x, y); x *= 3.0; }));
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        // Motion is off so that a rejection can come from the cut alone and not from a failed
        // alignment.
        const Settings strict = calvane(algorithm, {{"calvane_cut", 0.1}, {"calvane_trend", 0}, {"calvane_motion", 0}});
        EXPECT_FALSE(samePixels(renderCalvane(same, strict), current));
        EXPECT_TRUE(samePixels(renderCalvane(other, strict), current));
    }
}

TEST(CalvaneAcceptance, BoundedCameraTranslation) {
    const Image current = testing::texturedFrame(64, 64);
    // Unsmoothed row corrections show each row's own measurement; a global median or an average
    // over rows would hide a misread row.
    const std::map<std::string, double> rows = {
        {"calvane_trend", 0}, {"calvane_mode", 1}, {"calvane_row_smooth", 0}};

    // Moved by (3, -2), one stop brighter: found and read aligned, so every
    // row whose neighbour content exists measures exactly one stop. Rows 0
    // and 1 have no neighbour content and get no correction.
    Shot moved{current, {}};
    // The neighbour at (x, y) shows what the current frame has at (x - 3, y + 2), so current row y
    // is found on neighbour row y - 2. For rows 0 and 1 that is above the frame.
    moved.then(testing::movedTexture(64, 64, 3.0, -2.0, 1.0));
    const Image aligned = renderCalvane(moved, calvane(1, rows));
    for (int y = 0; y < 64; ++y) {
        SCOPED_TRACE(y);
        EXPECT_NEAR(stopsAt(aligned, current, 32, y), y < 2 ? 0.0 : 0.495, 1e-4);
    }
    // Read at fixed positions the rows disagree.
    std::map<std::string, double> fixed = rows;
    fixed["calvane_motion"] = 0;
    const Image unaligned = renderCalvane(moved, calvane(1, fixed));
    // The largest departure from 0.495 over the rows that have content. It must be clearly above
    // the 1e-4 allowed when aligned, or the aligned result would prove nothing about the
    // alignment.
    double spread = 0.0;
    for (int y = 2; y < 64; ++y) spread = std::max(spread, std::abs(stopsAt(unaligned, current, 32, y) - 0.495));
    EXPECT_GT(spread, 0.01);

    // Unrelated texture: no bounded translation matches a textured area, so
    // the neighbour is dropped, although the lenient cut would keep it at
    // fixed positions.
    Shot unrelated{current, {}};
    unrelated.then(testing::texturedFrame(64, 64, [](double& x, double& y) { const double t = x; x = 1.7 * y + 40.0; y = 1.3 * t - 25.0; }, 2.0f));
    // A wide cut and preserve leave the alignment as the one reason to drop the neighbour. The
    // same settings with motion off must therefore change the picture.
    const std::map<std::string, double> lenient = {{"calvane_trend", 0}, {"calvane_cut", 3}, {"calvane_preserve", 6}};
    EXPECT_TRUE(samePixels(renderCalvane(unrelated, calvane(1, lenient)), current));
    std::map<std::string, double> lenientFixed = lenient;
    lenientFixed["calvane_motion"] = 0;
    EXPECT_FALSE(samePixels(renderCalvane(unrelated, calvane(1, lenientFixed)), current));

    // A flat area cannot be registered but is kept unaligned.
    expectGrey(renderCalvane(greyShot({kBrighter}), calvane(1, {{"calvane_trend", 0}, {"calvane_motion", 1}})), graded(0.495), 1e-6);
}

TEST(CalvaneAcceptance, OrvantaTestsPreserveBeforeScene) {
    // Cancel polls count the measurements: a neighbour beyond preserve skips
    // the scene comparison (32 sampled rows on 64 x 64) that a neighbour
    // rejected by the cut runs.
    const auto polls = [](const Shot& shot, const Settings& s) {
        // The request points into the shot, which has to outlive the render. The callback always
        // answers false, so the render runs to its end and only the number of polls is of
        // interest.
        Request r = shot.request();
        int calls = 0;
        r.cancel = [&calls] { ++calls; return false; };
        temporalRender(Calvane, r, s);
        return calls;
    };
    const Shot beyond = greyShot({0.72f});
    Shot cut{Image(64, 64, testing::grey(kGrey)), {}};
    cut.then(testing::texturedFrame(64, 64, [](double&, double&) {}, 0.45f));  // median near the current level
    const Settings s = calvane(0, {{"calvane_cut", 0.05}});
    // Both shots return the source, so the pictures cannot tell which check refused the neighbour.
    // The poll counts can: the cut case must make exactly 32 more.
    EXPECT_TRUE(samePixels(renderCalvane(beyond, s), beyond.source));
    EXPECT_TRUE(samePixels(renderCalvane(cut, s), cut.source));
    EXPECT_EQ(polls(beyond, s) + 32, polls(cut, s));
}

// ---------------------------------------------------------------- colour

TEST(CalvaneColour, OffsetsClampedBeforeTheChromaGain) {
    // Both neighbours have red two stops up: the red offset (+1.16 against
    // the luminance) and the green and blue ones (-0.84) clamp to +-0.5, then
    // take the gain 0.5, so red ends 2^0.5 above green and blue equals green.
    const Image cast(64, 64, kelvra::Pixel{0.72f, kGrey, kGrey, 1.0f});
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        Shot shot = greyShot({});
        // Two equal neighbours outvote the current frame in a median of three, so the measured
        // colour offsets are used whole and not halved.
        shot.then(cast).then(cast);
        const Image out = renderCalvane(shot, calvane(algorithm, {{"calvane_chroma", 0.5}, {"calvane_trend", 0}}));
        const kelvra::Pixel& p = out.pixels[0];
        // Clamped first, the offsets are +0.5 and -0.5 and the gain halves their distance to 0.5
        // stops. With the gain first they would be 0.5 and -0.42, 0.92 stops apart, a ratio near
        // 1.89 and not 1.41.
        EXPECT_NEAR(p.r / p.g, std::sqrt(2.0), 1e-5);
        EXPECT_NEAR(p.b / p.g, 1.0, 1e-6);
    }
}

// ---------------------------------------------------------------- row mode

// A 384 x 16 shot (row step 2) whose single neighbour is one stop brighter,
// except for rows that hold too few usable pairs.
TEST(CalvaneRows, StepAreaAndTooFewPairs) {
    const int w = 384;
    const int h = 16;
    Shot shot = greyShot({}, w, h);
    Image n(w, h, testing::grey(kBrighter));
    const auto row = [&](int y) { return n.pixels.data() + static_cast<std::size_t>(y) * w; };
    // Only alpha changes, so these rows test which samples count and not what they measure. Even
    // columns are sampled: row 5 offers three pairs, one too few, and row 7 offers four, which is
    // enough.
    for (int x = 0; x < w; ++x) {
        row(3)[x].a = x % 2 == 1 ? 1.0f : 0.0f;                   // odd columns only: never sampled
        row(5)[x].a = x == 100 || x == 102 || x == 104 ? 1.0f : 0.0f;  // three pairs
        row(7)[x].a = x >= 100 && x <= 106 && x % 2 == 0 ? 1.0f : 0.0f;  // four pairs
        row(9)[x].a = x < 38 ? 1.0f : 0.0f;                       // outside the area's columns
        row(11)[x].a = x >= 100 && x <= 106 && x % 2 == 0 ? 0.1f : 0.0f;  // alpha 0.1 is not used
    }
    shot.then(n);
    const Image out = renderCalvane(shot, calvane(1, {{"calvane_trend", 0}, {"calvane_mode", 1}, {"calvane_row_smooth", 0}, {"calvane_motion", 0}}));
    for (int y = 0; y < h; ++y) {
        SCOPED_TRACE(y);
        const double expected = y == 3 || y == 5 || y == 9 || y == 11 ? 0.0 : 0.495;  // row 0 lies outside the area's rows
        // A row's correction is the same across its width, so one column stands for the whole row.
        EXPECT_NEAR(stopsAt(out, shot.source, 200, y), expected, 1e-6);
    }
}

// One neighbour one stop brighter except in `flatRows`, where it equals the
// current frame.
Shot rowShot(int w, int h, std::vector<int> flatRows) {
    Shot shot = greyShot({}, w, h);
    Image n(w, h, testing::grey(kBrighter));
    for (int y : flatRows)
        for (int x = 0; x < w; ++x) n.pixels[static_cast<std::size_t>(y) * w + x] = testing::grey(kGrey);
    // Each flat row measures 0 among rows that measure one stop, a single dip whose spread shows
    // how far smoothing reaches.
    shot.then(n);
    return shot;
}

struct RadiusCase {
    const char* name;
    double algorithm;
    // Multiplied by scaleY and rounded to give the radius in rows, at most 64.
    double smooth;
    double scaleY;
    int height;
    std::map<int, double> rows;  // row -> expected correction in stops
};

TEST(CalvaneRows, SmoothingRadius) {
    const double r = 0.495;  // refined: one neighbour, median, deadband
    const double o = 0.5;    // 0.1: median of two frames
    // A radius R averages 2R + 1 rows. 3 x 0.5 = 1.5 rounds to 2, so rows 28 to 32 each hold the
    // dip once in five rows and get 4r / 5, while 27 and 33 miss it. 32 x 4 is capped at 64: row
    // 100 averages 129 rows. Near the ends the window is cut and divided by the rows left: row 36
    // covers 0 to 100, hence 100r / 101, and row 164 covers 100 to 199, hence 99r / 100.
    const std::vector<RadiusCase> cases = {
        {"unsmoothed", 1, 0, 1, 64, {{29, r}, {30, 0.0}, {31, r}}},
        {"3 x 0.5 rounds to 2", 1, 3, 0.5, 64, {{27, r}, {28, 4 * r / 5}, {30, 4 * r / 5}, {32, 4 * r / 5}, {33, r}}},
        {"edge rows average what exists", 1, 1, 1, 64, {{0, r}, {63, r}}},
        {"cap at 64", 1, 32, 4, 200, {{35, r}, {36, 100 * r / 101}, {100, 128 * r / 129}, {164, 99 * r / 100}, {165, r}}},
        {"huge scale caps", 1, 3, 1e300, 200, {{35, r}, {100, 128 * r / 129}}},
        {"NaN scale leaves rows", 1, 3, kNaN, 64, {{29, r}, {30, 0.0}}},
        {"negative scale leaves rows", 1, 3, -1, 64, {{29, r}, {30, 0.0}}},
        {"0.1 unsmoothed", 0, 0, 1, 64, {{29, o}, {30, 0.0}}},
        {"0.1 3 x 0.5 rounds to 2", 0, 3, 0.5, 64, {{27, o}, {28, 4 * o / 5}, {32, 4 * o / 5}, {33, o}}},
        {"0.1 cap at 64", 0, 32, 4, 200, {{35, o}, {36, 100 * o / 101}, {100, 128 * o / 129}, {165, o}}},
        {"0.1 NaN scale leaves rows", 0, 3, kNaN, 64, {{29, o}, {30, 0.0}}},
    };
    for (const RadiusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The dip sits at row 100 in the tall shots so that a radius of 64 fits whole around it.
        const int flat = c.height == 64 ? 30 : 100;
        Shot shot = rowShot(16, c.height, {flat});
        shot.scaleY = c.scaleY;
        const Image out = renderCalvane(shot, calvane(c.algorithm, {{"calvane_trend", 0}, {"calvane_mode", 1}, {"calvane_motion", 0}, {"calvane_row_smooth", c.smooth}}));
        for (const auto& [y, stops] : c.rows) {
            SCOPED_TRACE(y);
            EXPECT_NEAR(stopsAt(out, shot.source, 8, y), stops, 1e-6);
        }
    }
}

TEST(CalvaneRows, GlobalIgnoresTheBandSettings) {
    Shot shot = rowShot(64, 64, {30});
    // One flat row in 64 does not move the median of the whole area, so the global correction
    // stays 0.495, also on row 30.
    const Image plain = renderCalvane(shot, calvane(1, {{"calvane_trend", 0}}));
    expectGrey(plain, graded(0.495), 1e-6);
    shot.scaleY = 1e308;  // would refuse the band fit
    const Settings banded = calvane(1, {{"calvane_trend", 0}, {"calvane_band_mode", 1}, {"calvane_band_period", 2},
                                        {"calvane_band_harmonics", 2}, {"calvane_row_smooth", 32}});
    EXPECT_TRUE(samePixels(renderCalvane(shot, banded), plain));
}

// The current frame carries a horizontal band of `stops` amplitude and
// `period` rows; four clean neighbours at the mean exposure.
Shot bandedShot(int h, double period, double stops) {
    // The sine is in stops, so the band multiplies the light: with 0.2 stops the level swings
    // between 2^-0.2 and 2^0.2 times 0.18, and row 0 sits at the mean.
    Shot shot{testing::greyFrame(64, h, [&](int, int y) { return static_cast<float>(kGrey * std::exp2(stops * std::sin(2.0 * M_PI * y / period))); }), {}};
    for (int i = 0; i < 4; ++i) shot.then(Image(64, h, testing::grey(kGrey)));
    return shot;
}

TEST(CalvaneRows, BandIsRemovedRowByRow) {
    const Shot shot = bandedShot(64, 24, 0.2);
    const std::map<std::string, double> base = {{"calvane_trend", 0}, {"calvane_mode", 1}, {"calvane_motion", 0}};
    // The band models set no period, so they lean on the catalog default suiting a band of 24
    // rows.
    const std::vector<std::pair<const char*, std::map<std::string, double>>> models = {
        {"direct rows", {{"calvane_row_smooth", 0}}},
        {"band, one harmonic", {{"calvane_band_mode", 1}, {"calvane_band_harmonics", 1}}},
        {"band, two harmonics", {{"calvane_band_mode", 1}, {"calvane_band_harmonics", 2}}},
    };
    for (const auto& [name, changes] : models) {
        SCOPED_TRACE(name);
        std::map<std::string, double> s = base;
        // insert keeps a value already present, so a model can add settings to the base but cannot
        // override one of them.
        s.insert(changes.begin(), changes.end());
        const Image out = renderCalvane(shot, calvane(1, s));
        for (int y = 0; y < 64; ++y) {
            SCOPED_TRACE(y);
            // The correction is the band with its sign turned. The tolerance of 0.01 stops leaves
            // room for the deadband, which holds back up to 0.005.
            EXPECT_NEAR(stopsAt(out, shot.source, 10, y), -0.2 * std::sin(2.0 * M_PI * y / 24.0), 0.01);
        }
    }
}

TEST(CalvaneRows, OneHarmonicFitsNoSecondHarmonic) {
    // A band at half the set period over three whole periods: the first
    // harmonic alone finds nothing but the mean; the second finds the band.
    const Shot shot = bandedShot(72, 12, 0.2);
    // 72 rows hold three periods of 24 and six of 12. Over whole periods the two waves are
    // orthogonal, so a 12-row band leaves nothing in the first harmonic of a 24-row fit.
    const std::map<std::string, double> base = {{"calvane_trend", 0}, {"calvane_mode", 1}, {"calvane_motion", 0},
                                                {"calvane_band_mode", 1}, {"calvane_band_period", 24}};
    std::map<std::string, double> one = base, two = base;
    // The harmonic count is rounded: 1.4 acts as one and 1.5 as two.
    one["calvane_band_harmonics"] = 1.4;
    two["calvane_band_harmonics"] = 1.5;
    const Image first = renderCalvane(shot, calvane(1, one));
    const Image second = renderCalvane(shot, calvane(1, two));
    for (int y = 0; y < 72; ++y) {
        SCOPED_TRACE(y);
        // Compared with row 0 and not with zero, because the fit may still carry a constant mean.
        EXPECT_NEAR(stopsAt(first, shot.source, 10, y), stopsAt(first, shot.source, 10, 0), 1e-3);
        EXPECT_NEAR(stopsAt(second, shot.source, 10, y), -0.2 * std::sin(2.0 * M_PI * y / 12.0), 0.01);
    }
}

TEST(CalvaneRows, BandOfOneRowGivesEveryRowTheMean) {
    // Period 2 at render scale 0.5 is one row: cos is constant and the fit,
    // used whole, gives every row the mean of the row corrections.
    Shot shot = bandedShot(64, 24, 0.2);
    shot.scaleY = 0.5;
    const std::map<std::string, double> base = {{"calvane_trend", 0}, {"calvane_mode", 1}, {"calvane_motion", 0}};
    std::map<std::string, double> direct = base, band = base;
    direct["calvane_row_smooth"] = 0;
    band["calvane_band_mode"] = 1;
    // At whole rows cos(2 pi y) is 1 and sin is 0, so a one-row period leaves the fit only a
    // constant to adjust.
    band["calvane_band_period"] = 2;
    const Image rows = renderCalvane(shot, calvane(1, direct));
    const Image fitted = renderCalvane(shot, calvane(1, band));
    // Averaged from the directly corrected rows. 64 rows are two and two thirds bands, so this
    // mean is about -0.02 stops, and a fit that fell back to no correction would miss it.
    double mean = 0.0;
    for (int y = 0; y < 64; ++y) mean += stopsAt(rows, shot.source, 10, y);
    mean /= 64.0;
    for (int y = 0; y < 64; ++y) {
        SCOPED_TRACE(y);
        EXPECT_NEAR(stopsAt(fitted, shot.source, 10, y), mean, 1e-5);
    }
}

TEST(CalvaneRows, BandFitRefusesGeometryBeyondFiniteNumbers) {
    // The period in rows is the setting times scaleY. A tiny scale passes the first check, being
    // finite and positive, but dividing by it overflows the frequency, which the second message
    // reports.
    const struct {
        double scaleY;
        const char* message;
    } cases[] = {
        {1e308, "Row-band period exceeds finite render geometry"},  // P infinite
        {kNaN, "Row-band period exceeds finite render geometry"},
        {-1.0, "Row-band period exceeds finite render geometry"},
        {1e-310, "Pattern frequency exceeds finite render geometry"},  // P subnormal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scaleY);
        Shot shot = greyShot({kBrighter});
        shot.scaleY = c.scaleY;
        try {
            renderCalvane(shot, calvane(1, {{"calvane_mode", 1}, {"calvane_band_mode", 1}, {"calvane_motion", 0}}));
            // Reached only when nothing was thrown; without it a render that accepted the scale
            // would pass silently. An exception of another type escapes the catch and fails the
            // test as well.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// ---------------------------------------------------------------- settings

TEST(CalvaneSettings, NonFiniteAndHugeValues) {
    // Numbers and choices are kept apart because an odd value is treated differently: a number is
    // clamped or replaced by its default, a choice falls to its remaining branch.
    const std::vector<std::string> numbers = {
        "calvane_amount", "calvane_limit", "calvane_preserve", "calvane_cut", "calvane_chroma", "calvane_row_smooth",
        "calvane_sample_x", "calvane_sample_y", "calvane_sample_w", "calvane_sample_h", "calvane_motion_range",
        "calvane_deadband", "calvane_band_period"};
    const std::vector<std::string> choices = {"calvane_mode", "calvane_motion", "calvane_trend", "calvane_band_mode",
                                              "calvane_band_harmonics", "calvane_diagnostic"};
    Shot shot{testing::texturedFrame(64, 64), {}};
    for (int i = 0; i < 4; ++i) shot.then(testing::movedTexture(64, 64, 0.5 * i, -0.25 * i, 0.1 * (i - 1.5)));
    const double inf = std::numeric_limits<double>::infinity();
    for (double algorithm : {0.0, 1.0}) {
        for (double v : {kNaN, inf, -inf, 1e300, -1e300}) {
            SCOPED_TRACE(std::to_string(algorithm) + " " + std::to_string(v));
            // Numbers: the fallback when not finite, else clamped. Choices:
            // no option matches, so "any other value" (the view shows).
            Settings expected = calvane(algorithm);
            // For NaN and the infinities nothing is changed, so the catalog default is the
            // expected fallback. 1e300 becomes the parameter's maximum and -1e300 its minimum,
            // read from the spec so that the test follows a change of range.
            for (const std::string& name : numbers) {
                if (std::isfinite(v)) {
                    for (const ParamDef& def : spec(Calvane).params)
                        if (def.name == name) expected.values[name] = v > 0 ? def.maximum : def.minimum;
                }
            }
            for (const std::string& name : choices) expected.values[name] = 0;
            expected.values["calvane_diagnostic"] = 1;
            Settings odd = calvane(algorithm);
            for (const std::string& name : numbers) odd.values[name] = v;
            for (const std::string& name : choices) odd.values[name] = v;
            EXPECT_TRUE(samePixels(renderCalvane(shot, odd), renderCalvane(shot, expected)));
        }
    }
}

// ---------------------------------------------------------------- determinism

// Pinned results of a small footage-like shot, one per model and mode.
TEST(CalvaneBits, PinnedHashesAndSlotBudgets) {
    Shot shot{testing::movedTexture(48, 40, 0, 0, 0.03), {}};
    const double drift[] = {-0.05, 0.04, 0.02, -0.03};
    // Odd and even neighbours move in opposite directions and further each time: -0.8, 1.6, -2.4
    // and 3.2 pixels across, each with an exposure drift of its own.
    for (int i = 0; i < 4; ++i) shot.then(testing::movedTexture(48, 40, 0.8 * (i + 1) * (i % 2 ? 1 : -1), 0.4 * i, drift[i]));
    const struct {
        const char* name;
        Settings settings;
        std::uint64_t hash;
    } cases[] = {
        {"refined defaults", calvane(1), 0xdf0ace096ebfcc00ull},
        {"refined rows", calvane(1, {{"calvane_mode", 1}}), 0x6c34122545c4effcull},
        {"refined band", calvane(1, {{"calvane_mode", 1}, {"calvane_band_mode", 1}, {"calvane_band_harmonics", 2}, {"calvane_band_period", 12}}), 0xc7b49992bff5eceeull},
        {"refined view", calvane(1, {{"calvane_diagnostic", 1}, {"calvane_mode", 1}}), 0x106472e28568063ull},
        {"0.1 defaults", calvane(0), 0x6eacf814410a1f80ull},
        {"0.1 rows", calvane(0, {{"calvane_mode", 1}}), 0x836f1f9f3eb1dfafull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image zero, all;
        {
            // Each budget lives in its own block, so the previous value is restored before the
            // next one is set.
            testing::SlotBudget none(0);
            zero = render(Calvane, shot.request(), c.settings);
        }
        {
            testing::SlotBudget every(15);
            all = render(Calvane, shot.request(), c.settings);
        }
        EXPECT_TRUE(samePixels(zero, all));
        // A render that did nothing would also agree at both budgets; this makes sure the pinned
        // bits belong to a changed picture.
        EXPECT_FALSE(samePixels(zero, shot.source));
        const std::uint64_t h = testing::fnv1a(zero.pixels);
        EXPECT_EQ(h, c.hash) << std::hex << h;
    }
}

TEST(CalvaneCancel, EveryPollStopsTheRender) {
    Shot shot{testing::movedTexture(32, 24, 0, 0, 0.0), {}};
    for (int i = 0; i < 2; ++i) shot.then(testing::movedTexture(32, 24, i ? 1.0 : -1.0, 0.0, 0.1));
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        const Settings s = calvane(algorithm, {{"calvane_mode", 1}});
        Request counted = shot.request();
        int total = 0;
        // A first run that never cancels counts the polls and gives the reference picture. The
        // loop below relies on that count being the same on each run.
        counted.cancel = [&total] { ++total; return false; };
        const Image expected = temporalRender(Calvane, counted, s);
        ASSERT_GT(total, 50);
        // Each poll in turn is the one that cancels. The last round, total + 1, is never reached
        // by the counter, so the render must finish and match the reference.
        for (int stopAt = 1; stopAt <= total + 1; ++stopAt) {
            Request r = shot.request();
            int calls = 0;
            // True at one poll only: a renderer that ignored that answer would hear false from
            // then on, finish, and fail the expected throw.
            r.cancel = [&calls, stopAt] { return ++calls == stopAt; };
            if (stopAt <= total) {
                EXPECT_THROW(temporalRender(Calvane, r, s), Cancelled) << stopAt;
            } else {
                EXPECT_TRUE(samePixels(temporalRender(Calvane, r, s), expected));
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
