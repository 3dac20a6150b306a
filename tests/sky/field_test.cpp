/*
 * Checks how the sky field's grid is sized, what its samples hold, which settings enter the cache
 * key and how the cache replaces entries. The helpers follow one path: settings and a request give
 * a camera and a scene, these give the grid, and the grid sets the size of the field. Render tests
 * call the field function directly, while cache tests go through the cached lookup and compare
 * pointers to tell a hit from a rebuild. Cached entries persist between calls, so the replacement
 * tests use seeds of their own and depend on the exact order of their lookups.
 */
#include "products/sky/field.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/types.hpp"
#include "products/sky/models.hpp"
#include "products/sky/scene.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::samePixel;
using testing::samePixels;

// Every Vespira parameter at its default, plus the model choice and one
// shared parameter the field never reads.
Settings skySettings(int algorithm) {
    Settings s;
    for (const ParamDef& def : vespiraParams(Vespira)) s.values[def.name] = def.defaultValue;
    s.values["algorithm"] = algorithm;
    s.values["mix"] = 1.0;
    return s;
}

// The request holds a pointer to the source beside it, so a Frame must stay where it was built.
// That is why the helper below hands it out through a unique_ptr: moving the pointer leaves the
// Frame in place.
struct Frame {
    Image source;
    Request request;
};

std::unique_ptr<Frame> frame(int width, int height, double scaleX = 1.0, double scaleY = 1.0,
                             double pixelAspect = 1.0) {
    auto f = std::make_unique<Frame>();
    f->source = Image(width, height, kelvra::Pixel{0.1f, 0.2f, 0.3f, 1.0f});
    f->request.source = &f->source;
    f->request.renderScaleX = scaleX;
    f->request.renderScaleY = scaleY;
    f->request.pixelAspect = pixelAspect;
    return f;
}

SkyCamera cameraFor(const Request& request, const Settings& settings) {
    return skyCamera(settings, skyAspect(request), request.source->width, request.source->height);
}

// The field a sky model of this request and settings would use.
std::shared_ptr<const Image> fieldFor(const Request& request, const Settings& settings) {
    // Camera, scene and grid are derived afresh on each call, so two calls with equal inputs can
    // share a field only through the cache.
    const SkyCamera camera = cameraFor(request, settings);
    const SkyScene scene = skyScene(settings);
    const SkyFieldGrid grid = skyFieldGrid(request, camera, scene);
    return cachedSkyField(request, settings, camera, scene, grid.cols, grid.rows);
}

// ------------------------------------------------------------------- grid

TEST(SkyFieldGrid, SizesPerModel) {
    // Rows are expected to be the same in all three models. Columns differ: physicalCols is for
    // algorithm 0, photographicCols for 1 and 2.
    struct Case {
        const char* what;
        int width, height;
        double scaleX, scaleY, pixelAspect;
        int physicalCols, physicalRows, photographicCols;
    };
    // The numbers fit half the full-scale frame, rounded up, with at most 384 rows and 2048
    // columns. HD halves to 960 by 540 and the rows stop at 384; the photographic columns then
    // follow the frame's shape, 384 * 1920 / 1080 = 682.7, so 683. For 33 by 21 the rows are 10.5,
    // so 11, and 11 * 33 / 21 = 17.3 gives 18. The render scale is divided out first: 200 by 50 at
    // quarter height counts as 200 by 200, which gives 100 by 100.
    const Case cases[] = {
        {"HD", 1920, 1080, 1, 1, 1, 960, 384, 683},
        {"UHD", 3840, 2160, 1, 1, 1, 1920, 384, 683},
        {"small", 100, 50, 1, 1, 1, 50, 25, 50},
        {"odd sizes round up", 33, 21, 1, 1, 1, 17, 11, 18},
        {"half-scale proxy keeps the full-size grid", 960, 540, 0.5, 0.5, 1, 960, 384, 683},
        {"quarter-height proxy", 200, 50, 1, 0.25, 1, 100, 100, 100},
        {"anamorphic pixels", 960, 540, 1, 1, 2, 960, 270, 960},
        {"one pixel", 1, 1, 1, 1, 1, 1, 1, 1},
        {"very wide frame caps the columns", 16000, 10, 1, 1, 1, 2048, 5, 2048},
        {"very wide physical frame", 5000, 4, 1, 1, 1, 2048, 2, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = frame(c.width, c.height, c.scaleX, c.scaleY, c.pixelAspect);
        for (int algorithm : {0, 1, 2}) {
            const Settings settings = skySettings(algorithm);
            const SkyFieldGrid grid =
                skyFieldGrid(f->request, cameraFor(f->request, settings), skyScene(settings));
            EXPECT_EQ(grid.rows, c.physicalRows) << algorithm;
            EXPECT_EQ(grid.cols, algorithm == 0 ? c.physicalCols : c.photographicCols) << algorithm;
        }
    }
}

// ------------------------------------------------------------------ field

TEST(SkyField, HasOneSamplePerGridCornerWithAlphaZero) {
    auto f = frame(64, 36);
    for (int algorithm : {0, 1, 2}) {
        SCOPED_TRACE(algorithm);
        const Settings settings = skySettings(algorithm);
        const SkyCamera camera = cameraFor(f->request, settings);
        // Samples sit on the corners of the cells, so 21 by 9 cells need 22 by 10 samples.
        const Image field = skyField(f->request, camera, skyScene(settings), 21, 9);
        ASSERT_EQ(field.width, 22);
        ASSERT_EQ(field.height, 10);
        bool lit = false;
        for (const kelvra::Pixel& p : field.pixels) {
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b));
            ASSERT_EQ(p.a, 0.0f);
            // One sample with some red is enough; parts of the sky may be dark.
            lit = lit || p.r > 0.0f;
        }
        EXPECT_TRUE(lit);
    }
}

