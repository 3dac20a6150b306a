/*
 * Tests the three Brasque fire models: Orvanta, Refined and Production. Most tests build a source
 * image and a request, take settings from fireSettings, render through renderFire and compare
 * whole frames exactly. Others call the flicker, lobe, colour and grid functions directly and
 * check them against values worked out by hand. The last test compares each model with the plain
 * passes of the reference header. No state is shared between tests, but frames here are bit-exact,
 * so a change in rounding counts as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "brasque_reference.hpp"
#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "products/optical/optical.hpp"

namespace orvanta {
namespace {

using testing::attempt;
using testing::Fire;
using testing::fireName;
using testing::kFires;
using testing::Kind;
using testing::opticalSettings;
using testing::renderFire;

// Serves as a bad strength, preset and frame time.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The algorithm is written after the overrides, so f decides the model even if the overrides
// contain that key.
Settings fireSettings(Fire f, const std::map<std::string, double>& overrides = {}) {
    Settings s = opticalSettings(Brasque, overrides);
    s.values["algorithm"] = testing::fireAlgorithm(f);
    return s;
}

// ------------------------------------------------------------------ pinned frames

// Taken from the first straightforward code; faster code must keep them.
TEST(BrasqueFrames, PinnedHashes) {
    // Neither side is a multiple of 8 (37 = 4 * 8 + 5, 23 = 2 * 8 + 7), so the frame ends inside a
    // grid cell both ways.
    const Image source = testing::mixedSource(37, 23);
    struct Case {
        Fire fire;
        double time;
        double scale;
        std::uint64_t hash;
    };
    // Besides a plain frame, the cases take a negative time, a very late one and a production
    // frame at half scale, where the grid is sized differently.
    const std::vector<Case> cases = {
        {Fire::Orvanta, 30.0, 1.0, 14661318399417918397ull},
        {Fire::Refined, 30.0, 1.0, 13493599616526626289ull},
        {Fire::Production, 30.0, 1.0, 3973969786116055279ull},
        {Fire::Orvanta, -1234.5, 1.0, 17986503184459786290ull},
        {Fire::Refined, 987654.0, 1.0, 11632417649798983659ull},
        {Fire::Production, 987654.0, 0.5, 3600088491836147079ull},
    };
    for (const Case& c : cases) {
        Request r = testing::requestFor(source, c.time);
        // Only the stated scale changes. The source keeps its 37 x 23 pixels.
        r.renderScaleX = c.scale;
        r.renderScaleY = c.scale;
        const Image out = renderFire(c.fire, r, fireSettings(c.fire));
        // A regrouped sum can round differently and change the hash, even when the picture looks
        // the same. EXPECT lets the remaining cases run, so one failure shows which models and
        // times are affected.
        EXPECT_EQ(testing::fnv1a(out), c.hash) << fireName(c.fire) << " at " << c.time;
    }
}

TEST(BrasqueFrames, SameFrameTwiceAndSeedChangesIt) {
    const Image source = testing::mixedSource(37, 23);
    const Request r = testing::requestFor(source);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const Image a = renderFire(f, r, fireSettings(f));
        // A second render with equal input must match bit for bit, so nothing may carry over from
        // one call to the next.
        EXPECT_TRUE(testing::samePixels(a, renderFire(f, r, fireSettings(f))));
        // The seed default in the reference passes is 11, and the next integer must already give
        // another frame.
        EXPECT_FALSE(testing::samePixels(a, renderFire(f, r, fireSettings(f, {{"brasque_seed", 12}}))));
        EXPECT_FALSE(testing::samePixels(a, source));
    }
}

// ------------------------------------------------------------------ the shared frame

TEST(BrasqueFrames, StrengthZeroReturnsTheSourceEvenWithABadPreset) {
    const Image source = testing::mixedSource(37, 23);
    const Request r = testing::requestFor(source);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        // Preset 7 is outside the table and would throw if it were looked up before the strength
        // was tested.
        const Settings s = fireSettings(f, {{"brasque_strength", 0}, {"brasque_preset", 7}});
        EXPECT_TRUE(testing::samePixels(renderFire(f, r, s), source));
        // The same rule through the family's general entry point, which gets the model from the
        // settings.
        EXPECT_TRUE(testing::samePixels(opticalRender(Brasque, r, s), source));
        // Even before the clock is checked.
        const Request badClock = testing::requestFor(source, kNaN, 0);
        // With a NaN time and frame rate 0, any use of the clock before the early exit would show
        // up here.
        EXPECT_TRUE(testing::samePixels(renderFire(f, badClock, s), source));
        // A NaN strength is not 0.
        const Image nan = renderFire(f, r, fireSettings(f, {{"brasque_strength", kNaN}}));
        // NaN == 0.0 is false, so the full pass runs and NaN reaches the gain.
        EXPECT_FALSE(testing::samePixels(nan, source));
    }
}

TEST(BrasqueFrames, PresetsOutsideTheTableThrow) {
    const Image source = testing::mixedSource(9, 5);
    const Request r = testing::requestFor(source);
    for (Fire f : kFires) {
        // Each value catches a different shortcut. 3.5 and -0.5 round away from zero to 4 and -1.
        // 4294967296 is 2 to the power 32 and would turn into the valid preset 0 if cut to 32
        // bits. NaN, 1e300 and infinity have no usable integer at all.
        for (double p : {4.0, -1.0, 4294967296.0, kNaN, 3.5, -0.5, 1e300, -std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(std::string(fireName(f)) + " preset " + std::to_string(p));
            const testing::Outcome o = attempt([&] { return renderFire(f, r, fireSettings(f, {{"brasque_preset", p}})); });
            EXPECT_EQ(o.kind, Kind::OutOfRange);
            // The text is compared in full, so a different bounds check with its own wording would
            // fail here.
            EXPECT_EQ(o.message, "array::at");
        }
        // The accepted side of the same rounding: 3.49 becomes 3 and -0.49 becomes 0.
        for (double p : {0.0, 3.0, 3.49, -0.49}) {
            EXPECT_EQ(attempt([&] { return renderFire(f, r, fireSettings(f, {{"brasque_preset", p}})); }).kind,
                      Kind::Image);
        }
    }
}

TEST(BrasqueFrames, TransparentClearedAlphaKeptBlackStaysBlack) {
    const Image source = testing::mixedSource(37, 23);
    const Request r = testing::requestFor(source);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        // A low texture makes the lift large, which is the term that could tint black pixels if it
        // did not scale with luma.
        const Image out = renderFire(f, r, fireSettings(f, {{"brasque_texture", 0.2}}));
        // ASSERT rather than EXPECT, because the loop below indexes the output with the source's
        // pixel count.
        ASSERT_EQ(out.width, source.width);
        ASSERT_EQ(out.height, source.height);
        int lit = 0;
        for (std::size_t i = 0; i < source.pixels.size(); ++i) {
            const kelvra::Pixel& s = source.pixels[i];
            const kelvra::Pixel& o = out.pixels[i];
            EXPECT_EQ(o.a, s.a);
            if (s.a <= 0.0f) {
                // The expected pixel takes its alpha from the source, so clearing alpha along with
                // the colour would fail.
                EXPECT_TRUE(testing::samePixel(o, kelvra::Pixel{0.0f, 0.0f, 0.0f, s.a})) << i;
            } else if (s.r == 0.0f && s.g == 0.0f && s.b == 0.0f) {
                EXPECT_TRUE(testing::samePixel(o, s)) << i;
            } else {
                // Only red is counted, and only a strict increase.
                lit += o.r > s.r ? 1 : 0;
            }
        }
        // The frame has 37 * 23 = 851 pixels, so nearly half of them must get brighter. This stops
        // a pass that leaves the image alone from satisfying the checks above.
        EXPECT_GT(lit, 400);
    }
}

// ------------------------------------------------------------------ flicker, lobes, colour

TEST(BrasqueFlicker, QuietPresetDoesNotFlicker) {
    // Preset 1 is the fireplace, the one whose temperature of 2150 is used in the colour tests.
    const optical::FireProfile& fireplace = optical::fireProfile(1);
    for (bool production : {false, true}) {
        for (double t : {0.0, 1.5, -77.25, 30000.0}) {
            // With activity and flares at 0 the flicker must be exactly 1, not merely close, at
            // zero, fractional, negative and late times. Later tests rely on it to drop F from
            // their formulas.
            EXPECT_EQ(optical::fireFlicker(fireplace, t, 1.0 / 24.0, 11, 0.0, 0.0, production), 1.0);
        }
    }
    // Activity makes it move.
    EXPECT_NE(optical::fireFlicker(fireplace, 1.5, 1.0 / 24.0, 11, 0.65, 0.2, false),
              optical::fireFlicker(fireplace, 2.5, 1.0 / 24.0, 11, 0.65, 0.2, false));
    // The activity is passed to flameLobes both in the settings and as its own argument, so both
    // are set to 0.
    const Settings quiet = opticalSettings(Brasque, {{"brasque_activity", 0}, {"brasque_flares", 0}});
    for (bool production : {false, true}) {
        const auto lobes = optical::flameLobes(fireplace, production, 11, 3.0, 1.0 / 24.0, 1.0, 0.0, quiet,
                                               16.0 / 9.0, 1.0, 0.0);
        // Exact equality again: at a time other than 0, no lobe may gain or lose weight when the
        // fire is quiet.
        for (const optical::FlameLobe& lobe : lobes) EXPECT_EQ(lobe.weight, 0.2);
    }
}

TEST(BrasqueFlicker, FireplaceColour) {
    // Fireplace, warmth 0.65, F = 1, middle lobe without surge.
    const double t = ((0.5 - 0.65) * 700.0 + 2150.0 - 1400.0) / 1800.0;
    // By hand: -105 + 2150 - 1400 = 645, and 645 / 1800 = 0.358333.
    EXPECT_NEAR(t, 0.358333333, 1e-9);
    const kelvra::Pixel c = optical::flameColor(t);
    // The expected channels are written to five decimals, and the tolerance is half a unit of the
    // last one.
    EXPECT_NEAR(c.r, 0.73945, 5e-6);
    EXPECT_NEAR(c.g, 0.37631, 5e-6);
    EXPECT_NEAR(c.b, 0.09214, 5e-6);
    EXPECT_EQ(c.a, 1.0f);
    // The middle lobe of a quiet fireplace has that colour whatever its surge.
    const Settings quiet = opticalSettings(Brasque, {{"brasque_activity", 0}});
    const auto lobes =
        optical::flameLobes(optical::fireProfile(1), false, 11, 3.0, 1.0 / 24.0, 1.0, 0.0, quiet, 1.5, 0.6, 0.8);
    // Compared exactly, so flameLobes must reach the same colour bits from the settings as the
    // formula at the top of this test.
    EXPECT_TRUE(testing::samePixel(lobes[2].color, c));
    // Warmth 1 is redder.
    const Settings warm = opticalSettings(Brasque, {{"brasque_activity", 0}, {"brasque_warmth", 1}});
    const auto warmLobes =
        optical::flameLobes(optical::fireProfile(1), false, 11, 3.0, 1.0 / 24.0, 1.0, 0.0, warm, 1.5, 0.6, 0.8);
    // Warmth 1 gives -350 + 2150 - 1400 = 400, a lower point on the colour scale than 645.
    EXPECT_TRUE(testing::samePixel(warmLobes[2].color, optical::flameColor(400.0 / 1800.0)));
    // Redder is measured as less green for each unit of red, which doesn't depend on overall
    // brightness.
    EXPECT_LT(warmLobes[2].color.g / warmLobes[2].color.r, c.g / c.r);
}

TEST(BrasqueFlicker, OrvantaFrameColourIsTheFireplaceColour) {
    // A quiet grey frame without lift or restraint: each channel gains in
    // proportion to the frame's light colour.
    const Image source(16, 9, kelvra::Pixel{0.5f, 0.5f, 0.5f, 1.0f});
    const Request r = testing::requestFor(source);
    // These four values reduce the pass to source + gain * colour * source: F is 1, the lift is 0
    // and the highlight divisor is 1.
    const Settings s = fireSettings(Fire::Orvanta, {{"brasque_activity", 0},
                                                    {"brasque_flares", 0},
                                                    {"brasque_texture", 1},
                                                    {"brasque_highlight_protect", 0}});
    const Image out = renderFire(Fire::Orvanta, r, s);
    const kelvra::Pixel c = optical::flameColor(645.0 / 1800.0);
    // Column 8, row 4, next to the middle of the 16 x 9 frame.
    const kelvra::Pixel& p = out.pixels[4 * 16 + 8];
    // All channels start at 0.5 and share one gain, so dividing two increases cancels it and
    // leaves the ratio of the light colours.
    const double gr = p.r - 0.5, gg = p.g - 0.5, gb = p.b - 0.5;
    // The tolerance allows for digits lost when 0.5 is subtracted from a float result.
    EXPECT_NEAR(gg / gr, static_cast<double>(c.g) / c.r, 2e-5);
    EXPECT_NEAR(gb / gr, static_cast<double>(c.b) / c.r, 2e-5);
}

// ------------------------------------------------------------------ light grid

TEST(BrasqueGrid, Sizes) {
    // One pixel is enough because the frame size goes to brasqueGrid as separate arguments. The
    // 20,000 pixel cases need no such image.
    const Image tiny(1, 1, kelvra::Pixel{0.1f, 0.1f, 0.1f, 1.0f});
    struct Case {
        const char* what;
        int width;
        int height;
        double scaleX;
        double scaleY;
        double pixelAspect;
        bool production;
        int cols;
        int rows;
    };
    // A cell covers 8 pixels and a partial cell counts in full: 540 / 8 = 67.5 gives 68 rows.
    // Production first divides by the render scale and multiplies the width by the pixel aspect,
    // so 960 at scale 0.5 counts as 1920 and gives 240 columns. It also caps the grid at 2048 x
    // 512, where 20,000 pixels would need 2500 cells, and keeps at least one cell.
    const std::vector<Case> cases = {
        {"Refined 1920 x 1080", 1920, 1080, 1, 1, 1, false, 240, 135},
        {"Refined ignores the scale", 960, 540, 0.5, 0.5, 1, false, 120, 68},
        {"Refined 1 x 1", 1, 1, 1, 1, 1, false, 1, 1},
        {"Refined 17 x 9", 17, 9, 1, 1, 1, false, 3, 2},
        {"Production 1920 x 1080", 1920, 1080, 1, 1, 1, true, 240, 135},
        {"Production at scale 0.5", 960, 540, 0.5, 0.5, 1, true, 240, 135},
        {"Production pixel aspect 2", 960, 540, 1, 1, 2, true, 240, 68},
        {"Production 20,000 wide", 20000, 10, 1, 1, 1, true, 2048, 2},
        {"Production tall", 10, 20000, 1, 1, 1, true, 2, 512},
        {"Production at least one cell", 1, 1, 1, 1, 1e-6, true, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = testing::requestFor(tiny);
        r.renderScaleX = c.scaleX;
        r.renderScaleY = c.scaleY;
        r.pixelAspect = c.pixelAspect;
        const optical::GridSize g = optical::brasqueGrid(r, c.width, c.height, c.production);
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.rows, c.rows);
    }
}

// ------------------------------------------------------------------ time

TEST(BrasqueTime, ShutterOnlyInProduction) {
    const Image source = testing::mixedSource(37, 23);
    const Request r = testing::requestFor(source, 31.0);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const Image open = renderFire(f, r, fireSettings(f, {{"brasque_shutter", 1}}));
        const Image closed = renderFire(f, r, fireSettings(f, {{"brasque_shutter", 0}}));
        // The two frames must match for Orvanta and Refined and must differ for Production, so one
        // line checks both sides.
        EXPECT_EQ(testing::samePixels(open, closed), f != Fire::Production);
    }
    // A closed shutter samples one instant: the frame rate no longer matters.
    Request slow = r;
    // Time is counted in frames: 15.5 frames at 12 a second is the same instant as 31 at 24, about
    // 1.29 seconds. Only the length of a frame differs, and shutter 0 multiplies that away.
    slow.frameRate = 12.0;
    slow.time = 31.0 / 2.0;
    const Settings closed = fireSettings(Fire::Production, {{"brasque_shutter", 0}});
    EXPECT_TRUE(testing::samePixels(renderFire(Fire::Production, r, closed), renderFire(Fire::Production, slow, closed)));
}

TEST(BrasqueTime, OffsetEqualsALaterFrame) {
    const Image source = testing::mixedSource(37, 23);
    for (Fire f : kFires) {
        // The offset is in seconds, and a second is 24 frames here. Frame 48 with offset 5 is 2 +
        // 5 = 7 seconds, the same as frame 168. The values land on whole seconds, so both routes
        // reach exactly the same double; -2 lands on time 0.
        for (double k : {5.0, -2.0, 1800.0}) {
            SCOPED_TRACE(std::string(fireName(f)) + " offset " + std::to_string(k));
            const Image offset = renderFire(f, testing::requestFor(source, 48.0), fireSettings(f, {{"brasque_offset", k}}));
            const Image later = renderFire(f, testing::requestFor(source, 48.0 + 24.0 * k), fireSettings(f));
            EXPECT_TRUE(testing::samePixels(offset, later));
        }
    }
}

TEST(BrasqueTime, SecondsComeBeforeTheAspect) {
    // A shape of 1:20000 is outside the supported range, so this source fails the aspect check by
    // itself.
    const Image column(1, 20000, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const testing::Outcome overflow =
            attempt([&] { return renderFire(f, testing::requestFor(column, 1e308, 1e-10), fireSettings(f)); });
        EXPECT_EQ(overflow.kind, Kind::Invalid);
        EXPECT_EQ(overflow.message, "Optical time overflow");
        // With a normal clock the same column gets as far as the aspect error, which proves that
        // the shape was at fault in the first call too.
        const testing::Outcome range = attempt([&] { return renderFire(f, testing::requestFor(column), fireSettings(f)); });
        EXPECT_EQ(range.kind, Kind::Invalid);
        EXPECT_EQ(range.message, "Optical frame aspect exceeds supported 1:10000 to 10000:1 range");
    }
}

// ------------------------------------------------------------------ settings each model ignores

TEST(BrasqueSettings, IgnoredWithoutANormalMap) {
    // The request has no normal map, so strength and wrap have nothing to act on in any model.
    const Image source = testing::mixedSource(37, 23);
    const Request r = testing::requestFor(source);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const Image base = renderFire(f, r, fireSettings(f));
        EXPECT_TRUE(testing::samePixels(
            base, renderFire(f, r, fireSettings(f, {{"brasque_normal_strength", 0.2}, {"brasque_wrap", 0.7}}))));
        // Orvanta's source has a position in the plane only. The lobes of the other two models
        // carry a depth that enters their falloff.
        const bool depthMatters = f != Fire::Orvanta;
        EXPECT_EQ(testing::samePixels(base, renderFire(f, r, fireSettings(f, {{"brasque_source_depth", 2.5}}))),
                  !depthMatters);
    }
}

TEST(BrasqueSettings, NormalMapShapesTheRefinedLight) {
    const Image source = testing::mixedSource(37, 23);
    // The map is smaller than the 37 x 23 frame and has one constant value, so the test doesn't
    // depend on how map pixels are matched to frame pixels.
    const Image normals(10, 6, kelvra::Pixel{0.9f, 0.5f, 0.6f, 1.0f});
    Request r = testing::requestFor(source);
    // The request holds a plain pointer, so the map must outlive each render that uses it.
    r.normals = &normals;
    const Image plain = renderFire(Fire::Refined, testing::requestFor(source), fireSettings(Fire::Refined));
    const Image shaded = renderFire(Fire::Refined, r, fireSettings(Fire::Refined));
    EXPECT_FALSE(testing::samePixels(plain, shaded));
    // Strength 0 switches it off; the first model never reads it.
    EXPECT_TRUE(testing::samePixels(plain, renderFire(Fire::Refined, r, fireSettings(Fire::Refined, {{"brasque_normal_strength", 0}}))));
    // The same request with a map changes nothing for Orvanta.
    EXPECT_TRUE(testing::samePixels(renderFire(Fire::Orvanta, r, fireSettings(Fire::Orvanta)),
                                    renderFire(Fire::Orvanta, testing::requestFor(source), fireSettings(Fire::Orvanta))));
}

TEST(BrasqueOrvanta, QuietLightIsConstantOverTime) {
    const Image source = testing::mixedSource(37, 23);
    // Both settings are needed: activity 0 stops the jitter and patches, and with flares 0 as well
    // the flicker stays at 1. Time then has no way into the light.
    const Settings quiet = fireSettings(Fire::Orvanta, {{"brasque_activity", 0}, {"brasque_flares", 0}});
    EXPECT_TRUE(testing::samePixels(renderFire(Fire::Orvanta, testing::requestFor(source, 3.0), quiet),
                                    renderFire(Fire::Orvanta, testing::requestFor(source, 3000.0), quiet)));
    // Dance 0 alone stops the jitter and the patches, not the flicker.
    const Settings still = fireSettings(Fire::Orvanta, {{"brasque_dance", 0}});
    // The flicker takes activity and flares but not dance, so the brightness still changes between
    // the two times.
    EXPECT_FALSE(testing::samePixels(renderFire(Fire::Orvanta, testing::requestFor(source, 3.0), still),
                                     renderFire(Fire::Orvanta, testing::requestFor(source, 3000.0), still)));
}

TEST(BrasqueOrvanta, PixelAtTheSourcePosition) {
    // Pixel (2, 1) of a 5 x 4 frame has its centre at (0.5, 0.375).
    const Image source(5, 4, kelvra::Pixel{0.25f, 0.5f, 0.125f, 1.0f});
    // Both centre coordinates, 2.5 / 5 and 1.5 / 4, are exact in binary, so the distance to the
    // source below is exactly 0.
    const Request r = testing::requestFor(source);
    const double size = 0.6;
    // Activity 0 also keeps the source from moving off the pixel centre. At distance 0 the falloff
    // is 1 and the angle drops out, so reach, flame scale and direction don't appear in the
    // expected value.
    const Settings s = fireSettings(Fire::Orvanta, {{"brasque_activity", 0},
                                                    {"brasque_flares", 0},
                                                    {"brasque_texture", 1},
                                                    {"brasque_highlight_protect", 0},
                                                    {"brasque_source_x", 0.5},
                                                    {"brasque_source_y", 0.375},
                                                    {"brasque_size", size}});
    const Image out = renderFire(Fire::Orvanta, r, s);
    // For size 0.6, d is 1.63 and c is 0.15 / 1.63 = 0.092. The curve then gives about 0.1605, and
    // strength 1.15 raises the light to about 0.1846.
    const double d = 0.8 * size + 1.15;
    const double c = 0.15 / d;
    const double light = (0.86 * (c * c) * (3.0 - 2.0 * c) + 0.14) * (1.15 * 1.0);
    const kelvra::Pixel color =
        optical::flameColor((2150.0 + (0.5 - 0.65) * 700.0 + 160.0 * (1.0 - 1.0) - 1400.0) / 1800.0);
    const kelvra::Pixel& p = out.pixels[1 * 5 + 2];
    // Exact equality works only because the expression is grouped as in the pass: light times
    // colour first, then times the source, with a single conversion to float at the end.
    EXPECT_EQ(p.r, static_cast<float>(0.25 + (light * color.r) * 0.25));
    EXPECT_EQ(p.g, static_cast<float>(0.5 + (light * color.g) * 0.5));
    EXPECT_EQ(p.b, static_cast<float>(0.125 + (light * color.b) * 0.125));
    EXPECT_EQ(p.a, 1.0f);
}

TEST(BrasqueOrvanta, IgnoresTheRefinedSettings) {
    const Image source = testing::mixedSource(37, 23);
    const Request r = testing::requestFor(source);
    const Image base = renderFire(Fire::Orvanta, r, fireSettings(Fire::Orvanta));
    // Each value is far from the default used in the reference passes, so a setting that was read
    // by mistake would be likely to show.
    const Image other = renderFire(Fire::Orvanta, r,
                                   fireSettings(Fire::Orvanta, {{"brasque_shutter", 0.1},
                                                                {"brasque_source_depth", 2.9},
                                                                {"brasque_normal_strength", 0},
                                                                {"brasque_wrap", 0.8}}));
    EXPECT_TRUE(testing::samePixels(base, other));
}

// The blocked passes against the plain per-pixel reference, on frames that
// cross several blocks and cells and end mid-cell.
TEST(BrasqueFrames, SameBitsAsThePlainPasses) {
    // Both sizes end mid-cell: 601 = 75 * 8 + 1 and 29 = 3 * 8 + 5 here, 13 = 8 + 5 and 70 = 8 * 8
    // + 6 for the tall one. The single leftover column is the tightest fit for a blocked loop.
    const Image wide = testing::mixedSource(601, 29);
    const Image tall = testing::mixedSource(13, 70);
    const Image normals(40, 9, kelvra::Pixel{0.8f, 0.35f, 0.7f, 0.9f});
    struct Case {
        // Points at the images above, which must outlive the list of cases.
        const Image* source;
        double scale;
        double pixelAspect;
        bool withNormals;
        std::map<std::string, double> overrides;
    };
    // The cases vary scale, pixel aspect, normals and light placement together. At scale 0.25 with
    // pixel aspect 0.9, the production grid has 271 columns for 601 pixels, so a cell is little
    // more than 2 pixels wide and a fixed step of 8 would fail.
    const std::vector<Case> cases = {
        {&wide, 1.0, 1.0, false, {}},
        {&wide, 0.5, 1.0, false, {{"brasque_texture", 0.1}, {"brasque_preset", 3}}},
        {&tall, 1.0, 2.0, false, {{"brasque_source_x", 0.4}, {"brasque_source_y", 0.6}}},
        {&wide, 0.25, 0.9, true, {{"brasque_wrap", 0.4}}},
        {&tall, 1.0, 1.0, true, {{"brasque_direction", 120}, {"brasque_size", 1.9}}},
    };
    for (const Case& c : cases) {
        // Frame 1234 is well away from time 0, so the noise and flicker terms take part.
        Request r = testing::requestFor(*c.source, 1234.0);
        r.renderScaleX = c.scale;
        r.renderScaleY = c.scale;
        r.pixelAspect = c.pixelAspect;
        if (c.withNormals) r.normals = &normals;
        for (Fire f : kFires) {
            SCOPED_TRACE(std::string(fireName(f)) + " " + std::to_string(c.source->width));
            const Settings s = fireSettings(f, c.overrides);
            // Both sides get the same request and settings. The production flag is the only
            // difference between the Refined and Production references.
            const Image expected = f == Fire::Orvanta ? testing::referenceOrvanta(r, s)
                                                      : testing::referenceFirelight(r, s, f == Fire::Production);
            EXPECT_TRUE(testing::samePixels(renderFire(f, r, s), expected));
        }
    }
}

}  // namespace
}  // namespace orvanta
