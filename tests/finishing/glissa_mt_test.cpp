#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "finishing/fixture.hpp"
#include "finishing/later_settings.hpp"
#include "orvanta/render.hpp"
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
    for (const Settings& s : glissaCases()) {
        Image none;
        Image all;
        {
            testing::SlotBudget budget(0);
            none = render(Glissa, request, s);
        }
        {
            testing::SlotBudget budget(15);
            all = render(Glissa, request, s);
        }
        EXPECT_TRUE(testing::samePixels(none, all));
    }
}

TEST(GlissaThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source);
    const std::vector<Settings> cases = glissaCases();
    std::vector<Image> serial;
    for (const Settings& s : cases) serial.push_back(render(Glissa, request, s));
    std::vector<Image> concurrent(cases.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        threads.emplace_back([&, i] { concurrent[i] = render(Glissa, request, cases[i % cases.size()]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        EXPECT_TRUE(testing::samePixels(concurrent[i], serial[i % cases.size()])) << i;
}

}  // namespace
}  // namespace orvanta