// Samples at the grid's four corners must equal direct samples along the frame's own corners. The
// camera is turned, tilted and rolled and the frame is not square, so mixing up the axes would
// change the directions.
TEST(SkyField, OuterSamplesLookAlongTheFrameEdges) {
    auto f = frame(90, 50);
    Settings settings = skySettings(2);
    settings.values["vespira_yaw"] = -20.0;
    settings.values["vespira_pitch"] = 10.0;
    settings.values["vespira_roll"] = 15.0;
    settings.values["vespira_galaxy"] = 1.0;
    const SkyCamera camera = cameraFor(f->request, settings);
    const SkyScene scene = skyScene(settings);
    const int cols = 13, rows = 7;
    const Image field = skyField(f->request, camera, scene, cols, rows);
    // A row holds cols + 1 samples. With 13 columns and 7 rows the last corner is 7 * 14 + 13 =
    // 111, the final one of 112.
    auto sampleAt = [&](int j, int k) {
        return field.pixels[static_cast<std::size_t>(k) * (cols + 1) + j];
    };
    // Takes frame coordinates that run from 0 to the full width and height, so 90 and 50 are the
    // far edges and not the centres of the last pixels.
    auto along = [&](double u, double v) {
        return skyFieldSample(scene, skyNormalised(skyProject(camera, u, v)));
    };
    EXPECT_TRUE(samePixel(sampleAt(0, 0), along(0, 0)));
    EXPECT_TRUE(samePixel(sampleAt(cols, 0), along(90, 0)));
    EXPECT_TRUE(samePixel(sampleAt(0, rows), along(0, 50)));
    EXPECT_TRUE(samePixel(sampleAt(cols, rows), along(90, 50)));
}

// With the Milky Way and the galaxy both at zero strength the result has to be exactly zero, so no
// tolerance is used.
TEST(SkyField, DarkSkyIsZeroInEveryModel) {
    auto f = frame(48, 27);
    for (int algorithm : {0, 1, 2}) {
        SCOPED_TRACE(algorithm);
        Settings settings = skySettings(algorithm);
        settings.values["vespira_milky_way"] = 0.0;
        settings.values["vespira_galaxy"] = 0.0;
        SkyScene scene = skyScene(settings);
        // The faint glow scales with the Milky Way strength too.
        scene.faintGlow = 5.0;
        scene.faintGlowColour = {1.0f, 0.9f, 0.8f};
        const Image field = skyField(f->request, cameraFor(f->request, settings), scene, 16, 9);
        for (const kelvra::Pixel& p : field.pixels) {
            ASSERT_EQ(p.r, 0.0f);
            ASSERT_EQ(p.g, 0.0f);
            ASSERT_EQ(p.b, 0.0f);
            ASSERT_EQ(p.a, 0.0f);
        }
    }
}

