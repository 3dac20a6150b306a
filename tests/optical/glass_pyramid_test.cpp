#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "optical_fixture.hpp"
#include "orvanta/types.hpp"
#include "products/optical/glass.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;
using optical::buildGlassPyramid;
using optical::GlassPyramid;
using optical::glassFilter;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Pixel& at(const Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)];
}

// Opaque ramps with distinct values in every pixel, so a read names its pixel.
Image ramp(int width, int height) {
    Image image(width, height, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.pixels[static_cast<std::size_t>(y) * width + x] =
                Pixel{0.1f + 0.01f * static_cast<float>(x), 0.2f + 0.03f * static_cast<float>(y),
                      0.05f * static_cast<float>(x + y), 1.0f};
        }
    }
    return image;
}

GlassPyramid pyramidOf(const Image& source, bool production = false) {
    return buildGlassPyramid(source, production, {});
}

std::string text(const Pixel& p) {
    return std::to_string(p.r) + " " + std::to_string(p.g) + " " + std::to_string(p.b) + " " + std::to_string(p.a);
}

// ---------------------------------------------------------------- levels

struct LevelsRow {
    int width;
    int height;
    bool production;
    std::vector<std::pair<int, int>> sizes;
};

TEST(GlassPyramid, LevelSizesOfBothModels) {
    const std::vector<LevelsRow> rows = {
        {1, 1, false, {{1, 1}}},
        {1, 1, true, {{1, 1}}},
        {2, 2, false, {{2, 2}}},
        {2, 2, true, {{2, 2}, {1, 1}}},
        {5, 3, false, {{5, 3}, {3, 2}}},
        {5, 3, true, {{5, 3}, {3, 2}, {2, 1}, {1, 1}}},
        {4, 1, false, {{4, 1}}},
        {4, 1, true, {{4, 1}, {2, 1}, {1, 1}}},
        {600, 4, true, {{600, 4}, {300, 2}, {150, 1}, {75, 1}, {38, 1}, {19, 1}, {10, 1}, {5, 1}}},
    };
    for (const LevelsRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height) +
                     (row.production ? " production" : " reference"));
        const GlassPyramid p = pyramidOf(ramp(row.width, row.height), row.production);
        ASSERT_EQ(p.levels.size(), row.sizes.size());
        std::int64_t pixels = 0;
        for (std::size_t i = 0; i < row.sizes.size(); ++i) {
            EXPECT_EQ(p.levels[i].width, row.sizes[i].first) << "level " << i;
            EXPECT_EQ(p.levels[i].height, row.sizes[i].second) << "level " << i;
            pixels += static_cast<std::int64_t>(row.sizes[i].first) * row.sizes[i].second;
        }
        // The scratch estimate counts the same levels.
        EXPECT_EQ(optical::glassPyramidPixels(row.width, row.height, row.production), pixels);
    }
}

// A 4096 x 4096 source has eight levels in both models, the last 32 x 32.
// The estimate's count follows the build's rule; it says so without building
// 350 MB of levels.
TEST(GlassPyramid, LargeSquareHasEightLevels) {
    std::int64_t pixels = 0;
    for (int side = 4096; side >= 32; side /= 2) pixels += static_cast<std::int64_t>(side) * side;
    for (bool production : {false, true}) {
        EXPECT_EQ(optical::glassPyramidPixels(4096, 4096, production), pixels) << production;
        EXPECT_FALSE(optical::glassHalvingStops(32, 32, production));
    }
}

// ---------------------------------------------------------------- build

