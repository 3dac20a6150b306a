/*
 * Tests the emulsion model from its refusals to its exact output bits. Small textured or grey
 * frames go through the model directly, or through render where its own checks on input or output
 * matter, while frames with a size but no pixels go to the planning step alone. The aperture, site
 * count and inverse tables are also tested by themselves, with inputs a full render would hardly
 * produce. Most image tests compare two renders that must agree bit for bit, often with a
 * companion check that the grain did change something.
 */
#include "products/finishing/emulsion.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using finishing::corvelReference03;
using finishing::EmulsionAperture;
using finishing::EmulsionPlan;
using finishing::emulsionPlan;
using finishing::emulsionRender;
using testing::corvel;
using testing::expectThrows;
using testing::frameHash;
using testing::PollCounter;
using testing::requestFor;
using testing::samePixels;
using testing::textured;

// The refusals share one exception type, so only these texts tell which step refused. A change of
// wording in the model has to be repeated here.
constexpr const char* kImageGeometry = "Unsupported emulsion image geometry";
constexpr const char* kParticleGeometry = "Unsupported emulsion particle geometry";
constexpr const char* kFrameTime = "Unsupported emulsion frame time";
constexpr const char* kDensity = "Unsupported emulsion population density";
constexpr const char* kCells =
    "Emulsion geometry exceeds the 12M-cell CPU limit; increase grain size or reduce render burden";
constexpr const char* kFootprint = "Emulsion scan footprint exceeds the CPU limit";
constexpr const char* kStripe = "Emulsion scan stripe exceeds the CPU memory limit";

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kFloatMax = std::numeric_limits<float>::max();

// Reference 0.3 with its defaults, sized in source pixels (tests use small
// frames, on which the default 1080-height sizing makes sub-pixel grain).
Settings emulsion(const std::map<std::string, double>& overrides = {}) {
    // Overrides come after corvel_scale is set to 1, so a case can still ask for height-based
    // sizing by passing 0.
    Settings s = corvel(2, {{"corvel_scale", 1.0}});
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

// Width and height only: enough for the model's checks, which read no pixel.
Image sizeOnly(int width, int height) {
    // The pixel vector stays empty, so such an image may go to emulsionPlan but not to a render.
    Image image;
    image.width = width;
    image.height = height;
    return image;
}

// Row-major lookup with no range check. Both factors are widened before they are multiplied, so
// the index is not computed in int. On a 24-wide frame, (7, 9) is entry 9 * 24 + 7 = 223.
kelvra::Pixel& at(Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)];
}

// Equal channels everywhere: a grey ramp from shadow to over white.
Image grey(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // On a 24 by 18 frame the values run from 0.01 to 0.01 + 1.3 * 57 / 60, about 1.245.
            // The offset keeps every channel above zero, where a channel would be passed through
            // without grain.
            const float v = 0.01f + 1.3f * static_cast<float>(x + 2 * y) / static_cast<float>(width + 2 * height);
            at(image, x, y) = kelvra::Pixel{v, v, v, 1.0f};
        }
    }
    return image;
}

// Sets the render scales and pixel aspect without checking them, since the refusal tests need to
// pass zero, negative and non-finite values.
Request scaled(const Image& source, double scaleX, double scaleY, double aspect = 1.0, double time = 0.0) {
    Request r = requestFor(source, time);
    r.renderScaleX = scaleX;
    r.renderScaleY = scaleY;
    r.pixelAspect = aspect;
    return r;
}

// ---------------------------------------------------------------- refusals

TEST(EmulsionChecks, ImageGeometryOnDirectCalls) {
    const Image source = textured(8, 8);
    // Covers zero, negative, infinite and NaN, spread over both scales and the aspect. A NaN fails
    // every ordered comparison, so the model cannot rely on a plain "less than or equal to zero"
    // test.
    for (const Request& r : {scaled(source, 0.0, 1.0), scaled(source, 1.0, -1.0), scaled(source, kInf, 1.0),
                             scaled(source, 1.0, 1.0, kNaN), scaled(source, 1.0, 1.0, 0.0)}) {
        expectThrows<std::runtime_error>([&] { corvelReference03(r, emulsion()); }, kImageGeometry);
    }
}

