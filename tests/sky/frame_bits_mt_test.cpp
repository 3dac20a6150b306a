/*
 * Renders a table of stored cases through the public entry point and compares the hash of each
 * frame with the value its case expects. One test varies the slot budget and repeats each render,
 * so threading and cached data must not alter the result; the other does the same for two lower
 * raster levels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "products/sky/raster.hpp"
#include "sky/frame_bits_cases.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using namespace frame_bits;

Image renderCase(const BitsCase& c, const Image& source) {
    Settings s = defaults(Vespira);
    s.values["algorithm"] = c.algorithm;
    // Overrides go in after the algorithm, so one that names the algorithm would win over the
    // case's own field.
    for (const auto& [name, value] : c.overrides) s.values[name] = value;
    Request r;
    r.source = &source;
    r.time = 12.0;
    return render(Vespira, r, s);
}

TEST(SkyFrameBits, FramesKeepTheirBitsForAnyThreadCount) {
    for (const BitsCase& c : bitsCases()) {
        const Image source = patterned(c.width, c.height);
        for (const std::int32_t budget : {0, 15}) {
            testing::SlotBudget slots(budget);
            // Twice: the second render reuses the cached field and stars.
            for (int pass = 0; pass < 2; ++pass) {
                const Image frame = renderCase(c, source);
                EXPECT_EQ(hex(frameHash(frame)), hex(c.expected))
                    << c.what << " " << c.width << "x" << c.height << " budget " << budget << " pass " << pass;
            }
        }
    }
}

// The row paths below the widest one the processor has (0 SSE2, 1 AVX2).
TEST(SkyFrameBits, NarrowerRowPathsGiveTheSameBits) {
    for (const int level : {0, 1}) {
        // The setter returns the level it replaces. EXPECT does not leave the test on a mismatch,
        // so the restore below still runs and later tests keep their level.
        const int was = sky_detail::setRasterLevel(level);
        for (const BitsCase& c : bitsCases()) {
            const Image source = patterned(c.width, c.height);
            testing::SlotBudget slots(15);
            const Image frame = renderCase(c, source);
            EXPECT_EQ(hex(frameHash(frame)), hex(c.expected))
                << c.what << " " << c.width << "x" << c.height << " level " << level;
        }
        sky_detail::setRasterLevel(was);
    }
}

}  // namespace
}  // namespace orvanta
