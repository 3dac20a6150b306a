/*
 * Tests the first Vitrane model, algorithm 0, by calling optical::vitrane directly. Pinned hashes
 * catch any change in the output, and the other tests explain single parts of it: the region, the
 * clear centre, blur, drift, sectors, folding, reflections and refusals. Several recompute the
 * geometry on their own in picture heights, with u and v measured from the glass centre and u
 * scaled by the frame aspect. Those that need one effect alone switch the others off and use
 * sources whose colours reveal where a sample came from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

using testing::at;
using testing::attempt;
using testing::Kind;
using testing::stillGlass;

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Drift and rotation keep the product's defaults here, unlike in stillGlass, so tests that predict
// positions by hand use stillGlass instead. An override can replace the algorithm, as it is
// applied last.
Settings prism(const std::map<std::string, double>& overrides = {}) {
    Settings s = testing::opticalSettings(Vitrane, {{"algorithm", 0}});
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

// Red is copied to the other channels and alpha is set to 1, which removes the partial and
// negative alphas of the mixed source. Any colour in the output must then come from the glass.
Image grey(int width, int height) {
    Image image = testing::mixedSource(width, height);
    for (kelvra::Pixel& p : image.pixels) {
        p.g = p.r;
        p.b = p.r;
        p.a = 1.0f;
    }
    return image;
}

TEST(VitranePrism, PinnedHashes) {
    const Image source = testing::mixedSource(64, 36);
    const Request request = testing::requestFor(source, 30.0);
    // Each entry pairs its overrides with the hash of the whole frame, so a single changed bit
    // fails the case. The first four cover the geometries at their defaults; the last two also
    // change the clear centre, boundary, reflections or softness.
    const std::vector<std::pair<std::map<std::string, double>, std::uint64_t>> cases = {
        {{{"vitrane_geometry", 0}}, 0xcfd7e059d89cf595ull},
        {{{"vitrane_geometry", 1}}, 0x8d53fca7411df237ull},
        {{{"vitrane_geometry", 2}}, 0x896a83647600b977ull},
        {{{"vitrane_geometry", 3}}, 0x005d12fa743c75f9ull},
        {{{"vitrane_geometry", 3}, {"vitrane_clear_center", 0.2}, {"vitrane_boundary", 1}}, 0xc39f8836af9b83e2ull},
        {{{"vitrane_geometry", 2}, {"vitrane_reflections", 0}, {"vitrane_boundary", 0}, {"vitrane_softness", 0}}, 0x7c6bb8103a2cc25bull},
    };
    for (const auto& [overrides, hash] : cases) {
        const Image frame = optical::vitrane(request, prism(overrides));
        EXPECT_EQ(testing::fnv1a(frame), hash);
    }
}

TEST(VitranePrism, StrengthZeroReturnsTheSourceWithoutPolling) {
    const Image source = testing::mixedSource(23, 11);
    Request r = testing::requestFor(source, kNaN);  // not even the clock is read
    // The NaN time would be refused and this callback would cancel at once, so a matching image
    // shows that strength 0 returns before both the clock check and the first poll.
    r.cancel = [] { return true; };
    for (double g : {0.0, 1.0, 2.0, 3.0}) {
        const Image out = optical::vitrane(r, prism({{"vitrane_strength", 0}, {"vitrane_geometry", g}}));
        EXPECT_TRUE(testing::samePixels(out, source)) << g;
    }
}

// With no colour separation the three samples coincide: a grey source stays
// grey, bit for bit in each pixel.
TEST(VitranePrism, NoDispersionOrRefractionKeepsGreyGrey) {
    const Image source = grey(48, 27);
    const Request r = testing::requestFor(source);
    for (double g : {0.0, 1.0, 2.0, 3.0}) {
        // Each entry sets one of the two to zero and leaves the other at its default, since either
        // alone must bring the three colour samples together.
        for (const auto& flat : {std::map<std::string, double>{{"vitrane_dispersion", 0.0}},
                                 std::map<std::string, double>{{"vitrane_refraction", 0.0}}}) {
            std::map<std::string, double> o = flat;
            o["vitrane_geometry"] = g;
            const Image out = optical::vitrane(r, prism(o));
            for (const kelvra::Pixel& p : out.pixels) {
                ASSERT_EQ(p.r, p.g) << g;
                ASSERT_EQ(p.r, p.b) << g;
            }
        }
        // The counter-check: with strong dispersion at least one pixel must gain colour, or the
        // equalities above could hold for a glass that does nothing.
        const Image split = optical::vitrane(r, prism({{"vitrane_geometry", g}, {"vitrane_dispersion", 1.5}}));
        bool coloured = false;
        for (const kelvra::Pixel& p : split.pixels) coloured = coloured || p.r != p.g || p.g != p.b;
        EXPECT_TRUE(coloured) << g;
    }
}

// Outside the region (edge wedge: u below -0.27 C - e; Kaleidoscope: r above
// C + e) the copy of the source stands, alpha and odd values included.
TEST(VitranePrism, OutsideTheRegionKeepsTheSourceExactly) {
    const Image source = testing::mixedSource(64, 36);
    const Request r = testing::requestFor(source);
    const double aspect = 64.0 / 36.0;
    // The soft edge is never thinner than one pixel row: 0.024 is less than 1 / 36, about 0.0278,
    // so the row height wins here.
    const double e = std::max(0.2 * 0.12, 1.0 / 36.0);
    for (double g : {0.0, 3.0}) {
        const Image out = optical::vitrane(r, stillGlass({{"algorithm", 0}, {"vitrane_geometry", g}}));
        int kept = 0;
        int changed = 0;
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) {
                const double u = ((x + 0.5) / 64 - 0.7) * aspect;
                const double v = (y + 0.5) / 36 - 0.5;
                // For the wedge the limit is -0.1485 - 0.0278, about -0.176, which keeps columns 0
                // to 37; for the Kaleidoscope it is a radius of about 0.578. The 1e-9 leaves out
                // pixels so close to the limit that rounding would decide. The centre at 0.7 and
                // the coverage of 0.55 are repeated as literals, so a change to those defaults
                // breaks this test.
                const bool outside = g == 0.0 ? u < -0.27 * 0.55 - e - 1e-9 : std::hypot(u, v) > 0.55 + e + 1e-9;
                if (outside) {
                    ++kept;
                    ASSERT_TRUE(testing::samePixel(at(out, x, y), at(source, x, y))) << x << ", " << y;
                } else if (!testing::samePixel(at(out, x, y), at(source, x, y))) {
                    ++changed;
                }
            }
        }
        // Both counts must be large, so the test can pass neither with an empty outside nor with a
        // glass that changes nothing.
        EXPECT_GT(kept, 100) << g;
        EXPECT_GT(changed, 100) << g;
    }
}

// A clear disc of 0.78 x 0.5 picture heights around the frame centre, on a
// 16:9 display (square pixels stretched by the pixel aspect).
TEST(VitranePrism, ClearCentreKeepsTheMiddle) {
    // An odd size puts the centre of pixel 13 exactly at 13.5 / 27 = 0.5, the middle of the frame.
    const Image source = testing::mixedSource(27, 27);
    Request r = testing::requestFor(source);
    r.pixelAspect = 16.0 / 9.0;
    for (double g : {0.0, 1.0, 2.0, 3.0}) {
        const Image out = optical::vitrane(
            r, prism({{"vitrane_geometry", g}, {"vitrane_clear_center", 0.5}, {"vitrane_position_x", 0.5}}));
        EXPECT_TRUE(testing::samePixel(at(out, 13, 13), at(source, 13, 13))) << g;
        bool changed = false;
        for (int y = 0; y < 27; ++y) {
            for (int x = 0; x < 27; ++x) {
                // The distance is in picture heights on the display, so the disc covers fewer
                // columns than rows: along the centre lines it keeps columns 8 to 18 but rows 3 to
                // 23.
                const double q = std::hypot(((x + 0.5) / 27 - 0.5) * 16.0 / 9.0, (y + 0.5) / 27 - 0.5);
                if (q <= 0.39) {
                    EXPECT_TRUE(testing::samePixel(at(out, x, y), at(source, x, y))) << x << ", " << y;
                }
                changed = changed || !testing::samePixel(at(out, x, y), at(source, x, y));
            }
        }
        EXPECT_TRUE(changed) << g;
    }
}

// The blur radius is round(softness x H x 0.004), at most 32.
TEST(VitranePrism, BlurRadii) {
    // The radius cannot be read from outside, so it is inferred: equal frames mean equal radii.
    // This works because softness affects the frame through the rounded radius alone. Only the
    // height enters the radius, so three columns are enough and keep the tall frames cheap.
    const auto frame = [](int height, double softness) {
        const Image source = testing::mixedSource(3, height);
        return optical::vitrane(testing::requestFor(source), prism({{"vitrane_softness", softness}}));
    };
    // 540 rows: 0.22 gives round(0.4752) = 0, no blur.
    EXPECT_TRUE(testing::samePixels(frame(540, 0.22), frame(540, 0.0)));
    // 1080 rows: round(0.9504) = 1, as 0.3 (1.296); not 0 and not 0.4 (2).
    const Image r1 = frame(1080, 0.22);
    EXPECT_TRUE(testing::samePixels(r1, frame(1080, 0.3)));
    EXPECT_FALSE(testing::samePixels(r1, frame(1080, 0.0)));
    EXPECT_FALSE(testing::samePixels(r1, frame(1080, 0.4)));
    // 10,000 rows: softness 1 asks for 40 and gets 32, as 0.8 does; 0.7 is 28.
    const Image r32 = frame(10000, 1.0);
    EXPECT_TRUE(testing::samePixels(r32, frame(10000, 0.8)));
    EXPECT_FALSE(testing::samePixels(r32, frame(10000, 0.7)));
}

TEST(VitranePrism, StaticWithoutDriftOrSpeed) {
    const Image source = testing::mixedSource(40, 24);
    const auto at_time = [&](double time, const Settings& s) {
        return optical::vitrane(testing::requestFor(source, time), s);
    };
    // Either setting at 0 must stop all movement by itself, so each is tried with the other left
    // at its default.
    for (const Settings& s : {prism({{"vitrane_drift", 0}}), prism({{"vitrane_speed", 0}})}) {
        EXPECT_TRUE(testing::samePixels(at_time(10.0, s), at_time(5000.0, s)));
    }
    // These two show that the defaults do move with time and do depend on the seed; without them
    // the equalities above would prove little.
    EXPECT_FALSE(testing::samePixels(at_time(10.0, prism()), at_time(5000.0, prism())));
    EXPECT_FALSE(testing::samePixels(at_time(10.0, prism()), at_time(10.0, prism({{"vitrane_seed", 42}}))));
}

// Walking a circle around the prism centre in a gradient source, each
// "Crystal echoes" sector shows its own shift: one jump per sector border.
int sectorSeams(double facets) {
    const int n = 121;
    const Image source = testing::gradientSource(n, n);
    const Image out = optical::vitrane(
        testing::requestFor(source),
        stillGlass({{"algorithm", 0}, {"vitrane_geometry", 2}, {"vitrane_facets", facets}, {"vitrane_position_x", 0.5},
                    {"vitrane_refraction", 1.0}, {"vitrane_dispersion", 0}, {"vitrane_reflections", 0},
                    {"vitrane_softness", 0}, {"vitrane_boundary", 0}, {"vitrane_strength", 1}, {"vitrane_clear_center", 0}}));
    // At a radius of 0.25 x 121, about 30 pixels, one step of half a degree moves about a quarter
    // of a pixel, so no pixel on the circle is jumped over.
    const int steps = 720;
    int seams = 0;
    kelvra::Pixel last{};
    // The loop includes i == steps, which returns to the first angle and closes the circle, so a
    // border between the last and the first sample is counted too.
    for (int i = 0; i <= steps; ++i) {
        const double psi = -kPi + (i + 0.5) * 2.0 * kPi / steps;
        const int x = static_cast<int>(std::floor((0.5 + 0.25 * std::cos(psi)) * n));
        const int y = static_cast<int>(std::floor((0.5 + 0.25 * std::sin(psi)) * n));
        const kelvra::Pixel p = at(out, x, y);
        // Neighbouring samples lie at most one pixel apart in each direction, so inside a sector
        // red and green together change by at most 2 / 121, about 0.017. A jump above 0.05
        // therefore needs a change of shift.
        if (i > 0 && std::fabs(p.r - last.r) + std::fabs(p.g - last.g) > 0.05) ++seams;
        last = p;
    }
    return seams;
}

TEST(VitranePrism, CrystalSectors) {
    EXPECT_EQ(sectorSeams(3), 3);
    EXPECT_EQ(sectorSeams(5), 5);
    EXPECT_EQ(sectorSeams(12), 12);
}

// Refraction 0 and magnification 1: every Kaleidoscope pixel shows the
// source at the same radius and the angle folded into [0, sector / 2].
TEST(VitranePrism, KaleidoscopeFold) {
    const int n = 97;
    const Image source = testing::gradientSource(n, n);
    // Both an even and an odd number of facets are tried.
    for (int facets : {12, 5}) {
        SCOPED_TRACE(facets);
        const double coverage = 0.4;
        const Image out = optical::vitrane(
            testing::requestFor(source),
            stillGlass({{"algorithm", 0}, {"vitrane_geometry", 3}, {"vitrane_facets", facets},
                        {"vitrane_position_x", 0.5}, {"vitrane_refraction", 0}, {"vitrane_magnification", 1},
                        {"vitrane_reflections", 0}, {"vitrane_softness", 0}, {"vitrane_boundary", 0},
                        {"vitrane_strength", 1}, {"vitrane_coverage", coverage}, {"vitrane_clear_center", 0}}));
        const double sector = 2.0 * kPi / facets;
        const double e = std::max(0.024, 1.0 / n);
        int checked = 0;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const double u = (x + 0.5) / n - 0.5;
                const double v = (y + 0.5) / n - 0.5;
                const double r = std::hypot(u, v);
                // Pixels in the soft edge mix in the unfolded source, so only those inside 0.4 -
                // 0.024 = 0.376 are compared. That is about 4,200 pixels, well above the minimum
                // checked below.
                if (r >= coverage - e) continue;
                // Adding 4 pi makes the angle positive, as fmod keeps the sign of its first
                // argument, and does not move the fold because it is a whole number of sectors.
                // With 12 facets a sector is 30 degrees: an angle of 50 leaves 20, which is past
                // 15 and folds back to 10.
                double f = std::fmod(std::atan2(v, u) + 4.0 * kPi, sector);
                if (f > sector / 2.0) f = sector - f;
                // Multiplying by n and taking off 0.5 turns a frame position into a pixel index
                // whose whole numbers are pixel centres: 0.5 becomes 48, the middle of 97.
                const kelvra::Pixel want =
                    sample(source, (0.5 + r * std::cos(f)) * n - 0.5, (0.5 + r * std::sin(f)) * n - 0.5, true);
                ASSERT_TRUE(testing::near(at(out, x, y), want, 1e-6f)) << x << ", " << y;
                ++checked;
            }
        }
        EXPECT_GT(checked, 3000);
    }
}

// Left half one colour, right half another; the mirrored view of a point on
// the right lies on the left.
TEST(VitranePrism, ReflectionWeight) {
    const int w = 80;
    const int h = 40;
    Image source(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    const kelvra::Pixel left{0.9f, 0.2f, 0.1f, 1.0f};
    const kelvra::Pixel right{0.1f, 0.3f, 0.8f, 1.0f};
    for (int y = 0; y < h; ++y) {
        // Flat halves make the result depend only on which side a sample falls, not on its exact
        // position.
        for (int x = 0; x < w; ++x) source.pixels[static_cast<std::size_t>(y * w + x)] = x < w / 2 ? left : right;
    }
    const auto frame = [&](double reflections) {
        return optical::vitrane(
            testing::requestFor(source),
            stillGlass({{"algorithm", 0}, {"vitrane_position_x", 0.5}, {"vitrane_coverage", 1.5},
                        {"vitrane_refraction", 0}, {"vitrane_magnification", 1}, {"vitrane_softness", 0},
                        {"vitrane_strength", 1}, {"vitrane_clear_center", 0}, {"vitrane_boundary", 0},
                        {"vitrane_reflections", reflections}}));
    };
    const int x = 60;  // u = +0.5 picture heights; its mirror at column 20
    const int y = 20;
    EXPECT_TRUE(testing::samePixel(at(frame(0.0), x, y), right));
    const kelvra::Pixel mixed = at(frame(1.0), x, y);
    // Reflections 1 gives the mirrored view a weight of 0.42, so red becomes 0.58 x 0.1 + 0.42 x
    // 0.9 = 0.436.
    const kelvra::Pixel want{0.58f * right.r + 0.42f * left.r, 0.58f * right.g + 0.42f * left.g,
                             0.58f * right.b + 0.42f * left.b, 1.0f};
    EXPECT_TRUE(testing::near(mixed, want, 1e-6f));
    // Above 1 / 0.42 the weight stays 1: the mirrored view alone.
    EXPECT_TRUE(testing::near(at(frame(3.0), x, y), left, 1e-6f));
}

TEST(VitranePrism, TransparentOverTransparentIsClear) {
    // The source has colour under an alpha of 0, which tells the two legal results apart: a pixel
    // the glass composes becomes all zeros, while one it leaves alone keeps its hidden colour.
    const Image source(40, 24, kelvra::Pixel{0.5f, 0.2f, 0.1f, 0.0f});
    for (double g : {0.0, 1.0, 2.0, 3.0}) {
        const Image out = optical::vitrane(testing::requestFor(source), prism({{"vitrane_geometry", g}}));
        int cleared = 0;
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            const kelvra::Pixel& p = out.pixels[i];
            if (testing::samePixel(p, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f})) {
                ++cleared;
            } else {
                EXPECT_TRUE(testing::samePixel(p, source.pixels[i])) << i;
            }
        }
        EXPECT_GT(cleared, 50) << g;
    }
}

TEST(VitranePrism, ClockAndGeometryRefusalsPassThrough) {
    const Image source = testing::mixedSource(9, 5);
    Request badTime = testing::requestFor(source, kNaN);
    EXPECT_EQ(attempt([&] { return optical::vitrane(badTime, prism()); }).message, "Invalid optical time or frame rate");
    Request badScale = testing::requestFor(source);
    badScale.renderScaleX = 0.0;
    EXPECT_EQ(attempt([&] { return optical::vitrane(badScale, prism()); }).message, "Invalid optical image geometry");
    // One column by 20,000 rows is an aspect of 1:20000, twice as narrow as the limit; the 3 x
    // 10,000 frames of the blur test stay within it.
    const Image tall = testing::mixedSource(1, 20000);
    EXPECT_EQ(attempt([&] { return optical::vitrane(testing::requestFor(tall), prism()); }).message,
              "Optical frame aspect exceeds supported 1:10000 to 10000:1 range");
    // The aspect is checked before the clock.
    Request both = testing::requestFor(source, kNaN);
    // Both inputs are now bad, so the message tells which check ran first.
    both.pixelAspect = -1.0;
    EXPECT_EQ(attempt([&] { return optical::vitrane(both, prism()); }).message, "Invalid optical image geometry");
}

}  // namespace
}  // namespace orvanta
