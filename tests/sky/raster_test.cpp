/*
 * Checks the steps that turn splats and a coarse light field into an encoded sky image, from the
 * box a splat covers and the budget on summed box areas to drawing, resampling and the final
 * alpha. Expected values are either worked by hand or drawn by referenceSplat, which takes the
 * same list in the same order. Tests build their own images and requests, so they can run in any
 * order. Two of them switch a setting that outlives a call, the row path or the erf level, and put
 * the earlier value back for the tests that follow.
 */
#include "products/sky/raster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvra/erf.hpp"
#include "orvanta/types.hpp"
#include "sky/splat_reference.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::samePixels;

constexpr kelvra::Pixel kClear{0.0f, 0.0f, 0.0f, 0.0f};
// Compared in full by EXPECT_STREQ, so a change to the text that checkSplatWork throws has to be
// made here as well.
const char* const kBudgetMessage = "Vespira optical footprint exceeds the bounded CPU work budget";

// Builds a round splat: the one sigma serves both axes. Elliptical cases spell out SkySplat
// instead.
SkySplat splat(double x, double y, double sigma, double flux = 1.0, float r = 1.0f, float g = 1.0f,
               float b = 1.0f) {
    return SkySplat{x, y, sigma, sigma, flux, r, g, b};
}

// A target whose size is all checkSplatWork reads: no pixels are allocated.
Image sizeOnly(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    return image;
}

using sky_testing::referenceSplat;

// Rows are stored one after another, so (x, y) is at y * width + x. The cast comes first so that
// the product is formed in std::size_t rather than int. Nothing checks the range; callers keep x
// and y inside the image.
kelvra::Pixel& at(Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * image.width + x];
}

// ---------------------------------------------------------------- box rule

TEST(SplatBox, ReachesFiveSigmaPlusHalfAPixelAndClips) {
    // Bounds are inclusive on both ends, and they are not compared when hit is false. The reach is
    // 5 * sigma + 0.5 to each side, with the low end rounded down and the high end up: x = 50 with
    // sigma 1 gives 44.5 to 55.5, hence 44 to 56. For x = -1.6 with sigma 0.2 the high end is
    // -0.1, which rounds up to column 0 and still counts as a hit.
    struct Case {
        const char* what;
        SkySplat s{};
        int w, h;
        bool hit;
        int x0, x1, y0, y1;
    };
    // Infinity and NaN must not reach an integer conversion as they are. An infinite width clips
    // to the whole image, while a NaN in centre or width, or an infinite centre, is a miss.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"interior", splat(50, 40, 1), 100, 100, true, 44, 56, 34, 46},
        {"clipped low corner", splat(0, 0, 1), 100, 100, true, 0, 6, 0, 6},
        {"clipped high corner", splat(99, 99, 1), 100, 100, true, 93, 99, 93, 99},
        {"sigma floor", splat(10.3, 7.6, 0), 100, 100, true, 9, 11, 7, 9},
        {"elliptical", SkySplat{20, 20, 1, 2, 1, 1, 1, 1}, 100, 100, true, 14, 26, 9, 31},
        {"touches column 0", splat(-1.6, 5, 0.2), 10, 10, true, 0, 0, 3, 7},
        {"left of the image", splat(-2.6, 5, 0.2), 10, 10, false, 0, 0, 0, 0},
        {"right of the image", splat(11.6, 5, 0.2), 10, 10, false, 0, 0, 0, 0},
        {"below", splat(5, -2.6, 0.2), 10, 10, false, 0, 0, 0, 0},
        {"above", splat(5, 11.6, 0.2), 10, 10, false, 0, 0, 0, 0},
        {"far beyond 32 bits", splat(1e12, 5, 1), 10, 10, false, 0, 0, 0, 0},
        {"huge box clipped to the image", splat(1e15, -1e15, 1e16), 10, 8, true, 0, 9, 0, 7},
        {"infinite width", splat(3, 3, inf), 10, 8, true, 0, 9, 0, 7},
        {"NaN centre", splat(nan, 3, 1), 10, 8, false, 0, 0, 0, 0},
        {"NaN width", splat(3, 3, nan), 10, 8, false, 0, 0, 0, 0},
        {"infinite centre", splat(inf, 3, 1), 10, 8, false, 0, 0, 0, 0},
        {"empty target", splat(0, 0, 1), 0, 0, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SkySplatBox box = splatBox(c.s, c.w, c.h);
        // An assertion rather than an expectation, since the bounds mean nothing once hit differs.
        ASSERT_EQ(box.hit, c.hit);
        if (!c.hit) {
            EXPECT_EQ(splatArea(box), 0u);
            continue;
        }
        EXPECT_EQ(box.x0, c.x0);
        EXPECT_EQ(box.x1, c.x1);
        EXPECT_EQ(box.y0, c.y0);
        EXPECT_EQ(box.y1, c.y1);
        // The + 1 belongs to the inclusive bounds: 44 to 56 is 13 columns, so the interior case
        // has an area of 13 * 13 = 169.
        EXPECT_EQ(splatArea(box), static_cast<std::uint64_t>(c.x1 - c.x0 + 1) *
                                      static_cast<std::uint64_t>(c.y1 - c.y0 + 1));
    }
}

