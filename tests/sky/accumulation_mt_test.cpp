#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "orvanta/types.hpp"
#include "products/sky/raster.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

// The accumulation image, cleared over the runner, is the filled image of
// (0, 0, 0, 0) at every budget, and refuses the sizes the image does.
TEST(SkyAccumulation, ClearedOverTheRunnerEqualsTheFilledImage) {
    const Request request;
    for (auto size : {std::pair<int, int>{1, 1}, {333, 7}, {1024, 300}}) {
        const Image filled(size.first, size.second, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        for (std::int32_t budget : {0, 15}) {
            testing::SlotBudget slots(budget);
            EXPECT_TRUE(testing::samePixels(skyAccumulation(request, size.first, size.second), filled))
                << size.first << "x" << size.second << " budget " << budget;
        }
    }
    try {
        skyAccumulation(request, 4097, 4096);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Image dimensions exceed the 16M-pixel orvanta limit");
    }
}

// The clearing polls on the calling thread only; a true answer stops it.
TEST(SkyAccumulation, PollsOnTheCallingThreadAndStops) {
    for (std::int32_t budget : {0, 15}) {
        testing::SlotBudget slots(budget);
        const std::thread::id caller = std::this_thread::get_id();
        bool foreign = false;
        int polls = 0;
        Request request;
        request.cancel = [&] {
            if (std::this_thread::get_id() != caller) foreign = true;
            ++polls;
            return false;
        };
        skyAccumulation(request, 1024, 300);
        EXPECT_GE(polls, 2);
        EXPECT_FALSE(foreign);
        request.cancel = [] { return true; };
        EXPECT_THROW(skyAccumulation(request, 1024, 300), Cancelled);
    }
}

}  // namespace
}  // namespace orvanta
