#pragma once

// The bounded parallel runner: the only source of threads in the plug-in.
// Each run starts its own threads, joins them and returns its slots before
// it returns; the process never runs more than the initial budget of extra
// threads at once. Only the calling thread ever calls the cancel callable.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "orvanta/types.hpp"

namespace orvanta {

namespace bounded_parallel_detail {

inline constexpr int kMaxWorkers = 15;

// Extra threads that may still be started process-wide:
// min(max(hardware threads - 1, 0), 15) at first.
std::atomic<std::int32_t>& available();

// The slots one run holds; given back on every way out.
struct Slots {
    std::int32_t count = 0;
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    ~Slots() {
        if (count > 0) available().fetch_add(count);
    }
};

// Takes up to `want` slots without waiting; 0 when none is free.
inline std::int32_t take(std::int32_t want) {
    std::atomic<std::int32_t>& budget = available();
    std::int32_t have = budget.load();
    while (have > 0) {
        const std::int32_t t = std::min(have, want);
        if (t <= 0) return 0;
        if (budget.compare_exchange_weak(have, have - t)) return t;
    }
    return 0;
}

template <class Body>
struct Context {
    Body& body;
    std::uint64_t count;
    std::uint64_t chunkSize;
    std::uint64_t chunks;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::exception_ptr error;

    Context(Body& b, std::uint64_t n, std::uint64_t size)
        : body(b), count(n), chunkSize(size), chunks((n - 1) / size + 1) {}

    // Call inside a catch handler: keeps the first failure, stops everybody.
    void fail() noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = std::current_exception();
        stop.store(true);
    }

    void execute(std::uint64_t start, std::uint64_t end) noexcept {
        if (stop.load()) return;
        try {
            body(start, end, static_cast<const std::atomic<bool>&>(stop));
        } catch (...) {
            fail();
        }
    }

    void runChunk(std::uint64_t k) noexcept {
        const std::uint64_t start = k * chunkSize;
        execute(start, start + std::min(count - start, chunkSize));
    }

    std::exception_ptr firstError() {
        std::lock_guard<std::mutex> lock(mutex);
        return error;
    }
};

}  // namespace bounded_parallel_detail

// Runs body(start, end, stop) over [0, count) in chunks of chunkSize on the
// calling thread plus up to 15 threads taken from the process-wide budget.
// Throws Cancelled when cancel() answers true; rethrows the first exception
// of any participant after every thread has been joined.
template <class Cancel, class Body>
void boundedParallel(std::uint64_t count, std::uint64_t chunkSize, Cancel&& cancel, Body&& body) {
    namespace d = bounded_parallel_detail;
    if (chunkSize == 0) throw std::logic_error("boundedParallel chunk size must be positive");
    if (cancel()) throw Cancelled{};
    if (count == 0) return;

    const std::int32_t want =
        static_cast<std::int32_t>(std::min<std::uint64_t>((count - 1) / chunkSize, d::kMaxWorkers));
    d::Slots slots;
    slots.count = want > 0 ? d::take(want) : 0;
    const std::int32_t workers = slots.count;

    d::Context<std::remove_reference_t<Body>> ctx(body, count, chunkSize);

    if (workers == 0) {
        for (std::uint64_t k = 0; k < ctx.chunks; ++k) {
            if (cancel()) throw Cancelled{};
            ctx.runChunk(k);
            if (std::exception_ptr e = ctx.firstError()) std::rethrow_exception(e);
        }
        if (cancel()) throw Cancelled{};
        return;
    }

    const std::uint64_t quota = (ctx.chunks + static_cast<std::uint64_t>(workers)) /
                                (static_cast<std::uint64_t>(workers) + 1);
    std::uint64_t polls = 0;
    // The caller polls on everybody's behalf; anything the poll throws
    // (Cancelled or the callable's own failure) is recorded like a body's.
    auto checkpoint = [&](std::uint64_t limit) noexcept -> bool {
        while (polls < limit && !ctx.stop.load()) {
            ++polls;
            try {
                if (cancel()) throw Cancelled{};
            } catch (...) {
                ctx.fail();
                return false;
            }
        }
        return !ctx.stop.load();
    };

    std::mutex waitMutex;
    std::condition_variable finished;
    std::int32_t done = 0;
    std::thread threads[d::kMaxWorkers];
    std::int32_t started = 0;

    auto worker = [&ctx, &waitMutex, &finished, &done]() noexcept {
        if (!ctx.stop.load()) {
            do {
                const std::uint64_t k = ctx.next.fetch_add(1);
                if (k >= ctx.chunks) break;
                ctx.runChunk(k);
            } while (!ctx.stop.load());
        }
        std::lock_guard<std::mutex> lock(waitMutex);
        ++done;
        finished.notify_all();
    };

    for (; started < workers; ++started) {
        try {
            threads[started] = std::thread(worker);
        } catch (...) {
            ctx.fail();
            break;
        }
    }

    bool owesPolls = true;
    while (!ctx.stop.load()) {
        const std::uint64_t k = ctx.next.fetch_add(1);
        if (k >= ctx.chunks) break;
        const std::uint64_t limit =
            std::min(k / (static_cast<std::uint64_t>(workers) + 1) + 1, quota);
        if (!checkpoint(limit)) {
            owesPolls = false;
            break;
        }
        if (ctx.stop.load()) continue;
        ctx.runChunk(k);
    }
    if (owesPolls) checkpoint(quota);

    // Wait for the workers, still answering a cancel within about 2 ms.
    // Nothing here may escape before every thread is joined.
    try {
        std::unique_lock<std::mutex> lock(waitMutex);
        while (done < started) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
            finished.wait_until(lock, deadline, [&] { return done >= started; });
            if (done >= started) break;
            if (std::chrono::steady_clock::now() >= deadline && !ctx.stop.load()) {
                lock.unlock();
                try {
                    if (cancel()) throw Cancelled{};
                } catch (...) {
                    ctx.fail();
                }
                lock.lock();
            }
        }
    } catch (...) {
        ctx.fail();
    }
    for (std::int32_t i = 0; i < started; ++i) threads[i].join();

    if (std::exception_ptr e = ctx.firstError()) std::rethrow_exception(e);
    if (cancel()) throw Cancelled{};
}

// The usual cancel adaptor: forwards to a request's callback, false when empty.
inline auto cancelOf(const std::function<bool()>& callback) {
    return [&callback]() { return callback ? callback() : false; };
}

}  // namespace orvanta
