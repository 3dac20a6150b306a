#include <gtest/gtest.h>

#include "measurements.hpp"

namespace orvanta {
namespace {

// Taken from the first straightforward code; faster code must keep them.
TEST(TemporalPinned, MeasurementBitsStayTheSame) {
    const testing::MeasurementHashes h = testing::measureFixture();
    EXPECT_EQ(h.pyramid, 2707569348191389854u);
    EXPECT_EQ(h.global, 13342348175891630380u);
    EXPECT_EQ(h.local, 3569031290982482494u);
    EXPECT_EQ(h.statistics, 13517306975207526279u);
}

}  // namespace
}  // namespace orvanta
