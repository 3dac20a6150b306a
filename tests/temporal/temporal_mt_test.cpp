#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "measurements.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

// The family runs wholly on the calling thread and keeps no state: the same
// bits at any slot budget and from any number of concurrent callers.
TEST(TemporalConcurrent, MeasurementsAgreeWithSerialOnes) {
    testing::MeasurementHashes serial;
    {
        testing::SlotBudget none(0);
        serial = testing::measureFixture();
    }
    testing::SlotBudget all(15);
    std::vector<testing::MeasurementHashes> results(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = testing::measureFixture(); });
    for (std::thread& t : threads) t.join();
    for (const testing::MeasurementHashes& r : results) EXPECT_TRUE(r == serial);
}

}  // namespace
}  // namespace orvanta
