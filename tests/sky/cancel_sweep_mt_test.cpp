#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "sky_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::checkeredSource;
using testing::samePixels;
using testing::settingsFor;

// Answers true from its N-th poll on; counts every poll.
struct CancelFrom {
    std::uint32_t from;
    std::atomic<std::uint32_t> polls{0};
    std::atomic<bool> answered{false};

    bool operator()() {
        if (polls.fetch_add(1) + 1 >= from) answered.store(true);
        return answered.load();
    }
};

// Pushes the frame's field out of the two-entry cache.
void evictFields() {
    const Image tiny(8, 8, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    Request r;
    r.source = &tiny;
    for (int seed : {911, 912}) {
        render(Vespira, r, settingsFor(0, {{"vespira_seed", seed}, {"vespira_density", 0.001}}));
    }
}

struct SweepCase {
    const char* what;
    int width;
    int height;
    int algorithm;
    std::map<std::string, double> overrides;
};

// A threaded render polls its callback a number of times that depends on
// timing: while the caller waits for its workers it polls every 2 ms on
// their behalf. So a callback answering true from a fixed poll may cancel a
// threaded render the serial one finished, or let it finish. Either way the
// render must throw Cancelled or hand back the serial frame's bits, at any
// poll and with the field cached or not.
TEST(SkyCancelThreads, CancelFromAnyPollGivesCancelledOrTheSerialBits) {
    const std::vector<SweepCase> cases = {
        // The frame the fuzzer met: one row, a thin "Photographic sky 1.0".
        {"photographic 1.0, one row", 128, 1, 2, {{"vespira_density", 0.004}}},
        {"physical 0.5, layer", 64, 36, 0, {{"vespira_density", 0.02}, {"vespira_output", 1.0}}},
    };
    for (const SweepCase& c : cases) {
        const Image source = checkeredSource(c.width, c.height);
        Request r;
        r.source = &source;
        r.time = 5.0;
        const Settings s = settingsFor(c.algorithm, c.overrides);

        Image serial;
        std::uint32_t serialPolls = 0;
        {
            testing::SlotBudget none(0);
            render(Vespira, r, s);
            auto count = std::make_shared<CancelFrom>();
            count->from = 0xffffffffu;
            Request counted = r;
            counted.cancel = [count] { return (*count)(); };
            serial = render(Vespira, counted, s);
            serialPolls = count->polls.load();
        }
        ASSERT_GT(serialPolls, 3u) << c.what;

        testing::SlotBudget all(15);
        int cancelled = 0;
        for (std::uint32_t from = 1; from <= serialPolls + 4; ++from) {
            if (from % 4 == 0) evictFields();
            auto cancel = std::make_shared<CancelFrom>();
            cancel->from = from;
            Request threaded = r;
            threaded.cancel = [cancel] { return (*cancel)(); };
            try {
                const Image frame = render(Vespira, threaded, s);
                EXPECT_TRUE(samePixels(frame, serial)) << c.what << ": cancel from poll " << from;
            } catch (const Cancelled&) {
                ++cancelled;
                EXPECT_TRUE(cancel->answered.load()) << c.what << ": cancel from poll " << from;
            }
        }
        // The render polls before anything else, so at least the first one cancels.
        EXPECT_GT(cancelled, 0) << c.what;
        const Image uncancelled = render(Vespira, r, s);
        EXPECT_TRUE(samePixels(uncancelled, serial)) << c.what;
    }
}

}  // namespace
}  // namespace orvanta