TEST(SkyField, ModelsGiveTheirOwnSkies) {
    auto f = frame(48, 27);
    std::vector<Image> fields;
    for (int algorithm : {0, 1, 2}) {
        const Settings settings = skySettings(algorithm);
        fields.push_back(
            skyField(f->request, cameraFor(f->request, settings), skyScene(settings), 16, 9));
    }
    // All three pairs are compared, because two fields that each differ from a third could still
    // be equal to each other.
    EXPECT_FALSE(samePixels(fields[0], fields[1]));
    EXPECT_FALSE(samePixels(fields[1], fields[2]));
    EXPECT_FALSE(samePixels(fields[0], fields[2]));
}

// A direction `radii` galaxy radii east of the galaxy centre.
SkyVec galaxyOffset(const SkyScene& scene, double radii) {
    // The step is a straight line along galaxyEast, and the sum is then brought back to unit
    // length. The distance in radii is therefore measured before normalising, not as an angle.
    const double t = radii * scene.galaxySize;
    return skyNormalised(SkyVec{scene.galaxyCentre.x + t * scene.galaxyEast.x,
                                scene.galaxyCentre.y + t * scene.galaxyEast.y,
                                scene.galaxyCentre.z + t * scene.galaxyEast.z});
}

TEST(SkyField, PhysicalGalaxyEndsAtFourRadiiPhotographicFades) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        Settings settings = skySettings(0);
        // Without the Milky Way the light left is the galaxy's, so a sample beyond its edge can be
        // compared with exact zero.
        settings.values["vespira_milky_way"] = 0.0;
        settings.values["vespira_galaxy"] = 2.0;
        // Rotation and inclination are zero so that an offset to the east is not changed by the
        // galaxy's tilt; 3.9 and 4.1 then lie on either side of the edge at 4.
        settings.values["vespira_galaxy_rotation"] = 0.0;
        settings.values["vespira_galaxy_inclination"] = 0.0;
        settings.values["vespira_galaxy_type"] = type;
        const SkyScene physical = skyScene(settings);
        EXPECT_GT(skyFieldSample(physical, galaxyOffset(physical, 3.9)).r, 0.0f);
        const kelvra::Pixel beyond = skyFieldSample(physical, galaxyOffset(physical, 4.1));
        EXPECT_EQ(beyond.r, 0.0f);
        EXPECT_EQ(beyond.g, 0.0f);
        EXPECT_EQ(beyond.b, 0.0f);

        // The scene is built again from the changed settings, since the choice of model is carried
        // in it. Here light must remain at 4.1 radii, though less than at 3.9.
        settings.values["algorithm"] = 1.0;
        const SkyScene photographic = skyScene(settings);
        EXPECT_GT(skyFieldSample(photographic, galaxyOffset(photographic, 4.1)).r, 0.0f);
        EXPECT_GT(skyFieldSample(photographic, galaxyOffset(photographic, 3.9)).r,
                  skyFieldSample(photographic, galaxyOffset(photographic, 4.1)).r);
    }
}

TEST(SkyField, PhysicalCloudsStayInTheUnitRange) {
    const SkyScene scene = skyScene(skySettings(0));
    for (int i = 0; i < 200; ++i) {
        // Over the 200 steps a runs from 0 to about 73.6 radians and b from -11 to 10.89, so the
        // directions go round the sphere several times and reach both poles' neighbourhoods.
        const double a = i * 0.37, b = i * 0.11 - 11.0;
        const SkyVec d = skyNormalised(
            SkyVec{std::cos(a) * std::cos(b), std::sin(b), std::sin(a) * std::cos(b)});
        // Starts below the allowed range, so an output the call failed to write would fail the
        // checks.
        double coarse = -1.0, fine = -1.0;
        skyPhysicalClouds(scene, d, coarse, fine);
        ASSERT_GE(coarse, 0.0);
        ASSERT_LE(coarse, 1.0);
        ASSERT_GE(fine, 0.0);
        ASSERT_LE(fine, 1.0);
    }
}

