#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lumaveil_fixture.hpp"
#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "products/optical/glass.hpp"
#include "products/optical/optical.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;
using optical::vitraneReference;
using testing::attempt;
using testing::Kind;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Settings glass(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = testing::opticalSettings(Vitrane, {{"algorithm", algorithm}});
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

Settings still(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = testing::stillGlass(overrides);
    s.values["algorithm"] = algorithm;
    return s;
}

constexpr int kModels[] = {2, 3};

// ---------------------------------------------------------------- hand-offs and shortcuts

// The Kaleidoscope, and any geometry outside 0..2, is the first model's.
TEST(GlassSolid, KaleidoscopeIsTheFirstModel) {
    const Image source = testing::mixedSource(40, 24);
    const Request request = testing::requestFor(source, 40000.0 * 24.0);
    for (int m : kModels) {
        for (double g : {3.0, 4.0, -1.0, 2.5}) {
            const Settings s = glass(m, {{"vitrane_geometry", g}});
            const Image expected = optical::vitrane(request, glass(0, {{"vitrane_geometry", 3.0}}));
            EXPECT_TRUE(testing::samePixels(vitraneReference(request, s), expected)) << m << " " << g;
            EXPECT_TRUE(testing::samePixels(opticalRender(Vitrane, request, s), expected)) << m << " " << g;
        }
    }
}

// Strength exactly 0, an index of 1 or less and a thickness of 0 or less
// return the copy before the frame's aspect is looked at; a NaN takes none.
TEST(GlassSolid, ShortcutsComeBeforeTheAspect) {
    const Image tall = testing::mixedSource(1, 20000);
    const Request request = testing::requestFor(tall);
    for (int m : kModels) {
        for (const auto& row : std::vector<std::pair<std::string, double>>{
                 {"vitrane_strength", 0.0}, {"vitrane_ior", 1.0}, {"vitrane_ior", 0.5},
                 {"vitrane_thickness", 0.0}, {"vitrane_thickness", -1.0}}) {
            const std::string& name = row.first;
            const double value = row.second;
            const testing::Outcome o = attempt([&] { return vitraneReference(request, glass(m, {{name, value}})); });
            ASSERT_EQ(o.kind, Kind::Image) << name << " " << value << ": " << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, tall)) << name;
        }
        for (const char* name : {"vitrane_strength", "vitrane_ior", "vitrane_thickness"}) {
            const testing::Outcome o = attempt([&] { return vitraneReference(request, glass(m, {{name, kNaN}})); });
            EXPECT_EQ(o.kind, Kind::Invalid) << name;
            EXPECT_EQ(o.message, "Optical frame aspect exceeds supported 1:10000 to 10000:1 range") << name;
        }
    }
    const Image source = testing::mixedSource(20, 12);
    EXPECT_TRUE(testing::samePixels(
        vitraneReference(testing::requestFor(source), glass(3, {{"vitrane_strength", 0.0}})), source));
}

TEST(GlassSolid, EffectWeight) {
    EXPECT_EQ(optical::glassEffectWeight(0.075), 0.5);
    EXPECT_EQ(optical::glassEffectWeight(0.15), 1.0);
    EXPECT_EQ(optical::glassEffectWeight(0.85), 1.0);
    EXPECT_EQ(optical::glassEffectWeight(0.0), 0.0);
    EXPECT_EQ(optical::glassEffectWeight(-1.0), 0.0);
}

// At strength 0.075 the glass shows through at half weight. A transparent
// pixel whose (strongly magnified) view is opaque shows it: the composite
// alpha is 0 + w (1 - 0).
TEST(GlassSolid, HalfWeightAtStrength0075) {
    Image source(64, 36, Pixel{0.6f, 0.3f, 0.2f, 1.0f});
    for (int y = 0; y < 36; ++y) {
        for (int x = 58; x < 64; ++x) source.pixels[static_cast<std::size_t>(y) * 64 + x] = Pixel{0, 0, 0, 0};
    }
    const Request request = testing::requestFor(source);
    for (int m : kModels) {
        for (const auto& [strength, weight] : std::vector<std::pair<double, float>>{{0.075, 0.5f}, {0.15, 1.0f}}) {
            const Image out = vitraneReference(request, still(m, {{"vitrane_strength", strength},
                                                                    {"vitrane_magnification", 1000.0},
                                                                    {"vitrane_reflections", 0.0}}));
            for (int y = 0; y < 36; ++y) {
                for (int x = 58; x < 64; ++x) {
                    const Pixel& p = testing::at(out, x, y);
                    ASSERT_EQ(p.a, weight) << strength << " at " << x << " " << y;
                    EXPECT_NEAR(p.r, 0.6f, 1e-6f);
                }
            }
        }
    }
}

