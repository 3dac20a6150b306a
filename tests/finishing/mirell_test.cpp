/*
 * Checks the Mirell renderer on small frames whose results can be worked out by hand or compared
 * with a second render. Settings start from the product defaults plus a few overrides, go through
 * finishingRender, and single pixels of the result are read back. The region weight is read from a
 * diagnostic view that algorithm 1 honours and algorithm 0 ignores; the weight, radius and guided
 * base functions are also called directly. Several comparisons that expect equal images are paired
 * with one that must differ, so an inert setting cannot pass. The cancellation check needs its
 * counting run before its cancelling runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "finishing/later_settings.hpp"
#include "orvanta/render.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using finishing::Model;
using testing::requestFor;
using testing::samePixels;
using testing::textured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kModels[2] = {0, 1};  // "Orvanta 0.1", "Refined 0.2"

// Overrides are written after the algorithm number, so an "algorithm" entry in them would replace
// the argument.
Settings mirell(int algorithm, const std::map<std::string, double>& overrides = {}) {
    return testing::laterSettings(Mirell, algorithm, overrides);
}

// Pixels are stored row by row. Both factors are widened before the multiplication, so the product
// is not formed in int. Nothing checks x and y: they must lie inside the image.
std::size_t at(const Image& image, int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x);
}

// Refined 0.2's bare region weight: view "Protected attention" without
// tonal protection.
Image weights(const Request& request, const std::map<std::string, double>& overrides) {
    // Both protections default to 0 here because they would scale the weight down in dark or
    // bright pixels, and the view would no longer show the bare ellipse.
    std::map<std::string, double> all = {
        {"mirell_diagnostic", 1}, {"mirell_black_protect", 0}, {"mirell_white_protect", 0}};
    // The caller's values go in last and win: WhiteProtectionHalvesAtOneAndAHalf passes
    // mirell_white_protect 1 to replace the 0 above and so reads the protection itself.
    for (const auto& [name, v] : overrides) all[name] = v;
    // The algorithm is fixed at 1, since algorithm 0 ignores mirell_diagnostic and would return
    // the treated picture instead of the weight.
    return finishingRender(Mirell, request, mirell(1, all));
}

// ---------------------------------------------------------------- dispatch

TEST(MirellDispatch, ModelByRoundedAlgorithm) {
    const Image source = textured(12, 8);
    const Request request = requestFor(source);
    const Image orvanta01 = finishingRender(Mirell, request, mirell(0));
    const Image refined02 = finishingRender(Mirell, request, mirell(1));
    // The comparisons below tell the models apart by their pixels, so they mean something only if
    // the two reference images differ.
    ASSERT_FALSE(samePixels(orvanta01, refined02));
    // A missing algorithm entry must select the refined model, not the one numbered 0.
    Settings s = mirell(0);
    s.values.erase("algorithm");
    EXPECT_TRUE(samePixels(finishingRender(Mirell, request, s), refined02));
    // Both values round to 0. Truncation would also give 0 here, but a test for exact equality
    // with 0 would not.
    for (double a : {0.4, -0.49}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Mirell, request, s), orvanta01)) << a;
    }
    // None of these rounds to a known model number, and NaN and infinity have no integer value at
    // all. Each must fall back to the refined model; converting such a double straight to int
    // would be undefined in C++.
    for (double a : {2.0, 5.0, -1.0, kNaN, kInf, 1e300}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Mirell, request, s), refined02)) << a;
    }
}

// ---------------------------------------------------------------- region weight

TEST(MirellWeight, OneInsideTheInnerRadiusZeroFromTheRim) {
    // r is the distance from the centre in units of the ellipse's radius, so 1 is the rim. inner
    // is the radius up to which the weight stays 1.
    struct Case {
        double r;
        float inner;
        float expected;
    };
    // The expected 0.5 values sit halfway between the inner radius and the rim: (0.675 - 0.35) /
    // (1 - 0.35) = 0.5, and likewise 0.99 between 0.98 and 1, and 0.505 between 0.01 and 1. The r
    // of 7 checks that the weight stays 0 far outside instead of following the falloff curve
    // further.
    for (const Case& c : {Case{0.0, 0.35f, 1.0f}, Case{0.35, 0.35f, 1.0f}, Case{0.675, 0.35f, 0.5f},
                          Case{1.0, 0.35f, 0.0f}, Case{7.0, 0.35f, 0.0f}, Case{0.99, 0.98f, 0.5f},
                          Case{0.98, 0.98f, 1.0f}, Case{1.0, 0.98f, 0.0f}, Case{0.0, 0.01f, 1.0f},
                          Case{0.01, 0.01f, 1.0f}, Case{0.505, 0.01f, 0.5f}, Case{1.0, 0.01f, 0.0f}}) {
        // r is a double and inner a float, so 0.35 and 0.35f are not quite the same number. The
        // tolerance, under two float steps at 1, absorbs that.
        EXPECT_NEAR(finishing::mirellWeight(c.r, c.inner), c.expected, 2e-7) << c.r << " inner " << c.inner;
    }
    // Just past the inner radius the weight starts to fall.
    EXPECT_LT(finishing::mirellWeight(0.03, 0.02f), 1.0f);
    // The double 0.02 lies about 4.5e-10 above 0.02f. The weight must still be exactly 1 there, so
    // this difference may not show as a falloff.
    EXPECT_EQ(finishing::mirellWeight(0.02, 0.02f), 1.0f);
}

// Checks the weight first and then the gains that follow from it, at the centre, where the weight
// is 1, and outside the rim, where it is 0.
TEST(MirellWeight, CentreAndRimInBothModels) {
    // 33 x 33 pixels: pixel 16 is the centre; the ellipse of width and
    // height 0.5 has its rim 8.25 pixels out.
    const kelvra::Pixel grey{0.3f, 0.25f, 0.2f, 0.75f};
    const Image source(33, 33, grey);
    const Request request = requestFor(source);
    // Chroma 0 leaves the channel ratios alone, and a flat source has no detail for contrast or
    // texture to act on. What remains is the gain from lift and surround.
    const std::map<std::string, double> region = {{"mirell_x", 0.5},      {"mirell_y", 0.5},
                                                  {"mirell_width", 0.5},  {"mirell_height", 0.5},
                                                  {"mirell_surround", 0.7}, {"mirell_lift", 0.4},
                                                  {"mirell_chroma", 0}};
    const Image w = weights(request, region);
    // With an odd size the centre of pixel 16 is at 16.5 / 33 = 0.5, exactly the ellipse's centre.
    EXPECT_EQ(w.pixels[at(w, 16, 16)].r, 1.0f);
    // Pixels 7 and 25 are the first whole pixels past the rim: their centres lie 9 pixels from the
    // middle, against a radius of 8.25. Pixels 8 and 24, at distance 8, would still be inside and
    // are left out.
    for (int x : {0, 5, 7, 25, 27, 32}) EXPECT_EQ(w.pixels[at(w, x, 16)].r, 0.0f) << x;
    for (int y : {0, 7, 25, 32}) EXPECT_EQ(w.pixels[at(w, 16, y)].r, 0.0f) << y;

    // Orvanta 0.1: 2^-surround outside, 2^lift at the centre.
    const Image o = finishingRender(Mirell, request, mirell(0, region));
    const Image r = finishingRender(Mirell, request, mirell(1, region));
    // The lift of 0.4 gives a gain of about 1.320 and the surround of 0.7 a gain of about 0.616,
    // so the red value 0.3 becomes about 0.396 inside and 0.185 outside.
    const float inside = std::exp2(0.4f);
    const float outside = std::exp2(-0.7f);
    struct Case {
        const Image* image;
        int x;
        int y;
        float gain;
    };
    // The outside samples include a corner and the middle of an edge, so a weight that is wrong
    // along one axis only would show.
    for (const Case& c : {Case{&o, 16, 16, inside}, Case{&o, 0, 0, outside}, Case{&o, 32, 16, outside},
                          Case{&r, 16, 16, inside}, Case{&r, 0, 0, outside}, Case{&r, 16, 32, outside}}) {
        const kelvra::Pixel& p = c.image->pixels[at(*c.image, c.x, c.y)];
        EXPECT_NEAR(p.r, grey.r * c.gain, 1e-6) << c.x << ", " << c.y;
        EXPECT_NEAR(p.g, grey.g * c.gain, 1e-6) << c.x << ", " << c.y;
        EXPECT_NEAR(p.b, grey.b * c.gain, 1e-6) << c.x << ", " << c.y;
        // Alpha is compared exactly, because the gain may touch colour only.
        EXPECT_EQ(p.a, grey.a);
    }

    // Refined 0.2 outside: 2^(-p x surround), here p = 0.5 at luma 1.5.
    const kelvra::Pixel bright{1.5f, 1.5f, 1.5f, 1.0f};
    const Image white(33, 33, bright);
    std::map<std::string, double> protect = region;
    // Protection halves the exponent, 0.5 x 0.7 = 0.35, so the corner becomes 1.5 x 0.785 = 1.177.
    // Without protection it would be about 0.923.
    protect["mirell_white_protect"] = 1.0;
    const Image out = finishingRender(Mirell, requestFor(white), mirell(1, protect));
    EXPECT_NEAR(out.pixels[at(out, 0, 0)].g, 1.5f * std::exp2(-0.35f), 2e-6);
}

TEST(MirellWeight, SoftnessSetsTheInnerRadius) {
    // One row through the centre: r = |x + 0.5 - 32| / 16 for width 1 on 64
    // columns, so every pixel's weight follows from the inner radius.
    const Image source(64, 1, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
    // The frame is one row high and the ellipse is centred at y 0.5, so the vertical distance is 0
    // and the default height does not matter.
    const Request request = requestFor(source);
    struct Case {
        double softness;
        float inner;
    };
    // The inner radius is 1 - softness with a floor of 0.01: softness 1 would give 0 and is raised
    // to 0.01, while 0.02 gives 0.98 and 0.5 gives 0.5.
    for (const Case& c : {Case{1.0, 0.01f}, Case{0.02, 0.98f}, Case{0.5, 0.5f}}) {
        SCOPED_TRACE(c.softness);
        const Image w = weights(request,
                                {{"mirell_x", 0.5}, {"mirell_y", 0.5}, {"mirell_width", 1}, {"mirell_softness", c.softness}});
        for (int x = 0; x < 64; ++x) {
            // The offset from the centre is divided by half the width. Column 0 gives |0.0078 -
            // 0.5| / 0.5 = 0.984, so with an inner radius of 0.98 the two end columns alone lie in
            // the falloff.
            const double r = std::fabs(((x + 0.5) / 64.0 - 0.5) * 1.0 / 0.5);
            EXPECT_FLOAT_EQ(w.pixels[static_cast<std::size_t>(x)].r, finishing::mirellWeight(r, c.inner)) << x;
        }
    }
    // Orvanta 0.1 floors the inner radius at 0.02: softness 1 and 0.98 agree.
    const Image a = finishingRender(Mirell, request, mirell(0, {{"mirell_softness", 1.0}}));
    const Image b = finishingRender(Mirell, request, mirell(0, {{"mirell_softness", 0.98}}));
    EXPECT_TRUE(samePixels(a, b));
    // Softness 0.97 gives an inner radius of 0.03, above the floor, so the image must change. This
    // shows that the equality above comes from the floor and not from an ignored setting.
    EXPECT_FALSE(samePixels(a, finishingRender(Mirell, request, mirell(0, {{"mirell_softness", 0.97}}))));
}

// ---------------------------------------------------------------- flat frames

TEST(MirellFlat, OnlyGainAndChromaChangeAFlatFrame) {
    // The three channels differ, so a chroma change or a gain applied unevenly would alter their
    // ratios.
    const kelvra::Pixel colour{0.42f, 0.3f, 0.12f, 0.6f};
    const Image source(20, 14, colour);
    const Request request = requestFor(source);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const std::map<std::string, double> base = {{"mirell_lift", 0.6}, {"mirell_surround", 0.3}};
        // Contrast and texture scale local differences, and a flat frame has none. Even strong
        // amounts must give the same bits as 0, which also means that the detail must come out as
        // exactly 0 and not as rounding noise.
        std::map<std::string, double> detail = base;
        detail["mirell_contrast"] = 1.0;
        detail["mirell_texture"] = -0.8;
        std::map<std::string, double> none = base;
        none["mirell_contrast"] = 0.0;
        none["mirell_texture"] = 0.0;
        EXPECT_TRUE(samePixels(finishingRender(Mirell, request, mirell(algorithm, detail)),
                               finishingRender(Mirell, request, mirell(algorithm, none))));
        // Without chroma every channel takes the same gain.
        none["mirell_chroma"] = 0.0;
        const Image out = finishingRender(Mirell, request, mirell(algorithm, none));
        for (const kelvra::Pixel& p : out.pixels) {
            // The gain changes from pixel to pixel with the region weight, so it is measured from
            // green at each pixel and the other two channels are held to it.
            const float gain = p.g / colour.g;
            ASSERT_NEAR(p.r / colour.r, gain, 1e-6);
            ASSERT_NEAR(p.b / colour.b, gain, 1e-6);
            ASSERT_EQ(p.a, colour.a);
        }
        // A renderer that returned its input would pass the ratio checks above with a gain of 1,
        // so the frame must also have changed.
        EXPECT_FALSE(samePixels(out, source));
    }
}

// With lift, surround, contrast, texture and chroma at 0 there is nothing left to apply, whatever
// the region weight. The colours are allowed 1e-6 for rounding on the way through the renderer,
// while alpha must be copied exactly.
TEST(MirellFlat, ZeroControlsReturnTheSourceWithinRounding) {
    const Image source = textured(24, 16);
    const Request request = requestFor(source);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const Image out = finishingRender(
            Mirell, request,
            mirell(algorithm, {{"mirell_lift", 0}, {"mirell_surround", 0}, {"mirell_contrast", 0},
                               {"mirell_texture", 0}, {"mirell_chroma", 0}}));
        for (std::size_t i = 0; i < source.pixels.size(); ++i) {
            const kelvra::Pixel& s = source.pixels[i];
            const kelvra::Pixel& o = out.pixels[i];
            ASSERT_NEAR(o.r, s.r, 1e-6) << i;
            ASSERT_NEAR(o.g, s.g, 1e-6) << i;
            ASSERT_NEAR(o.b, s.b, 1e-6) << i;
            ASSERT_EQ(o.a, s.a);
        }
    }
}

// ---------------------------------------------------------------- tonal protection

TEST(MirellProtection, BlackProtectionStopsAtLumaZero) {
    // The black pixel has luma 0; the other two have mixed signs and a luma below 0, although some
    // of their channels are positive. All three lie near the centre, where the region weight would
    // otherwise be high.
    Image source = textured(16, 12);
    source.pixels[at(source, 8, 6)] = {0.0f, 0.0f, 0.0f, 0.8f};
    source.pixels[at(source, 7, 6)] = {-0.2f, 0.01f, 0.0f, 0.4f};
    source.pixels[at(source, 9, 5)] = {0.1f, -0.1f, 0.05f, 1.0f};
    const Request request = requestFor(source);
    // A lift of 1 would double an unprotected pixel at the centre, so a failure of the protection
    // is far larger than the tolerance.
    const std::map<std::string, double> centred = {{"mirell_x", 0.5}, {"mirell_y", 0.5}, {"mirell_lift", 1.0},
                                                   {"mirell_black_protect", 0.05}};
    std::map<std::string, double> v1 = centred;
    v1["mirell_diagnostic"] = 1;
    std::map<std::string, double> v2 = centred;
    v2["mirell_diagnostic"] = 2;
    // The same region is rendered three ways, as weight view, detail view and final result, so the
    // protection is checked in each output.
    const Image attention = finishingRender(Mirell, request, mirell(1, v1));
    const Image detail = finishingRender(Mirell, request, mirell(1, v2));
    const Image result = finishingRender(Mirell, request, mirell(1, centred));
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{8, 6}, {7, 6}, {9, 5}}) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        const kelvra::Pixel& s = source.pixels[at(source, x, y)];
        EXPECT_EQ(attention.pixels[at(source, x, y)].r, 0.0f);
        // 0.18 is the grey that stands for no detail contribution in this view, so protected
        // pixels must show exactly that.
        EXPECT_EQ(detail.pixels[at(source, x, y)].r, 0.18f);
        const kelvra::Pixel& o = result.pixels[at(source, x, y)];
        EXPECT_NEAR(o.r, s.r, 1e-7);
        EXPECT_NEAR(o.g, s.g, 1e-7);
        EXPECT_NEAR(o.b, s.b, 1e-7);
    }
    // Brighter pixels near the centre are treated.
    EXPECT_GT(attention.pixels[at(source, 9, 6)].r, 0.5f);
}

// The frame is 9 pixels wide and high, so pixel 4 lies on the ellipse's centre. The region weight
// is 1 there and the view shows the protection factor alone.
TEST(MirellProtection, WhiteProtectionHalvesAtOneAndAHalf) {
    struct Case {
        float level;
        float p;
    };
    // The factor is 1 up to luma 1, 0.5 at 1.5 and 0 from 2 on. Levels 2.5 and 6 check that it
    // does not turn negative or rise again.
    for (const Case& c : {Case{1.0f, 1.0f}, Case{1.5f, 0.5f}, Case{2.0f, 0.0f}, Case{2.5f, 0.0f}, Case{6.0f, 0.0f}}) {
        SCOPED_TRACE(c.level);
        const Image source(9, 9, kelvra::Pixel{c.level, c.level, c.level, 1.0f});
        const Image w = weights(requestFor(source),
                                {{"mirell_x", 0.5}, {"mirell_y", 0.5}, {"mirell_white_protect", 1.0}});
        EXPECT_NEAR(w.pixels[at(w, 4, 4)].r, c.p, 1e-6);
        // Past 2 the factor must be exactly 0. At 2 itself the tolerance above leaves room for
        // rounding in the luma sum.
        if (c.level > 2.0f) {
            EXPECT_EQ(w.pixels[at(w, 4, 4)].r, 0.0f);
        }
    }
}

// ---------------------------------------------------------------- radii

TEST(MirellRadii, FromFullSourcePixels) {
    // The coarse and fine radii are whole numbers of rendered pixels, obtained from lengths given
    // in full source pixels.
    struct Case {
        int algorithm;
        double scale;
        double detail;
        int coarse;
        int fine;
    };
    // Algorithm 1 scales 12 and 2 by render scale times detail scale: at 0.25 this gives 3 and
    // 0.5, and the fine radius is raised to 1. Coarse is held between 2 and 64: 1.2 becomes 2 and
    // 192 becomes 64. Algorithm 0 scales 8 and 2 by the render scale alone, with a lowest coarse
    // radius of 1; its row with detail 4 at half scale gives 4 and 1, as if detail were 1.
    for (const Case& c : {Case{1, 1.0, 1.0, 12, 2}, Case{1, 0.5, 1.0, 6, 1}, Case{1, 0.1, 1.0, 2, 1},
                          Case{1, 1.0, 4.0, 48, 8}, Case{1, 4.0, 4.0, 64, 32}, Case{1, 0.2, 0.5, 2, 1},
                          Case{1, 0.25, 1.0, 3, 1}, Case{0, 1.0, 1.0, 8, 2}, Case{0, 0.1, 1.0, 1, 1},
                          Case{0, 0.5, 4.0, 4, 1}, Case{0, 10.0, 1.0, 64, 20}}) {
        // The request carries no source image: the radii follow from the render scales and the
        // settings.
        Request request;
        request.renderScaleX = c.scale;
        request.renderScaleY = c.scale;
        const finishing::MirellRadii r = finishing::mirellRadii(
            request, mirell(c.algorithm, {{"mirell_detail_scale", c.detail}}),
            c.algorithm == 0 ? Model::Orvanta01 : Model::Refined02);
        EXPECT_EQ(r.coarse, c.coarse) << c.algorithm << " scale " << c.scale << " detail " << c.detail;
        EXPECT_EQ(r.fine, c.fine) << c.algorithm << " scale " << c.scale << " detail " << c.detail;
    }
}

// ---------------------------------------------------------------- guided base

TEST(MirellGuidedBase, FlatFollowsLogLuminanceAndEdgesSurvive) {
    const kelvra::Pixel grey{0.3f, 0.25f, 0.2f, 0.7f};
    const Image flat(12, 10, grey);
    // The offset of 0.01 keeps the logarithm finite at luminance 0, where it gives about -6.64.
    const float L = std::log2(finishing::luma(grey.r, grey.g, grey.b) + 0.01f);
    const Image base = finishing::guidedLogBase(flat, 3, 0.025f, requestFor(flat));
    // In a flat frame the local mean equals the pixel, so the base must be the pixel's own log
    // luminance. It is written to red, green and blue alike.
    for (const kelvra::Pixel& p : base.pixels) {
        ASSERT_NEAR(p.r, L, 1e-6);
        ASSERT_EQ(p.r, p.g);
        ASSERT_EQ(p.r, p.b);
        ASSERT_EQ(p.a, 0.7f);
    }

    // A step from 0.05 to 2: a small epsilon keeps the step, a large one
    // smooths it towards the local mean.
    Image step(16, 4, kelvra::Pixel{0.05f, 0.05f, 0.05f, 1.0f});
    // In log2 the step runs from about -4.06 to 1.01, roughly five stops.
    for (int y = 0; y < 4; ++y)
        for (int x = 8; x < 16; ++x) step.pixels[at(step, x, y)] = {2.0f, 2.0f, 2.0f, 1.0f};
    const float low = std::log2(finishing::luma(0.05f, 0.05f, 0.05f) + 0.01f);
    // The two calls differ in epsilon alone. It is weighed against the local variance, about 6 at
    // this step: 0.001 is negligible beside that, while 100 outweighs it.
    const Image sharp = finishing::guidedLogBase(step, 2, 0.001f, requestFor(step));
    const Image soft = finishing::guidedLogBase(step, 2, 100.0f, requestFor(step));
    EXPECT_NEAR(sharp.pixels[at(step, 7, 1)].r, low, 0.01);
    // Column 7 is the last dark one. Its window of radius 2 covers columns 5 to 9, two of them
    // bright, so plain averaging lifts it by about 0.4 x 5.07 = 2 stops. Asking for more than 1
    // leaves room for the part of the edge that survives.
    EXPECT_GT(soft.pixels[at(step, 7, 1)].r, low + 1.0f);
    // Negative luminance counts as 0; the image's alpha is kept.
    Image dark(6, 6, kelvra::Pixel{-1.0f, -1.0f, -1.0f, 0.25f});
    // The frame is uniformly negative, so a logarithm taken without the clamp to 0 would give NaN
    // and fail the comparison below.
    const Image d = finishing::guidedLogBase(dark, 1, 0.1f, requestFor(dark));
    EXPECT_NEAR(d.pixels[at(d, 3, 3)].r, std::log2(0.01f), 1e-5);
    EXPECT_EQ(d.pixels[at(d, 3, 3)].a, 0.25f);
}

// ---------------------------------------------------------------- geometry

// The pixels of one row or column whose weight is at least a half.
int countRow(const Image& w, int y) {
    // Callers use softness 0.02, so the weight falls from 1 to 0 in the last 2 percent of the
    // radius and the count gives the ellipse's extent in stored pixels.
    int n = 0;
    for (int x = 0; x < w.width; ++x) n += w.pixels[at(w, x, y)].r >= 0.5f ? 1 : 0;
    return n;
}
// The column count is in stored rows, which are one screen unit high when the pixel aspect is 2,
// while a column is two units wide.
int countColumn(const Image& w, int x) {
    int n = 0;
    for (int y = 0; y < w.height; ++y) n += w.pixels[at(w, x, y)].r >= 0.5f ? 1 : 0;
    return n;
}

TEST(MirellGeometry, PixelAspectAndRotationWorkOnScreen) {
    // 32 x 48 stored pixels twice as wide as tall: 64 x 48 on screen.
    const Image source(32, 48, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
    Request request = requestFor(source);
    request.pixelAspect = 2.0;
    const std::map<std::string, double> region = {{"mirell_x", 0.5},     {"mirell_y", 0.5},
                                                  {"mirell_width", 0.5}, {"mirell_height", 0.5},
                                                  {"mirell_softness", 0.02}};
    // Row 23 passes half a unit below the centre. Along it the column centres lie 1, 3, up to 15
    // units out against a half width of 16, which makes 8 on each side; the next, at 17, is
    // outside.
    const Image upright = weights(request, region);
    // Half the displayed width (16 columns, 32 units) and half the height.
    EXPECT_EQ(countRow(upright, 23), 16);
    // The rows lie 0.5 to 11.5 units from the centre against a half height of 12, so 12 are
    // counted on each side.
    EXPECT_EQ(countColumn(upright, 15), 24);
    std::map<std::string, double> turned = region;
    turned["mirell_rotation"] = 90.0;
    // Had the turn been made in stored pixels instead of screen units, the extents would not
    // simply change places as 64 x 48 units require.
    const Image rotated = weights(request, turned);
    // On screen 24 units wide (12 columns) and 32 tall.
    EXPECT_EQ(countRow(rotated, 23), 12);
    EXPECT_EQ(countColumn(rotated, 15), 32);
    // An ellipse looks the same after half a turn, so -90 degrees must cover the same pixels as
    // +90.
    turned["mirell_rotation"] = -90.0;
    const Image back = weights(request, turned);
    EXPECT_EQ(countRow(back, 23), 12);
    EXPECT_EQ(countColumn(back, 15), 32);
}

TEST(MirellGeometry, PositiveRotationTurnsCounterClockwise) {
    // A long thin ellipse turned by +45 degrees lies from the lower left to
    // the upper right; row 0 is the lowest.
    const Image source(32, 32, kelvra::Pixel{0.2f, 0.2f, 0.2f, 1.0f});
    const Request request = requestFor(source);
    // The half axes are 16 and 1.6 pixels, thin enough that the two diagonals cannot both be
    // covered away from the centre.
    const std::map<std::string, double> region = {{"mirell_x", 0.5},     {"mirell_y", 0.5},
                                                  {"mirell_width", 1.0}, {"mirell_height", 0.1},
                                                  {"mirell_rotation", 45.0}, {"mirell_softness", 0.02}};
    const Image w = weights(request, region);
    // Pixel (5, 5) lies 10.5 pixels from the centre on each axis, 14.8 along the diagonal, so r is
    // 0.93 and it is inside.
    for (int i : {5, 9, 22, 26}) EXPECT_GT(w.pixels[at(w, i, i)].r, 0.5f) << i;
    // On the other diagonal the nearest samples are 9.2 pixels out, across a half thickness of
    // 1.6, so they are well outside.
    for (int i : {5, 9, 22, 26}) EXPECT_EQ(w.pixels[at(w, i, 31 - i)].r, 0.0f) << i;
    std::map<std::string, double> other = region;
    other["mirell_rotation"] = -45.0;
    // The opposite angle must exchange the two diagonals; a rotation that ignored the sign would
    // fail here.
    const Image m = weights(request, other);
    for (int i : {5, 9, 22, 26}) EXPECT_EQ(m.pixels[at(m, i, i)].r, 0.0f) << i;
    for (int i : {5, 9, 22, 26}) EXPECT_GT(m.pixels[at(m, i, 31 - i)].r, 0.5f) << i;
}

// ---------------------------------------------------------------- models and views

TEST(MirellOrvanta, IgnoresTheRefinedRows) {
    const Image source = textured(24, 16);
    Request request = requestFor(source);
    request.pixelAspect = 2.0;
    const Image base = finishingRender(Mirell, request, mirell(0));
    // The values are chosen to differ from the defaults, which the second loop confirms by
    // requiring algorithm 1 to react to each row.
    const std::vector<std::pair<const char*, double>> rows = {
        {"mirell_rotation", 60},    {"mirell_detail_scale", 4}, {"mirell_edge_protect", 0},
        {"mirell_black_protect", 0.5}, {"mirell_white_protect", 0.1}, {"mirell_diagnostic", 1},
        {"mirell_diagnostic", 2}};
    for (const auto& [name, v] : rows) {
        // Equality is bit for bit: these settings may not reach algorithm 0 even as a rounding
        // difference.
        EXPECT_TRUE(samePixels(finishingRender(Mirell, request, mirell(0, {{name, v}})), base)) << name << " " << v;
    }
    // Refined 0.2 reads each of them.
    const Image refined = finishingRender(Mirell, request, mirell(1));
    for (const auto& [name, v] : rows)
        EXPECT_FALSE(samePixels(finishingRender(Mirell, request, mirell(1, {{name, v}})), refined)) << name;
}

TEST(MirellViews, GreyWithTheSourceAlpha) {
    const Image source = textured(24, 16);
    const Request request = requestFor(source);
    for (int view : {1, 2}) {
        SCOPED_TRACE(view);
        // Views exist in algorithm 1 alone, so there is no loop over the models here.
        const Image out = finishingRender(Mirell, request, mirell(1, {{"mirell_diagnostic", view}}));
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            const kelvra::Pixel& p = out.pixels[i];
            ASSERT_EQ(p.r, p.g) << i;
            ASSERT_EQ(p.r, p.b) << i;
            ASSERT_EQ(p.a, source.pixels[i].a) << i;
        }
    }
    // The detail map sits around mid grey, the attention map in [0, 1].
    const Image detail = finishingRender(Mirell, request, mirell(1, {{"mirell_diagnostic", 2}}));
    const Image attention = finishingRender(Mirell, request, mirell(1, {{"mirell_diagnostic", 1}}));
    for (std::size_t i = 0; i < detail.pixels.size(); ++i) {
        // The detail view may leave 0.18 by at most half of 0.18 + 0.2, that is 0.19, so its
        // values lie between -0.01 and 0.37 apart from rounding.
        ASSERT_LE(std::fabs(detail.pixels[i].r - 0.18f), 0.5f * (0.18f + 0.2f) + 1e-6f);
        ASSERT_GE(attention.pixels[i].r, 0.0f);
        ASSERT_LE(attention.pixels[i].r, 1.0f);
    }
}

TEST(MirellViews, ResultKeepsTheSourceAlpha) {
    const Image source = textured(24, 16);
    for (int algorithm : kModels) {
        const Image out = finishingRender(Mirell, requestFor(source), mirell(algorithm));
        for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i].a, source.pixels[i].a) << i;
    }
}

// ---------------------------------------------------------------- hostile input

TEST(MirellHostile, ExtremeSettingsRenderWithoutFault) {
    // The frame is tiny because the loops below render it 192 times: 2 models, 16 settings and 6
    // values.
    const Image source = textured(10, 8);
    const Request request = requestFor(source);
    const char* rows[] = {"mirell_x",        "mirell_y",        "mirell_width",        "mirell_height",
                          "mirell_softness", "mirell_lift",     "mirell_surround",     "mirell_contrast",
                          "mirell_texture",  "mirell_chroma",   "mirell_rotation",     "mirell_detail_scale",
                          "mirell_edge_protect", "mirell_black_protect", "mirell_white_protect",
                          "mirell_diagnostic"};
    for (int algorithm : kModels) {
        for (const char* name : rows) {
            // One setting at a time is made extreme while the others keep their defaults. The
            // value 0 belongs to the list because a width or height of 0 leaves the ellipse
            // without extent.
            for (double v : {kNaN, kInf, -kInf, 1e300, -1e300, 0.0}) {
                // Colours are not checked, since no particular result is expected for such values.
                // Size and alpha must hold even then.
                const Image out = finishingRender(Mirell, request, mirell(algorithm, {{name, v}}));
                ASSERT_EQ(out.width, source.width);
                ASSERT_EQ(out.height, source.height);
                for (std::size_t i = 0; i < out.pixels.size(); ++i)
                    ASSERT_EQ(out.pixels[i].a, source.pixels[i].a) << name << " " << v;
            }
        }
    }
    // Extreme geometry of the request, called directly.
    for (double scale : {1e-300, 1e300}) {
        // The aspect is the inverse of the scale, so the two extremes meet in one request: a scale
        // of 1e-300 comes with an aspect of 1e300.
        Request r = request;
        r.renderScaleX = scale;
        r.renderScaleY = scale;
        r.pixelAspect = 1.0 / scale;
        for (int algorithm : kModels) EXPECT_EQ(finishingRender(Mirell, r, mirell(algorithm)).width, 10);
    }
}

TEST(MirellHostile, ThroughTheRenderPipeline) {
    const Image source = textured(10, 8);
    Request request = requestFor(source);
    // Only the horizontal scale is reduced, so the request has unequal scales as well as pixels
    // that are not square. The output must still have the source's width.
    request.renderScaleX = 0.25;
    request.pixelAspect = 0.5;
    for (int algorithm : kModels) {
        const Image out = render(Mirell, request, mirell(algorithm));
        EXPECT_EQ(out.width, 10);
    }
}

// ---------------------------------------------------------------- cancellation

TEST(MirellCancel, EveryPollCancels) {
    const Image source = textured(12, 9);
    const std::vector<Settings> cases = {mirell(0), mirell(1), mirell(1, {{"mirell_diagnostic", 2}})};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        // This first render counts how often the renderer asks whether to stop, without ever
        // cancelling.
        testing::PollCounter never;
        Request request = requestFor(source);
        request.cancel = never.callback();
        finishingRender(Mirell, request, cases[c]);
        // Without a poll the loop below would run no pass and the test would succeed without
        // checking anything.
        ASSERT_GT(never.polls, 0);
        // One render for each counted poll, cancelled at exactly that one, so every place that
        // polls is shown to stop the render.
        for (int n = 1; n <= never.polls; ++n) {
            testing::PollCounter counter;
            counter.from = n;
            request.cancel = counter.callback();
            EXPECT_THROW(finishingRender(Mirell, request, cases[c]), Cancelled) << "poll " << n;
            // The count must end at n: a renderer that went on polling after the cancelling answer
            // would exceed it.
            EXPECT_EQ(counter.polls, n);
        }
    }
}

}  // namespace
}  // namespace orvanta