// ------------------------------------------------------------- work budget

TEST(CheckSplatWork, ExactBudgetPassesAndOneMorePixelThrows) {
    const Image image = sizeOnly(100, 100);
    const Image field = sizeOnly(4, 4);
    // 13 x 13 in the image; the field splat clips against the 4 x 4 field
    // (it would take 7 x 7 in the image).
    const SkySplats imageList{splat(50, 50, 1)};
    const SkySplats fieldList{splat(0, 0, 1)};
    EXPECT_NO_THROW(checkSplatWork(imageList, image, fieldList, field, 169 + 16));
    // Caught by hand because EXPECT_THROW checks the type only, and the message matters too.
    try {
        checkSplatWork(imageList, image, fieldList, field, 169 + 15);
        FAIL() << "one pixel over the budget passed";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kBudgetMessage);
    }
    // With one list empty, the other is charged alone, which shows that each list is clipped
    // against its own target: 169 pixels for the image and 16 for the field.
    EXPECT_NO_THROW(checkSplatWork(imageList, image, {}, field, 169));
    EXPECT_THROW(checkSplatWork(imageList, image, {}, field, 168), std::length_error);
    EXPECT_THROW(checkSplatWork({}, image, fieldList, field, 15), std::length_error);
}

TEST(CheckSplatWork, IgnoresDarkAndMissingSplats) {
    const Image image = sizeOnly(64, 64);
    // The first three have a flux that is not above zero, NaN included; the last two are bright,
    // but their boxes miss the image. With a budget of 0, a single counted pixel would throw.
    const SkySplats free{splat(30, 30, 2, 0.0), splat(30, 30, 2, -5.0),
                                     splat(30, 30, 2, std::numeric_limits<double>::quiet_NaN()),
                                     splat(-100, 30, 2, 1.0), splat(30, 1e9, 2, 1.0)};
    EXPECT_NO_THROW(checkSplatWork(free, image, free, image, 0));
}

TEST(CheckSplatWork, TouchingSplatCountsOneColumn) {
    const Image image = sizeOnly(10, 10);
    // Rows 3..7, column 0 only.
    EXPECT_NO_THROW(checkSplatWork({splat(-1.6, 5, 0.2)}, image, {}, Image{}, 5));
    // One column by five rows is 5 pixels, so a budget of 4 is the first to fail.
    EXPECT_THROW(checkSplatWork({splat(-1.6, 5, 0.2)}, image, {}, Image{}, 4), std::length_error);
}

TEST(CheckSplatWork, TotalsBeyondThirtyTwoBits) {
    const Image image = sizeOnly(4096, 4096);
    // Each covers the whole 2^24-pixel image; 300 of them are past 2^32.
    const SkySplats list(300, splat(2048, 2048, 1e6));
    // The total is 5,033,164,800. A 32-bit sum would wrap to 738,197,504 and let the call with
    // total - 1 pass.
    const std::uint64_t total = 300ull * 16777216ull;
    EXPECT_NO_THROW(checkSplatWork(list, image, {}, Image{}, total));
    EXPECT_THROW(checkSplatWork(list, image, {}, Image{}, total - 1), std::length_error);
    // Both lists draw on one budget, so giving the same list twice needs twice the total.
    EXPECT_NO_THROW(checkSplatWork(list, image, list, image, 2 * total));
    EXPECT_THROW(checkSplatWork(list, image, list, image, 2 * total - 1), std::length_error);
}

// ------------------------------------------------------------ splat raster

TEST(SplatBands, InteriorSplatConservesItsFlux) {
    // The box, 7 pixels to each side of (47.3, 39.8), lies wholly inside the target, so clipping
    // takes no flux away.
    Image target(96, 80, kClear);
    splatBands(Request{}, target, {splat(47.3, 39.8, 1.3, 1000.0, 1.0f, 0.5f, 0.25f)});
    // Summed in double, so that rounding over thousands of float pixels does not eat into the
    // tolerances. Each channel holds flux times colour, 1000 * 0.5 = 500 for green, and its
    // tolerance shrinks in the same ratio.
    double r = 0.0, g = 0.0, b = 0.0;
    for (const kelvra::Pixel& p : target.pixels) {
        r += p.r;
        g += p.g;
        b += p.b;
        EXPECT_EQ(p.a, 0.0f);
    }
    // Five sigma on each side hold all but about 6e-7 of each axis' mass.
    EXPECT_NEAR(r, 1000.0, 1e-2);
    EXPECT_NEAR(g, 500.0, 5e-3);
    EXPECT_NEAR(b, 250.0, 2.5e-3);
}

