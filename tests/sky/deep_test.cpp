/*
 * Tests the deep star cells: a galactic grid of 180 by 360 equal-area cells whose stars are
 * generated in quarter-magnitude shells beyond magnitude 11 and kept in a shared cache. The tests
 * climb from the cell geometry and density bounds to shell levels and selection, then to star
 * counts and cell growth, and last to the cache behind deepStars. Expected values are mostly
 * rebuilt here from the formulas and compared with the product's results. A Shot carries settings,
 * camera and scene together, and has to be rebuilt after its settings change. The cache outlives a
 * single Shot, so the cache tests depend on the order in which they render.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/toolkit.hpp"
#include "orvanta/types.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/deep.hpp"
#include "products/sky/driver.hpp"
#include "products/sky/field.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/models.hpp"
#include "products/sky/scene.hpp"
#include "sky_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::sameSource;
using testing::sameSources;
using testing::settingsFor;
using testing::SkyShot;

constexpr double kTwoPi = 6.283185307179586;

// One lens-depth frame and its scene with the model's extras.
struct Shot : SkyShot {
    // Has to run again after a change to settings, since the camera and scene still hold the old
    // values until then. The extras come second because they work on the scene that place()
    // leaves.
    void rebuild() {
        place();
        skyMeasuredExtras(settings, camera, scene);
    }
    // The same margin goes to deepStars and, in the tests, to deepSelection, so that both choose
    // their cells with one reach.
    double margin() const {
        const SkyFieldGrid grid = skyFieldGrid(request, camera, scene);
        return measuredDeepMargin(measuredFrame(request, settings, camera, grid, 0.0));
    }
    // Besides returning the stars, this call fills or replaces the shared cache, which several
    // tests below use for its side effect alone.
    std::vector<MeasuredSource> deep() const { return deepStars(request, settings, scene, camera, margin()); }
};

Shot shot(int width, int height, const std::map<std::string, double>& overrides) {
    Shot s;
    s.source = std::make_shared<Image>(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    // Lens depth on unless the test sets it itself.
    std::map<std::string, double> values = overrides;
    // emplace leaves a key that is already present untouched, so a test's own lens depth wins over
    // this default.
    values.emplace("vespira_lens_depth", 1.0);
    // Algorithm 2 is the measured model, the one for which skyMeasuredExtras raises the magnitude
    // limit. The settings and the source have to be in place before rebuild().
    s.settings = settingsFor(2, values);
    s.rebuild();
    return s;
}

// Compares exactly, without a tolerance: a grown cell has to repeat a fresh one bit for bit. The
// sizes are compared first so that the loop can index both source lists.
bool sameCells(const DeepCell& a, const DeepCell& b) {
    if (a.level != b.level || a.counts != b.counts || a.sources.size() != b.sources.size()) return false;
    for (std::size_t i = 0; i < a.sources.size(); ++i) {
        if (!sameSource(a.sources[i].source, b.sources[i].source) || a.sources[i].count != b.sources[i].count ||
            a.sources[i].density != b.sources[i].density) {
            return false;
        }
    }
    return true;
}

// z is the sine of galactic latitude and l the galactic longitude in radians. Steps of equal
// height in z cut the sphere into bands of equal area.
struct Bounds {
    double z0, z1, l0, l1;
};

// Splits k into band n and column c, as k = 360 n + c. For k = 32400, n is 90 and c is 0, which
// gives z from 0 to 0.0111 and l from 0 to 0.01745, one degree.
Bounds boundsOf(std::uint32_t k) {
    const double n = static_cast<double>(k / 360);
    const double c = static_cast<double>(k % 360);
    return Bounds{(2.0 * n) / 180.0 - 1.0, (2.0 * n + 2.0) / 180.0 - 1.0, c * kTwoPi / 360.0,
                  (c + 1.0) * kTwoPi / 360.0};
}

// The cell holding galactic longitude l (radians) and sin(latitude) z.
std::uint32_t cellAt(double l, double z) {
    // The floor folds negative longitudes into one turn: -0.43 becomes 5.853, which is column 335.
    // With z = 0 the band is 90, so the cell is 32735. The two minimums keep z = 1 and a longitude
    // rounded up to a full turn inside the last band and column.
    const double wrapped = l - kTwoPi * std::floor(l / kTwoPi);
    const int c = std::min(359, static_cast<int>(wrapped / kTwoPi * 360.0));
    const int n = std::min(179, static_cast<int>((z + 1.0) * 90.0));
    return static_cast<std::uint32_t>(n * 360 + c);
}

// ------------------------------------------------------------ the grid

TEST(DeepCells, ShapesHoldTheirCells) {
    const std::vector<DeepCellShape>& shapes = deepCellShapes();
    ASSERT_EQ(shapes.size(), 64800u);
    // The same address twice means the table is handed out by reference and not built again for
    // each call.
    EXPECT_EQ(&shapes, &deepCellShapes());
    // The stride 37 shares no factor with 360, so the samples wander through the columns as well
    // as the bands.
    for (std::uint32_t k = 0; k < 64800; k += 37) {
        const DeepCellShape& s = shapes[k];
        EXPECT_NEAR(std::sqrt(skyDot(s.centre, s.centre)), 1.0, 1e-12) << k;
        EXPECT_GT(s.radius, 0.001) << k;
        // The widest are the wedges at the poles.
        EXPECT_LT(s.radius, 0.11) << k;
        const Bounds b = boundsOf(k);
        EXPECT_NEAR((b.l1 - b.l0) * (b.z1 - b.z0), 4.0 * 3.141592653589793 / 64800.0, 1e-15) << k;
        // Points spread over the cell lie within the radius of its centre.
        for (int i = 0; i <= 4; ++i) {
            for (int j = 0; j <= 4; ++j) {
                const double l = b.l0 + (b.l1 - b.l0) * i / 4.0;
                const double z = b.z0 + (b.z1 - b.z0) * j / 4.0;
                // At the poles 1 - z * z can round to just below zero, which would make the square
                // root NaN.
                const double r = std::sqrt(std::max(1.0 - z * z, 0.0));
                // Galactic axes: y points to the pole, z to longitude 0 on the plane and x to
                // longitude 90 degrees.
                const SkyVec q{r * std::sin(l), z, r * std::cos(l)};
                // The minimum holds a dot product that rounds above 1 within the domain of acos.
                EXPECT_LE(std::acos(std::min(skyDot(q, s.centre), 1.0)), s.radius) << k;
            }
        }
    }
    // Band 90 starts on the plane; column 0 starts at longitude 0 (+z).
    EXPECT_NEAR(shapes[90 * 360].centre.z, 1.0, 1e-4);
}

TEST(DeepCells, DensityBoundsEncloseTheCell) {
    // The arguments are latitude, then longitude measured from the bulge. Flipping both signs
    // leaves the density unchanged.
    EXPECT_EQ(deepDensity(0.2, 0.1), deepDensity(-0.2, -0.1));
    // The peak is the bulge centre on the plane.
    EXPECT_GT(deepDensity(0.0, 0.0), deepDensity(0.0, 1.0));
    EXPECT_GT(deepDensity(0.0, 1.0), deepDensity(1.0, 1.0));
    EXPECT_NEAR(deepDensity(1.5707963267948966, 3.141592653589793), 0.023825590283217866, 1e-3);

    double total = 0.0;
    for (std::uint32_t k = 0; k < 64800; ++k) {
        const Bounds b = boundsOf(k);
        const DeepCellShape& s = deepCellShapes()[k];
        // The bulge lies at galactic longitude -0.43, so adding 0.43 measures from it, and
        // remainder folds the result into -pi to pi. Density times cell area, summed over the
        // sphere, gives the integral tested at the end.
        total += deepDensity(std::asin(s.centre.y), std::remainder(std::atan2(s.centre.x, s.centre.z) + 0.43, kTwoPi)) *
                 (b.l1 - b.l0) * (b.z1 - b.z0);
        // The sum above needs all 64800 cells, so the skip comes after it. Only the dearer bound
        // checks are limited to one cell in 53.
        if (k % 53 != 0) continue;
        const double lo = deepCellDensityMin(k);
        const double hi = deepCellDensityMax(k);
        EXPECT_LE(lo, hi) << k;
        // Four steps each way include the edges and corners of the cell, where a density that
        // rises across it takes its extremes. The factor of 1e-12 allows for rounding alone.
        for (int i = 0; i <= 3; ++i) {
            for (int j = 0; j <= 3; ++j) {
                const double l = b.l0 + (b.l1 - b.l0) * i / 3.0;
                const double z = b.z0 + (b.z1 - b.z0) * j / 3.0;
                const double d = deepDensity(std::asin(z), std::remainder(l + 0.43, kTwoPi));
                EXPECT_LE(lo, d * (1.0 + 1e-12)) << k;
                EXPECT_LE(d, hi * (1.0 + 1e-12)) << k;
            }
        }
    }
    // A share of all stars per steradian: it integrates to about 1 (the
    // disk's normalisation is that of a flat sky).
    EXPECT_NEAR(total, 1.0, 0.05);
}

TEST(DeepCells, LevelsFollowTheCrowdingAndTheLimit) {
    const Shot sh = shot(192, 108, {{"vespira_fov", 27.5}});
    ASSERT_GT(sh.scene.magLimit, 12.6);
    ASSERT_LT(sh.scene.magLimit, 12.7);
    // These are the two extremes of crowding: the bulge on the plane, and a cell in the last band
    // beside the galactic pole.
    const std::uint32_t centre = cellAt(-0.43, 0.0);
    const std::uint32_t pole = cellAt(1.0, 0.999);
    for (std::uint32_t k : {centre, pole, 1234u, 40000u}) {
        // The cell's smallest density is used, so the level is deep enough for its least crowded
        // part. Denser parts of the same cell reach their crowding limit sooner.
        const double mc = crowdingMagnitude(sh.scene.psfDensity, deepCellDensityMin(k), sh.scene.densityScale);
        // Shells are a quarter magnitude wide and start at 11. With a limit of 12.64 and no
        // crowding, 1.64 * 4 = 6.56 rounds up to 7 shells. Taking off 1e-9 stops a limit that lies
        // on a shell edge from rounding up into one more shell.
        const double x = (std::min(mc, sh.scene.magLimit) - 11.0) * 4.0 - 1e-9;
        // 22 shells of 0.25 end at magnitude 16.5. The test for x <= 0 also covers limits at or
        // above the brightness where the shells begin.
        const int expected = x <= 0.0 ? 0 : std::min(22, static_cast<int>(std::ceil(x)));
        EXPECT_EQ(deepCellLevel(sh.scene, k), expected) << k;
    }
    // Fewer shells toward the galactic centre than away from it.
    EXPECT_LT(deepCellLevel(sh.scene, centre), deepCellLevel(sh.scene, pole));
    EXPECT_GT(deepCellLevel(sh.scene, pole), 0);

    // No lens depth: no shells.
    SkyScene flat = sh.scene;
    flat.magLimit = 11.0;
    EXPECT_EQ(deepCellLevel(flat, pole), 0);

    // Beyond the law's range there is no crowding: the limit alone decides.
    SkyScene sparse = sh.scene;
    sparse.psfDensity = 1e300;
    EXPECT_EQ(deepCellLevel(sparse, centre), static_cast<int>(std::ceil((sh.scene.magLimit - 11.0) * 4.0 - 1e-9)));
    sparse.magLimit = 16.5;
    EXPECT_EQ(deepCellLevel(sparse, centre), 22);
    // Neither NaN nor infinity reaches the integer conversion.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SkyScene odd = sh.scene;
    // A NaN in the point-spread density or the limit has to end as level 0. An infinite limit
    // without crowding stops at 22 shells, while an infinite density scale means total crowding
    // and again gives 0.
    odd.psfDensity = nan;
    EXPECT_EQ(deepCellLevel(odd, centre), 0);
    odd = sh.scene;
    odd.magLimit = nan;
    EXPECT_EQ(deepCellLevel(odd, centre), 0);
    odd = sparse;
    odd.magLimit = inf;
    EXPECT_EQ(deepCellLevel(odd, centre), 22);
    odd = sh.scene;
    odd.densityScale = inf;
    EXPECT_EQ(deepCellLevel(odd, centre), 0);
}

TEST(DeepCells, SelectionTakesTheCellsInViewInOrder) {
    const Shot sh = shot(192, 108, {{"vespira_fov", 20.0}});
    const double margin = sh.margin();
    const auto selected = deepSelection(sh.scene, sh.camera, margin);
    ASSERT_GT(selected.size(), 50u);
    const SkyVec fg = skyGalactic(sh.scene, sh.camera.forward);
    // Angle from the view axis to a frame corner, widened by the margin. At a field of 20 degrees
    // tanHalf is 0.1763; times 2.04 for a 16:9 frame that is 0.360, or 19.8 degrees.
    const double reach = std::atan(std::hypot(1.0, sh.camera.aspect) * sh.camera.tanHalf) + margin;
    std::set<std::uint32_t> inView;
    for (std::uint32_t k = 0; k < 64800; ++k) {
        const DeepCellShape& s = deepCellShapes()[k];
        // A cell is in view when its bounding circle meets the circle of the reach. Cosines fall
        // as angles grow, so comparing them avoids an acos for each cell.
        if (std::cos(s.radius + reach) <= skyDot(s.centre, fg) && deepCellLevel(sh.scene, k) > 0) inView.insert(k);
    }
    // Equal sizes, membership in the set and strictly rising indices together prove the selection
    // is exactly this set, without duplicates.
    ASSERT_EQ(selected.size(), inView.size());
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        EXPECT_TRUE(inView.count(selected[i].first)) << selected[i].first;
        EXPECT_EQ(selected[i].second, deepCellLevel(sh.scene, selected[i].first));
        // The first entry has no predecessor, and cell 0 would fail a comparison with the initial
        // value of last.
        if (i > 0) {
            EXPECT_GT(selected[i].first, last);
        }
        last = selected[i].first;
    }
    // A margin reaching round the sphere selects every cell with a level.
    std::size_t all = 0;
    for (std::uint32_t k = 0; k < 64800; ++k) all += deepCellLevel(sh.scene, k) > 0 ? 1 : 0;
    // 3.2 radians is more than pi, so no cell centre lies beyond the reach, wherever the camera
    // points.
    EXPECT_EQ(deepSelection(sh.scene, sh.camera, 3.2).size(), all);
}

// ------------------------------------------------------------ shells

TEST(DeepPoisson, CountsHaveTheMeanOfTheShell) {
    // A mean that is zero, negative or NaN gives no stars, so callers need not filter such means
    // out.
    EXPECT_EQ(deepPoissonCount(5, 0.0), 0u);
    EXPECT_EQ(deepPoissonCount(5, -3.0), 0u);
    EXPECT_EQ(deepPoissonCount(5, std::numeric_limits<double>::quiet_NaN()), 0u);
    // The product method, by hand.
    const std::uint32_t h = 0xabcdef01u;
    // Uniform factors are multiplied until the product is no longer above exp(-6.5), about 0.0015.
    // The factor that crosses the threshold is not an event, hence the count is factors - 1.
    const double mu = 6.5;
    double q = 1.0;
    std::uint32_t factors = 0;
    do {
        // The top 24 bits of the hash divided by 2^24 give a value from 0 up to, but not
        // including, 1. The step of 7919 gives each factor its own hash input.
        q *= static_cast<double>(hash32(h + 101u + 7919u * factors) >> 8) / 16777216.0;
        ++factors;
    } while (q > std::exp(-mu));
    EXPECT_EQ(deepPoissonCount(h, mu), factors - 1);
    // The normal approximation from 40 up, by hand.
    const double big = 250.0;
    // Two uniforms feed the Box-Muller transform. u1 can be exactly 0, so it is floored at 1e-12
    // before the logarithm. The normal value is then scaled by sqrt(250), about 15.8.
    const double u1 = static_cast<double>(hash32(h + 103u) >> 8) / 16777216.0;
    const double u2 = static_cast<double>(hash32(h + 107u) >> 8) / 16777216.0;
    const double n = std::round(big + std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) * std::cos(kTwoPi * u2) *
                                          std::sqrt(big));
    EXPECT_EQ(deepPoissonCount(h, big), static_cast<std::uint32_t>(std::max(n, 0.0)));

    // 39.5 and 40 lie on either side of the switch from the product method to the normal
    // approximation, so a jump between the two would show here.
    for (double m : {0.3, 4.0, 39.5, 40.0, 300.0}) {
        double sum = 0.0;
        double squares = 0.0;
        const int trials = 20000;
        for (int i = 0; i < trials; ++i) {
            const double c = deepPoissonCount(hash32(static_cast<std::uint32_t>(i) * 77u + 3u), m);
            sum += c;
            squares += c * c;
        }
        const double mean = sum / trials;
        // The tolerance is five standard errors of the mean; for m = 4 that is 5 * sqrt(4 / 20000)
        // = 0.07. The hash inputs are fixed, so a run repeats exactly.
        EXPECT_NEAR(mean, m, 5.0 * std::sqrt(m / trials)) << m;
        // A Poisson variable has a variance equal to its mean, which a count that only averaged
        // correctly would miss.
        EXPECT_NEAR(squares / trials - mean * mean, m, 0.1 * m + 0.05) << m;
    }
}

TEST(DeepGrowth, GrownCellEqualsOneGeneratedAtOnce) {
    const Shot sh = shot(192, 108, {{"vespira_fov", 8.0}, {"vespira_density", 2.0}});
    const std::uint32_t cell = cellAt(2.0, 0.6);
    // Without nine levels here, the growth from 5 to 9 shells below would go beyond what this
    // scene asks of the cell.
    ASSERT_GE(deepCellLevel(sh.scene, cell), 9);
    const auto at5 = growDeepCell(sh.scene, 0.55, 1.0, nullptr, cell, 5);
    // Grows from the five shells already made, where the next call starts from nothing. Their
    // equality is what lets a cached cell be deepened in place of being generated again.
    const auto grown = growDeepCell(sh.scene, 0.55, 1.0, at5.get(), cell, 9);
    const auto fresh = growDeepCell(sh.scene, 0.55, 1.0, nullptr, cell, 9);
    EXPECT_EQ(at5->level, 5);
    EXPECT_EQ(fresh->level, 9);
    ASSERT_GT(fresh->sources.size(), at5->sources.size());
    ASSERT_GT(at5->sources.size(), 0u);
    EXPECT_TRUE(sameCells(*grown, *fresh));
    // The shallow cell is the first shells of the deep one.
    for (int j = 0; j < 5; ++j) EXPECT_EQ(at5->counts[j], fresh->counts[j]) << j;
    // counts is cumulative, and entries for shells that were not generated stay 0 instead of
    // repeating the last total.
    for (int j = 5; j < 22; ++j) EXPECT_EQ(at5->counts[j], 0) << j;
    for (int j = 9; j < 22; ++j) EXPECT_EQ(fresh->counts[j], 0) << j;
    // Asking for less keeps what is there.
    EXPECT_TRUE(sameCells(*growDeepCell(sh.scene, 0.55, 1.0, fresh.get(), cell, 4), *fresh));

    // Each star lies within its shell's counts, its cell and the density bound.
    const double dMax = deepCellDensityMax(cell);
    // Follows the cumulative counts: with counts 3, 3, 5 the stars 0 to 2 belong to shell 0, and
    // star 3 moves on past the empty shell 1 to shell 2.
    int shell = 0;
    for (std::size_t i = 0; i < fresh->sources.size(); ++i) {
        while (static_cast<std::int32_t>(i) >= fresh->counts[shell]) ++shell;
        const DeepSource& s = fresh->sources[i];
        EXPECT_GE(s.count, starCount(11.0 + 0.25 * shell)) << i;
        EXPECT_LE(s.count, starCount(11.0 + 0.25 * (shell + 1))) << i;
        EXPECT_LE(s.density, dMax) << i;
        EXPECT_NEAR(s.source.flux, std::pow(10.0, -0.4 * starCountMagnitude(s.count)), 1e-15);
        // Projecting on the longitude axis and the pole turns the star's direction back into
        // galactic x and y; z is shared by both frames. The star has to land in the cell that
        // generated it.
        EXPECT_EQ(cellAt(std::atan2(skyDot(s.source.direction, sh.scene.longitudeAxis), s.source.direction.z),
                         skyDot(s.source.direction, sh.scene.pole)),
                  cell)
            << i;
    }
    // The seed changes every star.
    SkyScene other = sh.scene;
    other.seed += 1;
    const auto reseeded = growDeepCell(other, 0.55, 1.0, nullptr, cell, 9);
    ASSERT_FALSE(reseeded->sources.empty());
    EXPECT_NE(reseeded->sources[0].source.hash, fresh->sources[0].source.hash);
}

TEST(DeepGrowth, ShellCountsFollowTheLawOnAverage) {
    // Over a patch of cells, the stars of a shell before thinning average the
    // law's count times the largest density and the cell's area.
    const Shot sh = shot(192, 108, {{"vespira_fov", 8.0}, {"vespira_dust", 0.0}, {"vespira_milky_way", 0.0}});
    double expected = 0.0;
    double found = 0.0;
    // High latitudes, where few disk stars meet the clouds' thinning.
    for (std::uint32_t cell = 61200; cell < 61400; ++cell) {
        const auto c = growDeepCell(sh.scene, 0.55, 1.0, nullptr, cell, 4);
        // The difference of two cumulative counts isolates the fourth shell, from magnitude 11.75
        // to 12, which is why growing to level 4 is enough.
        found += c->counts[3] - c->counts[2];
        // Kept after the local thinning: the density at the cell's centre.
        const DeepCellShape& s = deepCellShapes()[cell];
        const double d = deepDensity(std::asin(s.centre.y), std::remainder(std::atan2(s.centre.x, s.centre.z) + 0.43, kTwoPi));
        expected += sh.scene.densityScale * (starCount(12.0) - starCount(11.75)) * d * 4.0 * 3.141592653589793 / 64800.0;
    }
    // At 400 expected stars the random spread is about 20, or 5 percent, small enough for the
    // limits below. The range is wider on the low side because thinning can only remove stars.
    ASSERT_GT(expected, 400.0);
    EXPECT_GT(found, 0.85 * expected);
    EXPECT_LT(found, 1.1 * expected);
}

// ------------------------------------------------------------ the cache

TEST(DeepStars, WideFieldsLeaveTheCacheAlone) {
    testing::SlotBudget serial(0);
    // Fill the cache at a narrow field first.
    const Shot narrow = shot(96, 54, {{"vespira_fov", 30.0}, {"vespira_density", 0.3}});
    narrow.deep();
    const DeepCacheState before = deepCacheState();
    // If nothing had been cached, the comparisons below would pass without proving anything.
    ASSERT_FALSE(before.cells.empty());
    for (double fov : {55.0, 80.0}) {
        // The changed seed makes a different cache key, so a wide render that touched the cache
        // would be visible in its key as well as its cells.
        Shot wide = shot(96, 54, {{"vespira_fov", fov}, {"vespira_density", 0.3}, {"vespira_seed", 999}});
        EXPECT_EQ(wide.scene.magLimit, 11.0);
        EXPECT_EQ(wide.scene.densityScale, 0.0);
        measuredCpuRender(wide.request, wide.settings, wide.camera, wide.scene, 0.0, 1.0, false);
        const DeepCacheState after = deepCacheState();
        EXPECT_EQ(after.cells, before.cells) << fov;
        EXPECT_EQ(after.bytes, before.bytes) << fov;
        EXPECT_TRUE(sameMeasuredKey(after.key, before.key)) << fov;
    }
}

TEST(DeepStars, KeyChangeEmptiesTheCacheAndBytesAreCounted) {
    testing::SlotBudget serial(0);
    const Shot a = shot(96, 54, {{"vespira_fov", 30.0}, {"vespira_density", 0.3}, {"vespira_seed", 11}});
    a.deep();
    const DeepCacheState first = deepCacheState();
    ASSERT_FALSE(first.cells.empty());
    EXPECT_TRUE(sameMeasuredKey(first.key, measuredKey(a.settings)));

    // Another camera, a different seed: only the new render's cells remain.
    Shot b = shot(96, 54, {{"vespira_fov", 30.0}, {"vespira_density", 0.3}, {"vespira_seed", 12}, {"vespira_yaw", 120.0}});
    b.deep();
    const DeepCacheState second = deepCacheState();
    EXPECT_TRUE(sameMeasuredKey(second.key, measuredKey(b.settings)));
    const auto selected = deepSelection(b.scene, b.camera, b.margin());
    ASSERT_EQ(second.cells.size(), selected.size());
    std::set<std::uint32_t> expected;
    for (const auto& [cell, level] : selected) expected.insert(cell);
    std::uint64_t bytes = 0;
    for (const auto& [cell, level] : second.cells) {
        EXPECT_TRUE(expected.count(cell)) << cell;
        // Bytes are counted by capacity, not size, at 80 per star. Each cell is therefore grown
        // again to its cached level to obtain the capacity to expect.
        bytes += 80u * growDeepCell(b.scene, 0.55, 1.0, nullptr, cell, level)->sources.capacity();
    }
    EXPECT_EQ(second.bytes, bytes);
    // Every one of the eight key settings counts.
    for (const char* name : {"vespira_density", "vespira_seed", "vespira_milky_width", "vespira_milky_rotation",
                             "vespira_dust", "vespira_dust_filaments", "vespira_color", "vespira_warmth"}) {
        Shot c = b;
        // A zero cannot be changed by scaling, so it becomes 1; other values drop by a quarter,
        // the seed from 12 to 9.
        c.settings.values[name] = c.settings.values[name] == 0.0 ? 1.0 : c.settings.values[name] * 0.75;
        // Looking away from b's yaw of 120 makes the cell count telling: if the setting were left
        // out of the key, b's cells would remain and add to the total.
        c.settings.values["vespira_yaw"] = -100.0;
        c.rebuild();
        c.deep();
        const DeepCacheState changed = deepCacheState();
        EXPECT_EQ(changed.cells.size(), deepSelection(c.scene, c.camera, c.margin()).size()) << name;
        // Puts b's key and cells back, so that each name starts from the same cache.
        b.deep();
    }
}

TEST(DeepStars, OutputDoesNotDependOnTheCache) {
    testing::SlotBudget serial(0);
    const std::map<std::string, double> base = {{"vespira_density", 0.3}, {"vespira_seed", 404}};
    auto with = [&](std::map<std::string, double> more) {
        for (const auto& [k, v] : base) more[k] = v;
        return shot(96, 54, more);
    };
    const Shot view = with({{"vespira_fov", 15.0}, {"vespira_yaw", 10.0}});
    const Shot panned = with({{"vespira_fov", 15.0}, {"vespira_yaw", 14.0}});
    const Shot wider = with({{"vespira_fov", 30.0}, {"vespira_yaw", 10.0}});
    // Only this shot differs in a key setting, the warmth. Rendering it replaces the cached cells,
    // so the next render of any other shot starts cold.
    const Shot flipped = with({{"vespira_fov", 15.0}, {"vespira_warmth", 0.1}});

    flipped.deep();
    const std::vector<MeasuredSource> cold = view.deep();
    ASSERT_GT(cold.size(), 100u);
    const std::size_t coldCells = deepCacheState().cells.size();
    // This time the cells come from the cache, and the stars have to match the cold run exactly.
    EXPECT_TRUE(sameSources(view.deep(), cold));

    // Panning adds the new cells only.
    const std::vector<MeasuredSource> pannedWarm = panned.deep();
    const DeepCacheState afterPan = deepCacheState();
    // The panned view overlaps the first. More cells than before show that new ones were added
    // under the same key; fewer than the two totals together show that the overlap was reused.
    EXPECT_GT(afterPan.cells.size(), coldCells);
    EXPECT_LT(afterPan.cells.size(), coldCells + deepSelection(panned.scene, panned.camera, panned.margin()).size());
    flipped.deep();
    EXPECT_TRUE(sameSources(panned.deep(), pannedWarm));

    // A wider field caches shallower cells; the narrower field then deepens them.
    flipped.deep();
    // At 30 degrees the limit is about magnitude 12.4, at 15 degrees about 14.0. Cells cached by
    // the wide view can therefore lack shells that the narrow view needs and have to grow.
    wider.deep();
    EXPECT_TRUE(sameSources(view.deep(), cold));
    // The stars of every cell keep their order whatever the cell's depth.
    const std::vector<MeasuredSource> wide = wider.deep();
    std::set<std::uint32_t> hashes;
    // Stars are matched between the two fields by hash. One shared star is enough here, as the
    // fields differ in both extent and depth.
    for (const MeasuredSource& s : cold) hashes.insert(s.hash);
    std::size_t shared = 0;
    for (const MeasuredSource& s : wide) shared += hashes.count(s.hash);
    EXPECT_GT(shared, 0u);
}

TEST(DeepStars, StarsAreWithinTheLimitAndTheCrowding) {
    testing::SlotBudget serial(0);
    const Shot sh = shot(96, 54, {{"vespira_fov", 12.0}, {"vespira_density", 0.5}, {"vespira_seed", 77}});
    const std::vector<MeasuredSource> stars = sh.deep();
    ASSERT_GT(stars.size(), 100u);
    // Flux is 10^(-0.4 m), so the faintest star allowed has the smallest flux, and magnitude 11,
    // where the shells begin, sets the largest.
    const double faintest = std::pow(10.0, -0.4 * sh.scene.magLimit);
    for (const MeasuredSource& s : stars) {
        EXPECT_GE(s.flux, faintest * (1.0 - 1e-9));
        EXPECT_LE(s.flux, std::pow(10.0, -0.4 * 11.0) * (1.0 + 1e-9));
        EXPECT_GE(s.twinkleWeight, 0.35);
    }
    // Cancelled at its polls, it inserts nothing.
    const DeepCacheState before = deepCacheState();
    Shot other = shot(96, 54, {{"vespira_fov", 12.0}, {"vespira_density", 0.5}, {"vespira_seed", 77}, {"vespira_yaw", 90.0}});
    int n = 0;
    // Cancels at the first poll. Turning to a yaw of 90 beforehand asks for cells the cache does
    // not hold, so anything inserted early would alter the cell list.
    other.request.cancel = [&n] { return ++n >= 1; };
    EXPECT_THROW(other.deep(), Cancelled);
    EXPECT_EQ(deepCacheState().cells, before.cells);
    // Starting the counter again lets the first poll pass and cancels at the second, which tests a
    // stop further into the work.
    n = 0;
    other.request.cancel = [&n] { return ++n >= 2; };
    EXPECT_THROW(other.deep(), Cancelled);
    EXPECT_EQ(deepCacheState().cells, before.cells);
}

}  // namespace
}  // namespace orvanta
