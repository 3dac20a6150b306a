/*
 * Checks the measured star model stage by stage, from candidate draws to the finished frame. A
 * candidate index gives a hash, the hash gives position, magnitude and colour, kept candidates
 * form a cached population, and splatSource turns each source into a core and wings for the image
 * or the field. Many expected values repeat the model's arithmetic and are compared exactly, so
 * changing the order of operations can fail a test. Shot holds the camera, scene and grid
 * together; its rebuild must follow a change to the request or settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/toolkit.hpp"
#include "orvanta/types.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/driver.hpp"
#include "products/sky/field.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/models.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"
#include "sky_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::samePixels;
using testing::sameSource;
using testing::sameSplats;
using testing::settingsFor;
using testing::SkyShot;

// One "Photographic sky 1.0" frame, its scene with the model's extras, and
// the field grid the driver would build for it.
struct Shot : SkyShot {
    // Derived from the camera and scene, and passed on to frame(). It goes stale when the request
    // or settings change, until rebuild() runs.
    SkyFieldGrid grid;

    void rebuild() {
        // The order is fixed: place() comes first, skyMeasuredExtras then adjusts the camera and
        // scene for this model, and the grid is computed from the adjusted values.
        place();
        skyMeasuredExtras(settings, camera, scene);
        grid = skyFieldGrid(request, camera, scene);
    }
    MeasuredFrame frame(double seconds = 0.0) const {
        return measuredFrame(request, settings, camera, grid, seconds);
    }
    Image render(double seconds = 0.0) const {
        // The last argument chooses the sky layer when true; false gives the composite over the
        // source.
        return measuredCpuRender(request, settings, camera, scene, seconds, 1.0, false);
    }
};

Shot shot(int width, int height, const std::map<std::string, double>& overrides = {}) {
    Shot s;
    // The image is held through a shared pointer, so returning or copying a Shot leaves the pixels
    // where they are.
    s.source = std::make_shared<Image>(width, height, kelvra::Pixel{0.05f, 0.04f, 0.03f, 1.0f});
    s.settings = settingsFor(2, overrides);
    s.rebuild();
    return s;
}

double length(SkyVec v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// A cheap population for the cache tests.
constexpr double kThin = 0.02;

// ------------------------------------------------------------ candidates

TEST(MeasuredCandidates, CountFollowsTheDensity) {
    struct Case {
        double density;
        std::uint64_t count;
    };
    // Both positive rows come to about 1,658,178 candidates per unit of density. Zero, negative
    // and NaN densities must give 0, and the last two have to be caught before the conversion,
    // since turning them into an unsigned integer is undefined.
    const Case cases[] = {{0.8, 1326543}, {2.0, 3316357}, {0.0, 0}, {-0.5, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const Case& c : cases) EXPECT_EQ(measuredCandidateCount(c.density), c.count) << c.density;
}

TEST(MeasuredCandidates, MagnitudesRunFromElevenToTheCut) {
    // q = 1 is the faintest candidate; the value's last digit is the C
    // library's.
    EXPECT_NEAR(measuredMagnitude(1.0), 11.000000000000004, 1e-12);
    EXPECT_GT(measuredMagnitude(1.0), 11.0 - 1e-12);
    // The smallest q would be about -3.06: the brightest candidates sit at the cut.
    const double smallest = 1.0 / 16777216.0;
    // Repeats the formula without its cut. log10 of 2^-24 is about -7.225, so r is 0.3691, its
    // root 0.6076, and (0.6076 - 0.5667) / -0.01334 is about -3.06. The function itself has to
    // return -1.5 for this q.
    const double r = (-5.42663 - std::log10(smallest)) * 0.02668 + 0.32114889;
    EXPECT_NEAR((std::sqrt(r) - 0.5667) / -0.01334, -3.06, 0.01);
    EXPECT_EQ(measuredMagnitude(smallest), -1.5);
    // Decreasing in q between.
    double last = measuredMagnitude(smallest);
    // Each step triples q, giving 13 probes from 1e-6 to about 0.53. The magnitude must not fall
    // as q grows, so larger draws mean fainter stars.
    for (double q = 1e-6; q <= 1.0; q *= 3.0) {
        const double m = measuredMagnitude(q);
        EXPECT_GE(m, last) << q;
        last = m;
    }
}

TEST(MeasuredCandidates, TwinkleWeightIsCappedAtOneAndRaisedToAFloor) {
    struct Case {
        double magnitude;
        double weight;
    };
    // The weight is 1 - 0.13 * (magnitude - 5), held between 0.35 and 1. Magnitude 7 gives 0.74
    // and 9 gives 0.48; 11 would give 0.22 and is raised to 0.35, while -1.5 would give 1.845 and
    // is capped at 1.
    const Case cases[] = {{-1.5, 1.0}, {5.0, 1.0}, {7.0, 1.0 - 0.13 * 2.0}, {9.0, 1.0 - 0.13 * 4.0},
                          {11.0, 0.35}, {16.5, 0.35}};
    for (const Case& c : cases) EXPECT_EQ(measuredTwinkleWeight(c.magnitude), c.weight) << c.magnitude;
}

TEST(MeasuredCandidates, DrawsComeFromTheTopBitsOfTheOffsetHash) {
    // The last hash makes the sum wrap around: 0xfffffff0 + 31 is 15 in 32 bits. Shifting right by
    // 8 leaves 24 bits, so a draw lies in [0, 1) and is exact in a double.
    for (std::uint32_t h : {0u, 17u, 0xfffffff0u}) {
        for (std::uint32_t k : {7u, 31u, 61u}) {
            EXPECT_EQ(measuredDraw(h, k), static_cast<double>(hash32(h + k) >> 8) / 16777216.0);
        }
    }
}

TEST(MeasuredCandidates, DirectionsAreUnitAndDiskStarsHugThePlane) {
    const Shot sh = shot(64, 36);
    int disk = 0;
    int isotropic = 0;
    int dropped = 0;
    double diskLatitude = 0.0;
    double isotropicHeight = 0.0;
    for (std::uint32_t i = 0; i < 20000; ++i) {
        MeasuredCandidate c;
        // A false result means the index yields no star, so the candidate's values are not looked
        // at.
        if (!measuredCandidate(sh.scene, i, c)) {
            ++dropped;
            continue;
        }
        EXPECT_NEAR(length(c.direction), 1.0, 1e-12) << i;
        EXPECT_GE(c.magnitude, -1.5);
        EXPECT_LE(c.magnitude, 11.0 + 1e-9);
        // The hash depends on the index and the seed alone. A candidate can therefore be computed
        // on its own, in whatever order the indices are visited.
        EXPECT_EQ(c.hash, hash32((i * 0x9e3779b9u) ^ sh.scene.seed ^ 0x2c1b3c6du));
        if (c.disk) {
            ++disk;
            // The latitude is the star's own: sin b = pole . d.
            EXPECT_NEAR(std::sin(c.latitude), skyDot(c.direction, sh.scene.pole), 1e-12) << i;
            diskLatitude += std::fabs(c.latitude);
        } else {
            ++isotropic;
            // Latitude is 0 for isotropic stars wherever they lie, so their true height has to
            // come from the dot product with the pole.
            EXPECT_EQ(c.latitude, 0.0);
            isotropicHeight += std::fabs(skyDot(c.direction, sh.scene.pole));
        }
    }
    EXPECT_GT(disk, 1000);
    EXPECT_GT(isotropic, 1000);
    // Proves that the rejecting path was taken at least once in this range.
    EXPECT_GT(dropped, 0);
    // Isotropic stars average |sin b| = 1/2; the disk is far flatter.
    EXPECT_NEAR(isotropicHeight / isotropic, 0.5, 0.03);
    // The mean is in radians, about 23 degrees at the limit. A uniform sky would average pi / 2 -
    // 1, about 0.57.
    EXPECT_LT(diskLatitude / disk, 0.4);
}

TEST(MeasuredAppearance, ColourIsTheStellarColourReddenedByTheDust) {
    const Shot sh = shot(64, 36);
    int disk = 0;
    int isotropic = 0;
    for (std::uint32_t i = 0; i < 4000; ++i) {
        MeasuredCandidate c;
        if (!measuredCandidate(sh.scene, i, c)) continue;
        kelvra::Pixel colour{};
        const bool kept = measuredAppearance(sh.scene, c, 0.55, 1.0, colour);
        // The offsets 47, 43 and 53 pick separate draws from one hash. They must be the ones the
        // model uses, or the values expected here belong to another star.
        const double u = measuredDraw(c.hash, 47);
        const double v = measuredDraw(c.hash, 43);
        // The draw u picks one of three temperature ranges and v the place within it: 5000 to 8000
        // for 67 percent of stars, 3300 to 5000 for 27 percent and 8000 to 18000 for the rest.
        // With u = 0.8 and v = 0.5 the result is 4150.
        const double t = u < 0.67 ? 5000.0 + 3000.0 * v : (u < 0.94 ? 3300.0 + 1700.0 * v : 8000.0 + 10000.0 * v);
        const kelvra::Pixel white = stellarColor(t, 0.55);
        if (!c.disk) {
            // Isotropic stars are neither thinned nor dimmed by dust, so they must be kept and
            // show the plain stellar colour.
            ASSERT_TRUE(kept) << i;
            EXPECT_EQ(colour.r, white.r);
            EXPECT_EQ(colour.g, white.g);
            EXPECT_EQ(colour.b, white.b);
            ++isotropic;
            continue;
        }
        const SkyVec g = skyGalactic(sh.scene, c.direction);
        const double cloud = sh.scene.photographicCloudCoordinates(g);
        // The chance of keeping a disk star grows with the cloud value: 0.25 at cloud 0, about
        // 0.34 at 0.25 and 1 at 1.
        EXPECT_EQ(kept, measuredDraw(c.hash, 53) < 0.75 * std::pow(cloud, 1.5) + 0.25) << i;
        if (!kept) continue;
        const double tau = sh.scene.measuredDustCoordinates(g, c.latitude);
        // Blue fades fastest and red slowest, which reddens the star: tau = 1 leaves about 0.49 of
        // red, 0.37 of green and 0.27 of blue. The factor is cast to float before multiplying, and
        // the exact comparison depends on that.
        EXPECT_EQ(colour.r, white.r * static_cast<float>(std::exp(-0.72 * tau)));
        EXPECT_EQ(colour.g, white.g * static_cast<float>(std::exp(-tau)));
        EXPECT_EQ(colour.b, white.b * static_cast<float>(std::exp(-1.3 * tau)));
        ++disk;
    }
    EXPECT_GT(disk, 100);
    EXPECT_GT(isotropic, 100);

    // Warmth scales the temperature; no variation gives white before dust.
    MeasuredCandidate c;
    // The search runs to the first isotropic candidate, because its colour has no dust factor and
    // can be compared with stellarColor directly.
    std::uint32_t i = 0;
    while (!measuredCandidate(sh.scene, i, c) || c.disk) ++i;
    kelvra::Pixel warm{};
    ASSERT_TRUE(measuredAppearance(sh.scene, c, 0.8, 0.7, warm));
    const double u = measuredDraw(c.hash, 47);
    const double v = measuredDraw(c.hash, 43);
    const double t = u < 0.67 ? 5000.0 + 3000.0 * v : (u < 0.94 ? 3300.0 + 1700.0 * v : 8000.0 + 10000.0 * v);
    // The factor 0.7 acts on the temperature before the colour lookup: a star of 6500 is looked up
    // at 4550.
    EXPECT_EQ(warm.g, stellarColor(t * 0.7, 0.8).g);
    kelvra::Pixel plain{};
    ASSERT_TRUE(measuredAppearance(sh.scene, c, 0.0, 1.0, plain));
    EXPECT_EQ(plain.r, stellarColor(t, 0.0).r);
    EXPECT_EQ(plain.b, stellarColor(t, 0.0).b);
}

TEST(MeasuredCandidates, SourceCarriesFluxAndTwinkleOfItsMagnitude) {
    const Shot sh = shot(64, 36);
    int kept = 0;
    for (std::uint32_t i = 0; i < 3000; ++i) {
        MeasuredSource s;
        MeasuredCandidate c;
        const bool candidate = measuredCandidate(sh.scene, i, c);
        kelvra::Pixel colour{};
        // The && matters: measuredAppearance must not see the candidate of an index that was
        // dropped.
        const bool expected = candidate && measuredAppearance(sh.scene, c, 0.55, 1.0, colour);
        ASSERT_EQ(measuredSource(sh.scene, i, 0.55, 1.0, s), expected) << i;
        if (!expected) continue;
        ++kept;
        EXPECT_EQ(s.hash, c.hash);
        // Five magnitudes are a factor of 100 in flux: magnitude 0 gives 1 and magnitude 5 gives
        // 0.01.
        EXPECT_EQ(s.flux, std::pow(10.0, -0.4 * c.magnitude));
        EXPECT_EQ(s.twinkleWeight, measuredTwinkleWeight(c.magnitude));
        EXPECT_EQ(s.direction.x, c.direction.x);
        EXPECT_EQ(s.colour.g, colour.g);
    }
    EXPECT_GT(kept, 1800);
}

// ------------------------------------------------------------ population and its cache

TEST(MeasuredKeys, HoldTheEightSettingsOnly) {
    const Settings all = defaults(Vespira);
    const MeasuredKey key = measuredKey(all);
    // Listed in alphabetical order, because the loop below walks the key by name and compares
    // position by position.
    const std::vector<std::string> names = {"vespira_color",         "vespira_density",
                                            "vespira_dust",          "vespira_dust_filaments",
                                            "vespira_milky_rotation", "vespira_milky_width",
                                            "vespira_seed",          "vespira_warmth"};
    ASSERT_EQ(key.size(), names.size());
    std::size_t i = 0;
    for (const auto& [name, value] : key) {
        EXPECT_EQ(name, names[i++]);
        EXPECT_EQ(value, all.values.at(name));
    }
    // A name the settings lack is left out.
    Settings fewer = all;
    fewer.values.erase("vespira_dust");
    EXPECT_EQ(measuredKey(fewer).size(), 7u);
    EXPECT_FALSE(sameMeasuredKey(measuredKey(fewer), key));
    EXPECT_TRUE(sameMeasuredKey(key, measuredKey(all)));
    // A NaN never matches, not even itself.
    MeasuredKey odd = key;
    odd["vespira_seed"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(sameMeasuredKey(odd, odd));
    // Same size and same value under another name, so a comparison that looked at sizes and values
    // alone would wrongly match.
    MeasuredKey renamed;
    renamed["vespira_other"] = 1.0;
    MeasuredKey one;
    one["vespira_seed"] = 1.0;
    EXPECT_FALSE(sameMeasuredKey(renamed, one));
}

TEST(MeasuredPopulation, SourcesAreTheKeptCandidatesInOrder) {
    testing::SlotBudget serial(0);
    const Shot sh = shot(64, 36, {{"vespira_density", kThin}, {"vespira_seed", 991}});
    const auto population = measuredPopulation(sh.request, sh.settings, sh.scene);
    const std::uint64_t n = measuredCandidateCount(kThin);
    ASSERT_GT(n, 30000u);
    std::vector<MeasuredSource> expected;
    for (std::uint32_t i = 0; i < n; ++i) {
        MeasuredSource s;
        // The arguments 0.55 and 1.0 must be what the default colour and warmth settings come to,
        // as this shot overrides neither.
        if (measuredSource(sh.scene, i, 0.55, 1.0, s)) expected.push_back(s);
    }
    ASSERT_EQ(population->sources.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_TRUE(sameSource(population->sources[i], expected[i])) << i;
    }
    // A source counts as 64 bytes, and the count uses the capacity. With capacity equal to size,
    // the cached list holds no spare memory.
    EXPECT_EQ(population->bytes, 64u * population->sources.capacity());
    EXPECT_EQ(population->sources.capacity(), population->sources.size());
    EXPECT_TRUE(sameMeasuredKey(population->key, measuredKey(sh.settings)));
}

TEST(MeasuredPopulation, ReusedAcrossFramesAndRebuiltForEachKeySetting) {
    testing::SlotBudget serial(0);
    const std::map<std::string, double> base = {{"vespira_density", kThin}, {"vespira_seed", 5151}};
    const Shot first = shot(64, 36, base);
    // Held for the whole test. While this pointer lives its address cannot be reused, which makes
    // the pointer comparisons below reliable.
    const auto cached = measuredPopulation(first.request, first.settings, first.scene);

    struct Change {
        const char* name;
        double value;
    };
    // Camera, time, size, seeing, halo, twinkle and brightness stay out of the key.
    const Change kept[] = {{"vespira_yaw", 40.0},    {"vespira_pitch", -10.0}, {"vespira_roll", 5.0},
                           {"vespira_fov", 20.0},    {"vespira_size", 4.0},    {"vespira_seeing", 1.5},
                           {"vespira_halo", 0.5},    {"vespira_twinkle", 0.9}, {"vespira_twinkle_speed", 3.0},
                           {"vespira_shutter", 0.1}, {"vespira_strength", 2.0}, {"vespira_exposure", 1.0},
                           {"vespira_output", 1.0},  {"vespira_milky_way", 2.0}, {"vespira_lens_depth", 1.0}};
    for (const Change& c : kept) {
        std::map<std::string, double> o = base;
        o[c.name] = c.value;
        // The frame size and the time differ from the first shot as well, so neither may cause a
        // rebuild.
        const Shot sh = shot(96, 54, o);
        Request later = sh.request;
        later.time = 99.0;
        // Equal pointers mean that the cached object itself came back, not a rebuilt copy with the
        // same stars.
        EXPECT_EQ(measuredPopulation(later, sh.settings, sh.scene), cached) << c.name;
    }

    const Change rebuilt[] = {{"vespira_density", kThin * 1.5}, {"vespira_seed", 5152},
                              {"vespira_milky_width", 12.0},   {"vespira_milky_rotation", 10.0},
                              {"vespira_dust", 1.2},           {"vespira_dust_filaments", 0.0},
                              {"vespira_color", 0.2},          {"vespira_warmth", 0.9}};
    std::shared_ptr<const MeasuredPopulation> previous = cached;
    for (const Change& c : rebuilt) {
        std::map<std::string, double> o = base;
        o[c.name] = c.value;
        const Shot sh = shot(64, 36, o);
        const auto fresh = measuredPopulation(sh.request, sh.settings, sh.scene);
        EXPECT_NE(fresh, previous) << c.name;
        EXPECT_NE(fresh, cached) << c.name;
        // The new population replaced the old one in the cache.
        EXPECT_EQ(measuredPopulation(sh.request, sh.settings, sh.scene), fresh) << c.name;
        // Asking for the first settings again must build anew, so the cache holds a single
        // population. It also puts the base settings back before the next change.
        EXPECT_NE(measuredPopulation(first.request, first.settings, first.scene), fresh) << c.name;
        previous = measuredPopulation(first.request, first.settings, first.scene);
        // Holders of a replaced population keep it intact.
        EXPECT_EQ(cached->sources.size(), previous->sources.size());
    }
}

TEST(MeasuredPopulation, KeySettingsChangeTheStars) {
    testing::SlotBudget serial(0);
    const Shot a = shot(64, 36, {{"vespira_density", kThin}, {"vespira_seed", 61}});
    const Shot b = shot(64, 36, {{"vespira_density", kThin}, {"vespira_seed", 62}});
    // The setting is not the factor that measuredSource takes. The default setting comes to a
    // factor of 1.0 in an earlier test, while the value 1.0 here has to change the colours.
    const Shot cool = shot(64, 36, {{"vespira_density", kThin}, {"vespira_seed", 61}, {"vespira_warmth", 1.0}});
    const auto pa = measuredPopulation(a.request, a.settings, a.scene);
    const auto pb = measuredPopulation(b.request, b.settings, b.scene);
    const auto pc = measuredPopulation(cool.request, cool.settings, cool.scene);
    ASSERT_FALSE(pa->sources.empty());
    EXPECT_NE(pa->sources[0].hash, pb->sources[0].hash);
    // Warmth changes the colours, not the stars.
    ASSERT_EQ(pa->sources.size(), pc->sources.size());
    EXPECT_EQ(pa->sources[0].hash, pc->sources[0].hash);
    EXPECT_NE(pa->sources[0].colour.b, pc->sources[0].colour.b);
}

TEST(MeasuredPopulation, DensityZeroIsEmptyCachedAndShowsTheFieldAlone) {
    testing::SlotBudget serial(0);
    const Shot sh = shot(120, 68, {{"vespira_density", 0.0}});
    const auto empty = measuredPopulation(sh.request, sh.settings, sh.scene);
    EXPECT_TRUE(empty->sources.empty());
    EXPECT_EQ(empty->bytes, 0u);
    // An empty population must count as a cache hit like a full one, or a sky without stars would
    // repeat the build for each frame.
    EXPECT_EQ(measuredPopulation(sh.request, sh.settings, sh.scene), empty);

    // Builds the expected frame by hand: the cached field is integrated into an empty image and
    // the result encoded, with no splats in between.
    Image expected(120, 68, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const auto field = cachedSkyField(sh.request, sh.settings, sh.camera, sh.scene, sh.grid.cols, sh.grid.rows);
    integrateField(sh.request, expected, *field, sh.grid.cols, sh.grid.rows, true);
    EXPECT_TRUE(samePixels(sh.render(), encodeSky(sh.request, expected, 1.0, false)));
}

TEST(MeasuredPopulation, CancelledBuildIsNeitherStoredNorUsed) {
    testing::SlotBudget serial(0);
    const Shot stored = shot(64, 36, {{"vespira_density", kThin}, {"vespira_seed", 7001}});
    const auto held = measuredPopulation(stored.request, stored.settings, stored.scene);
    Shot other = shot(64, 36, {{"vespira_density", kThin}, {"vespira_seed", 7002}});
    int calls = 0;
    // Counts the polls without cancelling, to learn how many points a full build offers for
    // cancelling.
    other.request.cancel = [&calls] {
        ++calls;
        return false;
    };
    const auto built = measuredPopulation(other.request, other.settings, other.scene);
    const int polls = calls;
    ASSERT_GE(polls, 3);
    // Put the first population back, then cancel the other's build at each poll.
    ASSERT_NE(measuredPopulation(stored.request, stored.settings, stored.scene), held);
    const auto restored = measuredPopulation(stored.request, stored.settings, stored.scene);
    for (int at : {1, 2, polls / 2, polls}) {
        int n = 0;
        // Answers true from poll number `at` onwards. The last poll is included because by then
        // most of the work is done, and the result still must not be stored.
        other.request.cancel = [&n, at] { return ++n >= at; };
        EXPECT_THROW(measuredPopulation(other.request, other.settings, other.scene), Cancelled) << at;
        // The cached pointer is unchanged, so the cancelled build neither replaced nor dropped the
        // entry.
        EXPECT_EQ(measuredPopulation(stored.request, stored.settings, stored.scene), restored) << at;
    }
    // The last callback refers to a counter that has gone out of scope, so it must be cleared
    // before the request is used again.
    other.request.cancel = nullptr;
    EXPECT_EQ(built->sources.size(), measuredPopulation(other.request, other.settings, other.scene)->sources.size());
}

// ------------------------------------------------------------ frame values and splats

TEST(MeasuredFrame, DefaultHdFrame) {
    const Shot sh = shot(1920, 1080);
    const MeasuredFrame f = sh.frame(2.5);
    // Two widths combine as the root of the sum of their squares: 0.7644 and 0.18 give about 0.785
    // pixels.
    const double sigma = std::hypot(1.8 / 2.354820045, 0.6 * 0.3);
    EXPECT_EQ(f.sigma, sigma);
    EXPECT_EQ(f.sigmaY, sigma * 1.0);
    // Divides by the pixel aspect, which is 1 for a 16:9 camera at this size, so both sigmas come
    // out alike.
    EXPECT_EQ(f.sigmaX, sigma * 1.0 / (1080.0 * sh.camera.aspect / 1920.0));
    // 384 rows at 16:9 would need 682.67 columns, which becomes 683. So fx and fy differ slightly,
    // 0.35573 against 0.35556, and must not be swapped.
    EXPECT_EQ(f.cols, 683);
    EXPECT_EQ(f.rows, 384);
    EXPECT_EQ(f.fx, 683.0 / 1920.0);
    EXPECT_EQ(f.fy, 384.0 / 1080.0);
    EXPECT_EQ(f.halo, 0.14);
    EXPECT_EQ(f.duration, 0.5 / 24.0);
    EXPECT_EQ(f.twinkle, 0.22);
    EXPECT_EQ(f.speed, 1.0);
    EXPECT_EQ(f.seconds, 2.5);
    // The default field: gain 1 up to the last bit of tan.
    EXPECT_NEAR(f.lensGain, 1.0, 1e-12);
    // The reach of a splat, 30 sigmas plus 2 pixels, taken as a share of the frame and turned into
    // camera units. The larger axis counts. It is the same reach at which splatSource stops
    // accepting sources, so the deep stars cover what can still be drawn.
    EXPECT_EQ(measuredDeepMargin(f),
              sh.camera.tanHalf * 2.0 *
                  std::max(sh.camera.aspect * (30.0 * f.sigmaX + 2.0) / 1920.0, (30.0 * f.sigmaY + 2.0) / 1080.0));
}

TEST(MeasuredFrame, LensCouplingScalesTheBrightnessWithTheField) {
    const Shot wide = shot(480, 270, {{"vespira_fov", 55.0}});
    // Halving tanHalf quadruples the gain.
    const double tanHalf = std::tan(55.0 * 3.141592653589793 / 360.0) * 0.5;
    // Turns the halved tangent back into a full angle in degrees: tan(27.5) is 0.5206, half of
    // that 0.2603, and the field comes to about 29.2 degrees.
    const double fov = std::atan(tanHalf) * 360.0 / 3.141592653589793;
    const Shot narrow = shot(480, 270, {{"vespira_fov", fov}});
    EXPECT_NEAR(narrow.frame().lensGain / wide.frame().lensGain, 4.0, 1e-9);
    // With the coupling off the gain is exactly 1 for a narrow and a wide field alike, so no
    // rounding of the tangent may enter it.
    const Shot off = shot(480, 270, {{"vespira_fov", fov}, {"vespira_lens_coupled", 0.0}});
    EXPECT_EQ(off.frame().lensGain, 1.0);
    const Shot offWide = shot(480, 270, {{"vespira_fov", 100.0}, {"vespira_lens_coupled", 0.0}});
    EXPECT_EQ(offWide.frame().lensGain, 1.0);
    EXPECT_LT(shot(480, 270, {{"vespira_fov", 100.0}}).frame().lensGain, 1.0);
}

TEST(MeasuredFrame, HalfRenderScaleHalvesSigmasAndQuartersFlux) {
    Shot full = shot(960, 540, {{"vespira_twinkle", 0.0}, {"vespira_halo", 0.0}});
    Shot half = shot(480, 270, {{"vespira_twinkle", 0.0}, {"vespira_halo", 0.0}});
    // The scale is set after shot() has already derived its camera and grid, so rebuild() has to
    // follow before frame() is used.
    half.request.renderScaleX = 0.5;
    half.request.renderScaleY = 0.5;
    half.rebuild();
    const MeasuredFrame f = full.frame();
    const MeasuredFrame h = half.frame();
    EXPECT_EQ(h.sigmaX, f.sigmaX * 0.5);
    EXPECT_EQ(h.sigmaY, f.sigmaY * 0.5);
    EXPECT_EQ(h.areaScale, f.areaScale * 0.25);
    // The field keeps its full-resolution grid.
    EXPECT_EQ(h.rows, f.rows);
    EXPECT_EQ(h.cols, f.cols);

    MeasuredSource s;
    s.direction = skyNormalised(SkyVec{0.05, 0.02, 1.0});
    s.flux = 0.01;
    SkySplats fi, ff, hi, hf;
    ASSERT_TRUE(splatSource(f, full.camera, s, fi, ff));
    ASSERT_TRUE(splatSource(h, half.camera, s, hi, hf));
    ASSERT_EQ(fi.size(), 1u);
    ASSERT_EQ(hi.size(), 1u);
    // The same star covers a quarter as many pixels at half scale, so a quarter of the flux keeps
    // its brightness per pixel.
    EXPECT_NEAR(hi[0].flux / fi[0].flux, 0.25, 1e-12);
    // Pixel centres lie on whole numbers, so 0.5 is added to measure from the image edge before
    // scaling: 99.5 at full size becomes 49.5 at half size.
    EXPECT_NEAR((hi[0].x + 0.5) * 2.0, fi[0].x + 0.5, 1e-9);
    EXPECT_NEAR((hi[0].y + 0.5) * 2.0, fi[0].y + 0.5, 1e-9);
}

TEST(MeasuredSplats, CoreAndWingsFollowTheFrame) {
    const Shot sh = shot(1920, 1080, {{"vespira_twinkle", 0.0}});
    const MeasuredFrame f = sh.frame();
    MeasuredSource s;
    s.hash = 12345;
    s.direction = skyNormalised(SkyVec{-0.1, 0.07, 1.0});
    s.flux = std::pow(10.0, -0.4 * 3.0);
    s.colour = kelvra::Pixel{0.9f, 1.0f, 1.1f, 1.0f};
    SkySplats image, field;
    ASSERT_TRUE(splatSource(f, sh.camera, s, image, field));
    const SkyVec d = s.direction;
    const double depth = skyDot(sh.camera.forward, d);
    // Projects the direction to a pixel: the sideways part over depth and field runs from -1 to 1
    // across the frame, is moved to 0..1, scaled by the width and shifted by half a pixel. A star
    // straight ahead lands at x = 959.5.
    const double px = 1920.0 * (skyDot(sh.camera.right, d) * 0.5 / (depth * f.tanHalf * f.aspect) + 0.5) - 0.5;
    const double py = 1080.0 * (skyDot(sh.camera.up, d) * 0.5 / (depth * f.tanHalf) + 0.5) - 0.5;
    // Magnitude 3 has a flux of about 0.063, so b is about 20.2 before the gain and the area
    // scale.
    const double b = f.lensGain * 320.0 * s.flux * f.areaScale;
    // At 1080p the 2.6 wing stays in the image, the 5.5 wing goes to the field.
    ASSERT_EQ(image.size(), 2u);
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(image[0].x, px);
    EXPECT_EQ(image[0].y, py);
    EXPECT_EQ(image[0].sigmaX, f.sigmaX);
    EXPECT_EQ(image[0].sigmaY, f.sigmaY);
    // The halo share moves light without adding any: the core keeps 0.86 of b, the inner wing gets
    // 0.14 * 0.85 = 0.119 and the outer one 0.14 * 0.15 = 0.021, which add up to 1.
    EXPECT_EQ(image[0].flux, (1.0 - 0.14) * b);
    EXPECT_EQ(image[0].r, 0.9f);
    EXPECT_EQ(image[0].b, 1.1f);
    EXPECT_EQ(image[1].sigmaX, f.sigmaX * 2.6);
    EXPECT_EQ(image[1].sigmaY, f.sigmaY * 2.6);
    EXPECT_EQ(image[1].flux, 0.14 * b * 0.85);
    // The outer wing's width in field cells, about 1.536, just passes the bound of 1.5 checked
    // below. The inner wing would come to about 0.73 cells and stays in the image.
    const double kx = f.sigmaX * f.fx * 5.5;
    const double ky = f.sigmaY * f.fy * 5.5;
    EXPECT_GE(std::min(kx, ky), 1.5);
    // The 0.5 added before scaling is not taken off again, so field positions count from the edge
    // of the grid, unlike image positions.
    EXPECT_EQ(field[0].x, (px + 0.5) * f.fx);
    EXPECT_EQ(field[0].y, (py + 0.5) * f.fy);
    // The stored width is smaller by a variance of 0.25: 1.536 becomes about 1.453. The bound of
    // 1.5 keeps the value under the root well above zero.
    EXPECT_EQ(field[0].sigmaX, std::sqrt(kx * kx - 0.25));
    EXPECT_EQ(field[0].sigmaY, std::sqrt(ky * ky - 0.25));
    // Flux is also scaled by fx * fy, about 0.126, because one field cell covers that many fewer
    // samples than the image pixels it spans.
    EXPECT_EQ(field[0].flux, 0.14 * (b * f.fx * f.fy) * 0.15);
    EXPECT_EQ(field[0].g, 1.0f);

    // Without wings one splat carries the whole twinkled flux.
    const Shot plain = shot(1920, 1080, {{"vespira_halo", 0.0}});
    const MeasuredFrame pf = plain.frame(4.0);
    image.clear();
    field.clear();
    ASSERT_TRUE(splatSource(pf, plain.camera, s, image, field));
    ASSERT_EQ(image.size(), 1u);
    EXPECT_TRUE(field.empty());
    // The b computed for the first shot still holds, as the halo does not enter it. Twinkle
    // multiplies it, with the frame's strength scaled by the star's own weight.
    EXPECT_EQ(image[0].flux,
              b * scintillation(s.hash, 4.0, pf.speed, pf.twinkle * s.twinkleWeight, pf.duration, d));

    // A small frame keeps both wings in the image, in order.
    const Shot small = shot(320, 180);
    image.clear();
    field.clear();
    ASSERT_TRUE(splatSource(small.frame(), small.camera, s, image, field));
    ASSERT_EQ(image.size(), 3u);
    EXPECT_TRUE(field.empty());
    EXPECT_EQ(image[2].sigmaX, small.frame().sigmaX * 5.5);
}

TEST(MeasuredSplats, BehindTheCameraOrBeyondTheMarginMakesNothing) {
    const Shot sh = shot(400, 200, {{"vespira_halo", 0.0}});
    const MeasuredFrame f = sh.frame();
    SkySplats image, field;
    MeasuredSource s;
    s.flux = 1.0;
    s.direction = SkyVec{0.0, 0.0, -1.0};
    EXPECT_FALSE(splatSource(f, sh.camera, s, image, field));
    // At a right angle to the view the depth is 0, which the projection would divide by, so such a
    // source must be refused as well.
    s.direction = SkyVec{1.0, 0.0, 0.0};
    EXPECT_FALSE(splatSource(f, sh.camera, s, image, field));
    EXPECT_TRUE(image.empty());

    // Along the row through the centre: a direction landing at column x.
    auto at = [&](double x) {
        // The inverse of the projection: it finds the slope that lands on column x. For x = 199.5
        // the bracket is 0, the middle of the frame.
        const double sx = (2.0 * (x + 0.5) / 400.0 - 1.0) * sh.camera.aspect * sh.camera.tanHalf;
        MeasuredSource t = s;
        t.direction = skyNormalised(SkyVec{sx, 0.0, 1.0});
        return t;
    };
    // Sources count up to 30 sigmas plus 2 pixels beyond either side, as their light may still
    // reach the frame. The probes stand 0.01 pixel inside and outside that limit.
    const double edge = 30.0 * f.sigmaX + 400.0 + 2.0;
    image.clear();
    EXPECT_TRUE(splatSource(f, sh.camera, at(edge - 0.01), image, field));
    EXPECT_FALSE(splatSource(f, sh.camera, at(edge + 0.01), image, field));
    EXPECT_TRUE(splatSource(f, sh.camera, at(-2.0 - 30.0 * f.sigmaX + 0.01), image, field));
    EXPECT_FALSE(splatSource(f, sh.camera, at(-2.0 - 30.0 * f.sigmaX - 0.01), image, field));
    // With the halo at 0 an accepted source adds one splat, so two splats mean that both refused
    // sources left the list untouched.
    EXPECT_EQ(image.size(), 2u);
    EXPECT_GT(image[0].x, 400.0);
}

TEST(MeasuredSplats, ListsKeepTheSourceOrder) {
    testing::SlotBudget serial(0);
    // Large stars with a strong halo send outer wings to the field, so both lists are long enough
    // for the order to be tested.
    const Shot sh = shot(480, 270, {{"vespira_density", 0.1}, {"vespira_seed", 3131}, {"vespira_halo", 0.6},
                                    {"vespira_size", 6.0}});
    const MeasuredFrame f = sh.frame(7.0);
    const auto population = measuredPopulation(sh.request, sh.settings, sh.scene);
    SkySplats image, field, expectedImage, expectedField;
    // Whatever the lists hold already stays in front.
    image.push_back(SkySplat{1.0, 2.0, 3.0, 4.0, 5.0, 0.5f, 0.5f, 0.5f});
    expectedImage = image;
    // Calls splatSource for one source after another, which gives the order that the batch call
    // must reproduce.
    for (const MeasuredSource& s : population->sources) splatSource(f, sh.camera, s, expectedImage, expectedField);
    splatSources(sh.request, f, sh.camera, population->sources, image, field);
    ASSERT_GT(expectedImage.size(), 1000u);
    ASSERT_GT(expectedField.size(), 100u);
    ASSERT_EQ(image.size(), expectedImage.size());
    ASSERT_EQ(field.size(), expectedField.size());
    EXPECT_TRUE(sameSplats(image, expectedImage));
    EXPECT_TRUE(sameSplats(field, expectedField));
    // No sources, nothing added.
    splatSources(sh.request, f, sh.camera, {}, image, field);
    EXPECT_EQ(image.size(), expectedImage.size());
}

// ------------------------------------------------------------ the frame

TEST(MeasuredRender, ResultHasTheSourceSizeAndFiniteValues) {
    testing::SlotBudget serial(0);
    for (const auto& overrides : std::vector<std::map<std::string, double>>{
             {{"vespira_density", 0.1}},
             {{"vespira_density", 0.1}, {"vespira_output", 1.0}, {"vespira_faint_glow", 1.0}},
             {{"vespira_density", 0.1}, {"vespira_lens_depth", 1.0}, {"vespira_fov", 20.0}}}) {
        const Shot sh = shot(160, 90, overrides);
        // The renderer takes the layer choice as an argument and the test has to read it from the
        // settings, so that the second case really renders a layer.
        const bool layer = sh.settings.integer("vespira_output", 0) == 1;
        const Image out = measuredCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 1.0, 1.0, layer);
        ASSERT_EQ(out.width, 160);
        ASSERT_EQ(out.height, 90);
        double light = 0.0;
        for (const kelvra::Pixel& p : out.pixels) {
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
            light += p.r * p.a;
        }
        EXPECT_GT(light, 0.0);
    }
}

TEST(MeasuredRender, TimeChangesOnlyTheTwinkle) {
    testing::SlotBudget serial(0);
    const Shot sh = shot(160, 90, {{"vespira_density", 0.1}});
    const Image a = sh.render(1.0);
    // Two renders at the same time must agree first; only then does the difference on the next
    // line show the effect of time.
    EXPECT_TRUE(samePixels(a, sh.render(1.0)));
    EXPECT_FALSE(samePixels(a, sh.render(2.0)));
    const Shot steady = shot(160, 90, {{"vespira_density", 0.1}, {"vespira_twinkle", 0.0}});
    EXPECT_TRUE(samePixels(steady.render(1.0), steady.render(2.0)));
}

TEST(MeasuredRender, CancelAtAnyPollThrowsCancelled) {
    testing::SlotBudget serial(0);
    Shot sh = shot(120, 70, {{"vespira_density", 0.05}, {"vespira_seed", 4243}});
    int calls = 0;
    sh.request.cancel = [&calls] {
        ++calls;
        return false;
    };
    // Twice, so field and population are cached and every later run polls alike.
    sh.render();
    // Counting starts again for the second render. The first one may poll more often, because it
    // can also build the field and the population.
    calls = 0;
    const Image reference = sh.render();
    const int polls = calls;
    ASSERT_GT(polls, 5);
    // With 40 polls this cancels at 1, 2, 3, 20, 39 and 40, so the final stage is covered too.
    for (int at : {1, 2, 3, polls / 2, polls - 1, polls}) {
        int n = 0;
        sh.request.cancel = [&n, at] { return ++n >= at; };
        EXPECT_THROW(sh.render(), Cancelled) << "at poll " << at;
    }
    sh.request.cancel = [] { return false; };
    // The cancelled renders must leave nothing half done in the caches, so a full render still
    // gives the reference pixels.
    EXPECT_TRUE(samePixels(sh.render(), reference));
}

}  // namespace
}  // namespace orvanta
