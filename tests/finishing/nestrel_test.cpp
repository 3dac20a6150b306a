/*
 * Checks the Nestrel renderer by rendering small synthetic frames and reading back the matte, the
 * edge band, the corrected foreground or the final composite. The run helper bundles the optional
 * mask, background, time and scale into a request and calls finishingRender directly; a few tests
 * use render instead, which refuses invalid settings. Expected values are computed beside the
 * test, taken from a second render with a setting changed, or stored as hashes. Matte tests often
 * switch edge refinement off first, because choke and feather would otherwise alter the coverage
 * being compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/toolkit.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::expectThrows;
using testing::samePixels;
using testing::textured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Tests compare this text with the exception's message, so it must match the renderer's wording
// exactly.
constexpr const char* kGeometry = "Nestrel sampling radius exceeds finite render geometry";

// Overrides are applied last, so they replace defaults and could also replace the algorithm
// number.
Settings nestrel(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(Nestrel);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

// The tests fill this by position, as in {&mask, &plate, 7.0, 0.5}, so the order of the fields
// matters. The images are borrowed and must outlive the call; a null pointer means that the input
// is not connected.
struct Inputs {
    const Image* mask = nullptr;
    const Image* background = nullptr;
    double time = 0.0;
    double scale = 1.0;
};

// Goes straight to finishingRender, so values that render would refuse still reach the renderer.
// One scale is used for both axes.
Image run(const Image& source, const Settings& settings, const Inputs& in = {}) {
    Request request = testing::requestFor(source, in.time);
    request.mask = in.mask;
    request.background = in.background;
    request.renderScaleX = in.scale;
    request.renderScaleY = in.scale;
    return finishingRender(Nestrel, request, settings);
}

// Row by row index, widened before multiplying; x and y must lie inside the image.
std::size_t at(const Image& image, int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x);
}

// A soft disc of coverage in the mask's alpha, a different ramp in its
// colour channels.
Image discMask(int w, int h) {
    Image mask(w, h, kelvra::Pixel{0, 0, 0, 0});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The distance is measured in units of 35 percent of the shorter side. In a 20 x 14
            // frame a unit is 4.9 pixels: coverage is 1 up to half a unit, 2.45 pixels, and 0 from
            // one and a half units, 7.35 pixels, with a linear fall between.
            const double d = std::hypot(x - w / 2.0, y - h / 2.0) / (0.35 * std::min(w, h));
            const float a = static_cast<float>(std::clamp(1.5 - d, 0.0, 1.0));
            // Red grows with x and blue with y, independent of the alpha disc, so reading the
            // wrong channel gives visibly different coverage.
            mask.pixels[at(mask, x, y)] = {static_cast<float>(x) / static_cast<float>(w), 0.3f,
                                           static_cast<float>(y) / static_cast<float>(h), a};
        }
    }
    return mask;
}

// The plate is opaque and changes in both directions, so a background sampled at the wrong place,
// or with its axes exchanged, alters the composite.
Image plateImage(int w, int h) {
    Image plate(w, h, kelvra::Pixel{0, 0, 0, 1});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            plate.pixels[at(plate, x, y)] = {0.2f + 0.02f * static_cast<float>(x % 7), 0.3f,
                                             0.6f - 0.01f * static_cast<float>(y), 1.0f};
    return plate;
}

// "Refined matte" and "Edge band" read coverage back from the red channel.
std::vector<float> matteOf(const Image& out) {
    // Red is enough when these views are read, as coverage is a single number per pixel.
    std::vector<float> c;
    for (const kelvra::Pixel& p : out.pixels) c.push_back(p.r);
    return c;
}

// ---------------------------------------------------------------- matte

TEST(NestrelMatte, WithoutMaskEveryChoiceIsSourceAlpha) {
    // No mask is passed, so the choices that would read one must fall back to the source's alpha
    // in both models.
    const Image source = textured(20, 14);
    for (int algorithm : {0, 1}) {
        const Image alpha = run(source, nestrel(algorithm, {{"nestrel_matte", 0}}));
        for (int matte : {1, 2}) EXPECT_TRUE(samePixels(run(source, nestrel(algorithm, {{"nestrel_matte", matte}})), alpha));
    }
}

TEST(NestrelMatte, ConnectedMaskIgnoresSourceAlphaAndMultiplyReadsBoth) {
    const Image source = textured(20, 14);
    Image otherAlpha = source;
    // The colours stay and alpha a becomes 1 - a / 2, so 1 turns into 0.5 and 0 into 1. Only an
    // alpha of 2/3 would stay as it is.
    for (kelvra::Pixel& p : otherAlpha.pixels) p.a = 1.0f - 0.5f * p.a;
    const Image mask = discMask(20, 14);
    for (int algorithm : {0, 1}) {
        SCOPED_TRACE(algorithm);
        const Settings s = nestrel(algorithm, {{"nestrel_matte", 1}});
        // With choice 1 the coverage comes from the mask alone, so two sources that differ in
        // alpha alone must give the same bits.
        EXPECT_TRUE(samePixels(run(source, s, {&mask}), run(otherAlpha, s, {&mask})));
        // The product of both alphas must react to the change. This also shows that the altered
        // alpha is strong enough for the equality above to mean something.
        EXPECT_FALSE(samePixels(run(source, nestrel(algorithm, {{"nestrel_matte", 2}}), {&mask}),
                                run(otherAlpha, nestrel(algorithm, {{"nestrel_matte", 2}}), {&mask})));
    }
    // Unrefined "Refined matte" of the three choices: a, m and a x m.
    const Settings plain = nestrel(1, {{"nestrel_edges_enable", 0}, {"nestrel_diagnostic", 1}});
    // The three choices share every other setting, and with edge refinement off the view shows the
    // coverage as it was read.
    Settings s = plain;
    std::vector<std::vector<float>> mattes;
    for (int matte : {0, 1, 2}) {
        s.values["nestrel_matte"] = matte;
        mattes.push_back(matteOf(run(source, s, {&mask})));
    }
    for (int y = 0; y < 14; ++y) {
        for (int x = 0; x < 20; ++x) {
            const std::size_t i = at(source, x, y);
            const float a = std::clamp(source.pixels[i].a, 0.0f, 1.0f);
            const float m = std::clamp(mask.pixels[i].a, 0.0f, 1.0f);
            ASSERT_EQ(mattes[0][i], a);
            ASSERT_EQ(mattes[1][i], m);
            // The product is compared exactly: it must be formed from the two clamped values in
            // float, with no further step.
            ASSERT_EQ(mattes[2][i], a * m);
        }
    }
}

TEST(NestrelMatte, MaskChannelPicksAlphaLuminanceOrRed) {
    const Image source = textured(16, 10);
    const Image mask = discMask(16, 10);
    // Choice 1 reads the mask alone, so the source's alpha cannot hide a wrong channel.
    Settings s = nestrel(1, {{"nestrel_edges_enable", 0}, {"nestrel_diagnostic", 1}, {"nestrel_matte", 1}});
    for (int channel : {0, 1, 2}) {
        SCOPED_TRACE(channel);
        s.values["mask_channel"] = channel;
        const std::vector<float> c = matteOf(run(source, s, {&mask}));
        for (std::size_t i = 0; i < c.size(); ++i) {
            // Same sizes: the sample lands on the pixel; transparent mask
            // pixels read colour 0.
            const kelvra::Pixel& p = mask.pixels[i];
            // Pixel (15, 0) of this mask lies about 2.5 units from the centre and has alpha 0. Its
            // stored red is 15 / 16, yet the expected coverage is 0 for both luminance and red.
            const bool seen = p.a > 1e-8f;
            const float expected = channel == 0   ? p.a
                                   : channel == 1 ? (seen ? 0.2627002f * p.r + 0.677998066f * p.g + 0.0593017153f * p.b
                                                          : 0.0f)
                                                  : (seen ? p.r : 0.0f);
            ASSERT_NEAR(c[i], std::clamp(expected, 0.0f, 1.0f), 1e-6f) << i;
        }
    }
}

// One opaque pixel in a transparent frame.
Image dot(int w, int h, int x, int y) {
    // The transparent pixels keep a colour, so any coverage wrongly given to them would show in
    // the output.
    Image image(w, h, kelvra::Pixel{0.4f, 0.5f, 0.6f, 0.0f});
    image.pixels[at(image, x, y)].a = 1.0f;
    return image;
}

TEST(NestrelMatte, ChokeRoundsAtScaleOneAndMinusOneExpandsByAPixel) {
    const Image source = dot(9, 7, 4, 3);
    for (int algorithm : {0, 1}) {
        SCOPED_TRACE(algorithm);
        // Orvanta 0.1 shows no view: read the matte from the output alpha.
        const auto matte = [&](double choke) {
            // Feather is 0, so the matte stays hard and the results can be compared exactly with 0
            // and 1.
            const Image out = run(source, nestrel(algorithm, {{"nestrel_choke", choke}, {"nestrel_feather", 0},
                                                              {"nestrel_diagnostic", 1}}));
            std::vector<float> c;
            // With no background connected the output alpha is the coverage, which serves
            // algorithm 0; algorithm 1 shows the matte in red and keeps the view opaque.
            for (const kelvra::Pixel& p : out.pixels) c.push_back(algorithm == 0 ? p.a : p.r);
            return c;
        };
        // A choke of 0.3 pixels rounds to 0 at scale 1 and must leave the matte bit for bit
        // unchanged.
        EXPECT_EQ(matte(0.3), matte(0.0));
        // One pixel of expansion turns the dot into a 3 x 3 block. The corners count too, so the
        // neighbourhood is a square and not a cross.
        const std::vector<float> grown = matte(-1.0);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 9; ++x)
                EXPECT_EQ(grown[at(source, x, y)], std::abs(x - 4) <= 1 && std::abs(y - 3) <= 1 ? 1.0f : 0.0f)
                    << x << ", " << y;
        // Contraction removes the dot.
        for (float c : matte(1.0)) EXPECT_EQ(c, 0.0f);
    }
}

TEST(NestrelMatte, HalfPixelFeatherAveragesTheCoverageAndItsRadiusOneBlur) {
    const Image source = textured(13, 9);
    const Image out = run(source, nestrel(1, {{"nestrel_feather", 0.5}, {"nestrel_diagnostic", 1}}));
    // The reference is built from the clamped alpha, because the renderer clamps coverage before
    // it blurs.
    Image coverage(13, 9, kelvra::Pixel{0, 0, 0, 1});
    for (std::size_t i = 0; i < coverage.pixels.size(); ++i) {
        const float a = std::clamp(source.pixels[i].a, 0.0f, 1.0f);
        coverage.pixels[i] = {a, a, a, 1.0f};
    }
    // A feather of 0.5 lies between no blur and radius 1, so the whole-radius blur is computed
    // once and mixed in.
    const Image blur = boxBlur(coverage, 1, {});
    for (std::size_t i = 0; i < coverage.pixels.size(); ++i) {
        const float a = coverage.pixels[i].r;
        // The fraction 0.5 moves the coverage halfway to its blur: 1.0 with a blurred value of 0.6
        // gives 0.8. The comparison is exact, so the mix must keep this form; an algebraically
        // equal one may round differently.
        ASSERT_EQ(out.pixels[i].r, a + 0.5f * (blur.pixels[i].r - a)) << i;
        ASSERT_EQ(out.pixels[i].a, 1.0f);
    }
}

TEST(NestrelMatte, FeatherZeroStaysZeroAtAnInfiniteScale) {
    // sqrt(1e200 x 1e200) is infinite; feather 0 times it counts as 0.
    const Image source = textured(10, 8);
    // Defringe and texture are set to 0 because their sampling radii would be infinite at this
    // scale and the render would be refused before the feather could be checked.
    const Settings s = nestrel(1, {{"nestrel_feather", 0}, {"nestrel_defringe", 0}, {"nestrel_texture", 0},
                                   {"nestrel_diagnostic", 1}});
    const Image out = run(source, s, {nullptr, nullptr, 0.0, 1e200});
    // In floating point 0 times infinity is NaN, which would spread through the matte. Seeing the
    // plain clamped alpha proves that the zero amount wins.
    for (std::size_t i = 0; i < out.pixels.size(); ++i)
        ASSERT_EQ(out.pixels[i].r, std::clamp(source.pixels[i].a, 0.0f, 1.0f)) << i;
}

// ---------------------------------------------------------------- edges and views

TEST(NestrelViews, EdgeBandIsOneAtHalfCoverageAndViewsAreOpaque) {
    // Two pixels are changed to full and empty coverage and the rest keep 0.5, so one frame holds
    // both ends and the peak of the band.
    Image half(8, 6, kelvra::Pixel{0.3f, 0.6f, 0.2f, 0.5f});
    half.pixels[0].a = 1.0f;
    half.pixels[1].a = 0.0f;
    // Without this switch, feathering could mix the two special pixels with their neighbours and
    // move them off 0 and 1.
    const Settings s = nestrel(1, {{"nestrel_edges_enable", 0}, {"nestrel_diagnostic", 2}});
    const Image band = run(half, s);
    EXPECT_EQ(band.pixels[0].r, 0.0f);
    EXPECT_EQ(band.pixels[1].r, 0.0f);
    for (std::size_t i = 2; i < band.pixels.size(); ++i) EXPECT_EQ(band.pixels[i].r, 1.0f) << i;
    const Image mask = discMask(8, 6);
    // The opaque check uses a textured source and a soft mask, so the view's alpha of 1 cannot
    // simply be copied from an input.
    for (int view : {1, 2})
        for (const kelvra::Pixel& p : run(textured(8, 6), nestrel(1, {{"nestrel_diagnostic", view}}), {&mask}).pixels)
            ASSERT_EQ(p.a, 1.0f);
}

TEST(NestrelViews, FullAndEmptyCoverageAreNotTreatedAtTheEdge) {
    // Opaque and empty pixels (edge band 0): despill, wrap and defringe
    // change nothing there.
    Image source(10, 6, kelvra::Pixel{0.2f, 0.9f, 0.3f, 1.0f});
    // The right half becomes empty, which puts a hard border between columns 4 and 5.
    for (int y = 0; y < 6; ++y)
        for (int x = 5; x < 10; ++x) source.pixels[at(source, x, y)].a = 0.0f;
    const Image plate = plateImage(10, 6);
    // Feather is 0 in both settings, as a feathered border would have partial coverage and the
    // edge treatments would rightly act on it. Texture is off so that the pattern plays no part.
    const Settings quiet = nestrel(1, {{"nestrel_feather", 0}, {"nestrel_despill", 0}, {"nestrel_wrap", 0},
                                       {"nestrel_defringe", 0}, {"nestrel_texture", 0}});
    const Settings strong = nestrel(1, {{"nestrel_feather", 0}, {"nestrel_despill", 1}, {"nestrel_wrap", 1},
                                        {"nestrel_defringe", 1}, {"nestrel_texture", 0}});
    // The plate is connected because wrap takes its light from the background; without one its
    // strength could not matter.
    EXPECT_TRUE(samePixels(run(source, quiet, {nullptr, &plate}), run(source, strong, {nullptr, &plate})));
}

TEST(NestrelViews, NoBackgroundKeepsCoverageAsAlpha) {
    const Image source = textured(12, 8);
    Image withEmpty = source;
    // One pixel is emptied so that the frame surely holds a case of coverage 0.
    withEmpty.pixels[5].a = 0.0f;
    for (int algorithm : {0, 1}) {
        const Image out = run(withEmpty, nestrel(algorithm, {{"nestrel_feather", 0}}));
        // Empty coverage must clear the colour as well, so the source's colour at this pixel may
        // not remain behind an alpha of 0.
        EXPECT_EQ(out.pixels[5].r, 0.0f);
        EXPECT_EQ(out.pixels[5].g, 0.0f);
        EXPECT_EQ(out.pixels[5].b, 0.0f);
        EXPECT_EQ(out.pixels[5].a, 0.0f);
        for (std::size_t i = 0; i < out.pixels.size(); ++i)
            if (i != 5) {
                // The other pixels keep their own clamped alpha, so with feather 0 the default
                // choke does not alter the coverage.
                ASSERT_EQ(out.pixels[i].a, std::clamp(withEmpty.pixels[i].a, 0.0f, 1.0f)) << i;
            }
    }
}

TEST(NestrelViews, ViewIsIgnoredInOrvanta01) {
    const Image source = textured(12, 8);
    const Image mask = discMask(12, 8);
    const Image plate = plateImage(12, 8);
    // Mask and plate are both connected, so a view that was honoured by mistake would differ
    // clearly from the composite.
    const Image result = run(source, nestrel(0), {&mask, &plate});
    for (int view : {1, 2, 3})
        EXPECT_TRUE(samePixels(run(source, nestrel(0, {{"nestrel_diagnostic", view}}), {&mask, &plate}), result));
    // Refined 0.2's "Corrected foreground" is the treated colour before the
    // composite, alpha c.
    const Image corrected = run(source, nestrel(1, {{"nestrel_diagnostic", 3}}), {&mask, &plate});
    // Guards against a view 3 that merely returns the finished composite in algorithm 1.
    EXPECT_FALSE(samePixels(corrected, run(source, nestrel(1), {&mask, &plate})));
}

TEST(NestrelSwitches, AllOffStillAppliesExposureSaturationAndDetailOnTheUnrefinedMatte) {
    const Image source = textured(12, 8);
    const Image plate = plateImage(12, 8);
    // All three group switches are off, and an exposure of 1 stop is set so that something
    // measurable remains: 2^1 = 2.
    const Settings off = nestrel(1, {{"nestrel_edges_enable", 0}, {"nestrel_match_enable", 0},
                                     {"nestrel_texture_enable", 0}, {"nestrel_exposure", 1}});
    const Image out = run(source, off);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const kelvra::Pixel& s = source.pixels[i];
        ASSERT_EQ(out.pixels[i].a, std::clamp(s.a, 0.0f, 1.0f)) << i;
        // Colour doubles and alpha stays. This also requires the default saturation and detail
        // amounts to leave the colour alone.
        ASSERT_NEAR(out.pixels[i].r, 2.0f * s.r, 1e-5f) << i;
        ASSERT_NEAR(out.pixels[i].g, 2.0f * s.g, 1e-5f) << i;
        ASSERT_NEAR(out.pixels[i].b, 2.0f * s.b, 1e-5f) << i;
    }
    Settings more = off;
    // Saturation 0 must pull the channels together, which shows that it works outside the three
    // switches.
    more.values["nestrel_saturation"] = 0.0;
    const Image grey = run(source, more);
    EXPECT_NEAR(grey.pixels[3].r, grey.pixels[3].g, 1e-5f);
    // Sharpness alone is added to the grey version, so a difference can come from nowhere else.
    more.values["nestrel_sharpness"] = 1.0;
    EXPECT_FALSE(samePixels(run(source, more), grey));
    // Off switches ignore the amounts they guard.
    Settings loud = off;
    // These amounts belong to the groups switched off above. Each is turned up at once, so a
    // single one that leaks through is enough to fail.
    for (const char* row : {"nestrel_despill", "nestrel_wrap", "nestrel_texture", "nestrel_defringe", "nestrel_match"})
        loud.values[row] = 1.0;
    loud.values["nestrel_feather"] = 6.0;
    loud.values["nestrel_choke"] = 3.0;
    // The plate is connected in both renders, since wrap and matching would have nothing to work
    // with otherwise.
    EXPECT_TRUE(samePixels(run(source, loud, {nullptr, &plate}), run(source, off, {nullptr, &plate})));
}

// ---------------------------------------------------------------- matching

TEST(NestrelMatch, ForegroundBelowTheWeightThresholdGetsNoCorrection) {
    // 24 x 12 pixels, grid step 1: 288 samples. Alpha 3e-9 sums to 8.6e-7
    // (no match); 5e-9 to 1.4e-6 (matched). "Corrected foreground" shows
    // the foreground colour that the composite would all but hide.
    const Image plate = plateImage(24, 12);
    for (float alpha : {3e-9f, 5e-9f}) {
        Image source = textured(24, 12);
        for (kelvra::Pixel& p : source.pixels) p.a = alpha;
        // Edge refinement is off so that the tiny alpha reaches the matching sums unchanged, and
        // texture is off so that only the correction can separate the two renders.
        const Settings on = nestrel(1, {{"nestrel_edges_enable", 0}, {"nestrel_texture", 0}, {"nestrel_match", 1},
                                        {"nestrel_diagnostic", 3}});
        Settings off = on;
        off.values["nestrel_match"] = 0.0;
        const bool same = samePixels(run(source, on, {nullptr, &plate}), run(source, off, {nullptr, &plate}));
        // The value 4e-9 merely tells the two test alphas apart: 3e-9 must give the same image
        // with and without matching, 5e-9 must not.
        EXPECT_EQ(same, alpha < 4e-9f) << alpha;
    }
}

TEST(NestrelMatch, ColourAndExposureSwitchesSplitTheGain) {
    const Image source = textured(24, 12);
    const Image plate = plateImage(24, 12);
    // The corrected foreground is shown so that the gain can be compared without the plate mixed
    // in.
    const Settings base = nestrel(1, {{"nestrel_match", 1}, {"nestrel_texture", 0}, {"nestrel_diagnostic", 3}});
    const Image both = run(source, base, {nullptr, &plate});
    Settings s = base;
    // The settings are taken away step by step from the same copy: first colour, then also
    // exposure and contrast.
    s.values["nestrel_match_color"] = 0;
    const Image exposureOnly = run(source, s, {nullptr, &plate});
    s.values["nestrel_match_exposure"] = 0;
    s.values["nestrel_match_contrast"] = 0;
    const Image neither = run(source, s, {nullptr, &plate});
    Settings none = base;
    none.values["nestrel_match_enable"] = 0;
    EXPECT_FALSE(samePixels(both, exposureOnly));
    // With its three parts off, matching must be bit for bit the same as the group switch being
    // off.
    EXPECT_TRUE(samePixels(neither, run(source, none, {nullptr, &plate})));
}

// ---------------------------------------------------------------- texture and geometry

TEST(NestrelTexture, PatternFollowsTheWholeFrame) {
    const Image source = textured(16, 10);
    for (int algorithm : {0, 1}) {
        SCOPED_TRACE(algorithm);
        const Settings s = nestrel(algorithm, {{"nestrel_texture", 0.15}});
        // The times 5.0 and 5.9 belong to the same whole frame, 5, so the pattern must not move
        // between them; 6.0 starts the next one.
        const Image five = run(source, s, {nullptr, nullptr, 5.0});
        EXPECT_TRUE(samePixels(five, run(source, s, {nullptr, nullptr, 5.9})));
        EXPECT_FALSE(samePixels(five, run(source, s, {nullptr, nullptr, 6.0})));
        // With the amount at 0 the time must have no influence, so the change above comes from the
        // texture pattern.
        const Settings none = nestrel(algorithm, {{"nestrel_texture", 0}});
        EXPECT_TRUE(samePixels(run(source, none, {nullptr, nullptr, 5.0}), run(source, none, {nullptr, nullptr, 6.0})));
    }
}

TEST(NestrelGeometry, InfiniteSamplingRadiiAreRefusedOnlyWhenUsed) {
    const Image source = textured(10, 8);
    // The square of 1e200 exceeds the range of a double, so a scale formed from the product of
    // both axes is infinite.
    const Inputs huge{nullptr, nullptr, 0.0, 1e200};
    // Defaults: defringe 0.45 and texture 0.01 are both active.
    for (int algorithm : {0, 1})
        expectThrows<std::invalid_argument>([&] { run(source, nestrel(algorithm), huge); }, kGeometry);
    // Here texture is off and defringe stays active, so the refusal comes from the defringe
    // radius. The next line swaps the two.
    expectThrows<std::invalid_argument>([&] { run(source, nestrel(1, {{"nestrel_texture", 0}}), huge); }, kGeometry);
    expectThrows<std::invalid_argument>([&] { run(source, nestrel(1, {{"nestrel_defringe", 0}}), huge); }, kGeometry);
    // In algorithm 0 texture alone causes the refusal. The list below renders that model with
    // texture 0 while defringe keeps its default.
    expectThrows<std::invalid_argument>([&] { run(source, nestrel(0, {{"nestrel_defringe", 0}}), huge); }, kGeometry);
    // Both off, or their switches off: it renders.
    for (const Settings& s : {nestrel(1, {{"nestrel_texture", 0}, {"nestrel_defringe", 0}}),
                              nestrel(0, {{"nestrel_texture", 0}}),
                              nestrel(1, {{"nestrel_edges_enable", 0}, {"nestrel_texture_enable", 0}})}) {
        const Image out = run(source, s, huge);
        EXPECT_EQ(out.width, 10);
        // The same settings also go through render, which must accept the scale and produce finite
        // values.
        Request request = testing::requestFor(source);
        request.renderScaleX = request.renderScaleY = 1e200;
        for (const kelvra::Pixel& p : render(Nestrel, request, s).pixels) ASSERT_TRUE(std::isfinite(p.r));
    }
}

TEST(NestrelSettings, HostileValuesAreRefusedByRenderAndNeverCrashDirectCalls) {
    const Image source = textured(9, 7);
    const Image mask = discMask(9, 7);
    const Image plate = plateImage(9, 7);
    // The names come from the product's own parameter list, so a new nestrel_ setting is covered
    // without a change here.
    for (const ParamDef& def : spec(Nestrel).params) {
        // Other parameters in the list are skipped; algorithm and mask_channel are kept although
        // they lack the prefix, because the renderer reads them.
        if (def.name.rfind("nestrel_", 0) != 0 && def.name != "algorithm" && def.name != "mask_channel") continue;
        for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
            SCOPED_TRACE(def.name + " " + std::to_string(v));
            const Settings s = nestrel(1, {{def.name, v}});
            Request request = testing::requestFor(source);
            request.mask = &mask;
            request.background = &plate;
            // render must refuse a NaN, infinite or huge value for each of these settings.
            EXPECT_THROW(render(Nestrel, request, s), std::invalid_argument);
            // A direct call has two permitted outcomes: an image of the source's size, or the
            // geometry refusal. The message is compared, so another invalid_argument fails the
            // test, and an exception of another type escapes the catch and fails it too.
            try {
                const Image out = run(source, s, {&mask, &plate});
                EXPECT_EQ(out.width, source.width);
                EXPECT_EQ(out.height, source.height);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), kGeometry);
            }
        }
    }
}

// ---------------------------------------------------------------- cancellation and bits

std::vector<Settings> nestrelCases() {
    // The cases cover both models, a refined matte with choke and feather, and a view with edges
    // off, so that polls in different stages are reached.
    return {nestrel(0), nestrel(1), nestrel(1, {{"nestrel_choke", 2}, {"nestrel_feather", 1.5}}),
            nestrel(1, {{"nestrel_diagnostic", 3}, {"nestrel_edges_enable", 0}})};
}

TEST(NestrelCancel, EveryPollCancels) {
    const Image source = textured(10, 7);
    const Image mask = discMask(10, 7);
    const Image plate = plateImage(10, 7);
    const std::vector<Settings> cases = nestrelCases();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        testing::PollCounter never;
        // The time is fixed at 3, and both the counting run and the cancelled runs use this same
        // request, so the number of polls can be compared.
        Request request = testing::requestFor(source, 3.0);
        request.mask = &mask;
        request.background = &plate;
        request.cancel = never.callback();
        finishingRender(Nestrel, request, cases[c]);
        // A count of 0 would leave the loop below empty and the test without effect.
        ASSERT_GT(never.polls, 0);
        for (int n = 1; n <= never.polls; ++n) {
            testing::PollCounter counter;
            counter.from = n;
            request.cancel = counter.callback();
            // Stopping at poll n must raise Cancelled even when n is the last poll, so an image
            // may not be returned after the final answer.
            EXPECT_THROW(finishingRender(Nestrel, request, cases[c]), Cancelled) << "poll " << n;
            // No further poll may follow the one that cancelled.
            EXPECT_EQ(counter.polls, n);
        }
    }
}

// Golden bits of small frames from the first straightforward renderer
// (x86-64 Release, glibc's libm, no contraction); another C library may
// round exp, exp2 or log2 differently in the last place: re-take them there.
TEST(NestrelBits, SmallFramesKeepTheirHashes) {
    struct Case {
        const char* what;
        Settings settings;
        bool mask;
        bool background;
        double scale;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"0.1 defaults, no inputs", nestrel(0), false, false, 1.0, 0x66a8907fe1e879c4ull},
        {"0.1 defaults, mask and background", nestrel(0), true, true, 1.0, 0xaa440891947a79beull},
        {"0.2 defaults, no inputs", nestrel(1), false, false, 1.0, 0x3d95bcba928f6b5cull},
        {"0.2 defaults, mask and background", nestrel(1), true, true, 1.0, 0xb241e42770a27fdbull},
        {"0.2 expand, wide feather, blue spill, sharpness, half scale",
         nestrel(1, {{"nestrel_choke", -3}, {"nestrel_feather", 2.6}, {"nestrel_spill_color", 1},
                     {"nestrel_sharpness", 0.5}, {"nestrel_local_contrast", -0.4}, {"nestrel_texture", 0.1},
                     {"nestrel_texture_scale", 2.5}, {"nestrel_defringe", 1}, {"nestrel_defringe_radius", 5}}),
         true, true, 0.5, 0x009df5e466dcaf49ull},
        {"0.2 connected luminance mask, contraction, corrected foreground",
         nestrel(1, {{"nestrel_matte", 1}, {"mask_channel", 1}, {"nestrel_choke", 1}, {"nestrel_diagnostic", 3},
                     {"nestrel_match", 1}, {"nestrel_match_contrast", 1}}),
         true, true, 1.0, 0x2e7800dce611413bull},
    };
    // The mask has the source's size but the plate is 31 x 12, so the hashes also cover a
    // background that has to be fitted to a different frame.
    const Image source = textured(23, 17);
    const Image mask = discMask(23, 17);
    const Image plate = plateImage(31, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image out =
            run(source, c.settings, {c.mask ? &mask : nullptr, c.background ? &plate : nullptr, 7.0, c.scale});
        const std::uint64_t got = testing::frameHash(out);
        // On a mismatch the new hash is printed in the form of the literals above, so it can be
        // copied once a change of bits is known to be intended.
        if (got != c.expected) std::printf("%s: 0x%016llxull\n", c.what, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(NestrelDispatch, ModelByRoundedAlgorithm) {
    const Image source = textured(13, 9);
    const Settings base = nestrel(1);
    const Image refined = run(source, base);
    Settings s = base;
    s.values["algorithm"] = 0;
    const Image orvanta = run(source, s);
    // The models must differ for this source, or the comparisons below could not tell which one
    // ran.
    ASSERT_FALSE(samePixels(refined, orvanta));
    // Both values round to 0 without being 0, so the choice must be made on the rounded number.
    for (double a : {0.4, -0.49}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(run(source, s), orvanta)) << a;
    }
    // Besides 1 itself, numbers without a model and NaN must give algorithm 1 when the renderer is
    // called directly.
    for (double a : {1.0, 5.0, 2.0, kNaN}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(run(source, s), refined)) << a;
    }
    // A missing entry is treated like an unknown number and gives algorithm 1.
    s.values.erase("algorithm");
    EXPECT_TRUE(samePixels(run(source, s), refined));
}

}  // namespace
}  // namespace orvanta
