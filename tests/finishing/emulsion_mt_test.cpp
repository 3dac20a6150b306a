/*
 * Checks that the emulsion model gives the same pixels with a slot budget of 0 or 15, and on
 * several threads as on one. Both tests draw their settings from one case list and render a small
 * textured frame.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
#include "support/concurrent_renders.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// The emulsion model scans on the calling thread: the slot budget cannot
// change a bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

// The empty entry leaves corvel_scale as the helper sets it, while the others set it to 1, so both
// ways of sizing the grain can be covered.
std::vector<Settings> emulsionCases() {
    const std::vector<std::map<std::string, double>> overrides = {
        {{"corvel_scale", 1}},
        {{"corvel_scale", 1}, {"corvel_emulsion", 1}, {"corvel_scan_precision", 2}},
        {{"corvel_scale", 1}, {"corvel_profile", 2}, {"corvel_softness", 1}, {"corvel_scan_precision", 0}},
        {},
    };
    std::vector<Settings> cases;
    for (const auto& o : overrides) cases.push_back(testing::corvel(2, o));
    return cases;
}

TEST(EmulsionThreads, SlotBudgetsZeroAndFifteenGiveTheSameBits) {
    const Image source = testing::textured(40, 36);
    const Request request = testing::requestFor(source, 6.0);
    for (const Settings& s : emulsionCases()) {
        Image none;
        Image all;
        {
            // This budget is gone before the one of 15 is built, as each lives in its own block.
            testing::SlotBudget budget(0);
            none = render(Corvel, request, s);
        }
        {
            testing::SlotBudget budget(15);
            all = render(Corvel, request, s);
        }
        // Guards the next check: two renders that both returned the source untouched would also
        // match.
        EXPECT_FALSE(testing::samePixels(none, source));
        EXPECT_TRUE(testing::samePixels(none, all));
    }
}

TEST(EmulsionThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 36);
    const Request request = testing::requestFor(source, 6.0);
    const std::vector<Settings> cases = emulsionCases();
    // The lambda holds the request by reference, so request and source must live until the helper
    // returns.
    testing::expectConcurrentRendersEqualSerial(cases, [&](const Settings& s) { return render(Corvel, request, s); });
}

}  // namespace
}  // namespace orvanta
