#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "orvanta/types.hpp"
#include "products/sky/raster.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

// The accumulation image, cleared over the runner, is the filled image of
// (0, 0, 0, 0) at every budget, and refuses the sizes the image does.
TEST(SkyAccumulation, ClearedOverTheRunnerEqualsTheFilledImage) {
    const Request request;
    for (auto size : {std::pair<int, int>{1, 1}, {333, 7}, {1024, 300}}) {
        const Image filled(size.first, size.second, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        for (std::int32_t budget : {0, 15}) {
            testing::SlotBudget slots(budget);
            EXPECT_TRUE(testing::samePixels(skyAccumulation(request, size.first, size.second), filled))
                << size.first << "x" << size.second << " budget " << budget;
        }
    }
    try {
        skyAccumulation(request, 4097, 4096);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Image dimensions exceed the 16M-pixel orvanta limit");
    }
}

SkySplat splatNumber(std::size_t i) {
    const double v = static_cast<double>(i);
    return SkySplat{v, -v, v * 0.5, v + 0.25, 1.0 / (v + 1.0), static_cast<float>(i % 7), -0.0f, 1e-40f};
}

// Field by field, bit for bit (the struct's padding holds no value).
bool sameSplats(const SkySplats& a, const SkySplats& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const SkySplat& p = a[i];
        const SkySplat& q = b[i];
        const double pd[5] = {p.x, p.y, p.sigmaX, p.sigmaY, p.flux};
        const double qd[5] = {q.x, q.y, q.sigmaX, q.sigmaY, q.flux};
        const float pf[3] = {p.r, p.g, p.b};
        const float qf[3] = {q.r, q.g, q.b};
        if (std::memcmp(pd, qd, sizeof pd) != 0 || std::memcmp(pf, qf, sizeof pf) != 0) return false;
    }
    return true;
}

// The joined list holds the list's own splats, then every chunk's in chunk
// order, whatever the budget; the list keeps or moves out of its storage
// (a growth past its room moves the kept splats in pieces), and every chunk
// is released.
TEST(SkyJoinSplats, KeepsTheOrderAndTheKeptSplatsAtEveryBudget) {
    struct Case {
        std::size_t kept;
        std::size_t room;
        std::vector<std::size_t> chunkSizes;
    };
    const Case cases[] = {
        {0, 0, {}},
        {0, 0, {3, 0, 5}},
        {10, 10, {1000, 0, 1}},
        {10, 5000, {1000, 0, 1}},            // fits the room: joined in place
        {200000, 200000, {70000, 3, 0, 9}},  // kept splats move in several pieces
    };
    for (const Case& c : cases) {
        SkySplats expected;
        std::size_t n = 0;
        for (std::size_t i = 0; i < c.kept; ++i) expected.push_back(splatNumber(n++));
        for (std::size_t size : c.chunkSizes) {
            for (std::size_t i = 0; i < size; ++i) expected.push_back(splatNumber(n++));
        }
        for (std::int32_t budget : {0, 15}) {
            testing::SlotBudget slots(budget);
            SkySplats list;
            list.reserve(c.room);
            std::vector<SkySplats> chunks;
            std::size_t m = 0;
            for (std::size_t i = 0; i < c.kept; ++i) list.push_back(splatNumber(m++));
            for (std::size_t size : c.chunkSizes) {
                chunks.emplace_back();
                for (std::size_t i = 0; i < size; ++i) chunks.back().push_back(splatNumber(m++));
            }
            joinSplats(Request{}, chunks, list);
            EXPECT_TRUE(sameSplats(list, expected)) << c.kept << " budget " << budget;
            for (const SkySplats& chunk : chunks) EXPECT_EQ(chunk.capacity(), 0u);
        }
    }
}

// The accumulation's clearing and the splat join poll on the calling thread
// only; a true answer stops them.
TEST(SkyRasterSteps, PollOnTheCallingThreadAndStop) {
    const std::vector<std::pair<const char*, std::function<void(const Request&)>>> steps = {
        {"clearing", [](const Request& request) { skyAccumulation(request, 1024, 300); }},
        {"join",
         [](const Request& request) {
             std::vector<SkySplats> chunks(40, SkySplats(100, splatNumber(1)));
             SkySplats list;
             joinSplats(request, chunks, list);
             EXPECT_EQ(list.size(), 4000u);
         }},
    };
    for (const auto& [name, step] : steps) {
        for (std::int32_t budget : {0, 15}) {
            testing::SlotBudget slots(budget);
            const std::thread::id caller = std::this_thread::get_id();
            bool foreign = false;
            int polls = 0;
            Request request;
            request.cancel = [&] {
                if (std::this_thread::get_id() != caller) foreign = true;
                ++polls;
                return false;
            };
            step(request);
            EXPECT_GE(polls, 2) << name << " budget " << budget;
            EXPECT_FALSE(foreign) << name << " budget " << budget;
            request.cancel = [] { return true; };
            EXPECT_THROW(step(request), Cancelled) << name << " budget " << budget;
        }
    }
}

}  // namespace
}  // namespace orvanta