TEST(SplatBands, ZeroWidthSplatLandsInTheCentrePixelOrSplitsOnAnEdge) {
    {
        Image target(20, 20, kClear);
        // Pixel i covers i - 0.5 to i + 0.5, so 10.3 falls in column 10 and 7.6 in row 8. The
        // sigma floor is narrow enough for the whole flux to land there, which is why the values
        // are compared exactly.
        splatBands(Request{}, target, {splat(10.3, 7.6, 0.0, 3.0, 1.0f, 2.0f, 4.0f)});
        const kelvra::Pixel centre = at(target, 10, 8);
        EXPECT_EQ(centre.r, 3.0f);
        EXPECT_EQ(centre.g, 6.0f);
        EXPECT_EQ(centre.b, 12.0f);
        // The sum includes the centre pixel, so a total of 3.0 leaves nothing over for the others.
        double rest = 0.0;
        for (const kelvra::Pixel& p : target.pixels) rest += p.r;
        EXPECT_EQ(rest, 3.0);
    }
    {
        Image target(20, 20, kClear);
        // 10.5 is the edge shared by columns 10 and 11, so each takes half of the flux, 1.5.
        splatBands(Request{}, target, {splat(10.5, 7.0, 0.0, 3.0)});
        EXPECT_EQ(at(target, 10, 7).r, 1.5f);
        EXPECT_EQ(at(target, 11, 7).r, 1.5f);
        EXPECT_EQ(at(target, 9, 7).r, 0.0f);
        EXPECT_EQ(at(target, 12, 7).r, 0.0f);
    }
}

TEST(SplatBands, SplatsAcrossBandBordersMatchTheUnbandedReference) {
    // 37 rows: bands of 16, 16 and a short last band of 5.
    const SkySplats list{
        splat(12.25, 15.7, 2.0, 500.0, 1.0f, 0.8f, 0.6f),         // straddles rows 15 | 16
        SkySplat{30.0, 18.0, 1.2, 6.0, 900.0, 0.9f, 1.0f, 1.1f},  // spans all three bands
        splat(5.0, 35.9, 0.3, 50.0),                              // inside the short top band
        splat(40.0, 31.5, 0.7, 80.0),                             // on the 31 | 32 border
        splat(20.0, -3.0, 1.5, 200.0),                            // clipped below
    };
    // Starts from values other than zero so that a drawing which overwrites, or touches alpha,
    // shows up.
    Image banded(48, 37, kelvra::Pixel{0.5f, 0.25f, 0.125f, 0.75f});
    Image reference = banded;
    splatBands(Request{}, banded, list);
    // Float sums depend on the order of adding, so the reference goes through the list in order,
    // and the banded drawing has to add the splats of each pixel in that order too.
    for (const SkySplat& s : list) referenceSplat(reference, s);
    EXPECT_TRUE(samePixels(banded, reference));
    for (const kelvra::Pixel& p : banded.pixels) EXPECT_EQ(p.a, 0.75f);
}

// Restores the wide (AVX2) raster path when a test leaves.
struct NarrowRaster {
    bool was;
    NarrowRaster() : was(sky_detail::setWideRaster(false)) {}
    ~NarrowRaster() { sky_detail::setWideRaster(was); }
};

// A wide frame with splats of every width across band borders, drawn both
// ways the raster can draw a row (four pixels at a time, and two).
TEST(SplatBands, WideTargetsMatchTheReferenceOnEveryRowPath) {
    SkySplats list{
        splat(511.5, 15.5, 2.0, 700.0, 1.0f, 0.7f, 0.4f),
        SkySplat{1023.2, 20.0, 9.0, 1.3, 900.0, 0.3f, 1.0f, 2.0f},
        SkySplat{600.0, 22.0, 150.0, 20.0, 5000.0, 1.0f, 1.0f, 1.0f},  // very wide, several bands
        splat(1099.0, 39.0, 1.0, 40.0),
        splat(0.0, 0.0, 0.0, 3.0),
        splat(300.0, 8.0, 0.5, 60.0),
    };
    // Spreads splats over every row and many columns, with varied fractions and widths. For i = 30
    // the centre is (1110 % 1100 + 0.5, 390 % 40 + 0.2) = (10.5, 30.2), sigmaX is 0.3 + 3 * 0.4 =
    // 1.5 and sigmaY is 0.2.
    for (int i = 0; i < 200; ++i) {
        list.push_back(SkySplat{(i * 37) % 1100 + 0.25 * (i % 4), (i * 13) % 40 + 0.1 * (i % 7),
                                0.3 + (i % 9) * 0.4, 0.2 + (i % 5) * 0.7, 10.0 + i, 0.9f, 1.0f,
                                1.1f});
    }
    // Alpha starts at -0 because adding +0 to it gives +0. A row path that adds a zero to alpha,
    // instead of leaving it alone, would change the sign bit.
    Image reference(1100, 40, kelvra::Pixel{0.0f, 0.0f, 0.0f, -0.0f});
    for (const SkySplat& s : list) referenceSplat(reference, s);

    // Has to be drawn before NarrowRaster is constructed, since that switch holds until the test
    // ends.
    Image wide(1100, 40, kelvra::Pixel{0.0f, 0.0f, 0.0f, -0.0f});
    splatBands(Request{}, wide, list);
    EXPECT_TRUE(samePixels(wide, reference));

    NarrowRaster narrow;
    Image sse(1100, 40, kelvra::Pixel{0.0f, 0.0f, 0.0f, -0.0f});
    splatBands(Request{}, sse, list);
    EXPECT_TRUE(samePixels(sse, reference));
    // Alpha keeps its bits, the sign of -0 included.
    for (const kelvra::Pixel& p : sse.pixels) ASSERT_TRUE(std::signbit(p.a));
}

