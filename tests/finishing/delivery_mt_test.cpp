/*
 * Checks that renders of two products give the same pixels whatever the slot budget is and however
 * many run at once. A shared case table pairs each product with ready settings, and one request
 * carrying source, mask and background serves every case. Each test builds a baseline image per
 * case, then compares a second render of the same inputs with it.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// Tessory and Nestrel run wholly on the calling thread: the slot budget
// cannot change a bit, and renders on several threads at once share nothing.

namespace orvanta {
namespace {

struct ThreadCase {
    Product product;
    Settings settings;
};

// Overrides are written last, so an entry named "algorithm" in the map would replace the argument.
Settings with(Product product, int algorithm, const std::map<std::string, double>& overrides) {
    Settings s = defaults(product);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

// Three cases a product, with both algorithm 0 and algorithm 1 in each group.
std::vector<ThreadCase> threadCases() {
    return {
        {Tessory, with(Tessory, 0, {{"tessory_dither", 1}})},
        {Tessory, with(Tessory, 1, {{"tessory_dither", 1}, {"tessory_prepare_detail", 0.5}})},
        {Tessory, with(Tessory, 1, {{"tessory_diagnostic", 4}})},
        {Nestrel, with(Nestrel, 0, {})},
        {Nestrel, with(Nestrel, 1, {{"nestrel_texture", 0.1}})},
        {Nestrel, with(Nestrel, 1, {{"nestrel_choke", -2}, {"nestrel_diagnostic", 3}})},
    };
}

// Nestrel reads the Mask and the Background; Tessory ignores them.
Request threadRequest(const Image& source, const Image& mask, const Image& background) {
    // The request keeps the addresses of the mask and background, so both must outlive it. A
    // temporary would bind to these parameters and leave a dangling pointer.
    Request request = testing::requestFor(source, 6.0);
    request.mask = &mask;
    request.background = &background;
    return request;
}

TEST(DeliveryThreads, SlotBudgetsZeroAndFifteenGiveTheSameBits) {
    const Image source = testing::textured(40, 24);
    const Image mask = testing::textured(20, 30);
    const Image background = testing::textured(48, 20);
    const Request request = threadRequest(source, mask, background);
    for (const ThreadCase& c : threadCases()) {
        Image none;
        Image all;
        {
            // The inner braces end this budget before the next one is built, so the two never
            // overlap.
            testing::SlotBudget budget(0);
            none = render(c.product, request, c.settings);
        }
        {
            testing::SlotBudget budget(15);
            all = render(c.product, request, c.settings);
        }
        EXPECT_TRUE(testing::samePixels(none, all));
    }
}

TEST(DeliveryThreads, ConcurrentRendersMatchSerialOnes) {
    const Image source = testing::textured(40, 24);
    const Image mask = testing::textured(20, 30);
    const Image background = testing::textured(48, 20);
    const Request request = threadRequest(source, mask, background);
    const std::vector<ThreadCase> cases = threadCases();
    std::vector<Image> serial;
    for (const ThreadCase& c : cases) serial.push_back(render(c.product, request, c.settings));
    // Two slots a case: with six cases, slots 0 and 6 both render case 0, which also puts equal
    // settings side by side. Sized up front, so no thread can cause a reallocation while others
    // write.
    std::vector<Image> concurrent(cases.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < concurrent.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back([&, i] {
            const ThreadCase& c = cases[i % cases.size()];
            concurrent[i] = render(c.product, request, c.settings);
        });
    }
    // Every slot must be written before the comparison reads it.
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < concurrent.size(); ++i)
        EXPECT_TRUE(testing::samePixels(concurrent[i], serial[i % cases.size()])) << i;
}

}  // namespace
}  // namespace orvanta
