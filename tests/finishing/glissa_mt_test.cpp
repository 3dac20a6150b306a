#include <gtest/gtest.h>

#include <vector>

#include "finishing/fixture.hpp"
#include "finishing/later_settings.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// Glissa runs wholly on the calling thread: the slot budget cannot change a
// bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

std::vector<Settings> glissaCases() {
    return {testing::laterSettings(Glissa, 0), testing::laterSettings(Glissa, 1),
            testing::laterSettings(Glissa, 1, {{"glissa_warmth", 0.7}, {"glissa_breadth", 0.8}, {"glissa_diagnostic", 2}})};
}

TEST(GlissaThreads, SlotBudgetsZeroAndFifteenGiveTheSameBits) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source);
    testing::expectSameBitsAtSlotBudgets(glissaCases(), [&](const Settings& s) { return render(Glissa, request, s); });
}

TEST(GlissaThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source);
    const std::vector<Settings> cases = glissaCases();
    testing::expectConcurrentRendersEqualSerial(cases, [&](const Settings& s) { return render(Glissa, request, s); });
}

}  // namespace
}  // namespace orvanta
