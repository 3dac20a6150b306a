#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "accumulation_fixture.hpp"
#include "products/temporal/lingora.hpp"
#include "products/temporal/stats.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::at;
using testing::grey;
using testing::kInf;
using testing::kNaN;
using testing::renderShot;
using testing::samePixels;
using testing::settingsOf;
using testing::Shot;

constexpr double kRefined = 1;
constexpr double kClassic = 0;

// An 8 x 8 grey 0.1 frame.
Image dim() { return Image(8, 8, grey(0.1f)); }

// The dim frame with one pixel (3, 4) replaced.
Image dimWith(kelvra::Pixel light) {
    Image image = dim();
    at(image, 3, 4) = light;
    return image;
}

// Every pixel but (3, 4) bitwise equal to `expected`.
void expectElsewhere(const Image& out, const kelvra::Pixel& expected) {
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            if (x != 3 || y != 4) {
                ASSERT_TRUE(testing::samePixel(at(out, x, y), expected)) << x << "," << y;
            }
}

TEST(LingoraWeights, RefinedDisplayIntervalsAtDefaultsAnd24Fps) {
    const double n = temporal::persistenceNormaliser(6, 24, 0.35);
    EXPECT_NEAR(n, 0.538747, 5e-7);
    const double expected[] = {0.196286, 0.174256, 0.154699, 0.137336, 0.121922, 0.108238};
    double sum = 0;
    for (int back = 1; back <= 6; ++back) {
        const double w = temporal::persistenceWeight(back, 24, 0.35, n);
        EXPECT_NEAR(w, expected[back - 1], 5e-7) << back;
        sum += w;
    }
    // The current frame's own half interval belongs to no history weight.
    EXPECT_NEAR(sum, 0.89274, 5e-6);
    EXPECT_NEAR(temporal::persistenceNormaliser(6, 1e9, 0.35), 0.000001, 1e-12);
}

TEST(LingoraWeights, ClassicExponentialPerFrameBack) {
    EXPECT_NEAR(temporal::classicPersistenceWeight(1, 24, 0.35), 0.887766, 5e-7);
    EXPECT_NEAR(temporal::classicPersistenceWeight(2, 24, 0.35), 0.788128, 5e-7);
}

// With decay 0.01 s at 24 fps the refined weight of a frame four back is
// about 4.5e-7 and five back about 7e-9; in 0.1 three back 3.7e-6 and four
// back 5.8e-8. A frame under its model's floor leaves the source unchanged.
TEST(LingoraWeights, FramesUnderTheFloorAreSkipped) {
    struct Case {
        double algorithm;
        double back;
        bool kept;
    };
    const Case cases[] = {{kRefined, 4, true}, {kRefined, 5, false}, {kClassic, 3, true}, {kClassic, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fnv1a(&c, sizeof c));
        Shot shot(dim());
        shot.add(10 - c.back, dimWith(grey(2.0f)));
        const Image out = renderShot(Lingora, shot, settingsOf(Lingora, c.algorithm, {{"lingora_decay", 0.01}}));
        if (c.kept)
            EXPECT_GT(at(out, 3, 4).r, 0.1f);
        else
            EXPECT_TRUE(samePixels(out, shot.source));
    }
}

// 0.1 shares the amount by the kept weights' sum, raised to 1.
TEST(LingoraWeights, ClassicSharesTheAmountOnlyBeyondATotalOfOne) {
    const double e = static_cast<double>(temporal::luminance(grey(2.0f))) - 0.35;
    // A frame ln 2 x D x fps back weighs exactly a half.
    const double halfBack = std::log(2.0) * 0.35 * 24;
    Shot one(dim());
    one.add(10 - halfBack, dimWith(grey(2.0f)));
    const Image single = renderShot(Lingora, one, settingsOf(Lingora, kClassic));
    EXPECT_NEAR(at(single, 3, 4).g, 0.1 + e * 0.5 * 0.45, 1e-6);

    // 0.887766 + 0.788128 > 1: together they give the whole amount.
    Shot two(dim());
    two.add(9, dimWith(grey(2.0f))).add(8, dimWith(grey(2.0f)));
    const Image shared = renderShot(Lingora, two, settingsOf(Lingora, kClassic));
    EXPECT_NEAR(at(shared, 3, 4).g, 0.1 + e * 0.45, 1e-6);
}

