/*
 * Tests the entry point vespiraRender and the scene extras of the measured model. The driver tests
 * check the order in which bad requests are refused, the shortcut for zero strength, and how time,
 * exposure, strength and geometry are turned into renderer arguments. They do this by building the
 * camera and scene by hand, calling the classic or measured renderer directly and asking for
 * identical pixels. The extras tests recompute the magnitude limit, densities and faint glow from
 * their formulas, and check that the values stay neutral when the extras do not apply.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/types.hpp"
#include "products/sky/classic.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/driver.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/models.hpp"
#include "products/sky/scene.hpp"
#include "sky_fixture.hpp"

namespace orvanta {
namespace {

using testing::samePixels;
using testing::settingsFor;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// A source with a different value in every pixel, so a copy is recognisable.
Image patterned(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    // Red rises by 0.001 per pixel, so a shifted copy is noticed. Negative blue shows up clamping,
    // and the zero alpha on each third pixel shows up a copy that multiplies colour by alpha.
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const float f = static_cast<float>(i);
        image.pixels[i] = kelvra::Pixel{0.001f * f, 0.5f, -0.25f, i % 3 == 0 ? 0.0f : 0.75f};
    }
    return image;
}

// Length is kept apart from Invalid because the pixel budget is refused with a different exception
// type than the other bad requests.
enum class Fails { Nothing, Invalid, Length, Logic, Cancel };

struct Outcome {
    Fails kind = Fails::Nothing;
    std::string message;
};

// The order of the handlers matters: invalid_argument and length_error both derive from
// logic_error, so a logic_error handler placed first would swallow them. Exceptions of other types
// are not caught and fail the test.
Outcome attempt(Product product, const Request& request, const Settings& settings) {
    Outcome o;
    try {
        vespiraRender(product, request, settings);
    } catch (const std::invalid_argument& e) {
        o = {Fails::Invalid, e.what()};
    } catch (const std::length_error& e) {
        o = {Fails::Length, e.what()};
    } catch (const std::logic_error& e) {
        o = {Fails::Logic, e.what()};
    } catch (const Cancelled&) {
        o = {Fails::Cancel, ""};
    }
    return o;
}

// ------------------------------------------------------------- error table

TEST(VespiraDriver, RefusalsInTheirOrder) {
    const Image small = patterned(16, 9);
    // Size only: the budget check must refuse it before any pixel is read.
    Image huge;
    // The image claims 16,781,312 pixels while its pixel vector stays empty, so a render that got
    // past the refusals would have nothing to read.
    huge.width = 4097;
    huge.height = 4096;

    // The rows below fill these members by position, so a new member belongs at the end, or all
    // the rows have to change with it.
    struct Case {
        const char* what;
        Product product = Vespira;
        const Image* source = nullptr;
        bool cancel = false;
        double time = 0.0;
        double frameRate = 24.0;
        double scaleX = 1.0;
        double scaleY = 1.0;
        double pixelAspect = 1.0;
        Fails kind = Fails::Nothing;
        const char* message = "";
    };
    const char* const clock = "Invalid Vespira clock";
    const char* const overflow = "Vespira clock overflow";
    const char* const geometry = "Invalid Vespira geometry";
    const char* const aspect = "Vespira frame aspect exceeds supported geometry";
    const char* const budget = "Vespira image exceeds the supported pixel budget";
    std::vector<Case> cases;
    // A row without a source of its own gets the small 16 by 9 frame, which the aspect figures
    // below assume.
    auto add = [&](Case c) {
        if (c.source == nullptr) c.source = &small;
        cases.push_back(c);
    };
    // The product comes first, even before a cancel and a bad clock.
    add({"finishing product", Corvel, nullptr, true, kNaN, 0.0, 1, 1, 1, Fails::Invalid, "Not Vespira"});
    add({"optical product", Brasque, nullptr, false, 0, 24, 1, 1, 1, Fails::Invalid, "Not Vespira"});
    // Then the cancel, before the clock.
    add({"cancelled", Vespira, nullptr, true, kNaN, 0.0, 0, 0, 0, Fails::Cancel, ""});
    // The clock, before the geometry.
    add({"NaN time", Vespira, nullptr, false, kNaN, 24, 0, 1, 1, Fails::Invalid, clock});
    add({"infinite time", Vespira, nullptr, false, kInf, 24, 1, 1, 1, Fails::Invalid, clock});
    // The frame rate has to be finite and above zero, since the clock divides by it.
    add({"zero frame rate", Vespira, nullptr, false, 1, 0, 1, 1, 1, Fails::Invalid, clock});
    add({"negative frame rate", Vespira, nullptr, false, 1, -24, 1, 1, 1, Fails::Invalid, clock});
    add({"infinite frame rate", Vespira, nullptr, false, 1, kInf, 1, 1, 1, Fails::Invalid, clock});
    add({"NaN frame rate", Vespira, nullptr, false, 1, kNaN, 1, 1, 1, Fails::Invalid, clock});
    // Both inputs are finite and the rate is positive, yet 1e308 / 1e-10 is beyond the range of a
    // double. The zero scale in the same row shows that the overflow is reported before the
    // geometry.
    add({"clock overflow", Vespira, nullptr, false, 1e308, 1e-10, 0, 1, 1, Fails::Invalid, overflow});
    // The geometry, before the aspect and the pixel budget.
    add({"zero scale x", Vespira, &huge, false, 0, 24, 0, 1, 1, Fails::Invalid, geometry});
    // Between them, these rows put a zero, a NaN, a negative and an infinite value into the scales
    // and the pixel aspect.
    add({"NaN scale y", Vespira, nullptr, false, 0, 24, 1, kNaN, 1, Fails::Invalid, geometry});
    add({"negative pixel aspect", Vespira, nullptr, false, 0, 24, 1, 1, -1, Fails::Invalid, geometry});
    add({"infinite scale x", Vespira, nullptr, false, 0, 24, kInf, 1, 1, Fails::Invalid, geometry});
    add({"infinite pixel aspect", Vespira, nullptr, false, 0, 24, 1, 1, kInf, Fails::Invalid, geometry});
    // The display aspect, before the pixel budget.
    add({"aspect above 10000", Vespira, &huge, false, 0, 24, 1, 1, 20000, Fails::Invalid, aspect});
    // 1e-5 * 16 / 9 is about 0.000018, below the lower limit.
    add({"aspect below 0.0001", Vespira, nullptr, false, 0, 24, 1, 1, 1e-5, Fails::Invalid, aspect});
    // Each factor is finite and positive, so the geometry check lets it through; the aspect formed
    // from all three is what overflows.
    add({"aspect overflows", Vespira, nullptr, false, 0, 24, 1e-300, 1e300, 1e300, Fails::Invalid, aspect});
    // With the clock, geometry and aspect in order, the budget is the only reason left to refuse,
    // and it comes as a length_error.
    add({"pixel budget", Vespira, &huge, false, 0, 24, 1, 1, 1, Fails::Length, budget});
    // The limits themselves pass.
    add({"aspect exactly 10000", Vespira, nullptr, false, 0, 24, 1, 1, 5625, Fails::Nothing, ""});
    // 0.0001125 * 16 / 9 = 0.0002, just inside the lower limit.
    add({"aspect 0.0002", Vespira, nullptr, false, 0, 24, 1, 1, 0.0001125, Fails::Nothing, ""});
    // Time only has to be finite; a frame before zero is rendered like any other.
    add({"negative time", Vespira, nullptr, false, -1000, 24, 1, 1, 1, Fails::Nothing, ""});

    for (const Case& c : cases) {
        Request r;
        r.source = c.source;
        r.time = c.time;
        r.frameRate = c.frameRate;
        r.renderScaleX = c.scaleX;
        r.renderScaleY = c.scaleY;
        r.pixelAspect = c.pixelAspect;
        // The callback stays empty unless the row asks for a cancel, so a request without one has
        // to be accepted too.
        if (c.cancel) r.cancel = [] { return true; };
        const Outcome o = attempt(c.product, r, settingsFor(0, {{"vespira_density", 0.02}}));
        EXPECT_EQ(o.kind, c.kind) << c.what << ": " << o.message;
        // The message is compared as well as the kind, because the clock, geometry and aspect
        // refusals share one exception type and only the text tells which check fired.
        EXPECT_EQ(o.message, c.message) << c.what;
    }
}

TEST(VespiraDriver, UpperAspectLimitIsExactForTheTableFrame) {
    // 5625 * 16 / 9 is exactly 10000: the table's limit case is on the limit.
    Request r;
    const Image small = patterned(16, 9);
    r.source = &small;
    r.pixelAspect = 5625;
    // Compared without a tolerance: 5625 * 16 = 90000 and 90000 / 9 = 10000 are whole numbers that
    // a double holds exactly.
    EXPECT_EQ(skyAspect(r), 10000.0);
}

TEST(VespiraDriver, EachModelGoesToItsRendererWithTheDriversScene) {
    const Image source = patterned(48, 27);
    Request r;
    r.source = &source;
    r.time = 30.0;
    r.frameRate = 25.0;
    // Lens depth and faint glow on, at a long lens: the 1.0 scene differs
    // from the plain one, the classic scenes do not.
    for (int algorithm : {0, 1, 2}) {
        const Settings s = settingsFor(algorithm, {{"vespira_fov", 20.0},
                                                   {"vespira_lens_depth", 1.0},
                                                   {"vespira_faint_glow", 1.0},
                                                   {"vespira_density", 0.3},
                                                   {"vespira_exposure", 1.0}});
        // These three steps repeat the driver's preparation in order: the camera, the plain scene,
        // then the extras, which need the camera's field of view.
        const SkyCamera camera = skyCamera(s, skyAspect(r), 48, 27);
        SkyScene scene = skyScene(s);
        skyMeasuredExtras(s, camera, scene);
        // Proves that the comparison means something: only algorithm 2 gets a deeper scene, so a
        // driver that left out the extras would render different stars.
        EXPECT_EQ(scene.magLimit > 11.0, algorithm == 2);
        // The clock is 30 / 25 = 1.2 seconds and the gain 2.0 comes from the exposure of 1, as
        // 2^1.
        const Image direct = algorithm == 2 ? measuredCpuRender(r, s, camera, scene, 30.0 / 25.0, 2.0, false)
                                            : classicCpuRender(r, s, camera, scene, 30.0 / 25.0, 2.0, false);
        EXPECT_TRUE(samePixels(vespiraRender(Vespira, r, s), direct)) << algorithm;
    }
}

// -------------------------------------------------------------- zero gain

TEST(VespiraDriver, ZeroGainReturnsTheSourceOrNothingWithoutAnyCheck) {
    const Image source = patterned(13, 7);
    // The clock and geometry here would be refused in a normal render. With zero strength the
    // driver returns before it looks at them.
    Request bad;
    bad.source = &source;
    bad.time = kNaN;
    bad.frameRate = 0.0;
    bad.renderScaleX = -1.0;
    bad.pixelAspect = kNaN;
    Request good;
    good.source = &source;

    for (const Request* r : {&bad, &good}) {
        for (int algorithm : {0, 1, 2}) {
            const Image copy = vespiraRender(Vespira, *r, settingsFor(algorithm, {{"vespira_strength", 0.0}}));
            // In the default output mode the result is the source unchanged, negative blue and
            // all.
            EXPECT_TRUE(samePixels(copy, source)) << algorithm;
            // Output mode 1 asks for the sky as a separate layer. With no gain that is a fully
            // transparent black frame of the source's size, 13 * 7 = 91 pixels.
            const Image layer = vespiraRender(
                Vespira, *r, settingsFor(algorithm, {{"vespira_strength", 0.0}, {"vespira_output", 1}}));
            ASSERT_EQ(layer.width, 13);
            ASSERT_EQ(layer.height, 7);
            ASSERT_EQ(layer.pixels.size(), 91u);
            for (const kelvra::Pixel& p : layer.pixels) {
                EXPECT_EQ(p.r, 0.0f);
                EXPECT_EQ(p.g, 0.0f);
                EXPECT_EQ(p.b, 0.0f);
                EXPECT_EQ(p.a, 0.0f);
            }
        }
    }
    // An exposure cannot bring back a zero strength, and the product and
    // cancel checks still run first.
    EXPECT_TRUE(samePixels(vespiraRender(Vespira, bad, settingsFor(0, {{"vespira_strength", 0.0}, {"vespira_exposure", 8.0}})),
                           source));
    // The request is bad in several ways and the strength is zero, but a product other than
    // Vespira is still refused first.
    EXPECT_THROW(vespiraRender(Glissa, bad, settingsFor(0, {{"vespira_strength", 0.0}})), std::invalid_argument);
    // Copying the bad request keeps its faulty clock, so the Cancelled exception also shows that
    // the cancel is polled ahead of the shortcut.
    Request cancelled = bad;
    cancelled.cancel = [] { return true; };
    EXPECT_THROW(vespiraRender(Vespira, cancelled, settingsFor(0, {{"vespira_strength", 0.0}})), Cancelled);
}

// ------------------------------------------------------------------- gain

TEST(VespiraDriver, GainIsTwoToTheExposureTimesTheStrengthUnclipped) {
    const Image source = patterned(48, 27);
    Request r;
    r.source = &source;
    r.time = 5.0;
    struct Case {
        double strength;
        double exposure;
        double gain;
    };
    // gain = strength * 2^exposure: 4 / 256 = 0.015625, 0.5 * 8 = 4 and 4 * 256 = 1024. The last
    // shows that a large gain reaches the renderer without a ceiling. Powers of two are exact in a
    // double, so identical pixels can be demanded.
    const Case cases[] = {{4.0, -8.0, 0.015625}, {0.5, 3.0, 4.0}, {4.0, 8.0, 1024.0}, {1.0, 0.0, 1.0}, {0.3, 0.0, 0.3}};
    for (int algorithm : {0, 1}) {
        // The gain has to be the same whether the sky is combined with the source or returned as a
        // layer.
        for (bool layer : {false, true}) {
            for (const Case& c : cases) {
                const Settings s = settingsFor(algorithm, {{"vespira_strength", c.strength},
                                                           {"vespira_exposure", c.exposure},
                                                           {"vespira_output", layer ? 1.0 : 0.0}});
                const Image viaDriver = vespiraRender(Vespira, r, s);
                const SkyCamera camera = skyCamera(s, skyAspect(r), 48, 27);
                const SkyScene scene = skyScene(s);
                // The frame rate is not set above, so the clock uses the request's default of 24.
                const Image direct = classicCpuRender(r, s, camera, scene, 5.0 / 24.0, c.gain, layer);
                EXPECT_TRUE(samePixels(viaDriver, direct))
                    << algorithm << " " << layer << " " << c.strength << " " << c.exposure;
            }
        }
    }
}

TEST(VespiraDriver, ClockIsTimeOverFrameRate) {
    const Image source = patterned(48, 27);
    Request r;
    r.source = &source;
    r.time = 36.0;
    r.frameRate = 25.0;
    const Settings s = settingsFor(1);
    const SkyCamera camera = skyCamera(s, skyAspect(r), 48, 27);
    const Image viaDriver = vespiraRender(Vespira, r, s);
    EXPECT_TRUE(samePixels(viaDriver, classicCpuRender(r, s, camera, skyScene(s), 36.0 / 25.0, 1.0, false)));
    // 36 / 25 is 1.44 seconds and 36 / 24 is 1.5. The different picture proves that the sky
    // changes with the clock, without which the match above would say nothing about the frame
    // rate.
    EXPECT_FALSE(samePixels(viaDriver, classicCpuRender(r, s, camera, skyScene(s), 36.0 / 24.0, 1.0, false)));
}

TEST(VespiraDriver, CameraFollowsTheRequestGeometry) {
    // A 960 x 540 proxy at half scale with pixel aspect 2: aspect 3.5556.
    const Image source = patterned(96, 54);
    Request r;
    r.source = &source;
    r.renderScaleX = 0.5;
    r.renderScaleY = 0.5;
    r.pixelAspect = 2.0;
    const Settings s = settingsFor(0, {{"vespira_yaw", 20.0}, {"vespira_fov", 70.0}});
    // 0.5 * 192 / 27 = 3.5556. The two render scales are equal and cancel out, so the doubling
    // from 16:9 comes from the pixel aspect alone.
    const SkyCamera camera = skyCamera(s, 0.5 * (2.0 * 96.0) / (0.5 * 54.0), 96, 54);
    EXPECT_NEAR(camera.aspect, 3.5556, 1e-4);
    EXPECT_TRUE(samePixels(vespiraRender(Vespira, r, s), classicCpuRender(r, s, camera, skyScene(s), 0.0, 1.0, false)));
}

// ------------------------------------------------------- the 1.0 extras

TEST(VespiraExtras, ClassicScenesKeepTheirNeutralValues) {
    for (int algorithm : {0, 1}) {
        // Both extras are switched on and the field is narrow, so the algorithm is the only thing
        // left that can keep the values neutral.
        const Settings s = settingsFor(algorithm, {{"vespira_faint_glow", 1}, {"vespira_lens_depth", 1}, {"vespira_fov", 20}});
        const SkyCamera camera = skyCamera(s, 1.5, 30, 20);
        SkyScene scene = skyScene(s);
        skyMeasuredExtras(s, camera, scene);
        // 11 is where the deep shells begin, so this limit asks for none. The zero scales and the
        // white glow colour likewise add nothing.
        EXPECT_EQ(scene.magLimit, 11.0);
        EXPECT_EQ(scene.psfDensity, 0.0);
        EXPECT_EQ(scene.densityScale, 0.0);
        EXPECT_EQ(scene.resolvedScale, 0.0);
        EXPECT_EQ(scene.faintGlow, 0.0);
        EXPECT_EQ(scene.faintGlowColour[0], 1.0f);
        EXPECT_EQ(scene.faintGlowColour[1], 1.0f);
        EXPECT_EQ(scene.faintGlowColour[2], 1.0f);
    }
}

TEST(VespiraExtras, LensDepthOnlyForLongerLenses) {
    struct Case {
        double fov;
        double lensCoupled;
        double lensDepth;
        double density;
        bool deeper;
    };
    // Each of the first five rows breaks one condition for the deeper limit; the last row meets
    // them all.
    const Case cases[] = {
        {55.0, 1, 1, 0.8, false},  // the default field: g is 1
        {90.0, 1, 1, 0.8, false},  // wider
        {27.5, 0, 1, 0.8, false},  // lens coupling off
        {27.5, 1, 0, 0.8, false},  // lens depth off
        {27.5, 1, 1, 0.0, false},  // no stars
        {27.5, 1, 1, 0.8, true},
    };
    for (const Case& c : cases) {
        const Settings s = settingsFor(2, {{"vespira_fov", c.fov},
                                           {"vespira_lens_coupled", c.lensCoupled},
                                           {"vespira_lens_depth", c.lensDepth},
                                           {"vespira_density", c.density}});
        const SkyCamera camera = skyCamera(s, 16.0 / 9.0, 64, 36);
        SkyScene scene = skyScene(s);
        skyMeasuredExtras(s, camera, scene);
        if (!c.deeper) {
            EXPECT_EQ(scene.magLimit, 11.0) << c.fov;
            EXPECT_EQ(scene.psfDensity, 0.0) << c.fov;
            EXPECT_EQ(scene.densityScale, 0.0) << c.fov;
            EXPECT_EQ(scene.resolvedScale, 0.0) << c.fov;
            // The formulas below hold only for the deeper case, so the neutral rows stop here.
            continue;
        }
        EXPECT_NEAR(camera.tanHalf, 0.2447, 1e-4);
        // g is the squared ratio of the default field's half tangent to this camera's: (0.5206 /
        // 0.2447)^2 = 4.52. In magnitudes that is 2.5 * log10(4.52) = 1.64, which lifts the limit
        // from 11 to 12.64.
        const double g = std::pow(0.5205670505517462 / camera.tanHalf, 2.0);
        EXPECT_NEAR(g, 4.52, 0.01);
        EXPECT_NEAR(scene.magLimit, 12.64, 0.01);
        EXPECT_NEAR(scene.magLimit, 11.0 + 2.5 * std::log10(g), 1e-12);
        // Width of a star image as an angle. 2 * tanHalf / 1080 is one row of a 1080-row frame; it
        // is multiplied by two blur widths added in quadrature, 0.764 and 0.18. The divisor 2.3548
        // turns a full width at half maximum into a standard deviation. The result is about
        // 0.000356.
        const double sigma = camera.tanHalf * 2.0 * std::hypot(1.8 / 2.354820045, 0.6 * 0.3) / 1080.0;
        // 8 pi sigma^2 is the sky area that one star image takes up, so its inverse, here about
        // 314,000, counts images per steradian. The tolerance is relative because the value is so
        // large.
        EXPECT_NEAR(scene.psfDensity, 1.0 / (8.0 * 3.141592653589793 * sigma * sigma), 1e-9 * scene.psfDensity);
        // Both scales grow in proportion to the density setting and are anchored at 0.8, where
        // they are 1.5 and 1.
        EXPECT_DOUBLE_EQ(scene.densityScale, 1.5);
        EXPECT_DOUBLE_EQ(scene.resolvedScale, 1.0);
        EXPECT_EQ(scene.faintGlow, 0.0);
    }
}

TEST(VespiraExtras, LensDepthLimitsAndScales) {
    // A very long lens reaches at most magnitude 16.5; a sparse population
    // resolves only its share of the faint light.
    // A field of 4 degrees (narrower than the parameter allows) would reach
    // magnitude 16.87 without the cap.
    const Settings s = settingsFor(2, {{"vespira_fov", 4.0}, {"vespira_lens_depth", 1}, {"vespira_density", 0.4}});
    const SkyCamera camera = skyCamera(s, 1.0, 10, 10);
    SkyScene scene = skyScene(s);
    skyMeasuredExtras(s, camera, scene);
    // Compared exactly, since the capped limit is the constant itself and not the result of a
    // logarithm.
    EXPECT_EQ(scene.magLimit, 16.5);
    // 0.4 * 1.5 / 0.8 = 0.75, and the resolved share is 0.4 / 0.8 = 0.5.
    EXPECT_DOUBLE_EQ(scene.densityScale, 0.75);
    EXPECT_DOUBLE_EQ(scene.resolvedScale, 0.5);
}

TEST(VespiraExtras, FaintGlowBrightnessAndColour) {
    const Settings off = settingsFor(2, {{"vespira_faint_glow", 1}, {"vespira_density", 0.0}});
    const SkyCamera camera = skyCamera(off, 1.0, 10, 10);
    SkyScene scene = skyScene(off);
    skyMeasuredExtras(off, camera, scene);
    // Without stars there is no faint light, even with the glow switched on, and the colour stays
    // white.
    EXPECT_EQ(scene.faintGlow, 0.0);
    EXPECT_EQ(scene.faintGlowColour[0], 1.0f);
    EXPECT_EQ(scene.faintGlowColour[2], 1.0f);

    const Settings on = settingsFor(2, {{"vespira_faint_glow", 1}, {"vespira_density", 1.6}, {"vespira_warmth", 0.9}});
    // The scene is built again so that the second call starts from neutral values. The camera can
    // stay, because both settings leave the field at its default.
    scene = skyScene(on);
    skyMeasuredExtras(on, camera, scene);
    // Height of one row at the default field of 55 degrees, spread over 1080 rows. The line below
    // checks the literal against that formula.
    const double p = 0.0009640130565773078;
    EXPECT_NEAR(p, 2.0 * std::tan(27.5 * 3.141592653589793 / 180.0) / 1080.0, 1e-18);
    // The population factor is 1.6 * 1.5 / 0.8 = 3. It is multiplied by 320, by the light of the
    // faint stars and by p squared, the area of one such pixel.
    EXPECT_NEAR(scene.faintGlow, (1.6 * 1.5) / 0.8 * 320.0 * faintLight() * p * p, 1e-12 * scene.faintGlow);
    // A warmth of 0.9 gives a temperature factor of exp(-0.2) = 0.819. Cooler stars are redder,
    // which is why red exceeds blue below.
    const std::array<float, 3> colour = skyFaintGlowColour(std::exp((0.9 - 0.5) * -0.5), 0.55);
    EXPECT_EQ(scene.faintGlowColour, colour);
    // Warmer population: more red than blue.
    EXPECT_GT(colour[0], colour[2]);
}

TEST(VespiraExtras, FaintGlowColourIsTheBandsMean) {
    // No colour variation: every star is white, and the shares sum to 1.
    const std::array<float, 3> white = skyFaintGlowColour(1.0, 0.0);
    // The band shares 0.67, 0.27 and 0.06 add up to 1, so a mean over white stars has to stay
    // white.
    for (float c : white) EXPECT_NEAR(c, 1.0f, 1e-6f);

    // A reference sum in the same order.
    double r = 0.0, g = 0.0, b = 0.0;
    // Each row holds the lower and upper temperature of a band and its share of the stars. The
    // order of the rows is part of the test, as floating-point sums depend on it.
    const double bands[3][3] = {{5000, 8000, 0.67}, {3300, 5000, 0.27}, {8000, 18000, 0.06}};
    for (const auto& band : bands) {
        for (int i = 0; i < 256; ++i) {
            // Takes the temperature at the middle of each of 256 equal steps. In the first band, i
            // = 0 gives 5000 + 5.86 = 5005.86, times 1.1 = 5506.4.
            const kelvra::Pixel c = stellarColor(((i + 0.5) * (1.0 / 256.0) * (band[1] - band[0]) + band[0]) * 1.1, 0.7);
            r += c.r * band[2] * (1.0 / 256.0);
            g += c.g * band[2] * (1.0 / 256.0);
            b += c.b * band[2] * (1.0 / 256.0);
        }
    }
    const std::array<float, 3> mixed = skyFaintGlowColour(1.1, 0.7);
    // The sums stay in double and are rounded to float once, at the end. Rounding earlier could
    // change the last bit and break the exact comparison.
    EXPECT_EQ(mixed[0], static_cast<float>(r));
    EXPECT_EQ(mixed[1], static_cast<float>(g));
    EXPECT_EQ(mixed[2], static_cast<float>(b));
}

}  // namespace
}  // namespace orvanta
