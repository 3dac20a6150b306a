/*
 * Renders the Vitrane glass models under different threading conditions and expects identical
 * frames each time. Both tests use the same settings list and source; the first calls
 * opticalRender directly, while the second goes through the engine's render, where worker slots
 * come in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/slot_budget.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

// Gives eight settings, two algorithms times four geometries, each with a small clear centre so
// that this path runs as well.
std::vector<Settings> glassFrames() {
    std::vector<Settings> out;
    for (int algorithm : {0, 1}) {
        for (double geometry : {0.0, 1.0, 2.0, 3.0}) {
            out.push_back(testing::opticalSettings(
                Vitrane, {{"algorithm", algorithm}, {"vitrane_geometry", geometry}, {"vitrane_clear_center", 0.1}}));
        }
    }
    return out;
}

// The glass models run on the calling thread and keep no state.
TEST(VitraneThreads, ConcurrentRendersEqualSerialOnes) {
    const Image source = testing::mixedSource(61, 37);
    const Request request = testing::requestFor(source, 77.0);
    const std::vector<Settings> settings = glassFrames();
    testing::expectConcurrentRendersEqualSerial(
        settings, [&](const Settings& s) { return opticalRender(Vitrane, request, s); });
}

TEST(VitraneThreads, SameBitsAtSlotBudgetsZeroAndFifteen) {
    const Image source = testing::mixedSource(61, 37);
    const Request request = testing::requestFor(source, 77.0);
    testing::expectSameBitsAtSlotBudgets(glassFrames(), [&](const Settings& s) { return render(Vitrane, request, s); });
}

}  // namespace
}  // namespace orvanta