// ---------------------------------------------------------------- taps

TEST(GlassSolid, OneTapAtOrBelowTheDispersionThreshold) {
    const Image source = testing::mixedSource(40, 24);
    const Request request = testing::requestFor(source);
    for (int m : kModels) {
        const Image none = vitraneReference(request, glass(m, {{"vitrane_dispersion", 0.0}}));
        EXPECT_TRUE(testing::samePixels(vitraneReference(request, glass(m, {{"vitrane_dispersion", 1e-8}})), none));
        EXPECT_FALSE(testing::samePixels(vitraneReference(request, glass(m, {{"vitrane_dispersion", 0.5}})), none));
    }
    const optical::WavelengthTaps one = optical::wavelengthTaps(1.52, 1e-8, optical::kSolidIorFloor);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(one.ior[0], 1.52);
    const optical::WavelengthTaps seven = optical::wavelengthTaps(1.001, 1.5, optical::kSolidIorFloor);
    EXPECT_EQ(seven.count, 7);
    EXPECT_EQ(seven.ior[5], 1.000001);
    EXPECT_EQ(seven.ior[6], 1.000001);
    EXPECT_GT(seven.ior[4], 1.001);
    // Floored taps still render.
    const Image floored =
        vitraneReference(request, glass(3, {{"vitrane_ior", 1.001}, {"vitrane_dispersion", 1.5}}));
    for (const Pixel& p : floored.pixels) ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.a));
}

// ---------------------------------------------------------------- scratch

TEST(GlassSolid, ScratchEstimate) {
    for (bool production : {false, true}) {
        EXPECT_EQ(optical::glassScratchBytes(4096, 4096, 36, production), 677020128) << production;
    }
    // The largest estimate within the image limit, so the limit is never
    // met by size.
    EXPECT_EQ(optical::glassScratchBytes(16777216, 1, 36, true), 853885408);
    for (const auto& [w, h] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {16777216, 1}, {1, 16777216}, {4096, 4096}, {8192, 2048}, {5793, 2896}, {16777215, 1}}) {
        for (bool production : {false, true}) {
            EXPECT_LE(optical::glassScratchBytes(w, h, 36, production), 853885408) << w << " x " << h;
        }
    }
    // The boundary: exactly 2^30 passes, one pixel more does not.
    EXPECT_EQ(optical::glassScratchBytes(33532823, 1, 3, false), std::int64_t{1} << 30);
    EXPECT_NO_THROW(optical::checkScratch(optical::glassScratchBytes(33532823, 1, 3, false)));
    try {
        optical::checkScratch(optical::glassScratchBytes(33532824, 1, 3, false));
        ADD_FAILURE() << "no length error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Optical scratch exceeds the 1 GiB per-render limit");
    }
}

// ---------------------------------------------------------------- geometry

TEST(GlassSolid, PlanesOfEachGeometry) {
    const auto wedge = optical::glassPlanes(0, 0.3, 0.054, 0.4125, 0.55, 0.16, 5);
    ASSERT_EQ(wedge.size(), 3u);
    EXPECT_EQ(wedge[0].nx, -0.3 / std::sqrt(0.3 * 0.3 + 1.0));
    EXPECT_EQ(wedge[0].d, 0.27 * 0.55 * 0.3 / std::sqrt(0.3 * 0.3 + 1.0));
    EXPECT_EQ(wedge[1].nz, -1.0);
    EXPECT_EQ(wedge[1].d, 0.16);
    EXPECT_EQ(wedge[2].nx, -1.0);
    EXPECT_EQ(wedge[2].d, 0.27 * 0.55);
    EXPECT_EQ(optical::glassPlanes(1, 0.3, 0.054, 0.18, 0.55, 0.16, 12).size(), 9u);
    for (int n : {3, 5, 12}) {
        const auto crystal = optical::glassPlanes(2, 0.3, 0.054, 0.4125, 0.55, 0.16, n);
        ASSERT_EQ(crystal.size(), static_cast<std::size_t>(3 * n));
        for (const optical::GlassPlane& p : crystal) {
            EXPECT_NEAR(p.nx * p.nx + p.ny * p.ny + p.nz * p.nz, 1.0, 1e-12);
        }
        // Front faces rise towards the axis, back faces sink, sides stand.
        EXPECT_GT(crystal[0].nz, 0.0);
        EXPECT_LT(crystal[1].nz, 0.0);
        EXPECT_EQ(crystal[2].nz, 0.0);
        EXPECT_EQ(crystal[2].d, 0.4125);
    }
    const auto& pupil = optical::pupilPattern();
    for (const optical::PupilPoint& o : pupil) EXPECT_LE(o.x * o.x + o.y * o.y, 1.0);
    EXPECT_EQ(pupil[0].x, std::sqrt(0.5 / 48.0));
    EXPECT_EQ(pupil[0].y, 0.0);
}

