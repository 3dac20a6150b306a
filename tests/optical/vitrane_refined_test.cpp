/*
 * Renders small synthetic frames through optical::vitraneRefined and compares them with the
 * source, with another render, or with values worked out again in the test. The later tests also
 * call the stages themselves: prepareRefined fills a RefinedGlass from a request and settings, and
 * shadeRefined then shades one point with it, so a frame can be rebuilt by hand and matched pixel
 * by pixel. That match needs the same request and settings on both sides. Where a test expects two
 * frames to be equal, it usually also renders a case that must differ, so a renderer that ignored
 * the setting would fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"
#include "products/optical/vitrane_refined.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

using testing::at;
using testing::attempt;
using testing::Kind;
using testing::stillGlass;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Overrides go in after the base settings and through operator[], so they replace a default or add
// a missing key. That includes "algorithm", which is otherwise 1 here.
Settings refined(const std::map<std::string, double>& overrides = {}) {
    Settings s = testing::opticalSettings(Vitrane, {{"algorithm", 1}});
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

TEST(VitraneRefined, PinnedHashes) {
    const Image source = testing::mixedSource(64, 36);
    const Request request = testing::requestFor(source, 30.0);
    // The first three cases take the three geometries with the other settings at their defaults;
    // the last three move several settings at once to reach other branches. The comparison has no
    // tolerance, so a change that only shifts rounding can show up here too.
    const std::vector<std::pair<std::map<std::string, double>, std::uint64_t>> cases = {
        {{{"vitrane_geometry", 0}}, 0xf860d4a4c4dd4e7dull},
        {{{"vitrane_geometry", 1}}, 0x8e87b39178020f96ull},
        {{{"vitrane_geometry", 2}}, 0x7bfd985381d2b95cull},
        {{{"vitrane_geometry", 1}, {"vitrane_clear_center", 0.2}, {"vitrane_boundary", 1}}, 0x7268b15b3ade14c2ull},
        {{{"vitrane_geometry", 2}, {"vitrane_dispersion", 0}, {"vitrane_boundary", 0}, {"vitrane_softness", 0}}, 0x9dec89333ec1cb0aull},
        {{{"vitrane_geometry", 1}, {"vitrane_refraction", 1.5}, {"vitrane_strength", 1}, {"vitrane_ior", 2.2}}, 0x6003ef40549acdc4ull},
    };
    for (const auto& [overrides, hash] : cases) {
        const Image frame = optical::vitraneRefined(request, refined(overrides));
        EXPECT_EQ(testing::fnv1a(frame), hash);
    }
}

TEST(VitraneRefined, StrengthZeroReturnsTheSourceWithoutPolling) {
    const Image tall = testing::mixedSource(1, 20000);  // not even the aspect is read
    Request r = testing::requestFor(tall, kNaN);
    // This cancel answers true at the first poll and the clock is NaN, so reading either one would
    // end in a refusal. Getting the source back shows that the strength test comes before both.
    r.cancel = [] { return true; };
    EXPECT_TRUE(testing::samePixels(optical::vitraneRefined(r, refined({{"vitrane_strength", 0}})), tall));
}

// No glass index or no thickness: the source, but only once the clock and
// the aspect have passed.
TEST(VitraneRefined, ClearGlassAfterTheClockAndAspect) {
    const Image source = testing::mixedSource(23, 11);
    const Image tall = testing::mixedSource(1, 20000);
    // Each of the two settings is enough alone: an index of 1.0 does not bend light, and a
    // thickness of 0 leaves no glass to cross. The other settings stay at their defaults.
    for (const auto& clear : {std::map<std::string, double>{{"vitrane_ior", 1.0}},
                              std::map<std::string, double>{{"vitrane_thickness", 0.0}}}) {
        EXPECT_TRUE(testing::samePixels(optical::vitraneRefined(testing::requestFor(source), refined(clear)), source));
        // The same clear glass on a 1 by 20,000 frame is refused, since 1:20000 lies outside the
        // supported range. The shortcut to the source must therefore stay behind the aspect check,
        // unlike the one for strength 0.
        const testing::Outcome wide = attempt([&] { return optical::vitraneRefined(testing::requestFor(tall), refined(clear)); });
        EXPECT_EQ(wide.kind, Kind::Invalid);
        EXPECT_EQ(wide.message, "Optical frame aspect exceeds supported 1:10000 to 10000:1 range");
        const testing::Outcome late =
            attempt([&] { return optical::vitraneRefined(testing::requestFor(source, kNaN), refined(clear)); });
        EXPECT_EQ(late.message, "Invalid optical time or frame rate");
    }
    // With default settings the frame does change, so the equalities above come from the clear
    // glass and not from a renderer that does nothing.
    EXPECT_FALSE(testing::samePixels(optical::vitraneRefined(testing::requestFor(source), refined()), source));
}

// One tap carries every colour with weight 1: a grey source stays grey.
TEST(VitraneRefined, OneTapKeepsGreyGrey) {
    Image source = testing::mixedSource(48, 27);
    // Copying red into green and blue makes the three channels carry identical numbers, and alpha
    // 1 throughout keeps coverage from varying between samples.
    for (kelvra::Pixel& p : source.pixels) {
        p.g = p.r;
        p.b = p.r;
        p.a = 1.0f;
    }
    for (double g : {0.0, 1.0, 2.0}) {
        // A dispersion of 1e-8 is above zero but must still lead to a single tap. The channels are
        // compared exactly, which holds only while all three go through the same arithmetic; a
        // weight that differed by one rounding step would tint the grey.
        const Image one = optical::vitraneRefined(testing::requestFor(source),
                                                  refined({{"vitrane_geometry", g}, {"vitrane_dispersion", 1e-8}}));
        for (const kelvra::Pixel& p : one.pixels) {
            ASSERT_EQ(p.r, p.g) << g;
            ASSERT_EQ(p.r, p.b) << g;
        }
        const Image seven = optical::vitraneRefined(testing::requestFor(source),
                                                    refined({{"vitrane_geometry", g}, {"vitrane_dispersion", 1.5}}));
        // One coloured pixel is enough. With a dispersion of 1.5 the taps read the grey source at
        // different places, so the channels pick up different greys.
        bool coloured = false;
        for (const kelvra::Pixel& p : seven.pixels) coloured = coloured || p.r != p.g || p.g != p.b;
        EXPECT_TRUE(coloured) << g;
    }
}

// The working image's blur radius is ceil(H x softness x 0.003), at most 24.
TEST(VitraneRefined, BlurRadii) {
    // Only the height enters the radius, so three columns keep the tall frames cheap. 3 by 10,000
    // is about 1:3333, still inside the supported aspect range.
    const auto frame = [](int height, double softness) {
        const Image source = testing::mixedSource(3, height);
        return optical::vitraneRefined(testing::requestFor(source), refined({{"vitrane_softness", softness}}));
    };
    // 1080 rows: ceil(0.7128) = 1, as 0.3 (0.972); not 0 and not 0.31 (2).
    const Image r1 = frame(1080, 0.22);
    EXPECT_TRUE(testing::samePixels(r1, frame(1080, 0.3)));
    EXPECT_FALSE(testing::samePixels(r1, frame(1080, 0.0)));
    // 1080 x 0.31 x 0.003 is 1.0044, so rounding up gives 2 while rounding to nearest would give
    // 1. This line is the one that tells the two apart.
    EXPECT_FALSE(testing::samePixels(r1, frame(1080, 0.31)));
    // 10,000 rows: softness 1 asks for 30 and gets 24, as 0.79 (23.7) does; 0.7 is 21.
    const Image r24 = frame(10000, 1.0);
    EXPECT_TRUE(testing::samePixels(r24, frame(10000, 0.79)));
    EXPECT_FALSE(testing::samePixels(r24, frame(10000, 0.7)));
}

// Where the effect weight L is 0 (outside the glass) the source stands.
TEST(VitraneRefined, OutsideTheGlassKeepsTheSourceExactly) {
    const Image source = testing::mixedSource(64, 36);
    const double aspect = 64.0 / 36.0;
    // The fade is at least one and a half rows wide. Here 0.1 x 0.12 is 0.012 and 1.5 / 36 is
    // about 0.0417, so the row limit wins.
    const double edgeA = std::max(0.1 * 0.12, 1.5 / 36.0);
    for (double g : {0.0, 1.0, 2.0}) {
        const Image out = optical::vitraneRefined(testing::requestFor(source), stillGlass({{"algorithm", 1}, {"vitrane_geometry", g}}));
        int kept = 0;
        int changed = 0;
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) {
                // X and Y are the pixel centre's offsets from the glass position (0.7, 0.5) in
                // units of the frame height, which is why X is multiplied by the aspect.
                const double X = ((x + 0.5) / 64 - 0.7) * aspect;
                const double Y = (y + 0.5) / 36 - 0.5;
                // The small extra slack leaves out pixels that rounding could put on either side
                // of the limit. For the wedge, 0.1485 + X < -0.0417 means X < -0.1902, which is
                // columns 0 to 37 of 64. Geometry 2 is tested as a disc of radius 0.4125, and
                // geometry 1 as a triangle whose three sides lie 0.1815 from its centre.
                const bool outside = g == 0.0   ? 0.27 * 0.55 + X < -edgeA - 1e-9
                                     : g == 2.0 ? std::hypot(X, Y) > 0.75 * 0.55 + edgeA + 1e-9
                                                : std::max({X, -0.5 * X + 0.8660254 * Y, -0.5 * X - 0.8660254 * Y}) >
                                                      0.33 * 0.55 + edgeA + 1e-6;
                if (outside) {
                    ++kept;
                    ASSERT_TRUE(testing::samePixel(at(out, x, y), at(source, x, y))) << g << ": " << x << ", " << y;
                } else if (!testing::samePixel(at(out, x, y), at(source, x, y))) {
                    ++changed;
                }
            }
        }
        EXPECT_GT(kept, 100) << g;
        EXPECT_GT(changed, 100) << g;
    }
}

// No refraction and no reflections: both normals point up, the view ray
// goes straight through and the glass magnifies by M about its position.
TEST(VitraneRefined, FlatGlassMagnifiesAboutItsPosition) {
    const int w = 96;
    const int h = 54;
    const Image source = testing::gradientSource(w, h);
    const double aspect = static_cast<double>(w) / h;
    const double M = 1.5;
    const Image out = optical::vitraneRefined(
        testing::requestFor(source),
        stillGlass({{"algorithm", 1}, {"vitrane_refraction", 0}, {"vitrane_reflections", 0},
                    {"vitrane_magnification", M}, {"vitrane_strength", 1}, {"vitrane_position_x", 0.3},
                    {"vitrane_coverage", 1.5}, {"vitrane_softness", 0}, {"vitrane_dispersion", 0},
                    {"vitrane_boundary", 0}, {"vitrane_clear_center", 0}}));
    int checked = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w;
            const double v = (y + 0.5) / h;
            // 0.405 + (u - 0.3) x aspect is the distance inside the wedge's edge, and the first
            // 1.5 rows of it, about 0.028, are still fading in. That skips columns 0 to 7 and
            // leaves 88 x 54 = 4752 pixels to check.
            if (0.27 * 1.5 + (u - 0.3) * aspect < 1.5 / h + 1e-9) continue;  // the fade at the wedge's edge
            // Dividing the offset by M reads nearer to the glass position, which is what enlarges
            // the picture. The final 0.5 turns a position into a pixel index: column 47 has u =
            // 0.4948, which maps to 0.4299 and so to index 40.77.
            const double sx = w * ((u - 0.3) / M + 0.3) - 0.5;
            const double sy = h * ((v - 0.5) / M + 0.5) - 0.5;
            ASSERT_TRUE(testing::near(at(out, x, y), sample(source, sx, sy, true), 2e-6f)) << x << ", " << y;
            ++checked;
        }
    }
    EXPECT_GT(checked, 3000);
}

// The wedge is supersampled from edgeA outside its edge line to edgeB
// inside it; a supersampled pixel is the mean of 16 samples.
TEST(VitraneRefined, WedgeBandIsSupersampled) {
    const int w = 200;
    const int h = 100;
    const Image source = testing::mixedSource(w, h);
    const Request request = testing::requestFor(source);
    const Settings s = stillGlass({{"algorithm", 1}, {"vitrane_softness", 0}, {"vitrane_edge_softness", 0.5}});
    // The glass is prepared from the very request and settings the frame is rendered with, so
    // shading by hand below can be held to the same pixels.
    optical::RefinedGlass glass;
    ASSERT_TRUE(optical::prepareRefined(request, s, glass));
    const Image out = optical::vitraneRefined(request, s);
    const double aspect = static_cast<double>(w) / h;
    int band = 0;
    // The wedge's edge is vertical, as K depends on u alone, so one row meets the whole band.
    const int y = 7;
    for (int x = 0; x < w; ++x) {
        const kelvra::Pixel& p = at(source, x, y);
        const double u = (x + 0.5) / w;
        const double K = 0.27 * 0.55 + (u - 0.7) * aspect;
        const optical::Shaded centre = optical::shadeRefined(glass, source, u, (y + 0.5) / h, p);
        // The band is half open: a pixel exactly at -edgeA is supersampled and one exactly at
        // edgeB is not.
        const bool inBand = K >= -glass.edgeA && K < glass.edgeB;
        ASSERT_EQ(centre.blend, inBand) << x;
        if (!inBand) {
            EXPECT_TRUE(testing::samePixel(at(out, x, y), centre.pixel)) << x;
            continue;
        }
        ++band;
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        // The 4 x 4 samples sit at the centres of sixteenths of the pixel and weigh 0.0625 each,
        // adding up to 1. All of them are given the source pixel p of the whole output pixel.
        for (double sy : {0.125, 0.375, 0.625, 0.875}) {
            for (double sx : {0.125, 0.375, 0.625, 0.875}) {
                const kelvra::Pixel q = optical::shadeRefined(glass, source, (x + sx) / w, (y + sy) / h, p).pixel;
                // Colours are weighted by alpha so that a clear sample adds no colour, and the
                // division by the alpha sum undoes the weighting afterwards. The products are
                // float and the sums double; another precision or order of adding could change the
                // last bits and lose the match.
                sum[0] += static_cast<double>(q.r * q.a * 0.0625f);
                sum[1] += static_cast<double>(q.g * q.a * 0.0625f);
                sum[2] += static_cast<double>(q.b * q.a * 0.0625f);
                sum[3] += static_cast<double>(q.a * 0.0625f);
            }
        }
        const kelvra::Pixel mean{static_cast<float>(sum[0] / sum[3]), static_cast<float>(sum[1] / sum[3]),
                                 static_cast<float>(sum[2] / sum[3]), static_cast<float>(sum[3])};
        EXPECT_TRUE(testing::samePixel(at(out, x, y), mean)) << x;
    }
    EXPECT_GE(band, 5);
    // Without refraction nothing is supersampled.
    optical::RefinedGlass flat;
    // With refraction 0 the blend flag must stay false right across the row, the wedge's edge
    // included.
    ASSERT_TRUE(optical::prepareRefined(request, stillGlass({{"algorithm", 1}, {"vitrane_refraction", 0}}), flat));
    for (int x = 0; x < w; ++x) {
        EXPECT_FALSE(optical::shadeRefined(flat, source, (x + 0.5) / w, 0.5, at(source, x, y)).blend) << x;
    }
}

// Steep triangle faces in dense glass reflect the view ray totally at the
// back face: the face shows the mirrored view alone, whatever the thickness
// the ray would have crossed.
TEST(VitraneRefined, TotalReflectionShowsTheMirroredView) {
    // An index of 2.2 gives a critical angle of about 27 degrees, which the refraction of 1.5
    // tilts the faces past. The clear centre is off so that the faces are not thinned out in the
    // middle.
    const std::map<std::string, double> steep = {
        {"algorithm", 1}, {"vitrane_geometry", 1}, {"vitrane_refraction", 1.5}, {"vitrane_strength", 1},
        {"vitrane_ior", 2.2}, {"vitrane_position_x", 0.5}, {"vitrane_coverage", 1.5}, {"vitrane_clear_center", 0}};
    const Image source = testing::mixedSource(64, 36);
    const Request request = testing::requestFor(source);
    optical::RefinedGlass glass;
    ASSERT_TRUE(optical::prepareRefined(request, stillGlass(steep), glass));
    ASSERT_EQ(glass.taps.count, 7);
    for (int f = 0; f < 3; ++f) {
        for (int t = 0; t < 7; ++t) {
            const optical::FacetResponse& r = glass.response[static_cast<std::size_t>(f)][static_cast<std::size_t>(t)];
            EXPECT_FALSE(r.refracts) << f << " " << t;
            EXPECT_EQ(r.reflection, 1.0);
            // A negative z is a ray heading down into the glass, so the reflection happens at the
            // back face. The outgoing ray stays zero because nothing leaves there.
            EXPECT_LT(r.inner.z, 0.0);  // it did enter
            EXPECT_EQ(r.outer.z, 0.0);
        }
    }
    std::map<std::string, double> thick = steep;
    thick["vitrane_thickness"] = 0.6;
    std::map<std::string, double> dull = steep;
    // At an index of 1.3 the critical angle is about 50 degrees and the ray gets through. This is
    // the counter-example: the same change of thickness must now move the picture.
    dull["vitrane_ior"] = 1.3;
    const Image a = optical::vitraneRefined(request, stillGlass(steep));
    const Image b = optical::vitraneRefined(request, stillGlass(thick));
    optical::RefinedGlass dullGlass;
    ASSERT_TRUE(optical::prepareRefined(request, stillGlass(dull), dullGlass));
    EXPECT_TRUE(dullGlass.response[0][0].refracts);
    const Image c = optical::vitraneRefined(request, stillGlass(dull));
    auto dullThick = dull;
    dullThick["vitrane_thickness"] = 0.6;
    const Image d = optical::vitraneRefined(request, stillGlass(dullThick));
    int faces = 0;
    int shown = 0;
    int moved = 0;
    for (int y = 0; y < source.height; ++y) {
        for (int x = 0; x < source.width; ++x) {
            const kelvra::Pixel& p = at(source, x, y);
            const optical::Shaded centre = optical::shadeRefined(
                glass, source, (x + 0.5) / source.width, (y + 0.5) / source.height, p);
            // Pixels averaged from several samples are left out, so those compared are decided by
            // a single sample.
            if (centre.blend) continue;
            ++faces;
            // The working image is the blurred source, so compare the renders only.
            EXPECT_TRUE(testing::samePixel(at(a, x, y), at(b, x, y))) << x << ", " << y;
            shown += testing::samePixel(at(a, x, y), p) ? 0 : 1;
            moved += testing::samePixel(at(c, x, y), at(d, x, y)) ? 0 : 1;
        }
    }
    EXPECT_GT(faces, 1000);
    EXPECT_GT(shown, 200);
    EXPECT_GT(moved, 200);  // where the ray refracts, the thickness shows
}

TEST(VitraneRefined, FacetTransferThroughFlatGlass) {
    // With an index of 1.5 and no dispersion, a face hit head-on reflects (0.5 / 2.5) squared,
    // which is 0.04. Two faces then give 0.04 + 0.96 x 0.04 = 0.0784.
    const optical::WavelengthTaps taps = optical::wavelengthTaps(1.5, 0.0, optical::kRefinedIorFloor);
    const optical::Vec3 up{0.0, 0.0, 1.0};
    const optical::FacetResponse r = optical::facetTransfer(up, up, 0, taps, 1.0);
    EXPECT_TRUE(r.refracts);
    EXPECT_NEAR(r.inner.z, -1.0, 1e-15);
    EXPECT_NEAR(r.outer.z, -1.0, 1e-15);
    EXPECT_EQ(r.inner.x, 0.0);
    // Reflections 1: Fin + (1 - Fin) Fout with 4% at each face.
    EXPECT_NEAR(r.reflection, 0.04 + 0.96 * 0.04, 1e-12);
    // The last argument scales the reflection, so 0 must switch it off exactly and not just
    // nearly.
    EXPECT_EQ(optical::facetTransfer(up, up, 0, taps, 0.0).reflection, 0.0);
}

}  // namespace
}  // namespace orvanta