// Level 0 holds premultiplied colour; a 2 x 2 reduction averages
// premultiplied values, so a transparent neighbour leaves the colour alone.
TEST(GlassPyramid, ReductionIsPremultiplied) {
    Image source(2, 1, Pixel{0.8f, 0.4f, 0.2f, 1.0f});
    source.pixels[1] = Pixel{9.0f, 9.0f, 9.0f, 0.0f};
    const GlassPyramid p = pyramidOf(source, true);
    ASSERT_EQ(p.levels.size(), 2u);
    EXPECT_TRUE(testing::samePixel(at(p.levels[0], 1, 0), (Pixel{0.0f, 0.0f, 0.0f, 0.0f})));
    const Pixel top = at(p.levels[1], 0, 0);
    EXPECT_EQ(top.a, 0.5f);
    EXPECT_EQ(top.r / top.a, 0.8f);
    EXPECT_EQ(top.g / top.a, 0.4f);
    EXPECT_EQ(top.b / top.a, 0.2f);

    Image half(3, 3, Pixel{0.5f, 1.0f, 2.0f, 0.5f});
    const GlassPyramid q = pyramidOf(half, true);
    EXPECT_TRUE(testing::samePixel(at(q.levels[0], 2, 2), (Pixel{0.25f, 0.5f, 1.0f, 0.5f})));
    // The odd last column and row are averaged with themselves.
    EXPECT_TRUE(testing::samePixel(at(q.levels[1], 1, 1), (Pixel{0.25f, 0.5f, 1.0f, 0.5f})));
}

// A -0 average is formed by adding to 0, so it comes out +0.
TEST(GlassPyramid, ReductionAddsToZero) {
    const Image source(2, 2, Pixel{-0.0f, -0.0f, -0.0f, 1.0f});
    const GlassPyramid p = pyramidOf(source, true);
    ASSERT_EQ(p.levels.size(), 2u);
    EXPECT_TRUE(testing::samePixel(at(p.levels[1], 0, 0), (Pixel{0.0f, 0.0f, 0.0f, 1.0f})));
}

int buildPolls(int width, int height, bool production) {
    const Image source(width, height, Pixel{0.1f, 0.2f, 0.3f, 1.0f});
    int calls = 0;
    buildGlassPyramid(source, production, [&calls] {
        ++calls;
        return false;
    });
    return calls;
}

// One poll first, then one at every pixel index of level 0 that is a
// multiple of 65,536 (0 included); reductions poll per row and every 256
// pixels of a row.
TEST(GlassPyramid, PollCadence) {
    EXPECT_EQ(buildPolls(1, 1, false), 2);
    EXPECT_EQ(buildPolls(65536, 1, false), 2);
    EXPECT_EQ(buildPolls(65537, 1, false), 3);
    EXPECT_EQ(buildPolls(131072, 2, false), 1 + 4);
    EXPECT_EQ(buildPolls(131073, 1, false), 1 + 3);
    // 600 x 4: levels 300 x 2 (2 rows, 1 extra poll each), 150 x 1, 75 x 1,
    // 38 x 1, 19 x 1, 10 x 1, 5 x 1.
    EXPECT_EQ(buildPolls(600, 4, true), 1 + 1 + (2 + 2) + 6);
    for (int n = 1; n <= 3; ++n) {
        const Image source(65537, 1, Pixel{0.1f, 0.2f, 0.3f, 1.0f});
        int calls = 0;
        EXPECT_THROW(buildGlassPyramid(source, false, [&calls, n] { return ++calls == n; }), Cancelled) << n;
    }
    const Image source(600, 4, Pixel{0.1f, 0.2f, 0.3f, 1.0f});
    for (int n = 1; n <= 12; ++n) {
        int calls = 0;
        EXPECT_THROW(buildGlassPyramid(source, true, [&calls, n] { return ++calls == n; }), Cancelled) << n;
    }
}

// ---------------------------------------------------------------- filters

