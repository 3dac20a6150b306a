/*
 * Pins how the three Brasque models answer extreme settings, a malformed source and cancellation.
 * Most tests call a model through renderFire inside attempt and compare the kind and the exact
 * message; a few go through render or opticalRender to see that the outer layers behave as
 * expected. The cancellation test first counts the polls of an undisturbed render, then repeats
 * the render and cancels at every one of those polls in turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "products/optical/optical.hpp"

namespace orvanta {
namespace {

using testing::attempt;
using testing::Fire;
using testing::fireName;
using testing::kFires;
using testing::Kind;
using testing::renderFire;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The algorithm is written after the overrides, so f decides it even when the overrides hold an
// "algorithm" entry of their own.
Settings fireSettings(Fire f, const std::map<std::string, double>& overrides = {}) {
    Settings s = testing::opticalSettings(Brasque, overrides);
    s.values["algorithm"] = testing::fireAlgorithm(f);
    return s;
}

// ------------------------------------------------------------------ exposure span

TEST(OpticalRulings, SubnormalFrameRateOverflowsTheExposure) {
    const Image source = testing::mixedSource(9, 5);
    // 5e-324 is the smallest positive double, so even 1 divided by it is infinite. The rate is
    // still positive and the time is 0, which leaves the exposure span as the only source of the
    // overflow.
    const Request r = testing::requestFor(source, 0.0, 5e-324);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const testing::Outcome direct = attempt([&] { return renderFire(f, r, fireSettings(f)); });
        EXPECT_EQ(direct.kind, Kind::Invalid);
        EXPECT_EQ(direct.message, "Optical time overflow");
        const testing::Outcome engine = attempt([&] { return render(Brasque, r, fireSettings(f)); });
        EXPECT_EQ(engine.kind, Kind::Invalid);
        EXPECT_EQ(engine.message, "Optical time overflow");
    }
    // A closed shutter makes the production span 0 x infinity: still refused.
    const testing::Outcome closed = attempt(
        [&] { return renderFire(Fire::Production, r, fireSettings(Fire::Production, {{"brasque_shutter", 0}})); });
    // 0 times infinity is NaN, not infinity, so a check that looked for infinity alone would let
    // this case through.
    EXPECT_EQ(closed.message, "Optical time overflow");
}

// ------------------------------------------------------------------ direct callers

// Each Brasque setting at each hostile value: an image of the source's size
// or one of the documented refusals, never a bad conversion (the address
// build traps those).
TEST(OpticalRulings, HostileSettingsGiveAnImageOrADocumentedRefusal) {
    const Image source = testing::mixedSource(21, 13);
    const Request r = testing::requestFor(source);
    // Converting a NaN, an infinity or a finite value as large as 1e300 to an integer is undefined
    // behaviour in C++, so each one must be caught or clamped before any such conversion.
    const double hostile[] = {kNaN, kInf, -kInf, 1e300, -1e300};
    const std::set<std::pair<Kind, std::string>> documented = {
        {Kind::OutOfRange, "array::at"},
        {Kind::Invalid, "Optical time overflow"},
        {Kind::Invalid, "Optical frame aspect exceeds supported 1:10000 to 10000:1 range"},
    };
    // The names come from the product's defaults, so a setting added there is tested here without
    // a change to this list.
    const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& [name, value] : defaults(Brasque).values) n.push_back(name);
        return n;
    }();
    for (Fire f : kFires) {
        for (const std::string& name : names) {
            for (double v : hostile) {
                SCOPED_TRACE(std::string(fireName(f)) + " " + name + " = " + std::to_string(v));
                Settings s = fireSettings(f, {{name, v}});
                if (name == "algorithm") s.values["algorithm"] = testing::fireAlgorithm(f);
                const testing::Outcome o = attempt([&] { return renderFire(f, r, s); });
                if (o.kind == Kind::Image) {
                    EXPECT_EQ(o.image.width, source.width);
                    EXPECT_EQ(o.image.height, source.height);
                    EXPECT_EQ(o.image.pixels.size(), source.pixels.size());
                } else {
                    EXPECT_EQ(documented.count({o.kind, o.message}), 1u) << o.message;
                }
                // An image outcome has an empty message, so this also demands that no hostile
                // preset renders: each one must end in the out-of-range refusal.
                if (name == "brasque_preset") {
                    EXPECT_EQ(o.message, "array::at");
                }
            }
        }
    }
}

TEST(OpticalRulings, HostileSpeedAndShutter) {
    const Image source = testing::mixedSource(9, 5);
    const Request r = testing::requestFor(source);
    // A non-finite speed is refused by all three models, while 1e300 must render, so the limit
    // lies at finiteness and not at size.
    for (Fire f : kFires) {
        for (double v : {kNaN, kInf, -kInf}) {
            SCOPED_TRACE(std::string(fireName(f)) + " speed " + std::to_string(v));
            EXPECT_EQ(attempt([&] { return renderFire(f, r, fireSettings(f, {{"brasque_speed", v}})); }).message,
                      "Optical time overflow");
        }
        // A huge speed keeps the span finite and renders.
        EXPECT_EQ(attempt([&] { return renderFire(f, r, fireSettings(f, {{"brasque_speed", 1e300}})); }).kind,
                  Kind::Image);
        // Only the production model refuses an infinite shutter; the other two must still return
        // an image.
        const testing::Outcome shutter =
            attempt([&] { return renderFire(f, r, fireSettings(f, {{"brasque_shutter", kInf}})); });
        EXPECT_EQ(shutter.kind, f == Fire::Production ? Kind::Invalid : Kind::Image);
    }
}

TEST(OpticalRulings, HostileAlgorithmAndGeometryThroughTheDispatch) {
    const Image source = testing::mixedSource(9, 5);
    const Request r = testing::requestFor(source);
    // Here the "algorithm" value reaches opticalRender, which has to choose a model from it,
    // whereas renderFire fixes the model beforehand. Vitrane receives the same hostile value as
    // its geometry too, so both choices are tested at once.
    for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
        for (Product p : {Brasque, Lumaveil, Vitrane}) {
            Settings s = testing::opticalSettings(p, {{"algorithm", v}});
            if (p == Vitrane) s.values["vitrane_geometry"] = v;
            const testing::Outcome o = attempt([&] { return opticalRender(p, r, s); });
            if (p == Brasque || p == Lumaveil) {
                EXPECT_EQ(o.kind, Kind::Image) << v;
            } else {
                // Every Vitrane value renders: the hostile geometries are the Kaleidoscope.
                EXPECT_EQ(o.kind, p == Vitrane ? Kind::Image : Kind::Logic) << v;
            }
        }
    }
}

TEST(OpticalRulings, MalformedSourcesAreRefusedBeforeAnyRead) {
    Image shortSource = testing::mixedSource(9, 5);
    // The size still says 9 x 5, which is 45 pixels, but only 20 are left. A renderer that trusted
    // the width and height would read past the end of the vector.
    shortSource.pixels.resize(20);
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const testing::Outcome o = attempt([&] { return renderFire(f, testing::requestFor(shortSource), fireSettings(f)); });
        EXPECT_EQ(o.kind, Kind::OutOfRange);
        EXPECT_EQ(o.message, "Image pixel count does not match its size");
    }
}

// ------------------------------------------------------------------ cancellation

int countPolls(Fire f, const Image& source) {
    // The callback refuses to cancel, so the render runs to its end and the count covers every
    // poll it makes.
    int calls = 0;
    Request r = testing::requestFor(source);
    r.cancel = [&calls] {
        ++calls;
        return false;
    };
    renderFire(f, r, fireSettings(f));
    return calls;
}

TEST(OpticalCancel, EverySweepThrowsCancelled) {
    const Image source = testing::mixedSource(300, 10);  // two blocks of columns per row
    for (Fire f : kFires) {
        SCOPED_TRACE(fireName(f));
        const int polls = countPolls(f, source);
        // At least once per row of every full-frame pass, and per 256 columns.
        EXPECT_GE(polls, 2 * source.height);
        for (int n = 1; n <= polls; ++n) {
            // With every set, the callback is true at poll n and false again at n + 1, so a
            // renderer that ignored the first true could go on; without it, the callback stays
            // true from n on. Either way the count must stop at n, which shows that the first true
            // ends the render without another poll. This relies on the number of polls being the
            // same from run to run.
            for (bool every : {false, true}) {
                int calls = 0;
                Request r = testing::requestFor(source);
                r.cancel = [&calls, n, every] {
                    ++calls;
                    return every ? calls % n == 0 : calls >= n;
                };
                const testing::Outcome o = attempt([&] { return renderFire(f, r, fireSettings(f)); });
                ASSERT_EQ(o.kind, Kind::Cancelled) << "n " << n << (every ? " every" : " from");
                EXPECT_EQ(calls, n);
            }
        }
    }
}

TEST(OpticalCancel, StrengthZeroNeverPolls) {
    const Image source = testing::mixedSource(9, 5);
    Request r = testing::requestFor(source);
    // The callback would cancel at the first poll. The renders below are not wrapped in attempt,
    // so a Cancelled exception would escape and fail the test.
    r.cancel = [] { return true; };
    for (Fire f : kFires) {
        EXPECT_TRUE(testing::samePixels(renderFire(f, r, fireSettings(f, {{"brasque_strength", 0}})), source));
    }
}

}  // namespace
}  // namespace orvanta
