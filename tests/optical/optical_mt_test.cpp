#include <gtest/gtest.h>

#include <vector>

#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

std::vector<Settings> frameSettings() {
    std::vector<Settings> out;
    for (int algorithm : {0, 1, 2}) {
        for (double seed : {11.0, 12.0}) {
            out.push_back(testing::opticalSettings(Brasque, {{"algorithm", algorithm}, {"brasque_seed", seed}}));
        }
    }
    return out;
}

// The family runs on the calling thread and keeps no state: frames rendered
// at once on many threads equal the same frames rendered one by one.
TEST(OpticalThreads, ConcurrentRendersEqualSerialOnes) {
    const Image source = testing::mixedSource(61, 37);
    const Request request = testing::requestFor(source, 77.0);
    const std::vector<Settings> settings = frameSettings();
    testing::expectConcurrentRendersEqualSerial(
        settings, [&](const Settings& s) { return opticalRender(Brasque, request, s); });
}

// Through the engine, with no worker slots and with every slot.
TEST(OpticalThreads, SameBitsAtSlotBudgetsZeroAndFifteen) {
    const Image source = testing::mixedSource(61, 37);
    const Request request = testing::requestFor(source, 77.0);
    testing::expectSameBitsAtSlotBudgets(frameSettings(), [&](const Settings& s) { return render(Brasque, request, s); });
}

}  // namespace
}  // namespace orvanta