// The facet clamp and the geometry fold of the family hold here too.
TEST(GlassSolid, FacetAndGeometryRulings) {
    const Image source = testing::mixedSource(24, 16);
    const Request request = testing::requestFor(source);
    for (int m : kModels) {
        const Image twelve = vitraneReference(request, glass(m, {{"vitrane_geometry", 2}, {"vitrane_facets", 12}}));
        EXPECT_TRUE(testing::samePixels(
            vitraneReference(request, glass(m, {{"vitrane_geometry", 2}, {"vitrane_facets", 100}})), twelve));
        const Image five = vitraneReference(request, glass(m, {{"vitrane_geometry", 2}, {"vitrane_facets", 5}}));
        EXPECT_TRUE(testing::samePixels(
            vitraneReference(request, glass(m, {{"vitrane_geometry", 2}, {"vitrane_facets", kNaN}})), five));
        EXPECT_FALSE(testing::samePixels(twelve, five));
        // The triangle and the wedge do not read the facet count.
        for (int g : {0, 1}) {
            EXPECT_TRUE(testing::samePixels(
                vitraneReference(request, glass(m, {{"vitrane_geometry", g}, {"vitrane_facets", 3}})),
                vitraneReference(request, glass(m, {{"vitrane_geometry", g}, {"vitrane_facets", 12}}))));
        }
    }
}

// ---------------------------------------------------------------- looks

// With flat, parallel faces, magnification 1 and no reflections every
// pixel reads its own position, softened by the footprint only: on a
// linear ramp every pyramid level agrees away from the borders.
TEST(GlassSolid, FlatSlabReadsEachPixelsOwnPosition) {
    const Image source = testing::gradientSource(64, 48);
    const Request request = testing::requestFor(source);
    for (int m : kModels) {
        const Image out = vitraneReference(request, still(m, {{"vitrane_refraction", 0.0},
                                                                {"vitrane_magnification", 1.0},
                                                                {"vitrane_reflections", 0.0},
                                                                {"vitrane_boundary", 0.0}}));
        float worst = 0.0f;
        for (int y = 12; y < 36; ++y) {
            for (int x = 12; x < 52; ++x) {
                const Pixel& a = testing::at(out, x, y);
                const Pixel& b = testing::at(source, x, y);
                worst = std::max({worst, std::fabs(a.r - b.r), std::fabs(a.g - b.g), std::fabs(a.b - b.b),
                                  std::fabs(a.a - b.a)});
            }
        }
        EXPECT_LT(worst, 1e-5f) << m;
    }
}

// The clear disc is centred on the frame: every pixel within 0.39 picture
// heights of the centre keeps its source value, whatever the glass does.
TEST(GlassSolid, ClearCentre) {
    const Image source = testing::mixedSource(64, 36);
    const Request request = testing::requestFor(source);
    const double a = 64.0 / 36.0;
    for (int m : kModels) {
        for (double px : {0.5, 0.7, 0.2}) {
            const Image out = vitraneReference(
                request, glass(m, {{"vitrane_clear_center", 0.5}, {"vitrane_position_x", px}}));
            int kept = 0;
            int changed = 0;
            for (int y = 0; y < 36; ++y) {
                for (int x = 0; x < 64; ++x) {
                    const double u = (x + 0.5) / 64.0;
                    const double v = (y + 0.5) / 36.0;
                    const bool inside = std::hypot((u - 0.5) * a, v - 0.5) < 0.39 - 1e-9;
                    const bool same = testing::samePixel(testing::at(out, x, y), testing::at(source, x, y));
                    if (inside) {
                        EXPECT_TRUE(same) << x << " " << y;
                        ++kept;
                    } else if (!same) {
                        ++changed;
                    }
                }
            }
            EXPECT_GT(kept, 100);
            EXPECT_GT(changed, 0) << px;
        }
    }
}

