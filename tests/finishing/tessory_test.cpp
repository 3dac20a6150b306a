/*
 * Checks the Tessory renderer on small synthetic images whose results can be worked out by hand,
 * and against stored hashes where they cannot. A typical render test makes a source, builds
 * settings with tessory(), renders with run() and compares the output, often after toDisplay() has
 * brought it back to display values. The quantizer tests mostly skip rendering and call
 * quantizeCode directly at chosen positions. Algorithm 0 is Orvanta 0.1 and 1 is Refined 0.2, and
 * several tests run both. run() goes to finishingRender, not render, so settings that render
 * refuses can still be tried.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "kelvra/color.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using finishing::Model;
using finishing::TessoryCodes;
using testing::requestFor;
using testing::samePixels;
using testing::textured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Overrides go in last, so one named "algorithm" replaces the first argument, which the
// hostile-value test uses. A misspelt name is simply added to the map.
Settings tessory(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(Tessory);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

Image run(const Image& source, const Settings& settings, double time = 0.0) {
    return finishingRender(Tessory, requestFor(source, time), settings);
}

std::size_t at(const Image& image, int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x);
}

// Inputs at or below the threshold, negatives included, take the straight segment, so pow never
// gets a negative base. srgbDecode works the same way.
float srgbEncode(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.41666666f) - 0.055f; }
float srgbDecode(float e) { return e <= 0.04045f ? e / 12.92f : std::pow((e + 0.055f) / 1.055f, 2.4f); }

// A linear Rec.2020 pixel from display-encoded (sRGB) Rec.709.
kelvra::Pixel fromDisplay(float r, float g, float b, float a = 1.0f) {
    const kelvra::V3 c = kelvra::apply(kelvra::kRec709ToRec2020, {srgbDecode(r), srgbDecode(g), srgbDecode(b)});
    // Alpha is passed along beside the colour, not multiplied into it, so a pixel with alpha 0
    // still carries its colour.
    return {c.r, c.g, c.b, a};
}

// An output pixel back in display-encoded (sRGB) Rec.709.
kelvra::V3 toDisplay(const kelvra::Pixel& p) {
    const kelvra::V3 c = kelvra::apply(kelvra::kRec2020ToRec709, {p.r, p.g, p.b});
    return {srgbEncode(c.r), srgbEncode(c.g), srgbEncode(c.b)};
}

// "4:4:4", "16 bit", no dither: only code rounding stands between the
// delivery and the display image.
const std::map<std::string, double> kFaithful = {{"tessory_chroma", 0}, {"tessory_depth", 3}, {"tessory_dither", 0}};

std::map<std::string, double> faithful(std::map<std::string, double> more) {
    // insert leaves existing keys alone, so a caller's value wins over kFaithful.
    more.insert(kFaithful.begin(), kFaithful.end());
    return more;
}

// ---------------------------------------------------------------- delivery

TEST(TessoryDelivery, ScaleOneFaithfulIsTheSourceClippedToTheDisplayRange) {
    const Image source = textured(21, 13);
    for (int algorithm : {0, 1}) {
        for (int transfer : {0, 1}) {
            SCOPED_TRACE(algorithm * 10 + transfer);
            const Image out =
                run(source, tessory(algorithm, faithful({{"tessory_scale", 1}, {"tessory_transfer", transfer}})));
            for (std::size_t i = 0; i < source.pixels.size(); ++i) {
                const kelvra::Pixel& s = source.pixels[i];
                // Compared in linear Rec.709 because that is where the limits 0 and 1 apply; a
                // Rec.2020 pixel inside the range can convert to a negative channel. The tolerance
                // leaves room for 16-bit rounding, half a code being 7.6e-6 in encoded values.
                const kelvra::V3 l = kelvra::apply(kelvra::kRec2020ToRec709, {s.r, s.g, s.b});
                const kelvra::V3 o = kelvra::apply(kelvra::kRec2020ToRec709, {out.pixels[i].r, out.pixels[i].g,
                                                                               out.pixels[i].b});
                ASSERT_NEAR(o.r, std::clamp(l.r, 0.0f, 1.0f), 2e-4f) << i;
                ASSERT_NEAR(o.g, std::clamp(l.g, 0.0f, 1.0f), 2e-4f) << i;
                ASSERT_NEAR(o.b, std::clamp(l.b, 0.0f, 1.0f), 2e-4f) << i;
                ASSERT_EQ(out.pixels[i].a, s.a) << i;
            }
        }
    }
}

TEST(TessoryDelivery, ThreeColumnsAtAQuarterAndOnePixelDeliverOnePixel) {
    // 3 x 0.25 = 0.75 columns still makes one delivery pixel. It holds the mean of the encoded
    // values, for red (0.2 + 0.5 + 0.8) / 3 = 0.5; averaging linear light would give about 0.57.
    Image three(3, 1, kelvra::Pixel{0, 0, 0, 1});
    three.pixels[0] = fromDisplay(0.2f, 0.4f, 0.6f);
    three.pixels[1] = fromDisplay(0.5f, 0.5f, 0.5f);
    three.pixels[2] = fromDisplay(0.8f, 0.6f, 0.4f);
    const Image out = run(three, tessory(1, faithful({{"tessory_scale", 0.25}})));
    ASSERT_EQ(out.width, 3);
    for (int x = 0; x < 3; ++x) {
        const kelvra::V3 d = toDisplay(out.pixels[static_cast<std::size_t>(x)]);
        EXPECT_NEAR(d.r, 0.5f, 1e-4f) << x;
        EXPECT_NEAR(d.g, 0.5f, 1e-4f) << x;
        EXPECT_NEAR(d.b, 0.5f, 1e-4f) << x;
    }
    // With one delivery pixel and no neighbour to blend, colour and alpha must come back as they
    // were; alpha 0.75 must not scale the colour.
    const Image one(1, 1, fromDisplay(0.3f, 0.6f, 0.9f, 0.75f));
    for (int algorithm : {0, 1}) {
        const Image single = run(one, tessory(algorithm, faithful({{"tessory_scale", 0.25}})));
        ASSERT_EQ(single.width, 1);
        ASSERT_EQ(single.height, 1);
        const kelvra::V3 d = toDisplay(single.pixels[0]);
        EXPECT_NEAR(d.r, 0.3f, 1e-4f);
        EXPECT_NEAR(d.g, 0.6f, 1e-4f);
        EXPECT_NEAR(d.b, 0.9f, 1e-4f);
        EXPECT_EQ(single.pixels[0].a, 0.75f);
    }
}

TEST(TessoryDelivery, OddChromaPlaneAveragesOnlyPixelsInside) {
    // 5 x 3 at "4:2:0": a 3 x 2 plane. Only (4, 2) carries colour, so the
    // last sample holds its chroma alone; (4, 2) reconstructs 0.75 x 0.75 of it.
    Image source(5, 3, fromDisplay(0.5f, 0.5f, 0.5f));
    // Chroma sample (2, 1) would cover columns 4 and 5 and rows 2 and 3, but only (4, 2) exists.
    // Dividing by four rather than by one would leave a quarter of its chroma.
    source.pixels[at(source, 4, 2)] = fromDisplay(0.7f, 0.5f, 0.3f);
    const Image out = run(source, tessory(1, {{"tessory_scale", 1}, {"tessory_chroma", 2}, {"tessory_depth", 3}}));
    const kelvra::V3 d = toDisplay(out.pixels[at(out, 4, 2)]);
    const float y = 0.2126f * 0.7f + 0.7152f * 0.5f + 0.0722f * 0.3f;
    const float cb = (0.3f - y) / 1.8556f;
    const float cr = (0.7f - y) / 1.5748f;
    const float yd = 0.2126f * d.r + 0.7152f * d.g + 0.0722f * d.b;
    EXPECT_NEAR(yd, y, 1e-4f);
    // 0.5625 is 0.75 x 0.75: column 4 lies three quarters of the way from the centre of sample 1,
    // at 2.5, to that of sample 2, at 4.5, and row 2 likewise between its samples. The
    // neighbouring samples are neutral and add nothing.
    EXPECT_NEAR((d.b - yd) / 1.8556f, 0.5625f * cb, 1e-4f);
    EXPECT_NEAR((d.r - yd) / 1.5748f, 0.5625f * cr, 1e-4f);
}

TEST(TessoryDelivery, TransparentBlocksAndFootprints) {
    // Left 2 x 2 block transparent red, right block opaque grey, "4:2:0":
    // the transparent block's chroma is 0, so the grey stays neutral.
    Image block(4, 2, fromDisplay(0.5f, 0.5f, 0.5f));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) block.pixels[at(block, x, y)] = fromDisplay(1.0f, 0.0f, 0.0f, 0.0f);
    // Column 2 takes a quarter of its chroma from the left block's sample, so any red kept there
    // would tint the grey.
    const Image out = run(block, tessory(1, {{"tessory_scale", 1}, {"tessory_chroma", 2}, {"tessory_depth", 3}}));
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const kelvra::V3 d = toDisplay(out.pixels[at(out, x, y)]);
            // The red under alpha 0 does not come back: such pixels are expected to be black.
            const float grey = x < 2 ? 0.0f : 0.5f;
            EXPECT_NEAR(d.r, grey, 1e-4f) << x;
            EXPECT_NEAR(d.g, grey, 1e-4f) << x;
            EXPECT_NEAR(d.b, grey, 1e-4f) << x;
            EXPECT_EQ(out.pixels[at(out, x, y)].a, x < 2 ? 0.0f : 1.0f);
        }
    }
    // At half size the left delivery column is (0, 0, 0, 0): it does not
    // darken the bilinear reads beside it.
    Image half(4, 2, fromDisplay(0.5f, 0.5f, 0.5f));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) half.pixels[at(half, x, y)] = fromDisplay(1.0f, 0.0f, 0.0f, 0.0f);
    const Image halfOut = run(half, tessory(1, faithful({{"tessory_scale", 0.5}})));
    // Starts at column 1, which lies a quarter of the way from the transparent delivery pixel to
    // the grey one. It still has to read 0.5, which needs weighting by alpha; a plain blend would
    // give 0.125. Column 0 reads the transparent pixel alone and is checked below.
    for (int x = 1; x < 4; ++x) {
        const kelvra::V3 d = toDisplay(halfOut.pixels[at(halfOut, x, 0)]);
        EXPECT_NEAR(d.r, 0.5f, 1e-4f) << x;
        EXPECT_NEAR(d.g, 0.5f, 1e-4f) << x;
    }
    const kelvra::Pixel corner = halfOut.pixels[0];
    EXPECT_EQ(corner.r, 0.0f);
    EXPECT_EQ(corner.g, 0.0f);
    EXPECT_EQ(corner.b, 0.0f);
    EXPECT_EQ(corner.a, 0.0f);
}

TEST(TessoryDelivery, LastColumnOfAFootprintThatEndsJustPastTheImageCountsOnce) {
    // 25 columns at 0.45: 11 delivery columns, rx = 25 / 11, and the last
    // footprint [22.73, 25.000000000000004) holds columns 22 to 24 once each.
    Image source(25, 1, kelvra::Pixel{0, 0, 0, 1});
    source.pixels[24] = kelvra::Pixel{1, 1, 1, 1};
    const Image out = run(source, tessory(1, faithful({{"tessory_scale", 0.45}})));
    const double rx = 25.0 / 11.0;
    // The footprint is 2.27 wide and covers 0.27 of column 22 and all of 23 and 24, so the one
    // white column weighs 1 / 2.27 = 0.44. Counting it a second time would give 2 / 3.27 = 0.61.
    // Pixel 24 lies past the last delivery centre, so it reads that delivery pixel unblended.
    const float expected = static_cast<float>(1.0 / (25.0 - 10.0 * rx));
    const kelvra::V3 d = toDisplay(out.pixels[24]);
    EXPECT_NEAR(d.r, expected, 1e-4f);
    EXPECT_NEAR(d.g, expected, 1e-4f);
    EXPECT_NEAR(d.b, expected, 1e-4f);
    EXPECT_NEAR(expected, 0.44f, 0.001f);
}

// ---------------------------------------------------------------- quantization

TessoryCodes codes(Model model, bool ordered, float levels, float dither) { return {model, ordered, levels, dither}; }

TEST(TessoryCodes, DitherZeroIsPlainRoundingWhateverPatternSeedOrPosition) {
    for (Model model : {Model::Orvanta01, Model::Refined02}) {
        for (bool ordered : {false, true}) {
            const TessoryCodes q = codes(model, ordered, 255.0f, 0.0f);
            const TessoryCodes plain = codes(model, false, 255.0f, 0.0f);
            // -0.2 and 1.3 lie outside the luma range, so values past either end must also be free
            // of pattern and seed.
            for (float v : {-0.2f, 0.0f, 0.1234f, 0.5f, 0.7f, 1.3f}) {
                for (bool chroma : {false, true}) {
                    const float expected = plain.quantizeCode(v, 0, 0, 71, chroma);
                    for (std::uint32_t seed : {71u, 193u, 431u, 5u})
                        for (int p = 0; p < 9; ++p)
                            ASSERT_EQ(q.quantizeCode(v, p, 3 * p + 1, seed, chroma), expected);
                }
            }
        }
    }
    // The checks above only compare quantizers with each other; this one ties them to a number,
    // round(31.467) / 255 = 31 / 255.
    EXPECT_EQ(codes(Model::Refined02, false, 255.0f, 0.0f).quantizeCode(0.1234f, 0, 0, 431, false),
              std::round(255.0f * 0.1234f) / 255.0f);
    // Renders with dither 0 ignore the pattern.
    const Image source = textured(17, 11);
    // Dither is not set here, so this rests on its default; at 0.6 the pattern does change the
    // picture, as RefinedRowsHaveNoEffectInOrvanta01 checks.
    EXPECT_TRUE(samePixels(run(source, tessory(1, {{"tessory_dither_pattern", 0}})),
                           run(source, tessory(1, {{"tessory_dither_pattern", 1}}))));
}

TEST(TessoryCodes, ChromaZeroAtEightBits) {
    // Refined 0.2 centres chroma on code 128 and returns exactly 0. In Orvanta 0.1 zero chroma
    // falls at 127.5, rounds to 128 and comes back as about 0.002.
    EXPECT_EQ(codes(Model::Refined02, false, 255.0f, 0.0f).quantizeCode(0.0f, 3, 4, 71, true), 0.0f);
    EXPECT_EQ(codes(Model::Orvanta01, false, 255.0f, 0.0f).quantizeCode(0.0f, 3, 4, 71, true), 128.0f / 255.0f - 0.5f);
}

// Codes a quantizer gives at value (`code` + `fraction`) / f over many
// positions: luma codes relative to `code`, chroma codes as they are
// (127.5 is chroma 0 in Orvanta 0.1, 128 in Refined 0.2).
std::set<int> codeSteps(const TessoryCodes& q, int code, float fraction, bool chroma) {
    // A set records which codes occur, not how often, over 1024 positions with one seed.
    std::set<int> steps;
    const float f = q.levels;
    const float centre = q.model == Model::Orvanta01 ? 127.5f : 128.0f;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const float v = (static_cast<float>(code) + fraction) / f;
            const float out = q.quantizeCode(v, x, y, 431, chroma);
            // In Orvanta 0.1 a chroma output lies half a code off zero, such as 128 - 127.5 = 0.5,
            // so adding the centre brings it back to a whole code before lround.
            if (chroma)
                steps.insert(static_cast<int>(std::lround(out * f + centre)));
            else
                steps.insert(static_cast<int>(std::lround(out * f)) - code);
        }
    }
    return steps;
}

TEST(TessoryCodes, DitherRangesPerModel) {
    // Luma at dither 1: Orvanta 0.1 offsets in [-0.5, 0.5) of a code step
    // (a whole code never moves, a half code takes either neighbour);
    // triangular offsets in [-1, 1) reach one code on either side.
    const TessoryCodes rect = codes(Model::Orvanta01, false, 255.0f, 1.0f);
    const TessoryCodes tri = codes(Model::Refined02, false, 255.0f, 1.0f);
    // With halves rounded up, 99.5 to just under 100.5 all give 100; the open upper end of the
    // offsets keeps 101 out.
    EXPECT_EQ(codeSteps(rect, 100, 0.0f, false), (std::set<int>{0}));
    EXPECT_EQ(codeSteps(rect, 100, 0.5f, false), (std::set<int>{0, 1}));
    // 100.25 spans 99.75 to just under 100.75, so it reaches 101 but not 99.
    EXPECT_EQ(codeSteps(rect, 100, 0.25f, false), (std::set<int>{0, 1}));
    EXPECT_EQ(codeSteps(tri, 100, 0.0f, false), (std::set<int>{-1, 0, 1}));
    // Chroma 0 at dither 1: round(127.5 + e) in Orvanta 0.1; round(128 + e)
    // in triangular mode.
    EXPECT_EQ(codeSteps(rect, 0, 0.0f, true), (std::set<int>{127, 128}));
    // 128 with offsets in [-1, 1) spans 127 to just under 129, and rounding reaches all three
    // codes.
    EXPECT_EQ(codeSteps(tri, 0, 0.0f, true), (std::set<int>{127, 128, 129}));
}

TEST(TessoryCodes, OrderedPatternRowsAndTheOffsetAtOneZero) {
    // With u = 64 the offset e x u is M + 0.5 - 32 codes, so a whole code k
    // comes back as k + M - 31.
    const TessoryCodes q = codes(Model::Refined02, true, 255.0f, 64.0f);
    // For M = 48 the offset is 16.5 codes: 100 + 16.5 rounds to 117, and 117 - 100 + 31 = 48. The
    // 16 expected codes lie between 69 and 127, so clipping at 0 or 255 cannot hide an entry.
    const int rows[2][8] = {{0, 32, 8, 40, 2, 34, 10, 42}, {48, 16, 56, 24, 50, 18, 58, 26}};
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 8; ++column) {
            const float out = q.quantizeCode(100.0f / 255.0f, column, row, 431, false);
            EXPECT_EQ(std::lround(out * 255.0f) - 100 + 31, rows[row][column]) << column << ", " << row;
            // The pattern repeats every 8 positions.
            EXPECT_EQ(q.quantizeCode(100.0f / 255.0f, column + 8, row + 16, 71, false), out);
        }
    }
    // At (1, 0): (32.5 / 64 - 0.5) x u code steps.
    const TessoryCodes unit = codes(Model::Refined02, true, 65535.0f, 1.0f);
    // The offset at (1, 0) is 0.0078125, so the rounding point sits at a fraction of 0.4921875.
    // The fractions 0.49 and 0.4925 lie on either side of it, which pins the offset to within
    // 0.0025 of a code.
    const float v = 1000.0f / 65535.0f + 0.49f / 65535.0f;
    EXPECT_EQ(unit.quantizeCode(v, 1, 0, 431, false), 1000.0f / 65535.0f);  // 0.49 + 0.0078 stays below a half
    const float w = 1000.0f / 65535.0f + 0.4925f / 65535.0f;
    EXPECT_EQ(unit.quantizeCode(w, 1, 0, 431, false), 1001.0f / 65535.0f);  // 0.4925 + 0.0078 passes it
    EXPECT_EQ(unit.quantizeCode(w, 0, 0, 431, false), 1000.0f / 65535.0f);  // (0.5 / 64 - 0.5) lowers it
}

// ---------------------------------------------------------------- views

TEST(TessoryViews, ClippingMarksOnlyValuesOutsideTheDisplayRange) {
    // Linear Rec.709 green 1.0001, exactly 1 and exactly 0.
    auto linear709 = [](float r, float g, float b) {
        const kelvra::V3 c = kelvra::apply(kelvra::kRec709ToRec2020, {r, g, b});
        return kelvra::Pixel{c.r, c.g, c.b, 1.0f};
    };
    kelvra::Pixel one = linear709(0.5f, 1.0f, 0.5f);
    // Nudge the Rec.2020 pixel until its conversion gives green exactly 1.
    for (int k = 0; k < 64; ++k) {
        // Converting to Rec.2020 and back in float can land a step beside 1, and a step above
        // would count as clipped. Each pass moves green by one float step; 64 passes need not be
        // enough, so the assertion after the loop decides.
        const kelvra::V3 l = kelvra::apply(kelvra::kRec2020ToRec709, {one.r, one.g, one.b});
        if (l.g == 1.0f) break;
        one.g = std::nextafter(one.g, l.g > 1.0f ? 0.0f : 2.0f);
    }
    const kelvra::V3 check = kelvra::apply(kelvra::kRec2020ToRec709, {one.r, one.g, one.b});
    ASSERT_EQ(check.g, 1.0f);
    // Red or blue out of range would mark the pixel for the wrong reason.
    ASSERT_TRUE(check.r >= 0.0f && check.r <= 1.0f && check.b >= 0.0f && check.b <= 1.0f);

    Image source(3, 1, kelvra::Pixel{0, 0, 0, 1});
    source.pixels[0] = linear709(0.5f, 1.0001f, 0.5f);
    source.pixels[1] = one;
    source.pixels[2] = linear709(0.0f, 0.0f, 0.0f);
    for (int algorithm : {0, 1}) {
        const Image out = run(source, tessory(algorithm, {{"tessory_diagnostic", 2}}));
        const kelvra::V3 marked = toDisplay(out.pixels[0]);
        EXPECT_NEAR(marked.r, 1.0f, 1e-5f);
        EXPECT_NEAR(marked.g, 0.1f, 1e-5f);
        EXPECT_NEAR(marked.b, 0.0f, 1e-5f);
        const kelvra::V3 grey = toDisplay(out.pixels[1]);
        // An unmarked pixel is drawn as grey at 0.15 of its luma with Rec.2020 weights. 0.73536 is
        // the encoded form of linear 0.5, so the sum is 0.915 and the grey about 0.137.
        const float expected = 0.15f * (0.2627002f * 0.73536f + 0.677998066f * 1.0f + 0.0593017153f * 0.73536f);
        EXPECT_NEAR(grey.r, expected, 1e-3f);
        EXPECT_NEAR(grey.g, grey.r, 1e-5f);
        EXPECT_NEAR(grey.b, grey.r, 1e-5f);
        EXPECT_EQ(out.pixels[2].r, 0.0f);
        EXPECT_EQ(out.pixels[2].g, 0.0f);
    }
}

TEST(TessoryViews, RefinedViewsShowTheDeliveryInOrvanta01) {
    const Image source = textured(19, 12);
    const Image delivery = run(source, tessory(0, {{"tessory_diagnostic", 0}}));
    for (int view : {3, 4}) EXPECT_TRUE(samePixels(run(source, tessory(0, {{"tessory_diagnostic", view}})), delivery));
    // Shows that the views do something in Refined 0.2; without it, the equality above could hold
    // because the setting was ignored everywhere.
    for (int view : {3, 4})
        EXPECT_FALSE(samePixels(run(source, tessory(1, {{"tessory_diagnostic", view}})),
                                run(source, tessory(1, {{"tessory_diagnostic", 0}}))));
}

// Display green of every output pixel in "Gradient-step risk": the risk m.
std::vector<float> risks(const Image& source) {
    const Image out = run(source, tessory(1, {{"tessory_diagnostic", 3}}));
    std::vector<float> m;
    for (const kelvra::Pixel& p : out.pixels) m.push_back(toDisplay(p).g);
    return m;
}

TEST(TessoryViews, StepRiskAtTheCornerAndAlongTheFirstColumnAndRow) {
    // Gentle ramps of 0.2 code steps a pixel at 8 bit, along x or along y.
    const int w = 16;
    const int h = 12;
    Image alongX(w, h, kelvra::Pixel{0, 0, 0, 1});
    Image alongY(w, h, kelvra::Pixel{0, 0, 0, 1});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Only red changes, by 15 steps of 0.2 or 3 codes across the width.
            alongX.pixels[at(alongX, x, y)] = fromDisplay(0.5f + 0.2f / 255.0f * static_cast<float>(x), 0.5f, 0.5f);
            alongY.pixels[at(alongY, x, y)] = fromDisplay(0.5f + 0.2f / 255.0f * static_cast<float>(y), 0.5f, 0.5f);
        }
    }
    const std::vector<float> rx = risks(alongX);
    const std::vector<float> ry = risks(alongY);
    // The corner has neither a left nor an upper neighbour, so its risk is exactly 0, not merely
    // small.
    EXPECT_EQ(rx[0], 0.0f);
    EXPECT_EQ(ry[0], 0.0f);
    // A horizontal ramp: the first column sees only its upper neighbour
    // (no change), the first row its left neighbour.
    float rowX = 0.0f;
    float columnY = 0.0f;
    for (int y = 0; y < h; ++y) {
        EXPECT_LT(rx[at(alongX, 0, y)], 1e-6f) << y;
        columnY = std::max(columnY, ry[at(alongY, 0, y)]);
    }
    for (int x = 0; x < w; ++x) {
        EXPECT_LT(ry[at(alongY, x, 0)], 1e-6f) << x;
        rowX = std::max(rowX, rx[at(alongX, x, 0)]);
    }
    // Without a lower bound, a view that was zero everywhere would pass the checks above.
    EXPECT_GT(rowX, 0.01f);
    EXPECT_GT(columnY, 0.01f);
}

// ---------------------------------------------------------------- settings

TEST(TessorySettings, TimeChangesNothing) {
    const Image source = textured(17, 11);
    for (int algorithm : {0, 1}) {
        // Dither is at 1 so that a noise pattern tied to the time would show.
        const Settings s = tessory(algorithm, {{"tessory_dither", 1}});
        EXPECT_TRUE(samePixels(run(source, s, 0.0), run(source, s, 913.5)));
    }
}

TEST(TessorySettings, RefinedRowsHaveNoEffectInOrvanta01) {
    const Image source = textured(17, 11);
    const Image plain = run(source, tessory(0, {{"tessory_dither", 0.6}}));
    const Image refinedRows = run(source, tessory(0, {{"tessory_dither", 0.6},
                                                      {"tessory_transfer", 1},
                                                      {"tessory_prepare_detail", 1},
                                                      {"tessory_prepare_chroma", 1},
                                                      {"tessory_dither_pattern", 1}}));
    EXPECT_TRUE(samePixels(plain, refinedRows));
    // The same rows do act in Refined 0.2.
    for (const char* row : {"tessory_transfer", "tessory_prepare_detail", "tessory_prepare_chroma",
                            "tessory_dither_pattern"}) {
        // Each row is switched on alone, so one that did nothing could not hide behind the others.
        // Dither stays at 0.6 because the pattern row has no effect at 0.
        EXPECT_FALSE(samePixels(run(source, tessory(1, {{"tessory_dither", 0.6}})),
                                run(source, tessory(1, {{"tessory_dither", 0.6}, {row, 1}}))))
            << row;
    }
}

TEST(TessorySettings, HostileValuesAreRefusedByRenderAndNeverCrashDirectCalls) {
    const Image source = textured(9, 7);
    const char* rows[] = {"tessory_scale", "tessory_chroma", "tessory_depth", "tessory_dither",
                          "tessory_diagnostic", "tessory_error_gain", "tessory_transfer",
                          "tessory_prepare_detail", "tessory_prepare_chroma", "tessory_dither_pattern", "algorithm"};
    for (const char* row : rows) {
        for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
            SCOPED_TRACE(std::string(row) + " " + std::to_string(v));
            const Settings s = tessory(1, {{row, v}});
            EXPECT_THROW(render(Tessory, requestFor(source), s), std::invalid_argument);
            // Two outcomes pass: an image of the source's size, or the size-limit error with
            // exactly this text. An exception of another type escapes the try and fails the test.
            try {
                const Image out = run(source, s);
                EXPECT_EQ(out.width, source.width);
                EXPECT_EQ(out.height, source.height);
            } catch (const std::invalid_argument& e) {
                // A delivery size past the engine's image limit.
                EXPECT_STREQ(e.what(), "Image dimensions exceed the 16M-pixel orvanta limit");
            }
        }
    }
}

// ---------------------------------------------------------------- cancellation and bits

std::vector<Settings> tessoryCases() {
    // The entries spread over both algorithms, the delivery and the views, so that cancelling is
    // tried on different routes. The cancel test traces a case by its index alone, so a new entry
    // at the end keeps the old numbers.
    return {tessory(0),
            tessory(0, {{"tessory_dither", 1}, {"tessory_diagnostic", 1}}),
            tessory(1),
            tessory(1, {{"tessory_prepare_detail", 0.8}, {"tessory_prepare_chroma", 0.6}, {"tessory_dither", 0.5}}),
            tessory(1, {{"tessory_diagnostic", 3}}),
            tessory(1, {{"tessory_diagnostic", 4}, {"tessory_chroma", 1}}),
            tessory(1, {{"tessory_diagnostic", 2}, {"tessory_scale", 1}})};
}

TEST(TessoryCancel, EveryPollCancels) {
    const Image source = textured(11, 7);
    const std::vector<Settings> cases = tessoryCases();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        testing::PollCounter never;
        Request request = requestFor(source);
        request.cancel = never.callback();
        // An uncancelled run counts the polls; later runs then stop at each of them in turn, which
        // needs the same number of polls on every run.
        finishingRender(Tessory, request, cases[c]);
        ASSERT_GT(never.polls, 0);
        for (int n = 1; n <= never.polls; ++n) {
            testing::PollCounter counter;
            counter.from = n;
            request.cancel = counter.callback();
            EXPECT_THROW(finishingRender(Tessory, request, cases[c]), Cancelled) << "poll " << n;
            // The poll that cancels must also be the last: the renderer may not go on and ask
            // again.
            EXPECT_EQ(counter.polls, n);
        }
    }
}

// Golden bits of small frames from the first straightforward renderer
// (x86-64 Release, glibc's libm, no contraction); another C library may
// round pow differently in the last place: re-take them there.
TEST(TessoryBits, SmallFramesKeepTheirHashes) {
    struct Case {
        const char* what;
        Settings settings;
        std::uint64_t expected;
    };
    // Each hash depends on textured(23, 17) and on the defaults of settings not listed, so a
    // change to either can shift it even if the renderer is the same.
    const std::vector<Case> cases = {
        {"0.1 defaults", tessory(0), 0x5b5facc9a7c25262ull},
        {"0.1 dither 1, 10 bit, 4:2:2, magnified", tessory(0, {{"tessory_dither", 1}, {"tessory_depth", 1},
                                                               {"tessory_chroma", 1}, {"tessory_diagnostic", 1}}),
         0x79ce3da92f9e88c0ull},
        {"0.2 defaults", tessory(1), 0x47b42c2d5ea75f2dull},
        {"0.2 gamma, preparations, ordered dither, scale 0.37",
         tessory(1, {{"tessory_transfer", 1}, {"tessory_prepare_detail", 0.9}, {"tessory_prepare_chroma", 0.7},
                     {"tessory_dither_pattern", 1}, {"tessory_dither", 0.8}, {"tessory_scale", 0.37}}),
         0xc674fee2381e8efbull},
        {"0.2 triangular dither, 12 bit, clipping", tessory(1, {{"tessory_dither", 1}, {"tessory_depth", 2},
                                                                {"tessory_diagnostic", 2}}),
         0xaf53315949da5d50ull},
        {"0.2 step risk, 4:4:4", tessory(1, {{"tessory_diagnostic", 3}, {"tessory_chroma", 0}}), 0x3bec63f605b92598ull},
        {"0.2 detail loss, gain 20", tessory(1, {{"tessory_diagnostic", 4}, {"tessory_error_gain", 20}}), 0xf78efa7336484a52ull},
    };
    const Image source = textured(23, 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t got = testing::frameHash(run(source, c.settings));
        // Prints the new value as a literal that can be pasted into the table.
        if (got != c.expected) std::printf("%s: 0x%016llxull\n", c.what, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(TessoryDispatch, ModelByRoundedAlgorithm) {
    const Image source = textured(13, 9);
    const Request request = requestFor(source);
    // Transfer 1 acts only in Refined 0.2, which sets the two models apart. ASSERT_FALSE below
    // guards that, since the later comparisons would mean nothing if both images were equal.
    const Settings base = tessory(1, {{"tessory_transfer", 1}});
    const Image refined = finishingRender(Tessory, request, base);
    Settings s = base;
    s.values["algorithm"] = 0;
    const Image orvanta = finishingRender(Tessory, request, s);
    ASSERT_FALSE(samePixels(refined, orvanta));
    for (double a : {0.4, -0.49}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Tessory, request, s), orvanta)) << a;
    }
    // Of the values tried, only those that round to 0 select Orvanta 0.1; 2, 5, NaN and a missing
    // entry give Refined 0.2, just as 1 does.
    for (double a : {1.0, 5.0, 2.0, kNaN}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Tessory, request, s), refined)) << a;
    }
    s.values.erase("algorithm");
    EXPECT_TRUE(samePixels(finishingRender(Tessory, request, s), refined));
}

}  // namespace
}  // namespace orvanta
