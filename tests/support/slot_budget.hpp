#pragma once

#include <cstdint>

#include "orvanta/parallel.hpp"

namespace orvanta::testing {

// Sets the process-wide slot budget for one scope and restores it after.
// Tests that compare thread counts use it: budget 0 runs everything on the
// calling thread, 15 gives every parallel step all its workers.
class SlotBudget {
public:
    explicit SlotBudget(std::int32_t slots)
        : saved_(bounded_parallel_detail::available().exchange(slots)) {}
    ~SlotBudget() { bounded_parallel_detail::available().store(saved_); }
    SlotBudget(const SlotBudget&) = delete;
    SlotBudget& operator=(const SlotBudget&) = delete;

private:
    std::int32_t saved_;
};

}  // namespace orvanta::testing