// A pixel whose composite alpha is 1e-8 or less is written as (0, 0, 0, 0).
TEST(GlassSolid, TransparentCompositeIsZero) {
    Image source = testing::mixedSource(40, 24);
    for (Pixel& p : source.pixels) p.a = (&p - source.pixels.data()) % 2 == 0 ? 0.0f : -0.25f;
    const Request request = testing::requestFor(source);
    for (int m : kModels) {
        const Image out = vitraneReference(request, glass(m));
        for (const Pixel& p : out.pixels) ASSERT_TRUE(testing::samePixel(p, (Pixel{0.0f, 0.0f, 0.0f, 0.0f})));
    }
}

// "Return to original": a ray landing at or beyond the border returns the
// unrefracted pixel; "Hold edge" reads the edge instead.
TEST(GlassSolid, ReturnToOriginalAtTheBorder) {
    const Image source = testing::gradientSource(64, 36);
    const Request request = testing::requestFor(source);
    const std::map<std::string, double> shrink = {
        {"vitrane_strength", 1.0},     {"vitrane_refraction", 0.0}, {"vitrane_magnification", 0.5},
        {"vitrane_reflections", 0.0},  {"vitrane_dispersion", 0.0}, {"vitrane_position_x", 0.5},
        {"vitrane_position_y", 0.5},   {"vitrane_boundary", 2.0}};
    for (int m : kModels) {
        Settings s = still(m, shrink);
        const Image back = vitraneReference(request, s);
        s.values["vitrane_boundary"] = 0.0;
        const Image hold = vitraneReference(request, s);
        int held = 0;
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) {
                const double u = (x + 0.5) / 64.0;
                if (u < 0.77) continue;  // lands at 2u - 0.5 of the width, beyond the right border
                EXPECT_TRUE(testing::samePixel(testing::at(back, x, y), testing::at(source, x, y))) << x << " " << y;
                if (!testing::samePixel(testing::at(hold, x, y), testing::at(source, x, y))) ++held;
            }
        }
        EXPECT_GT(held, 100);
        // Inside, the magnified view differs from the source.
        EXPECT_FALSE(testing::samePixel(testing::at(back, 36, 18), testing::at(source, 36, 18)));
    }
}

// ---------------------------------------------------------------- clock

TEST(GlassSolid, DriftZeroOrSpeedZeroIsStatic) {
    const Image source = testing::mixedSource(48, 27);
    for (int m : kModels) {
        const auto at = [&](double seconds, const std::map<std::string, double>& o) {
            return vitraneReference(testing::requestFor(source, seconds * 24.0), glass(m, o));
        };
        EXPECT_TRUE(testing::samePixels(at(1.0, {{"vitrane_drift", 0.0}}), at(900.0, {{"vitrane_drift", 0.0}})));
        EXPECT_TRUE(testing::samePixels(at(1.0, {{"vitrane_speed", 0.0}}), at(900.0, {{"vitrane_speed", 0.0}})));
        EXPECT_FALSE(testing::samePixels(at(1.0, {}), at(900.0, {})));
        EXPECT_FALSE(testing::samePixels(at(5.0, {{"vitrane_seed", 41}}), at(5.0, {{"vitrane_seed", 42}})));
    }
}

// At 40,000 s "Reference 0.3" runs on the 65,536 s wrap (-25,536 s) and
// "Production preview 0.5" does not; without drift, on a frame whose two
// pyramids agree, the models give the same bits, and where the pyramids
// differ so do the pictures.
TEST(GlassSolid, ProductionAgainstReference) {
    const Image source = testing::causticSource(256, 144);
    const Request late = testing::requestFor(source, 40000.0 * 24.0);
    const Request wrapped = testing::requestFor(source, -25536.0 * 24.0);
    EXPECT_TRUE(testing::samePixels(vitraneReference(late, glass(2)), vitraneReference(wrapped, glass(2))));
    EXPECT_FALSE(testing::samePixels(vitraneReference(late, glass(3)), vitraneReference(wrapped, glass(3))));
    EXPECT_FALSE(testing::samePixels(vitraneReference(late, glass(2)), vitraneReference(late, glass(3))));
    EXPECT_TRUE(testing::samePixels(vitraneReference(late, glass(2, {{"vitrane_drift", 0.0}})),
                                    vitraneReference(late, glass(3, {{"vitrane_drift", 0.0}}))));

    // 512 x 2: one level in "Reference 0.3", eight in "Production preview
    // 0.5"; a shrinking glass reads level 1 where it can.
    const Image strip = testing::causticSource(512, 2);
    const Request request = testing::requestFor(strip);
    const std::map<std::string, double> shrink = {
        {"vitrane_drift", 0.0}, {"vitrane_strength", 1.0}, {"vitrane_magnification", 0.5}};
    EXPECT_FALSE(testing::samePixels(vitraneReference(request, glass(2, shrink)),
                                     vitraneReference(request, glass(3, shrink))));
}