TEST(LingoraPixels, WhiteLightOnDimFrameBothColourModes) {
    for (double colour : {0.0, 1.0}) {
        SCOPED_TRACE(colour);
        Shot shot(dim());
        shot.add(9, dimWith(grey(2.0f)));
        const Image out = renderShot(Lingora, shot, settingsOf(Lingora, kRefined, {{"lingora_color", colour}}));
        for (float c : {at(out, 3, 4).r, at(out, 3, 4).g, at(out, 3, 4).b}) EXPECT_NEAR(c, 0.239003, 1e-6);
        EXPECT_EQ(at(out, 3, 4).a, 1.0f);
        expectElsewhere(out, grey(0.1f));  // gain exactly 1
    }
    Shot shot(dim());
    shot.add(9, dimWith(grey(2.0f)));
    const Image classic = renderShot(Lingora, shot, settingsOf(Lingora, kClassic));
    const double e = static_cast<double>(temporal::luminance(grey(2.0f))) - 0.35;
    EXPECT_NEAR(at(classic, 3, 4).r, 0.1 + e * 0.887766 * 0.45, 1e-6);
    expectElsewhere(classic, grey(0.1f));
}

TEST(LingoraPixels, ThresholdKneeAndAlpha) {
    const float lightLevel = 0.5f;
    const double onThreshold = static_cast<double>(temporal::luminance(grey(lightLevel)));
    for (double algorithm : {kRefined, kClassic}) {
        SCOPED_TRACE(algorithm);
        // Exactly at the threshold nothing is added.
        Shot edge(dim());
        edge.add(9, dimWith(grey(lightLevel)));
        EXPECT_TRUE(samePixels(renderShot(Lingora, edge, settingsOf(Lingora, algorithm, {{"lingora_threshold", onThreshold}})),
                               dim()));
        // Alpha 0 adds nothing, whatever the light.
        Shot clear(dim());
        clear.add(9, dimWith(kelvra::Pixel{5.0f, 5.0f, 5.0f, 0.0f}));
        EXPECT_TRUE(samePixels(renderShot(Lingora, clear, settingsOf(Lingora, algorithm)), dim()));
    }
    // Knee 0: e^2 / (e + 1e-8), practically e.
    Shot shot(dim());
    shot.add(9, dimWith(grey(2.0f)));
    const Image out = renderShot(Lingora, shot, settingsOf(Lingora, kRefined, {{"lingora_knee", 0.0}}));
    const double e = static_cast<double>(temporal::luminance(grey(2.0f))) - 0.35;
    EXPECT_NEAR(at(out, 3, 4).r, 0.1 + e * 0.196286 * 0.45, 1e-6);
    // A half-transparent light adds half.
    Shot half(dim());
    half.add(9, dimWith(kelvra::Pixel{2.0f, 2.0f, 2.0f, 0.5f}));
    const Image halfOut = renderShot(Lingora, half, settingsOf(Lingora, kRefined));
    EXPECT_NEAR(at(halfOut, 3, 4).r, 0.1 + 0.139003 * 0.5, 1e-6);
}

