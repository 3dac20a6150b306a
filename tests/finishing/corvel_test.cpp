/*
 * Checks the Corvel renderer in both processing models, from whole frames down to the functions
 * that build its grain. A typical case makes a textured image, wraps it with a time in a Request,
 * takes settings from corvel(algorithm, overrides) and compares frames pixel by pixel, so that a
 * rule such as a held pattern becomes equality of two renders. Calls go through render or straight
 * to finishingRender, which is also given non-finite times. The grain functions are held to exact
 * values and to refusals with fixed messages, and the last test cancels at each poll in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::corvel;
using testing::expectThrows;
using testing::requestFor;
using testing::samePixels;
using testing::textured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kModels[2] = {0, 1};  // "Orvanta 0.1", "Refined 0.2"

// Builds the same 24 by 16 source each time, so two results can differ only through algorithm,
// time or overrides.
Image renderAt(int algorithm, double time, const std::map<std::string, double>& overrides = {}) {
    const Image source = textured(24, 16);
    return finishingRender(Corvel, requestFor(source, time), corvel(algorithm, overrides));
}

// ---------------------------------------------------------------- shared steps

TEST(CorvelShared, ZeroStrengthCopiesAfterExactlyOnePoll) {
    const Image source = textured(24, 16);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        // Even the zero-strength shortcut has to poll for cancellation once.
        testing::PollCounter counter;
        Request request = requestFor(source, 5.0);
        request.cancel = counter.callback();
        const Image out = finishingRender(Corvel, request, corvel(algorithm, {{"corvel_strength", 0.0}}));
        EXPECT_TRUE(samePixels(out, source));
        EXPECT_EQ(counter.polls, 1);
    }
}

TEST(CorvelShared, ExposureLawKeepsTheNegativePart) {
    // The figures fit an offset of 0.005 around the gain: (0.5 + 0.005) * 2 - 0.005 = 1.005, and
    // -0.1 + 0.005 * (1.2 - 1) = -0.099. The negative part itself is not multiplied, since -0.1 *
    // 1.2 would be -0.12.
    EXPECT_FLOAT_EQ(finishing::grainExposure(-0.1f, 1.2f), -0.099f);
    // At gains up to 1 a negative input comes back exactly, hence the comparison without
    // tolerance.
    for (float gain : {0.0f, 0.5f, 0.999f, 1.0f})
        EXPECT_EQ(finishing::grainExposure(-0.1f, gain), -0.1f) << gain;
    // Black must not turn negative, not even at gain 0, where the offset alone would give -0.005.
    for (float gain : {0.0f, 0.3f, 1.0f, 1.7f, 4.0f}) EXPECT_GE(finishing::grainExposure(0.0f, gain), 0.0f) << gain;
    EXPECT_FLOAT_EQ(finishing::grainExposure(0.5f, 2.0f), 1.005f);
}

TEST(CorvelShared, RenderedChannelsNeverFallBelowTheirNegativePart) {
    const Image source = textured(24, 16);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const Image out = finishingRender(Corvel, requestFor(source, 2.0), corvel(algorithm, {{"corvel_strength", 1.0}}));
        for (std::size_t i = 0; i < source.pixels.size(); ++i) {
            const kelvra::Pixel& s = source.pixels[i];
            const kelvra::Pixel& o = out.pixels[i];
            // The floor is the negative part of the input: a channel at 0.3 may drop to 0, but one
            // at -0.1 may not drop below -0.1. Alpha must pass through unchanged.
            const float in[3] = {s.r, s.g, s.b};
            const float got[3] = {o.r, o.g, o.b};
            for (int k = 0; k < 3; ++k) ASSERT_GE(got[k], std::min(in[k], 0.0f)) << i << " channel " << k;
            ASSERT_EQ(o.a, s.a);
        }
    }
}

// ---------------------------------------------------------------- frame law

TEST(CorvelFrames, HeldPatternIgnoresTime) {
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        // corvel_time 1 holds one pattern, and the last comparison shows which: the one that the
        // default mode draws at time 0.
        const Image a = renderAt(algorithm, 3.0, {{"corvel_time", 1}});
        EXPECT_TRUE(samePixels(a, renderAt(algorithm, 917.0, {{"corvel_time", 1}})));
        EXPECT_TRUE(samePixels(a, renderAt(algorithm, -2.5, {{"corvel_time", 1}})));
        EXPECT_TRUE(samePixels(a, renderAt(algorithm, 0.0)));  // frame 0
    }
}

TEST(CorvelFrames, NewPatternFollowsTheFloorOfTime) {
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const Image at12 = renderAt(algorithm, 12.0);
        EXPECT_TRUE(samePixels(at12, renderAt(algorithm, 12.9)));
        EXPECT_FALSE(samePixels(at12, renderAt(algorithm, 13.0)));
        // Negative times separate floor from truncation: floor(-0.5) is -1, the same frame as
        // -1.0, whereas truncation would give frame 0.
        const Image before = renderAt(algorithm, -1.0);
        EXPECT_TRUE(samePixels(before, renderAt(algorithm, -0.5)));
        EXPECT_FALSE(samePixels(before, renderAt(algorithm, 0.0)));
    }
}

TEST(CorvelFrames, MappedSourceClockOnlyInRefined) {
    // Rate 0.5 maps time 10 to 5 and time 11 to 5.5. Both floor to frame 5, so the result also
    // equals an unmapped render at time 5.
    const std::map<std::string, double> halfRate = {{"corvel_time", 2}, {"corvel_source_rate", 0.5}};
    EXPECT_TRUE(samePixels(renderAt(1, 10.0, halfRate), renderAt(1, 11.0, halfRate)));
    EXPECT_TRUE(samePixels(renderAt(1, 10.0, halfRate), renderAt(1, 5.0)));
    // Orvanta 0.1 reads mode 2 as a new pattern each frame.
    EXPECT_FALSE(samePixels(renderAt(0, 10.0, halfRate), renderAt(0, 11.0, halfRate)));
    EXPECT_TRUE(samePixels(renderAt(0, 10.0, halfRate), renderAt(0, 10.0)));
    // A fractional offset selects the containing frame.
    const std::map<std::string, double> offset = {{"corvel_time", 2}, {"corvel_source_offset", 0.5}};
    // 10 + 0.5 floors to frame 10. The offset of -20 below gives 10 - 20 = -10, so mapped frames
    // may be negative.
    EXPECT_TRUE(samePixels(renderAt(1, 10.0, offset), renderAt(1, 10.0)));
    const std::map<std::string, double> back = {{"corvel_time", 2}, {"corvel_source_offset", -20}};
    EXPECT_TRUE(samePixels(renderAt(1, 10.0, back), renderAt(1, -10.0)));
}

TEST(CorvelFrames, FramesAtTheTopOfTheRangeRender) {
    const Image source = textured(24, 16);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        // Covers times near the int limits and finite times far outside int, in both directions.
        // The check is only that a frame of the right width comes back.
        for (double t : {2147482999.0, -2147482999.0, 2147483646.0, 1e300, -1e300}) {
            const Image out = render(Corvel, requestFor(source, t), corvel(algorithm));
            EXPECT_EQ(out.width, source.width) << t;
        }
    }
    // Refined 0.2 wraps its frames at 2147483000: the last frame before the
    // wrap differs from the one after.
    EXPECT_TRUE(samePixels(renderAt(1, 2147483000.0), renderAt(1, 0.0)));
    EXPECT_FALSE(samePixels(renderAt(1, 2147482999.0), renderAt(1, 0.0)));
}

TEST(CorvelFrames, MappedClockOverflowRefusesHeldNever) {
    const Image source = textured(8, 8);
    for (double t : {1e308, -1e308}) {
        SCOPED_TRACE(t);
        // 1e308 is finite, but four times that is beyond the largest double, about 1.8e308, so the
        // mapped time overflows to infinity.
        const Settings mapped = corvel(1, {{"corvel_time", 2}, {"corvel_source_rate", 4}});
        expectThrows<std::runtime_error>([&] { render(Corvel, requestFor(source, t), mapped); },
                                         "Unsupported emulsion frame time");
        // The same settings in Orvanta 0.1 read the time as it is.
        EXPECT_NO_THROW(render(Corvel, requestFor(source, t), corvel(0, {{"corvel_time", 2}, {"corvel_source_rate", 4}})));
        EXPECT_NO_THROW(render(Corvel, requestFor(source, t), corvel(1, {{"corvel_time", 1}})));
    }
    // Direct calls with a non-finite time: refused when mapped, frame 0 otherwise.
    for (double t : {kInf, -kInf, kNaN}) {
        expectThrows<std::runtime_error>(
            [&] { finishingRender(Corvel, requestFor(source, t), corvel(1, {{"corvel_time", 2}})); },
            "Unsupported emulsion frame time");
        // Without mapping, infinity of either sign and NaN do not fail but give the same frame as
        // time 0.
        for (int algorithm : kModels) {
            const Image out = finishingRender(Corvel, requestFor(source, t), corvel(algorithm));
            EXPECT_TRUE(samePixels(out, finishingRender(Corvel, requestFor(source, 0.0), corvel(algorithm))));
        }
    }
}

// ---------------------------------------------------------------- profiles and statistics

TEST(CorvelRefined, SoftMonochromeGivesEqualGains) {
    Image grey(20, 14, kelvra::Pixel{0, 0, 0, 1});
    for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
        // A ramp that repeats after 37 pixels, from -0.1 up to 36 / 24 - 0.1 = 1.4, so the
        // channels must also agree for negative input and input above one.
        const float v = static_cast<float>(i % 37) / 24.0f - 0.1f;
        grey.pixels[i] = kelvra::Pixel{v, v, v, 1.0f};
    }
    const Image out = finishingRender(Corvel, requestFor(grey, 4.0),
                                      corvel(1, {{"corvel_profile", 3}, {"corvel_color", 1.0}, {"corvel_strength", 1.0}}));
    for (const kelvra::Pixel& p : out.pixels) {
        ASSERT_EQ(p.r, p.g);
        ASSERT_EQ(p.r, p.b);
    }
    // Without this check a render that merely returned its input would pass.
    EXPECT_FALSE(samePixels(out, grey));
}

TEST(CorvelRefined, FlatGreyKeepsItsMean) {
    struct Case {
        float level;
        int scale;
    };
    // Pairs a darker level with corvel_scale 0 and a brighter one with 1. Over 256 * 256 = 65536
    // pixels the grain must average out to within 0.5 percent of the level, in each channel
    // separately.
    for (const Case& c : {Case{0.18f, 0}, Case{0.6f, 1}}) {
        const float level = c.level;
        const Image grey(256, 256, kelvra::Pixel{level, level, level, 1.0f});
        const Image out = finishingRender(Corvel, requestFor(grey, 7.0),
                                          corvel(1, {{"corvel_strength", 1.0}, {"corvel_scale", c.scale}}));
        double sum[3] = {0, 0, 0};
        for (const kelvra::Pixel& p : out.pixels) {
            sum[0] += p.r;
            sum[1] += p.g;
            sum[2] += p.b;
        }
        for (double s : sum) EXPECT_NEAR(s / static_cast<double>(out.pixels.size()) / level, 1.0, 0.005) << level;
        EXPECT_FALSE(samePixels(out, grey));
    }
}

// ---------------------------------------------------------------- grainField

float cornerValue(std::uint32_t seed, int i, int j, int frame) {
    // Rebuilds the value at one lattice point from four draws. The seed offsets are one, two and
    // three times 0x9E3779B9 in unsigned 32-bit arithmetic, where wrapping is well defined.
    // Callers compare exact floats, so the order of the additions matters.
    float sum = 0.0f;
    for (std::uint32_t s : {seed, seed + 0x9E3779B9u, seed + 0x3C6EF372u, seed + 0xDAA66D2Bu})
        sum += random01(s, i, j, frame) - 0.5f;
    // A uniform draw has variance 1/12 and four independent ones add up to 1/3, so the factor
    // sqrt(3) brings the sum to variance 1.
    return sum * 1.7320508f;
}

TEST(GrainField, LatticePointsGiveTheirCornerValue) {
    // On a lattice point the neighbours must have no influence, not even through rounding. For i =
    // 2147483647 a neighbour at i + 1 would not fit into an int.
    for (std::uint32_t seed : {17u, 0u, 0xFFFFFFFFu})
        for (int i : {0, 3, -7, 2147483647})
            for (int j : {0, 11, -2147483647 - 1})
                for (int frame : {0, -4, 2147482999})
                    ASSERT_EQ(finishing::grainField(seed, i, j, frame), cornerValue(seed, i, j, frame))
                        << seed << " " << i << " " << j << " " << frame;
}

TEST(GrainField, HalfIntegerPositionsDivideByTheirNormalisation) {
    const std::uint32_t seed = 99173u;
    const int frame = 12;
    for (int i : {0, 5, -3}) {
        for (int j : {0, -8, 40}) {
            // The interpolation below goes along x first and then y, in the form (b - a) * t + a.
            // The comparison is exact, so an algebraically equal form could differ in the last
            // bit.
            const float z00 = cornerValue(seed, i, j, frame);
            const float z10 = cornerValue(seed, i + 1, j, frame);
            const float z01 = cornerValue(seed, i, j + 1, frame);
            const float z11 = cornerValue(seed, i + 1, j + 1, frame);
            // Both coordinates half-integer: weights 0.5, divisor sqrt(0.25).
            const float both = ((z11 - z01) * 0.5f + z01) * 0.5f + 0.5f * ((z10 - z00) * 0.5f + z00);
            // Averaging lowers the variance and the divisor restores it: four weights of 0.25 have
            // squares adding up to 4 * 0.0625 = 0.25, whose root is 0.5. Along one axis two
            // weights of 0.5 give 0.25 + 0.25 = 0.5 under the root.
            EXPECT_EQ(finishing::grainField(seed, i + 0.5, j + 0.5, frame), both / 0.5f);
            // One half-integer coordinate: divisor sqrt(0.5).
            const float one = (z10 - z00) * 0.5f + z00;
            EXPECT_EQ(finishing::grainField(seed, i + 0.5, j, frame), one / std::sqrt(0.5f));
        }
    }
}

TEST(GrainField, NonFinitePositionsConvertNothing) {
    // Direct calls only: no integer conversion of a NaN or huge double.
    for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
        // The results are not compared. Converting such a double to int is undefined behaviour,
        // which a sanitizer build can report while these calls run.
        finishing::grainField(5u, v, 0.25, 0);
        finishing::grainField(5u, 0.25, v, 0);
    }
}

// ---------------------------------------------------------------- grainClouds

TEST(GrainClouds, CountWalkIsPoissonAndStopsAtTwelve) {
    // This is exp(-1.6), the chance of no cloud at a Poisson mean of 1.6, and a draw up to and
    // including it gives 0. The chance of at most one cloud is exp(-1.6) * (1 + 1.6), about 0.525,
    // so draws above 0.2019 and up to that bound give 1.
    const double empty = 0.20189651799465538;
    EXPECT_EQ(finishing::grainCloudCount(0.0), 0);
    EXPECT_EQ(finishing::grainCloudCount(empty), 0);
    EXPECT_EQ(finishing::grainCloudCount(std::nextafter(empty, 1.0)), 1);
    EXPECT_EQ(finishing::grainCloudCount(empty * 2.6), 1);          // P(N <= 1)
    EXPECT_EQ(finishing::grainCloudCount(empty * 2.6 + 1e-12), 2);
    // The largest uniform draw there is.
    EXPECT_EQ(finishing::grainCloudCount((16777215.0 + 0.5) / 16777216.0), 12);
    // The cap ends the walk even at 1.0, where a Poisson distribution has no largest count.
    EXPECT_EQ(finishing::grainCloudCount(1.0), 12);
    int last = 0;
    // A larger draw must never give a smaller count, checked at 100001 evenly spaced draws
    // including both ends.
    for (int i = 0; i <= 100000; ++i) {
        const int n = finishing::grainCloudCount(static_cast<double>(i) / 100000.0);
        ASSERT_GE(n, last);
        ASSERT_LE(n, 12);
        last = n;
    }
}

TEST(GrainClouds, GeometryRefusals) {
    struct Case {
        const char* what;
        double sx;
        double aspect;
        double radius;
    };
    // Each case has one bad field and leaves the others at 1, so a refusal can be traced to that
    // field.
    for (const Case& c : {Case{"render scale 0", 0.0, 1.0, 1.0}, Case{"render scale NaN", kNaN, 1.0, 1.0},
                          Case{"aspect infinite", 1.0, kInf, 1.0}, Case{"radius 0", 1.0, 1.0, 0.0},
                          Case{"radius negative", 1.0, 1.0, -1.0}, Case{"radius NaN", 1.0, 1.0, kNaN}}) {
        SCOPED_TRACE(c.what);
        Image accumulation(8, 8, kelvra::Pixel{0, 0, 0, 0});
        Request request;
        request.renderScaleX = c.sx;
        request.pixelAspect = c.aspect;
        expectThrows<std::runtime_error>(
            [&] { finishing::grainClouds(accumulation, request, 17u, 0, c.radius, 0.1, 1.0); },
            "Grain cloud geometry is not finite and positive");
    }
    // The Refined model called directly with render scale 0.
    const Image source = textured(8, 8);
    Request request = requestFor(source);
    request.renderScaleX = 0.0;
    expectThrows<std::runtime_error>([&] { finishingRender(Corvel, request, corvel(1)); },
                                     "Grain cloud geometry is not finite and positive");
}

// Expected by the two renders and the two direct calls below that ask for too many cells.
constexpr const char* kTooManyCells =
    "Grain cloud work exceeds the 8M-cell CPU limit; increase grain size or use a less extreme render "
    "scale/pixel aspect";

TEST(GrainClouds, CellBudgetRefusesBeforeDrawing) {
    {
        // "Fine clean" at the smallest size: 6945 x 3907 cells.
        const Image source(1920, 1080, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
        // 6945 * 3907 is about 27.1 million cells, well over the limit.
        expectThrows<std::runtime_error>(
            [&] { render(Corvel, requestFor(source), corvel(1, {{"corvel_size", 0.3}, {"corvel_profile", 1}})); },
            kTooManyCells);
    }
    {
        // 1,302,084 x 1 cells fit; with the three-cell margin they are 9.1M.
        const Image source(2500000, 1, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
        // Three cells on each side turn the single row into seven, and 1,302,090 * 7 is about 9.1
        // million, so the margin has to count towards the budget.
        expectThrows<std::runtime_error>(
            [&] { render(Corvel, requestFor(source), corvel(1, {{"corvel_scale", 1}})); }, kTooManyCells);
    }
    // Direct calls: counts that are not finite, and nothing drawn on refusal.
    Image accumulation(64, 64, kelvra::Pixel{0, 0, 0, 0});
    Request request;
    request.renderScaleX = 1e-310;  // a subnormal cell width
    expectThrows<std::runtime_error>(
        [&] { finishing::grainClouds(accumulation, request, 17u, 0, 1.0, 0.1, 1.0); }, kTooManyCells);
    request.renderScaleX = 1.0;
    // Here the count is finite, but a radius of 0.001 makes the cells too small for a 64 by 64
    // image.
    expectThrows<std::runtime_error>(
        [&] { finishing::grainClouds(accumulation, request, 17u, 0, 0.001, 0.1, 1.0); }, kTooManyCells);
    for (const kelvra::Pixel& p : accumulation.pixels) ASSERT_TRUE(testing::samePixel(p, kelvra::Pixel{0, 0, 0, 0}));
}

TEST(GrainClouds, FootprintAndEnergyRefusals) {
    const Image source = textured(8, 8);
    {
        Request request = requestFor(source);
        // 1e300 * 1e10 = 1e310 does not fit in a double, so the footprint itself overflows.
        request.renderScaleX = 1e300;
        request.renderScaleY = 1e10;
        expectThrows<std::runtime_error>([&] { render(Corvel, request, corvel(1, {{"corvel_scale", 1}})); },
                                         "Grain particle footprint exceeds finite geometry");
    }
    {
        // The seam: the footprint's area is finite, its energy is not.
        Request request = requestFor(source);
        // 1e154 * 1e154 = 1e308 stays below the largest double, which lets the footprint pass and
        // leaves the refusal to the energy check.
        request.renderScaleX = 1e154;
        request.renderScaleY = 1e154;
        expectThrows<std::runtime_error>([&] { render(Corvel, request, corvel(1, {{"corvel_scale", 1}})); },
                                         "Grain particle energy exceeds finite geometry");
    }
    {
        Image accumulation(8, 8, kelvra::Pixel{0, 0, 0, 0});
        const Request request = requestFor(source);
        // The geometry is ordinary here; the last argument, 1e308, pushes the energy out of range.
        expectThrows<std::runtime_error>(
            [&] { finishing::grainClouds(accumulation, request, 17u, 0, 1.0, 0.1, 1e308); },
            "Grain particle energy exceeds finite geometry");
    }
}

TEST(GrainClouds, HugeRenderScaleRendersFiniteOutput) {
    const Image source = textured(24, 16);
    for (int scale : {0, 1}) {
        Request request = requestFor(source, 3.0);
        // Only the horizontal scale is raised. This has to render, unlike the refusals above where
        // both scales are huge.
        request.renderScaleX = 1e200;
        const Image out = render(Corvel, request, corvel(1, {{"corvel_scale", scale}}));
        for (const kelvra::Pixel& p : out.pixels)
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
    }
}

// ---------------------------------------------------------------- cancellation

TEST(CorvelCancel, EveryPollCancels) {
    const Image source = textured(16, 12);
    // Covers both models, both corvel_scale values in the first, clumping at 0 and the
    // zero-strength shortcut, since the number of polls may differ between them.
    const std::vector<Settings> cases = {corvel(0), corvel(0, {{"corvel_scale", 1}}), corvel(1),
                                         corvel(1, {{"corvel_clumping", 0}}), corvel(1, {{"corvel_strength", 0}})};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        // This first run is not cancelled and only counts the polls. Each number from 1 to that
        // count then serves as the point of cancellation in a fresh render.
        testing::PollCounter never;
        Request request = requestFor(source, 2.0);
        request.cancel = never.callback();
        finishingRender(Corvel, request, cases[c]);
        // Without a single poll the loop below would be empty and nothing would be tested.
        ASSERT_GT(never.polls, 0);
        for (int n = 1; n <= never.polls; ++n) {
            testing::PollCounter counter;
            counter.from = n;
            request.cancel = counter.callback();
            EXPECT_THROW(finishingRender(Corvel, request, cases[c]), Cancelled) << "poll " << n;
            // Cancellation must end the render at once: after poll n reports it, there is no poll
            // n + 1.
            EXPECT_EQ(counter.polls, n);
        }
    }
}

}  // namespace
}  // namespace orvanta