TEST(GlassPyramid, FilterForALevel) {
    struct Row {
        double v;
        std::size_t levels;
        int level0;
        int level1;
        double scale0;
        double scale1;
        float blend;
        bool two;
    };
    const Row rows[] = {
        {2.5, 8, 2, 3, 0.25, 0.125, 0.5f, true},
        {7.0, 8, 7, 7, 1.0 / 128.0, 1.0 / 128.0, 0.0f, false},
        {9.3, 8, 7, 7, 1.0 / 128.0, 1.0 / 128.0, 0.0f, false},
        {kInf, 8, 7, 7, 1.0 / 128.0, 1.0 / 128.0, 0.0f, false},
        {-0.7, 8, 0, 1, 1.0, 0.5, 0.0f, false},
        {-1e300, 8, 0, 1, 1.0, 0.5, 0.0f, false},
        {1.0000001, 8, 1, 2, 0.5, 0.25, static_cast<float>(1.0000001 - 1.0), false},
        {0.75, 1, 0, 0, 1.0, 1.0, 0.0f, false},
        {0.75, 2, 0, 1, 1.0, 0.5, 0.75f, true},
        {1.5, 2, 1, 1, 0.5, 0.5, 0.0f, false},
        // A NaN footprint never reaches the byte conversion: a plain read of level 0.
        {kNaN, 8, 0, 1, 1.0, 0.5, 0.0f, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.v) + " of " + std::to_string(row.levels));
        const GlassPyramid::Filter f = glassFilter(row.v, row.levels);
        EXPECT_EQ(f.level0, row.level0);
        EXPECT_EQ(f.level1, row.level1);
        EXPECT_EQ(f.scale0, row.scale0);
        EXPECT_EQ(f.scale1, row.scale1);
        if (!std::isnan(row.v)) {
            EXPECT_EQ(f.blend, row.blend);
        }
        EXPECT_EQ(f.two, row.two);
    }
    const GlassPyramid::Filter plain;
    EXPECT_EQ(plain.scale0, 1.0);
    EXPECT_EQ(plain.scale1, 1.0);
    EXPECT_EQ(plain.blend, 0.0f);
    EXPECT_EQ(plain.level0, 0);
    EXPECT_EQ(plain.level1, 0);
    EXPECT_FALSE(plain.two);
}

// ---------------------------------------------------------------- sampling

TEST(GlassPyramid, BilinearClampsAndInterpolates) {
    const GlassPyramid p = pyramidOf(ramp(4, 3));
    const Image& l0 = p.levels[0];
    EXPECT_TRUE(testing::samePixel(p.bilinear(0, 2.0, 1.0), at(l0, 2, 1)));
    EXPECT_TRUE(testing::samePixel(p.bilinear(0, -7.0, -2.0), at(l0, 0, 0)));
    EXPECT_TRUE(testing::samePixel(p.bilinear(0, 1e300, 9.0), at(l0, 3, 2)));
    const Pixel mid = p.bilinear(0, 1.25, 0.5);
    const auto lerp = [](float a, float b, float f) { return a + f * (b - a); };
    const float top = lerp(at(l0, 1, 0).r, at(l0, 2, 0).r, 0.25f);
    const float bottom = lerp(at(l0, 1, 1).r, at(l0, 2, 1).r, 0.25f);
    EXPECT_EQ(mid.r, lerp(top, bottom, 0.5f));
    // Positions that are not numbers read a defined pixel of the level
    // (a NaN weight may follow) and never trap the conversion.
    for (double v : {kNaN, kInf, -kInf}) {
        const Pixel q = p.bilinear(0, v, v);
        (void)q;
        const Pixel r = p.samplePrepared(v, 1.0, GlassPyramid::Filter{}, 0, Pixel{});
        (void)r;
    }
}

// "Hold edge": outside positions read the nearest edge pixel of each level.
TEST(GlassPyramid, HoldEdgeReadsTheNearestEdgePixel) {
    const GlassPyramid p = pyramidOf(ramp(12, 9), true);
    ASSERT_GE(p.levels.size(), 3u);
    const GlassPyramid::Filter f = glassFilter(1.5, p.levels.size());
    const Pixel zero{0.0f, 0.0f, 0.0f, 0.0f};
    const Pixel lo = p.samplePrepared(-40.0, -40.0, f, 0, zero);
    const Pixel a = at(p.levels[1], 0, 0);
    const Pixel b = at(p.levels[2], 0, 0);
    EXPECT_EQ(lo.r, a.r + 0.5f * (b.r - a.r));
    EXPECT_EQ(lo.g, a.g + 0.5f * (b.g - a.g));
    const Pixel hi = p.samplePrepared(300.0, 4.0, GlassPyramid::Filter{}, 7, zero);  // any other policy holds too
    EXPECT_TRUE(testing::samePixel(hi, at(p.levels[0], 11, 4)));
}