// Lens depth on: where the star counts would exceed the law's range there is
// no crowding within the law, so the share magnitude is the limit itself,
// exactly as where crowding lies beyond the limit.
TEST(SkyField, CrowdingBeyondTheLawUsesTheMagnitudeLimit) {
    auto f = frame(64, 36);
    const Settings settings = skySettings(2);
    const SkyCamera camera = cameraFor(f->request, settings);
    // Runs without and with the faint glow, because the share magnitude must come out the same in
    // both cases.
    for (double glow : {0.0, 3.0}) {
        SCOPED_TRACE(glow);
        SkyScene scene = skyScene(settings);
        scene.magLimit = 16.5;
        scene.densityScale = 1.0;
        scene.resolvedScale = 1.0;
        scene.faintGlow = glow;
        scene.faintGlowColour = {1.0f, 0.95f, 0.9f};
        scene.psfDensity = 1e10;  // crowding near magnitude 23 and beyond: above the limit
        const Image within = skyField(f->request, camera, scene, 16, 9);
        scene.psfDensity = 1e15;  // counts past the law's peak
        const Image beyond = skyField(f->request, camera, scene, 16, 9);
        for (const kelvra::Pixel& p : beyond.pixels) {
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b));
        }
        EXPECT_TRUE(samePixels(within, beyond));

        // Resolving stars takes their light out of the diffuse band.
        scene.magLimit = 11.0;
        const Image shallow = skyField(f->request, camera, scene, 16, 9);
        // deep sums the green of the fields with limit 16.5 and plain that of the field with limit
        // 11. The higher limit resolves more stars, which leaves less light in the band.
        double deep = 0.0, plain = 0.0;
        for (std::size_t i = 0; i < beyond.pixels.size(); ++i) {
            deep += beyond.pixels[i].g;
            plain += shallow.pixels[i].g;
        }
        EXPECT_LT(deep, plain);
    }
}

TEST(SkyField, RefusesAnEmptyGridAndHonoursCancel) {
    auto f = frame(32, 18);
    const Settings settings = skySettings(2);
    const SkyCamera camera = cameraFor(f->request, settings);
    const SkyScene scene = skyScene(settings);
    EXPECT_THROW(skyField(f->request, camera, scene, 0, 4), std::logic_error);
    EXPECT_THROW(skyField(f->request, camera, scene, 4, 0), std::logic_error);
    // The grid is valid this time, so the exception can come only from the cancel callback, which
    // answers true at its first call.
    f->request.cancel = [] { return true; };
    EXPECT_THROW(skyField(f->request, camera, scene, 4, 4), Cancelled);
}

// ------------------------------------------------------------------ cache

TEST(SkyCacheKey, HoldsTheStructureSettingsOnly) {
    // The five frame values all differ, so a key that swapped two of them would fail below.
    auto f = frame(40, 30, 0.5, 0.25, 1.5);
    Settings settings;
    // Three of these names belong in the key. The others are shared parameters, settings for time
    // and brightness, and two near misses: vespiraseed lacks the underscore of the prefix, and
    // algorithm_x only starts like a wanted name.
    settings.values = {{"algorithm", 2},
                       {"mix", 0.5},
                       {"view", 1},
                       {"vespira_seed", 9},
                       {"vespira_fov", 40},
                       {"vespira_twinkle", 0.3},
                       {"vespira_twinkle_speed", 2},
                       {"vespira_shutter", 0.4},
                       {"vespira_strength", 2},
                       {"vespira_exposure", -1},
                       {"vespira_output", 1},
                       {"vespiraseed", 4},
                       {"algorithm_x", 1}};
    const SkyCacheKey key = skyCacheKey(f->request, settings);
    EXPECT_EQ(key.width, 40);
    EXPECT_EQ(key.height, 30);
    EXPECT_EQ(key.renderScaleX, 0.5);
    EXPECT_EQ(key.renderScaleY, 0.25);
    EXPECT_EQ(key.pixelAspect, 1.5);
    std::set<std::string> names;
    for (const auto& entry : key.settings) names.insert(entry.first);
    EXPECT_EQ(names, (std::set<std::string>{"algorithm", "vespira_fov", "vespira_seed"}));
    EXPECT_EQ(key.settings.at("vespira_seed"), 9.0);

    // Each comparison starts again from a copy of key, so one difference at a time decides the
    // result: a changed value, a missing name, then a frame value.
    SkyCacheKey other = key;
    EXPECT_TRUE(other == key);
    other.settings["vespira_seed"] = 10.0;
    EXPECT_TRUE(other != key);
    other = key;
    other.settings.erase("vespira_fov");
    EXPECT_TRUE(other != key);
    other = key;
    other.pixelAspect = 1.25;
    EXPECT_TRUE(other != key);

    // No source was set here, so there is no frame size to put in the key.
    Request empty;
    EXPECT_THROW(skyCacheKey(empty, settings), std::logic_error);
}

