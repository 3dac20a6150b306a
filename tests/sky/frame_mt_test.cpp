/*
 * Checks that a frame's pixels depend on the request and the settings alone, not on the number of
 * threads, on what is cached or on renders running at the same time. A shared table of cases
 * covers the three algorithms with narrow and wide stars, turned cameras and layer output. The
 * first test empties the field cache before a cold render and repeats it for a warm one; the
 * second compares serial frames with concurrent ones.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "concurrent_frames.hpp"
#include "sky_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::checkeredSource;
using testing::samePixels;
using testing::settingsFor;

// Pushes every field of other frames out of the two-entry cache.
void evictFields() {
    const Image tiny(32, 18, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &tiny;
    // One render per cache entry. The seeds differ so that the second render cannot reuse the
    // field of the first and leave an old entry in place.
    for (int seed : {901, 902}) render(Vespira, r, settingsFor(0, {{"vespira_seed", seed}}));
}

struct FrameCase {
    const char* what;
    int algorithm;
    std::map<std::string, double> overrides;
};

const std::vector<FrameCase>& frameCases() {
    // The table is built on the first call and lives until the program ends, so callers may keep
    // the returned reference.
    static const std::vector<FrameCase> cases = {
        {"physical default", 0, {}},
        {"photographic default", 1, {}},
        // Large cores and wings: 0.6 draws its outer wings into the field.
        {"physical wide stars", 0, {{"vespira_size", 6.0}, {"vespira_seeing", 2.0}, {"vespira_halo", 0.6}}},
        {"photographic wide stars, layer", 1,
         {{"vespira_size", 6.0}, {"vespira_seeing", 2.0}, {"vespira_halo", 0.6}, {"vespira_output", 1.0},
          {"vespira_galaxy", 2.0}, {"vespira_yaw", 25.0}}},
        {"physical dense, turned", 0,
         {{"vespira_density", 2.0}, {"vespira_roll", 30.0}, {"vespira_pitch", -20.0}, {"vespira_galaxy", 1.0},
          {"vespira_galaxy_type", 1.0}}},
        {"photographic 1.0 default", 2, {}},
        {"photographic 1.0 long lens, layer", 2,
         {{"vespira_fov", 20.0}, {"vespira_lens_depth", 1.0}, {"vespira_faint_glow", 1.0}, {"vespira_output", 1.0}}},
    };
    return cases;
}

TEST(SkyFrameThreads, WholeFramesAreBitIdenticalForAnyThreadCountAndCacheState) {
    const Image source = checkeredSource(480, 270);
    Request r;
    r.source = &source;
    r.time = 37.0;
    for (const FrameCase& c : frameCases()) {
        const Settings s = settingsFor(c.algorithm, c.overrides);
        Image serialCold, serialWarm, threadedCold, threadedWarm;
        {
            testing::SlotBudget serial(0);
            evictFields();
            // The order matters: the first render follows the eviction and has to build its field,
            // the second can take it from the cache.
            serialCold = render(Vespira, r, s);
            serialWarm = render(Vespira, r, s);
        }
        {
            testing::SlotBudget threaded(15);
            evictFields();
            threadedCold = render(Vespira, r, s);
            threadedWarm = render(Vespira, r, s);
        }
        EXPECT_TRUE(samePixels(serialCold, serialWarm)) << c.what;
        EXPECT_TRUE(samePixels(serialCold, threadedCold)) << c.what;
        EXPECT_TRUE(samePixels(serialCold, threadedWarm)) << c.what;
        // A field cached by a render at another time serves this one too.
        Request later = r;
        later.time = 38.0;
        {
            testing::SlotBudget threaded(15);
            evictFields();
            const Image atLaterCold = render(Vespira, later, s);
            // Puts a render at time 37 between two at time 38, so the last one meets a cache that
            // was last used at another time.
            render(Vespira, r, s);
            const Image atLaterWarm = render(Vespira, later, s);
            EXPECT_TRUE(samePixels(atLaterCold, atLaterWarm)) << c.what;
            // Shows that time does reach the pixels; without this the equality above could hold
            // for a renderer that ignores time.
            EXPECT_FALSE(samePixels(atLaterCold, serialCold)) << c.what << ": twinkle changes with time";
        }
    }
}

TEST(SkyFrameThreads, ConcurrentRendersAgreeWithSerialOnes) {
    const Image source = checkeredSource(320, 180);
    Request r;
    r.source = &source;
    r.time = 3.0;
    std::vector<Settings> settings;
    for (const FrameCase& c : frameCases()) settings.push_back(settingsFor(c.algorithm, c.overrides));
    const testing::SerialAndConcurrent frames =
        testing::renderSerialThenConcurrent(r, settings, [] { evictFields(); });
    const std::vector<Image>& serial = frames.serial;
    const std::vector<Image>& concurrent = frames.concurrent;
    // Both lists are read with the index of the settings, so the helper must return its frames in
    // that order.
    for (std::size_t i = 0; i < settings.size(); ++i) EXPECT_TRUE(samePixels(serial[i], concurrent[i])) << i;
}

}  // namespace
}  // namespace orvanta
