#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pattern_fixture.hpp"

namespace orvanta {
namespace {

// Taken from the first straightforward code; faster code must keep them.
TEST(PatternPinned, ThrennaAndPulsaneBitsStayTheSame) {
    // Threnna: 0.1, refined, measured with 2 harmonics, 3 harmonics, the two
    // views, 0.1 with an ellipse and a half-size Mask, the guard beside a flat
    // side and on near-black stripes. Pulsane: refined fit,
    // zoom out, zoom in, the two views, 0.1 fit, 0.1 zoom out.
    const std::vector<std::uint64_t> expected = {
        12716985535475415675u, 12716985535475415675u, 10647019756560373158u, 13072503946481309112u,
        10119127619922578039u, 5380757259687412434u,  18000307891913590126u, 15937610072050874792u,
        14763645352036891198u, 2649955439581469852u,  3731037637745427769u,  10408033299150935888u,
        13586940695663070851u, 17961264458998135595u, 11415325304514440485u, 5790574694943771782u};
    const std::vector<std::uint64_t> h = testing::patternHashes();
    EXPECT_EQ(h, expected);
}

}  // namespace
}  // namespace orvanta