// A value of the parameter other than its default, inside its range.
double otherValue(const ParamDef& def) {
    // Options and switches jump to one end of their range, since a value halfway might not be a
    // valid choice.
    if (!def.options.empty() || def.isBool)
        return def.defaultValue == def.maximum ? def.minimum : def.maximum;
    // Goes halfway to the maximum, or halfway down when the default is already there. In a range
    // of 0 to 10 a default of 4 gives 4 + 0.5 * 6 = 7, and a default of 10 gives 5.
    return def.defaultValue < def.maximum
               ? def.defaultValue + 0.5 * (def.maximum - def.defaultValue)
               : def.defaultValue - 0.5 * (def.defaultValue - def.minimum);
}

TEST(SkyFieldCache, KeyFieldsMissTimeAndBrightnessHit) {
    // Parameters that must not cause a rebuild. Those not listed here are expected to miss, so a
    // new parameter the field does not read has to be added.
    const std::set<std::string> frameOnly{"vespira_twinkle",  "vespira_twinkle_speed",
                                          "vespira_shutter",  "vespira_strength",
                                          "vespira_exposure", "vespira_output"};
    auto base = frame(24, 16);
    const Settings settings = skySettings(2);

    // One variation of the base request or settings, and whether it should still find the base
    // field. The Frame is held by pointer so that its request stays valid when the vector grows.
    struct Change {
        std::string what;
        bool hit;
        std::unique_ptr<Frame> f;
        Settings s;
    };
    std::vector<Change> changes;
    for (const ParamDef& def : vespiraParams(Vespira)) {
        Settings s = settings;
        s.values[def.name] = otherValue(def);
        changes.push_back({def.name, frameOnly.count(def.name) > 0, frame(24, 16), s});
    }
    {
        Settings s = settings;
        s.values["algorithm"] = 1.0;
        changes.push_back({"algorithm", false, frame(24, 16), s});
        s = settings;
        s.values["mix"] = 0.25;
        changes.push_back({"a shared parameter", true, frame(24, 16), s});
    }
    changes.push_back({"width", false, frame(25, 16), settings});
    changes.push_back({"height", false, frame(24, 17), settings});
    changes.push_back({"render scale x", false, frame(24, 16, 0.5, 1.0), settings});
    changes.push_back({"render scale y", false, frame(24, 16, 1.0, 0.5), settings});
    changes.push_back({"pixel aspect", false, frame(24, 16, 1.0, 1.0, 2.0), settings});
    {
        auto f = frame(24, 16);
        f->request.time = 1234.5;
        f->request.frameRate = 30.0;
        changes.push_back({"time and frame rate", true, std::move(f), settings});
    }

    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        // The base is looked up again before every change, not once before the loop. This makes it
        // the most recent of the two entries, so a miss pushes out the field left by an earlier
        // change and not the base.
        const std::shared_ptr<const Image> expected = fieldFor(base->request, settings);
        const std::shared_ptr<const Image> got = fieldFor(c.f->request, c.s);
        ASSERT_TRUE(got);
        // Compares pointers, not pixels: two separate builds with equal pixels would still count
        // as a miss.
        EXPECT_EQ(got == expected, c.hit);
    }
}

