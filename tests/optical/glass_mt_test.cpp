#include <gtest/gtest.h>

#include <vector>

#include "lumaveil_fixture.hpp"
#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

std::vector<Settings> glassSettings() {
    std::vector<Settings> out;
    for (int algorithm : {2, 3}) {
        for (int geometry : {0, 1, 2}) {
            out.push_back(testing::opticalSettings(
                Vitrane, {{"algorithm", algorithm}, {"vitrane_geometry", geometry}, {"vitrane_facets", 4}}));
        }
    }
    return out;
}

// The glass solid keeps its tables and pyramid per call: frames rendered at
// once on many threads equal the same frames rendered one by one.
TEST(GlassThreads, ConcurrentRendersEqualSerialOnes) {
    const Image source = testing::causticSource(47, 29);
    const Request request = testing::requestFor(source, 501.0);
    const std::vector<Settings> settings = glassSettings();
    testing::expectConcurrentRendersEqualSerial(
        settings, [&](const Settings& s) { return opticalRender(Vitrane, request, s); });
}

// Through the engine, with no worker slots and with every slot.
TEST(GlassThreads, SameBitsAtSlotBudgetsZeroAndFifteen) {
    const Image source = testing::causticSource(47, 29);
    const Request request = testing::requestFor(source, 501.0);
    testing::expectSameBitsAtSlotBudgets(glassSettings(), [&](const Settings& s) { return render(Vitrane, request, s); });
}

}  // namespace
}  // namespace orvanta
