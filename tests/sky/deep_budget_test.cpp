// Lens-depth frames whose deep stars would overwhelm the process: refused
// from an estimate before any cell is grown, in little memory, while frames
// inside the bound keep their bits.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/deep.hpp"
#include "products/sky/driver.hpp"
#include "products/sky/scene.hpp"
#include "sky_fixture.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::settingsFor;

constexpr const char* kRefusal = "Vespira optical footprint exceeds the bounded CPU work budget";

// The smallest star images and the densest population, aimed at the bulge:
// the most deep stars a lens reaches.
std::map<std::string, double> deepest(double fov) {
    return {{"vespira_lens_depth", 1.0}, {"vespira_fov", fov},    {"vespira_density", 2.0},
            {"vespira_size", 0.5},       {"vespira_seeing", 0.0}, {"vespira_yaw", -14.4},
            {"vespira_pitch", -20.2}};
}

using testing::frameHash;

Image renderFrame(const Image& source, const Settings& settings) {
    Request r;
    r.source = &source;
    r.time = 12.0;
    return render(Vespira, r, settings);
}

long residentBytes() {
    long size = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(DeepBudget, EstimateSumsTheShellMeansOfTheSelection) {
    Settings s = settingsFor(2, deepest(10.0));
    Image source(64, 36, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &source;
    const SkyCamera camera = skyCamera(s, skyAspect(r), 64, 36);
    SkyScene scene = skyScene(s);
    skyMeasuredExtras(s, camera, scene);

    // Two cells by hand: one shell of a polar cell, all shells of a cell on
    // the galactic centre's column.
    const std::vector<std::pair<std::uint32_t, int>> selected = {{10, 1}, {90 * 360 + 357, kDeepShells}};
    double expected = 0.0;
    for (const auto& [cell, level] : selected) {
        const int band = static_cast<int>(cell / 360);
        const int column = static_cast<int>(cell % 360);
        const double omega = ((column + 1) * 6.283185307179586 / 360.0 - column * 6.283185307179586 / 360.0) *
                             ((2.0 * band + 2.0) / 180.0 - (2.0 * band) / 180.0);
        for (int j = 0; j < level; ++j) {
            expected += scene.densityScale * (starCount(j * 0.25 + 11.25) - starCount(j * 0.25 + 11.0)) *
                        deepCellDensityMax(cell) * omega;
        }
    }
    const DeepEstimate estimate = deepEstimate(scene, selected);
    EXPECT_NEAR(estimate.candidates, expected, expected * 1e-12);
    EXPECT_DOUBLE_EQ(estimate.bytes, estimate.candidates * 144.0);
    EXPECT_EQ(deepEstimate(scene, {}).bytes, 0.0);
}

TEST(DeepBudget, BoundIsInclusiveAndRefusesNaN) {
    DeepEstimate at;
    at.bytes = kDeepRenderBytes;
    EXPECT_NO_THROW(checkDeepWork(at));
    DeepEstimate over;
    over.bytes = std::nextafter(kDeepRenderBytes, std::numeric_limits<double>::infinity());
    for (const double bytes : {over.bytes, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        DeepEstimate e;
        e.bytes = bytes;
        try {
            checkDeepWork(e);
            ADD_FAILURE() << "no refusal for " << bytes;
        } catch (const std::length_error& error) {
            EXPECT_STREQ(error.what(), kRefusal);
        }
    }
    // Well under a gibibyte.
    EXPECT_LE(kDeepRenderBytes, 536870912.0);
}

struct Overwhelming {
    const char* what;
    int width;
    int height;
    std::map<std::string, double> overrides;
};

// The settings that took gigabytes, or the whole machine, before the bound.
const std::vector<Overwhelming>& overwhelming() {
    static const std::vector<Overwhelming> cases = {
        {"128x1, 5 degrees, densest and smallest", 128, 1,
         {{"vespira_lens_depth", 1.0}, {"vespira_fov", 5.0}, {"vespira_density", 2.0}, {"vespira_size", 0.5},
          {"vespira_seeing", 0.0}}},
        {"128x1, 5 degrees", 128, 1, {{"vespira_lens_depth", 1.0}, {"vespira_fov", 5.0}}},
        {"128x8, 5 degrees", 128, 8, {{"vespira_lens_depth", 1.0}, {"vespira_fov", 5.0}}},
        {"3840x540, 10 degrees", 3840, 540, {{"vespira_lens_depth", 1.0}, {"vespira_fov", 10.0}}},
        {"1920x1080, 5 degrees on the bulge, densest and smallest", 1920, 1080, deepest(5.0)},
        {"64x36 just over the bound", 64, 36,
         {{"vespira_lens_depth", 1.0}, {"vespira_fov", 26.0}, {"vespira_density", 1.76}, {"vespira_size", 0.5},
          {"vespira_seeing", 0.0}, {"vespira_yaw", -14.4}, {"vespira_pitch", -20.2}}},
    };
    return cases;
}

// Each refusal runs in a child process, whose peak resident size then
// tells what the refusal cost; the child answers 0 for the refusal within
// the memory, 1 for no or another refusal, 2 for too much memory, 3 for a
// touched cell cache.
TEST(DeepBudget, OverwhelmingFramesAreRefusedBeforeTheCellsAreGrown) {
    constexpr long kAllowed = 128l << 20;
    for (const Overwhelming& c : overwhelming()) {
        const Image source(c.width, c.height, kelvra::Pixel{0.1f, 0.1f, 0.1f, 1.0f});
        const Settings settings = settingsFor(2, c.overrides);
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const DeepCacheState before = deepCacheState();
            const long start = residentBytes();
            int answer = 1;
            try {
                renderFrame(source, settings);
            } catch (const std::length_error& error) {
                if (std::string(error.what()) == kRefusal) answer = 0;
            } catch (...) {
            }
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            const long peak = usage.ru_maxrss * 1024l;
            if (answer == 0 && (start <= 0 || peak - start > kAllowed)) answer = 2;
            const DeepCacheState after = deepCacheState();
            if (answer == 0 && (after.cells != before.cells || after.bytes != before.bytes)) answer = 3;
            _exit(answer);
        }
        int wait = 0;
        ASSERT_EQ(waitpid(child, &wait, 0), child);
        ASSERT_TRUE(WIFEXITED(wait)) << c.what;
        EXPECT_EQ(WEXITSTATUS(wait), 0) << c.what;
    }
}

// Just inside the bound the frame renders, with the bits it had before the
// bound existed; a little denser and it is refused.
TEST(DeepBudget, FramesJustInsideTheBoundKeepTheirBits) {
    std::map<std::string, double> inside = {{"vespira_lens_depth", 1.0}, {"vespira_fov", 26.0},
                                            {"vespira_density", 1.74},   {"vespira_size", 0.5},
                                            {"vespira_seeing", 0.0},     {"vespira_yaw", -14.4},
                                            {"vespira_pitch", -20.2}};
    const Image source = testing::checkeredSource(64, 36);
    {
        Settings s = settingsFor(2, inside);
        Request r;
        r.source = &source;
        const SkyCamera camera = skyCamera(s, skyAspect(r), 64, 36);
        SkyScene scene = skyScene(s);
        skyMeasuredExtras(s, camera, scene);
        // The estimate is a hair under the bound: this frame is the edge.
        const SkyFieldGrid grid = skyFieldGrid(r, camera, scene);
        const double margin = measuredDeepMargin(measuredFrame(r, s, camera, grid, 0.0));
        const DeepEstimate e = deepEstimate(scene, deepSelection(scene, camera, margin));
        EXPECT_LE(e.bytes, kDeepRenderBytes);
        EXPECT_GT(e.bytes, kDeepRenderBytes * 0.99);
    }
    const Image frame = renderFrame(source, settingsFor(2, inside));
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(frameHash(frame)));
    EXPECT_STREQ(text, "0x5a9f72ae54f710b8");

    inside["vespira_density"] = 1.76;
    EXPECT_THROW(renderFrame(source, settingsFor(2, inside)), std::length_error);
}

}  // namespace
}  // namespace orvanta
