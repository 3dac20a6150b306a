/*
 * Checks the Pulsane framing product from its sampling helpers up to whole renders. The first
 * tests pin the bilinear reader and the aperture weights, which later expectations build on; the
 * middle ones compare renders with positions worked out by hand; the fit tests recreate the search
 * with the registration functions and check when its result replaces the manual framing. Source
 * frames mostly come from framed, whose parameters are the scale and shift a fit should find.
 * Requests hold plain pointers, so each test keeps its images alive until the last render.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/toolkit.hpp"
#include "pattern_fixture.hpp"
#include "products/temporal/bilinear.hpp"
#include "products/temporal/pulsane.hpp"
#include "products/temporal/registration.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::grey;
using testing::kInf;
using testing::kNaN;
using testing::samePixel;
using testing::samePixels;
using testing::with;

// Stores the two addresses without copying the images, so both must outlive the returned request.
Request requestFor(const Image* source, const Image* reference = nullptr) {
    Request r;
    r.source = source;
    r.reference = reference;
    return r;
}

const kelvra::Pixel& at(const Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * image.width + x];
}

// The default tolerance of 1e-6 leaves room for float rounding; tests that need equal bits use
// samePixel instead.
void expectPixel(const kelvra::Pixel& p, kelvra::Pixel e, double tolerance = 1e-6) {
    EXPECT_NEAR(p.r, e.r, tolerance);
    EXPECT_NEAR(p.g, e.g, tolerance);
    EXPECT_NEAR(p.b, e.b, tolerance);
    EXPECT_NEAR(p.a, e.a, tolerance);
}

// r = x/10, g = y/10, b = 0.5, opaque.
Image ramp() {
    // An 11 x 11 frame has its centre exactly on pixel (5, 5), which keeps the worked positions in
    // the zoom tests short.
    Image image(11, 11, grey(0.0f));
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x)
            image.pixels[static_cast<std::size_t>(y) * 11 + x] = {x / 10.0f, y / 10.0f, 0.5f, 1.0f};
    return image;
}

// The textured frame with its content shrunk by 1/scale about the centre
// and moved by (dx, dy): showing it at `scale` with shift (dx, dy) gives
// the unshrunk frame back.
Image framed(int w, int h, double scale, double dx = 0.0, double dy = 0.0) {
    // Pixel centres lie on whole numbers, so the middle of w pixels is (w - 1) / 2, for example
    // 47.5 for 96.
    const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
    return testing::texturedFrame(w, h, [=](double& u, double& v) {
        // This is the inverse mapping, from output pixel to texture position: the shift is taken
        // off before the scale is applied, so dx and dy count in pixels of the made frame.
        u = (u - dx - cx) * scale + cx;
        v = (v - dy - cy) * scale + cy;
    });
}

TEST(PulsaneBilinear, SameBitsAsTheToolkitSample) {
    Image image = testing::patterned(7, 5);
    // Alpha of zero, above one and below zero, so that both readers have to treat unusual weights
    // just as sample does.
    image.pixels[3].a = 0.0f;
    image.pixels[9].a = 1.5f;
    image.pixels[12].a = -0.2f;
    // The positions lie on, just inside and just outside the borders of the 7 x 5 frame: columns
    // end at 6 and rows at 4. NaN and infinity must also give the same bits as sample.
    const double positions[] = {-1.5, -1.0, -0.999, -0.25, 0.0,  0.3, 1.0, 2.75, 3.5, 4.0,
                                4.2,  5.0,  5.5,    6.0,   6.01, 7.0, 7.2, kNaN, kInf};
    for (bool clamp : {true, false})
        for (double x : positions)
            for (double y : positions)
                for (const kelvra::Pixel& p :
                     {temporal::bilinear(image, x, y, clamp), temporal::BilinearRow(image, y, clamp).at(x)})
                    ASSERT_TRUE(samePixel(p, sample(image, x, y, clamp))) << x << "," << y << "," << clamp;
    Image broken = image;
    // One pixel more than width * height, 36 instead of 35, must be refused before reading starts.
    broken.pixels.push_back(grey(0.0f));
    EXPECT_THROW(temporal::bilinearReady(broken), std::out_of_range);
}

TEST(PulsaneAperture, FootprintEntries) {
    struct Case {
        const char* what;
        double centre, width;
        int n;
        bool clampEdges;
        std::vector<std::pair<int, double>> entries;
    };
    // A weight is the overlap of a pixel with the span, divided by the width. Centre 5 and width
    // 1.25 span 4.375 to 5.625, so pixel 4 gets 0.125 / 1.25 = 0.1 and pixel 5 gets 1 / 1.25 =
    // 0.8. Folding keeps separate entries for a repeated index, and dropping does not scale up
    // what is left, so the weights then sum to less than 1.
    const Case cases[] = {
        {"interior", 5, 1.25, 11, false, {{4, 0.1}, {5, 0.8}, {6, 0.1}}},
        {"interior, clamped", 5, 1.25, 11, true, {{4, 0.1}, {5, 0.8}, {6, 0.1}}},
        {"folded onto the edge", -0.9, 1.25, 11, true, {{0, 0.02}, {0, 0.8}, {0, 0.18}}},
        {"dropped outside", -0.9, 1.25, 11, false, {{0, 0.18}}},
        {"centre beyond -1 is clamped", -7, 1.25, 11, true, {{0, 0.1}, {0, 0.8}, {0, 0.1}}},
        {"far side folded", 12.5, 1.25, 11, true, {{10, 0.1}, {10, 0.8}, {10, 0.1}}},
        {"just outside", -1.125, 1.25, 11, false, {}},
        {"beyond the far edge", 11.125, 1.25, 11, false, {}},
        {"whole pixel", 3, 1, 11, false, {{3, 1.0}}},
        {"two pixels wide", 3.5, 2, 11, false, {{3, 0.5}, {4, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the far side case the centre 12.5 is first clamped to 11, which gives the weights
        // 0.1, 0.8 and 0.1 before the indices are folded onto 10.
        const temporal::ApertureAxis axis = temporal::apertureAxis(c.centre, c.width, c.n, c.clampEdges);
        ASSERT_EQ(axis.count, static_cast<int>(c.entries.size()));
        for (int i = 0; i < axis.count; ++i) {
            EXPECT_EQ(axis.index[static_cast<std::size_t>(i)], c.entries[static_cast<std::size_t>(i)].first);
            EXPECT_NEAR(axis.weight[static_cast<std::size_t>(i)], c.entries[static_cast<std::size_t>(i)].second, 1e-12);
        }
    }
}

TEST(PulsaneAperture, WiderThanTwoPixelsOrNonFiniteIsALogicError) {
    // A span of up to 2 pixels touches at most three of them. The first width lies just above that
    // limit, while the table above shows that exactly 2 is accepted.
    for (double width : {2.0000001, 3.0, kInf, kNaN})
        EXPECT_THROW(temporal::apertureAxis(5, width, 11, true), std::logic_error) << width;
    EXPECT_THROW(temporal::apertureAxis(kNaN, 1.25, 11, true), std::logic_error);
    EXPECT_THROW(temporal::apertureAxis(kInf, 1.25, 11, false), std::logic_error);
}

TEST(Pulsane, IdentityFramingReturnsTheSourceAndViewsStillRender) {
    Image source = testing::patterned(20, 16);
    const Request r = requestFor(&source);
    for (double algorithm : {0.0, 1.0}) {
        // Without a scale or shift the result must equal the source bit for bit, in both models.
        EXPECT_TRUE(samePixels(temporalRender(Pulsane, r, with({{"algorithm", algorithm}})), source));
        // The 0.1 model has no shift.
        EXPECT_TRUE(samePixels(
            temporalRender(Pulsane, r, with({{"algorithm", 0}, {"pulsane_shift_x", 5}, {"pulsane_diagnostic", 2}})),
            source));
    }
    // With no fit requested the confidence is 0, so the view is black, but it still carries the
    // alpha of the source.
    const Image view = temporalRender(Pulsane, r, with({{"pulsane_diagnostic", 1}}));
    for (std::size_t i = 0; i < source.pixels.size(); ++i)
        EXPECT_TRUE(samePixel(view.pixels[i], kelvra::Pixel{0, 0, 0, source.pixels[i].a}));
}

TEST(Pulsane, ZoomingOutAveragesTheFootprint) {
    const Image source = ramp();
    const Request r = requestFor(&source);
    const Image transparent = temporalRender(Pulsane, r, with({{"pulsane_scale", 0.8}, {"pulsane_edges", 1}}));
    // Scale 0.8 widens the footprint to 1.25 pixels. Output 1 reads (1 - 5) / 0.8 + 5 = 0, where a
    // tenth falls outside: alpha is 0.9 and red is 0.1 * 0.1 / 0.9 = 0.0111.
    expectPixel(at(transparent, 1, 5), {0.0111111f, 0.5f, 0.5f, 0.9f});
    // Output 0 reads -1.25, and its span from -1.875 to -0.625 misses pixel 0, which starts at
    // -0.5.
    EXPECT_TRUE(samePixel(at(transparent, 0, 5), kelvra::Pixel{0, 0, 0, 0}));
    expectPixel(at(transparent, 5, 5), {0.5f, 0.5f, 0.5f, 1.0f});
    const Image clamped = temporalRender(Pulsane, r, with({{"pulsane_scale", 0.8}}));
    expectPixel(at(clamped, 0, 5), {0.0f, 0.5f, 0.5f, 1.0f});
    // With clamped edges the outer tenth falls onto column 0, whose red is 0, so red is 0.1 * 0.1
    // = 0.01 and alpha stays 1.
    expectPixel(at(clamped, 1, 5), {0.01f, 0.5f, 0.5f, 1.0f});

    // The 0.1 model samples bilinearly at any scale.
    const Image legacy =
        temporalRender(Pulsane, r, with({{"algorithm", 0}, {"pulsane_scale", 0.8}, {"pulsane_edges", 1}}));
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x)
            EXPECT_TRUE(samePixel(at(legacy, x, y), sample(source, (x - 5) / 0.8 + 5, (y - 5) / 0.8 + 5, false)));
}

TEST(Pulsane, ZoomingInSamplesBilinearly) {
    const Image source = testing::patterned(20, 16);
    Request r = requestFor(&source);
    // Changes the horizontal render scale alone, so a mix-up of the two axes would show in the
    // shifts below.
    r.renderScaleX = 0.5;
    for (double algorithm : {0.0, 1.0}) {
        for (double edges : {0.0, 1.0}) {
            const Settings s = with({{"algorithm", algorithm},
                                     {"pulsane_scale", 1.25},
                                     {"pulsane_edges", edges},
                                     {"pulsane_center_x", 0.2},
                                     {"pulsane_shift_x", 3},
                                     {"pulsane_shift_y", -2}});
            const Image out = temporalRender(Pulsane, r, s);
            const double cx = 0.2 * 19, cy = 0.5 * 15;
            // A shift of 3 becomes 1.5 pixels at render scale 0.5, while the vertical -2 stays as
            // it is. The 0.1 model must ignore both.
            const double shiftX = algorithm == 1.0 ? 3 * 0.5 : 0.0, shiftY = algorithm == 1.0 ? -2.0 : 0.0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 20; ++x)
                    ASSERT_TRUE(samePixel(at(out, x, y), sample(source, (x - cx) / 1.25 + cx + shiftX,
                                                                (y - cy) / 1.25 + cy + shiftY, edges == 0.0)))
                        << x << "," << y;
        }
    }
}

TEST(PulsaneFit, WithoutAReferenceOfTheSourcesSizeTheManualValuesStand) {
    const Image source = framed(64, 48, 1.05);
    const Image other(32, 24, grey(0.5f));
    // The second reference is 32 x 24 against a source of 64 x 48, and it must count as no
    // reference at all.
    for (const Image* reference : {static_cast<const Image*>(nullptr), &other}) {
        const Request r = requestFor(&source, reference);
        const Settings s = with({{"pulsane_fit", 1}, {"pulsane_scale", 1.02}, {"pulsane_range", 0.1}});
        const temporal::Framing f = temporal::pulsaneRefinedFraming(r, s);
        EXPECT_EQ(f.scale, 1.02);
        EXPECT_EQ(f.confidence, 0.0);
        EXPECT_EQ(temporal::pulsaneLegacyFit(r, s).scale, 1.02);
        Settings manual = s;
        manual.values["pulsane_fit"] = 0;
        // Asking for a fit that cannot run has to give the same pixels as switching the fit off.
        EXPECT_TRUE(samePixels(temporalRender(Pulsane, r, s), temporalRender(Pulsane, r, manual)));
        Settings legacy = s;
        legacy.values["algorithm"] = 0;
        manual.values["algorithm"] = 0;
        EXPECT_TRUE(samePixels(temporalRender(Pulsane, r, legacy), temporalRender(Pulsane, r, manual)));
        Settings view = s;
        view.values["pulsane_diagnostic"] = 1;
        for (const kelvra::Pixel& p : temporalRender(Pulsane, r, view).pixels) EXPECT_EQ(p.r, 0.0f);
    }
}

TEST(PulsaneFit, ShrunkContentIsFittedInBothModels) {
    const Image reference = testing::texturedFrame(96, 96);
    const Image source = framed(96, 96, 1.05);
    const Request r = requestFor(&source, &reference);
    const Settings s = with({{"pulsane_fit", 1}, {"pulsane_range", 0.1}});
    const temporal::Framing f = temporal::pulsaneRefinedFraming(r, s);
    // The source was shrunk by 1.05, so showing it at 1.05 restores the reference; the range of
    // 0.1 around the manual scale contains that value.
    EXPECT_NEAR(f.scale, 1.05, 0.002);
    EXPECT_NEAR(f.shiftX, 0.0, 0.3);
    EXPECT_NEAR(f.shiftY, 0.0, 0.3);
    EXPECT_GE(f.confidence, 0.3);
    const temporal::LegacyFit legacy = temporal::pulsaneLegacyFit(r, s);
    EXPECT_NEAR(legacy.scale, 1.05, 0.002);

    // The fitted output shows the reference again, away from the borders.
    const Image out = temporalRender(Pulsane, r, s);
    double worst = 0.0;
    // The 20 pixel margin keeps out places where the enlarged source has no matching content.
    for (int y = 20; y < 76; ++y)
        for (int x = 20; x < 76; ++x)
            worst = std::max(worst, std::abs(static_cast<double>(at(out, x, y).g) - at(reference, x, y).g));
    EXPECT_LT(worst, 0.01);

    // Half the correction at strength 0.5.
    Settings halfway = s;
    halfway.values["pulsane_fit_strength"] = 0.5;
    // Strength blends from the manual scale 1 towards the fitted one, so a fit of 1.05 would give
    // 1.025.
    EXPECT_DOUBLE_EQ(temporal::pulsaneRefinedFraming(r, halfway).scale, 1.0 + (f.scale - 1.0) * 0.5);
}

// The refined fit as the branch runs it, for checking its acceptance rule.
struct Measured {
    registration::Transform fitted;
    double manualCost;
};

// Repeats the search with three pyramid levels, a reach of 8 pixels and a centred anchor of 0.7 by
// 0.7. Later tests compare its result exactly with pulsaneRefinedFraming, so these numbers must
// change together with the product. The manual cost is measured on level 0 around the pixel
// centre, so both costs describe the same anchor.
Measured measure(const Request& r, double scale, double range, double shiftX, double shiftY) {
    const auto ref = registration::pyramid(*r.reference, r, 3);
    const auto src = registration::pyramid(*r.source, r, 3);
    const registration::Region anchor{0.5, 0.5, 0.7, 0.7};
    Measured m;
    // The scale and shift given here are the starting guess, and the search ranges lie around
    // them.
    m.fitted = registration::global(ref, src, r, 8, scale, range, anchor, 0.5, 0.5, shiftX, shiftY);
    registration::Transform manual;
    manual.dx = shiftX;
    manual.dy = shiftY;
    manual.scale = scale;
    m.manualCost = registration::globalCost(ref[0], src[0], manual, anchor, (r.source->width - 1) * 0.5,
                                            (r.source->height - 1) * 0.5)
                       .cost;
    return m;
}

// Multiplicative noise of about +-amount stops on every pixel.
Image noisy(Image image, double amount) {
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            kelvra::Pixel& p = image.pixels[static_cast<std::size_t>(y) * image.width + x];
            // An amount of 0.05 gives factors from about 0.966 to 1.035. One factor serves all
            // three colours, so the hue stays, and the inputs are a fixed seed and the pixel
            // position, so the noise repeats between runs.
            const float k = static_cast<float>(std::exp2(amount * (2.0 * random01(99, x, y, 0) - 1.0)));
            p.r *= k;
            p.g *= k;
            p.b *= k;
        }
    }
    return image;
}

TEST(PulsaneFit, RefinedKeepsTheManualFramingUnlessTheFitIsClearlyBetter) {
    const Image reference = testing::texturedFrame(96, 96);
    // Manual already right, under noise: the fit is not 2 % better.
    const Image source = noisy(framed(96, 96, 1.05), 0.05);
    const Request r = requestFor(&source, &reference);
    const Settings s = with({{"pulsane_fit", 1}, {"pulsane_range", 0.1}, {"pulsane_scale", 1.05}});
    const Measured m = measure(r, 1.05, 0.1, 0, 0);
    // These two assertions prove that the inputs reach the intended branch: the gain is under 2 %,
    // yet the manual cost is not so small that it counts as a match.
    ASSERT_GE(m.fitted.cost, 0.98 * m.manualCost);
    ASSERT_GT(m.manualCost, 0.00001);
    const temporal::Framing f = temporal::pulsaneRefinedFraming(r, s);
    EXPECT_EQ(f.scale, 1.05);
    EXPECT_EQ(f.shiftX, 0.0);
    EXPECT_EQ(f.confidence, 0.0);

    // Manual wrong: the fit is taken with its confidence.
    Settings wrong = s;
    wrong.values["pulsane_scale"] = 1.0;
    const Measured w = measure(r, 1.0, 0.1, 0, 0);
    ASSERT_LT(w.fitted.cost, 0.98 * w.manualCost);
    ASSERT_GE(w.fitted.confidence, 0.3);
    const temporal::Framing g = temporal::pulsaneRefinedFraming(r, wrong);
    // An accepted fit is passed on unchanged, which is why the comparison is exact.
    EXPECT_EQ(g.scale, w.fitted.scale);
    EXPECT_EQ(g.shiftX, w.fitted.dx);
    EXPECT_EQ(g.confidence, w.fitted.confidence);
}

TEST(PulsaneFit, AMatchingManualSettingKeepsTheConfidence) {
    const Image reference = testing::texturedFrame(96, 96);
    const Request r = requestFor(&reference, &reference);
    const Settings s = with({{"pulsane_fit", 1}, {"pulsane_diagnostic", 1}});
    // The settings name no range, so the measurement is given 0.04 for it here.
    const Measured m = measure(r, 1.0, 0.04, 0, 0);
    // Source and reference are the same image, so the manual cost is practically zero. No fit can
    // then gain 2 %, but the confidence of the search is still reported instead of 0.
    ASSERT_LE(m.manualCost, 0.00001);
    ASSERT_GT(m.fitted.confidence, 0.0);
    const temporal::Framing f = temporal::pulsaneRefinedFraming(r, s);
    EXPECT_EQ(f.scale, 1.0);
    EXPECT_EQ(f.confidence, m.fitted.confidence);
    const float v = static_cast<float>(m.fitted.confidence);
    for (const kelvra::Pixel& p : temporalRender(Pulsane, r, s).pixels)
        EXPECT_TRUE(samePixel(p, kelvra::Pixel{v, v, v, 1.0f}));
}

TEST(PulsaneFit, LockScaleSearchesTranslationOnly) {
    const Image reference = testing::texturedFrame(96, 96);
    const Image source = framed(96, 96, 1.0, 3.0, -2.0);
    const Request r = requestFor(&source, &reference);
    // The manual scale 1.01 is slightly wrong on purpose: the locked search must keep it exactly,
    // while the free one below must move back to 1.
    const Settings s = with({{"pulsane_fit", 1}, {"pulsane_allow_scale", 0}, {"pulsane_scale", 1.01}});
    const temporal::Framing f = temporal::pulsaneRefinedFraming(r, s);
    EXPECT_EQ(f.scale, 1.01);
    const temporal::Framing free =
        temporal::pulsaneRefinedFraming(r, with({{"pulsane_fit", 1}, {"pulsane_scale", 1.01}}));
    EXPECT_NE(free.scale, 1.01);
    EXPECT_NEAR(free.scale, 1.0, 0.003);
    EXPECT_NEAR(free.shiftX, 3.0, 0.3);
    EXPECT_NEAR(free.shiftY, -2.0, 0.3);
}

TEST(PulsaneFit, LegacyRulesAgainstTheManualCostAndTheProbeContrast) {
    const Image reference = testing::texturedFrame(96, 96);
    const Settings s = with({{"algorithm", 0}, {"pulsane_fit", 1}, {"pulsane_range", 0.1}});

    // Right manual scale under noise: no 2 % gain, the manual scale stays.
    const Image slightlyNoisy = noisy(framed(96, 96, 1.05), 0.05);
    Settings right = s;
    right.values["pulsane_scale"] = 1.05;
    const temporal::LegacyFit kept = temporal::pulsaneLegacyFit(requestFor(&slightlyNoisy, &reference), right);
    // LegacyFit exposes its costs, so the assertions can show which rule decided: here the
    // contrast rule is met and the missing 2 % gain alone keeps the manual scale.
    ASSERT_TRUE(kept.searchedAny);
    ASSERT_GE(kept.bestCost, 0.98 * kept.manualCost);
    ASSERT_LT(kept.bestCost, 0.35 * kept.variance);
    EXPECT_EQ(kept.scale, 1.05);

    // Heavy noise: the best scale beats the manual one but explains too
    // little of the probes' contrast.
    const Image veryNoisy = noisy(framed(96, 96, 1.05), 1.2);
    const temporal::LegacyFit weak = temporal::pulsaneLegacyFit(requestFor(&veryNoisy, &reference), s);
    ASSERT_TRUE(weak.searchedAny);
    ASSERT_LT(weak.bestCost, 0.98 * weak.manualCost);
    ASSERT_GE(weak.bestCost, 0.35 * weak.variance);
    EXPECT_EQ(weak.scale, 1.0);

    // Too little contrast in the reference: no search at all.
    const Image flat(96, 96, grey(0.5f));
    const temporal::LegacyFit none = temporal::pulsaneLegacyFit(requestFor(&slightlyNoisy, &flat), s);
    EXPECT_FALSE(none.searchedAny);
    EXPECT_EQ(none.scale, 1.0);
}

TEST(Pulsane, NonFiniteShiftIsRefused) {
    const Image source = testing::patterned(20, 16);
    Request r = requestFor(&source);
    // 64 * 1e308 exceeds the largest double, about 1.8e308, so the scaled shift becomes infinite
    // although both inputs are finite.
    r.renderScaleX = 1e308;
    try {
        temporalRender(Pulsane, r, with({{"pulsane_shift_x", 64}}));
        ADD_FAILURE() << "rendered";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Pulsane displacement exceeds finite render geometry");
    }
    // The 0.1 model has no shift.
    EXPECT_TRUE(samePixels(temporalRender(Pulsane, r, with({{"algorithm", 0}, {"pulsane_shift_x", 64}})), source));
}

TEST(Pulsane, CorrectionMagnitudeView) {
    const Image source = ramp();
    const Request r = requestFor(&source);
    const Image shifted =
        temporalRender(Pulsane, r, with({{"pulsane_shift_x", 4}, {"pulsane_shift_y", 3}, {"pulsane_diagnostic", 2}}));
    for (const kelvra::Pixel& p : shifted.pixels)
        EXPECT_TRUE(samePixel(p, kelvra::Pixel{0.625f, 0.625f, 0.625f, 1.0f}));
    const Image scaled = temporalRender(
        Pulsane, r, with({{"pulsane_scale", 1.25}, {"pulsane_diagnostic", 2}, {"pulsane_translation", 0.5}}));
    // (0, 0) reads (1, 1): hypot 1.414 over max(0.5, 1).
    EXPECT_FLOAT_EQ(at(scaled, 0, 0).r, 1.0f);
    EXPECT_FLOAT_EQ(at(scaled, 5, 5).r, 0.0f);
    EXPECT_FLOAT_EQ(at(scaled, 10, 5).r, 1.0f);
    // Column 7 reads 2 / 1.25 + 5 = 6.6, a move of 0.4. The divisor is 1 and not the given 0.5,
    // otherwise this would be 0.8.
    EXPECT_FLOAT_EQ(at(scaled, 7, 5).r, static_cast<float>(0.4));
}

TEST(Pulsane, BadSettingsFallBackOrClamp) {
    const Image reference = testing::texturedFrame(40, 32);
    const Image source = framed(40, 32, 1.03);
    const Request r = requestFor(&source, &reference);
    const char* names[] = {
        "pulsane_scale",      "pulsane_center_x", "pulsane_center_y",    "pulsane_fit",         "pulsane_range",
        "pulsane_anchor_x",   "pulsane_anchor_y", "pulsane_anchor_w",    "pulsane_anchor_h",    "pulsane_edges",
        "pulsane_shift_x",    "pulsane_shift_y",  "pulsane_allow_scale", "pulsane_translation", "pulsane_fit_strength",
        "pulsane_diagnostic", "algorithm"};
    for (const char* name : names) {
        // Each setting takes each bad value in turn while the others stay valid, so a failure
        // points to one name. Finite output is required, not a particular picture.
        for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(v));
            Settings s = with({{"pulsane_fit", 1}, {"pulsane_scale", 0.9}});
            s.values[name] = v;
            const Image out = temporalRender(Pulsane, r, s);
            ASSERT_EQ(out.pixels.size(), source.pixels.size());
            for (const kelvra::Pixel& p : out.pixels)
                ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
        }
    }
}

TEST(Pulsane, EveryCancelPollStopsTheRender) {
    const Image reference = testing::texturedFrame(48, 40);
    const Image source = framed(48, 40, 1.03);
    const Settings cases[] = {
        with({{"algorithm", 1}, {"pulsane_fit", 1}, {"pulsane_scale", 0.9}}),
        with({{"algorithm", 1}, {"pulsane_scale", 1.1}, {"pulsane_diagnostic", 2}}),
        with({{"algorithm", 0}, {"pulsane_fit", 1}}),
    };
    for (const Settings& s : cases) {
        testing::CountingRequest counting(&source);
        counting.request.reference = &reference;
        // The uncancelled run supplies both the picture and the number of polls; the loop relies
        // on that number being the same in each run.
        const Image expected = temporalRender(Pulsane, counting.request, s);
        const int polls = *counting.calls;
        EXPECT_GT(polls, 40);
        for (int at = 1; at <= polls; ++at) {
            testing::CountingRequest r(&source, at);
            r.request.reference = &reference;
            EXPECT_THROW(temporalRender(Pulsane, r.request, s), Cancelled) << at;
        }
        // A limit one past the last poll is not reached, so the render must finish with the same
        // pixels.
        testing::CountingRequest after(&source, polls + 1);
        after.request.reference = &reference;
        EXPECT_TRUE(samePixels(temporalRender(Pulsane, after.request, s), expected));
    }
}

}  // namespace
}  // namespace orvanta
