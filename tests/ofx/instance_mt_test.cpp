// The effect is declared fully render-thread-safe: the host may run actions
// for several instances, and for one instance, on several threads at once.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "fixture.hpp"

namespace {

using ofxhost::Instance;
using ofxhost::PropertySet;
using ofxtest::Loaded;

// The threads only count mismatches, and the assertions run on the main thread once the last group
// has joined.
TEST_F(Loaded, InstanceActionsRunConcurrently) {
    constexpr int kInstances = 6;
    constexpr int kRounds = 40;
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < kInstances; ++i) {
        instances.push_back(std::make_unique<Instance>(plugin, i % 2 ? kOfxImageEffectContextGeneral
                                                                     : kOfxImageEffectContextFilter));
        instances.back()->setSource(ofxhost::Image::make({0, 0, 16, 8}, 4));
        // mix follows the parity of the frame, so a value read at the wrong time shows up: at t =
        // 2 it is 0 and the effect is an identity, at t = 3 it is 1 and it is not.
        instances.back()->setParam("mix", [](OfxTime t) { return static_cast<int>(t) % 2 == 0 ? 0.0 : 1.0; });
    }

    std::atomic<int> wrong{0};
    auto work = [&](Instance& fx, int offset) {
        for (int r = 0; r < kRounds; ++r) {
            const double t = r + offset;
            const OfxStatus identity = fx.isIdentity(t, {0, 0, 16, 8}).status;
            if (identity != (static_cast<int>(t) % 2 == 0 ? kOfxStatOK : kOfxStatReplyDefault)) ++wrong;
            std::vector<double> ranges;
            if (fx.framesNeeded(t, ranges) != kOfxStatOK || ranges != std::vector<double>{t, t}) ++wrong;
            OfxRectD rod{};
            if (fx.regionOfDefinition(t, {1, 1}, rod) != kOfxStatOK || rod.x2 != 16.0) ++wrong;
            PropertySet roi;
            if (fx.regionsOfInterest(t, {1, 1}, {0, 0, 4, 4}, roi) != kOfxStatOK) ++wrong;
        }
    };

    // Creation of several instances at once, then actions on each from two threads.
    std::vector<std::thread> threads;
    // Every creation is joined before an action starts, because an action on a handle without an
    // instance answers kOfxStatErrBadHandle.
    for (auto& fx : instances)
        threads.emplace_back([&] {
            if (fx->create() != kOfxStatOK) ++wrong;
        });
    for (std::thread& t : threads) t.join();
    threads.clear();
    // Two threads share each instance, one frame apart: in round 4 one samples t = 4 and the other
    // t = 5, so they expect opposite identity answers. k is captured by value because the loop
    // changes it while the threads run; fx refers to the vector's element, which stays in place.
    for (auto& fx : instances)
        for (int k = 0; k < 2; ++k) threads.emplace_back([&, k] { work(*fx, k); });
    for (std::thread& t : threads) t.join();
    threads.clear();
    for (auto& fx : instances)
        threads.emplace_back([&] {
            if (fx->destroy() != kOfxStatOK) ++wrong;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(host.errors().empty());
}

}  // namespace