// ---------------------------------------------------------------- pupil spread

TEST(GlassSolid, PupilSpreadRule) {
    using optical::Landing;
    const optical::LandingStep step{100.0, 100.0, 1.0, 1.0, 1.0, 0.0};
    const Landing b0{0.25, -0.5, -1.0, true};
    const Landing b1{0.25 + 1e-6, -0.5, -1.0, true};
    const Landing b2{0.25, -0.5 + 3e-6, -1.0, true};
    const Landing failed{};  // (0, 0, 0), did not land
    const double x = 100.0 * ((0.25 + 1e-6) - 0.25);
    const double y = 100.0 * ((-0.5 + 3e-6) - -0.5);
    // Both succeed: the larger step, times A / 1e-4 and f.
    EXPECT_EQ(optical::pupilSpread(b0, b1, b2, step, 0.05, 0.5), std::max(x, y) * (0.05 / 0.0001) * 0.5);
    // A failed trace gives a zero difference, not a step to the origin.
    EXPECT_EQ(optical::pupilSpread(b0, failed, b2, step, 0.05, 0.5), y * (0.05 / 0.0001) * 0.5);
    EXPECT_EQ(optical::pupilSpread(b0, b1, failed, step, 0.05, 0.5), x * (0.05 / 0.0001) * 0.5);
    EXPECT_EQ(optical::pupilSpread(b0, failed, failed, step, 0.05, 0.5), 0.0);
    EXPECT_EQ(optical::pupilSpread(failed, b1, b2, step, 0.05, 0.5), 0.0);
    // Non-finite ends count as zero, and so does a spread that is not a number.
    const Landing far{kInf, -0.5, -1.0, true};
    const Landing lost{kNaN, kNaN, kNaN, true};
    EXPECT_EQ(optical::pupilSpread(b0, far, b2, step, 0.05, 0.5), y * (0.05 / 0.0001) * 0.5);
    EXPECT_EQ(optical::pupilSpread(b0, b1, lost, step, 0.05, 0.5), x * (0.05 / 0.0001) * 0.5);
    EXPECT_EQ(optical::pupilSpread(b0, b1, b2, step, kNaN, 0.5), 0.0);
    // The landing step follows the glass's rotation, aspect and magnification.
    const optical::LandingStep turned{200.0, 100.0, 2.0, 0.5, 0.0, 1.0};
    const Landing b3{0.25, -0.5 + 1e-6, -1.0, true};
    const double sx = 200.0 * (0.0 * 0.0 - 1.0 * ((-0.5 + 1e-6) - -0.5)) / (2.0 * 0.5);
    const double sy = 100.0 * (1.0 * 0.0 + 0.0 * ((-0.5 + 1e-6) - -0.5)) / 0.5;
    EXPECT_EQ(optical::pupilSpread(b0, failed, b3, turned, 0.05, 0.14433756729740646),
              std::sqrt(sx * sx + sy * sy) * (0.05 / 0.0001) * 0.14433756729740646);
}

// ---------------------------------------------------------------- inputs, cancellation, pins

