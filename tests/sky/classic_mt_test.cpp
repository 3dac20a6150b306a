/*
 * Checks that the classic star pass gives the same splat lists, bit for bit and in the same order,
 * whether it runs serially or on several threads, and that cancelling it throws. The camera, scene
 * and frame are prepared once, outside any slot budget, so only classicSplats differs between the
 * runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/types.hpp"
#include "products/sky/classic.hpp"
#include "products/sky/field.hpp"
#include "products/sky/scene.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

// Compares positions, widths and flux as raw bits, so even a difference in the last place or in
// the sign of zero counts. The memcmp covers five consecutive doubles starting at x and therefore
// depends on the member layout of SkySplat; colours are compared by value.
bool sameSplats(const SkySplats& a, const SkySplats& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const SkySplat& p = a[i];
        const SkySplat& q = b[i];
        if (std::memcmp(&p.x, &q.x, 5 * sizeof(double)) != 0 || p.r != q.r || p.g != q.g || p.b != q.b) return false;
    }
    return true;
}

TEST(ClassicThreads, SplatListsAreIdenticalForAnyThreadCount) {
    const Image source(1280, 720, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &source;
    r.time = 9.0;
    for (int algorithm : {0, 1}) {
        Settings s = defaults(Vespira);
        s.values["algorithm"] = algorithm;
        // This density gives 48000 stars for algorithm 0 and 424000 for algorithm 1, enough work
        // to be shared out.
        s.values["vespira_density"] = 2.0;
        s.values["vespira_size"] = 4.0;
        const SkyCamera camera = skyCamera(s, skyAspect(r), 1280, 720);
        const SkyScene scene = skyScene(s);
        const SkyClassicFrame frame = classicFrame(r, s, camera, scene, skyFieldGrid(r, camera, scene), 9.0 / 24.0);
        SkyClassicSplats serial, threaded;
        {
            // The block ends this budget before the next one begins.
            testing::SlotBudget none(0);
            serial = classicSplats(r, frame, camera, scene);
        }
        {
            testing::SlotBudget all(15);
            threaded = classicSplats(r, frame, camera, scene);
        }
        EXPECT_GT(serial.image.size(), 1000u);
        if (algorithm == 1) {
            EXPECT_GT(serial.field.size(), 100u);
        }
        EXPECT_TRUE(sameSplats(serial.image, threaded.image)) << algorithm;
        EXPECT_TRUE(sameSplats(serial.field, threaded.field)) << algorithm;

        // Star order: the lists follow the star indices.
        SkySplats image, field;
        // classicStarSplats appends to both lists, so a plain loop over the indices yields the
        // reference order that the merged result must keep.
        for (std::uint32_t i = 0; i < frame.count; ++i) classicStarSplats(frame, camera, scene, i, image, field);
        EXPECT_TRUE(sameSplats(serial.image, image)) << algorithm;
        EXPECT_TRUE(sameSplats(serial.field, field)) << algorithm;
    }
}

TEST(ClassicThreads, CancelDuringTheThreadedStarPassThrowsCancelled) {
    const Image source(640, 360, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &source;
    Settings s = defaults(Vespira);
    s.values["algorithm"] = 1;
    s.values["vespira_density"] = 2.0;
    const SkyCamera camera = skyCamera(s, skyAspect(r), 640, 360);
    const SkyScene scene = skyScene(s);
    const SkyClassicFrame frame = classicFrame(r, s, camera, scene, skyFieldGrid(r, camera, scene), 0.0);
    testing::SlotBudget all(15);
    for (int at : {1, 2, 3, 5, 8}) {
        int n = 0;
        // The answer stays true once the count is reached. The counter is a plain int, so the test
        // relies on the callback being polled from one thread at a time.
        r.cancel = [&n, at] { return ++n >= at; };
        EXPECT_THROW(classicSplats(r, frame, camera, scene), Cancelled) << at;
    }
}

}  // namespace
}  // namespace orvanta
