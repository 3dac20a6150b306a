#pragma once

// Renders on many threads at once must give what each gives alone, and the
// same bits at any slot budget: a renderer that shares state between calls or
// depends on its threads shows here (and under TSan).

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "orvanta/types.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta::testing {

// Each of `cases` rendered once on the calling thread by `renderOne`, then every
// case twice at once on threads of its own; each concurrent result must have
// the bits of its serial one.
template <class RenderOne>
void expectConcurrentRendersEqualSerial(const std::vector<Settings>& cases, RenderOne renderOne) {
    std::vector<Image> serial;
    for (const Settings& s : cases) serial.push_back(renderOne(s));
    std::vector<Image> concurrent(cases.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        threads.emplace_back([&, i] { concurrent[i] = renderOne(cases[i % cases.size()]); });
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        EXPECT_TRUE(samePixels(concurrent[i], serial[i % cases.size()])) << i;
}

// Each of `cases` rendered with no worker slots and with every slot: a
// renderer's bits must not depend on the threads it is given.
template <class RenderOne>
void expectSameBitsAtSlotBudgets(const std::vector<Settings>& cases, RenderOne renderOne) {
    for (const Settings& s : cases) {
        Image none;
        {
            SlotBudget budget(0);
            none = renderOne(s);
        }
        SlotBudget budget(15);
        EXPECT_TRUE(samePixels(none, renderOne(s)));
    }
}

}  // namespace orvanta::testing