// The coverage's erf on each lane path the processor has (SSE2, AVX2):
// the reference's bits, which take kelvra::erf one value at a time.
TEST(SplatBands, CoverageMatchesTheReferenceOnEveryErfLanePath) {
    SkySplats list{
        SkySplat{300.0, 9.0, 120.0, 3.0, 4000.0, 1.0f, 0.9f, 0.8f},  // hundreds of edges
        splat(17.5, 20.0, 0.0, 5.0),                                 // sigma floor: far edges
        splat(40.25, 3.0, 0.45, 30.0),
    };
    // Adds narrow splats with shifting fractions, so the number of pixel edges per splat varies
    // and does not always fill whole lanes.
    for (int i = 0; i < 60; ++i) {
        list.push_back(SkySplat{(i * 53) % 600 + 0.3 * (i % 3), (i * 7) % 32 + 0.2 * (i % 5),
                                0.25 + (i % 7) * 0.5, 0.4 + (i % 4) * 0.6, 20.0 + i, 1.0f, 0.8f, 0.6f});
    }
    Image reference(600, 32, kClear);
    for (const SkySplat& s : list) referenceSplat(reference, s);
    // Level 0 is the lowest path and the supported level is included, so the number of rounds
    // depends on the processor.
    for (int level = 0; level <= kelvra::erf_detail::supportedErfLevel(); ++level) {
        SCOPED_TRACE(level);
        // Returns the level it replaces, which is put back straight after the drawing, so the
        // following rounds and tests start from the earlier setting.
        const int was = kelvra::erf_detail::setErfLevel(level);
        Image drawn(600, 32, kClear);
        splatBands(Request{}, drawn, list);
        kelvra::erf_detail::setErfLevel(was);
        EXPECT_TRUE(samePixels(drawn, reference));
    }
}

TEST(SplatBands, AddsToTheTargetAndSkipsDarkSplats) {
    Image target(32, 32, kelvra::Pixel{1.0f, 2.0f, 3.0f, 0.5f});
    const Image before = target;
    // Three splats have no positive flux, and the fourth is bright but ends about 44 pixels left
    // of the image. The target must come out unchanged.
    splatBands(
        Request{}, target,
        {splat(16, 16, 1, 0.0), splat(16, 16, 1, -1.0),
         splat(16, 16, 1, std::numeric_limits<double>::quiet_NaN()), splat(-50, 16, 1, 10.0)});
    EXPECT_TRUE(samePixels(target, before));

    // The box covers 10 to 22 on both axes. The centre pixel holds about 0.147 of the flux, so its
    // red rises from 1 to roughly 2.47.
    splatBands(Request{}, target, {splat(16, 16, 1, 10.0)});
    EXPECT_GT(at(target, 16, 16).r, 1.0f);
    EXPECT_EQ(at(target, 0, 0).r, 1.0f);  // outside the box
    EXPECT_EQ(at(target, 16, 16).a, 0.5f);
}

TEST(SplatBands, TouchingSplatDrawsIntoColumnZero) {
    Image target(10, 10, kClear);
    // Column 0 begins at -0.5, which is 5.5 sigma from the centre, so it gets only about 2e-8 of
    // the flux. The flux of 1e12 makes that share plainly visible, and column 1 lies outside the
    // box and stays at exactly zero.
    splatBands(Request{}, target, {splat(-1.6, 5, 0.2, 1e12)});
    EXPECT_GT(at(target, 0, 5).r, 0.0f);
    for (int x = 1; x < 10; ++x) EXPECT_EQ(at(target, x, 5).r, 0.0f);
}

TEST(SplatBands, EmptyTargetGetsNoWork) {
    Image empty;
    // The splat has a positive flux, so it is the target's lack of pixels alone that leaves
    // nothing to draw.
    EXPECT_NO_THROW(splatBands(Request{}, empty, {splat(0, 0, 1, 1.0)}));
    EXPECT_TRUE(empty.pixels.empty());
}

