#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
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
    std::vector<Image> serial;
    for (const Settings& s : settings) serial.push_back(opticalRender(Brasque, request, s));
    std::vector<Image> concurrent(settings.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i) {
        threads.emplace_back([&, i] { concurrent[i] = opticalRender(Brasque, request, settings[i % settings.size()]); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i) {
        EXPECT_TRUE(testing::samePixels(concurrent[i], serial[i % settings.size()])) << i;
    }
}

// Through the engine, with no worker slots and with every slot.
TEST(OpticalThreads, SameBitsAtSlotBudgetsZeroAndFifteen) {
    const Image source = testing::mixedSource(61, 37);
    const Request request = testing::requestFor(source, 77.0);
    for (const Settings& s : frameSettings()) {
        Image none;
        {
            testing::SlotBudget budget(0);
            none = render(Brasque, request, s);
        }
        testing::SlotBudget budget(15);
        EXPECT_TRUE(testing::samePixels(none, render(Brasque, request, s)));
    }
}

}  // namespace
}  // namespace orvanta