// Direct callers may pass anything: an image or a refusal, never a crash.
TEST(GlassSolid, SettingsOutsideTheRanges) {
    const Image source = testing::mixedSource(12, 8);
    const Request request = testing::requestFor(source);
    const char* names[] = {"vitrane_geometry",      "vitrane_strength",       "vitrane_ior",
                           "vitrane_thickness",     "vitrane_speed",          "vitrane_drift",
                           "vitrane_seed",          "vitrane_position_x",     "vitrane_position_y",
                           "vitrane_rotation",      "vitrane_coverage",       "vitrane_refraction",
                           "vitrane_dispersion",    "vitrane_magnification",  "vitrane_clear_center",
                           "vitrane_reflections",   "vitrane_softness",       "vitrane_scene_distance",
                           "vitrane_aperture",      "vitrane_edge_softness",  "vitrane_boundary",
                           "vitrane_facets",        "algorithm"};
    for (int m : kModels) {
        for (const char* name : names) {
            for (double value : {kNaN, kInf, -kInf, 1e300, -1e300}) {
                const double g = std::string(name) == "vitrane_facets" ? 2.0 : 0.0;
                Settings s = glass(m, {{"vitrane_geometry", g}, {name, value}});
                const testing::Outcome o = attempt([&] { return vitraneReference(request, s); });
                EXPECT_TRUE(o.kind == Kind::Image || o.kind == Kind::Invalid) << name << " " << value << " " << o.message;
                if (o.kind == Kind::Image) {
                    EXPECT_EQ(o.image.pixels.size(), source.pixels.size());
                }
            }
        }
    }
    // Every setting absent: the fallbacks.
    const testing::Outcome o = attempt([&] { return vitraneReference(request, Settings{}); });
    EXPECT_EQ(o.kind, Kind::Image) << o.message;
}

// Polls: after the scratch check, per ray of the entry table, in the
// pyramid, per ray of the exit table, every 256 exit arrays, per row and
// every 256 pixels of a row; a true answer at any of them cancels.
TEST(GlassSolid, CancelSweep) {
    const Image source = testing::mixedSource(300, 20);
    for (int m : kModels) {
        Request request = testing::requestFor(source);
        int polls = 0;
        request.cancel = [&polls] {
            ++polls;
            return false;
        };
        const Image whole = vitraneReference(request, glass(m));
        // 1 + 49 + pyramid (1 + 1 + 10 + 5 + 3 + 2, or in production also
        // the 10 x 1 .. 3 x 1 rows) + 49 + 2 (441 arrays) + 20 rows x 2.
        EXPECT_EQ(polls, 1 + 49 + (m == 3 ? 25 : 22) + 49 + 2 + 40) << m;
        for (int n = 1; n <= polls; ++n) {
            int calls = 0;
            request.cancel = [&calls, n] { return ++calls == n; };
            const testing::Outcome o = attempt([&] { return vitraneReference(request, glass(m)); });
            ASSERT_EQ(o.kind, Kind::Cancelled) << "poll " << n;
        }
        int calls = 0;
        request.cancel = [&calls, polls] { return ++calls > polls; };
        EXPECT_TRUE(testing::samePixels(vitraneReference(request, glass(m)), whole));
    }
}

// A full-size frame (eight pyramid levels) twice. One tap and a pinhole
// pupil keep it to about one ray per pixel, so the suite stays fast.
TEST(GlassSolid, FullHdTwiceIdentical) {
    const Image source = testing::causticSource(1920, 1080);
    const Request request = testing::requestFor(source, 240.0);
    const Settings s = glass(3, {{"vitrane_dispersion", 0.0}, {"vitrane_aperture", 0.0}, {"vitrane_edge_softness", 0.0}});
    const Image first = vitraneReference(request, s);
    EXPECT_TRUE(testing::samePixels(first, vitraneReference(request, s)));
    EXPECT_FALSE(testing::samePixels(first, source));
}

// Frame hashes of the first straightforward code; faster code keeps them.
TEST(GlassSolid, PinnedFrames) {
    const Image source = testing::mixedSource(40, 24);
    const Request request = testing::requestFor(source, 40000.0 * 24.0);
    struct Pin {
        int algorithm;
        int geometry;
        std::uint64_t hash;
    };
    const Pin pins[] = {
        {2, 0, 3009106200559507429ull}, {2, 1, 10792341189273599993ull}, {2, 2, 17012875389902235376ull},
        {3, 0, 6511261854442368000ull}, {3, 1, 7369436961159967776ull},  {3, 2, 9658866378352917355ull},
    };
    for (const Pin& pin : pins) {
        const Image out = vitraneReference(request, glass(pin.algorithm, {{"vitrane_geometry", pin.geometry}}));
        EXPECT_EQ(testing::fnv1a(out), pin.hash) << pin.algorithm << " " << pin.geometry;
    }
}

}  // namespace
}  // namespace orvanta
