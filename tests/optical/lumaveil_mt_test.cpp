#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "optical/lumaveil_fixture.hpp"
#include "orvanta/families.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::causticRequest;
using testing::causticSettings;
using testing::causticSource;
using testing::samePixels;

// Every caustic model on several threads at once gives what it gives alone,
// and the slot budget changes nothing (the family runs on the calling thread).
TEST(LumaveilThreads, ConcurrentRendersEqualSerialOnes) {
    const Image source = causticSource(48, 27);
    const Request request = causticRequest(source);
    std::vector<Settings> settings;
    for (int m = 0; m < 4; ++m)
        for (double pattern : {0.0, 1.0, 2.0})
            settings.push_back(causticSettings(m, {{"lumaveil_pattern", pattern}}));
    std::vector<Image> serial;
    {
        testing::SlotBudget none(0);
        for (const Settings& s : settings) serial.push_back(opticalRender(Lumaveil, request, s));
    }
    testing::SlotBudget all(15);
    std::vector<Image> concurrent(settings.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        threads.emplace_back([&, i] { concurrent[i] = opticalRender(Lumaveil, request, settings[i]); });
        threads.emplace_back([&, i] { opticalRender(Lumaveil, request, settings[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < settings.size(); ++i) EXPECT_TRUE(samePixels(serial[i], concurrent[i])) << i;
}

}  // namespace
}  // namespace orvanta