TEST(SplatBands, CancelBeforeDrawingLeavesTheTarget) {
    Image target(40, 40, kClear);
    const Image before = target;
    // 4097 splats: the listing polls before splat 0 and before splat 4096.
    const SkySplats list(4097, splat(20, 20, 1, 1.0));
    int calls = 0;
    Request request;
    // Answers false to the first poll and true to the second, the one before splat 4096. The
    // listing comes before any drawing, so the target is still untouched when Cancelled is thrown.
    request.cancel = [&calls] { return ++calls >= 2; };
    EXPECT_THROW(splatBands(request, target, list), Cancelled);
    // Exactly 2 also shows that nothing polls again after a true answer.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(samePixels(target, before));

    calls = 0;
    request.cancel = [&calls] {
        ++calls;
        return true;
    };
    EXPECT_THROW(splatBands(request, target, list), Cancelled);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(samePixels(target, before));
}

// ------------------------------------------------------- resampling filter

TEST(SkyWeights, EqualGridsAverageTheTwoNeighbours) {
    std::vector<SkyWeight> w;
    for (int i : {0, 7, 99}) {
        // On equal grids, element i covers i to i + 1 in cell units. Samples stand at whole
        // numbers, so the two at its ends weigh one half each.
        skyWeights(w, i, 100, 100);
        ASSERT_EQ(w.size(), 2u);
        EXPECT_EQ(w[0].index, i);
        EXPECT_EQ(w[1].index, i + 1);
        EXPECT_EQ(w[0].weight, 0.5);
        EXPECT_EQ(w[1].weight, 0.5);
    }
}

TEST(SkyWeights, FootprintInsideOneCellIsLinearInterpolationAtItsCentre) {
    // 10 cells over 40 elements: element 5 covers [1.25, 1.5] in cell units.
    std::vector<SkyWeight> w;
    // The footprint's centre is 1.375, between samples 1 and 2, which gives the weights 1 - 0.375
    // = 0.625 and 0.375.
    skyWeights(w, 5, 40, 10);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].index, 1);
    EXPECT_EQ(w[1].index, 2);
    EXPECT_NEAR(w[0].weight, 0.625, 1e-15);
    EXPECT_NEAR(w[1].weight, 0.375, 1e-15);
}

TEST(SkyWeights, WideFootprintIsTheMeanOfEachHat) {
    // One element over two cells: hats 0, 1, 2 average to 1/4, 1/2, 1/4.
    std::vector<SkyWeight> w{{9, 9.0}};
    // The vector comes in with an old term, and a size of 3 shows that the call replaces the
    // contents instead of appending. Over the footprint 0 to 2 the areas under the hats are 0.5, 1
    // and 0.5, divided by its length of 2.
    skyWeights(w, 0, 1, 2);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].index, 0);
    EXPECT_EQ(w[1].index, 1);
    EXPECT_EQ(w[2].index, 2);
    EXPECT_DOUBLE_EQ(w[0].weight, 0.25);
    EXPECT_DOUBLE_EQ(w[1].weight, 0.5);
    EXPECT_DOUBLE_EQ(w[2].weight, 0.25);
}

TEST(SkyWeights, EveryFilterSumsToOneOverIncreasingSamples) {
    struct Case {
        int count, cells;
    };
    std::vector<SkyWeight> w;
    // Mixes footprints narrower than a cell (683 / 1920, about 0.36), exactly one cell, and far
    // wider (2048 / 3, about 683 cells).
    for (Case c : {Case{1920, 683}, Case{2160, 384}, Case{37, 1}, Case{5, 17}, Case{1, 1},
                   Case{3, 2048}, Case{1080, 1080}}) {
        for (int i = 0; i < c.count; ++i) {
            skyWeights(w, i, c.count, c.cells);
            ASSERT_FALSE(w.empty());
            double sum = 0.0;
            for (std::size_t k = 0; k < w.size(); ++k) {
                if (k > 0) {
                    // Indices run on without gaps or repeats, so a filter is one contiguous
                    // stretch of samples.
                    ASSERT_EQ(w[k].index, w[k - 1].index + 1);
                }
                ASSERT_GE(w[k].index, 0);
                // The index may equal cells, as a grid of n cells has n + 1 samples.
                ASSERT_LE(w[k].index, c.cells);
                // Leaves room for rounding just below zero where a hat barely touches the
                // footprint.
                ASSERT_GE(w[k].weight, -1e-15);
                sum += w[k].weight;
            }
            ASSERT_NEAR(sum, 1.0, 1e-12) << c.count << " over " << c.cells << " at " << i;
        }
    }
}

TEST(SkyWeights, EmptyGridOrElementOutsideHasNoTerms) {
    std::vector<SkyWeight> w{{1, 1.0}};
    // The old term must be gone afterwards: a grid without cells has to clear the vector, not
    // merely return.
    skyWeights(w, 0, 10, 0);
    EXPECT_TRUE(w.empty());
    w = {{1, 1.0}};
    skyWeights(w, 0, 0, 10);
    EXPECT_TRUE(w.empty());
    // Valid elements run from 0 to count - 1, so 10 of 10 is the first one past the end.
    skyWeights(w, 10, 10, 10);
    EXPECT_TRUE(w.empty());
    skyWeights(w, -1, 10, 10);
    EXPECT_TRUE(w.empty());
}

