#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// Zonari runs wholly on the calling thread: the slot budget cannot change a
// bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

Settings zonari(int algorithm, std::map<std::string, double> overrides) {
    Settings s = defaults(Zonari);
    s.values["algorithm"] = algorithm;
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
    request.reference = &reference;
    for (const Settings& s : zonariCases()) {
        Image none;
        Image all;
        {
            testing::SlotBudget budget(0);
            none = render(Zonari, request, s);
        }
        {
            testing::SlotBudget budget(15);
            all = render(Zonari, request, s);
        }
        EXPECT_TRUE(testing::samePixels(none, all));
    }
}

TEST(ZonariThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Image reference = testing::textured(30, 30);
    Request request = testing::requestFor(source);
    request.reference = &reference;
    const std::vector<Settings> cases = zonariCases();
    std::vector<Image> serial;
    for (const Settings& s : cases) serial.push_back(render(Zonari, request, s));
    std::vector<Image> concurrent(cases.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        threads.emplace_back([&, i] { concurrent[i] = render(Zonari, request, cases[i % cases.size()]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        EXPECT_TRUE(testing::samePixels(concurrent[i], serial[i % cases.size()])) << i;
}

}  // namespace
}  // namespace orvanta
