#include <gtest/gtest.h>

#include <vector>

#include "support/concurrent_renders.hpp"
#include "support/images.hpp"
#include "tramell_fixture.hpp"

namespace orvanta {
namespace {

using testing::tramell;

// Several renders of one shot at once, each with its own settings, give what
// each gives alone: the renderers share nothing between calls.
TEST(TramellThreads, ConcurrentRendersEqualSerialOnes) {
    testing::Shot shot{testing::detailedFrame(48, 40, 0, 0), {}};
    for (int i = 0; i < 4; ++i)
        shot.then(testing::detailedFrame(48, 40, 0.9 * (i + 1) * (i % 2 ? 1 : -1), 0.4 * i, 0.02 * i));
    const std::vector<Settings> settings = {
        tramell(1),
        tramell(1, {{"tramell_quality", 1}}),
        tramell(1, {{"tramell_diagnostic", 1}}),
        tramell(1, {{"tramell_diagnostic", 2}, {"tramell_levels", 2}}),
        tramell(0),
        tramell(0, {{"tramell_search", 6}}),
    };
    testing::expectConcurrentRendersEqualSerial(
        settings, [&](const Settings& s) { return testing::renderTramell(shot, s); });
}

}  // namespace
}  // namespace orvanta
