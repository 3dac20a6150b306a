/*
 * Checks that the default algorithm gives the same populations, splat lists and frames for slot
 * budgets 0 and 15, with cold and warm caches, and when renders run at once. The population, the
 * fields and the deep cells are caches shared between renders, so the tests call flushCaches
 * wherever they need a fresh build. One test pans the camera until deep cells are evicted, then
 * checks the byte limit and that the first view grows back the same stars.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "products/sky/deep.hpp"
#include "products/sky/driver.hpp"
#include "products/sky/field.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"
#include "concurrent_frames.hpp"
#include "sky_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::checkeredSource;
using testing::samePixels;
using testing::sameSource;
using testing::sameSources;
using testing::sameSplats;

// Starts from the defaults, whose algorithm the first test asserts to be 2. A misspelt name would
// be added as a new value instead of failing.
Settings settingsWith(const std::map<std::string, double>& overrides) {
    Settings s = defaults(Vespira);
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

// Replaces the cached fields, the population and the deep cells with those
// of other skies.
void flushCaches() {
    const Image tiny(48, 27, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &tiny;
    // Two seeds, because the field cache has two entries. Lens depth is on so that the deep cells
    // are replaced too, and the low density keeps these renders cheap.
    for (int seed : {901, 902}) {
        render(Vespira, r,
               settingsWith({{"vespira_seed", seed}, {"vespira_density", 0.01}, {"vespira_lens_depth", 1.0},
                             {"vespira_fov", 40.0}}));
    }
}

// What deepStars needs besides the request and settings. The margin is how far outside the view
// stars are still wanted.
struct Camera {
    SkyCamera camera{};
    SkyScene scene{};
    double margin = 0.0;
};

Camera cameraFor(const Request& request, const Settings& settings) {
    Camera c;
    c.camera = skyCamera(settings, skyAspect(request), request.source->width, request.source->height);
    c.scene = skyScene(settings);
    // Adjusts the camera and scene for this model, so it has to run before the grid and the margin
    // are derived from them.
    skyMeasuredExtras(settings, c.camera, c.scene);
    const SkyFieldGrid grid = skyFieldGrid(request, c.camera, c.scene);
    // The frame time can be 0 here, because the margin follows from the camera and the splat sizes
    // and not from the twinkle.
    c.margin = measuredDeepMargin(measuredFrame(request, settings, c.camera, grid, 0.0));
    return c;
}

TEST(MeasuredThreads, DefaultFrameIsTheSameForAnyThreadCountAndCacheState) {
    const Image source = checkeredSource(640, 360);
    Request r;
    r.source = &source;
    r.time = 41.0;
    const Settings s = defaults(Vespira);
    ASSERT_EQ(s.integer("algorithm", 0), 2);
    Image serialCold, serialWarm, threadedCold, threadedWarm, afterOthers;
    {
        testing::SlotBudget serial(0);
        flushCaches();
        serialCold = render(Vespira, r, s);
        serialWarm = render(Vespira, r, s);
    }
    {
        testing::SlotBudget threaded(15);
        flushCaches();
        threadedCold = render(Vespira, r, s);
        threadedWarm = render(Vespira, r, s);
        // Other settings in between: another camera keeps the population,
        // another seed replaces it.
        render(Vespira, r, settingsWith({{"vespira_yaw", 70.0}}));
        render(Vespira, r, settingsWith({{"vespira_seed", 3.0}, {"vespira_lens_depth", 1.0}, {"vespira_fov", 30.0}}));
        // Must match although the population was replaced by that of another seed just before, so
        // this render works from a rebuilt one.
        afterOthers = render(Vespira, r, s);
    }
    EXPECT_TRUE(samePixels(serialCold, serialWarm));
    EXPECT_TRUE(samePixels(serialCold, threadedCold));
    EXPECT_TRUE(samePixels(serialCold, threadedWarm));
    EXPECT_TRUE(samePixels(serialCold, afterOthers));
    // Stars reached the frame.
    EXPECT_FALSE(samePixels(serialCold, source));
}

TEST(MeasuredThreads, PopulationIsTheSameForAnyThreadCount) {
    const Image source(64, 36, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &source;
    const Settings s = settingsWith({{"vespira_seed", 1234}});
    const SkyScene scene = skyScene(s);
    std::shared_ptr<const MeasuredPopulation> serial, threaded;
    {
        testing::SlotBudget none(0);
        flushCaches();
        serial = measuredPopulation(r, s, scene);
    }
    {
        testing::SlotBudget all(15);
        flushCaches();
        threaded = measuredPopulation(r, s, scene);
    }
    // Compares pointers. Two distinct objects show that the second flush forced a new build;
    // otherwise the checks below would compare a population with itself.
    ASSERT_NE(serial, threaded);
    ASSERT_GT(serial->sources.size(), 800000u);
    EXPECT_TRUE(sameSources(serial->sources, threaded->sources));
    EXPECT_EQ(serial->bytes, threaded->bytes);
}

TEST(MeasuredThreads, SplatListsAreTheSameForAnyThreadCount) {
    const Image source(1280, 720, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &source;
    const Settings s = settingsWith({{"vespira_yaw", 15.0}, {"vespira_halo", 0.4}});
    const Camera c = cameraFor(r, s);
    const SkyFieldGrid grid = skyFieldGrid(r, c.camera, c.scene);
    const MeasuredFrame f = measuredFrame(r, s, c.camera, grid, 12.0);
    const auto population = measuredPopulation(r, s, c.scene);
    // splatSources appends to the lists it is given, so each run gets its own empty pair.
    SkySplats serialImage, serialField, threadedImage, threadedField;
    {
        testing::SlotBudget none(0);
        splatSources(r, f, c.camera, population->sources, serialImage, serialField);
    }
    {
        testing::SlotBudget all(15);
        splatSources(r, f, c.camera, population->sources, threadedImage, threadedField);
    }
    ASSERT_GT(serialImage.size(), 10000u);
    ASSERT_EQ(serialImage.size(), threadedImage.size());
    ASSERT_EQ(serialField.size(), threadedField.size());
    EXPECT_TRUE(sameSplats(serialImage, threadedImage));
    EXPECT_TRUE(sameSplats(serialField, threadedField));
}

TEST(MeasuredThreads, LensDepthFramesAreTheSameForAnyThreadCountAndCacheState) {
    const Image source = checkeredSource(320, 180);
    Request r;
    r.source = &source;
    r.time = 5.0;
    for (double fov : {27.5, 10.0}) {
        const Settings s = settingsWith({{"vespira_lens_depth", 1.0}, {"vespira_fov", fov}, {"vespira_seed", 31}});
        // The same seed with a field half as wide again, 41.25 for 27.5 and 15 for 10, so that its
        // deep cells belong to the same sky.
        const Settings other = settingsWith({{"vespira_lens_depth", 1.0}, {"vespira_fov", fov * 1.5}, {"vespira_seed", 31}});
        Image serialCold, threadedCold, threadedWarm, afterWider;
        {
            testing::SlotBudget serial(0);
            flushCaches();
            serialCold = render(Vespira, r, s);
        }
        {
            testing::SlotBudget threaded(15);
            flushCaches();
            threadedCold = render(Vespira, r, s);
            threadedWarm = render(Vespira, r, s);
            // Without this flush the cells grown for the narrow view would still be there, and the
            // wider render would not start from shallower ones.
            flushCaches();
            // Shallower cells first, deepened by the frame itself.
            render(Vespira, r, other);
            afterWider = render(Vespira, r, s);
        }
        EXPECT_TRUE(samePixels(serialCold, threadedCold)) << fov;
        EXPECT_TRUE(samePixels(serialCold, threadedWarm)) << fov;
        EXPECT_TRUE(samePixels(serialCold, afterWider)) << fov;
        // Lens depth adds stars.
        EXPECT_FALSE(samePixels(serialCold, render(Vespira, r, settingsWith({{"vespira_fov", fov}, {"vespira_seed", 31}}))))
            << fov;
    }
}

TEST(MeasuredThreads, DeepCacheStaysWithinItsBytesAfterEveryRender) {
    testing::SlotBudget threaded(15);
    const Image source(320, 180, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &source;
    // High density, a narrow field and full lens depth make each view grow many deep stars, so the
    // byte limit comes within reach of the pan below.
    auto settingsAt = [](double yaw, double pitch) {
        return settingsWith({{"vespira_lens_depth", 1.0}, {"vespira_fov", 14.0}, {"vespira_density", 2.0},
                             {"vespira_seed", 515}, {"vespira_yaw", yaw}, {"vespira_pitch", pitch}});
    };
    const Settings first = settingsAt(0.0, 60.0);
    const Camera c0 = cameraFor(r, first);
    // Kept as the reference for the end of the test, when the same view is asked for after
    // evictions.
    const std::vector<MeasuredSource> firstStars = deepStars(r, first, c0.scene, c0.camera, c0.margin);
    ASSERT_GT(firstStars.size(), 10000u);
    // Read at once, before another view adds cells. The set records which cells are held and drops
    // their levels, because eviction concerns the cell as a whole.
    const std::set<std::uint32_t> firstCells = [] {
        std::set<std::uint32_t> cells;
        for (const auto& [cell, level] : deepCacheState().cells) cells.insert(cell);
        return cells;
    }();

    // Pan along a high circle, away from the crowded plane, until cells of
    // the first view have been evicted.
    bool evicted = false;
    std::uint64_t peak = 0;
    for (int step = 1; step <= 60 && !evicted; ++step) {
        // Each step turns by 9 degrees and switches the pitch: step 1 looks at yaw 9 and pitch 45,
        // step 2 at yaw 18 and pitch 60. Sixty steps make one and a half turns, but the loop ends
        // at the first eviction.
        const Settings s = settingsAt(step * 9.0, step % 2 == 0 ? 60.0 : 45.0);
        const Camera c = cameraFor(r, s);
        deepStars(r, s, c.scene, c.camera, c.margin);
        const DeepCacheState state = deepCacheState();
        // The limit is 128 MiB, 128 * 1024 * 1024 bytes, and must hold after each call, not just
        // at the end.
        ASSERT_LE(state.bytes, 134217728u) << step;
        std::set<std::uint32_t> held;
        for (const auto& [cell, level] : state.cells) held.insert(cell);
        // One missing cell of the first view is enough, and the flag stays set once it is true.
        for (std::uint32_t cell : firstCells) evicted = evicted || held.count(cell) == 0;
        peak = std::max<std::uint64_t>(peak, state.bytes);
    }
    ASSERT_TRUE(evicted);
    // Eviction should come from a nearly full cache. The peak must pass about three quarters of
    // the limit, so a cache that drops cells much too early fails.
    EXPECT_GT(peak, 100000000u);
    // The first view again: evicted cells are grown anew, the same stars.
    EXPECT_TRUE(sameSources(deepStars(r, first, c0.scene, c0.camera, c0.margin), firstStars));
    EXPECT_LE(deepCacheState().bytes, 134217728u);
}

TEST(MeasuredThreads, ConcurrentRendersAgreeWithSerialOnes) {
    const Image source = checkeredSource(320, 180);
    Request r;
    r.source = &source;
    r.time = 3.0;
    // The settings mix seeds, lens depth and layer output, so concurrent renders need different
    // populations and deep cells and can displace one another's cache entries.
    const std::vector<Settings> settings = {
        defaults(Vespira),
        settingsWith({{"vespira_seed", 8.0}}),
        settingsWith({{"vespira_lens_depth", 1.0}, {"vespira_fov", 20.0}}),
        settingsWith({{"vespira_lens_depth", 1.0}, {"vespira_fov", 12.0}, {"vespira_yaw", 30.0}, {"vespira_seed", 8.0}}),
        settingsWith({{"vespira_faint_glow", 1.0}, {"vespira_output", 1.0}, {"vespira_halo", 0.5}}),
    };
    const testing::SerialAndConcurrent frames =
        testing::renderSerialThenConcurrent(r, settings, [] { flushCaches(); });
    const std::vector<Image>& serial = frames.serial;
    const std::vector<Image>& concurrent = frames.concurrent;
    for (std::size_t i = 0; i < settings.size(); ++i) EXPECT_TRUE(samePixels(serial[i], concurrent[i])) << i;
    // Checked after the concurrent renders have finished, as they have all been adding to the same
    // deep cache.
    EXPECT_LE(deepCacheState().bytes, 134217728u);
}

}  // namespace
}  // namespace orvanta
