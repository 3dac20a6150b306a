/*
 * Builds sky fields under different slot budgets and from several threads at once, then compares
 * pixels and shared pointers. Each test turns settings into a camera, a scene and a grid, and
 * passes them either to the direct render, which serves as the reference, or to the cached lookup.
 * The cache outlives a single call, so the tests give their keys different seeds. A start barrier
 * lets the threads reach the cache at nearly the same moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/types.hpp"
#include "products/sky/field.hpp"
#include "products/sky/scene.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::samePixels;

Settings skySettings(int algorithm, double seed) {
    Settings s;
    for (const ParamDef& def : vespiraParams(Vespira)) s.values[def.name] = def.defaultValue;
    s.values["algorithm"] = algorithm;
    s.values["vespira_seed"] = seed;
    return s;
}

// The request points at the source beside it, so a copied or moved Frame would still point into
// the old object. The tests keep each one as a local and pass only its request.
struct Frame {
    Image source;
    Request request;
    explicit Frame(int width, int height) : source(width, height, kelvra::Pixel{0, 0, 0, 1}) {
        request.source = &source;
    }
};

struct Built {
    SkyCamera camera;
    SkyScene scene;
    SkyFieldGrid grid;
};

Built build(const Request& request, const Settings& settings) {
    Built b{};
    b.camera =
        skyCamera(settings, skyAspect(request), request.source->width, request.source->height);
    b.scene = skyScene(settings);
    b.grid = skyFieldGrid(request, b.camera, b.scene);
    return b;
}

TEST(SkyFieldThreads, FieldIsBitIdenticalForAnyThreadCount) {
    Frame f(200, 120);
    for (int algorithm : {0, 1, 2}) {
        SCOPED_TRACE(algorithm);
        Settings settings = skySettings(algorithm, 73);
        settings.values["vespira_galaxy"] = 1.0;
        const Built b = build(f.request, settings);
        // A copy, because the fields below are changed by hand. The grid still comes from the
        // unchanged scene, and both renders use that same size.
        SkyScene scene = b.scene;
        if (algorithm == 2) {
            // The lens-depth and faint-glow paths of the measured sky too.
            scene.magLimit = 13.0;
            scene.psfDensity = 1e7;
            scene.densityScale = 1.5;
            scene.resolvedScale = 1.0;
            scene.faintGlow = 2.0;
        }
        Image serial;
        Image threaded;
        {
            // The budget lasts for this block only, so it has ended before the next one is set.
            testing::SlotBudget guard(0);
            serial = skyField(f.request, b.camera, scene, b.grid.cols, b.grid.rows);
        }
        {
            testing::SlotBudget guard(15);
            threaded = skyField(f.request, b.camera, scene, b.grid.cols, b.grid.rows);
        }
        EXPECT_TRUE(samePixels(serial, threaded));
    }
}

// Starts `count` threads that all call body(i) as close together as possible.
template <class Body>
void together(int count, Body body) {
    // Each thread counts itself in and then yields until all have arrived. Capturing by reference
    // is sound because the threads are joined before this function returns; i is captured by value
    // because the loop goes on changing it.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < count) std::this_thread::yield();
            body(i);
        });
    }
    for (std::thread& t : threads) t.join();
}

TEST(SkyFieldThreads, RendersMissingTheSameKeyShareOneField) {
    Frame f(96, 54);
    const Settings settings = skySettings(2, 5151);
    const Built b = build(f.request, settings);
    constexpr int kThreads = 6;
    // Sized before the threads start, so each writes its own element and no lock is needed.
    std::vector<std::shared_ptr<const Image>> got(kThreads);
    together(kThreads, [&](int i) {
        got[static_cast<std::size_t>(i)] =
            cachedSkyField(f.request, settings, b.camera, b.scene, b.grid.cols, b.grid.rows);
    });
    // Rendered without the cache, so a wrong field shared by all the threads would still be
    // noticed.
    const Image reference = skyField(f.request, b.camera, b.scene, b.grid.cols, b.grid.rows);
    for (const auto& field : got) {
        ASSERT_TRUE(field);
        EXPECT_EQ(field, got[0]);
        EXPECT_TRUE(samePixels(*field, reference));
    }
    EXPECT_EQ(cachedSkyField(f.request, settings, b.camera, b.scene, b.grid.cols, b.grid.rows),
              got[0]);
}

TEST(SkyFieldThreads, ConcurrentRendersOfSeveralKeysGetTheirOwnFields) {
    Frame f(64, 36);
    std::vector<Settings> keys;
    std::vector<Built> built;
    std::vector<Image> references;
    for (int k = 0; k < 3; ++k) {
        keys.push_back(skySettings(k % 3, 6000 + k));
        built.push_back(build(f.request, keys.back()));
        const Built& b = built.back();
        references.push_back(skyField(f.request, b.camera, b.scene, b.grid.cols, b.grid.rows));
    }
    std::atomic<int> wrong{0};
    together(6, [&](int i) {
        for (int round = 0; round < 8; ++round) {
            // Shifts every thread to the next key each round: thread 4 in round 3 takes (4 + 3) %
            // 3 = 1. Three keys are more than the two entries the cache keeps, so fields are
            // pushed out and rebuilt while others are in use.
            const std::size_t k = static_cast<std::size_t>((i + round) % 3);
            const Built& b = built[k];
            const auto field =
                cachedSkyField(f.request, keys[k], b.camera, b.scene, b.grid.cols, b.grid.rows);
            if (!field || !samePixels(*field, references[k])) wrong.fetch_add(1);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SkyFieldThreads, CancelledThreadedBuildLeavesTheCacheAsItWas) {
    testing::SlotBudget guard(15);
    Frame small(24, 16);
    const Settings a = skySettings(2, 7001);
    const Settings b = skySettings(2, 7002);
    const Built ba = build(small.request, a);
    const Built bb = build(small.request, b);
    const auto fa =
        cachedSkyField(small.request, a, ba.camera, ba.scene, ba.grid.cols, ba.grid.rows);
    const auto fb =
        cachedSkyField(small.request, b, bb.camera, bb.scene, bb.grid.cols, bb.grid.rows);

    Frame big(400, 240);
    const Settings c = skySettings(2, 7003);
    const Built bc = build(big.request, c);
    int calls = 0;
    // The first two polls let the build go on and the third stops it.
    big.request.cancel = [&calls] { return ++calls >= 3; };
    EXPECT_THROW(cachedSkyField(big.request, c, bc.camera, bc.scene, bc.grid.cols, bc.grid.rows),
                 Cancelled);

    // Equal pointers prove a hit: fa still owns its image, so a rebuilt field could not have the
    // same address.
    EXPECT_EQ(cachedSkyField(small.request, a, ba.camera, ba.scene, ba.grid.cols, ba.grid.rows),
              fa);
    EXPECT_EQ(cachedSkyField(small.request, b, bb.camera, bb.scene, bb.grid.cols, bb.grid.rows),
              fb);
}

}  // namespace
}  // namespace orvanta
