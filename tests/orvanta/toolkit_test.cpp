/*
 * Checks hashing, noise, bilinear sampling and box blur on a single thread, against pinned
 * numbers, stated properties or slower references written out here. Seeded images come from
 * pattern, so each run sees the same input. Sampling is compared exactly, which is why its
 * references repeat the same float arithmetic in the same order; the blur is held to naiveBlur
 * through expectNear, which allows for rounding. The tests share no mutable state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;
using testing::samePixels;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares with ==, so there is no tolerance, -0 equals 0 and a NaN on either side fails. The
// checks do not stop the test, so one call can report several wrong channels.
void expectPixelEq(const Pixel& got, const Pixel& want) {
    EXPECT_EQ(got.r, want.r);
    EXPECT_EQ(got.g, want.g);
    EXPECT_EQ(got.b, want.b);
    EXPECT_EQ(got.a, want.a);
}

// Deterministic test pattern, some alphas zero. On the 1/256 grid every
// window sum is exact; off it, running and fresh sums may round apart.
Image pattern(int w, int h, std::uint32_t seed, bool withTransparent, bool onGrid = true) {
    Image img(w, h, Pixel{0, 0, 0, 0});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Draws channel c of the current pixel. On the grid the value is floored to a multiple
            // of 1/256, so 0.7 becomes 179/256 = 0.69921875; off it, the value is squeezed to stay
            // above zero and below one.
            const auto q = [&](int c) {
                const float v = random01(seed, x, y, c);
                return onGrid ? std::floor(v * 256.0f) / 256.0f : v * 0.999f + 1e-4f;
            };
            float a = q(3) * 1.5f;  // some alphas above 1
            // The choice uses its own draw, number 4, so it is independent of the colour and alpha
            // draws; about a quarter of the pixels become transparent but keep their colour.
            if (withTransparent && random01(seed, x, y, 4) < 0.25f) a = 0.0f;
            // Green reaches almost 4 and blue goes down to -0.25, so code that limits colour to
            // the range 0 to 1 would show up.
            img.pixels[static_cast<std::size_t>(y) * w + x] = {q(0), q(1) * 4.0f, q(2) - 0.25f, a};
        }
    }
    return img;
}

// ---------------------------------------------------------------- hashes

TEST(Hash32, MatchesPublishedLowbias32) {
    // Zero must map to zero: lowbias32 consists of xor-shifts and multiplications, with no
    // constant added.
    struct Case { std::uint32_t in, out; };
    for (Case c : {Case{0u, 0u}, Case{1u, 0x688990C0u}, Case{2u, 0xD1132181u},
                   Case{0xDEADBEEFu, 0xE628C683u}, Case{0xFFFFFFFFu, 0x6768824Au},
                   Case{12345u, 0x912EFCF7u}}) {
        EXPECT_EQ(hash32(c.in), c.out) << c.in;
    }
}

// The hexadecimal literals give each float bit for bit, so any change to the hash or to the way
// coordinates are mixed in fails here. Negative and extreme coordinates are included because they
// depend on the conversion to unsigned.
TEST(Random01, PinnedValues) {
    EXPECT_EQ(random01(0u, 0, 0, 0), 0x1.50478p-6f);
    EXPECT_EQ(random01(1u, 2, 3, 4), 0x1.a5215ep-1f);
    EXPECT_EQ(random01(7u, -1, std::numeric_limits<std::int32_t>::min(),
                       std::numeric_limits<std::int32_t>::max()),
              0x1.fbad84p-1f);
    EXPECT_EQ(random01(0xFFFFFFFFu, 100, -100, 5), 0x1.6f1374p-2f);
}

// The batch call must give the same bits as one random01 call per seed. The 36 points include both
// ends of the 32-bit range, where coordinate arithmetic would wrap.
TEST(Random01, SeedsAtOnePointMatchSingleDraws) {
    const std::uint32_t seeds[5] = {0u, 17u, 0x9E3779B9u, 0xDAA66D2Bu, 0xFFFFFFFFu};
    for (std::int32_t x : {0, -1, 123, std::numeric_limits<std::int32_t>::max()})
        for (std::int32_t y : {0, 7, std::numeric_limits<std::int32_t>::min()})
            for (std::int32_t z : {0, -3, 2147482999}) {
                float out[5];
                random01Seeds(seeds, 5, x, y, z, out);
                for (int k = 0; k < 5; ++k) ASSERT_EQ(out[k], random01(seeds[k], x, y, z)) << x << " " << y << " " << z;
            }
}

TEST(Random01, RepeatableInRangeAndSensitiveToEveryArgument) {
    const float base = random01(99u, 10, 20, 30);
    EXPECT_EQ(random01(99u, 10, 20, 30), base);
    EXPECT_NE(random01(98u, 10, 20, 30), base);
    EXPECT_NE(random01(99u, 11, 20, 30), base);
    EXPECT_NE(random01(99u, 10, 21, 30), base);
    EXPECT_NE(random01(99u, 10, 20, 31), base);
    float lo = 1.0f;
    float hi = 0.0f;
    for (int i = 0; i < 200000; ++i) {
        // The int is converted to unsigned before the multiplication, so the product wraps modulo
        // 2^32 instead of overflowing: i = 2 gives 1013904226. This spreads the seeds while the
        // coordinates change too.
        const float v = random01(static_cast<std::uint32_t>(i * 2654435761u), i, -i, i / 7);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // With 200000 evenly spread draws, missing the lowest or highest thousandth is practically
    // impossible, so a failure here means the output does not fill its range.
    EXPECT_LT(lo, 0.001f);
    EXPECT_GT(hi, 0.999f);
}

// ---------------------------------------------------------------- noise

TEST(Noise, PinnedValues) {
    // At coordinate 0 with seed 0, both noise functions return the number pinned for random01(0u,
    // 0, 0, 0): on a lattice point the noise is that point's own draw.
    EXPECT_EQ(noise1(0.0, 0u), 0x1.50478p-6);
    EXPECT_EQ(noise1(0.5, 1u), 0x1.89f296p-1);
    EXPECT_EQ(noise1(-3.25, 7u), 0x1.50cbaa6p-2);
    EXPECT_EQ(noise1(123456.789, 0xABCDEFu), 0x1.b4046b94eada6p-3);
    EXPECT_EQ(noise1(-1e12, 3u), 0x1.caa82ap-1);
    EXPECT_EQ(noise1(4.0e15, 9u), 0x1.c8a1c8p-2);
    EXPECT_EQ(noise2(0.0, 0.0, 0u), 0x1.50478p-6);
    EXPECT_EQ(noise2(0.5, 0.25, 1u), 0x1.904e2p-1);
    EXPECT_EQ(noise2(-3.25, 2.75, 7u), 0x1.885165660p-1);
    EXPECT_EQ(noise2(1e9, -1e9, 42u), 0x1.a66b06p-1);
}

TEST(Noise, NonFiniteCoordinateIsTakenAsZero) {
    for (double bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(noise1(bad, 5u), noise1(0.0, 5u)) << bad;
        EXPECT_EQ(noise2(bad, 0.3, 5u), noise2(0.0, 0.3, 5u)) << bad;
        EXPECT_EQ(noise2(0.7, bad, 5u), noise2(0.7, 0.0, 5u)) << bad;
        EXPECT_EQ(noise2(bad, bad, 5u), noise2(0.0, 0.0, 5u)) << bad;
    }
    // Pins the replacement values themselves; the comparisons above would still hold if both of
    // their sides changed together.
    EXPECT_EQ(noise1(0.0, 5u), 0x1.2b0346p-1);
    EXPECT_EQ(noise2(0.0, 0.3, 5u), 0x1.267e747ef9db2p-1);
    EXPECT_EQ(noise2(0.7, 0.0, 5u), 0x1.612bdf5810625p-1);
}

TEST(Noise, StaysInRangeAndIsContinuousAcrossLatticePoints) {
    for (int i = -2000; i < 2000; ++i) {
        // Covers about -274 to 274 in steps that rarely land on a lattice point, with negative
        // coordinates for half of the run.
        const double x = i * 0.137;
        const double v1 = noise1(x, 11u);
        const double v2 = noise2(x, -x * 0.61, 11u);
        ASSERT_GE(v1, 0.0);
        ASSERT_LT(v1, 1.0);
        ASSERT_GE(v2, 0.0);
        ASSERT_LT(v2, 1.0);
    }
    for (int k = -5; k <= 5; ++k) {
        // k - 1e-9 lies in the cell before k, so a jump between neighbouring cells would show. The
        // tolerance is far below the step: a plain linear blend could move by nearly 1e-9 and
        // fail, so the blend must also flatten out at lattice points.
        EXPECT_NEAR(noise1(k - 1e-9, 3u), noise1(k, 3u), 1e-12) << k;
        EXPECT_NEAR(noise2(k - 1e-9, 0.5, 3u), noise2(k, 0.5, 3u), 1e-12) << k;
        EXPECT_NEAR(noise2(0.5, k - 1e-9, 3u), noise2(0.5, k, 3u), 1e-12) << k;
    }
    EXPECT_NE(noise1(0.5, 1u), noise1(0.5, 2u));
    EXPECT_NE(noise2(0.5, 0.5, 1u), noise2(0.5, 0.5, 2u));
}

// ---------------------------------------------------------------- sample

TEST(Sample, ClampedAtTheLastPixelGivesItsColourAndClampedAlpha) {
    Image img(3, 2, Pixel{9, 9, 9, 1});
    img.pixels.back() = {0.2f, 0.4f, 0.6f, 1.5f};
    // The other pixels hold 9, so any weight given to a neighbour would be visible. Alpha 1.5
    // counts as 1 while the colour stays as stored.
    expectPixelEq(sample(img, 2.0, 1.0, true), {0.2f, 0.4f, 0.6f, 1.0f});
    img.pixels.back().a = 0.5f;
    expectPixelEq(sample(img, 2.0, 1.0, true), {0.2f, 0.4f, 0.6f, 0.5f});
    // Far outside, clamped to the same corner.
    expectPixelEq(sample(img, 1e9, 50.0, true), {0.2f, 0.4f, 0.6f, 0.5f});
}

TEST(Sample, OutsideWithoutClamp) {
    Image img(2, 2, Pixel{1, 1, 1, 1});
    img.pixels[0] = {0.2f, 0.4f, 0.6f, 0.5f};
    // Half a pixel outside both edges: the corner's colour, a quarter of its alpha.
    expectPixelEq(sample(img, -0.5, -0.5, false), {0.2f, 0.4f, 0.6f, 0.125f});
    // Every tap inside the image has weight 0.
    expectPixelEq(sample(img, -1.0, -1.0, false), {0, 0, 0, 0});
    // Rejected before sampling.
    expectPixelEq(sample(img, -1.5, 0.0, false), {0, 0, 0, 0});
    // y = 2.5 is more than one pixel beyond the last row, row 1, so no tap can reach the image.
    expectPixelEq(sample(img, 0.0, 2.5, false), {0, 0, 0, 0});
    // Exactly one pixel past the last column: the taps fall on columns 2 and 3, both outside.
    expectPixelEq(sample(img, 2.0, 0.0, false), {0, 0, 0, 0});
    // The same positions with clamp read the edge.
    expectPixelEq(sample(img, -1.5, 0.0, true), {0.2f, 0.4f, 0.6f, 0.5f});
    // Column 1 gets weight 0.5 and column 2 lies outside, so alpha halves while the colour,
    // divided by that alpha, stays 1.
    expectPixelEq(sample(img, 1.5, 1.0, false), {1, 1, 1, 0.5f});
}

TEST(Sample, TransparentRegionGivesTransparentBlack) {
    // The colour is deliberately not zero: it must not show through when the summed alpha is zero.
    Image img(4, 4, Pixel{0.7f, 0.3f, -2.0f, 0.0f});
    img.pixels[5].a = -3.0f;  // negative alpha counts as 0
    for (bool clamp : {false, true}) {
        // Index 5 is column 1, row 1 of this image, so the pixel with negative alpha is one of the
        // four taps here.
        expectPixelEq(sample(img, 1.3, 1.6, clamp), {0, 0, 0, 0});
        expectPixelEq(sample(img, 0.0, 0.0, clamp), {0, 0, 0, 0});
    }
}

// Unlike noise, which reads a non-finite coordinate as zero, sample returns transparent black.
// That holds with clamping too: infinity is not pulled to the edge, although a large finite
// position is.
TEST(Sample, NonFinitePositionOrEmptyImageGivesTransparentBlack) {
    Image img(2, 2, Pixel{1, 1, 1, 1});
    for (bool clamp : {false, true}) {
        for (double bad : {kNaN, kInf, -kInf}) {
            expectPixelEq(sample(img, bad, 0.5, clamp), {0, 0, 0, 0});
            expectPixelEq(sample(img, 0.5, bad, clamp), {0, 0, 0, 0});
        }
        expectPixelEq(sample(Image{}, 0.0, 0.0, clamp), {0, 0, 0, 0});
    }
}

TEST(Sample, TransparentNeighboursDoNotDarkenColour) {
    Image img(2, 1, Pixel{0, 0, 0, 0});
    img.pixels[0] = {0.8f, 0.4f, 0.2f, 1.0f};
    // Both taps weigh 0.5. Red sums to 0.5 * 1 * 0.8 = 0.4 and alpha to 0.5, and 0.4 / 0.5 gives
    // 0.8 back; averaging red without alpha would give 0.4.
    const Pixel p = sample(img, 0.5, 0.0, false);
    expectPixelEq(p, {0.8f, 0.4f, 0.2f, 0.5f});
}

TEST(Sample, BilinearWeightsInTheStatedOrder) {
    Image img(2, 2, Pixel{0, 0, 0, 0});
    img.pixels[0] = {0.1f, 0.2f, 0.3f, 1.0f};  // (0, 0)
    img.pixels[1] = {0.5f, 0.6f, 0.7f, 0.5f};  // (1, 0)
    img.pixels[2] = {0.9f, 1.3f, 1.7f, 0.25f}; // (0, 1)
    img.pixels[3] = {2.0f, 3.0f, 4.0f, 2.0f};  // (1, 1), alpha clamped to 1
    const double x = 0.3;
    const double y = 0.8;
    const float tx = static_cast<float>(x);
    const float ty = static_cast<float>(y);
    // The weights are about 0.14, 0.06, 0.56 and 0.24. With alphas 1, 0.5, 0.25 and 1 after the
    // limit, the summed alpha is about 0.55. The result is compared exactly, so the order of
    // factors and additions must match that of sample.
    const float wts[4] = {(1 - ty) * (1 - tx), (1 - ty) * tx, ty * (1 - tx), ty * tx};
    float r = 0, g = 0, b = 0, a = 0;
    for (int i = 0; i < 4; ++i) {
        const Pixel& p = img.pixels[i];
        const float wa = wts[i] * std::min(p.a, 1.0f);
        r += wa * p.r;
        g += wa * p.g;
        b += wa * p.b;
        a += wa;
    }
    // All four taps lie inside the image, so clamping must make no difference.
    for (bool clamp : {false, true}) {
        expectPixelEq(sample(img, x, y, clamp), {r / a, g / a, b / a, a});
    }
}

// A sweep over and beyond the frame against a tap-by-tap reference, so
// every edge (left, right, bottom, top, both modes) is visited.
TEST(Sample, SweepMatchesTapByTapReference) {
    const Image img = pattern(5, 4, 21u, true);
    const auto reference = [&](double x, double y, bool clamp) {
        if (clamp) {
            // Clamps the position to the centres of the last column and row, 4 and 3 for this 5 by
            // 4 image.
            x = std::clamp(x, 0.0, 4.0);
            y = std::clamp(y, 0.0, 3.0);
        } else if (x < -1.0 || y < -1.0 || x > 5.0 || y > 4.0) {
            // Up to one pixel outside, a tap can still touch the edge; beyond that none can.
            return Pixel{0, 0, 0, 0};
        }
        const int x0 = static_cast<int>(std::floor(x));
        const int y0 = static_cast<int>(std::floor(y));
        const float tx = static_cast<float>(x - x0);
        const float ty = static_cast<float>(y - y0);
        float r = 0, g = 0, b = 0, a = 0;
        for (int j = 0; j < 2; ++j) {
            for (int i = 0; i < 2; ++i) {
                int col = x0 + i;
                int row = y0 + j;
                if (clamp) {
                    col = std::clamp(col, 0, 4);
                    row = std::clamp(row, 0, 3);
                } else if (col < 0 || col > 4 || row < 0 || row > 3) {
                    // A tap outside adds neither colour nor alpha, so the result fades out near
                    // the edge without its colour turning darker.
                    continue;
                }
                const Pixel& p = img.pixels[static_cast<std::size_t>(row) * 5 + col];
                const float wgt = (j ? ty : 1 - ty) * (i ? tx : 1 - tx);
                const float wa = wgt * std::clamp(p.a, 0.0f, 1.0f);
                r += wa * p.r;
                g += wa * p.g;
                b += wa * p.b;
                a += wa;
            }
        }
        // Colour was summed multiplied by alpha and is divided back here, except when alpha is too
        // close to zero for a meaningful division.
        if (a > 1e-8f) return Pixel{r / a, g / a, b / a, a};
        return Pixel{r, g, b, a};
    };
    for (bool clamp : {false, true}) {
        // Quarter steps are exact in binary, so the loop variables gather no rounding error and
        // land exactly on pixel centres and on the limits -1, 5 and 4.
        for (double y = -1.75; y <= 5.0; y += 0.25) {
            for (double x = -1.75; x <= 6.0; x += 0.25) {
                SCOPED_TRACE(::testing::Message() << "(" << x << ", " << y << ") clamp " << clamp);
                expectPixelEq(sample(img, x, y, clamp), reference(x, y, clamp));
            }
        }
    }
}

TEST(Sample, InconsistentImageThrowsOutOfRange) {
    // A 2 by 2 image needs 4 pixels. Too many is refused as well as too few, and no pixels with a
    // nonzero size is an error, unlike the empty image above.
    for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{5}}) {
        Image img(2, 2, Pixel{1, 1, 1, 1});
        img.pixels.resize(size);
        EXPECT_THROW(sample(img, 0.5, 0.5, true), std::out_of_range) << size;
        EXPECT_THROW(sample(img, 0.5, 0.5, false), std::out_of_range) << size;
    }
}

// ---------------------------------------------------------------- boxBlur

// A plain separable reference: every pixel sums its whole window afresh.
Image naiveBlur(const Image& img, int radius) {
    // The same cap as boxBlur applies; without it, larger radii would average over a different
    // window.
    const int r = std::min(radius, 256);
    const int w = img.width;
    const int h = img.height;
    const double n = 2.0 * r + 1.0;
    std::vector<double> tmp(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s[4] = {0, 0, 0, 0};
            for (int k = -r; k <= r; ++k) {
                // Columns beyond the edge repeat the edge pixel, so the window always has 2r + 1
                // entries and n needs no adjustment near the border.
                const Pixel& p = img.pixels[static_cast<std::size_t>(y) * w + std::clamp(x + k, 0, w - 1)];
                s[0] += static_cast<double>(p.r * p.a);
                s[1] += static_cast<double>(p.g * p.a);
                s[2] += static_cast<double>(p.b * p.a);
                // Alpha is summed as stored: unlike sample, values above 1 are not limited.
                s[3] += static_cast<double>(p.a);
            }
            for (int c = 0; c < 4; ++c) {
                // The row average is rounded to float before being kept as a double, so the
                // vertical pass starts from float precision.
                tmp[(static_cast<std::size_t>(y) * w + x) * 4 + c] = static_cast<float>(s[c] / n);
            }
        }
    }
    Image out(w, h, Pixel{0, 0, 0, 0});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double s[4] = {0, 0, 0, 0};
            for (int k = -r; k <= r; ++k) {
                const std::size_t at = (static_cast<std::size_t>(std::clamp(y + k, 0, h - 1)) * w + x) * 4;
                for (int c = 0; c < 4; ++c) s[c] += tmp[at + c];
            }
            const float a = static_cast<float>(s[3] / n);
            Pixel& o = out.pixels[static_cast<std::size_t>(y) * w + x];
            o.a = a;
            // Undoes the multiplication by alpha. In a window with almost no alpha the quotient
            // would be noise or 0 / 0, so the colour becomes zero instead.
            if (a > 1e-8f) {
                o.r = static_cast<float>(s[0] / n / a);
                o.g = static_cast<float>(s[1] / n / a);
                o.b = static_cast<float>(s[2] / n / a);
            } else {
                o.r = o.g = o.b = 0.0f;
            }
        }
    }
    return out;
}

// Running sums and fresh sums round differently only in the last bits.
void expectNear(const Image& got, const Image& want, double tol) {
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    // Must stop on a mismatch, because the loop below uses got's indices to read want.
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    for (std::size_t i = 0; i < got.pixels.size(); ++i) {
        const Pixel& p = got.pixels[i];
        const Pixel& q = want.pixels[i];
        // Colour is divided by alpha: scale the tolerance for faint pixels.
        const double ctol = tol / std::max(static_cast<double>(q.a), 1e-3);
        // With tol 2e-6, an alpha of 0.01 allows a colour error of 2e-4; the floor of 1e-3 on
        // alpha keeps that allowance at 2e-3 or less.
        ASSERT_NEAR(p.a, q.a, tol) << "pixel " << i;
        ASSERT_NEAR(p.r, q.r, ctol) << "pixel " << i;
        ASSERT_NEAR(p.g, q.g, ctol) << "pixel " << i;
        ASSERT_NEAR(p.b, q.b, ctol) << "pixel " << i;
    }
}

TEST(BoxBlur, MatchesPlainReference) {
    struct Case { int w, h, radius; };
    const Case cases[] = {
        {17, 13, 1}, {17, 13, 3}, {40, 9, 8},
        {5, 7, 20},    // radius larger than the image
        {1, 30, 4},    // one pixel wide
        {30, 1, 4},    // one pixel high
        {1, 1, 2},     // single pixel
        {300, 6, 256}, // at the cap
        {1030, 3, 2},  // crosses a 1024-column poll point
    };
    for (bool onGrid : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " r=" << c.radius
                                              << (onGrid ? " on grid" : " off grid"));
            // The seed comes from the size, 17 * 31 + 13 = 540 for the first case, so differently
            // shaped cases do not share one pattern.
            const Image img =
                pattern(c.w, c.h, static_cast<std::uint32_t>(c.w * 31 + c.h), true, onGrid);
            expectNear(boxBlur(img, c.radius, {}), naiveBlur(img, c.radius), 2e-6);
        }
    }
}

TEST(BoxBlur, RadiusAboveTheCapBehavesAsTheCap) {
    const Image img = pattern(37, 29, 5u, true);
    const Image capped = boxBlur(img, 256, {});
    EXPECT_TRUE(samePixels(boxBlur(img, 1000, {}), capped));
    EXPECT_TRUE(samePixels(boxBlur(img, 257, {}), capped));
    // The cap has to be applied before the window width is computed, since 2 * radius + 1 would
    // overflow an int here.
    EXPECT_TRUE(samePixels(boxBlur(img, std::numeric_limits<int>::max(), {}), capped));
    // Shows that the radius still matters just below the cap, so the equalities above are not met
    // merely because the window exceeds the image.
    EXPECT_FALSE(samePixels(boxBlur(img, 255, {}), capped));
}

TEST(BoxBlur, RadiusBelowOneIsAnExactCopyWithoutPolling) {
    Image img = pattern(9, 4, 8u, true);
    // Multiplying by alpha and dividing again would not reliably restore values such as these, so
    // only a plain copy passes. samePixels has to count a copied NaN as equal for that.
    img.pixels[3] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e30f, 7.0f};
    int calls = 0;
    // Answers true, so a blur that did poll would be cancelled instead of returning an image.
    const std::function<bool()> cancel = [&] { ++calls; return true; };
    for (int radius : {0, -1, std::numeric_limits<int>::min()}) {
        const Image out = boxBlur(img, radius, cancel);
        EXPECT_TRUE(samePixels(out, img)) << radius;
    }
    EXPECT_EQ(calls, 0);
}

// Alpha 1 leaves colour unchanged when multiplied or divided. A sum of up to 513 equal floats fits
// in a double without rounding, so dividing by the count gives back the exact value, and the
// comparison needs no tolerance.
TEST(BoxBlur, ConstantOpaqueImageIsUnchanged) {
    for (int radius : {1, 5, 256}) {
        const Image img(23, 11, Pixel{0.3f, 1.7f, -0.2f, 1.0f});
        EXPECT_TRUE(samePixels(boxBlur(img, radius, {}), img)) << radius;
    }
}

TEST(BoxBlur, OnePixelWideImageIsTheVerticalBlurOfItsColumn) {
    const Image img = pattern(1, 25, 12u, false);
    const int r = 3;
    const Image out = boxBlur(img, r, {});
    for (int y = 0; y < img.height; ++y) {
        double s[4] = {0, 0, 0, 0};
        for (int k = -r; k <= r; ++k) {
            // Rows beyond the ends repeat the end row: at y = 0 with r = 3, row 0 is read for k =
            // -3 to 0 and counts four times out of seven. The horizontal pass only averages copies
            // of one pixel here.
            const Pixel& p = img.pixels[static_cast<std::size_t>(std::clamp(y + k, 0, img.height - 1))];
            s[0] += p.r * p.a;
            s[1] += p.g * p.a;
            s[2] += p.b * p.a;
            s[3] += p.a;
        }
        const double a = s[3] / (2 * r + 1);
        const Pixel& o = out.pixels[static_cast<std::size_t>(y)];
        EXPECT_NEAR(o.a, a, 1e-6) << y;
        EXPECT_NEAR(o.r, s[0] / (2 * r + 1) / a, 1e-5) << y;
        EXPECT_NEAR(o.g, s[1] / (2 * r + 1) / a, 1e-5) << y;
        EXPECT_NEAR(o.b, s[2] / (2 * r + 1) / a, 1e-5) << y;
    }
}

TEST(BoxBlur, FullyTransparentImageComesOutTransparentBlack) {
    const Image img(12, 8, Pixel{0.5f, 0.25f, 2.0f, 0.0f});
    const Image out = boxBlur(img, 3, {});
    // The hidden colour must be dropped, and a zero alpha must not lead to 0 / 0, whose NaN would
    // fail the comparison.
    for (const Pixel& p : out.pixels) expectPixelEq(p, {0, 0, 0, 0});
}

TEST(BoxBlur, CancelBeforeTheFirstRowThrowsCancelled) {
    const Image img = pattern(16, 16, 2u, true);
    int calls = 0;
    const std::function<bool()> cancel = [&] { ++calls; return true; };
    EXPECT_THROW(boxBlur(img, 2, cancel), Cancelled);
    // The first true answer must end the work at once, without asking again.
    EXPECT_EQ(calls, 1);
}

// Polls: once per row of each pass and at every column that is a multiple
// of 1024 in each column loop (one loop per row horizontally, 2r + 1 to
// prime the vertical sums, and three per output row).
TEST(BoxBlur, PollsPerRowAndEvery1024Columns) {
    struct Case { int w, h, r; };
    for (Case c : {Case{2049, 3, 1}, Case{1024, 2, 2}, Case{1025, 2, 2}, Case{5, 4, 300}}) {
        const Image img(c.w, c.h, Pixel{0.5f, 0.5f, 0.5f, 1.0f});
        // Counts the multiples of 1024 below the width, rounding up: 1024 columns give 1, 1025
        // give 2 and 2049 give 3.
        const long stops = (c.w + 1023) / 1024;
        const long r = std::min(c.r, 256);
        // For 2049 by 3 with r = 1 this is 3 * 4 + 3 * 3 + 3 * 10 = 51. For 5 by 4 the radius is
        // capped at 256, giving 8 + 513 + 16 = 537.
        const long expected = c.h * (1 + stops) + (2 * r + 1) * stops + c.h * (1 + 3 * stops);
        long calls = 0;
        const std::function<bool()> cancel = [&] { ++calls; return false; };
        (void)boxBlur(img, c.r, cancel);
        EXPECT_EQ(calls, expected) << c.w << "x" << c.h << " r=" << c.r;
        // Answering true at the last poll still throws: nothing is returned.
        long countdown = expected;
        const std::function<bool()> late = [&] { return --countdown == 0; };
        EXPECT_THROW(boxBlur(img, c.r, late), Cancelled);
        // A value below zero would mean that boxBlur polled again after being told to stop.
        EXPECT_EQ(countdown, 0);
    }
}

TEST(BoxBlur, InconsistentImageThrowsOutOfRange) {
    for (std::size_t size : {std::size_t{0}, std::size_t{11}, std::size_t{13}}) {
        Image img(4, 3, Pixel{1, 1, 1, 1});
        img.pixels.resize(size);
        EXPECT_THROW(boxBlur(img, 1, {}), std::out_of_range) << size;
    }
    // The product of the two negative sides is 1 and matches the single pixel, so comparing the
    // product with the pixel count is not enough; the signs must be checked too.
    Image negative;
    negative.width = -1;
    negative.height = -1;
    negative.pixels.resize(1);
    EXPECT_THROW(boxBlur(negative, 1, {}), std::out_of_range);
}

TEST(BoxBlur, InputIsLeftUntouchedAndResultKeepsTheSize) {
    const Image img = pattern(19, 7, 3u, true);
    // A separate copy, taken before the call, so a write into the input's pixels would show as a
    // difference.
    const Image before = img;
    const Image out = boxBlur(img, 4, {});
    EXPECT_TRUE(samePixels(img, before));
    EXPECT_EQ(out.width, 19);
    EXPECT_EQ(out.height, 7);
    EXPECT_EQ(out.pixels.size(), img.pixels.size());
}

}  // namespace
}  // namespace orvanta
