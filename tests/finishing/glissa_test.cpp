/*
 * Checks Glissa's two models from the outside, mostly by rendering small frames through
 * finishingRender and comparing pixels. A share of each pixel is taken as highlight, spread over a
 * radius, changed by exposure and warmth, and put back, while edges and dark detail can hold the
 * change back. The tests follow that path from selection to spreading, controls and diagnostic
 * views, then turn to extreme settings and cancellation. Many of them set breadth, radius or a
 * protection to 0 so that one stage shows alone. Where glissaShare is called with 0.55, 0.35 and
 * 0.65, those numbers must match the default threshold, softness and colour protection, since the
 * renders beside it use the defaults.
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

using testing::requestFor;
using testing::samePixel;
using testing::samePixels;
using testing::textured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kModels[2] = {0, 1};  // "Orvanta 0.1", "Refined 0.2"

Settings glissa(int algorithm, const std::map<std::string, double>& overrides = {}) {
    return testing::laterSettings(Glissa, algorithm, overrides);
}

// Row-major index of a pixel; the factors are widened before the multiplication, so the product is
// not formed in int.
std::size_t at(const Image& image, int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x);
}

// A frame of bright and dark blocks on a mid level, opaque or with alpha
// falling to 0 along the rows.
Image blocks(int width, int height, bool opaque) {
    Image image(width, height, kelvra::Pixel{0.3f, 0.25f, 0.2f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            kelvra::Pixel& p = image.pixels[at(image, x, y)];
            if ((x / 4 + y / 3) % 3 == 0) p = {2.5f, 2.2f, 1.9f, 1.0f};
            // Runs after the bright rule and wins where both hold: at (0, 2) the first sum is 0,
            // which is bright, but the second is 1, so the pixel ends up dark.
            if ((x / 5 + y / 2) % 4 == 1) p = {0.01f, 0.01f, 0.02f, 1.0f};
            // The top row gets alpha 1 and the bottom row 0; at height 8, row 3 gets 4/7. A fading
            // frame needs at least two rows, or this divides by zero.
            if (!opaque) p.a = static_cast<float>(height - 1 - y) / static_cast<float>(height - 1);
        }
    }
    return image;
}

// ---------------------------------------------------------------- dispatch

TEST(GlissaDispatch, ModelByRoundedAlgorithm) {
    const Image source = blocks(12, 8, false);
    const Request request = requestFor(source);
    const Image orvanta01 = finishingRender(Glissa, request, glissa(0));
    const Image refined02 = finishingRender(Glissa, request, glissa(1));
    // Later comparisons name a model by its pixels, which works only if the two differ on this
    // frame.
    ASSERT_FALSE(samePixels(orvanta01, refined02));
    Settings s = glissa(0);
    // Here a missing algorithm falls to the model for 1, and so does 2.0, because Glissa has two
    // models where Corvel has three.
    s.values.erase("algorithm");
    EXPECT_TRUE(samePixels(finishingRender(Glissa, request, s), refined02));
    for (double a : {0.4, -0.49}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Glissa, request, s), orvanta01)) << a;
    }
    for (double a : {2.0, 5.0, -1.0, kNaN, kInf, 1e300}) {
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Glissa, request, s), refined02)) << a;
    }
}

// ---------------------------------------------------------------- selection

TEST(GlissaSelection, ShoulderThroughTheSelectedHighlightView) {
    struct Case {
        float level;
        float k;
    };
    // The share k rises smoothly from 0 at the threshold of 0.5. The view shows level times share,
    // so level 2 gives 2 * 0.625 = 1.25 and level 1 gives 0.25. Levels of 0.5 and below must stay
    // black.
    for (const Case& c : {Case{2.0f, 0.625f}, Case{1.0f, 0.25f}, Case{0.75f, 0.0625f}, Case{0.5f, 0.0f},
                          Case{0.3f, 0.0f}, Case{0.0f, 0.0f}}) {
        SCOPED_TRACE(c.level);
        const kelvra::Pixel grey{c.level, c.level, c.level, 0.5f};
        const Image source(5, 5, grey);
        const Image out = finishingRender(
            Glissa, requestFor(source),
            glissa(1, {{"glissa_threshold", 0.5}, {"glissa_softness", 0.5}, {"glissa_diagnostic", 1}}));
        const kelvra::Pixel& p = out.pixels[at(out, 2, 2)];
        EXPECT_NEAR(p.r, c.level * c.k, 1e-6);
        EXPECT_EQ(p.r, p.g);
        EXPECT_EQ(p.r, p.b);
        EXPECT_EQ(p.a, 0.5f);
        // Colour protection is 1 here but at its default in the render above; both must agree,
        // because a grey has no saturation to protect.
        EXPECT_NEAR(finishing::glissaShare(grey, 0.5f, 0.5f, 1.0f), c.k, 1e-6);
    }
    // At or below the threshold with breadth 0: unchanged.
    const Image dim(5, 5, kelvra::Pixel{0.3f, 0.2f, 0.1f, 1.0f});
    for (int algorithm : kModels)
        EXPECT_TRUE(samePixels(finishingRender(Glissa, requestFor(dim), glissa(algorithm, {{"glissa_breadth", 0}})), dim));
}

TEST(GlissaSelection, ColourProtectionOfAPurePrimary) {
    const kelvra::Pixel red{4.0f, 0.0f, 0.0f, 1.0f};
    // The unprotected share is the yardstick for the checks below. It has to be clearly above 0,
    // or the zero at full protection would prove nothing.
    const float k0 = finishing::glissaShare(red, 0.55f, 0.35f, 0.0f);
    EXPECT_GT(k0, 0.3f);
    EXPECT_EQ(finishing::glissaShare(red, 0.55f, 0.35f, 1.0f), 0.0f);
    // Protection works in proportion to saturation, which is full for a pure primary: 1 removes
    // the whole share and 0.5 exactly half of it. Multiplying by 0.5 is exact in float, so no
    // tolerance is needed.
    EXPECT_EQ(finishing::glissaShare(red, 0.55f, 0.35f, 0.5f), k0 * 0.5f);
    // Saturation plays no part for neutral grey.
    const kelvra::Pixel grey{1.2f, 1.2f, 1.2f, 1.0f};
    EXPECT_EQ(finishing::glissaShare(grey, 0.55f, 0.35f, 1.0f), finishing::glissaShare(grey, 0.55f, 0.35f, 0.0f));

    const Image source(5, 5, red);
    const Image kept = finishingRender(Glissa, requestFor(source), glissa(1, {{"glissa_color_protect", 1}, {"glissa_diagnostic", 1}}));
    const Image free = finishingRender(Glissa, requestFor(source), glissa(1, {{"glissa_color_protect", 0}, {"glissa_diagnostic", 1}}));
    // With the share at 0 the view is black, but it still carries the source's alpha of 1.
    EXPECT_TRUE(samePixel(kept.pixels[at(kept, 2, 2)], kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(free.pixels[at(free, 2, 2)].r, 4.0f * k0);
}

TEST(GlissaSelection, ShareStaysBelowOne) {
    const Image source = blocks(24, 16, false);
    // Threshold 4 lies above the brightest block, 2.5, so its shares are 0 and the lower bound
    // must include 0. Threshold 0 with softness 0.01 tests the other end, where a share of 1 would
    // leave nothing of the pixel outside the highlight.
    for (float threshold : {0.0f, 0.55f, 4.0f})
        for (float softness : {0.01f, 0.35f, 2.0f})
            for (const kelvra::Pixel& p : source.pixels) {
                const float k = finishing::glissaShare(p, threshold, softness, 0.65f);
                ASSERT_GE(k, 0.0f);
                ASSERT_LT(k, 1.0f);
            }
}

// ---------------------------------------------------------------- redistribution

TEST(GlissaRedistribution, RadiusZeroAndOnePerModel) {
    const Image opaque = blocks(24, 16, true);
    const Image fading = blocks(24, 16, false);
    const auto run = [](const Image& source, int algorithm, const std::map<std::string, double>& overrides) {
        return finishingRender(Glissa, requestFor(source), glissa(algorithm, overrides));
    };
    // Radius 0, Orvanta 0.1: D is H, so breadth does nothing.
    EXPECT_TRUE(samePixels(run(fading, 0, {{"glissa_radius", 0}, {"glissa_breadth", 1}}),
                           run(fading, 0, {{"glissa_radius", 0}, {"glissa_breadth", 0}})));
    // Refined 0.2 without label protection: breadth lowers the share only
    // where the source is partly transparent.
    const Image wide = run(fading, 1, {{"glissa_radius", 0}, {"glissa_breadth", 1}, {"glissa_label_protect", 0}});
    const Image none = run(fading, 1, {{"glissa_radius", 0}, {"glissa_breadth", 0}, {"glissa_label_protect", 0}});
    // The highlight view serves as a mask: red above 0 marks the pixels that have a share for
    // breadth to act on.
    const Image share = run(fading, 1, {{"glissa_diagnostic", 1}});
    int changed = 0;
    for (std::size_t i = 0; i < fading.pixels.size(); ++i) {
        const bool same = samePixel(wide.pixels[i], none.pixels[i]);
        // Breadth must change nothing where the pixel is opaque or has no highlight. Elsewhere a
        // change is allowed but not demanded for each pixel, so the changes are counted and more
        // than 20 are required.
        if (fading.pixels[i].a == 1.0f || share.pixels[i].r == 0.0f) {
            ASSERT_TRUE(same) << i;
        } else {
            changed += same ? 0 : 1;
        }
    }
    EXPECT_GT(changed, 20);
    // Radius 1: Refined 0.2's first pass copies, so on an opaque frame
    // without label protection both models agree; at radius 2 they do not.
    const std::map<std::string, double> one = {{"glissa_radius", 1}, {"glissa_breadth", 1}, {"glissa_label_protect", 0}};
    EXPECT_TRUE(samePixels(run(opaque, 0, one), run(opaque, 1, one)));
    std::map<std::string, double> two = one;
    two["glissa_radius"] = 2;
    EXPECT_FALSE(samePixels(run(opaque, 0, two), run(opaque, 1, two)));
    Request request;
    request.renderScaleX = request.renderScaleY = 0.5;
    EXPECT_EQ(finishing::glissaRadius(request, glissa(1)), 6);
    // A radius of 1 at half scale is 0.5 and still comes out as 1, so a small spread does not
    // vanish in a half-size render, while 0 stays 0.
    EXPECT_EQ(finishing::glissaRadius(request, glissa(1, {{"glissa_radius", 1}})), 1);
    EXPECT_EQ(finishing::glissaRadius(request, glissa(1, {{"glissa_radius", 0}})), 0);
}

TEST(GlissaRedistribution, TransparentPixelsSpreadLightOnlyInOrvanta) {
    // One bright transparent pixel on a dark opaque frame.
    Image source(9, 9, kelvra::Pixel{0.05f, 0.05f, 0.05f, 1.0f});
    source.pixels[at(source, 4, 4)] = {6.0f, 6.0f, 6.0f, 0.0f};
    // Both protections are off because they could hold back light right beside such a strong edge
    // and hide the difference between the models.
    const std::map<std::string, double> spread = {{"glissa_breadth", 1}, {"glissa_radius", 2},
                                                  {"glissa_label_protect", 0}, {"glissa_edge_protect", 0}};
    const Image orvanta01 = finishingRender(Glissa, requestFor(source), glissa(0, spread));
    const Image refined02 = finishingRender(Glissa, requestFor(source), glissa(1, spread));
    // The neighbours lie at most two pixels away on either axis, within the radius. At 0.05 they
    // have no highlight of their own, so any gain must come from the centre. Refined 0.2 weighs
    // light by alpha, and the centre's alpha of 0 leaves them bit for bit unchanged; Orvanta 0.1
    // spreads it regardless.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{3, 4}, {5, 5}, {4, 6}, {2, 2}}) {
        const std::size_t i = at(source, x, y);
        EXPECT_TRUE(samePixel(refined02.pixels[i], source.pixels[i])) << x << ", " << y;
        EXPECT_GT(orvanta01.pixels[i].g, source.pixels[i].g + 0.01f) << x << ", " << y;
    }
    // A transparent pixel still shares in an opaque neighbour's light.
    Image lit(9, 9, kelvra::Pixel{0.05f, 0.05f, 0.05f, 0.0f});
    lit.pixels[at(lit, 4, 4)] = {6.0f, 6.0f, 6.0f, 1.0f};
    const Image out = finishingRender(Glissa, requestFor(lit), glissa(1, spread));
    // Alpha weighs what a pixel gives, not what it receives: this neighbour gains light although
    // its own alpha is 0, and that alpha must not change.
    EXPECT_GT(out.pixels[at(lit, 5, 4)].g, 0.06f);
    EXPECT_EQ(out.pixels[at(lit, 5, 4)].a, 0.0f);
}

// ---------------------------------------------------------------- controls

TEST(GlissaControls, WarmthTintKeepsLuminance) {
    struct Case {
        double warmth;
        float r;
        float g;
        float b;
    };
    // A red of 0 marks a row without a stored colour; such rows are checked for luminance and for
    // the direction of the tint only. Positive warmth raises red and lowers blue, negative warmth
    // does the reverse.
    for (const Case& c : {Case{1.0, 1.14f, 0.97f, 0.74f}, Case{0.0, 1.0f, 1.0f, 1.0f}, Case{-1.0, 0.0f, 0.0f, 0.0f},
                          Case{0.5, 0.0f, 0.0f, 0.0f}}) {
        SCOPED_TRACE(c.warmth);
        const finishing::GlissaTint t = finishing::glissaTint(c.warmth);
        // A tint with luma 1 shifts the hue of a grey highlight without making it brighter or
        // darker, which leaves brightness to the exposure control.
        EXPECT_NEAR(finishing::luma(t.r, t.g, t.b), 1.0f, 1e-6);
        if (c.warmth > 0.0) {
            EXPECT_GT(t.r, 1.0f);
            EXPECT_LT(t.b, 1.0f);
        }
        if (c.warmth < 0.0) {
            EXPECT_LT(t.r, 1.0f);
            EXPECT_GT(t.b, 1.0f);
        }
        if (c.r > 0.0f) {
            // The table holds two decimals, hence the wide tolerance; the neutral tint is checked
            // to 1e-6 after the loop.
            EXPECT_NEAR(t.r, c.r, 0.01);
            EXPECT_NEAR(t.g, c.g, 0.01);
            EXPECT_NEAR(t.b, c.b, 0.01);
        }
    }
    const finishing::GlissaTint zero = finishing::glissaTint(0.0);
    EXPECT_NEAR(zero.r, 1.0f, 1e-6);
    EXPECT_NEAR(zero.g, 1.0f, 1e-6);
    EXPECT_NEAR(zero.b, 1.0f, 1e-6);
}

TEST(GlissaControls, NoExposureWarmthOrBreadthReturnsTheSource) {
    const Image source = blocks(24, 16, false);
    const Image other = textured(24, 16);
    for (int algorithm : kModels) {
        for (const Image* s : {&source, &other}) {
            // The low threshold selects many pixels, so the source comes back because what is
            // taken out is put back, not because nothing was selected.
            const Image out = finishingRender(
                Glissa, requestFor(*s),
                glissa(algorithm, {{"glissa_exposure", 0}, {"glissa_warmth", 0}, {"glissa_breadth", 0},
                                   {"glissa_threshold", 0.1}, {"glissa_edge_protect", 0.3}}));
            for (std::size_t i = 0; i < out.pixels.size(); ++i) {
                const kelvra::Pixel& p = s->pixels[i];
                const kelvra::Pixel& o = out.pixels[i];
                // Taking the share out and adding it back can cost a few last bits, so the
                // tolerance grows with the value: 2e-6 at 1.0 and 3.5e-6 at 2.5. Alpha takes no
                // part in that sum and must match exactly.
                ASSERT_NEAR(o.r, p.r, 1e-6f * (1.0f + std::fabs(p.r))) << algorithm << " " << i;
                ASSERT_NEAR(o.g, p.g, 1e-6f * (1.0f + std::fabs(p.g))) << algorithm << " " << i;
                ASSERT_NEAR(o.b, p.b, 1e-6f * (1.0f + std::fabs(p.b))) << algorithm << " " << i;
                ASSERT_EQ(o.a, p.a);
            }
        }
    }
}

TEST(GlissaControls, ExposureScalesTheHighlightShare) {
    const Image source(5, 5, kelvra::Pixel{2.0f, 2.0f, 2.0f, 1.0f});
    const float k = finishing::glissaShare(source.pixels[0], 0.55f, 0.35f, 0.65f);
    for (int algorithm : kModels) {
        const Image out = finishingRender(Glissa, requestFor(source), glissa(algorithm, {{"glissa_exposure", -1}}));
        // A flat frame: no edge, no dark detail; the blurred share is the share.
        EXPECT_NEAR(out.pixels[at(out, 2, 2)].g, 2.0f - 2.0f * k * 0.5f, 1e-5) << algorithm;
    }
}

// ---------------------------------------------------------------- views

TEST(GlissaViews, ProtectedDetailFlatAndAtAStrongEdge) {
    Image source(9, 9, kelvra::Pixel{0.4f, 0.4f, 0.4f, 1.0f});
    // A flat frame has neither edges nor dark detail, so the default protections must still show
    // pure black.
    const Image flat = finishingRender(Glissa, requestFor(source), glissa(1, {{"glissa_diagnostic", 2}}));
    for (const kelvra::Pixel& p : flat.pixels) ASSERT_TRUE(samePixel(p, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f}));
    source.pixels[at(source, 4, 4)] = {10.0f, 10.0f, 10.0f, 1.0f};
    // Label protection is off, so the white centre is due to the edge alone. The step from 0.4 to
    // 10 must reach exactly 1, and the corner, four pixels away on both axes, must stay at 0.
    const Image edge = finishingRender(Glissa, requestFor(source),
                                       glissa(1, {{"glissa_diagnostic", 2}, {"glissa_edge_protect", 1}, {"glissa_label_protect", 0}}));
    EXPECT_EQ(edge.pixels[at(edge, 4, 4)].r, 1.0f);
    EXPECT_EQ(edge.pixels[at(edge, 0, 0)].r, 0.0f);
    // A dark letter on a bright surface, held back by label protection.
    Image letter(9, 9, kelvra::Pixel{1.5f, 1.5f, 1.5f, 1.0f});
    letter.pixels[at(letter, 4, 4)] = {0.0f, 0.0f, 0.0f, 1.0f};
    // The settings are swapped here: with edge protection off, only label protection can make the
    // dark centre white.
    const Image dark = finishingRender(Glissa, requestFor(letter),
                                       glissa(1, {{"glissa_diagnostic", 2}, {"glissa_edge_protect", 0}, {"glissa_label_protect", 1}}));
    EXPECT_EQ(dark.pixels[at(dark, 4, 4)].r, 1.0f);
}

TEST(GlissaViews, GreyOrShareWithTheSourceAlpha) {
    const Image source = blocks(24, 16, false);
    const Image h = finishingRender(Glissa, requestFor(source), glissa(1, {{"glissa_diagnostic", 1}}));
    const Image d = finishingRender(Glissa, requestFor(source), glissa(1, {{"glissa_diagnostic", 2}}));
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
        const kelvra::Pixel& s = source.pixels[i];
        const float k = finishing::glissaShare(s, 0.55f, 0.35f, 0.65f);
        // The view must repeat the source times its share bit for bit, so it shows the selection
        // before any spreading, exposure or tint. Alpha is copied and does not scale the colours.
        ASSERT_TRUE(samePixel(h.pixels[i], kelvra::Pixel{s.r * k, s.g * k, s.b * k, s.a})) << i;
        ASSERT_EQ(d.pixels[i].r, d.pixels[i].g);
        ASSERT_EQ(d.pixels[i].r, d.pixels[i].b);
        ASSERT_GE(d.pixels[i].r, 0.0f);
        ASSERT_LE(d.pixels[i].r, 1.0f);
        ASSERT_EQ(d.pixels[i].a, s.a);
    }
}

TEST(GlissaOrvanta, IgnoresLabelProtectionAndViews) {
    const Image source = blocks(24, 16, false);
    const Request request = requestFor(source);
    const Image base = finishingRender(Glissa, request, glissa(0));
    const std::vector<std::pair<const char*, double>> rows = {
        {"glissa_label_protect", 0}, {"glissa_label_protect", 1}, {"glissa_diagnostic", 1}, {"glissa_diagnostic", 2}};
    const Image refined = finishingRender(Glissa, request, glissa(1));
    for (const auto& [name, v] : rows) {
        EXPECT_TRUE(samePixels(finishingRender(Glissa, request, glissa(0, {{name, v}})), base)) << name << " " << v;
        // The same rows must alter Refined 0.2, which proves that they are real controls. As both
        // 0 and 1 for label protection have to differ from the default render, that default must
        // be neither of them.
        EXPECT_FALSE(samePixels(finishingRender(Glissa, request, glissa(1, {{name, v}})), refined)) << name << " " << v;
    }
    for (std::size_t i = 0; i < base.pixels.size(); ++i) ASSERT_EQ(base.pixels[i].a, source.pixels[i].a);
}

// ---------------------------------------------------------------- hostile input

TEST(GlissaHostile, ExtremeSettingsRenderWithoutFault) {
    const Image source = blocks(10, 8, false);
    const Request request = requestFor(source);
    const char* rows[] = {"glissa_threshold", "glissa_softness",     "glissa_exposure",
                          "glissa_breadth",   "glissa_radius",       "glissa_warmth",
                          "glissa_color_protect", "glissa_edge_protect", "glissa_label_protect",
                          "glissa_diagnostic"};
    for (int algorithm : kModels) {
        for (const char* name : rows) {
            // One setting at a time takes the extreme value while the others keep their defaults.
            // Size and alpha are what must survive; the colours are left open, since no sensible
            // result is defined for a NaN control.
            for (double v : {kNaN, kInf, -kInf, 1e300, -1e300, 0.0}) {
                const Image out = finishingRender(Glissa, request, glissa(algorithm, {{name, v}}));
                ASSERT_EQ(out.width, source.width);
                ASSERT_EQ(out.height, source.height);
                for (std::size_t i = 0; i < out.pixels.size(); ++i)
                    ASSERT_EQ(out.pixels[i].a, source.pixels[i].a) << name << " " << v;
            }
        }
    }
    // Multiplied together, these scales underflow to 0 or overflow to infinity in a double. The
    // radius must still come out usable and the frame keep its size.
    for (double scale : {1e-300, 1e300}) {
        Request r = request;
        r.renderScaleX = scale;
        r.renderScaleY = scale;
        for (int algorithm : kModels) EXPECT_EQ(finishingRender(Glissa, r, glissa(algorithm)).width, 10);
    }
    // The same frame also goes through render, the general entry point, not just the family's own
    // finishingRender.
    for (int algorithm : kModels) EXPECT_EQ(render(Glissa, request, glissa(algorithm)).width, 10);
}

// ---------------------------------------------------------------- cancellation

TEST(GlissaCancel, EveryPollCancels) {
    const Image source = blocks(12, 9, false);
    // Radius 0 and the protected detail view are listed beside the plain models so that their
    // polls are covered as well.
    const std::vector<Settings> cases = {glissa(0), glissa(1), glissa(1, {{"glissa_radius", 0}}),
                                         glissa(1, {{"glissa_diagnostic", 2}})};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        testing::PollCounter never;
        Request request = requestFor(source);
        request.cancel = never.callback();
        finishingRender(Glissa, request, cases[c]);
        // This first run counts the polls without cancelling, as from stays 0. Without a single
        // poll the loop below would be empty and the test would pass for nothing.
        ASSERT_GT(never.polls, 0);
        for (int n = 1; n <= never.polls; ++n) {
            // The callback keeps a pointer to its counter, so request.cancel must be replaced
            // before each render; the counter from the previous round is already gone.
            testing::PollCounter counter;
            counter.from = n;
            request.cancel = counter.callback();
            EXPECT_THROW(finishingRender(Glissa, request, cases[c]), Cancelled) << "poll " << n;
            // The render must stop at the first true answer: with from at 3 it polls three times
            // and throws. A higher count would mean that work went on after the cancel.
            EXPECT_EQ(counter.polls, n);
        }
    }
}

}  // namespace
}  // namespace orvanta
