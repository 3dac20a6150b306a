/*
 * Holds the one process-wide count of extra threads, set on first use.
 */
#include "orvanta/parallel.hpp"

namespace orvanta::bounded_parallel_detail {

std::atomic<std::int32_t>& available() {
    static std::atomic<std::int32_t> slots{[] {
        const unsigned h = std::thread::hardware_concurrency();
        // Eight hardware threads give 7; an unknown count, reported as 0, gives none.
        const int extra = h > 1 ? static_cast<int>(h) - 1 : 0;
        return static_cast<std::int32_t>(std::min(extra, kMaxWorkers));
    }()};
    return slots;
}

}  // namespace orvanta::bounded_parallel_detail