TEST(SkyFieldCache, CachedFieldEqualsAFreshRender) {
    auto f = frame(40, 22);
    Settings settings = skySettings(1);
    settings.values["vespira_seed"] = 4242.0;
    const std::shared_ptr<const Image> first = fieldFor(f->request, settings);
    const std::shared_ptr<const Image> again = fieldFor(f->request, settings);
    EXPECT_EQ(first, again);
    const SkyCamera camera = cameraFor(f->request, settings);
    const SkyScene scene = skyScene(settings);
    const SkyFieldGrid grid = skyFieldGrid(f->request, camera, scene);
    // The direct render bypasses the cache, which shows that the stored field matches what these
    // inputs produce and not merely that lookups agree.
    EXPECT_TRUE(samePixels(*first, skyField(f->request, camera, scene, grid.cols, grid.rows)));
}

// The settings differ in the seed alone, so on one frame each seed stands for one cache key.
Settings seeded(double seed) {
    Settings s = skySettings(2);
    s.values["vespira_seed"] = seed;
    return s;
}

// After c the cache holds b and c, and the two lookups leave c the more recent. Bringing back 101
// therefore drops b, and the last two lines confirm that c stayed and b went.
TEST(SkyFieldCache, KeepsTheTwoMostRecentlyUsed) {
    auto f = frame(24, 16);
    const auto a = fieldFor(f->request, seeded(101));
    const auto b = fieldFor(f->request, seeded(102));
    const auto c = fieldFor(f->request, seeded(103));  // pushes out a
    EXPECT_EQ(fieldFor(f->request, seeded(102)), b);
    EXPECT_EQ(fieldFor(f->request, seeded(103)), c);
    const auto a2 = fieldFor(f->request, seeded(101));  // pushes out b
    // The old field is still held by a, so its address cannot be reused and a rebuild is sure to
    // have a different pointer.
    EXPECT_NE(a2, a);
    EXPECT_TRUE(samePixels(*a2, *a));
    EXPECT_EQ(fieldFor(f->request, seeded(103)), c);
    EXPECT_NE(fieldFor(f->request, seeded(102)), b);
}

// Replacing by order of insertion would drop a when c arrives. Because the lookup moved a to the
// front, b has to go instead.
TEST(SkyFieldCache, LookingAnEntryUpMakesItTheMostRecent) {
    auto f = frame(24, 16);
    const auto a = fieldFor(f->request, seeded(201));
    const auto b = fieldFor(f->request, seeded(202));
    EXPECT_EQ(fieldFor(f->request, seeded(201)), a);   // a is now the most recent
    const auto c = fieldFor(f->request, seeded(203));  // pushes out b
    EXPECT_EQ(fieldFor(f->request, seeded(201)), a);
    EXPECT_EQ(fieldFor(f->request, seeded(203)), c);
    // Checked last, because this lookup builds a field and pushes out another entry, which would
    // spoil the checks above.
    EXPECT_NE(fieldFor(f->request, seeded(202)), b);
}

TEST(SkyFieldCache, CancelledBuildLeavesTheCacheAsItWas) {
    auto f = frame(24, 16);
    const auto a = fieldFor(f->request, seeded(301));
    const auto b = fieldFor(f->request, seeded(302));  // order: b, a

    // A larger frame, so the build runs several chunks and is cancelled
    // after the first has been rendered.
    auto big = frame(128, 72);
    int calls = 0;
    // Polls one to three answer false and the fourth answers true. The count is checked
    // afterwards, so the build must also stop asking once it has been told to cancel.
    big->request.cancel = [&calls] { return ++calls >= 4; };
    EXPECT_THROW(fieldFor(big->request, seeded(303)), Cancelled);
    EXPECT_EQ(calls, 4);

    // Still b, a: a new key pushes out a, not b.
    const auto d = fieldFor(f->request, seeded(304));
    // The expected hit comes before the expected miss: looking up 301 first would rebuild it and
    // push out b.
    EXPECT_EQ(fieldFor(f->request, seeded(302)), b);
    EXPECT_NE(fieldFor(f->request, seeded(301)), a);

    // The cancelled key was never stored.
    big->request.cancel = nullptr;
    // With cancel cleared the same key builds to the end, and the next lookup must return that
    // very field.
    const auto c = fieldFor(big->request, seeded(303));
    EXPECT_EQ(fieldFor(big->request, seeded(303)), c);
    (void)d;
}

}  // namespace
}  // namespace orvanta
