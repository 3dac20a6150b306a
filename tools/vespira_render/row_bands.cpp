/*
 * Cuts the rows into near-equal consecutive bands, runs band 0 on the calling thread and the rest
 * on workers, then joins before rethrowing a band's exception.
 */
#include "tools/vespira_render/row_bands.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace vespira_render {

int rowBandCount(int rows, int threads) {
    // Bands of fewer rows than this cost more to start than they save.
    constexpr int kLeastRows = 32;
    // 100 rows and 8 threads give min(8, 3) = 3; the outer max keeps the later division by the
    // count from hitting zero.
    return std::max(1, std::min(threads, rows / kLeastRows));
}

void forRowBands(int rows, int threads, const std::function<void(int, int, int)>& body) {
    if (rows <= 0) return;
    const int bands = rowBandCount(rows, threads);
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(bands));
    auto band = [&](int i) {
        try {
            // With 100 rows in 3 bands the cuts fall at 0, 33, 66 and 100; long long keeps the
            // product from overflowing int.
            body(i, static_cast<int>(static_cast<long long>(rows) * i / bands),
                 static_cast<int>(static_cast<long long>(rows) * (i + 1) / bands));
        } catch (...) {
            // An exception leaving a thread's function would end the program; each band has its
            // own slot, so no lock is needed.
            failures[static_cast<std::size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(bands - 1));
    int started = 1;
    for (; started < bands; ++started) {
        try {
            workers.emplace_back(band, started);
        } catch (const std::system_error&) {
            break;  // no more threads: the caller takes the rest
        }
    }
    band(0);
    for (int i = started; i < bands; ++i) band(i);
    for (std::thread& w : workers) w.join();
    // The lowest-numbered failed band wins; other failures are dropped.
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace vespira_render
