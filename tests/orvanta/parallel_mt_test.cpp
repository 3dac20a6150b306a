/*
 * Exercises boundedParallel, which splits an index range into chunks run by the caller and by
 * worker threads taken from a shared budget of slots. SlotBudget sets that budget for a test, and
 * the tests check after a run that every slot has come back. Bodies run on several threads, so
 * they record what they see in atomics or a locked ThreadSet, and most checks wait until the run
 * has returned. Where a test depends on who runs what, its bodies hold their chunk with waitFor
 * until the needed state is reached, so the outcome does not hang on thread timing. The rest
 * covers polling for cancellation and how exceptions reach the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvanta/parallel.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using orvanta::testing::SlotBudget;
using Stop = const std::atomic<bool>&;

// The number of slots free at this moment. Inside a body it shows what the run has taken; after
// the run it should be back at the starting value.
std::int32_t budgetNow() { return bounded_parallel_detail::available().load(); }

// Waits (yielding) until pred holds; false after a generous safety limit so
// a broken runner fails the test instead of hanging it. Not a timing check.
template <class Pred>
bool waitFor(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is tested before the clock, so one that already holds succeeds at once.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Thread ids seen by a run's bodies.
struct ThreadSet {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    // Bodies call this at the same time from several threads, and std::set allows no unguarded
    // concurrent inserts. The set also means that a thread running many chunks counts once.
    void add() {
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
};

// A cancel that answers false each time, for runs that are meant to finish or to fail for another
// reason.
auto never() {
    return [] { return false; };
}

TEST(BoundedParallel, InitialBudgetFollowsTheHardware) {
    const unsigned h = std::thread::hardware_concurrency();
    // One hardware thread is left for the caller and the rest is capped at 15: 8 threads give 7
    // slots and 32 give 15. An unknown count is reported as 0 and gives no slots, as a single
    // thread does. No budget is set here, so this relies on other tests having put theirs back.
    const std::int32_t expected = static_cast<std::int32_t>(std::min(h > 1 ? h - 1 : 0u, 15u));
    EXPECT_EQ(budgetNow(), expected);
}

TEST(BoundedParallel, EveryIndexExactlyOnceInItsChunk) {
    struct Case { std::uint64_t count, chunk; };
    // The cases sit around the edges: a chunk larger than the count, an exact fit, and one index
    // left over, as with 4097 and 64. The largest possible chunk size would overflow if it were
    // added to a start above 0 without a check.
    const Case cases[] = {{1, 1},     {1, 1000}, {2, 1},   {7, 3},    {16, 1},
                          {17, 1},    {100, 7},  {10, 10}, {11, 10},  {1000, 1},
                          {4097, 64}, {5, std::numeric_limits<std::uint64_t>::max()},
                          {3000, 2999}};
    for (std::int32_t budget : {0, 1, 3, 15}) {
        SlotBudget guard(budget);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "budget " << budget << " count " << c.count
                                              << " chunk " << c.chunk);
            std::vector<std::atomic<int>> hits(c.count);
            std::atomic<bool> badRange{false};
            boundedParallel(c.count, c.chunk, never(), [&](std::uint64_t s, std::uint64_t e, Stop) {
                // The start must be a multiple of the chunk size and only the last chunk may be
                // short: 7 indices in chunks of 3 are [0, 3), [3, 6) and [6, 7). Taking the
                // minimum before adding keeps this check itself from overflowing.
                if (s % c.chunk != 0 || e != s + std::min(c.count - s, c.chunk)) badRange = true;
                for (std::uint64_t i = s; i < e; ++i) hits[i].fetch_add(1);
            });
            EXPECT_FALSE(badRange.load());
            for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
            EXPECT_EQ(budgetNow(), budget);
        }
    }
}

TEST(BoundedParallel, ZeroChunkSizeIsAContractBreach) {
    SlotBudget guard(15);
    int calls = 0;
    // The comma expression counts the poll and then answers false. The count must still be 0
    // afterwards, so the chunk size is checked before cancel is asked.
    EXPECT_THROW(boundedParallel(10, 0, [&] { return ++calls, false; },
                                 [](std::uint64_t, std::uint64_t, Stop) {}),
                 std::logic_error);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(budgetNow(), 15);
}

TEST(BoundedParallel, CountZeroPollsOnceAndRunsNothing) {
    SlotBudget guard(15);
    int calls = 0;
    int bodies = 0;
    boundedParallel(0, 4, [&] { return ++calls, false; },
                    [&](std::uint64_t, std::uint64_t, Stop) { ++bodies; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(bodies, 0);
    // An empty range has no work to stop, but a cancel that is already true must still be
    // reported.
    EXPECT_THROW(boundedParallel(0, 4, [] { return true; },
                                 [&](std::uint64_t, std::uint64_t, Stop) { ++bodies; }),
                 Cancelled);
    EXPECT_EQ(bodies, 0);
}

TEST(BoundedParallel, CountOneRunsOnTheCallerWithoutASlot) {
    SlotBudget guard(15);
    const std::thread::id caller = std::this_thread::get_id();
    for (std::uint64_t chunk : {std::uint64_t{1}, std::uint64_t{64}}) {
        int bodies = 0;
        int calls = 0;
        boundedParallel(1, chunk, [&] { return ++calls, false; },
                        [&](std::uint64_t s, std::uint64_t e, Stop) {
                            ++bodies;
                            EXPECT_EQ(s, 0u);
                            EXPECT_EQ(e, 1u);
                            EXPECT_EQ(std::this_thread::get_id(), caller);
                            // A full budget seen from inside the body shows that no slot was
                            // borrowed, not even for a moment around the single chunk.
                            EXPECT_EQ(budgetNow(), 15);
                        });
        EXPECT_EQ(bodies, 1);
        EXPECT_EQ(calls, 3);  // start, before the chunk, after it
    }
}

TEST(BoundedParallel, SingleThreadedRunPollsBeforeEveryChunkAndOnceMore) {
    SlotBudget guard(0);
    int calls = 0;
    std::vector<std::uint64_t> order;
    // 17 indices in chunks of 3 make six chunks, the last being [15, 17). With no slots they run
    // in order on this thread, so a plain vector can record them.
    boundedParallel(17, 3, [&] { return ++calls, false; },
                    [&](std::uint64_t s, std::uint64_t, Stop) { order.push_back(s); });
    EXPECT_EQ(calls, 1 + 6 + 1);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 3, 6, 9, 12, 15}));

    // Cancel answering true before chunk 2: chunks 0 and 1 ran, nothing after.
    calls = 0;
    order.clear();
    // Poll 1 is the start, polls 2 and 3 come before chunks 0 and 1, and poll 4 before the chunk
    // at index 6, which therefore does not run.
    EXPECT_THROW(boundedParallel(17, 3, [&] { return ++calls == 4; },
                                 [&](std::uint64_t s, std::uint64_t, Stop) { order.push_back(s); }),
                 Cancelled);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 3}));
}

TEST(BoundedParallel, SingleThreadedBodyFailureStopsAtOnce) {
    SlotBudget guard(0);
    std::vector<std::uint64_t> order;
    try {
        boundedParallel(10, 1, never(), [&](std::uint64_t s, std::uint64_t, Stop) {
            // Recorded before the throw, so the failing chunk appears in the list. A chunk after
            // it would show up as a 5.
            order.push_back(s);
            if (s == 4) throw std::invalid_argument("chunk four");
        });
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "chunk four");
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// 17 chunks with a budget of 15: want = min(16, 15), all 15 threads start.
// Every body holds until 16 participants have each begun one, which can only
// happen when 15 threads were started besides the caller.
TEST(BoundedParallel, SeventeenChunksStartFifteenThreads) {
    SlotBudget guard(15);
    const std::uint64_t chunk = 8;
    std::atomic<int> arrived{0};
    std::atomic<int> seenBudget{-1};
    std::atomic<bool> barrierFailed{false};
    std::atomic<bool> wrongThread{false};
    ThreadSet threads;
    const std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    boundedParallel(17 * chunk, chunk,
                    [&] {
                        if (std::this_thread::get_id() != caller) wrongThread = true;
                        return ++calls, false;
                    },
                    [&](std::uint64_t s, std::uint64_t, Stop) {
                        threads.add();
                        seenBudget = budgetNow();
                        // A participant stuck here holds one chunk and cannot arrive twice, so 16
                        // arrivals need 16 threads. The seventeenth chunk does not wait; it goes
                        // to whoever is free first.
                        if (s / chunk < 16) {
                            arrived.fetch_add(1);
                            if (!waitFor([&] { return arrived.load() >= 16; })) barrierFailed = true;
                        }
                    });
    EXPECT_FALSE(barrierFailed.load());
    EXPECT_FALSE(wrongThread.load());
    EXPECT_EQ(threads.size(), 16u);
    // All 15 slots are out while bodies run, so the value stored last must be 0 whichever thread
    // wrote it.
    EXPECT_EQ(seenBudget.load(), 0);
    EXPECT_EQ(budgetNow(), 15);
    // The first poll, a quota of ceil(17 / 16) = 2, and the last poll; the
    // wait may add polls every 2 ms.
    EXPECT_GE(calls, 4);
}

TEST(BoundedParallel, BudgetCapsTheThreadsOfARun) {
    for (std::int32_t budget : {1, 3}) {
        SlotBudget guard(budget);
        ThreadSet threads;
        std::atomic<int> seenBudget{-1};
        boundedParallel(200, 1, never(), [&](std::uint64_t, std::uint64_t, Stop) {
            threads.add();
            seenBudget = budgetNow();
            // The short sleep keeps one quick thread from finishing all 200 chunks before the
            // others have started.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        });
        // The limit is the budget plus the caller. It is an upper bound because a worker that
        // starts late may find no chunk left.
        EXPECT_LE(threads.size(), static_cast<std::size_t>(budget + 1));
        EXPECT_EQ(seenBudget.load(), 0);
        EXPECT_EQ(budgetNow(), budget);
    }
}

TEST(BoundedParallel, CancelIsOnlyCalledOnTheCallersThread) {
    SlotBudget guard(15);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> wrongThread{false};
    // Atomic although a single thread is expected to count: if cancel were called elsewhere, the
    // test should report that and not run into a data race of its own.
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> sum{0};
    boundedParallel(5000, 3,
                    [&] {
                        if (std::this_thread::get_id() != caller) wrongThread = true;
                        calls.fetch_add(1);
                        return false;
                    },
                    [&](std::uint64_t s, std::uint64_t e, Stop) {
                        for (std::uint64_t i = s; i < e; ++i) sum.fetch_add(i);
                    });
    EXPECT_FALSE(wrongThread.load());
    EXPECT_GE(calls.load(), 2);
    // The sum of 0 to 4999 is 12,497,500. An index skipped or run twice would normally change it.
    EXPECT_EQ(sum.load(), 5000ull * 4999ull / 2ull);
}

// A type of its own, unrelated to std::exception, so the run must pass on exceptions it knows
// nothing about.
struct Tag {
    int chunk;
};

// The thrown object itself reaches the caller, not a copy; the others stop
// taking chunks, so each participant runs at most its one held chunk.
TEST(BoundedParallel, FirstBodyExceptionReachesTheCallerAfterTheJoin) {
    SlotBudget guard(15);
    std::atomic<const Tag*> thrown{nullptr};
    std::atomic<int> bodies{0};
    std::atomic<int> running{0};
    std::atomic<bool> heldForever{false};
    try {
        boundedParallel(1000, 1, never(), [&](std::uint64_t s, std::uint64_t, Stop stop) {
            bodies.fetch_add(1);
            running.fetch_add(1);
            if (s == 0) {
                // Catching by reference gives the address of the exception object itself, and the
                // bare throw sends that same object on; "throw t" would make a copy with another
                // address. The running count is lowered here because the line at the end of the
                // body is not reached.
                try {
                    throw Tag{static_cast<int>(s)};
                } catch (Tag& t) {
                    thrown = &t;
                    running.fetch_sub(1);
                    throw;
                }
            }
            // The other bodies keep their chunk until the stop flag is up. Otherwise they could
            // work through many chunks before the failure was noticed, and the bound of 16 bodies
            // would mean nothing.
            if (!waitFor([&] { return stop.load(); })) heldForever = true;
            running.fetch_sub(1);
        });
        FAIL() << "no exception";
    } catch (Tag& t) {
        EXPECT_EQ(&t, thrown.load());
        EXPECT_EQ(t.chunk, 0);
        EXPECT_EQ(running.load(), 0);  // every body had returned
    }
    EXPECT_FALSE(heldForever.load());
    EXPECT_LE(bodies.load(), 16);
    EXPECT_EQ(budgetNow(), 15);
}

TEST(BoundedParallel, ExceptionTypeAndMessageReachTheCaller) {
    for (std::int32_t budget : {0, 15}) {
        SlotBudget guard(budget);
        try {
            boundedParallel(64, 4, never(), [&](std::uint64_t s, std::uint64_t, Stop) {
                // Index 36 starts chunk 9 of 16, so the failure comes in the middle of the run
                // with work on both sides of it.
                if (s == 36) throw std::length_error("chunk budget exceeded");
            });
            FAIL() << "no exception";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "chunk budget exceeded");
        }
        EXPECT_EQ(budgetNow(), budget);

        EXPECT_THROW(boundedParallel(64, 4, never(),
                                     [&](std::uint64_t s, std::uint64_t, Stop) {
                                         // An int has no message and no base class, so this passes
                                         // only if exceptions are carried whatever their type.
                                         if (s == 8) throw 42;
                                     }),
                     int);
        EXPECT_EQ(budgetNow(), budget);
    }
}

TEST(BoundedParallel, LaterExceptionsAreDropped) {
    // Single-threaded the first failure ends the run; with threads every
    // body throws and exactly one of them is reported.
    for (std::int32_t budget : {0, 15}) {
        SlotBudget guard(budget);
        try {
            boundedParallel(32, 1, never(), [&](std::uint64_t s, std::uint64_t, Stop) {
                throw std::runtime_error("chunk " + std::to_string(s));
            });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // The message must start as a body wrote it, so the failures have not been merged or
            // wrapped. Which chunk is reported depends on timing once there are threads.
            EXPECT_EQ(what.rfind("chunk ", 0), 0u) << what;
            if (budget == 0) {
                // Without workers chunk 0 always comes first, so here the reported failure is
                // known exactly.
                EXPECT_EQ(what, "chunk 0");
            }
        }
        EXPECT_EQ(budgetNow(), budget);
    }
}

// The caller owes its first poll (the run's start) and a quota of polls;
// with two chunks and one worker the quota is 1, so any poll after the
// second comes from the wait for the worker.
class CancelDuringWait : public ::testing::TestWithParam<bool> {};

TEST_P(CancelDuringWait, IsHonouredAndRecorded) {
    // The parameter picks how the cancel ends the run: by throwing when true, by answering true
    // when false. Both must stop the worker in the same way.
    const bool throwInstead = GetParam();
    SlotBudget guard(15);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<bool> workerBegan{false};
    std::atomic<bool> stopSeen{false};
    std::atomic<bool> hung{false};
    auto cancel = [&] {
        if (std::this_thread::get_id() != caller) ADD_FAILURE() << "cancel off the caller's thread";
        // The added 1 gives the number of this poll. Polls 1 and 2 pass, and poll 3, the first one
        // made during the wait, ends the run.
        if (calls.fetch_add(1) + 1 < 3) return false;
        if (throwInstead) throw std::runtime_error("host abort failed");
        return true;
    };
    auto body = [&](std::uint64_t, std::uint64_t, Stop stop) {
        // The two chunks must go to two different threads. If the caller returned at once, it
        // could take the second chunk too and there would be no worker to wait for.
        if (std::this_thread::get_id() == caller) {
            // Keep the caller's chunk until the worker holds the other one.
            if (!waitFor([&] { return workerBegan.load(); })) hung = true;
            return;
        }
        workerBegan = true;
        // The worker leaves only when the stop flag goes up, so the run cannot end before the
        // third poll. It also proves that the cancel reached a body already in progress.
        if (waitFor([&] { return stop.load(); })) {
            stopSeen = true;
        } else {
            hung = true;
        }
    };
    if (throwInstead) {
        try {
            boundedParallel(2, 1, cancel, body);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "host abort failed");
        }
    } else {
        EXPECT_THROW(boundedParallel(2, 1, cancel, body), Cancelled);
    }
    EXPECT_FALSE(hung.load());
    EXPECT_TRUE(stopSeen.load());
    // Once stopped the caller waits without polling and skips the last poll.
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(budgetNow(), 15);
}

INSTANTIATE_TEST_SUITE_P(AnswerOrThrow, CancelDuringWait, ::testing::Bool());

// A cancel seen at a checkpoint between the caller's chunks stops the
// workers through the stop flag.
TEST(BoundedParallel, CancelAtACheckpointStopsEverybody) {
    SlotBudget guard(3);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> cancelled{false};
    std::atomic<int> afterCancel{0};
    std::atomic<bool> hung{false};
    int calls = 0;
    // The first poll passes; the caller's first checkpoint cancels.
    EXPECT_THROW(boundedParallel(100000, 1,
                                 [&] {
                                     if (++calls < 2) return false;
                                     // Set before the answer is returned, so a body that begins
                                     // between this moment and the stop flag is counted as late.
                                     cancelled = true;
                                     return true;
                                 },
                                 [&](std::uint64_t, std::uint64_t, Stop stop) {
                                     if (cancelled.load()) afterCancel.fetch_add(1);
                                     // Workers hold their chunk until the flag is up, while the
                                     // caller's own bodies return at once. The caller thus gets to
                                     // its checkpoint with nearly all of the 100,000 chunks still
                                     // to do.
                                     if (std::this_thread::get_id() != caller &&
                                         !waitFor([&] { return stop.load(); })) {
                                         hung = true;
                                     }
                                 }),
                 Cancelled);
    EXPECT_FALSE(hung.load());
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(calls, 2);
    // Each of the 3 workers may have fetched one chunk as the flag flipped.
    EXPECT_LE(afterCancel.load(), 3);
    EXPECT_EQ(budgetNow(), 3);
}

// A cancel that turns true only once every chunk has run still fails the
// run: the caller's last poll after the join sees it.
TEST(BoundedParallel, CancelArrivingAfterTheLastChunkStillThrows) {
    SlotBudget guard(15);
    std::atomic<int> bodies{0};
    std::atomic<bool> lastPoll{false};
    auto cancel = [&] { return lastPoll.load(); };
    std::atomic<int> done{0};
    EXPECT_THROW(boundedParallel(4, 1, cancel,
                                 [&](std::uint64_t, std::uint64_t, Stop) {
                                     bodies.fetch_add(1);
                                     // The added 1 makes exactly one body see 4, the one that
                                     // finishes last. Until then polls answer false, so no earlier
                                     // checkpoint can end the run.
                                     if (done.fetch_add(1) + 1 == 4) lastPoll = true;
                                 }),
                 Cancelled);
    // All four chunks ran and the run still failed, so a caller must not take Cancelled to mean
    // that the work is incomplete.
    EXPECT_EQ(bodies.load(), 4);
    EXPECT_EQ(budgetNow(), 15);
}

TEST(BoundedParallel, ThrowingCancelAtACheckpointIsRecorded) {
    SlotBudget guard(15);
    std::atomic<bool> hung{false};
    const std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    try {
        boundedParallel(64, 1,
                        [&] {
                            // The first poll passes and the second throws. The count must stay at
                            // 2, since the callback is not to be asked again after it has failed.
                            if (++calls == 2) throw std::domain_error("callback broke");
                            return false;
                        },
                        [&](std::uint64_t, std::uint64_t, Stop stop) {
                            if (std::this_thread::get_id() != caller &&
                                !waitFor([&] { return stop.load(); })) {
                                hung = true;
                            }
                        });
        FAIL() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "callback broke");
    }
    EXPECT_FALSE(hung.load());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(budgetNow(), 15);

    // Without workers the callable's exception passes straight through.
    SlotBudget none(0);
    calls = 0;
    EXPECT_THROW(boundedParallel(64, 1,
                                 [&] {
                                     if (++calls == 2) throw std::domain_error("callback broke");
                                     return false;
                                 },
                                 [](std::uint64_t, std::uint64_t, Stop) {}),
                 std::domain_error);
    EXPECT_EQ(budgetNow(), 0);
}

// Budget 3 and two runs that want 15 each: the first takes all 3, the
// second finds none and runs alone on its own thread.
TEST(BoundedParallel, TwoRunsShareASmallBudget) {
    SlotBudget guard(3);
    std::atomic<bool> firstRunning{false};
    std::atomic<bool> secondDone{false};
    std::atomic<bool> hung{false};
    ThreadSet firstThreads;
    ThreadSet secondThreads;
    std::atomic<int> budgetInSecond{-1};

    std::thread first([&] {
        boundedParallel(16, 1, never(), [&](std::uint64_t, std::uint64_t, Stop) {
            firstThreads.add();
            firstRunning = true;
            // The first run keeps its bodies, and with them its slots, until the second run is
            // over. This is what makes the second find the budget empty.
            if (!waitFor([&] { return secondDone.load(); })) hung = true;
        });
    });
    // The second run may start only once the first has its slots; started together, either of them
    // could have got the three.
    ASSERT_TRUE(waitFor([&] { return firstRunning.load(); }));
    EXPECT_EQ(budgetNow(), 0);
    std::thread second([&] {
        // Taken before the run begins, so it names the thread that calls boundedParallel and a
        // body can tell whether it has been moved.
        const std::thread::id self = std::this_thread::get_id();
        boundedParallel(16, 1, never(), [&](std::uint64_t, std::uint64_t, Stop) {
            secondThreads.add();
            budgetInSecond = budgetNow();
            if (std::this_thread::get_id() != self) ADD_FAILURE() << "second run used a worker";
        });
        // Set after the second run has returned, which lets the first one go. The first run waits
        // for this, not the other way round.
        secondDone = true;
    });
    second.join();
    first.join();
    EXPECT_FALSE(hung.load());
    EXPECT_EQ(secondThreads.size(), 1u);
    EXPECT_EQ(budgetInSecond.load(), 0);
    // Three workers and the caller make four. Fewer is allowed, since a worker may come too late
    // for a chunk.
    EXPECT_LE(firstThreads.size(), 4u);
    EXPECT_EQ(budgetNow(), 3);
}

// A nested run inside a body finds the budget taken and runs on the body's
// thread; results do not depend on how the work was split.
TEST(BoundedParallel, NestedRunDegradesToItsCaller) {
    SlotBudget guard(3);
    std::atomic<int> nestedOffThread{0};
    std::vector<std::atomic<int>> hits(16 * 8);
    boundedParallel(16, 1, never(), [&](std::uint64_t s, std::uint64_t, Stop) {
        // The id is read inside the outer body, so it is the thread running that body, which may
        // be a worker and not the test's own thread.
        const std::thread::id self = std::this_thread::get_id();
        boundedParallel(8, 1, never(), [&](std::uint64_t i, std::uint64_t, Stop) {
            if (std::this_thread::get_id() != self) nestedOffThread.fetch_add(1);
            // With chunks of one, the starts s and i are the indices themselves. Outer 2 and inner
            // 3 count in slot 19, and each of the 128 slots must end at exactly 1.
            hits[s * 8 + i].fetch_add(1);
        });
    });
    EXPECT_EQ(nestedOffThread.load(), 0);
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_EQ(budgetNow(), 3);
}

TEST(BoundedParallel, ResultsAreIdenticalAtEveryBudget) {
    const std::uint64_t n = 10007;
    std::vector<double> reference;
    for (std::int32_t budget : {0, 1, 3, 15}) {
        SlotBudget guard(budget);
        std::vector<double> out(n);
        boundedParallel(n, 97, never(), [&](std::uint64_t s, std::uint64_t e, Stop) {
            // Bodies write to separate elements of a vector that does not grow, so no lock is
            // needed. 10,007 values in chunks of 97 make 103 full chunks and one of 16.
            for (std::uint64_t i = s; i < e; ++i) out[i] = std::sin(static_cast<double>(i)) * 1.5 + 0.25;
        });
        // The first pass has budget 0 and supplies the single-threaded result. Later passes are
        // compared without a tolerance, as each value depends on its index alone.
        if (reference.empty()) {
            reference = out;
        } else {
            EXPECT_EQ(out, reference) << "budget " << budget;
        }
    }
}

TEST(BoundedParallel, CancelOfForwardsOrAnswersFalse) {
    std::function<bool()> empty;
    // Calling an empty std::function throws std::bad_function_call, so the wrapper must answer
    // false itself and leave the function alone.
    EXPECT_FALSE(cancelOf(empty)());
    int calls = 0;
    std::function<bool()> yes = [&] { return ++calls, true; };
    EXPECT_TRUE(cancelOf(yes)());
    EXPECT_EQ(calls, 1);
    SlotBudget guard(15);
    // The wrapped callable is accepted as a run's cancel, and its true answer ends the run as
    // Cancelled.
    EXPECT_THROW(boundedParallel(10, 1, cancelOf(yes), [](std::uint64_t, std::uint64_t, Stop) {}),
                 Cancelled);
    EXPECT_EQ(budgetNow(), 15);
}

TEST(BoundedParallel, SlotsGoBackOnEveryWayOut) {
    SlotBudget guard(7);
    {
        bounded_parallel_detail::Slots held;
        // The count tells the holder how many slots to give back when it goes out of scope, so it
        // must be what take returned and not what was asked for.
        held.count = bounded_parallel_detail::take(5);
        EXPECT_EQ(held.count, 5);
        EXPECT_EQ(budgetNow(), 2);
        // Asking for more than is left gives the remainder, here 2 of 5, and asking again gives 0
        // without waiting.
        EXPECT_EQ(bounded_parallel_detail::take(5), 2);
        EXPECT_EQ(budgetNow(), 0);
        EXPECT_EQ(bounded_parallel_detail::take(5), 0);
        // These two slots were taken without a holder, so they go back by hand. Leaving the block
        // then returns the other five: 2 + 5 = 7.
        bounded_parallel_detail::available().fetch_add(2);
    }
    EXPECT_EQ(budgetNow(), 7);
}

}  // namespace
}  // namespace orvanta