TEST(LingoraResidual, ColourDirections) {
    struct Case {
        const char* what;
        kelvra::Pixel light;
        bool complementary;
        float r, g, b;
    };
    const Case cases[] = {
        {"white, complementary: neutral", grey(2.0f), true, 1, 1, 1},
        {"white, original", grey(2.0f), false, 1, 1, 1},
        {"red, complementary: cyan", {1, 0, 0, 1}, true, 0, 1.35630f, 1.35630f},
        {"red, original", {1, 0, 0, 1}, false, 3.80662f, 0, 0},
        {"near white: complement under 0.03, neutral", {1, 0.98f, 1, 1}, true, 1, 1, 1},
        {"yellow: blue complement at the 0.08 floor", {1, 1, 0, 1}, true, 0, 0, 12.5f},
        {"negative channel is no light", {2, -0.1f, 0, 1}, false, 2 / temporal::luminance({2, -0.1f, 0, 1}), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const float y = std::max(temporal::luminance(c.light), 0.0f);
        const kelvra::Pixel v = temporal::residualColour(c.light, y, c.complementary);
        EXPECT_NEAR(v.r, c.r, 2e-5);
        EXPECT_NEAR(v.g, c.g, 2e-5);
        EXPECT_NEAR(v.b, c.b, 2e-5);
    }
    // A red light leaves a cyan trace: red untouched, green and blue equal.
    Shot shot(dim());
    shot.add(9, dimWith(kelvra::Pixel{4.0f, 0.0f, 0.0f, 1.0f}));
    const Image out = renderShot(Lingora, shot, settingsOf(Lingora, kRefined));
    EXPECT_EQ(at(out, 3, 4).r, 0.1f);
    EXPECT_GT(at(out, 3, 4).g, 0.15f);
    EXPECT_EQ(at(out, 3, 4).g, at(out, 3, 4).b);
}

// A frame whose statistics lie `stops` away from the source's, with no
// light above the threshold: only the gain acts.
TEST(LingoraAdaptation, GainClampAdaptationZeroAndInvalidStatistics) {
    struct Case {
        const char* what;
        double algorithm;
        float current, earlier;
        std::map<std::string, double> changes;
        double gain;
    };
    const double up = std::exp2(1.5 * 0.35);
    const double down = std::exp2(-1.5 * 0.35);
    const Case cases[] = {
        {"16 stops brighter now, refined", kRefined, 0.1f, 0.1f / 65536, {}, up},
        {"16 stops brighter now, 0.1", kClassic, 0.1f, 0.1f / 65536, {}, up},
        {"11 stops darker now, refined", kRefined, 0.002f, 4.096f, {{"lingora_threshold", 8}}, down},
        {"11 stops darker now, 0.1", kClassic, 0.002f, 4.096f, {{"lingora_threshold", 8}}, down},
        {"full adaptation", kClassic, 0.1f, 0.1f / 65536, {{"lingora_adaptation", 1}}, std::exp2(1.5)},
        {"adaptation 0, refined", kRefined, 0.1f, 0.025f, {{"lingora_adaptation", 0}}, 1},
        {"adaptation 0, 0.1", kClassic, 0.1f, 0.025f, {{"lingora_adaptation", 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shot shot(Image(8, 8, grey(c.current)));
        shot.add(9, Image(8, 8, grey(c.earlier)));
        const Image out = renderShot(Lingora, shot, settingsOf(Lingora, c.algorithm, c.changes));
        const float g = static_cast<float>(c.gain);
        for (const kelvra::Pixel& p : out.pixels) {
            ASSERT_EQ(p.r, c.current * g);
            ASSERT_EQ(p.a, 1.0f);
        }
    }
    // Statistics of a nearly transparent frame are invalid: 0.1 keeps it out
    // of the mean (gain exactly 1) but adds its faint residual.
    Image faint = dimWith(grey(2.0f));
    for (kelvra::Pixel& p : faint.pixels) p = kelvra::Pixel{p.r * 0.25f, p.g * 0.25f, p.b * 0.25f, 0.04f};
    at(faint, 3, 4) = kelvra::Pixel{2.0f, 2.0f, 2.0f, 0.04f};
    Shot shot(dim());
    shot.add(9, faint);
    const Image out = renderShot(Lingora, shot, settingsOf(Lingora, kClassic));
    expectElsewhere(out, grey(0.1f));
    const double e = static_cast<double>(temporal::luminance(grey(2.0f))) - 0.35;
    EXPECT_NEAR(at(out, 3, 4).r, 0.1 + 0.04 * e * 0.887766 * 0.45, 1e-6);
    // Refined: the scene cut refuses invalid statistics, so nothing happens.
    EXPECT_TRUE(samePixels(renderShot(Lingora, shot, settingsOf(Lingora, kRefined)), dim()));
}

TEST(LingoraHistory, NothingUsableReturnsTheSourceBitwise) {
    const Image source = dimWith(kelvra::Pixel{0.3f, -0.0f, testing::kNaNf, 0.7f});
    std::vector<std::vector<TimedImage>> histories = {
        {},
        {{11, dimWith(grey(4.0f))}},
        {{10, dimWith(grey(4.0f))}, {kNaN, dimWith(grey(4.0f))}, {kInf, dim()}},
        {{9, Image(8, 7, grey(4.0f))}},
    };
    for (double algorithm : {kRefined, kClassic}) {
        for (const std::vector<TimedImage>& h : histories) {
            Shot shot(source);
            shot.history = h;
            EXPECT_TRUE(samePixels(renderShot(Lingora, shot, settingsOf(Lingora, algorithm)), source));
        }
    }
    // Reset rule: a render at 10 with the reset frame at 10 reads nothing before it.
    Shot shot(dim());
    shot.add(9, dimWith(grey(2.0f)));
    EXPECT_TRUE(samePixels(
        renderShot(Lingora, shot, settingsOf(Lingora, kRefined, {{"lingora_use_reset", 1}, {"lingora_reset", 10}})),
        dim()));
}

TEST(LingoraHistory, SceneCutRefusesAnUnrelatedFrame) {
    const Image current = testing::greyFrame(16, 16, [](int x, int) { return x < 8 ? 0.05f : 0.2f; });
    Image other = testing::greyFrame(16, 16, [](int x, int) { return x < 8 ? 0.2f : 0.05f; });
    at(other, 3, 4) = grey(3.0f);
    Shot shot(current);
    shot.add(9, other);
    EXPECT_TRUE(samePixels(renderShot(Lingora, shot, settingsOf(Lingora, kRefined)), current));
    // 0.1 has no scene cut.
    EXPECT_GT(at(renderShot(Lingora, shot, settingsOf(Lingora, kClassic)), 3, 4).r, 0.5f);
}

// A 48 x 48 textured frame with its content moved by (dx, dy).
Image movedTexture(double dx, double dy) {
    return testing::texturedFrame(48, 48, [=](double& u, double& v) {
        u -= dx;
        v -= dy;
    });
}

TEST(LingoraCameraAligned, DisplacedFrameIsRegisteredAndItsHighlightLandsOnTheMatchingPixel) {
    // The content of current pixel (x, y) lies at (x + 3, y - 2) earlier.
    Image earlier = movedTexture(3, -2);
    at(earlier, 20, 15) = grey(3.0f);
    Shot shot(movedTexture(0, 0));
    shot.add(9, earlier);
    const Image out = renderShot(Lingora, shot, settingsOf(Lingora, kRefined, {{"lingora_space", 1}}));
    const Image& src = shot.source;
    // The gain from a pixel far from the highlight.
    const float gain = at(out, 30, 30).r / at(src, 30, 30).r;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 48; ++x) {
            const float d = at(out, x, y).r - at(src, x, y).r * gain;
            if (x == 17 && y == 17)
                EXPECT_GT(d, 0.2f);
            else
                ASSERT_NEAR(d, 0.0f, 2e-6f) << x << "," << y;
        }
    }
    // In screen position the highlight stays where it was, among the
    // residuals of the unaligned texture.
    const Image screen = renderShot(Lingora, shot, settingsOf(Lingora, kRefined));
    EXPECT_GT(at(screen, 20, 15).r - at(src, 20, 15).r, 0.2f);
}

TEST(LingoraCameraAligned, LowConfidenceFrameIsLeftOutOfResidualAndExposureMean) {
    const Image current = movedTexture(0, 0);
    Image good = movedTexture(-1, 1);
    for (kelvra::Pixel& p : good.pixels) p = kelvra::Pixel{p.r * 0.8f, p.g * 0.8f, p.b * 0.8f, p.a};
    // A flat, much darker frame with a light: it cannot be registered.
    Image flat(48, 48, grey(0.1f));
    at(flat, 10, 10) = grey(4.0f);
    const Settings aligned = settingsOf(Lingora, kRefined, {{"lingora_space", 1}});

    Shot both(current);
    both.add(9, good).add(8, flat);
    Shot goodOnly(current);
    goodOnly.add(9, good);
    EXPECT_TRUE(samePixels(renderShot(Lingora, both, aligned), renderShot(Lingora, goodOnly, aligned)));
    Shot flatOnly(current);
    flatOnly.add(8, flat);
    EXPECT_TRUE(samePixels(renderShot(Lingora, flatOnly, aligned), current));
    // In screen position the flat frame's light is used.
    EXPECT_GT(at(renderShot(Lingora, flatOnly, settingsOf(Lingora, kRefined, {{"lingora_cut", 3}})), 10, 10).r,
              at(current, 10, 10).r + 0.1f);
}

TEST(LingoraSettings, BadNumbersAreClampedOrFallBack) {
    // Three pyramid levels keep the camera search short.
    const testing::Shot shot = testing::footageShot(48, 48);
    const char* numbers[] = {"lingora_amount",   "lingora_decay", "lingora_threshold", "lingora_adaptation",
                             "lingora_history",  "lingora_knee",  "lingora_cut",       "lingora_motion",
                             "lingora_color",    "lingora_space"};
    for (double algorithm : {kRefined, kClassic}) {
        const Image reference = renderShot(Lingora, shot, settingsOf(Lingora, algorithm, {{"lingora_space", 1}}));
        for (const char* name : numbers) {
            for (double bad : {kNaN, kInf, -kInf, 1e300, -1e300}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(bad) + " model " + std::to_string(algorithm));
                Settings s = settingsOf(Lingora, algorithm, {{"lingora_space", 1}, {name, bad}});
                const Image out = renderShot(Lingora, shot, s);
                ASSERT_EQ(out.pixels.size(), shot.source.pixels.size());
                for (const kelvra::Pixel& p : out.pixels) ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g));
                const bool choice = std::string(name) == "lingora_color" || std::string(name) == "lingora_space";
                // A non-finite number reads as its fallback, the default here.
                if (!choice && !std::isfinite(bad)) {
                    EXPECT_TRUE(samePixels(out, reference));
                }
            }
        }
        // Absent names read their fallbacks, equal to the catalog defaults.
        Settings bare;
        bare.values["algorithm"] = algorithm;
        bare.values["lingora_space"] = 1;
        EXPECT_TRUE(samePixels(renderShot(Lingora, shot, bare), reference));
    }
}

TEST(LingoraCancel, EveryPollCancels) {
    for (double algorithm : {kRefined, kClassic}) {
        for (double space : {0.0, 1.0}) {
            testing::Shot shot = testing::footageShot(24, 20);
            // Registration polls a lot: one frame is enough there.
            if (space == 1.0) shot.history.resize(1);
            const Settings s = settingsOf(Lingora, algorithm, {{"lingora_space", space}, {"lingora_motion", 3}});
            int calls = 0;
            shot.cancel = [&calls] { return ++calls < 0; };
            renderShot(Lingora, shot, s);
            const int total = calls;
            ASSERT_GT(total, shot.source.height);
            for (int k = 1; k <= total; ++k) {
                int seen = 0;
                shot.cancel = [&seen, k] { return ++seen >= k; };
                EXPECT_THROW(renderShot(Lingora, shot, s), Cancelled) << k;
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
