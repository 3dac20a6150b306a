/*
 * Holds the glass models in kGlasses to the rules they share: how odd geometries, facet counts and
 * missing settings are read, what bad input leads to, and how cancellation is polled. Most tests
 * loop over the models, build settings with glassSettings and render directly through renderGlass;
 * the geometry tests also go through opticalRender, which picks the model from the "algorithm"
 * setting. Expected frames come from other renders with the plain equivalent setting, so no pixel
 * values are stored here. The cancellation tests first count a render's polls and then cancel at
 * each of them in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "orvanta/families.hpp"
#include "products/optical/optical.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

using testing::attempt;
using testing::Glass;
using testing::glassName;
using testing::kGlasses;
using testing::Kind;
using testing::renderGlass;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Prism is algorithm 0 and the other models here use 1. Overrides are written last and can replace
// anything, the algorithm included.
Settings glassSettings(Glass g, const std::map<std::string, double>& overrides = {}) {
    Settings s = testing::opticalSettings(Vitrane, {{"algorithm", g == Glass::Prism ? 0 : 1}});
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

// The Kaleidoscope is the first model's under every processing model, on
// its short clock: 40,000 s renders as -25,536 s.
TEST(VitraneKaleidoscope, EveryModelRendersTheFirstModelsFrame) {
    const Image source = testing::mixedSource(48, 27);
    // The clock wraps by 65,536 s: 40,000 - 65,536 = -25,536. The second argument is a frame
    // number, so seconds are multiplied by the rate of 24.
    const Request late = testing::requestFor(source, 40000.0 * 24.0, 24.0);
    const Settings first = testing::opticalSettings(Vitrane, {{"algorithm", 0}, {"vitrane_geometry", 3}});
    const Image want = opticalRender(Vitrane, late, first);
    for (double m : {1.0, 2.0, 3.0}) {
        const Settings s = testing::opticalSettings(Vitrane, {{"algorithm", m}, {"vitrane_geometry", 3}});
        EXPECT_TRUE(testing::samePixels(opticalRender(Vitrane, late, s), want)) << m;
    }
    EXPECT_TRUE(testing::samePixels(optical::vitrane(testing::requestFor(source, -25536.0 * 24.0, 24.0), first), want));
    // One second later the frame must differ. Without this, a picture that stood still would pass
    // the wrapping check too.
    EXPECT_FALSE(testing::samePixels(optical::vitrane(testing::requestFor(source, 40001.0 * 24.0, 24.0), first), want));
}

// Geometries outside 0..2 are the Kaleidoscope, in every model and through
// the dispatch.
TEST(VitraneRulings, GeometriesOutsideTheTableRenderAsTheKaleidoscope) {
    const Image source = testing::mixedSource(40, 24);
    const Request r = testing::requestFor(source);
    const Image want = optical::vitrane(r, testing::opticalSettings(Vitrane, {{"algorithm", 0}, {"vitrane_geometry", 3}}));
    // 4 and -1 lie just past the table, 3.4 is not whole, and 1e300 fits no integer type, so it
    // has to be caught before a conversion.
    for (double g : {4.0, -1.0, 3.4, 1e300}) {
        for (Glass m : kGlasses) {
            EXPECT_TRUE(testing::samePixels(renderGlass(m, r, glassSettings(m, {{"vitrane_geometry", g}})), want))
                << glassName(m) << " " << g;
        }
        // The same geometries again through the dispatch, where the model comes from the number in
        // the settings and not from the caller.
        for (double a : {0.0, 1.0, 2.0, 3.0}) {
            const Settings s = testing::opticalSettings(Vitrane, {{"algorithm", a}, {"vitrane_geometry", g}});
            EXPECT_TRUE(testing::samePixels(opticalRender(Vitrane, r, s), want)) << a << " " << g;
        }
    }
}

// The facet count is clamped to [3, 12] before rounding, NaN taking 5.
TEST(VitraneRulings, FacetCountsOutsideTheRange) {
    const Image source = testing::mixedSource(40, 24);
    const Request r = testing::requestFor(source);
    const std::map<double, double> cases = {{0.0, 3.0}, {1.0, 3.0}, {13.0, 12.0}, {100.0, 12.0}, {kNaN, 5.0}};
    for (Glass m : kGlasses) {
        for (double g : {2.0, 3.0}) {
            const Image five = renderGlass(m, r, glassSettings(m, {{"vitrane_geometry", g}, {"vitrane_facets", 5}}));
            const Image three = renderGlass(m, r, glassSettings(m, {{"vitrane_geometry", g}, {"vitrane_facets", 3}}));
            // Five and three facets must look different in this geometry, or the comparisons below
            // would pass whatever count was used.
            EXPECT_FALSE(testing::samePixels(five, three));
            for (const auto& [asked, used] : cases) {
                SCOPED_TRACE(std::string(glassName(m)) + " geometry " + std::to_string(g) + " facets " +
                             std::to_string(asked));
                const Image got = renderGlass(m, r, glassSettings(m, {{"vitrane_geometry", g}, {"vitrane_facets", asked}}));
                // The wanted frame comes from the same model with a count that is already in
                // range. Asking for 100 facets, for example, has to match asking for 12.
                const Image want = renderGlass(m, r, glassSettings(m, {{"vitrane_geometry", g}, {"vitrane_facets", used}}));
                EXPECT_TRUE(testing::samePixels(got, want));
            }
        }
    }
}

// The clear-centre fallback of these models is 0.22, not the catalog's 0.
TEST(VitraneSettings, ClearCentreFallback) {
    const Image source = testing::mixedSource(48, 27);
    const Request r = testing::requestFor(source);
    for (Glass m : kGlasses) {
        Settings absent = glassSettings(m, {{"vitrane_position_x", 0.5}});
        // The key has to be removed, not set to 0: the fallback applies to a missing value, while
        // a stored 0 is a valid choice that turns the clear centre off.
        absent.values.erase("vitrane_clear_center");
        const Image got = renderGlass(m, r, absent);
        EXPECT_TRUE(testing::samePixels(got, renderGlass(m, r, glassSettings(m, {{"vitrane_position_x", 0.5}, {"vitrane_clear_center", 0.22}}))))
            << glassName(m);
        // Here the key is present with the catalog's value. The frames must differ, which shows
        // that the fallback did not come from the catalog.
        EXPECT_FALSE(testing::samePixels(got, renderGlass(m, r, glassSettings(m, {{"vitrane_position_x", 0.5}}))))
            << glassName(m);
    }
}

// Each setting at each hostile value: an image of the source's size or a
// documented refusal, never a bad conversion (the address build traps those).
TEST(VitraneRulings, HostileSettingsGiveAnImageOrADocumentedRefusal) {
    const Image source = testing::mixedSource(21, 13);
    const Request r = testing::requestFor(source);
    const double hostile[] = {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              1e300, -1e300};
    for (Glass m : kGlasses) {
        for (const auto& [name, value] : glassSettings(m).values) {
            // Keys are picked by prefix, so settings such as "algorithm" keep their normal value
            // and the intended model still runs.
            if (name.rfind("vitrane_", 0) != 0) continue;
            for (double v : hostile) {
                for (double g : {0.0, 1.0, 2.0, 3.0}) {
                    SCOPED_TRACE(std::string(glassName(m)) + " " + name + " = " + std::to_string(v));
                    Settings s = glassSettings(m, {{"vitrane_geometry", g}});
                    // Written after the geometry, so when the setting under test is the geometry
                    // itself, the hostile value is the one that counts.
                    s.values[name] = v;
                    const testing::Outcome o = attempt([&] { return renderGlass(m, r, s); });
                    if (o.kind == Kind::Image) {
                        EXPECT_EQ(o.image.width, source.width);
                        EXPECT_EQ(o.image.height, source.height);
                    } else {
                        // The only refusal accepted is the one about time. Any other message
                        // fails, even if the render was stopped in an orderly way.
                        EXPECT_EQ(o.message, "Optical time overflow");
                    }
                }
            }
        }
    }
}

TEST(VitraneRulings, MalformedSourcesAreRefused) {
    Image shortSource = testing::mixedSource(9, 5);
    // A 9 by 5 image needs 45 pixels and now holds 20. The softness values 0 and 0.22 then check
    // that the refusal is the same with either setting.
    shortSource.pixels.resize(20);
    for (Glass m : kGlasses) {
        for (double softness : {0.0, 0.22}) {
            const testing::Outcome o = attempt(
                [&] { return renderGlass(m, testing::requestFor(shortSource), glassSettings(m, {{"vitrane_softness", softness}})); });
            EXPECT_EQ(o.kind, Kind::OutOfRange) << glassName(m);
            EXPECT_EQ(o.message, "Image pixel count does not match its size");
        }
    }
}

// ------------------------------------------------------------------ cancellation

// A blur of radius 1 on a ten-row frame, so the blur's polls are swept too.
Settings blurred(Glass m) { return glassSettings(m, {{"vitrane_softness", m == Glass::Prism ? 20.0 : 0.22}}); }

// Runs a render to its end with a cancel that counts and answers false, which gives the number of
// polls for exactly these settings. The picture itself is dropped.
int countPolls(Glass m, const Image& source, const Settings& s) {
    int calls = 0;
    Request r = testing::requestFor(source);
    r.cancel = [&calls] {
        ++calls;
        return false;
    };
    renderGlass(m, r, s);
    return calls;
}

TEST(VitraneCancel, EverySweepThrowsCancelled) {
    const Image source = testing::mixedSource(300, 10);  // two blocks of columns per row
    for (Glass m : kGlasses) {
        SCOPED_TRACE(glassName(m));
        const int unblurred = countPolls(m, source, glassSettings(m, {{"vitrane_softness", 0}}));
        const int polls = countPolls(m, source, blurred(m));
        // Three polls per row, one for the row and one for each of its two column blocks, make 30
        // for ten rows. Changing the block width or the polling changes this number.
        EXPECT_EQ(unblurred, 3 * source.height);  // per row, and at columns 0 and 256
        EXPECT_GT(polls, unblurred + 2 * source.height);  // the blur polls per row of both passes
        for (int n = 1; n <= polls; ++n) {
            // Both kinds of cancel first answer true at poll n. One keeps answering true from then
            // on; the other goes back to false until the next multiple of n, so a render that
            // missed or dropped the answer would carry on.
            for (bool every : {false, true}) {
                int calls = 0;
                Request r = testing::requestFor(source);
                r.cancel = [&calls, n, every] {
                    ++calls;
                    return every ? calls % n == 0 : calls >= n;
                };
                const testing::Outcome o = attempt([&] { return renderGlass(m, r, blurred(m)); });
                ASSERT_EQ(o.kind, Kind::Cancelled) << "n " << n << (every ? " every" : " from");
                // The render must stop at the first true answer: one more poll, even while
                // unwinding, would make the count larger than n.
                EXPECT_EQ(calls, n);
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
