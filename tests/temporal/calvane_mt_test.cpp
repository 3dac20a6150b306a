#include <gtest/gtest.h>

#include <vector>

#include "calvane_fixture.hpp"
#include "support/concurrent_renders.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using testing::calvane;
using testing::Shot;

// Several renders of one shot at once, each with its own settings, give what
// each gives alone: the renderers share nothing between calls.
TEST(CalvaneThreads, ConcurrentRendersEqualSerialOnes) {
    Shot shot{testing::movedTexture(64, 48, 0, 0, 0.03), {}};
    const double drift[] = {-0.05, 0.04, 0.02, -0.03};
    for (int i = 0; i < 4; ++i) shot.then(testing::movedTexture(64, 48, 0.9 * (i + 1) * (i % 2 ? 1 : -1), 0.5 * i, drift[i]));
    const std::vector<Settings> settings = {
        calvane(1),
        calvane(1, {{"calvane_mode", 1}}),
        calvane(1, {{"calvane_mode", 1}, {"calvane_band_mode", 1}, {"calvane_band_harmonics", 2}}),
        calvane(1, {{"calvane_diagnostic", 1}}),
        calvane(0),
        calvane(0, {{"calvane_mode", 1}}),
    };
    testing::expectConcurrentRendersEqualSerial(
        settings, [&](const Settings& s) { return testing::renderCalvane(shot, s); });
}

}  // namespace
}  // namespace orvanta
