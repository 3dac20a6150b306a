/*
 * Runs five Zonari settings over one textured frame, with a reference of another size, and leaves
 * the comparing to two support helpers. One takes the render lambda through different slot
 * budgets, the other through concurrent renders checked against serial ones. Both tests draw on
 * the same list of cases.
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

// Zonari runs wholly on the calling thread: the slot budget cannot change a
// bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

Settings zonari(int algorithm, std::map<std::string, double> overrides) {
    Settings s = defaults(Zonari);
    s.values["algorithm"] = algorithm;
    // Overrides go in last, so a key given here replaces the default or the algorithm set above.
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

std::vector<Settings> zonariCases() {
    return {zonari(0, {}), zonari(0, {{"zonari_balance", 1}, {"zonari_zones", 1}}), zonari(1, {}),
            zonari(1, {{"zonari_balance", 2}, {"zonari_hue_protect", 1}, {"zonari_target", 1}}),
            zonari(1, {{"zonari_diagnostic", 1}, {"zonari_zones", 1}})};
}

TEST(ZonariThreads, SlotBudgetsZeroAndFifteenGiveTheSameBits) {
    const Image source = testing::textured(40, 24);
    const Image reference = testing::textured(30, 30);
    Request request = testing::requestFor(source);
    // The request holds a pointer, so the reference image has to outlive the renders.
    request.reference = &reference;
    testing::expectSameBitsAtSlotBudgets(zonariCases(), [&](const Settings& s) { return render(Zonari, request, s); });
}

TEST(ZonariThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Image reference = testing::textured(30, 30);
    Request request = testing::requestFor(source);
    request.reference = &reference;
    const std::vector<Settings> cases = zonariCases();
    // The lambda captures by reference: concurrent calls read one request and one pair of images.
    testing::expectConcurrentRendersEqualSerial(cases, [&](const Settings& s) { return render(Zonari, request, s); });
}

}  // namespace
}  // namespace orvanta