// ------------------------------------------------------- field integration

Image rampField(int cols, int rows) {
    // Samples stand at the cell corners, hence one more than the cells on each axis and the <= in
    // both loops.
    Image field(cols + 1, rows + 1, kClear);
    for (int k = 0; k <= rows; ++k) {
        for (int j = 0; j <= cols; ++j) {
            at(field, j, k) = kelvra::Pixel{static_cast<float>(j), static_cast<float>(k),
                                            static_cast<float>(j + 2 * k), 99.0f};
        }
    }
    return field;
}

TEST(IntegrateField, LinearFieldGivesItsValueAtEachPixelCentre) {
    // Sample (j, k) stands at pixel-centre coordinates (j W / cols - 0.5,
    // k H / rows - 0.5); the box average of a linear function is its value
    // at the box centre.
    const int w = 50, h = 30, cols = 12, rows = 7;
    const Image field = rampField(cols, rows);
    // The starting values must vanish, because the last argument is false and the result replaces
    // what was there, with alpha set to 0.
    Image image(w, h, kelvra::Pixel{5.0f, 5.0f, 5.0f, 0.5f});
    integrateField(Request{}, image, field, cols, rows, false);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The pixel's centre in cell units: x = 0 gives 0.5 * 12 / 50 = 0.12, and x = 49 gives
            // 11.88.
            const double u = (x + 0.5) * cols / w;
            const double v = (y + 0.5) * rows / h;
            const kelvra::Pixel p = at(image, x, y);
            ASSERT_NEAR(p.r, u, 1e-5);
            ASSERT_NEAR(p.g, v, 1e-5);
            ASSERT_NEAR(p.b, u + 2 * v, 2e-5);
            ASSERT_EQ(p.a, 0.0f);
        }
    }
}

TEST(IntegrateField, AddKeepsAlphaAndAddsToWhatIsThere) {
    const int cols = 3, rows = 2;
    Image field(cols + 1, rows + 1, kelvra::Pixel{0.25f, 0.5f, 1.0f, 7.0f});
    Image image(9, 4, kelvra::Pixel{1.0f, 2.0f, 3.0f, 0.75f});
    // The weights sum to one, so a constant field adds its own value wherever the pixel lies: 1 +
    // 0.25 = 1.25 for red. The field's alpha of 7 is ignored.
    integrateField(Request{}, image, field, cols, rows, true);
    for (const kelvra::Pixel& p : image.pixels) {
        EXPECT_FLOAT_EQ(p.r, 1.25f);
        EXPECT_FLOAT_EQ(p.g, 2.5f);
        EXPECT_FLOAT_EQ(p.b, 4.0f);
        EXPECT_EQ(p.a, 0.75f);
    }
}

TEST(IntegrateField, FullResolutionFieldTakesFourSamplesAQuarterEach) {
    const int w = 6, h = 5;
    Image field(w + 1, h + 1, kClear);
    for (std::size_t i = 0; i < field.pixels.size(); ++i) {
        field.pixels[i] =
            kelvra::Pixel{static_cast<float>(i % 5) * 0.5f, static_cast<float>(i % 3), 0.0f, 0.0f};
    }
    Image image(w, h, kClear);
    integrateField(Request{}, image, field, w, h, false);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double r = 0.0, g = 0.0;
            // With one cell per pixel, a pixel averages the samples at its four corners. The field
            // holds small multiples of one half, so these sums are exact and can be compared with
            // EXPECT_EQ.
            for (int dy = 0; dy < 2; ++dy) {
                for (int dx = 0; dx < 2; ++dx) {
                    r += 0.25 * at(field, x + dx, y + dy).r;
                    g += 0.25 * at(field, x + dx, y + dy).g;
                }
            }
            EXPECT_EQ(at(image, x, y).r, static_cast<float>(r));
            EXPECT_EQ(at(image, x, y).g, static_cast<float>(g));
        }
    }
}

TEST(IntegrateField, RefusesAFieldOfAnotherGrid) {
    Image image(8, 8, kClear);
    const Image field(5, 4, kClear);
    // A 5 x 4 field belongs to 4 columns by 3 rows. The first call is wrong in columns, the second
    // in rows, and the third has no cells at all.
    EXPECT_THROW(integrateField(Request{}, image, field, 5, 3, true), std::logic_error);
    EXPECT_THROW(integrateField(Request{}, image, field, 4, 4, true), std::logic_error);
    EXPECT_THROW(integrateField(Request{}, image, Image{}, 0, 0, true), std::logic_error);
    EXPECT_NO_THROW(integrateField(Request{}, image, field, 4, 3, true));
}

