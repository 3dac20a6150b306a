#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "accumulation_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

// Lingora and Horavel run wholly on the calling thread and keep no state:
// the same bits at slot budgets 0 and 15 and from concurrent callers.
TEST(AccumulationConcurrent, RendersAgreeWithSerialOnesAtAnySlotBudget) {
    std::vector<std::uint64_t> serial;
    {
        testing::SlotBudget none(0);
        serial = testing::accumulationHashes();
    }
    testing::SlotBudget all(15);
    EXPECT_EQ(testing::accumulationHashes(), serial);
    std::vector<std::vector<std::uint64_t>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = testing::accumulationHashes(); });
    for (std::thread& t : threads) t.join();
    for (const std::vector<std::uint64_t>& r : results) EXPECT_EQ(r, serial);
}

}  // namespace
}  // namespace orvanta
