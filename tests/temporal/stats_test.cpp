/*
 * Fixes the exact numeric behaviour of the temporal helpers with tiny synthetic frames: which
 * pixels are sampled, how medians are taken, when a result is refused and which value stands for a
 * refusal. Per-frame statistics are one input of the scene comparison, so some tests compute them
 * from an image and others build them by hand to isolate one term. Most expectations are
 * bit-exact, which works because expected values go through the same luminance and log functions
 * as the results. Changing a sampling step, an alpha limit or a minimum sample count therefore
 * shows up as a failed equality. Each test builds its own frames, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "products/temporal/stats.hpp"
#include "temporal_fixture.hpp"

namespace orvanta {
namespace {

using temporal::Area;
using temporal::RefFrame;
using temporal::Stats;
using testing::grey;
using testing::kNaN;

// Areas are centre x, centre y, width and height as fractions of the frame, so this one covers it
// whole, while {0.25, 0.5, 0.5, 1.0} is the left half.
const Area kAll{0.5, 0.5, 1.0, 1.0};
// Returned by both sceneDifference and matchMetric when there is too little to compare, so a
// caller looking for the smallest value passes over it.
constexpr double kUnusable = 1e6;

// Row-major access without a bounds check. Widening y first keeps the product out of int
// arithmetic.
kelvra::Pixel& at(Image& image, int x, int y) { return image.pixels[static_cast<std::size_t>(y) * image.width + x]; }

// The request borrows the image by pointer, so the image must outlive it.
Request plain(const Image& source) {
    Request r;
    r.source = &source;
    return r;
}

// Going through the production functions makes EXPECT_EQ possible, but it also means these
// expectations do not check the luminance weights themselves.
double logL(float v) { return temporal::logLuminance(temporal::luminance(grey(v))); }

// Wraps an image without marking it aligned; it holds a pointer, so the image must stay alive
// while the frame is in use.
RefFrame unaligned(const Image& image) {
    RefFrame f;
    f.image = &image;
    return f;
}

TEST(TemporalMedian, SelectionRuleAndNaNLast) {
    struct Case {
        std::vector<double> samples;
        double expected;
    };
    // NaNs sort last but still count towards the length. {NaN, 3, 1, 2} orders as 1, 2, 3, NaN and
    // gives (2 + 3) / 2 = 2.5, while {2, NaN, NaN, 1, 7} has 7 in the middle of five. An empty
    // list gives 0.
    const Case cases[] = {
        {{4, 1, 3, 2}, 2.5},
        {{3, 1, 2}, 2},
        {{5}, 5},
        {{}, 0},
        {{kNaN, 3, 1, 2}, 2.5},
        {{kNaN, 1, 2}, 2},
        {{2, kNaN, kNaN, 1, 7}, 7},
        {{-1e300, 1e300}, 0},
    };
    for (const Case& c : cases) {
        // A copy, because the table is const and median is then free to reorder what it gets.
        std::vector<double> s = c.samples;
        EXPECT_EQ(temporal::median(s), c.expected);
    }
    std::vector<double> allNaN = {kNaN, kNaN, kNaN};
    EXPECT_TRUE(std::isnan(temporal::median(allNaN)));
}

TEST(TemporalStats, SamplesEveryPixelOf64By64AndSkipsAlphaBelowTheLimit) {
    // Starts fully transparent, so that just the pixels set below can count.
    Image image(64, 64, grey(0.5f, 0.0f));
    // Odd positions only: a step of 2 would miss every one of them.
    at(image, 1, 1) = grey(0.125f);
    at(image, 3, 5) = grey(0.25f, 0.05f);  // alpha exactly 0.05 counts
    at(image, 63, 63) = grey(0.5f);
    at(image, 17, 33) = grey(1.0f);
    at(image, 9, 9) = grey(8.0f, 0.0499f);  // just below: skipped
    const Stats s = temporal::stats(image, kAll, plain(image));
    ASSERT_TRUE(s.valid);
    // Four samples remain: 0.125, 0.25, 0.5 and 1. The median averages the two middle logs, about
    // -1.5, which differs from the log of the average 0.375, about -1.42. Counting the skipped 8.0
    // would make five samples and move the result to logL(0.5).
    EXPECT_EQ(s.logLuminance, (logL(0.25f) + logL(0.5f)) / 2.0);
    // A grey pixel's colour ratios are the weights' shortfall from 1, tiny.
    EXPECT_NEAR(s.logRed, 0.0, 1e-6);
    EXPECT_NEAR(s.logBlue, 0.0, 1e-6);
}

TEST(TemporalStats, FewerThanFourSamplesAreInvalidAndZero) {
    Image image(64, 64, grey(0.5f, 0.0f));
    at(image, 1, 1) = grey(0.1f);
    at(image, 2, 1) = grey(0.1f);
    at(image, 3, 1) = grey(0.1f);
    const Stats s = temporal::stats(image, kAll, plain(image));
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(s.logLuminance, 0.0);
    EXPECT_EQ(s.logRed, 0.0);
    EXPECT_EQ(s.logGreen, 0.0);
    EXPECT_EQ(s.logBlue, 0.0);
    // The fourth sample makes them valid; outside the area it does not.
    at(image, 60, 60) = grey(0.1f);
    EXPECT_TRUE(temporal::stats(image, kAll, plain(image)).valid);
    // The area spans 0 to 0.5 on both axes and the new pixel's centre lies at 60.5 / 64, about
    // 0.95, so three samples remain.
    EXPECT_FALSE(temporal::stats(image, Area{0.25, 0.25, 0.5, 0.5}, plain(image)).valid);
}

TEST(TemporalStats, BlackIsTheFloorNotMinusInfinity) {
    const Image black(8, 8, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    const Stats s = temporal::stats(black, kAll, plain(black));
    ASSERT_TRUE(s.valid);
    // Luminance is clamped to 1e-6 before the log, about -19.93, which keeps later differences
    // finite; negative input lands on the same floor.
    EXPECT_EQ(s.logLuminance, std::log2(1e-6));
    EXPECT_EQ(s.logRed, 0.0);
    EXPECT_EQ(temporal::logLuminance(-5.0f), std::log2(1e-6));
}

TEST(TemporalStats, AreaUsesPixelCentresInclusive) {
    // 4 x 4 frame: column centres at 0.125, 0.375, 0.625, 0.875; an area of width
    // 0.25 around 0.5 reaches exactly the two middle centres.
    Image image(4, 4, grey(0.5f));
    for (int y = 0; y < 4; ++y) {
        // The outer columns are opaque black, so alpha does not exclude them. With both of them
        // sampled, 8 black and 8 grey values would put the median halfway between the two logs.
        at(image, 0, y) = grey(0.0f, 1.0f);
        at(image, 3, y) = grey(0.0f, 1.0f);
    }
    const Stats s = temporal::stats(image, Area{0.5, 0.5, 0.25, 1.0}, plain(image));
    // Also guards the inclusive bounds: 0.5 - 0.125 and 0.5 + 0.125 fall exactly on the middle
    // centres, and an exclusive test would leave no samples at all.
    ASSERT_TRUE(s.valid);
    EXPECT_EQ(s.logLuminance, logL(0.5f));
}

TEST(TemporalStats, RefFrameReadsShiftedWhenAligned) {
    Image image(16, 16, grey(0.25f));
    for (int y = 0; y < 16; ++y)
        for (int x = 8; x < 16; ++x) at(image, x, y) = grey(1.0f);
    RefFrame f = unaligned(image);
    // The offset has no effect until aligned is set. After that, a sample at x reads the image at
    // x + 8, so columns 0 to 7 fetch the bright right half.
    f.dx = 8;
    const Area left{0.25, 0.5, 0.5, 1.0};
    EXPECT_EQ(temporal::stats(f, left, plain(image)).logLuminance, logL(0.25f));
    f.aligned = true;
    EXPECT_EQ(temporal::stats(f, left, plain(image)).logLuminance, logL(1.0f));
}

TEST(TemporalStats, PollsBeforeEachSampledRow) {
    const Image small(64, 64, grey(0.5f));
    // The counter is shared with the cancel callback, so writing 0 through r.calls restarts the
    // count for the next measurement.
    testing::CountingRequest r(&small);
    temporal::stats(small, kAll, r.request);
    EXPECT_EQ(*r.calls, 64);  // step 1
    const Image wide(128, 128, grey(0.5f));
    *r.calls = 0;
    temporal::stats(wide, kAll, r.request);
    EXPECT_EQ(*r.calls, 64);  // step 2
    *r.calls = 0;
    // Hand-made statistics with the valid flag set, so that the comparison goes on to its pixel
    // loop.
    const Stats s{0, 0, 0, 0, true};
    temporal::sceneDifference(small, small, s, s, r.request, true);
    EXPECT_EQ(*r.calls, 32);  // step 2
    *r.calls = 0;
    temporal::rowLights(small, kAll, r.request);
    EXPECT_EQ(*r.calls, 64 + 64);  // every row, then the area statistics
    testing::CountingRequest cancel(&small, 3);
    EXPECT_THROW(temporal::stats(small, kAll, cancel.request), Cancelled);
    // The third poll answers true and ends the work at once, with no further poll.
    EXPECT_EQ(*cancel.calls, 3);
}

TEST(TemporalSceneDifference, SamplesEverySecondPixelOf64By64) {
    const Image current(64, 64, grey(0.5f));
    // Differs from the current frame wherever x or y is odd. The comparison visits even positions,
    // a 32 x 32 grid, and so must see no difference.
    Image neighbour = current;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (x % 2 == 1 || y % 2 == 1) at(neighbour, x, y) = grey(0.001f);
    const Stats zero{0, 0, 0, 0, true};
    const Request r = plain(current);
    EXPECT_EQ(temporal::sceneDifference(current, neighbour, zero, zero, r, true), 0.0);
    EXPECT_EQ(temporal::sceneDifference(current, unaligned(neighbour), zero, zero, r, true), 0.0);
    // One grid pixel far off contributes its capped 4 to the mean of 1024.
    at(neighbour, 2, 2) = grey(1e-9f);
    // 1e-9 is clamped to the 1e-6 floor, still about 19 stops below 0.5, so the pixel's
    // contribution is capped at 4. The other 1023 samples add 0.
    EXPECT_EQ(temporal::sceneDifference(current, neighbour, zero, zero, r, false), 4.0 / 1024.0);
    // Alpha exactly 0.05 is used; below it the sample drops out.
    at(neighbour, 2, 2).a = 0.05f;
    EXPECT_EQ(temporal::sceneDifference(current, unaligned(neighbour), zero, zero, r, false), 4.0 / 1024.0);
    at(neighbour, 2, 2).a = 0.0499f;
    EXPECT_EQ(temporal::sceneDifference(current, unaligned(neighbour), zero, zero, r, false), 0.0);
}

TEST(TemporalSceneDifference, ColourTermCapAndTheTwoImageFormAlwaysAddsIt) {
    const Image frame(16, 16, grey(0.5f));
    const Request r = plain(frame);
    const Stats a{0, 0, 0, 0, true};
    const Stats b{0, 100, -100, 0, true};
    const Stats c{0, 0.3, 0, 0, true};
    // The colour term is the mean absolute difference of three channels, capped at 4 and weighted
    // by 0.35. For b, (100 + 100 + 0) / 3 is about 66.7 and becomes 4. Capping each channel first
    // would give 8 / 3 instead, and a signed mean would give 0.
    EXPECT_EQ(temporal::sceneDifference(frame, unaligned(frame), a, b, r, true), 0.35 * 4.0);
    EXPECT_EQ(temporal::sceneDifference(frame, unaligned(frame), a, b, r, false), 0.0);
    EXPECT_EQ(temporal::sceneDifference(frame, unaligned(frame), a, c, r, true), 0.35 * (0.3 / 3.0));
    // The flag is false here, yet the colour term remains; the RefFrame form above drops it.
    EXPECT_EQ(temporal::sceneDifference(frame, frame, a, b, r, false), 0.35 * 4.0);
    EXPECT_EQ(temporal::sceneDifference(frame, frame, a, c, r, true), 0.35 * (0.3 / 3.0));
}

TEST(TemporalSceneDifference, EveryUnusableCaseGivesOneMillion) {
    const Image frame(16, 16, grey(0.5f));
    const Image other(16, 15, grey(0.5f));
    const Image clear(16, 16, grey(0.5f, 0.0f));
    const Request r = plain(frame);
    const Stats ok{0, 0, 0, 0, true};
    const Stats bad{};
    struct Case {
        const char* what;
        const Image& current;
        const Image& neighbour;
        Stats cs, ns;
    };
    // The transparent frames are paired with statistics marked valid, so the refusal has to come
    // from finding no usable pixel pair and not from the flag.
    const Case cases[] = {
        {"sizes differ", frame, other, ok, ok},
        {"current statistics invalid", frame, frame, bad, ok},
        {"neighbour statistics invalid", frame, frame, ok, bad},
        {"nothing opaque in the neighbour", frame, clear, ok, ok},
        {"nothing opaque in the current frame", clear, frame, ok, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool colour : {false, true}) {
            EXPECT_EQ(temporal::sceneDifference(c.current, c.neighbour, c.cs, c.ns, r, colour), kUnusable);
            EXPECT_EQ(temporal::sceneDifference(c.current, unaligned(c.neighbour), c.cs, c.ns, r, colour), kUnusable);
        }
    }
    // A transparent frame has invalid statistics to begin with.
    EXPECT_FALSE(temporal::stats(clear, kAll, r).valid);
}

TEST(TemporalSceneDifference, IdenticalAndDoubleExposureCopiesGiveZero) {
    const Image frame = testing::texturedFrame(40, 30);
    // The identity transform with gain 2 doubles each value, which adds 1 to its base-2 log.
    const Image brighter = testing::texturedFrame(40, 30, [](double&, double&) {}, 2.0f);
    const Request r = plain(frame);
    const Stats s = temporal::stats(frame, kAll, r);
    const Stats s2 = temporal::stats(brighter, kAll, r);
    const Image copy = frame;
    EXPECT_EQ(temporal::sceneDifference(frame, copy, s, s, r, true), 0.0);
    RefFrame aligned = unaligned(copy);
    aligned.aligned = true;
    EXPECT_EQ(temporal::sceneDifference(frame, aligned, s, s, r, true), 0.0);
    // The medians move by exactly one stop; the per-pixel logs may round
    // differently by an ulp.
    EXPECT_NEAR(temporal::sceneDifference(frame, brighter, s, s2, r, true), 0.0, 1e-12);
    EXPECT_NEAR(temporal::sceneDifference(frame, unaligned(brighter), s, s2, r, true), 0.0, 1e-12);
}

TEST(TemporalRowLights, MediansPerRowAndFallbacks) {
    // Neither a source nor a cancel callback is set; the rows come from the image argument.
    const Request none;
    // Fully transparent: invalid area statistics, every row 0.
    const Image clear(16, 8, grey(0.5f, 0.0f));
    EXPECT_EQ(temporal::rowLights(clear, kAll, none), std::vector<double>(8, 0.0));

    // Row 0 has five samples; the other rows three each (too few), so they
    // take the area median over all 26 samples.
    Image image(16, 8, grey(0.5f, 0.0f));
    for (int x = 0; x < 5; ++x) at(image, x, 0) = grey(0.125f);
    for (int y = 1; y < 8; ++y)
        for (int x = 0; x < 3; ++x) at(image, x + 4, y) = grey(2.0f);
    const std::vector<double> rows = temporal::rowLights(image, kAll, none);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0], logL(0.125f));
    // Of the 26 samples, 21 are 2.0 and 5 are 0.125, so both middle values are 2.0. Row 0 has
    // enough samples to keep its own median.
    for (int y = 1; y < 8; ++y) EXPECT_EQ(rows[static_cast<std::size_t>(y)], logL(2.0f)) << y;

    // Alpha exactly 0.05 is not strictly above the limit here.
    Image faint(16, 4, grey(0.5f, 0.05f));
    for (int x = 0; x < 16; ++x) at(faint, x, 3) = grey(0.25f);
    const std::vector<double> f = temporal::rowLights(faint, kAll, none);
    EXPECT_EQ(f[3], logL(0.25f));
    // The area statistics do accept alpha 0.05, so 48 samples of 0.5 outweigh 16 of 0.25. Row 0
    // has no sample under the stricter row rule and falls back to this value.
    const double areaMedian = temporal::stats(faint, kAll, none).logLuminance;
    EXPECT_EQ(areaMedian, logL(0.5f));
    EXPECT_EQ(f[0], areaMedian);

    // Columns outside the area are not sampled.
    Image halves(16, 4, grey(0.5f));
    for (int y = 0; y < 4; ++y)
        for (int x = 8; x < 16; ++x) at(halves, x, y) = grey(4.0f);
    const std::vector<double> left = temporal::rowLights(halves, Area{0.25, 0.5, 0.5, 1.0}, none);
    // Sampling the whole row would mix eight values of 0.5 with eight of 4.0 and shift the median.
    EXPECT_EQ(left[2], logL(0.5f));
}

TEST(TemporalMatchMetric, TapsInsideBothImagesOnly) {
    const Image a(8, 8, grey(0.5f, 0.0f));  // alpha is not consulted
    const Image b(8, 8, grey(0.25f));
    // Rounded to float before widening, to reproduce the metric's single-precision values bit for
    // bit.
    const float va = std::log1p(temporal::luminance(grey(0.5f)));
    const float vb = std::log1p(temporal::luminance(grey(0.25f)));
    const double d = static_cast<double>(va) - static_cast<double>(vb);
    // Taps form a 3 x 3 pattern around the point. At a corner 2 x 2 of them stay inside, which is
    // too few, while the 2 x 3 at an edge suffice.
    EXPECT_EQ(temporal::matchMetric(a, b, 0, 0, 0, 0), kUnusable);  // 4 taps
    EXPECT_EQ(temporal::matchMetric(a, b, 2, 2, 0, 0), d * d);      // 9 taps
    EXPECT_EQ(temporal::matchMetric(a, b, 0, 2, 0, 0), d * d);      // 6 taps
    EXPECT_EQ(temporal::matchMetric(a, b, 2, 2, 5, 0), d * d);      // two columns of b left: 6 taps
    EXPECT_EQ(temporal::matchMetric(a, b, 2, 2, 6, 0), kUnusable);  // one column: 3 taps
    EXPECT_EQ(temporal::matchMetric(a, a, 4, 4, -2, -2), 0.0);
    // 2 + 2147483647 does not fit a 32-bit int, so the range check must not rely on a sum that
    // could wrap back inside the image.
    EXPECT_EQ(temporal::matchMetric(a, b, 2, 2, 2147483647, -2147483647), kUnusable);
    // Negative luminance counts as 0.
    const Image negative(8, 8, kelvra::Pixel{-1.0f, -1.0f, -1.0f, 1.0f});
    const Image black(8, 8, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    EXPECT_EQ(temporal::matchMetric(negative, black, 4, 4, 0, 0), 0.0);
}

TEST(TemporalSolve5, RidgeZeroRowsAndRefusals) {
    const double b[5] = {1, 2, 3, 4, 5};
    double identity[5][5] = {};
    for (int i = 0; i < 5; ++i) identity[i][i] = 1.0;
    double x[5] = {};
    ASSERT_TRUE(temporal::solve5(identity, b, x));
    // For the identity, the ridge adds 5e-9 to each diagonal entry, so each result is slightly
    // smaller than b[i].
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x[i], b[i] / (1.0 + 5.0 * 1e-9)) << i;

    // A fit that uses three of its five coefficients.
    const double a3[5][5] = {{4, 1, 0.5, 0, 0}, {1, 3, 0.25, 0, 0}, {0.5, 0.25, 2, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
    const double b3[5] = {1, -2, 0.5, 0, 0};
    // The two empty rows get a pivot from the ridge alone; without it they would be singular.
    // Their right-hand sides are 0, so those coefficients come out exactly 0.
    ASSERT_TRUE(temporal::solve5(a3, b3, x));
    EXPECT_EQ(x[3], 0.0);
    EXPECT_EQ(x[4], 0.0);
    // A tolerance is needed because the ridge shifts the solution slightly away from that of the
    // plain system.
    EXPECT_NEAR(4 * x[0] + 1 * x[1] + 0.5 * x[2], 1.0, 1e-7);

    // Refusals leave x untouched.
    const auto refused = [&](const double (&A)[5][5], const char* what) {
        // 7 is a marker: a partial write before a refusal would replace it.
        double y[5] = {7, 7, 7, 7, 7};
        EXPECT_FALSE(temporal::solve5(A, b, y)) << what;
        for (double v : y) EXPECT_EQ(v, 7.0) << what;
    };
    // The positions cover the diagonal and both triangles, so a check of one half of the matrix
    // would not pass.
    for (const auto& [r, c] : {std::pair{0, 0}, std::pair{2, 3}, std::pair{4, 4}, std::pair{4, 0}, std::pair{0, 4}}) {
        double A[5][5];
        std::copy(&identity[0][0], &identity[0][0] + 25, &A[0][0]);
        A[r][c] = kNaN;
        refused(A, "NaN entry");
    }
    // The ridge cancels a tiny negative diagonal: a pivot below 1e-10.
    double tiny[5][5] = {};
    tiny[0][0] = -1e-9;
    refused(tiny, "vanishing pivot");
}

TEST(TemporalStats, ShortPixelVectorsAreRefused) {
    Image shortImage(8, 8, grey(0.5f));
    // One pixel short of 8 x 8 while width and height stay the same.
    shortImage.pixels.resize(63);
    const Image full(8, 8, grey(0.5f));
    const Request r = plain(full);
    const Stats ok{0, 0, 0, 0, true};
    EXPECT_THROW(temporal::stats(shortImage, kAll, r), std::out_of_range);
    EXPECT_THROW(temporal::stats(unaligned(shortImage), kAll, r), std::out_of_range);
    EXPECT_THROW(temporal::sceneDifference(full, shortImage, ok, ok, r, true), std::out_of_range);
    EXPECT_THROW(temporal::sceneDifference(shortImage, unaligned(full), ok, ok, r, true), std::out_of_range);
    EXPECT_THROW(temporal::rowLights(shortImage, kAll, r), std::out_of_range);
    // Taps around (4, 4) stay clear of the missing last pixel (7, 7), so the refusal depends on
    // the vector's size and not on touching the gap.
    EXPECT_THROW(temporal::matchMetric(full, shortImage, 4, 4, 0, 0), std::out_of_range);
}

}  // namespace
}  // namespace orvanta