TEST(IntegrateField, CancelThrows) {
    Image image(16, 16, kClear);
    const Image field(3, 3, kClear);
    Request request;
    // The 3 x 3 field fits the 2 x 2 grid, so the exception can come from the cancellation only.
    request.cancel = [] { return true; };
    EXPECT_THROW(integrateField(request, image, field, 2, 2, true), Cancelled);
}

// ------------------------------------------------------------ sky encoding

struct EncodeCase {
    const char* what;
    // True asks for the sky alone on a clear ground, false for the sky over the source.
    bool skyLayer;
    double gain;
    kelvra::Pixel sky;
    kelvra::Pixel source;
    kelvra::Pixel expected;
    // Absolute for alpha; for colours it grows with expected values above 1. Zero demands an exact
    // match.
    float tolerance;
};

// With L = gain * sky, the light's opacity is a = 1 - exp(-max channel of L), or 0 when no channel
// is positive. Over a source of alpha s the result has alpha s + a * (1 - s) and colour (L +
// source * s) / alpha; the sky layer takes s as 0. Red light 1 over red 0.2 at half alpha thus
// gives (1 + 0.1) / 0.816, about 1.35.
TEST(EncodeSky, BothOutputs) {
    const float a1 = static_cast<float>(-std::expm1(-1.0));  // 1 - exp(-1)
    const float a2 = static_cast<float>(-std::expm1(-2.0));
    const float h = 0.5f + a1 * 0.5f;  // 1 - exp(-1) over half alpha
    // clang-format off
    const EncodeCase cases[] = {
        {"sky layer, no light", true, 1.0,
         {0, 0, 0, 0}, {0.3f, 0.2f, 0.1f, 1.0f}, {0, 0, 0, 0}, 0.0f},
        {"sky layer, red 1", true, 1.0,
         {1, 0, 0, 0}, {}, {1.0f / a1, 0, 0, a1}, 1e-6f},
        {"sky layer, gain doubles the light", true, 2.0,
         {1, 0.5f, 0, 0}, {}, {2.0f / a2, 1.0f / a2, 0, a2}, 1e-6f},
        {"sky layer, negative channels raise no alpha", true, 1.0,
         {-1, -2, 0, 0}, {}, {0, 0, 0, 0}, 0.0f},
        {"sky layer, brightest channel sets alpha", true, 1.0,
         {-0.5f, 1, 0.25f, 0}, {}, {-0.5f / a1, 1.0f / a1, 0.25f / a1, a1}, 1e-6f},
        {"composite, no light returns the source", false, 1.0,
         {0, 0, 0, 0}, {0.3f, 0.2f, 0.1f, 0.5f}, {0.3f, 0.2f, 0.1f, 0.5f}, 1e-7f},
        {"composite, zero gain returns the source", false, 0.0,
         {5, 5, 5, 0}, {0.7f, 0.6f, 0.5f, 1.0f}, {0.7f, 0.6f, 0.5f, 1.0f}, 1e-7f},
        {"composite, transparent source stays clear", false, 1.0,
         {0, 0, 0, 0}, {0.9f, 0.8f, 0.7f, 0.0f}, {0, 0, 0, 0}, 0.0f},
        {"composite, opaque source adds the light", false, 1.0,
         {0.25f, 0.5f, 1.0f, 0}, {0.5f, 0.5f, 0.5f, 1.0f}, {0.75f, 1.0f, 1.5f, 1.0f}, 1e-7f},
        {"composite, light over a transparent source", false, 1.0,
         {1, 0, 0, 0}, {0.9f, 0.8f, 0.7f, 0.0f}, {1.0f / a1, 0, 0, a1}, 1e-6f},
        {"composite, light over half alpha", false, 1.0,
         {1, 0, 0, 0}, {0.2f, 0.4f, 0.6f, 0.5f}, {1.1f / h, 0.2f / h, 0.3f / h, h}, 1e-6f},
    };
    // clang-format on
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image sky(1, 1, c.sky);
        Image source(1, 1, c.source);
        Request request;
        // Holds a pointer only, so the source image has to live through the call.
        request.source = &source;
        const Image out = encodeSky(request, sky, c.gain, c.skyLayer);
        ASSERT_EQ(out.width, 1);
        ASSERT_EQ(out.height, 1);
        const kelvra::Pixel p = out.pixels[0];
        EXPECT_NEAR(p.r, c.expected.r, c.tolerance * std::max(1.0f, std::fabs(c.expected.r)));
        EXPECT_NEAR(p.g, c.expected.g, c.tolerance * std::max(1.0f, std::fabs(c.expected.g)));
        EXPECT_NEAR(p.b, c.expected.b, c.tolerance * std::max(1.0f, std::fabs(c.expected.b)));
        EXPECT_NEAR(p.a, c.expected.a, c.tolerance);
    }
}

