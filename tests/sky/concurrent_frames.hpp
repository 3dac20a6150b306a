#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "support/slot_budget.hpp"

namespace orvanta::testing {

struct SerialAndConcurrent {
    std::vector<Image> serial;
    std::vector<Image> concurrent;
};

// Each frame rendered alone on the calling thread (budget 0), then, after
// `emptyCaches`, all of them at once with every worker (budget 15), each by
// two threads so that both may build what its render caches.
inline SerialAndConcurrent renderSerialThenConcurrent(const Request& request,
                                                      const std::vector<Settings>& settings,
                                                      const std::function<void()>& emptyCaches) {
    SerialAndConcurrent out;
    {
        SlotBudget none(0);
        for (const Settings& s : settings) out.serial.push_back(render(Vespira, request, s));
    }
    SlotBudget threaded(15);
    emptyCaches();
    out.concurrent.resize(settings.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        threads.emplace_back([&, i] { out.concurrent[i] = render(Vespira, request, settings[i]); });
        threads.emplace_back([&, i] { render(Vespira, request, settings[i]); });
    }
    for (std::thread& t : threads) t.join();
    return out;
}

}  // namespace orvanta::testing