// Refusals that `render` lets through to the model, on real frames.
TEST(EmulsionChecks, RefusalsThroughRender) {
    struct Case {
        const char* what;
        int width;
        int height;
        double scaleX;
        double scaleY;
        double aspect;
        double time;
        std::map<std::string, double> settings;
        const char* message;
    };
    // Each row aims at one limit. 1e300 over an aspect of 1e-10 would be 1e310, past the double
    // range; 1e-320 is so small that its reciprocal overflows; 1e308 times a source rate of 4
    // overflows too. The count noted for the last row factors as 1,000,034 * 35 * 64, which fits a
    // 17-pixel border on every side and 8 by 8 subsamples a pixel. It exceeds the 32-bit maximum
    // of 2,147,483,647, so the size has to be computed in a wider type.
    const std::vector<Case> cases = {
        {"across scale overflows", 16, 16, 1e300, 1.0, 1e-10, 0.0, {}, kParticleGeometry},
        {"height sizing overflows", 16, 16, 1.0, 1e-320, 1.0, 0.0, {{"corvel_scale", 0.0}}, kParticleGeometry},
        {"mapped clock overflows", 16, 16, 1.0, 1.0, 1.0, 1e308,
         {{"corvel_time", 2.0}, {"corvel_source_rate", 4.0}}, kFrameTime},
        {"dye cells", 1920, 1080, 1.0, 1.0, 1.0, 0.0, {{"corvel_scale", 0.0}, {"corvel_size", 0.4}}, kCells},
        {"footprint", 1920, 1080, 1.0, 1.0, 0.003, 0.0, {{"corvel_scale", 0.0}}, kFootprint},
        {"stripe at scale 8.8", 1920, 1080, 8.8, 8.8, 1.0, 0.0,
         {{"corvel_size", 12.0}, {"corvel_profile", 2.0}, {"corvel_softness", 1.0}, {"corvel_scan_precision", 2.0}},
         kStripe},
        // 2,240,076,160 subsamples: wraps negative in 32 bits.
        {"stripe of a 1,000,000 x 1 frame", 1000000, 1, 1.0, 1.0, 1.0, 0.0,
         {{"corvel_size", 12.0}, {"corvel_profile", 2.0}, {"corvel_scan_precision", 2.0}}, kStripe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // These frames have real pixels because render is called on them, unlike the plan-only
        // cases further down.
        const Image source = textured(c.width, c.height);
        const Request r = scaled(source, c.scaleX, c.scaleY, c.aspect, c.time);
        expectThrows<std::runtime_error>([&] { render(Corvel, r, emulsion(c.settings)); }, c.message);
    }
}

TEST(EmulsionChecks, HeldPatternStillNeedsAFiniteTime) {
    const Image source = textured(8, 8);
    // The held pattern does not depend on the time value, yet a NaN or infinite one is still
    // refused. A huge finite time such as 1e300 is accepted.
    for (double t : {kNaN, kInf, -kInf}) {
        const Request r = requestFor(source, t);
        expectThrows<std::runtime_error>([&] { corvelReference03(r, emulsion({{"corvel_time", 1.0}})); },
                                         kFrameTime);
    }
}

// The checks alone, on frames that hold no pixels: the earlier step's
// message wins, and the cases beside a limit pass.
TEST(EmulsionChecks, StepOrderAndLimits) {
    struct Case {
        const char* what;
        int width;
        int height;
        double scaleX;
        double scaleY;
        double aspect;
        double time;
        std::map<std::string, double> settings;
        const char* message;  // "" passes
    };
    // Too many cells for dye at 1920 by 1080, while silver passes at the same size. It is reused
    // to break the cell limit together with another one.
    const std::map<std::string, double> tinyDye = {{"corvel_size", 0.4}};
    // The first five rows each break two limits, so the message shows which check runs first.
    // Together they fix the order: image geometry, particle geometry, time, cells, footprint,
    // stripe. The other rows sit near a limit or at extreme times, and all of them pass except the
    // dye cell count.
    const std::vector<Case> cases = {
        {"geometry before time", 64, 64, 0.0, 1.0, 1.0, kNaN, {}, kImageGeometry},
        {"particle before time", 64, 64, 1.0, 1e-320, 1.0, kNaN, {{"corvel_scale", 0.0}}, kParticleGeometry},
        {"time before cells", 1920, 1080, 1.0, 1.0, 1.0, kNaN, tinyDye, kFrameTime},
        {"cells before footprint", 1920, 1080, 1e-4, 2000.0, 1.0, 0.0, tinyDye, kCells},
        {"footprint before stripe", 1000000, 1, 1.0, 1.0, 0.003, 0.0, {}, kFootprint},
        {"dye cells refuse", 1920, 1080, 1.0, 1.0, 1.0, 0.0, tinyDye, kCells},
        {"silver cells pass", 1920, 1080, 1.0, 1.0, 1.0, 0.0, {{"corvel_size", 0.4}, {"corvel_emulsion", 1.0}}, ""},
        {"soft monochrome is silver", 1920, 1080, 1.0, 1.0, 1.0, 0.0,
         {{"corvel_size", 0.4 / 1.12}, {"corvel_profile", 3.0}}, ""},
        {"defaults at 1080", 1920, 1080, 1.0, 1.0, 1.0, 0.0, {{"corvel_scale", 0.0}}, ""},
        {"time 2147482999", 64, 64, 1.0, 1.0, 1.0, 2147482999.0, {}, ""},
        {"negative time", 64, 64, 1.0, 1.0, 1.0, -1e9, {}, ""},
        {"held pattern at a huge time", 64, 64, 1.0, 1.0, 1.0, 1e300, {{"corvel_time", 1.0}}, ""},
        {"a wide frame at Preview", 1000000, 1, 1.0, 1.0, 1.0, 0.0, {{"corvel_scan_precision", 0.0}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source = sizeOnly(c.width, c.height);
        const Request r = scaled(source, c.scaleX, c.scaleY, c.aspect, c.time);
        // An empty message marks a case that must pass; any other text is the refusal to expect.
        if (*c.message == '\0') {
            EXPECT_NO_THROW(emulsionPlan(r, emulsion(c.settings)));
        } else {
            expectThrows<std::runtime_error>([&] { emulsionPlan(r, emulsion(c.settings)); }, c.message);
        }
    }
}

// The heavy legal setting of the benchmark: every check passes with
// 88-pixel aperture radii.
TEST(EmulsionChecks, HeavySettingPassesWithItsRadii) {
    const Image source = sizeOnly(3840, 2160);
    const EmulsionPlan plan =
        emulsionPlan(requestFor(source), emulsion({{"corvel_scale", 0.0}, {"corvel_size", 12.0}, {"corvel_profile", 2.0},
                                                   {"corvel_softness", 1.0}, {"corvel_scan_precision", 2.0}}));
    EXPECT_FALSE(plan.silver);
    // By the radius rule ceil(3 * sigma + 0.5), 88 means a sigma above 28.83 and at most about
    // 29.17. For example, sigma 29 gives ceil(87.5) = 88.
    EXPECT_EQ(plan.horizontal.radius, 88);
    EXPECT_EQ(plan.vertical.radius, 88);
    EXPECT_EQ(plan.subsamples, 8);
}

// The density refusal needs more than 26 sites a cell; no population
// reaches 16.4, so it is tested on the table alone.
TEST(EmulsionChecks, DensityRefusalOnTheSiteCountTable) {
    // NaN is listed because a check written only as "lambda > 26" would let it through.
    for (double lambda : {27.0, 40.0, kNaN}) {
        SCOPED_TRACE(lambda);
        expectThrows<std::runtime_error>([&] { finishing::emulsionSiteCounts(lambda); }, kDensity);
    }
    // The table is cumulative: entry k is the chance of at most k sites in a cell. At 16.4 the
    // last entry, 64, must be all but 1, so cutting the table there loses almost nothing.
    const auto counts = finishing::emulsionSiteCounts(16.4);
    EXPECT_GE(counts[64], 0.9999999999);
    // The chance of an empty cell under a Poisson law, about 7.5e-8 here. The comparison is exact,
    // so the first entry has to be this very exponential.
    EXPECT_EQ(counts[0], std::exp(-16.4));
    for (int k = 1; k <= 64; ++k) EXPECT_GE(counts[k], counts[k - 1]);
}

TEST(EmulsionChecks, EveryPopulationStaysBelowTheDensityLimit) {
    const Image source = sizeOnly(64, 64);
    // Negative and very large values are included, so the bound must hold for extreme settings as
    // well as moderate ones.
    for (double spread : {-5.0, -0.25, 0.0, 0.35, 1.0, 3.0, 100.0}) {
        for (double clumping : {-3.0, 0.0, 1.0, 2.0, 10.0}) {
            SCOPED_TRACE(std::to_string(spread) + " " + std::to_string(clumping));
            const EmulsionPlan plan = emulsionPlan(
                requestFor(source), emulsion({{"corvel_radius_spread", spread}, {"corvel_clumping", clumping}}));
            // 16 * 3.2 is 51.2, so the mean grain area must stay above 51.2 / 16.4, about 3.122. A
            // change that lets the mean area shrink further breaks the headroom below the density
            // refusal.
            EXPECT_LT(16.0 * 3.2 / plan.tables.meanArea, 16.4);
        }
    }
}

// ---------------------------------------------------------------- shortcut and timing

TEST(EmulsionShortcut, StrengthZeroReturnsTheSourceBeforeAnyCheck) {
    const Image source = textured(9, 7);
    // Each request would be refused by the geometry or time checks at any other strength. Getting
    // the source back shows that the shortcut comes before them.
    for (const Request& base : {scaled(source, 0.0, 1.0, 1.0, kNaN), scaled(source, 1.0, 1.0, 1.0, kNaN),
                                scaled(source, 0.0, 0.0, kNaN)}) {
        PollCounter counter;
        Request r = base;
        r.cancel = counter.callback();
        const Image out = corvelReference03(r, emulsion({{"corvel_strength", 0.0}}));
        EXPECT_TRUE(samePixels(out, source));
        // One poll exactly: the shortcut still gives the caller a chance to cancel, then does no
        // further work.
        EXPECT_EQ(counter.polls, 1);
    }
}

TEST(EmulsionTiming, HeldPatternIsTheSameAtEveryFrame) {
    const Image source = textured(20, 14);
    const Settings s = emulsion({{"corvel_time", 1.0}});
    const Image first = corvelReference03(requestFor(source, 0.0), s);
    // Fractional, negative and very large times must all leave the pattern alone, including 1e300,
    // which no integer frame number could hold.
    for (double t : {1.0, 5.7, -3.0, 2147482999.0, 1e300}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(samePixels(corvelReference03(requestFor(source, t), s), first));
    }
}

TEST(EmulsionTiming, NewPatternFollowsTheWholeFrame) {
    const Image source = textured(20, 14);
    const Settings s = emulsion();
    const Image five = corvelReference03(requestFor(source, 5.0), s);
    // 5.7 floors to frame 5, so the pattern holds within a frame and changes at 6. Truncation
    // toward zero would give the same here, which is why the negative case below is needed: it
    // would turn -0.5 into 0 instead of -1.
    EXPECT_TRUE(samePixels(corvelReference03(requestFor(source, 5.7), s), five));
    EXPECT_FALSE(samePixels(corvelReference03(requestFor(source, 6.0), s), five));
    // Negative times floor: -0.5 is frame -1.
    EXPECT_TRUE(samePixels(corvelReference03(requestFor(source, -0.5), s),
                           corvelReference03(requestFor(source, -1.0), s)));
}

TEST(EmulsionTiming, MappedClockSelectsTheContainingSourceFrame) {
    const Image source = textured(20, 14);
    // The mapped time is time * rate + offset: 10 * 0.5 + 3 = 8, 11 * 0.5 + 3 = 8.5, which floors
    // to 8, and 12 * 0.5 + 3 = 9.
    const Settings s = emulsion({{"corvel_time", 2.0}, {"corvel_source_rate", 0.5}, {"corvel_source_offset", 3.0}});
    // 10 and 11 both map into frame 8; 12 maps to 9.
    const Image ten = corvelReference03(requestFor(source, 10.0), s);
    EXPECT_TRUE(samePixels(corvelReference03(requestFor(source, 11.0), s), ten));
    // Ties the mapped clock to the plain one: time 10 under the mapping must equal time 8 without
    // it, so both feed the same frame number to the pattern.
    EXPECT_TRUE(samePixels(corvelReference03(requestFor(source, 8.0), emulsion()), ten));
    EXPECT_FALSE(samePixels(corvelReference03(requestFor(source, 12.0), s), ten));
}

// The frame seed passes INT_MAX near the top of the frame range.
TEST(EmulsionTiming, TopOfTheFrameRangeRenders) {
    // 2147482999 is the last frame before the fold. One past the fold point, 2147483001 -
    // 2147483000 = 1, must repeat frame 1.
    const Image source = textured(20, 14);
    const Image out = render(Corvel, requestFor(source, 2147482999.0), emulsion());
    EXPECT_FALSE(samePixels(out, source));
    EXPECT_FALSE(samePixels(out, render(Corvel, requestFor(source, 0.0), emulsion())));
    // Frames fold below 2147483000.
    EXPECT_TRUE(samePixels(render(Corvel, requestFor(source, 2147483001.0), emulsion()),
                           render(Corvel, requestFor(source, 1.0), emulsion())));
}

// ---------------------------------------------------------------- channels and alpha

bool channelsEqual(const kelvra::Pixel& p) { return p.r == p.g && p.g == p.b; }

// With equal input channels, the output channels stay equal only if all three get the same gain.
// The soft monochrome case also sets corvel_color to 1, so the profile must win over the colour
// setting.
TEST(EmulsionChannels, MonochromeMaterialsGiveEqualGainsForEqualChannels) {
    const Image source = grey(24, 18);
    struct Case {
        const char* what;
        std::map<std::string, double> settings;
    };
    for (const Case& c : {Case{"silver", {{"corvel_emulsion", 1.0}}},
                          Case{"soft monochrome", {{"corvel_profile", 3.0}, {"corvel_color", 1.0}}},
                          Case{"dye without colour", {{"corvel_color", 0.0}}}}) {
        SCOPED_TRACE(c.what);
        const Image out = corvelReference03(requestFor(source), emulsion(c.settings));
        // Without this, an untouched grey frame would pass the channel check.
        ASSERT_FALSE(samePixels(out, source));
        for (const kelvra::Pixel& p : out.pixels) ASSERT_TRUE(channelsEqual(p)) << p.r << " " << p.g << " " << p.b;
    }
    // Independent colour grain separates the channels.
    const Image coloured = corvelReference03(requestFor(source), emulsion({{"corvel_color", 1.0}}));
    int unequal = 0;
    for (const kelvra::Pixel& p : coloured.pixels) unequal += channelsEqual(p) ? 0 : 1;
    // More than half of the 432 pixels must differ between channels, which a few stray differences
    // could not satisfy.
    EXPECT_GT(unequal, static_cast<int>(coloured.pixels.size()) / 2);
}

TEST(EmulsionChannels, TransparentPixelsAndDarkChannelsAreUntouched) {
    Image source = textured(24, 18);
    // Three neighbours in row 3: alpha zero, negative alpha, and an opaque pixel with a zero and a
    // negative channel. The first two must come back whole.
    at(source, 3, 3) = kelvra::Pixel{0.4f, 0.5f, 0.6f, 0.0f};
    at(source, 4, 3) = kelvra::Pixel{0.4f, 0.5f, 0.6f, -0.5f};
    at(source, 5, 3) = kelvra::Pixel{0.0f, -0.25f, 0.6f, 1.0f};
    for (double material : {0.0, 1.0}) {
        SCOPED_TRACE(material);
        const Image out = corvelReference03(requestFor(source), emulsion({{"corvel_emulsion", material}}));
        for (int x : {3, 4}) EXPECT_TRUE(testing::samePixel(out.pixels[3 * 24 + x], source.pixels[3 * 24 + x]));
        const kelvra::Pixel& p = out.pixels[3 * 24 + 5];
        EXPECT_EQ(p.r, 0.0f);
        EXPECT_EQ(p.g, -0.25f);
        // Only the positive channel takes grain, so the dark test works per channel and not per
        // pixel.
        EXPECT_NE(p.b, 0.6f);
        EXPECT_EQ(p.a, 1.0f);
        for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i].a, source.pixels[i].a);
    }
}

TEST(EmulsionChannels, TransparentPixelsStayOutOfTheStatistics) {
    Image source = textured(24, 18);
    // The alpha is cleared first with the colour kept, and the colour is changed only for the
    // second render. The two renders thus differ in nothing but the colour beneath a transparent
    // pixel.
    at(source, 7, 9).a = 0.0f;
    const Image before = corvelReference03(requestFor(source), emulsion());
    // Red 25 is far brighter than the rest of the frame, so it would shift any neighbour whose
    // exposure took it in.
    at(source, 7, 9) = kelvra::Pixel{25.0f, 0.0f, 3.0f, 0.0f};
    const Image after = corvelReference03(requestFor(source), emulsion());
    for (std::size_t i = 0; i < after.pixels.size(); ++i) {
        if (i == 9 * 24 + 7) {
            EXPECT_TRUE(testing::samePixel(after.pixels[i], source.pixels[i]));
        } else {
            ASSERT_TRUE(testing::samePixel(after.pixels[i], before.pixels[i])) << i;
        }
    }
}

// ---------------------------------------------------------------- aperture

TEST(EmulsionAperture, NarrowApertureIsOneTapOfEqualWeights) {
    for (int n : {2, 4, 8}) {
        // All these sigmas lie below 0.025, where the next test expects a radius of 1 or more.
        // With no neighbour taps, the n subsamples share the weight equally, such as 0.25 each for
        // n = 4.
        for (double sigma : {0.0, 0.01, 0.0249}) {
            const EmulsionAperture a(sigma, n);
            EXPECT_EQ(a.radius, 0);
            EXPECT_EQ(a.subsamples, n);
            ASSERT_EQ(a.weights.size(), static_cast<std::size_t>(n));
            for (float w : a.weights) EXPECT_EQ(w, 1.0f / static_cast<float>(n));
        }
    }
}

TEST(EmulsionAperture, WeightsSumToOneAndMaskSumsFollowTheBits) {
    for (int n : {2, 4, 8}) {
        for (double sigma : {0.025, 0.4337, 3.7, 128.0}) {
            SCOPED_TRACE(std::to_string(n) + " " + std::to_string(sigma));
            const EmulsionAperture a(sigma, n);
            // Sigma 0.025 gives ceil(0.575) = 1, 3.7 gives ceil(11.6) = 12, and 128 gives
            // ceil(384.5) = 385, hence 771 taps.
            EXPECT_EQ(a.radius, std::max(1, static_cast<int>(std::ceil(3.0 * sigma + 0.5))));
            const int taps = 2 * a.radius + 1;
            ASSERT_EQ(a.weights.size(), static_cast<std::size_t>(taps * n));
            // Each tap has one sum for every pattern of n bits, so the table grows as 2 to the n:
            // for n = 8 and radius 385 it holds 771 * 256 = 197,376 floats.
            ASSERT_EQ(a.maskSums.size(), static_cast<std::size_t>(taps << n));
            double total = 0.0;
            for (float w : a.weights) total += w;
            EXPECT_NEAR(total, 1.0, 1e-5);
            const int masks = 1 << n;
            for (int t = 0; t < taps; ++t) {
                const float* w = a.weights.data() + t * n;
                const float* sums = a.maskSums.data() + t * masks;
                float tap = 0.0f;
                // Added in rising bit order in float, because the comparison is exact and another
                // order could round differently.
                for (int k = 0; k < n; ++k) tap += w[k];
                ASSERT_EQ(sums[masks - 1], tap);
                ASSERT_EQ(sums[0], 0.0f);
                // A sample of masks, not the whole table. For n = 4 they are 1, 9, 14 and 6; mask
                // 6 has bits 1 and 2 set and must equal w[1] + w[2].
                for (int m : {1, masks / 2 + 1, masks - 2, masks / 4 + 2}) {
                    float expected = 0.0f;
                    for (int k = 0; k < n; ++k) {
                        if ((m >> k) & 1) expected += w[k];
                    }
                    ASSERT_EQ(sums[m], expected);
                }
            }
            // Symmetric about the centre tap.
            for (std::size_t i = 0; i < a.weights.size(); ++i) {
                EXPECT_NEAR(a.weights[i], a.weights[a.weights.size() - 1 - i], 1e-7);
            }
        }
    }
}

TEST(EmulsionAperture, RefusesFootprintsItCannotHold) {
    // 128 itself is accepted in the test above, so 128.0001 pins the upper limit. A slightly
    // negative sigma is refused, not rounded up to zero.
    for (double sigma : {kNaN, -0.001, -kInf, 128.0001, kInf, 1e300}) {
        SCOPED_TRACE(sigma);
        expectThrows<std::runtime_error>([&] { EmulsionAperture(sigma, 4); }, kFootprint);
    }
}

// ---------------------------------------------------------------- curves

TEST(EmulsionCurves, DevelopmentStartsAtZeroAndUnreachedLevelsMapToOne) {
    const Image source = sizeOnly(64, 64);
    for (double material : {0.0, 1.0}) {
        SCOPED_TRACE(material);
        const EmulsionPlan plan = emulsionPlan(requestFor(source), emulsion({{"corvel_emulsion", material}}));
        const auto& dev = plan.tables.development;
        const auto& inv = plan.tables.inverse;
        ASSERT_EQ(dev.size(), 4097u);
        ASSERT_EQ(inv.size(), 4097u);
        EXPECT_EQ(dev[0], 0.0f);
        EXPECT_EQ(inv[0], 0.0f);
        for (std::size_t i = 1; i < dev.size(); ++i) ASSERT_GE(dev[i], dev[i - 1]);
        for (std::size_t i = 1; i < inv.size(); ++i) ASSERT_GE(inv[i], inv[i - 1]);
        // At full exposure every site develops: 3.2 sites a point.
        ASSERT_LT(dev[4096], 1.0f);
        // Development never reaches level 1, so no exposure produces it, and the inverse falls
        // back to the full exposure of 1.
        EXPECT_EQ(inv[4096], 1.0f);
        // The three entries fit 2 to the power (i - 2048) / 256: index 0 gives -8, the middle
        // gives 0 for a gain of exactly 1, and 4096 gives 8, which is 256.
        EXPECT_EQ(plan.tables.gain[0], 0x1p-8f);
        EXPECT_EQ(plan.tables.gain[2048], 1.0f);
        EXPECT_EQ(plan.tables.gain[4096], 256.0f);
    }
}

// Curves built by hand; under the address build a read past entry 4096
// would trap.
TEST(EmulsionCurves, InverseWalkStaysInsideTheTable) {
    // The worst case for the walk: no level above zero is ever reached, so the search runs to the
    // end of the curve for every entry and must stop there.
    std::vector<float> flat(4097, 0.0f);
    std::vector<float> inv = finishing::emulsionInverse(flat);
    EXPECT_EQ(inv[0], 0.0f);
    for (std::size_t j = 1; j < inv.size(); ++j) ASSERT_EQ(inv[j], 1.0f);

    std::vector<float> linear(4097);
    for (int i = 0; i < 4097; ++i) linear[static_cast<std::size_t>(i)] = static_cast<float>(i / 4096.0);
    inv = finishing::emulsionInverse(linear);
    for (int j = 0; j < 4097; ++j) ASSERT_NEAR(inv[static_cast<std::size_t>(j)], j / 4096.0, 1e-6);

    // Reaches 1 only at the last entry.
    std::vector<float> square(4097);
    // Squaring makes the inverse a square root: entry 1024 is level 0.25, which exposure 0.5
    // reaches. The tolerance allows for interpolation between entries.
    for (int i = 0; i < 4097; ++i) square[static_cast<std::size_t>(i)] = static_cast<float>((i / 4096.0) * (i / 4096.0));
    inv = finishing::emulsionInverse(square);
    EXPECT_EQ(inv[4096], 1.0f);
    EXPECT_NEAR(inv[1024], 0.5, 1e-3);
}

// ---------------------------------------------------------------- stripes

TEST(EmulsionStripes, StripeHeightLeavesNoTrace) {
    struct Case {
        const char* what;
        int width;
        int height;
        std::map<std::string, double> settings;
    };
    // Heights are chosen around the stripe of 32: 70 splits into 32, 32 and 6, 32 fills one stripe
    // exactly, and 33 leaves a single row over.
    const std::vector<Case> cases = {
        {"dye", 30, 70, {}},
        {"silver", 30, 70, {{"corvel_emulsion", 1.0}}},
        {"dye, soft, large grain, fine", 26, 45, {{"corvel_size", 4.0}, {"corvel_softness", 1.0}, {"corvel_scan_precision", 2.0}}},
        {"silver, sharp, preview", 26, 45, {{"corvel_emulsion", 1.0}, {"corvel_softness", 0.0}, {"corvel_size", 0.3}, {"corvel_scan_precision", 0.0}}},
        {"32 rows", 19, 32, {}},
        {"33 rows", 19, 33, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source = textured(c.width, c.height);
        const Settings s = emulsion(c.settings);
        const Image production = emulsionRender(requestFor(source, 4.0), s, 32);
        ASSERT_FALSE(samePixels(production, source));
        // 1 puts an edge at every row, 7 and 13 cut at places 32 does not, and 64 takes the
        // shorter frames in one stripe.
        for (int rows : {1, 7, 13, 64}) {
            SCOPED_TRACE(rows);
            EXPECT_TRUE(samePixels(emulsionRender(requestFor(source, 4.0), s, rows), production));
        }
    }
}

// ---------------------------------------------------------------- non-finite sources

TEST(EmulsionSources, NaNChannelsReadAsNoExposureAndStayNaN) {
    Image source = textured(24, 18);
    Image zero = source;
    // The two frames differ in one red channel only, NaN against 0, so equal pixels elsewhere show
    // that NaN exposes nothing.
    at(source, 6, 5).r = std::numeric_limits<float>::quiet_NaN();
    at(zero, 6, 5).r = 0.0f;
    const std::size_t i = 5 * 24 + 6;
    // Dye reads red alone for its first layer: the other pixels see a
    // NaN red as no exposure.
    const Image out = corvelReference03(requestFor(source), emulsion());
    const Image ref = corvelReference03(requestFor(zero), emulsion());
    for (std::size_t k = 0; k < out.pixels.size(); ++k) {
        // The pixel itself is skipped: its red stays NaN in one image and 0 in the other.
        if (k == i) continue;
        ASSERT_TRUE(testing::samePixel(out.pixels[k], ref.pixels[k])) << k;
    }
    EXPECT_TRUE(std::isnan(out.pixels[i].r));
    EXPECT_TRUE(std::isfinite(out.pixels[i].g) && std::isfinite(out.pixels[i].b));
    // Silver reads a NaN luminance as none too.
    const Image silver = corvelReference03(requestFor(source), emulsion({{"corvel_emulsion", 1.0}}));
    for (std::size_t k = 0; k < silver.pixels.size(); ++k) {
        if (k == i) continue;
        // The sum is finite only if no channel is NaN or infinite, so one test covers all three.
        ASSERT_TRUE(std::isfinite(silver.pixels[k].r + silver.pixels[k].g + silver.pixels[k].b));
    }
    // The model passes the NaN on, and render is what refuses it, so the direct calls above are
    // needed to look at the image.
    expectThrows<std::runtime_error>([&] { render(Corvel, requestFor(source), emulsion()); },
                                     "Non-finite engine output");
}

TEST(EmulsionSources, NaNAlphaIsTransparent) {
    Image source = textured(24, 18);
    Image clear = source;
    at(source, 6, 5).a = std::numeric_limits<float>::quiet_NaN();
    at(clear, 6, 5).a = 0.0f;
    const Image out = corvelReference03(requestFor(source), emulsion());
    const Image ref = corvelReference03(requestFor(clear), emulsion());
    for (std::size_t k = 0; k < out.pixels.size(); ++k) {
        if (k == 5 * 24 + 6) continue;
        ASSERT_TRUE(testing::samePixel(out.pixels[k], ref.pixels[k])) << k;
    }
    // Both alphas are NaN, which is never equal to itself, so this needs a samePixel that matches
    // NaN with NaN.
    EXPECT_TRUE(testing::samePixel(out.pixels[5 * 24 + 6], source.pixels[5 * 24 + 6]));
}

TEST(EmulsionSources, InfiniteChannelsSaturate) {
    for (double material : {0.0, 1.0}) {
        SCOPED_TRACE(material);
        Image source = textured(24, 18);
        Image largest = source;
        at(source, 6, 5).g = std::numeric_limits<float>::infinity();
        at(largest, 6, 5).g = kFloatMax;
        const Settings s = emulsion({{"corvel_emulsion", material}});
        const Image out = render(Corvel, requestFor(source), s);
        // Elsewhere the frame is the one with the largest finite channel;
        // there the gain may fall below 1.
        const Image ref = render(Corvel, requestFor(largest), s);
        for (std::size_t k = 0; k < out.pixels.size(); ++k) {
            kelvra::Pixel p = out.pixels[k];
            if (k == 5 * 24 + 6) {
                // Infinity comes out as the largest finite float and so passes render's finite
                // check. The green is then replaced by that of the other image, because there a
                // gain below 1 can bring it under the maximum; red, blue and alpha are still
                // compared.
                EXPECT_EQ(p.g, kFloatMax);
                p.g = ref.pixels[k].g;
            }
            ASSERT_TRUE(testing::samePixel(p, ref.pixels[k])) << k;
        }
        // A negative infinity is below 0: passed on, and refused by render.
        at(source, 6, 5).g = -std::numeric_limits<float>::infinity();
        // Called directly, because render would throw on this output. Negative infinity is handled
        // like any channel at or below zero and keeps its value.
        EXPECT_EQ(corvelReference03(requestFor(source), s).pixels[5 * 24 + 6].g, -std::numeric_limits<float>::infinity());
    }
}

// ---------------------------------------------------------------- cancel

TEST(EmulsionCancel, EveryPollEndsTheRender) {
    const Image source = textured(14, 40);
    for (double material : {0.0, 1.0}) {
        SCOPED_TRACE(material);
        const Settings s = emulsion({{"corvel_emulsion", material}});
        // This first run does not cancel. It counts the polls of a whole render, which sets the
        // range of the loop below.
        PollCounter count;
        Request r = requestFor(source);
        r.cancel = count.callback();
        const Image whole = corvelReference03(r, s);
        // Per stripe, cell row and pass row of each layer, then two row passes.
        ASSERT_GT(count.polls, 2 * 40 + (material == 0.0 ? 3 : 1) * 40);
        for (int from = 1; from <= count.polls; ++from) {
            PollCounter cancel;
            // Cancels from this poll on, so the loop stops the render once at every place it can
            // stop.
            cancel.from = from;
            r.cancel = cancel.callback();
            EXPECT_THROW(corvelReference03(r, s), Cancelled) << from;
            // No poll may follow the one that cancelled. A larger count would mean that work went
            // on after the request to stop.
            EXPECT_EQ(cancel.polls, from);
        }
    }
}

// ---------------------------------------------------------------- pinned bits

// Golden bits from the first straightforward implementation (x86-64,
// glibc's libm, no contraction); speed work must keep every bit.
TEST(EmulsionBits, SmallFramesKeepTheirHashes) {
    struct Case {
        const char* what;
        int width;
        int height;
        double time;
        std::map<std::string, double> settings;
        std::uint64_t expected;
    };
    // Both materials run at each of the three scan precisions, so a change confined to one path
    // shows up in its own row. The last two rows add a negative time, many settings at once, and
    // sizing by frame height.
    const std::vector<Case> cases = {
        {"dye preview", 37, 45, 3.0, {{"corvel_scan_precision", 0.0}}, 0xf871250c11daee86ull},
        {"dye standard", 37, 45, 3.0, {}, 0xf7be2a63a8538146ull},
        {"dye fine", 37, 45, 3.0, {{"corvel_scan_precision", 2.0}}, 0xdb0bb3909305278full},
        {"silver preview", 37, 45, 3.0, {{"corvel_emulsion", 1.0}, {"corvel_scan_precision", 0.0}}, 0xddbc8fc4ef16c301ull},
        {"silver standard", 37, 45, 3.0, {{"corvel_emulsion", 1.0}}, 0xd71c7890d4cef6d5ull},
        {"silver fine", 37, 45, 3.0, {{"corvel_emulsion", 1.0}, {"corvel_scan_precision", 2.0}}, 0x8ec3473404457318ull},
        {"dye, coarse, soft, coloured, seeded", 41, 35, -7.0,
         {{"corvel_profile", 2.0}, {"corvel_softness", 0.9}, {"corvel_color", 0.7}, {"corvel_seed", 991.0},
          {"corvel_development", 2.5}, {"corvel_radius_spread", 0.8}, {"corvel_clumping", 2.0}},
         0x9255a918a5fdcfa7ull},
        {"1080-height sizing", 96, 54, 12.0, {{"corvel_scale", 0.0}, {"corvel_size", 12.0}}, 0xf3dd558b572969b9ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source = textured(c.width, c.height);
        const std::uint64_t h = frameHash(corvelReference03(requestFor(source, c.time), emulsion(c.settings)));
        // On a mismatch the hash is printed in the same form as the table, so the two are easy to
        // compare.
        EXPECT_EQ(h, c.expected) << std::hex << "0x" << h << "ull";
    }
}

}  // namespace
}  // namespace orvanta