TEST(EncodeSky, FaintLightKeepsItsOpacityWithoutCancellation) {
    // In float, exp(-1e-9) rounds to 1, so computing 1 - exp would lose the opacity altogether.
    // Light and alpha are both about 1e-9 here, and the colour, their quotient, is 1.
    Image sky(1, 1, kelvra::Pixel{1e-9f, 0, 0, 0});
    const Image out = encodeSky(Request{}, sky, 1.0, true);
    EXPECT_NEAR(out.pixels[0].a, 1e-9f, 1e-15f);
    EXPECT_NEAR(out.pixels[0].r, 1.0f, 1e-6f);
    // Below the 1e-12 floor the pixel stays clear.
    Image fainter(1, 1, kelvra::Pixel{1e-13f, 0, 0, 0});
    const Image none = encodeSky(Request{}, fainter, 1.0, true);
    EXPECT_EQ(none.pixels[0].a, 0.0f);
    EXPECT_EQ(none.pixels[0].r, 0.0f);
}

TEST(EncodeSky, PremultipliedResultIsLightPlusPremultipliedSource) {
    Image sky(37, 29, kClear);
    Image source(37, 29, kClear);
    for (std::size_t i = 0; i < sky.pixels.size(); ++i) {
        // Runs from 0 to just under 1 over the 1073 pixels, so light and source alpha vary
        // together. For i = 0 the premultiplied blue must be 0.75 * 0.1 + 0.5 * 0.25 = 0.2.
        const float t = static_cast<float>(i) / static_cast<float>(sky.pixels.size());
        sky.pixels[i] = kelvra::Pixel{t * 3.0f, 0.5f * t, 0.1f, 0.0f};
        source.pixels[i] = kelvra::Pixel{1.0f - t, t, 0.5f, 0.25f + 0.75f * t};
    }
    Request request;
    request.source = &source;
    const double gain = 0.75;
    const Image out = encodeSky(request, sky, gain, false);
    for (std::size_t i = 0; i < sky.pixels.size(); ++i) {
        const kelvra::Pixel& p = out.pixels[i];
        const kelvra::Pixel& k = sky.pixels[i];
        const kelvra::Pixel& q = source.pixels[i];
        EXPECT_NEAR(p.r * p.a, gain * k.r + q.r * q.a, 1e-5);
        EXPECT_NEAR(p.g * p.a, gain * k.g + q.g * q.a, 1e-5);
        EXPECT_NEAR(p.b * p.a, gain * k.b + q.b * q.a, 1e-5);
        // Light can only raise the source's opacity, and never beyond 1.
        EXPECT_GE(p.a, q.a);
        EXPECT_LE(p.a, 1.0f);
    }
}

TEST(EncodeSky, CompositeNeedsASourceOfTheSkysSize) {
    const Image sky(4, 4, kClear);
    const Image other(4, 5, kClear);
    Request request;
    // First no source is set, then one with a row too many; both are refused before a composite is
    // made.
    EXPECT_THROW(encodeSky(request, sky, 1.0, false), std::logic_error);
    request.source = &other;
    EXPECT_THROW(encodeSky(request, sky, 1.0, false), std::logic_error);
    // The sky layer never reads the source.
    EXPECT_NO_THROW(encodeSky(request, sky, 1.0, true));
}

TEST(EncodeSky, InPlaceGivesTheSameImage) {
    Image sky(70, 40, kClear);
    Image source(70, 40, kClear);
    for (std::size_t i = 0; i < sky.pixels.size(); ++i) {
        const float t = static_cast<float>(i % 97) / 97.0f;
        // Every fifth pixel has no green and blue is never positive, while the source is fully
        // clear at every seventh pixel, so the clear and negative branches are met as well.
        sky.pixels[i] = kelvra::Pixel{t, i % 5 == 0 ? 0.0f : 2.0f * t, -t, 0.5f};
        source.pixels[i] = kelvra::Pixel{0.5f, t, 1.0f - t, i % 7 == 0 ? 0.0f : t};
    }
    Request request;
    request.source = &source;
    for (bool skyLayer : {false, true}) {
        const Image expected = encodeSky(request, sky, 1.25, skyLayer);
        // A copy is given away, so sky stays intact for the second round.
        Image accumulated = sky;
        const Image got = encodeSky(request, std::move(accumulated), 1.25, skyLayer);
        EXPECT_TRUE(samePixels(got, expected)) << skyLayer;
    }
    Image empty;
    // An image without pixels is refused even for the sky layer, which needs no source.
    EXPECT_THROW(encodeSky(request, std::move(empty), 1.0, true), std::invalid_argument);
}

TEST(EncodeSky, CancelThrows) {
    const Image sky(8, 8, kClear);
    Request request;
    request.cancel = [] { return true; };
    // Asks for the sky layer because it needs no source, which leaves the cancellation as the one
    // reason to throw.
    EXPECT_THROW(encodeSky(request, sky, 1.0, true), Cancelled);
}

}  // namespace
}  // namespace orvanta
