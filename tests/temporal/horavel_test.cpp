/*
 * Tests Horavel, which mixes earlier frames into the current one, by rendering small shots and
 * comparing pixels with values worked out in the tests. Weights by distance in time are checked
 * first, then the mixing itself, the frames and samples that are left out, the diagnostic view,
 * the camera-aligned space, bad settings and cancelling. Many cases run in both models through the
 * algorithm setting, while the camera-aligned tests use the refined one only. The current frame
 * sits at time 10, so a frame added at 9 is one frame back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "accumulation_fixture.hpp"
#include "products/temporal/horavel.hpp"
#include "products/temporal/registration.hpp"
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
constexpr double kBox = 0, kExponential = 1, kStaccato = 2;

TEST(HoravelProfile, WeightsPerFrameBack) {
    struct Case {
        double profile, back, fps, expected;
    };
    // The weight call below passes a decay of 0.25 seconds: one frame back at 24 fps is 1/24 s,
    // and exp(-(1/24) / 0.25) = exp(-1/6) = 0.846482. Staccato multiplies this by 0.1 where the
    // rounded distance is odd, so 2.5 rounds to 3 and is cut, while 0.4 rounds to 0 and is not.
    const Case cases[] = {
        {kBox, 1, 24, 1},
        {kBox, 7, 24, 1},
        {kExponential, 1, 24, 0.846482},
        {kExponential, 2, 24, 0.716531},
        // Spacing 1: odd frames back weigh a tenth, even ones in full.
        {kStaccato, 1, 24, 0.0846482},
        {kStaccato, 2, 24, 0.716531},
        {kStaccato, 3, 24, 0.1 * std::exp(-3.0 / 6.0)},
        {kStaccato, 4, 24, std::exp(-4.0 / 6.0)},
        {kStaccato, 5, 24, 0.1 * std::exp(-5.0 / 6.0)},
        {kStaccato, 6, 24, std::exp(-1.0)},
        // Parity of the rounded distance, halves away from zero, in double.
        {kStaccato, 2.5, 24, 0.1 * std::exp(-2.5 / 6.0)},
        {kStaccato, 1.4999, 24, 0.1 * std::exp(-1.4999 / 6.0)},
        {kStaccato, 0.5, 24, 0.1 * std::exp(-0.5 / 6.0)},
        {kStaccato, 0.4, 24, std::exp(-0.4 / 6.0)},
        // Far beyond any int: 2^32 + 1 is odd, 2^53 + 2 even.
        {kStaccato, 4294967297.0, 1e12, 0.1 * std::exp(-(4294967297.0 / 1e12) / 0.25)},
        {kStaccato, 9007199254740994.0, 1e18, std::exp(-(9007199254740994.0 / 1e18) / 0.25)},
        {kStaccato, 1e300, 24, 0},
        // Any other profile value is the exponential trail.
        {7, 1, 24, std::exp(-1.0 / 6.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.profile) + " " + std::to_string(c.back));
        EXPECT_NEAR(temporal::profileWeight(c.profile, c.back, c.fps, 0.25), c.expected, 5e-7);
    }
    // Spacing 2: frameTimes asks for 8, 6, 4, ... back, every one in full.
    const std::vector<double> times = frameTimes(Horavel, settingsOf(Horavel, 1, {{"horavel_spacing", 2}}), 10);
    // The distances are 10 - t. With spacing 2 they are even, so the staccato cut does not apply
    // and both profiles must agree exactly.
    for (double t : times)
        EXPECT_EQ(temporal::profileWeight(kStaccato, 10 - t, 24, 0.25), temporal::profileWeight(kExponential, 10 - t, 24, 0.25));
}

// A grey 0.2 frame with 0.4 one frame back and 0.6 two back.
Shot greySteps() {
    Shot shot(Image(8, 8, grey(0.2f)));
    shot.add(9, Image(8, 8, grey(0.4f))).add(8, Image(8, 8, grey(0.6f)));
    return shot;
}

TEST(HoravelAccumulation, ProfilesOnGreySteps) {
    struct Case {
        double profile, amount, expected, tolerance;
    };
    // With weights 1, 0.846482 and 0.716531 the exponential mean of 0.2, 0.4 and 0.6 is 0.377880,
    // and the amount moves the current value towards it: 0.2 + 0.75 x 0.177880 = 0.333410.
    // Staccato weakens the 0.4 frame to 0.0846482, so the mean drops to 0.368524 and the result to
    // 0.326393.
    const Case cases[] = {
        {kBox, 0.75, 0.35, 1e-6},
        {kExponential, 0.75, 0.333410, 1e-6},
        {kStaccato, 0.75, 0.326393, 1e-6},
        {kBox, 1, 0.4, 1e-6},  // the plain mean
    };
    const Shot shot = greySteps();
    for (const Case& c : cases) {
        for (double algorithm : {kRefined, kClassic}) {
            SCOPED_TRACE(std::to_string(c.profile) + " model " + std::to_string(algorithm));
            const Image out = renderShot(
                Horavel, shot,
                settingsOf(Horavel, algorithm, {{"horavel_profile", c.profile}, {"horavel_amount", c.amount}}));
            for (const kelvra::Pixel& p : out.pixels) {
                ASSERT_NEAR(p.r, c.expected, c.tolerance);
                ASSERT_EQ(p.g, p.r);
                ASSERT_EQ(p.a, 1.0f);
            }
        }
    }
    // Box at amount 1 over three frames is the plain mean in both models.
    Shot three(Image(8, 8, grey(0.2f)));
    three.add(9, Image(8, 8, grey(0.3f))).add(8, Image(8, 8, grey(0.25f))).add(7, Image(8, 8, grey(0.45f)));
    for (double algorithm : {kRefined, kClassic}) {
        const Image out =
            renderShot(Horavel, three, settingsOf(Horavel, algorithm, {{"horavel_profile", kBox}, {"horavel_amount", 1}}));
        EXPECT_NEAR(out.pixels[5].r, 0.3, 1e-6);
    }
}

TEST(HoravelAccumulation, FramesMoreThanThreeStopsOffAreSkipped) {
    for (double algorithm : {kRefined, kClassic}) {
        for (double stops : {3.2, -3.2, 2.9, -2.9}) {
            SCOPED_TRACE(std::to_string(stops) + " model " + std::to_string(algorithm));
            Shot shot(Image(8, 8, grey(0.2f)));
            // exp2 turns stops into a factor: 2.9 stops give 0.2 x 7.46 = 1.49, which is kept, and
            // 3.2 give 0.2 x 9.19 = 1.84, which is dropped. The negative values test the same
            // limit for darker frames.
            shot.add(9, Image(8, 8, grey(static_cast<float>(0.2 * std::exp2(stops)))));
            const Image out = renderShot(Horavel, shot, settingsOf(Horavel, algorithm));
            if (std::abs(stops) > 3)
                EXPECT_TRUE(samePixels(out, shot.source));
            else
                EXPECT_NE(out.pixels[0].r, 0.2f);
        }
    }
}

TEST(HoravelAccumulation, TransparentHistoryKeepsTheCurrentColourAndShowsZero) {
    Image earlier(8, 8, grey(0.6f));
    for (int x = 0; x < 8; ++x) at(earlier, x, 2).a = 0.0f;
    Shot shot(Image(8, 8, kelvra::Pixel{0.2f, 0.3f, 0.1f, 0.9f}));
    shot.add(9, earlier);
    for (double algorithm : {kRefined, kClassic}) {
        const Image out = renderShot(Horavel, shot, settingsOf(Horavel, algorithm));
        for (int x = 0; x < 8; ++x) {
            // A sample with alpha 0 has no colour to give, so the pixel must stay bitwise equal to
            // the source and not drift towards 0.6 or black.
            EXPECT_TRUE(testing::samePixel(at(out, x, 2), at(shot.source, x, 2)));
            EXPECT_GT(at(out, x, 3).r, 0.3f);
        }
    }
    const Image view = renderShot(Horavel, shot, settingsOf(Horavel, kRefined, {{"horavel_diagnostic", 1}}));
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            const float v = y == 2 ? 0.0f : 1.0f;
            ASSERT_TRUE(testing::samePixel(at(view, x, y), kelvra::Pixel{v, v, v, 0.9f})) << x << "," << y;
        }
    }
}

TEST(HoravelView, ScreenExposureShowsOneOnOpaqueFramesAndDoesNotDependOnAmount) {
    testing::Shot shot = testing::footageShot();
    // A transparent sample shows 0 in this view, as the test above checks, so alpha is set to 1 in
    // the source and the history before a plain 1 can be expected everywhere.
    shot.source = [&] {
        Image opaque = shot.source;
        for (kelvra::Pixel& p : opaque.pixels) p.a = 1.0f;
        return opaque;
    }();
    for (TimedImage& t : shot.history)
        for (kelvra::Pixel& p : t.image.pixels) p.a = 1.0f;
    const Image view = renderShot(Horavel, shot, settingsOf(Horavel, kRefined, {{"horavel_diagnostic", 1}}));
    for (const kelvra::Pixel& p : view.pixels) ASSERT_TRUE(testing::samePixel(p, grey(1.0f)));
    // Amount 0 is the sharp case: the picture itself is then the plain source, as checked below,
    // yet the view must still show the same values.
    for (double amount : {0.0, 0.3, 1.0}) {
        SCOPED_TRACE(amount);
        EXPECT_TRUE(samePixels(
            renderShot(Horavel, shot, settingsOf(Horavel, kRefined, {{"horavel_diagnostic", 1}, {"horavel_amount", amount}})),
            view));
    }
    // Amount 0: the current colours in both models.
    for (double algorithm : {kRefined, kClassic})
        EXPECT_TRUE(samePixels(renderShot(Horavel, shot, settingsOf(Horavel, algorithm, {{"horavel_amount", 0}})),
                               shot.source));
}

TEST(HoravelHistory, NothingUsableReturnsTheSourceBitwiseInBothViews) {
    const Image source(8, 8, kelvra::Pixel{0.3f, 0.2f, 0.1f, 0.7f});
    // Each list fails for another reason: no frames, a later frame, the current time with two
    // non-finite times, and a frame one pixel too narrow. With nothing usable the diagnostic view
    // returns the source as well, not a black frame.
    std::vector<std::vector<TimedImage>> histories = {
        {},
        {{11, Image(8, 8, grey(0.4f))}},
        {{10, Image(8, 8, grey(0.4f))}, {kNaN, Image(8, 8, grey(0.4f))}, {-kInf, Image(8, 8, grey(0.4f))}},
        {{9, Image(7, 8, grey(0.4f))}},
    };
    for (double algorithm : {kRefined, kClassic}) {
        for (double view : {0.0, 1.0}) {
            for (const std::vector<TimedImage>& h : histories) {
                Shot shot(source);
                shot.history = h;
                EXPECT_TRUE(samePixels(
                    renderShot(Horavel, shot, settingsOf(Horavel, algorithm, {{"horavel_diagnostic", view}})), source));
            }
        }
    }
}

// A w x h textured frame with its content moved by (dx, dy).
Image movedTexture(double dx, double dy, int w = 48, int h = 48) {
    // Subtracting the shift from the sampling position moves the content forward by it: what lies
    // at x in the unmoved frame appears at x + dx.
    return testing::texturedFrame(w, h, [=](double& u, double& v) {
        u -= dx;
        v -= dy;
    });
}

const Settings& alignedView() {
    static const Settings s = settingsOf(Horavel, kRefined, {{"horavel_space", 1}, {"horavel_diagnostic", 1}});
    return s;
}

TEST(HoravelCameraAligned, MovedTexturedFrameIsAlignedWithTrustEqualToItsConfidence) {
    const Image current = movedTexture(0, 0);
    // The content of current pixel (x, y) lies at (x + 3, y - 2) earlier.
    const Image earlier = movedTexture(3, -2);
    Request request;
    request.source = &current;
    // Runs the registration directly on three-level pyramids, so the expected trust is the
    // confidence measured here and not a fixed number. The render has to arrive at the same shift
    // and nearly the same confidence for the view to match.
    const registration::Transform t = registration::global(
        registration::pyramid(current, request, 3), registration::pyramid(earlier, request, 3), request, 16, 1, 0,
        registration::Region{}, 0.5, 0.5, 0, 0);
    ASSERT_EQ(t.dx, 3.0);
    ASSERT_EQ(t.dy, -2.0);
    ASSERT_GE(t.confidence, 0.3);
    ASSERT_LT(t.confidence, 0.95);  // so that the trust shows

    Shot shot(current);
    shot.add(9, earlier);
    const Image view = renderShot(Horavel, shot, alignedView());
    // Inside, the aligned samples match exactly: only the trust and the
    // frames' small overall offset remain.
    for (int y = 5; y < 43; ++y)
        for (int x = 5; x < 43; ++x) ASSERT_NEAR(at(view, x, y).r, t.confidence, 2e-3) << x << "," << y;
    // Samples that fall outside the earlier frame count nothing.
    EXPECT_EQ(at(view, 47, 20).r, 0.0f);
    // Pixel (47, 20) reads the earlier frame at (50, 18), beyond its last column 47, and (20, 0)
    // reads (23, -2), above its first row.
    EXPECT_EQ(at(view, 20, 0).r, 0.0f);
    // The result mixes in the aligned content, which equals the current one.
    const Image out = renderShot(Horavel, shot, settingsOf(Horavel, kRefined, {{"horavel_space", 1}}));
    EXPECT_NEAR(at(out, 20, 20).r, at(current, 20, 20).r, 1e-6);
}

TEST(HoravelCameraAligned, UnmatchableTexturedFrameIsDroppedAndAFlatOneUsedUnaligned) {
    // Fine, unrelated structure: no bounded translation matches it.
    const Image current = movedTexture(0, 0);
    Image noise(48, 48, grey(0.0f));
    // Hashing the index gives noise that is the same on each run of a build, with values from 0.15
    // to just under 0.65.
    for (std::size_t i = 0; i < noise.pixels.size(); ++i)
        noise.pixels[i] = grey(0.15f + 0.5f * static_cast<float>(testing::fnv1a(&i, sizeof i) % 1000) / 1000.0f);
    Shot unmatched(current);
    unmatched.add(9, noise);
    const Settings wideCut = settingsOf(Horavel, kRefined, {{"horavel_space", 1}, {"horavel_cut", 3}});
    EXPECT_TRUE(samePixels(renderShot(Horavel, unmatched, wideCut), current));
    // At screen position the same frame is accumulated.
    EXPECT_FALSE(samePixels(renderShot(Horavel, unmatched, settingsOf(Horavel, kRefined, {{"horavel_cut", 3}})), current));

    // Flat frames cannot be registered; they are used as they lie at trust 1.
    Shot flat(Image(48, 48, grey(0.2f)));
    flat.add(9, Image(48, 48, grey(0.3f)));
    const Image view = renderShot(Horavel, flat, alignedView());
    for (const kelvra::Pixel& p : view.pixels) ASSERT_EQ(p.r, 1.0f);
    const Image out = renderShot(Horavel, flat, settingsOf(Horavel, kRefined, {{"horavel_space", 1}}));
    // One frame back at 24 fps weighs 0.846482, so the mean of 0.2 and 0.3 is 0.245843, and three
    // quarters of the way there is 0.234382. The aligned mode mixes in the frame's own brightness;
    // its overall offset is not taken out of the result.
    const double w = std::exp(-1.0 / 6.0);
    EXPECT_NEAR(out.pixels[100].r, 0.2 + ((0.2 + 0.3 * w) / (1 + w) - 0.2) * 0.75, 1e-6);
}

TEST(HoravelCameraAligned, LocallyDisagreeingSampleLowersTheView) {
    Image earlier(48, 48, grey(0.3f));
    at(earlier, 10, 12) = grey(0.6f);  // one stop off the frame's own offset
    at(earlier, 30, 12) = grey(0.3f * static_cast<float>(std::exp2(0.35)));
    Shot shot(Image(48, 48, grey(0.2f)));
    shot.add(9, earlier);
    // The rest of the frame is 0.3 against 0.2, an overall offset that costs no trust. A sample is
    // judged by its further distance d in stops as exp(-(d / limit)^2), with limit 0.7 here: d = 1
    // gives 0.1299 and d = 0.35 gives exp(-0.25) = 0.7788.
    const Image view = renderShot(Horavel, shot, alignedView());
    EXPECT_NEAR(at(view, 10, 12).r, std::exp(-1.0 / 0.49), 1e-5);
    EXPECT_NEAR(at(view, 30, 12).r, std::exp(-0.35 * 0.35 / 0.49), 1e-5);
    EXPECT_EQ(at(view, 11, 12).r, 1.0f);
    // The rejection limit widens or narrows the acceptance.
    const Image wide = renderShot(Horavel, shot, settingsOf(Horavel, kRefined,
        {{"horavel_space", 1}, {"horavel_diagnostic", 1}, {"horavel_rejection", 3}}));
    EXPECT_NEAR(at(wide, 10, 12).r, std::exp(-1.0 / 9.0), 1e-5);
    // Screen exposure does not reject.
    const Image screen = renderShot(Horavel, shot, settingsOf(Horavel, kRefined, {{"horavel_diagnostic", 1}}));
    EXPECT_EQ(at(screen, 10, 12).r, 1.0f);
}

TEST(HoravelSettings, BadNumbersAreClampedOrFallBack) {
    // Three pyramid levels keep the camera search short.
    const testing::Shot shot = testing::footageShot(48, 48);
    const char* names[] = {"horavel_amount", "horavel_decay",     "horavel_cut",       "horavel_motion",
                           "horavel_rejection", "horavel_profile", "horavel_space", "horavel_diagnostic"};
    for (double algorithm : {kRefined, kClassic}) {
        const Image reference = renderShot(Horavel, shot, settingsOf(Horavel, algorithm, {{"horavel_space", 1}}));
        for (const char* name : names) {
            for (double bad : {kNaN, kInf, -kInf, 1e300, -1e300}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(bad) + " model " + std::to_string(algorithm));
                const Image out =
                    renderShot(Horavel, shot, settingsOf(Horavel, algorithm, {{"horavel_space", 1}, {name, bad}}));
                ASSERT_EQ(out.pixels.size(), shot.source.pixels.size());
                for (const kelvra::Pixel& p : out.pixels) ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.b));
                const std::string n = name;
                const bool choice = n == "horavel_profile" || n == "horavel_space" || n == "horavel_diagnostic";
                // For the plain numbers, NaN and the infinities fall back to the default, so the
                // picture equals the reference. Finite extremes may be clamped to another value
                // and a choice may pick another option, so for these only finite output is
                // required.
                if (!choice && !std::isfinite(bad)) {
                    EXPECT_TRUE(samePixels(out, reference));
                }
            }
        }
        Settings bare;
        bare.values["algorithm"] = algorithm;
        bare.values["horavel_space"] = 1;
        EXPECT_TRUE(samePixels(renderShot(Horavel, shot, bare), reference));
    }
    // A frame rate that is not above 0 (refined) or not finite and positive
    // (0.1) reads as 24.
    testing::Shot shot24 = testing::footageShot();
    const Image refined24 = renderShot(Horavel, shot24, settingsOf(Horavel, kRefined));
    const Image classic24 = renderShot(Horavel, shot24, settingsOf(Horavel, kClassic));
    for (double fps : {0.0, -5.0, kNaN}) {
        shot24.frameRate = fps;
        EXPECT_TRUE(samePixels(renderShot(Horavel, shot24, settingsOf(Horavel, kRefined)), refined24));
        EXPECT_TRUE(samePixels(renderShot(Horavel, shot24, settingsOf(Horavel, kClassic)), classic24));
    }
    // An infinite one: every profile weight is 1 in the refined model, 0.1 reads 24.
    shot24.frameRate = kInf;
    // A finite distance over an infinite rate is 0 seconds and exp(0) = 1, so the default
    // exponential trail becomes the box.
    EXPECT_TRUE(samePixels(renderShot(Horavel, shot24, settingsOf(Horavel, kRefined)),
                           renderShot(Horavel, testing::footageShot(), settingsOf(Horavel, kRefined, {{"horavel_profile", kBox}}))));
    EXPECT_TRUE(samePixels(renderShot(Horavel, shot24, settingsOf(Horavel, kClassic)), classic24));
}

TEST(HoravelCancel, EveryPollCancels) {
    for (double algorithm : {kRefined, kClassic}) {
        for (double space : {0.0, 1.0}) {
            testing::Shot shot = testing::footageShot(24, 20);
            if (space == 1.0) shot.history.resize(1);
            const Settings s = settingsOf(Horavel, algorithm, {{"horavel_space", space}, {"horavel_motion", 3}});
            int calls = 0;
            // The counter starts at 0 and only grows, so this run does not cancel and just counts
            // the polls.
            shot.cancel = [&calls] { return ++calls < 0; };
            renderShot(Horavel, shot, s);
            const int total = calls;
            // Asks for more polls than the 20 rows: without a lower bound, a render that hardly
            // polls would pass the loop below with little tested.
            ASSERT_GT(total, shot.source.height);
            for (int k = 1; k <= total; ++k) {
                int seen = 0;
                // Stays true from poll k on. The number of polls has to be the same from run to
                // run, or a late k might not be reached and nothing would be thrown. The lambda
                // refers to this turn's counter, so it is replaced before the next render.
                shot.cancel = [&seen, k] { return ++seen >= k; };
                EXPECT_THROW(renderShot(Horavel, shot, s), Cancelled) << k;
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
