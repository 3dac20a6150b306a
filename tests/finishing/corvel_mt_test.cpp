#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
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
    for (const Settings& s : corvelCases()) {
        Image none;
        Image all;
        {
            testing::SlotBudget budget(0);
            none = render(Corvel, request, s);
        }
        {
            testing::SlotBudget budget(15);
            all = render(Corvel, request, s);
        }
        EXPECT_TRUE(testing::samePixels(none, all));
    }
}

TEST(CorvelThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Request request = testing::requestFor(source, 6.0);
    const std::vector<Settings> cases = corvelCases();
    std::vector<Image> serial;
    for (const Settings& s : cases) serial.push_back(render(Corvel, request, s));
    std::vector<Image> concurrent(cases.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        threads.emplace_back([&, i] { concurrent[i] = render(Corvel, request, cases[i % cases.size()]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        EXPECT_TRUE(testing::samePixels(concurrent[i], serial[i % cases.size()])) << i;
}

}  // namespace
}  // namespace orvanta
