#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvanta/catalog.hpp"
#include "standin/control.hpp"
#include "support/sanitizers.hpp"

namespace orvanta {
namespace {

// One process, one catalog: each test needs a process of its own.
TEST(CatalogBuild, ConcurrentFirstCallsBuildOnce) {
    if (standin::attempts().load() != 0) GTEST_SKIP() << "needs a process without a catalog";
    standin::buildDelayMs().store(50);

    constexpr int kThreads = 32;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<const Spec*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            seen[static_cast<std::size_t>(i)] = &spec(static_cast<Product>(i % 16));
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(standin::attempts().load(), 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], &spec(static_cast<Product>(i % 16))) << i;
        EXPECT_EQ(seen[static_cast<std::size_t>(i)]->product, static_cast<Product>(i % 16));
    }
}

// Only the caller whose build failed sees the failure; a waiting caller
// builds again and the rest share that catalog.
TEST(CatalogBuild, ConcurrentCallersRetryAFailedBuild) {
    // Run on its own (as ctest does); after the test above the catalog stands.
    if (standin::attempts().load() != 0) GTEST_SKIP() << "needs a process without a catalog";
#if defined(ORVANTA_TEST_TSAN)
    // ThreadSanitizer's static-guard interceptor never wakes the waiters of
    // an initialiser that threw, so this case hangs under it alone.
    GTEST_SKIP() << "not observable under ThreadSanitizer";
#endif
    standin::buildDelayMs().store(50);
    standin::failNextBuilds({standin::Failure::SharedDuplicate});

    constexpr int kThreads = 16;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            try {
                spec(Vespira);
            } catch (const std::logic_error&) {
                failures.fetch_add(1);
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(standin::attempts().load(), 2);
}

}  // namespace
}  // namespace orvanta
