#include <gtest/gtest.h>

#include <vector>

#include "finishing/fixture.hpp"
#include "finishing/later_settings.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// Mirell runs wholly on the calling thread: the slot budget cannot change a
// bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

std::vector<Settings> mirellCases() {
    return {testing::laterSettings(Mirell, 0), testing::laterSettings(Mirell, 1),
            testing::laterSettings(Mirell, 1, {{"mirell_rotation", -40}, {"mirell_diagnostic", 2}})};
}

TEST(MirellThreads, SlotBudgetsZeroAndFifteenGiveTheSameBits) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source);
    testing::expectSameBitsAtSlotBudgets(mirellCases(), [&](const Settings& s) { return render(Mirell, request, s); });
}

TEST(MirellThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source);
    const std::vector<Settings> cases = mirellCases();
    testing::expectConcurrentRendersEqualSerial(cases, [&](const Settings& s) { return render(Mirell, request, s); });
}

}  // namespace
}  // namespace orvanta
