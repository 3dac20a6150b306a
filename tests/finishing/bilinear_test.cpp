/*
 * Checks that bilinear reads through precomputed taps match sample at the same position: gridTaps
 * prepares the taps of one axis, and bilinearAt combines a column tap with a row tap.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/toolkit.hpp"
#include "products/finishing/bilinear.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using finishing::AxisTap;
using finishing::bilinearAt;
using finishing::gridTaps;

// Grids of every ratio the renderers use (smaller, equal, larger, one
// pixel), including positions before the first pixel and past the last.
TEST(FinishingBilinear, GridTapsGiveTheBitsOfClampedSample) {
    Image image = testing::textured(7, 5);
    // Alphas of zero, above one and below zero, so that agreement does not depend on ordinary
    // coverage values.
    image.pixels[3].a = 0.0f;
    image.pixels[9].a = 1.7f;
    image.pixels[12].a = -0.3f;
    const Image one(1, 1, kelvra::Pixel{0.25f, -0.5f, 2.0f, 0.6f});
    struct Case {
        const Image* image;
        int width;
        int height;
    };
    for (const Case& c : {Case{&image, 3, 2}, Case{&image, 7, 5}, Case{&image, 16, 11}, Case{&image, 1, 1},
                          Case{&one, 4, 3}}) {
        const Image& from = *c.image;
        // The taps start at grid position -1, so position x is found at index x + 1.
        const std::vector<AxisTap> columns = gridTaps(-1, c.width + 1, from.width, c.width, from.width);
        const std::vector<AxisTap> rows = gridTaps(-1, c.height + 1, from.height, c.height, from.height);
        for (int y = -1; y < c.height; ++y) {
            for (int x = -1; x < c.width; ++x) {
                // Maps pixel centres between the grids: from width 7 to 3, x = -1 gives 7 * -0.5 /
                // 3 - 0.5, about -1.67, left of the first pixel.
                const double px = static_cast<double>(from.width) * (x + 0.5) / c.width - 0.5;
                const double py = static_cast<double>(from.height) * (y + 0.5) / c.height - 0.5;
                const kelvra::Pixel expected = sample(from, px, py, true);
                const kelvra::Pixel got = bilinearAt(from, columns[static_cast<std::size_t>(x + 1)],
                                                     rows[static_cast<std::size_t>(y + 1)]);
                ASSERT_TRUE(testing::samePixel(got, expected)) << c.width << " x " << c.height << " at " << x << ", " << y;
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
