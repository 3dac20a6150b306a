/*
 * Checks the Lumaveil caustic models against worked grids, closed forms and pinned hashes. Frames
 * come from causticSource and settings from the product defaults plus overrides; renderModel then
 * calls a model's own function directly, so the choice made by opticalRender is checked apart, in
 * the dispatch test. The grid, footprint and ridge-width helpers are also called on their own,
 * where exact integers can be expected. Several pixel checks skip source alpha at or below zero,
 * because a rendered frame is black there. The file keeps nothing mutable at namespace scope, so
 * no test here prepares data for another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "optical/lumaveil_fixture.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "products/optical/lumaveil.hpp"
#include "support/images.hpp"

namespace orvanta::optical {
namespace {

using orvanta::testing::causticRequest;
using orvanta::testing::causticSettings;
using orvanta::testing::causticSource;
using orvanta::testing::frameHash;
using orvanta::testing::samePixels;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kAspect1080 = 1920.0 / 1080.0;

// Models 2 and 3 share lumaveilReference, which tells them apart by the `algorithm` value inside
// the settings. The settings passed here must therefore carry the same model number as the first
// argument; the switch alone does not select Production.
Image renderModel(int algorithm, const Request& request, const Settings& settings) {
    switch (algorithm) {
        case 0: return lumaveilRidge(request, settings);
        case 1: return lumaveilRefined(request, settings);
        default: return lumaveilReference(request, settings);
    }
}

// Indexed by model number, for failure messages only.
const char* const kModels[] = {"Orvanta 0.1", "Refined 0.2", "Reference 0.3", "Production preview 0.5"};

// E is named by the caller and F deduced. The text must match in full, not as a substring. An
// exception of another type is not caught here and fails the test through the framework.
template <class E, class F>
void expectThrowText(F&& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// ---- Dispatch ----

TEST(Lumaveil, DispatchRunsEachModel) {
    const Image source = causticSource(32, 18);
    const Request request = causticRequest(source);
    struct Case {
        double algorithm;
        int model;
    };
    // Covers the edges of the selection: 7 is above the range and runs model 3, -1 is below it and
    // falls back to model 2 rather than 0, and 0.5 rounds up to 1.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{7, 3}, Case{-1, 2}, Case{0.5, 1}}) {
        Settings settings = causticSettings(0);
        // Written straight into the map because causticSettings takes an int, which would cut 0.5
        // down to 0.
        settings.values["algorithm"] = c.algorithm;
        EXPECT_TRUE(samePixels(opticalRender(Lumaveil, request, settings), renderModel(c.model, request, settings)))
            << c.algorithm;
    }
    // Without `algorithm`: "Reference 0.3".
    Settings absent = causticSettings(0);
    // Erased rather than set, since the product defaults are the starting point and a missing key
    // is the case wanted here.
    absent.values.erase("algorithm");
    EXPECT_TRUE(samePixels(opticalRender(Lumaveil, request, absent), lumaveilReference(request, causticSettings(2))));
    // The engine's pipeline reaches every model.
    for (int m = 0; m < 4; ++m) {
        const Image out = render(Lumaveil, request, causticSettings(m));
        EXPECT_EQ(out.width, 32);
        EXPECT_FALSE(samePixels(out, source)) << kModels[m];
    }
}

// ---- Working and photon grids ----

struct GridCase {
    const char* what;
    // Picture rows at full resolution for Production: 200 rows at render scale 0.5 are passed as
    // 400.
    double rowsAvailable;
    double aspect;
    double scale;
    double depth;
    double lightAngle;
    int rows, cols, marginRows, marginCols, photonRows, photonCols;
};

// First row by hand: 216 rows x 16/9 gives 384 columns. The margin factor is 2 (0.42 x 0.8 + 0.06)
// = 0.792, and 0.792 x 216 = 171.07 rounds up to 172. There are two photons per cell each way, so
// the photon grid has 2 x 216 + 2 x 172 = 776 rows and 2 x 384 + 2 x 172 = 1112 columns.
TEST(LumaveilGrid, WorkedGrids) {
    const GridCase cases[] = {
        {"1080p defaults", 1080, kAspect1080, 9, 0.8, 0, 216, 384, 172, 172, 776, 1112},
        {"scale 45 shrinks 480, 384, then 307 rows", 1080, kAspect1080, 45, 0.8, 0, 307, 546, 244, 244, 1102, 1580},
        {"200 rows, Reference", 200, 2.0, 9, 0.8, 0, 200, 400, 159, 159, 718, 1118},
        {"200 rows at render scale 0.5, Production", 400, 2.0, 9, 0.8, 0, 216, 432, 172, 172, 776, 1208},
        {"wide frame caps 1440 columns", 1080, 8.0, 9, 0.8, 0, 180, 1440, 143, 143, 646, 3166},
        {"depth 1, light angle 0", 1080, kAspect1080, 9, 1.0, 0, 216, 384, 208, 208, 848, 1184},
        {"depth 1, light angle 70", 1080, kAspect1080, 9, 1.0, 70, 216, 384, 281, 281, 994, 1330},
        {"depth 1, light angle -70", 1080, kAspect1080, 9, 1.0, -70, 216, 384, 281, 281, 994, 1330},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.what);
        const CausticGrid g = causticGrid(c.rowsAvailable, c.aspect, c.scale, c.depth, c.lightAngle);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.marginRows, c.marginRows);
        EXPECT_EQ(g.marginCols, c.marginCols);
        EXPECT_EQ(g.photonRows, c.photonRows);
        EXPECT_EQ(g.photonCols, c.photonCols);
        // Photon spacing with the picture height as the unit: half a working cell, so 216 rows
        // give 1/432. The comparison is exact, so the order of the arithmetic matters as well as
        // its value.
        EXPECT_EQ(g.dy, 1.0 / (2.0 * g.rows));
        EXPECT_EQ(g.dx, c.aspect / (2.0 * g.cols));
    }
}

// Scale 1 and aspect 1 give 180 working rows, which is where the factor 180 comes from. At depth 1
// the flat margin is ceil(172.8) = 173 and the oblique one ceil(233.7) = 234, a difference of 61
// against a computed 60.9. Both margins are rounded up separately, hence the tolerance of one row.
TEST(LumaveilGrid, LightAngleWidensTheMarginFactor) {
    // theta = 0: 2 (0.42 D + 0.06); +-70 degrees adds 2 x 0.18 x sin 70 x D.
    for (double depth : {0.5, 1.0, 2.0}) {
        const CausticGrid flat = causticGrid(1080, 1.0, 1, depth, 0);
        const CausticGrid oblique = causticGrid(1080, 1.0, 1, depth, 70);
        EXPECT_EQ(flat.marginRows, static_cast<int>(std::ceil(2.0 * (0.42 * depth + 0.06) * 180)));
        const double wider = 2.0 * 0.18 * std::sin(70.0 * 3.14159265358979323846 / 180.0) * depth;
        EXPECT_NEAR(oblique.marginRows - flat.marginRows, wider * 180, 1.0) << depth;
    }
}

TEST(LumaveilGrid, RefusesUnsupportedPhotonGrids) {
    const std::string text = "Caustic photon grid exceeds supported geometry";
    // Margins are capped at 4096 photons a side; even one row then exceeds 4,000,000 photons.
    expectThrowText<std::invalid_argument>([] { causticGrid(1080, kAspect1080, 9, 1e6, 0); }, text);
    const Image source = causticSource(32, 18);
    // The same refusal has to come out of a whole render with its text unchanged, for model 2 here
    // and model 3 below.
    expectThrowText<std::invalid_argument>(
        [&] { lumaveilReference(causticRequest(source), causticSettings(2, {{"lumaveil_depth", 1e6}})); }, text);
    expectThrowText<std::invalid_argument>(
        [&] { lumaveilReference(causticRequest(source), causticSettings(3, {{"lumaveil_depth", 1e6}})); }, text);
    // A depth below the range gives no margins rather than negative ones.
    for (double depth : {-1e300, -kInf}) {
        // Depth enters the margin factor with a plus sign, so a hugely negative one would give a
        // negative count, and converting minus infinity to int is undefined. Clamping to zero
        // leaves only the two photons per working row.
        const CausticGrid g = causticGrid(1080, kAspect1080, 9, depth, 0);
        EXPECT_EQ(g.marginRows, 0);
        EXPECT_EQ(g.marginCols, 0);
        EXPECT_EQ(g.photonRows, 2 * g.rows);
    }
    // A NaN scale leaves no working row: the spacing is infinite.
    expectThrowText<std::invalid_argument>([] { causticGrid(1080, kAspect1080, kNaN, 0.8, 0); }, text);
}

TEST(LumaveilGrid, ScratchEstimate) {
    const CausticGrid g = causticGrid(1080, kAspect1080, 9, 0.8, 0);
    // The first term follows the sum of photon rows and columns, not their product, so the
    // estimate does not include a buffer for the whole photon grid. The picture dominates: 16 x
    // 1920 x 1080 is 33,177,600 of 34,777,088 bytes.
    EXPECT_EQ(causticScratch(g, 20, 1920, 1080),
              16ull * 20 * (1112 + 776) + 16ull * 1920 * 1080 + 12ull * 216 * 384);
    const RefinedGrid r = refinedGrid(1080, kAspect1080, 0.8, 0.35);
    // The refined model does pay for the whole photon grid, 12 bytes for each of 1108 x 1668
    // photons, plus one 4-byte value per working cell. Only the third term grows with the second
    // argument.
    EXPECT_EQ(refinedScratch(r, 8, 1920, 1080),
              12ull * 1108 * 1668 + 4ull * 720 * 1280 + 16ull * 8 * (1108 + 1668) + 16ull * 1920 * 1080);
}

// One margin serves rows and columns alike, as both are counted in the same square cells.
struct RefinedCase {
    const char* what;
    int height;
    double aspect;
    int rows, cols, margin, photonRows, photonCols;
};

// Unlike causticGrid there is one photon per cell, so 720 rows with margins of 194 make 720 + 2 x
// 194 = 1108 photon rows. Columns round up: 400 x 16/9 = 711.1 becomes 712. At aspect 3 the 2160
// columns are cut to 1800 and the rows shrink in proportion, 720 x 1800 / 2160 = 600.
TEST(LumaveilGrid, RefinedWorkedGrids) {
    const RefinedCase cases[] = {
        {"1080p defaults", 1080, kAspect1080, 720, 1280, 194, 1108, 1668},
        {"one working row per picture row below 720", 400, kAspect1080, 400, 712, 108, 616, 928},
        {"aspect 3 caps 1800 columns", 1080, 3.0, 600, 1800, 162, 924, 2124},
    };
    for (const RefinedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const RefinedGrid g = refinedGrid(c.height, c.aspect, 0.8, 0.35);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.marginRows, c.margin);
        EXPECT_EQ(g.marginCols, c.margin);
        EXPECT_EQ(g.photonRows, c.photonRows);
        EXPECT_EQ(g.photonCols, c.photonCols);
    }
    EXPECT_NEAR(refinedGrid(1080, kAspect1080, 0.8, 0.35).sigmaMin, 2.9664, 1e-12);
    // With the last argument at 0 the minimum blur is still 0.45 cells, so a splat never shrinks
    // to a point.
    EXPECT_EQ(refinedGrid(10, kAspect1080, 0.8, 0.0).sigmaMin, 0.45);
    // rows = round(720 x 1800 / ceil(720 A)) above an aspect of 2.5: 720 x 2.5625 = 1845.
    EXPECT_EQ(refinedGrid(1080, 2.5625, 0.8, 0.35).rows, 702);
    // The cap keeps the columns at 1800, while the rows follow 720 x 1800 / 1845 = 702.4, rounded
    // to 702.
    EXPECT_EQ(refinedGrid(1080, 2.5625, 0.8, 0.35).cols, 1800);
}

TEST(LumaveilGrid, RefinedRefusesNonFiniteSpacing) {
    for (double a : {kNaN, kInf})
        expectThrowText<std::invalid_argument>([a] { refinedGrid(1080, a, 0.8, 0.35); },
                                               "Invalid caustic working-grid spacing");
}

// ---- The frame every model shares ----

TEST(Lumaveil, StrengthZeroReturnsTheCopyBeforeAspectAndClock) {
    // 1 x 20,000 is outside the aspect range, and the time is not finite.
    const Image source = causticSource(1, 20000);
    Request request = causticRequest(source, kNaN, 0);
    // The irradiance view must return the copy too, so the strength check has to come before the
    // view is considered as well as before the aspect and clock checks.
    for (int m = 0; m < 4; ++m) {
        for (double view : {0.0, 1.0}) {
            SCOPED_TRACE(kModels[m]);
            const Image out =
                renderModel(m, request, causticSettings(m, {{"lumaveil_strength", 0}, {"lumaveil_view", view}}));
            EXPECT_TRUE(samePixels(out, source));
        }
    }
    // A NaN strength does not take the shortcut.
    request.time = 0;
    request.frameRate = 24;
    for (int m = 0; m < 4; ++m)
        expectThrowText<std::invalid_argument>(
            [&] { renderModel(m, request, causticSettings(m, {{"lumaveil_strength", kNaN}})); },
            "Optical frame aspect exceeds supported 1:10000 to 10000:1 range");
}

TEST(Lumaveil, TransparentPixelsAreClearedInBothViews) {
    const Image source = causticSource(40, 24);
    for (int m = 0; m < 4; ++m) {
        for (double view : {0.0, 1.0}) {
            SCOPED_TRACE(std::string(kModels[m]) + (view == 1.0 ? ", irradiance" : ", result"));
            const Image out = renderModel(m, causticRequest(source), causticSettings(m, {{"lumaveil_view", view}}));
            // Guards the indexing below, which reads both images with one index.
            ASSERT_EQ(out.pixels.size(), source.pixels.size());
            for (std::size_t i = 0; i < out.pixels.size(); ++i) {
                const kelvra::Pixel& s = source.pixels[i];
                const kelvra::Pixel& o = out.pixels[i];
                EXPECT_EQ(o.a, s.a);
                // The source holds alpha 0 and -0.25. Both count as transparent, but the alpha
                // itself has to come back as it was, negative value included, with only the colour
                // cleared.
                if (s.a <= 0.0f) {
                    EXPECT_TRUE(o.r == 0.0f && o.g == 0.0f && o.b == 0.0f) << i;
                }
            }
        }
    }
}

TEST(Lumaveil, FlatSurfaceGivesUnitIrradianceEverywhere) {
    // Focus 0 with the light overhead: every photon weighs 0.25, each block
    // of four lands a quarter cell from its cell's centre and the margins
    // feed the edge cells.
    const Image source = causticSource(64, 36);
    // Models 2 and 3 differ in their working grid, yet a surface that bends no light must read 1
    // in both: four photons of 0.25 per cell.
    for (int m = 2; m <= 3; ++m) {
        for (double pattern : {0.0, 2.0}) {
            SCOPED_TRACE(std::string(kModels[m]) + " pattern " + std::to_string(pattern));
            const Image out = lumaveilReference(
                causticRequest(source), causticSettings(m, {{"lumaveil_focus", 0},
                                                            {"lumaveil_tilt", 0},
                                                            {"lumaveil_light_angle", 0},
                                                            {"lumaveil_pattern", pattern},
                                                            {"lumaveil_view", 1}}));
            for (std::size_t i = 0; i < out.pixels.size(); ++i) {
                // These pixels are cleared to black even in the irradiance view, so they would
                // read 0 instead of 1.
                if (source.pixels[i].a <= 0.0f) continue;
                ASSERT_NEAR(out.pixels[i].r, 1.0f, 1e-6) << i;
                // The view writes one grey value to the three channels, so equality is exact here,
                // while the level itself is allowed 1e-6 of accumulated rounding.
                ASSERT_EQ(out.pixels[i].r, out.pixels[i].g);
                ASSERT_EQ(out.pixels[i].r, out.pixels[i].b);
            }
        }
    }
}

TEST(Lumaveil, ProductionAveragesAFullResolutionGridDown) {
    // 200 rows at render scale 0.5: Reference traces 200 working rows,
    // Production 216 and averages them down to 200; a flat surface stays 1.
    const Image source = causticSource(100, 200);
    Request request = causticRequest(source);
    // Scale 0.5 makes the 200 rows stand for 400 at full resolution, which lifts Production above
    // the 200 rows that Reference has to work with.
    request.renderScaleX = 0.5;
    request.renderScaleY = 0.5;
    const Settings flat = causticSettings(3, {{"lumaveil_focus", 0}, {"lumaveil_tilt", 0}, {"lumaveil_view", 1}});
    const Image out = lumaveilReference(request, flat);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        if (source.pixels[i].a > 0.0f) {
            ASSERT_NEAR(out.pixels[i].r, 1.0f, 1e-6) << i;
        }
    }
    // With waves the two models differ.
    EXPECT_FALSE(samePixels(lumaveilReference(request, causticSettings(2)),
                            lumaveilReference(request, causticSettings(3))));
}

// Time counts frames, so 48 at 24 fps and 96 at 48 fps are both clock 2. With the shutter at 0 the
// frame rate has nothing left to change and the images must match.
TEST(Lumaveil, ShutterZeroCollapsesThePhotonTimes) {
    // The same clock at two frame rates: only the exposure span differs.
    const Image source = causticSource(48, 27);
    for (int m = 2; m <= 3; ++m) {
        SCOPED_TRACE(kModels[m]);
        const Settings frozen = causticSettings(m, {{"lumaveil_shutter", 0}});
        EXPECT_TRUE(samePixels(lumaveilReference(causticRequest(source, 48, 24), frozen),
                               lumaveilReference(causticRequest(source, 96, 48), frozen)));
        // With the default shutter the exposure span depends on the frame rate, so equal clocks no
        // longer give equal images. This shows that the match above comes from the shutter and not
        // from a frame rate that is ignored.
        const Settings open = causticSettings(m);
        EXPECT_FALSE(samePixels(lumaveilReference(causticRequest(source, 48, 24), open),
                                lumaveilReference(causticRequest(source, 96, 48), open)));
    }
}

TEST(Lumaveil, ExposureOverflowIsRefusedByThePhotonModels) {
    // 5e-324 fps at time 0: the clock is 0, the exposure span infinite.
    const Image source = causticSource(48, 27);
    // 5e-324 is the smallest positive double. 0 divided by it is still 0, but a nonzero shutter
    // divided by it overflows to infinity, so the clock passes and only the span can be refused.
    const Request request = causticRequest(source, 0, 5e-324);
    for (int m = 2; m <= 3; ++m)
        expectThrowText<std::invalid_argument>([&] { renderModel(m, request, causticSettings(m)); },
                                               "Optical time overflow");
    // Models 0 and 1 have to render this request, so the overflow check must not move into code
    // that the four models share.
    for (int m = 0; m <= 1; ++m) {
        const Image out = renderModel(m, request, causticSettings(m));
        EXPECT_EQ(out.width, source.width);
        EXPECT_FALSE(samePixels(out, source)) << kModels[m];
    }
    // A shutter of 0 still renders.
    EXPECT_EQ(lumaveilReference(causticRequest(source, 0, 24), causticSettings(2, {{"lumaveil_shutter", 0}})).width,
              48);
}

// ---- Refined footprints ----

TEST(LumaveilRefined, CovarianceRescaleAndRadii) {
    // Neighbours one cell apart on a cell centre.
    const Footprint unit = footprint(1, 0, 0, 1, 2.0);
    EXPECT_EQ(unit.cxx, 0.25 + 4.0);
    EXPECT_EQ(unit.cyy, 0.25 + 4.0);
    EXPECT_EQ(unit.cxy, 0.0);
    EXPECT_EQ(unit.rx, 5);
    // Half differences of 20 cells: Cxx = 100, rescaled by a quarter to exactly 25.
    const Footprint wide = footprint(20, 2, 0, 4, 0.0);
    // The three entries shrink by the same quarter, so the ellipse keeps its shape and direction:
    // Cyy goes from 5 to 1.25 and Cxy from 10 to 2.5. Scaling only the entry that is too large
    // would turn it.
    EXPECT_EQ(wide.cxx, 25.0);
    EXPECT_EQ(wide.cyy, 0.25 * (4.0 + 16.0) * 0.25);
    EXPECT_EQ(wide.cxy, 0.25 * 40.0 * 0.25);
    EXPECT_EQ(wide.rx, 10);
    // 1e150 squares to 1e300, still inside the range of a double, so the rescale has to cope with
    // it. The radius stays at 10 or less, which bounds the cells one photon can touch.
    for (double big : {10.0, 1e3, 1e150}) {
        const Footprint f = footprint(big, -big, big / 3, big, 2.9664);
        EXPECT_TRUE(f.finite);
        EXPECT_LE(f.rx, 10);
        EXPECT_LE(f.ry, 10);
        EXPECT_LE(std::max(f.cxx, f.cyy), 25.0);
    }
    for (double bad : {kNaN, kInf, -kInf}) EXPECT_FALSE(footprint(bad, 0, 0, 1, 1).finite);
    EXPECT_FALSE(footprint(1e200, 1e200, 1e200, 1e200, 1).finite);  // the squares overflow
}

// Builds the landings of an undisturbed surface: photon (r, j) lands exactly on row r - margin,
// column j - margin, one cell from its neighbours. Photons in the margin therefore land outside
// the picture. The column comes first in RayHit.
std::vector<RayHit> lattice(int photonRows, int photonCols, int margin, float weight) {
    std::vector<RayHit> hits(static_cast<std::size_t>(photonRows) * photonCols);
    for (int r = 0; r < photonRows; ++r)
        for (int j = 0; j < photonCols; ++j)
            hits[static_cast<std::size_t>(r) * photonCols + j] = {static_cast<float>(j - margin),
                                                                   static_cast<float>(r - margin), weight};
    return hits;
}

TEST(LumaveilRefined, UniformLatticeGivesTheAverageWeight) {
    // A margin of 8 leaves seven rings outside the picture once the border photons are dropped. At
    // a blur of 2.9664 the deviation is sqrt(0.25 + 8.80) = 3.01 and the radius 7, so the edge
    // cells still get their full share. A wider blur would need a wider margin.
    const int rows = 12, cols = 20, margin = 8;
    for (double sigmaMin : {0.45, 1.5, 2.9664}) {
        const std::vector<RayHit> hits = lattice(rows + 2 * margin, cols + 2 * margin, margin, 0.8f);
        const std::vector<float> grid =
            splatFootprints(hits, rows + 2 * margin, cols + 2 * margin, rows, cols, sigmaMin, {});
        for (float v : grid) ASSERT_NEAR(v, 0.8f, 2e-6) << sigmaMin;
    }
}

// A footprint needs a neighbour on both sides of the photon, which the first and last photon rows
// and columns lack. They serve only as neighbours, whatever they weigh and wherever they land.
TEST(LumaveilRefined, BorderPhotonsNeverSplat) {
    const int rows = 6, cols = 8, margin = 3;
    const int pr = rows + 2 * margin, pc = cols + 2 * margin;
    std::vector<RayHit> hits = lattice(pr, pc, margin, 0.0f);
    // Only the first and last photon rows and columns carry light, and they
    // land in the picture.
    for (int r = 0; r < pr; ++r)
        for (int j = 0; j < pc; ++j)
            if (r == 0 || j == 0 || r == pr - 1 || j == pc - 1) {
                RayHit& h = hits[static_cast<std::size_t>(r) * pc + j];
                // Column 3, row 2 is well inside the 8 x 6 picture, so a border photon that did
                // splat would show. Interior photons keep weight 0 and add nothing themselves.
                h = {3.0f, 2.0f, 1.0f};
            }
    for (float v : splatFootprints(hits, pr, pc, rows, cols, 0.45, {})) EXPECT_EQ(v, 0.0f);
    // Too few photons for any interior one.
    EXPECT_EQ(splatFootprints(std::vector<RayHit>(2 * 5, {1, 1, 1}), 2, 5, rows, cols, 0.45, {}),
              std::vector<float>(rows * cols, 0.0f));
}

TEST(LumaveilRefined, NonFiniteLandingsAreDropped) {
    const int rows = 6, cols = 8, margin = 3;
    const int pr = rows + 2 * margin, pc = cols + 2 * margin;
    const std::vector<RayHit> clean = lattice(pr, pc, margin, 1.0f);
    const std::vector<float> expected = splatFootprints(clean, pr, pc, rows, cols, 0.45, {});
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        std::vector<RayHit> hits = clean;
        // A far-outside photon whose neighbours see it as non-finite.
        hits[static_cast<std::size_t>(1) * pc + 1].column = bad;
        const std::vector<float> grid = splatFootprints(hits, pr, pc, rows, cols, 0.45, {});
        for (float v : grid) EXPECT_TRUE(std::isfinite(v));
        // Exact equality works because the dropped photons lie too far out to reach the picture in
        // the undamaged run either.
        EXPECT_EQ(grid, expected);
    }
}

// ---- Ridge model ----

TEST(LumaveilRidge, WidthsAt1080Rows) {
    const RidgeWidths w = ridgeWidths(9, 0.15, 0.35, 1080);
    EXPECT_NEAR(w.footprint, 1.3 * 9 / 1080, 1e-15);
    EXPECT_NEAR(w.cells, 0.081, 1e-15);
    EXPECT_NEAR(w.ripples, 0.122, 1e-15);
    EXPECT_NEAR(w.glass, 0.098, 1e-15);
    EXPECT_EQ(w.fade, 0.0);
    // Here the footprint is 1.3 x 45 / 20 = 2.925, far wider than the ridges. The cell width then
    // follows the footprint, 1.2 x 2.925 = 3.51, and the fade is complete.
    const RidgeWidths coarse = ridgeWidths(45, 0.15, 0.35, 20);
    EXPECT_EQ(coarse.fade, 1.0);
    EXPECT_EQ(coarse.cells, 1.2 * coarse.footprint);
}

// Scale 45 on 20 rows is the fully faded case of the widths test, so the pattern drops out and the
// three patterns share one formula.
TEST(LumaveilRidge, CoarseFootprintGivesTheUniformClosedForm) {
    const Image source = causticSource(16, 20);
    for (double pattern : {0.0, 1.0, 2.0}) {
        // Strength and shadow are passed as overrides, but warmth is not: 0.4 has to equal the
        // product default, and a change of that default shows up here as a wrong tint.
        const double strength = 1.3, shadow = 0.6, warmth = 0.4;
        const Image out = lumaveilRidge(
            causticRequest(source), causticSettings(0, {{"lumaveil_scale", 45},
                                                        {"lumaveil_pattern", pattern},
                                                        {"lumaveil_strength", strength},
                                                        {"lumaveil_shadow", shadow}}));
        const float w = static_cast<float>(warmth);
        const Tint tint = lumaveilTint(0.65f + 0.35f * w, 0.88f + 0.12f * w, 1.0f - 0.6f * w);
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            const kelvra::Pixel& s = source.pixels[i];
            if (s.a <= 0.0f) continue;
            // With these numbers the source is scaled by 1 - 0.266 x 1.3 x 0.6 = 0.79252 and the
            // tinted light adds 0.408 x 1.3 = 0.5304 of it. Alpha is not in the formula, so
            // half-transparent pixels obey it too.
            const double mult = 1 - 0.266 * strength * shadow, add = 0.408 * strength;
            EXPECT_NEAR(out.pixels[i].r, s.r * mult + add * std::max(s.r, 0.0f) * tint.r, 1e-5);
            EXPECT_NEAR(out.pixels[i].g, s.g * mult + add * std::max(s.g, 0.0f) * tint.g, 1e-5);
            EXPECT_NEAR(out.pixels[i].b, s.b * mult + add * std::max(s.b, 0.0f) * tint.b, 1e-5);
        }
    }
}

TEST(LumaveilRidge, ShadowZeroNeverDarkens) {
    Image source = causticSource(64, 36);
    for (double pattern : {0.0, 1.0, 2.0}) {
        const Image out = lumaveilRidge(causticRequest(source),
                                        causticSettings(0, {{"lumaveil_shadow", 0}, {"lumaveil_pattern", pattern}}));
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            // Transparent pixels are cleared, which would look like darkening.
            if (source.pixels[i].a <= 0.0f) continue;
            EXPECT_GE(out.pixels[i].r, source.pixels[i].r);
            EXPECT_GE(out.pixels[i].g, source.pixels[i].g);
            EXPECT_GE(out.pixels[i].b, source.pixels[i].b);
        }
    }
}

// Mean absolute change of the light along the rows of [y0, y1): a finer
// pattern changes faster from pixel to pixel.
double rowVariation(const Image& out, const Image& source, int y0, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 1; x < out.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * out.width + x;
            sum += std::fabs((out.pixels[i].g - source.pixels[i].g) - (out.pixels[i - 1].g - source.pixels[i - 1].g));
        }
    return sum;
}

TEST(LumaveilRidge, PositiveTiltIsFinerTowardsRowZero) {
    // A flat grey source keeps image detail out of the light, which is scaled by the source
    // colour. Softness and turbulence are 0 so that tilt is the main thing that sets the two bands
    // apart.
    Image source(96, 96, kelvra::Pixel{0.5f, 0.5f, 0.5f, 1.0f});
    for (double pattern : {1.0, 2.0}) {
        const Settings base = causticSettings(0, {{"lumaveil_pattern", pattern}, {"lumaveil_scale", 12},
                                                  {"lumaveil_softness", 0}, {"lumaveil_turbulence", 0}});
        Settings up = base, down = base;
        up.values["lumaveil_tilt"] = 0.8;
        down.values["lumaveil_tilt"] = -0.8;
        const Image a = lumaveilRidge(causticRequest(source), up);
        const Image b = lumaveilRidge(causticRequest(source), down);
        // Compares the first 24 rows with the last 24 of 96. The opposite tilt must reverse the
        // order, which rules out a pattern that is finer at one end anyway.
        EXPECT_GT(rowVariation(a, source, 0, 24), rowVariation(a, source, 72, 96)) << pattern;
        EXPECT_LT(rowVariation(b, source, 0, 24), rowVariation(b, source, 72, 96)) << pattern;
    }
}

// ---- Settings outside the ranges, cancellation, pinned frames ----

TEST(Lumaveil, DirectCallsGiveAnImageOrADocumentedException) {
    const Image source = causticSource(24, 14);
    const Request request = causticRequest(source);
    const std::vector<std::string> documented = {
        "Caustic photon grid exceeds supported geometry", "Invalid caustic working-grid spacing",
        "Optical time overflow", "Optical scratch exceeds the 1 GiB per-render limit"};
    // Either outcome passes: an image of the source's size, or an exception whose whole message is
    // in the list. A new refusal text in the models has to be added there.
    auto check = [&](int m, const Settings& settings, const std::string& what) {
        SCOPED_TRACE(std::string(kModels[m]) + ": " + what);
        try {
            const Image out = renderModel(m, request, settings);
            EXPECT_EQ(out.width, source.width);
            EXPECT_EQ(out.height, source.height);
        } catch (const std::exception& e) {
            EXPECT_NE(std::find(documented.begin(), documented.end(), std::string(e.what())), documented.end())
                << e.what();
        }
    };
    const Spec& lumaveil = spec(Lumaveil);
    for (int m = 0; m < 4; ++m) {
        for (double tilt : {50.0, -50.0}) check(m, causticSettings(m, {{"lumaveil_tilt", tilt}}), "tilt");
        // Model 1 is left out because it clamps its margins instead of refusing, and would trace
        // about 2814 x 2824 photons for this small frame. RefinedHugeDepthStaysWithinItsMargins
        // checks that case on the grid alone.
        if (m != 1) check(m, causticSettings(m, {{"lumaveil_depth", 1e6}}), "depth 1e6");
        for (const ParamDef& def : lumaveil.params) {
            // Keeps only names that begin with the prefix, so `algorithm` stays as causticSettings
            // set it and the model under test does not change.
            if (def.name.rfind("lumaveil_", 0) != 0) continue;
            for (double bad : {kNaN, kInf, -kInf, 1e300, -1e300}) {
                if (m == 1 && def.name == "lumaveil_depth" && std::fabs(bad) == 1e300) continue;
                check(m, causticSettings(m, {{def.name, bad}}), def.name + " " + std::to_string(bad));
            }
        }
    }
}

TEST(Lumaveil, RefinedHugeDepthStaysWithinItsMargins) {
    // 1400 margin cells a side: a bounded, if large, photon grid.
    const RefinedGrid g = refinedGrid(14, 24.0 / 14.0, 1e6, 0.35);
    EXPECT_EQ(g.marginRows, 1400);
    EXPECT_EQ(g.marginCols, 1400);
}

// A first run counts the polls without cancelling; later runs cancel from poll n on. This relies
// on a render polling equally often each time and from one thread, since the counters are plain
// ints.
TEST(Lumaveil, CancelSweepAlwaysThrowsCancelled) {
    const Image source = causticSource(20, 12);
    for (int m = 0; m < 4; ++m) {
        SCOPED_TRACE(kModels[m]);
        int polls = 0;
        Request counting = causticRequest(source);
        counting.cancel = [&polls] {
            ++polls;
            return false;
        };
        renderModel(m, counting, causticSettings(m));
        ASSERT_GT(polls, 3);
        // Thins the sweep for models that poll often: 400 polls give a step of 10 and 40 renders.
        // The lower bound of 1 keeps the loop moving when there are fewer than 40 polls.
        const int step = std::max(1, polls / 40);
        for (int n = 1; n <= polls; n += step) {
            int calls = 0;
            Request request = causticRequest(source);
            // Once reached, the answer stays true, so a model that polls again while unwinding
            // sees the same state.
            request.cancel = [&calls, n] { return ++calls >= n; };
            EXPECT_THROW(renderModel(m, request, causticSettings(m)), Cancelled) << "from poll " << n;
        }
    }
}

// Rows are models, columns patterns 0 to 2. The hashes cover exact pixels, so a reordered sum can
// change them, and so can an edit to causticSource or to a default setting. Update them only when
// the picture is meant to change.
TEST(Lumaveil, PinnedFrames) {
    const Image source = causticSource(48, 27);
    // Reference and Production agree on a frame this small at render scale 1.
    const std::uint64_t expected[4][3] = {
        {3856861222019953482ull, 17509557533848455205ull, 2622850011692725585ull},
        {1260939368622483327ull, 9784475745480855641ull, 12827335899548246185ull},
        {8676782228528362959ull, 7256465305197539600ull, 16757288073476232978ull},
        {8676782228528362959ull, 7256465305197539600ull, 16757288073476232978ull},
    };
    for (int m = 0; m < 4; ++m)
        for (int pattern = 0; pattern < 3; ++pattern) {
            const Image out = renderModel(m, causticRequest(source), causticSettings(m, {{"lumaveil_pattern", pattern}}));
            EXPECT_EQ(frameHash(out), expected[m][pattern]) << kModels[m] << " pattern " << pattern;
        }
}

}  // namespace
}  // namespace orvanta::optical