// "Mirror source": x = -3 on a 10-pixel-wide level 0 reads column 3,
// x = 12 column 6; on a 1-pixel-wide level every x reads column 0.
TEST(GlassPyramid, MirrorSource) {
    const GlassPyramid p = pyramidOf(ramp(10, 6));
    const Pixel zero{0.0f, 0.0f, 0.0f, 0.0f};
    const GlassPyramid::Filter f;
    EXPECT_TRUE(testing::samePixel(p.samplePrepared(-3.0, 2.0, f, 1, zero), at(p.levels[0], 3, 2)));
    EXPECT_TRUE(testing::samePixel(p.samplePrepared(12.0, 2.0, f, 1, zero), at(p.levels[0], 6, 2)));
    EXPECT_TRUE(testing::samePixel(p.samplePrepared(4.0, -2.0, f, 1, zero), at(p.levels[0], 4, 2)));
    EXPECT_TRUE(testing::samePixel(p.samplePrepared(4.0, 7.0, f, 1, zero), at(p.levels[0], 4, 3)));
    const GlassPyramid narrow = pyramidOf(ramp(1, 6));
    for (double x : {-5.5, 0.0, 0.7, 3.0, 1e9}) {
        EXPECT_TRUE(testing::samePixel(narrow.samplePrepared(x, 3.0, f, 1, zero), at(narrow.levels[0], 0, 3))) << x;
    }
}

// "Return to original": at or beyond a border the fallback comes back
// exactly; more than the band inside every border the pyramid value; inside
// the band a smoothstep blend, fallback + k (v - fallback).
TEST(GlassPyramid, ReturnToOriginal) {
    const GlassPyramid p = pyramidOf(ramp(20, 200));  // band 3 pixels
    const Pixel fallback{0.7f, -0.3f, 5.0f, 0.25f};
    const GlassPyramid::Filter f;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {0.0, 50.0}, {-0.5, 50.0}, {19.0, 50.0}, {25.0, 50.0}, {5.0, 0.0}, {5.0, 199.0}, {5.0, -1e9}}) {
        EXPECT_TRUE(testing::samePixel(p.samplePrepared(x, y, f, 2, fallback), fallback)) << x << " " << y;
    }
    const Pixel zero{0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_TRUE(testing::samePixel(p.samplePrepared(3.5, 50.0, f, 2, zero), p.bilinear(0, 3.5, 50.0)));
    EXPECT_TRUE(testing::samePixel(p.samplePrepared(10.0, 196.0, f, 2, zero), at(p.levels[0], 10, 196)));
    const Pixel inside = p.samplePrepared(10.0, 120.0, f, 2, fallback);
    const Pixel v = at(p.levels[0], 10, 120);
    EXPECT_EQ(inside.r, fallback.r + 1.0f * (v.r - fallback.r)) << text(inside);
    EXPECT_EQ(inside.b, fallback.b + 1.0f * (v.b - fallback.b));
    // Inside the band: e = 1.5 / 3, k = 0.5.
    const Pixel band = p.samplePrepared(1.5, 100.0, f, 2, fallback);
    const Pixel w = p.bilinear(0, 1.5, 100.0);
    EXPECT_EQ(band.r, fallback.r + 0.5f * (w.r - fallback.r));
    EXPECT_EQ(band.a, fallback.a + 0.5f * (w.a - fallback.a));
    // The band follows the height on both axes, and is at least one pixel.
    const GlassPyramid small = pyramidOf(ramp(30, 10));
    const Pixel edge = small.samplePrepared(0.5, 5.0, f, 2, zero);
    const Pixel e0 = small.bilinear(0, 0.5, 5.0);
    EXPECT_EQ(edge.g, 0.5f * e0.g);
}

// The two-level read blends level0 and level1 at their own positions.
TEST(GlassPyramid, TwoLevelBlend) {
    const GlassPyramid p = pyramidOf(ramp(16, 16));
    const GlassPyramid::Filter f = glassFilter(1.25, p.levels.size());
    ASSERT_TRUE(f.two);
    const Pixel s = p.samplePrepared(5.0, 7.0, f, 0, Pixel{});
    const Pixel a = p.bilinear(1, (5.0 + 0.5) * 0.5 - 0.5, (7.0 + 0.5) * 0.5 - 0.5);
    const Pixel b = p.bilinear(2, (5.0 + 0.5) * 0.25 - 0.5, (7.0 + 0.5) * 0.25 - 0.5);
    EXPECT_EQ(s.r, 0.0f + 1.0f * ((a.r + 0.25f * (b.r - a.r)) - 0.0f));
    EXPECT_EQ(s.b, a.b + 0.25f * (b.b - a.b));
}

}  // namespace
}  // namespace orvanta
