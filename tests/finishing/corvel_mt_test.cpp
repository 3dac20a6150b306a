#include <gtest/gtest.h>

#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// The finishing family runs wholly on the calling thread: the slot budget
// cannot change a bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

std::vector<Settings> corvelCases() {
    return {testing::corvel(0), testing::corvel(0, {{"corvel_scale", 1}}), testing::corvel(1),
            testing::corvel(1, {{"corvel_profile", 2}, {"corvel_scale", 1}})};
}

TEST(CorvelThreads, SlotBudgetsZeroAndFifteenGiveTheSameBits) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source, 6.0);
    testing::expectSameBitsAtSlotBudgets(corvelCases(), [&](const Settings& s) { return render(Corvel, request, s); });
}

TEST(CorvelThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source, 6.0);
    const std::vector<Settings> cases = corvelCases();
    testing::expectConcurrentRendersEqualSerial(cases, [&](const Settings& s) { return render(Corvel, request, s); });
}

}  // namespace
}  // namespace orvanta
