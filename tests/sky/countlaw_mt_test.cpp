#include "products/sky/countlaw.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvanta {
namespace {

// The first callers may arrive together: every one must see the same
// finished tables.
TEST(CountLawThreads, ConcurrentFirstCallsAgree) {
    constexpr int kThreads = 8;
    constexpr int kSamples = 512;
    std::vector<std::vector<double>> shares(kThreads, std::vector<double>(kSamples));
    std::vector<double> totals(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Half the threads start with each table.
            if (t % 2 == 0) totals[t] = faintLight();
            for (int i = 0; i < kSamples; ++i) shares[t][i] = resolvedShare(10.5 + i * 0.045);
            if (t % 2 == 1) totals[t] = faintLight();
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(totals[t], faintLight());
        for (int i = 0; i < kSamples; ++i) {
            EXPECT_EQ(shares[t][i], resolvedShare(10.5 + i * 0.045)) << t << " " << i;
        }
    }
}

}  // namespace
}  // namespace orvanta
