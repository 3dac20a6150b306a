#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "support/slot_budget.hpp"
#include "vitrane_fixture.hpp"

namespace orvanta {
namespace {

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
    std::vector<Image> serial;
    for (const Settings& s : settings) serial.push_back(opticalRender(Vitrane, request, s));
    std::vector<Image> concurrent(settings.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i) {
        threads.emplace_back([&, i] { concurrent[i] = opticalRender(Vitrane, request, settings[i % settings.size()]); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i) {
        EXPECT_TRUE(testing::samePixels(concurrent[i], serial[i % settings.size()])) << i;
    }
}

TEST(VitraneThreads, SameBitsAtSlotBudgetsZeroAndFifteen) {
    const Image source = testing::mixedSource(61, 37);
    const Request request = testing::requestFor(source, 77.0);
    for (const Settings& s : glassFrames()) {
        Image none;
        {
            testing::SlotBudget budget(0);
            none = render(Vitrane, request, s);
        }
        testing::SlotBudget budget(15);
        EXPECT_TRUE(testing::samePixels(none, render(Vitrane, request, s)));
    }
}

}  // namespace
}  // namespace orvanta
