/*
 * Checks how frames become log-luminance pyramids and how the search finds shifts and scales
 * between them. The tests go from the bottom up: plane and half make the levels, Plane::sample
 * reads them, globalCost and PatchProbe::cost turn reads into a match cost, and global and local
 * search for the transform with the lowest cost. Flat planes with hand-set weights test the
 * counting rules, while textured frames moved by a known transform test the searches. Failed
 * measurements share one large cost and have confidence 0 where a search reports them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "products/temporal/registration.hpp"
#include "temporal_fixture.hpp"

namespace orvanta {
namespace {

using registration::MatchCost;
using registration::PatchProbe;
using registration::Plane;
using registration::Region;
using registration::Transform;
using testing::grey;
using testing::kInf;
using testing::kNaN;

// Far above the cost of a real match, so a failed candidate loses against a measured one.
constexpr double kFailed = 1000000.0;
// Centre and size as fractions of the frame, here the whole of it.
const Region kWhole{0.5, 0.5, 1.0, 1.0};

// The same value everywhere leaves no contrast, so the outcome of a cost test depends on the
// weights alone.
Plane flatPlane(int w, int h, float value, float weight) {
    Plane p;
    p.width = w;
    p.height = h;
    p.value.assign(static_cast<std::size_t>(w) * h, value);
    p.weight.assign(static_cast<std::size_t>(w) * h, weight);
    return p;
}

void setWeight(Plane& p, int x, int y, float w) { p.weight[static_cast<std::size_t>(y) * p.width + x] = w; }

// The textured frame as the other frame sees it under a transform: content
// at reference position p lies at (p - c)/scale + c + (dx, dy).
Image moved(double dx, double dy, double scale = 1.0, float gain = 1.0f) {
    // The centre of 128 x 96 pixels is (63.5, 47.5), the point that stays in place under a pure
    // scale.
    const double cx = 127 * 0.5, cy = 95 * 0.5;
    return testing::texturedFrame(
        128, 96,
        [=](double& u, double& v) {
            // Takes an output pixel back to its reference position, the inverse of the formula
            // above: with dx = 3, pixel 66.5 shows the centre 63.5.
            u = (u - dx - cx) * scale + cx;
            v = (v - dy - cy) * scale + cy;
        },
        gain);
}

// Keeps the reference, its request and its pyramid together. The request points at the member
// image, so a copied Pair would still point into the old object; the tests build it in place.
struct Pair {
    Image reference = testing::texturedFrame(128, 96);
    Request request;
    std::vector<Plane> ref;

    Pair() {
        request.source = &reference;
        ref = registration::pyramid(reference, request, 3);
    }
    // Wraps the search with start scale 1, the whole frame as region and the middle as pivot. The
    // window of maxShift lies around the guess, not around zero.
    Transform global(const Image& other, double maxShift, double scaleRange = 0.0, double guessX = 0.0,
                     double guessY = 0.0) const {
        const std::vector<Plane> oth = registration::pyramid(other, request, 3);
        return registration::global(ref, oth, request, maxShift, 1.0, scaleRange, kWhole, 0.5, 0.5, guessX, guessY);
    }
};

TEST(RegistrationPyramid, LevelSizes) {
    const Request none;
    struct Case {
        int w, h, levels;
        std::vector<int> widths, heights;
    };
    // A level is halved while both sides are at least 24, and odd sizes round up, so 25 becomes
    // 13. A level count of zero or less still gives the base level.
    const Case cases[] = {
        {23, 64, 3, {23}, {64}},
        {64, 23, 3, {64}, {23}},
        {48, 48, 3, {48, 24, 12}, {48, 48 / 2, 12}},
        {48, 48, 1, {48}, {48}},
        {48, 48, 0, {48}, {48}},
        {48, 48, -5, {48}, {48}},
        {24, 25, 3, {24, 12}, {25, 13}},
        {101, 77, 5, {101, 51, 26}, {77, 39, 20}},  // 20 rows stop the halving
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<Plane> p = registration::pyramid(Image(c.w, c.h, grey(0.5f)), none, c.levels);
        ASSERT_EQ(p.size(), c.widths.size());
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(p[i].width, c.widths[i]);
            EXPECT_EQ(p[i].height, c.heights[i]);
            EXPECT_EQ(p[i].value.size(), static_cast<std::size_t>(p[i].width) * p[i].height);
        }
    }
}

// The pyramid builds its first two levels in one pass; they must be the
// planes that plane and half build one after the other.
TEST(RegistrationPyramid, LevelsEqualPlaneThenHalves) {
    const Request none;
    // Odd and even sizes in both directions; 50 x 49 reaches three levels, the others stop after
    // two.
    for (auto [w, h] : {std::pair{50, 49}, {25, 24}, {24, 31}, {37, 26}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Image image = testing::texturedFrame(w, h);
        // Every third pixel gets an alpha from 0 to 1 in quarter steps, so the weighted averages
        // differ from plain ones.
        for (std::size_t i = 0; i < image.pixels.size(); i += 3) image.pixels[i].a = 0.25f * static_cast<float>(i % 5);
        // A NaN shows whether both ways treat it alike. The hashes below compare bits, because
        // equal NaNs would fail a float comparison.
        image.pixels[4].r = testing::kNaNf;
        const std::vector<Plane> p = registration::pyramid(image, none, 3);
        std::vector<Plane> q{registration::plane(image, none)};
        while (q.size() < 3 && q.back().width >= 24 && q.back().height >= 24)
            q.push_back(registration::half(q.back(), none));
        ASSERT_EQ(p.size(), q.size());
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(testing::fnv1a(p[i].value), testing::fnv1a(q[i].value)) << i;
            EXPECT_EQ(testing::fnv1a(p[i].weight), testing::fnv1a(q[i].weight)) << i;
        }
    }
}

TEST(RegistrationPlane, LogLuminanceFloorAndWeights) {
    Image image(3, 1, grey(0.0f));
    // Alpha becomes the weight, clamped to 0 to 1: 2 gives 1 and -1 gives 0. A black pixel takes
    // the floor 0.002, which keeps the logarithm finite.
    image.pixels[0] = kelvra::Pixel{1.0f, 0.0f, 0.0f, 2.0f};
    image.pixels[1] = kelvra::Pixel{0.0f, 0.0f, 0.0f, -1.0f};
    image.pixels[2] = kelvra::Pixel{4.0f, 4.0f, 4.0f, 0.5f};
    const Plane p = registration::plane(image, Request{});
    EXPECT_EQ(p.value[0], std::log2(0.2627002f));
    EXPECT_EQ(p.weight[0], 1.0f);
    EXPECT_EQ(p.value[1], std::log2(0.002f));
    EXPECT_EQ(p.weight[1], 0.0f);
    // The sum is bracketed as written because the comparison is exact; another order could round
    // differently.
    EXPECT_EQ(p.value[2], std::log2((0.2627002f * 4.0f + 0.67799807f * 4.0f) + 0.059301715f * 4.0f));
    EXPECT_EQ(p.weight[2], 0.5f);
}

TEST(RegistrationPlane, HalfWeighsItsTapsAndSkipsOutside) {
    Plane in = flatPlane(3, 3, 0.0f, 1.0f);
    in.value = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    in.weight = {1, 0, 1, 0.5f, 0, 1, 0, 0, 0};
    const Plane out = registration::half(in, Request{});
    ASSERT_EQ(out.width, 2);
    ASSERT_EQ(out.height, 2);
    // The taps 1 and 4 have weights 1 and 0.5, the other two have 0. The value is 3 / 1.5 = 2, and
    // the weight is the mean over four taps, 0.375.
    EXPECT_EQ(out.value[0], static_cast<float>((1.0 + 4.0 * 0.5) / 1.5));
    EXPECT_EQ(out.weight[0], static_cast<float>(1.5 / 4));
    // On the odd last column two taps fall outside. They do not count in the weight either, so it
    // is 2 / 2 = 1 and not 0.5.
    EXPECT_EQ(out.value[1], static_cast<float>((3.0 + 6.0) / 2.0));  // two taps inside
    EXPECT_EQ(out.weight[1], 1.0f);
    EXPECT_EQ(out.value[3], 0.0f);  // one tap, weight 0
    EXPECT_EQ(out.weight[3], 0.0f);
}

TEST(RegistrationPlane, SampleBoundsIntegerReadAndWeightRule) {
    Plane p = flatPlane(4, 3, 2.0f, 1.0f);
    p.value[5] = 6.0f;  // (1, 1)
    setWeight(p, 2, 1, 0.099999994f);  // the float below 0.1
    setWeight(p, 3, 1, 0.11f);
    // Positions outside the plane must leave both outputs alone, which the marker value -7
    // reveals.
    const auto untouched = [&](double x, double y) {
        double v = -7, w = -7;
        const bool ok = p.sample(x, y, v, w);
        return !ok && v == -7 && w == -7;
    };
    for (auto [x, y] : {std::pair{-0.01, 1.0}, {1.0, -0.01}, {3.01, 1.0}, {1.0, 2.01}, {kNaN, 1.0}, {1.0, kNaN},
                        {kInf, 1.0}, {-kInf, 1.0}, {1e300, 1.0}})
        EXPECT_TRUE(untouched(x, y)) << x << " " << y;
    double v = 0, w = 0;
    EXPECT_TRUE(p.sample(1.0, 1.0, v, w));
    EXPECT_EQ(v, 6.0);
    EXPECT_EQ(w, 1.0);
    EXPECT_TRUE(p.sample(3.0, 2.0, v, w));  // the far corner is inside
    EXPECT_FALSE(p.sample(2.0, 1.0, v, w));  // not above 0.1
    // Inside the plane the outputs are written even when the read is refused, so callers must
    // check the result and not the values.
    EXPECT_EQ(w, static_cast<double>(0.099999994f));
    EXPECT_TRUE(p.sample(3.0, 1.0, v, w));
    setWeight(p, 3, 1, 0.1f);  // 0.1f itself lies just above the double 0.1
    EXPECT_TRUE(p.sample(3.0, 1.0, v, w));
    // Bilinear: factors times weights, the value divided by their sum.
    EXPECT_TRUE(p.sample(0.5, 1.0, v, w));
    EXPECT_EQ(w, 1.0);
    // Halfway between the values 2 and 6 with full weights gives 4.
    EXPECT_EQ(v, 4.0);
    EXPECT_TRUE(p.sample(1.5, 1.0, v, w));
    EXPECT_EQ(w, 0.5 + 0.5 * static_cast<double>(0.099999994f));
    // The weak neighbour pulls the value by its weight: about (3 + 0.1) / 0.55 = 5.64, much nearer
    // to 6 than the plain mean 4.
    EXPECT_EQ(v, (0.5 * 6.0 + 0.5 * static_cast<double>(0.099999994f) * 2.0) / w);
    // Zero weight everywhere: value 0, unusable.
    const Plane clear = flatPlane(4, 3, 5.0f, 0.0f);
    EXPECT_FALSE(clear.sample(1.5, 1.5, v, w));
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(w, 0.0);
}

TEST(RegistrationGlobalCost, FailuresWithTooFewOrTooSparseMatches) {
    const Transform same;
    // 3 x 5: 15 grid points, fewer than 16 matches.
    const Plane tiny = flatPlane(3, 5, 1.0f, 1.0f);
    const MatchCost fail = registration::globalCost(tiny, tiny, same, kWhole, 1, 2);
    EXPECT_EQ(fail.cost, kFailed);
    EXPECT_EQ(fail.contrast, 0.0);
    EXPECT_EQ(fail.meanDifference, 0.0);
    EXPECT_EQ(fail.coverage, 0.0);
    const Plane enough = flatPlane(4, 4, 1.0f, 1.0f);
    EXPECT_EQ(registration::globalCost(enough, enough, same, kWhole, 1, 1).cost, 0.0);

    // Other plane usable on 7 of 10 columns: exactly 70 % passes, 60 % fails.
    const Plane ref = flatPlane(10, 10, 1.0f, 1.0f);
    Plane other = flatPlane(10, 10, 0.5f, 1.0f);
    for (int y = 0; y < 10; ++y)
        for (int x = 7; x < 10; ++x) setWeight(other, x, y, 0.0f);
    const MatchCost seventy = registration::globalCost(ref, other, same, kWhole, 4.5, 4.5);
    // Reference and other differ by 0.5 throughout. A constant offset goes into meanDifference and
    // not into the cost, so the cost is 0.
    EXPECT_EQ(seventy.cost, 0.0);
    EXPECT_EQ(seventy.coverage, 0.7);
    EXPECT_EQ(seventy.meanDifference, 0.5);
    for (int y = 0; y < 10; ++y) setWeight(other, 6, y, 0.0f);
    EXPECT_EQ(registration::globalCost(ref, other, same, kWhole, 4.5, 4.5).cost, kFailed);
    // A region that leaves out the unusable columns measures full coverage.
    const MatchCost left = registration::globalCost(ref, other, same, Region{0.3, 0.5, 0.6, 1.0}, 4.5, 4.5);
    EXPECT_EQ(left.coverage, 1.0);
}

TEST(RegistrationGlobalCost, StopsAfter1024StoredDifferences) {
    // 63 x 47 gives steps of 1: rows 0 to 15 and 16 points of row 16 fill
    // the buffer, so changes from row 17 up are never seen.
    const auto pair = [](int firstChanged) {
        Image a = testing::texturedFrame(63, 47);
        Image b = a;
        // Rows from firstChanged down become flat grey in the second frame, so a cost above 0
        // proves that one of them was read.
        for (int y = firstChanged; y < 47; ++y)
            for (int x = 0; x < 63; ++x) b.pixels[static_cast<std::size_t>(y) * 63 + x] = grey(0.9f);
        const Request none;
        return registration::globalCost(registration::plane(a, none), registration::plane(b, none), Transform{},
                                        kWhole, 31, 23);
    };
    const MatchCost capped = pair(17);
    EXPECT_EQ(capped.cost, 0.0);
    EXPECT_EQ(capped.coverage, 1.0);
    EXPECT_GT(capped.contrast, 0.001);
    // Row 16 still supplies the last 16 of the 1024 differences, so a change there must be seen.
    EXPECT_GT(pair(16).cost, 0.0);
}

TEST(RegistrationGlobal, FindsIntegerAndQuarterPixelShiftsExactly) {
    const Pair p;
    struct Case {
        double dx, dy, maxShift, expectX, expectY;
    };
    // The shifts are multiples of a quarter pixel, and the search must land on them exactly, so
    // the checks below need no tolerance.
    const Case cases[] = {
        {3, -2, 8, 3, -2},
        {-5, 4, 12, -5, 4},
        {1.25, -0.75, 4, 1.25, -0.75},
        {-2.5, 0.25, 4, -2.5, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
        const Transform t = p.global(moved(c.dx, c.dy), c.maxShift);
        EXPECT_EQ(t.dx, c.expectX);
        EXPECT_EQ(t.dy, c.expectY);
        EXPECT_EQ(t.scale, 1.0);
        EXPECT_LT(t.cost, 0.01);
        if (c.maxShift > 2) {
            EXPECT_GT(t.confidence, 0.5);
        }
    }
}

TEST(RegistrationGlobal, NoCandidateLeavesTheWindow) {
    const Pair p;
    // Each shift exceeds the window of 2 on at least one axis, so the true answer cannot be
    // reached.
    for (auto [dx, dy] : {std::pair{3.0, 0.0}, {-3.0, 3.0}, {0.0, -5.0}}) {
        SCOPED_TRACE(std::to_string(dx) + ", " + std::to_string(dy));
        const Transform t = p.global(moved(dx, dy), 2);
        // The axis whose shift lies outside ends on the window's edge; the
        // other may settle anywhere inside.
        EXPECT_LE(std::abs(t.dx), 2.0);
        EXPECT_LE(std::abs(t.dy), 2.0);
        if (std::abs(dx) > 2) {
            EXPECT_EQ(t.dx, std::clamp(dx, -2.0, 2.0));
        }
        if (std::abs(dy) > 2) {
            EXPECT_EQ(t.dy, std::clamp(dy, -2.0, 2.0));
        }
        // A window around a guess.
        const Transform g = p.global(moved(dx, dy), 2, 0.0, 1.0, -1.0);
        EXPECT_LE(std::abs(g.dx - 1.0), 2.0);
        EXPECT_LE(std::abs(g.dy + 1.0), 2.0);
    }
}

TEST(RegistrationGlobal, DoubledExposureChangesNothing) {
    const Pair p;
    const Transform plain = p.global(moved(2.25, -1.5), 6);
    // Doubling the light adds 1 to a log2 luminance. The cost ignores such a constant difference,
    // so both searches must choose the same transform.
    const Transform bright = p.global(moved(2.25, -1.5, 1.0, 2.0f), 6);
    EXPECT_EQ(bright.dx, plain.dx);
    EXPECT_EQ(bright.dy, plain.dy);
    EXPECT_EQ(bright.scale, plain.scale);
    EXPECT_NEAR(bright.cost, plain.cost, 1e-9);
    EXPECT_NEAR(bright.confidence, plain.confidence, 1e-6);
}

TEST(RegistrationGlobal, FindsAScaleWithinItsRange) {
    const Pair p;
    // The search starts at scale 1 and may move by 0.1, so 1.05 lies well inside.
    const Transform t = p.global(moved(0, 0, 1.05), 4, 0.1);
    EXPECT_NEAR(t.scale, 1.05, 0.004);
    EXPECT_NEAR(t.dx, 0.0, 0.25);
    EXPECT_NEAR(t.dy, 0.0, 0.25);
    // Without a range the scale stays the given one.
    EXPECT_EQ(p.global(moved(0, 0, 1.05), 4, 0.0).scale, 1.0);
}

TEST(RegistrationGlobal, IdenticalFramesWithoutSearchAndFailedMeasurements) {
    const Pair p;
    // A reach of 0 leaves the starting position as the only shift to measure.
    const Transform same = p.global(p.reference, 0);
    EXPECT_EQ(same.dx, 0.0);
    EXPECT_EQ(same.dy, 0.0);
    EXPECT_EQ(same.scale, 1.0);
    EXPECT_EQ(same.cost, 0.0);
    const MatchCost m = registration::globalCost(p.ref[0], p.ref[0], Transform{}, kWhole, 63.5, 47.5);
    EXPECT_GT(m.contrast, 0.001);
    // A perfect match with enough contrast has its confidence limited by coverage alone, here
    // measured again around the centre (63.5, 47.5).
    EXPECT_EQ(same.confidence, m.coverage);

    // Fully transparent, so the weights are 0 and no position yields a usable sample.
    const Image clear(128, 96, grey(0.5f, 0.0f));
    const Transform none = p.global(clear, 8);
    EXPECT_EQ(none.cost, kFailed);
    EXPECT_EQ(none.confidence, 0.0);

    // Empty pyramids return the starting transform.
    const std::vector<Plane> empty;
    // The guess (3, 3) is not taken over when there is nothing to measure, but the start scale 1.1
    // is.
    const Transform start = registration::global(empty, p.ref, p.request, 8, 1.1, 0, kWhole, 0.5, 0.5, 3, 3);
    EXPECT_EQ(start.dx, 0.0);
    EXPECT_EQ(start.scale, 1.1);
    EXPECT_EQ(start.cost, kFailed);
}

TEST(RegistrationGlobal, NonFiniteArgumentsAreHarmless) {
    const Pair p;
    const Image other = moved(1, 1);
    for (double shift : {kNaN, kInf, -kInf, 1e300, -1e300}) {
        const Transform t = p.global(other, shift);
        EXPECT_TRUE(std::isfinite(t.dx)) << shift;
    }
    // A NaN guess must not throw, and it must not look like a match either.
    const Transform guessed = p.global(other, 4, 0.0, kNaN, 0.0);
    EXPECT_EQ(guessed.confidence, 0.0);
}

TEST(RegistrationPatchProbe, PatternsAndUsableTaps) {
    const Plane full = flatPlane(20, 20, 1.0f, 1.0f);
    const PatchProbe balanced(full, 10, 10, false);
    // The 13 taps form a diamond with 1, 3, 5, 3 and 1 taps in rows two pixels apart; the 25 taps
    // of the high pattern fill the 5 x 5 square.
    EXPECT_EQ(balanced.count, 13);
    EXPECT_EQ(balanced.nominal, 13);
    const PatchProbe high(full, 10, 10, true);
    EXPECT_EQ(high.count, 25);
    EXPECT_EQ(high.nominal, 25);
    // Pattern order: rows -4 to 4, columns left to right.
    EXPECT_EQ(balanced.taps[0].x, 10.0);
    EXPECT_EQ(balanced.taps[0].y, 6.0);
    EXPECT_EQ(balanced.taps[1].x, 8.0);
    EXPECT_EQ(balanced.taps[1].y, 8.0);
    EXPECT_EQ(high.taps[0].x, 6.0);
    // At the corner one quarter of the pattern with its axes remains: 3 + 2 + 1 = 6 taps of the
    // diamond and 3 x 3 = 9 of the square. The nominal count stays that of the full pattern.
    EXPECT_EQ(PatchProbe(full, 0, 0, false).count, 6);
    EXPECT_EQ(PatchProbe(full, 0, 0, true).count, 9);
    const PatchProbe outside(full, -20, -20, false);
    EXPECT_EQ(outside.count, 0);
    EXPECT_EQ(outside.nominal, 13);
    EXPECT_EQ(outside.cost(full, 0, 0).cost, kFailed);

    // Row 10 holds the five middle taps of the balanced pattern.
    Plane other = flatPlane(20, 20, 0.5f, 0.0f);
    for (int x = 0; x < 20; ++x) setWeight(other, x, 10, 1.0f);
    // Five usable taps are one too few for the balanced pattern; the sixth, set next, makes it
    // pass.
    EXPECT_EQ(balanced.cost(other, 0, 0).cost, kFailed);
    setWeight(other, 10, 12, 1.0f);
    const MatchCost six = balanced.cost(other, 0, 0);
    EXPECT_EQ(six.cost, 0.0);
    EXPECT_EQ(six.meanDifference, 0.5);
    EXPECT_EQ(six.coverage, 6.0 / 13.0);
    // High: rows 10 and 12 give 10 taps, 11 still fail, 12 pass.
    for (int x = 0; x < 20; ++x) setWeight(other, x, 12, 1.0f);
    EXPECT_EQ(high.cost(other, 0, 0).cost, kFailed);
    setWeight(other, 6, 8, 1.0f);
    EXPECT_EQ(high.cost(other, 0, 0).cost, kFailed);
    setWeight(other, 8, 8, 1.0f);
    EXPECT_EQ(high.cost(other, 0, 0).coverage, 12.0 / 25.0);
}

TEST(RegistrationLocal, FindsAPatchShift) {
    const Pair p;
    struct Case {
        double dx, dy, maxShift;
        bool high;
        double expectX, expectY;
    };
    // One case per pattern: a whole-pixel shift for the balanced one and a quarter-pixel shift for
    // the high one.
    const Case cases[] = {
        {2, -1, 6, false, 2, -1},
        {1.25, 0.5, 4, true, 1.25, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
        const std::vector<Plane> oth = registration::pyramid(moved(c.dx, c.dy), p.request, 3);
        const Transform t = registration::local(p.ref, oth, 64, 48, c.maxShift, p.request, c.high);
        EXPECT_EQ(t.dx, c.expectX);
        EXPECT_EQ(t.dy, c.expectY);
        EXPECT_EQ(t.scale, 1.0);
    }
    const std::vector<Plane> far = registration::pyramid(moved(3, 0), p.request, 3);
    // The true shift of 3 lies beyond the reach of 2, so the result stops on the edge of the
    // window.
    const Transform bound = registration::local(p.ref, far, 64, 48, 2, p.request, false);
    EXPECT_EQ(bound.dx, 2.0);
    EXPECT_LE(std::abs(bound.dy), 2.0);
    const Transform same = registration::local(p.ref, p.ref, 64, 48, 0, p.request, false);
    EXPECT_EQ(same.cost, 0.0);
    const std::vector<Plane> clear = registration::pyramid(Image(128, 96, grey(0.5f, 0.0f)), p.request, 3);
    const Transform none = registration::local(p.ref, clear, 64, 48, 4, p.request, true);
    EXPECT_EQ(none.cost, kFailed);
    EXPECT_EQ(none.confidence, 0.0);
    // An unusable reach must neither throw nor run without end; the transform itself is not
    // checked.
    for (double shift : {kNaN, kInf, 1e300})
        EXPECT_NO_THROW(registration::local(p.ref, p.ref, 64, 48, shift, p.request, false));
}

TEST(Registration, PollsAndRefusals) {
    const Image image = testing::texturedFrame(48, 30);
    testing::CountingRequest r(&image);
    const std::vector<Plane> pyr = registration::pyramid(image, r.request, 3);
    EXPECT_EQ(pyr.size(), 2u);  // 24 x 15 is too low to halve again
    EXPECT_EQ(*r.calls, 30 + 15);  // every row of level 0, every output row of level 1
    *r.calls = 0;
    registration::global(pyr, pyr, r.request, 4, 1.0, 0.0, kWhole, 0.5, 0.5, 0, 0);
    // Per level: one poll, then one per candidate row (2 * ceil(4 / 2) + 1 at the top, 5 below).
    EXPECT_EQ(*r.calls, (1 + 5) + (1 + 5));
    *r.calls = 0;
    // Two polls for the two levels: the patch search does not poll per candidate row as the global
    // search does.
    registration::local(pyr, pyr, 20, 15, 4, r.request, false);
    EXPECT_EQ(*r.calls, 2);
    // Cancels at the first poll, so both calls must stop before they return a result.
    testing::CountingRequest cancel(&image, 1);
    EXPECT_THROW(registration::plane(image, cancel.request), Cancelled);
    EXPECT_THROW(registration::global(pyr, pyr, cancel.request, 4, 1.0, 0.0, kWhole, 0.5, 0.5, 0, 0), Cancelled);
    Image shortImage = image;
    // One pixel short of width * height must be refused instead of read past the end.
    shortImage.pixels.pop_back();
    EXPECT_THROW(registration::plane(shortImage, Request{}), std::out_of_range);
}

}  // namespace
}  // namespace orvanta
