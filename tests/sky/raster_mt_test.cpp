/*
 * Checks that splatting, field integration and sky encoding give the same pixels with a slot
 * budget of 0 as with 15, and that each throws Cancelled when its callback turns true partway.
 * Seeded generators build the inputs, so both runs of a comparison start from identical data. Each
 * SlotBudget guard sits in its own scope, so the serial budget is gone before the threaded one is
 * set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "orvanta/types.hpp"
#include "products/sky/raster.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::samePixels;

constexpr kelvra::Pixel kClear{0.0f, 0.0f, 0.0f, 0.0f};

// A repeatable stream of values in [0, 1) for test data.
struct Stream {
    std::uint64_t state;
    double next() {
        // Unsigned arithmetic wraps modulo 2^64, which is well defined, so a seed gives the same
        // sequence on every platform.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The shift keeps the top 53 bits, which a double holds exactly, and the factor is 2^-53,
        // so the largest result is 1 - 2^-53 and never 1.
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
};

// Overlapping splats of many sizes, some across the edges and band borders.
SkySplats manySplats(int width, int height, int count, std::uint64_t seed) {
    Stream s{seed};
    SkySplats list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        SkySplat p{};
        // Centres run from 10 pixels before the frame to 10 past it, so some splats are cut by an
        // edge.
        p.x = s.next() * (width + 20) - 10;
        p.y = s.next() * (height + 20) - 10;
        // About a tenth get zero width; for the others the product of two draws favours small
        // sizes, between 0.2 and 6.2.
        p.sigmaX = s.next() < 0.1 ? 0.0 : 0.2 + 6.0 * s.next() * s.next();
        p.sigmaY = p.sigmaX * (0.5 + s.next());
        p.flux = s.next() < 0.05 ? -1.0 : 1000.0 * s.next();
        p.r = static_cast<float>(0.5 + s.next());
        p.g = static_cast<float>(0.5 + s.next());
        p.b = static_cast<float>(0.5 + s.next());
        list.push_back(p);
    }
    return list;
}

// A negative alpha asks for a random alpha per pixel; any other value is used as given.
Image noisyImage(int width, int height, std::uint64_t seed, float alpha) {
    Stream s{seed};
    Image image(width, height, kClear);
    for (kelvra::Pixel& p : image.pixels) {
        // Braces evaluate their elements left to right, so the draws land in a fixed channel
        // order.
        p = kelvra::Pixel{static_cast<float>(s.next()), static_cast<float>(s.next()),
                          static_cast<float>(s.next()),
                          alpha < 0.0f ? static_cast<float>(s.next()) : alpha};
    }
    return image;
}

TEST(RasterThreads, SplatRasterIsBitIdenticalForAnyThreadCount) {
    struct Case {
        int width, height, count;
    };
    // A small frame, then a wide one whose splats span more columns.
    for (Case c : {Case{317, 203, 6000}, Case{1300, 150, 8000}}) {
        const SkySplats list = manySplats(c.width, c.height, c.count, 7);
        const Image start = noisyImage(c.width, c.height, 11, 0.0f);
        Image serial = start;
        Image threaded = start;
        {
            testing::SlotBudget guard(0);
            splatBands(Request{}, serial, list);
        }
        {
            testing::SlotBudget guard(15);
            splatBands(Request{}, threaded, list);
        }
        EXPECT_TRUE(samePixels(serial, threaded)) << c.width;
        // Without this, a raster that drew nothing would pass the comparison above.
        EXPECT_FALSE(samePixels(serial, start));
    }
}

TEST(RasterThreads, IntegrationIsBitIdenticalForAnyThreadCount) {
    struct Case {
        int width, height, cols, rows;
        bool add;
    };
    for (Case c : {Case{321, 187, 57, 32, true}, Case{321, 187, 57, 32, false},
                   Case{64, 400, 3, 384, true}, Case{200, 90, 200, 90, true}}) {
        // The field has one more sample than cells in each direction: 57 by 32 cells take a 58 by
        // 33 image.
        const Image field = noisyImage(c.cols + 1, c.rows + 1, 5, -1.0f);
        const Image start = noisyImage(c.width, c.height, 9, 0.5f);
        Image serial = start;
        Image threaded = start;
        {
            testing::SlotBudget guard(0);
            integrateField(Request{}, serial, field, c.cols, c.rows, c.add);
        }
        {
            testing::SlotBudget guard(15);
            integrateField(Request{}, threaded, field, c.cols, c.rows, c.add);
        }
        EXPECT_TRUE(samePixels(serial, threaded)) << c.width << "x" << c.height;
    }
}

TEST(RasterThreads, EncodingIsBitIdenticalForAnyThreadCount) {
    // More than 16 chunks of 16,384 pixels, so every worker takes part.
    const Image sky = noisyImage(700, 500, 3, 0.0f);
    const Image source = noisyImage(700, 500, 4, -1.0f);
    Request request;
    request.source = &source;
    for (bool skyLayer : {false, true}) {
        Image serial;
        Image threaded;
        {
            testing::SlotBudget guard(0);
            serial = encodeSky(request, sky, 1.7, skyLayer);
        }
        {
            testing::SlotBudget guard(15);
            threaded = encodeSky(request, sky, 1.7, skyLayer);
        }
        EXPECT_TRUE(samePixels(serial, threaded)) << skyLayer;
    }
}

// A callback that answers true from its n-th call on.
struct CancelAfter {
    int n;
    int calls = 0;
    // With n = 3 the answers are false, false, true, and stay true until calls is reset.
    bool operator()() { return ++calls >= n; }
};

TEST(RasterThreads, CancelDuringAThreadedRunThrowsCancelled) {
    testing::SlotBudget guard(15);
    const SkySplats list = manySplats(400, 400, 3000, 21);
    const Image field = noisyImage(101, 61, 5, 0.0f);
    const Image sky = noisyImage(700, 500, 3, 0.0f);
    // Starting at 2 lets the first poll pass, so the stop comes after work has been allowed to
    // begin.
    for (int n : {2, 3, 4, 5}) {
        SCOPED_TRACE(n);
        Request request;
        auto cancel = std::make_shared<CancelAfter>(CancelAfter{n});
        // The shared pointer keeps one counter however often the callback is copied, so the resets
        // below reach it; without them the next call would be cancelled at its first poll.
        request.cancel = [cancel] { return (*cancel)(); };
        Image target(400, 400, kClear);
        EXPECT_THROW(splatBands(request, target, list), Cancelled);
        cancel->calls = 0;
        Image image(400, 400, kClear);
        EXPECT_THROW(integrateField(request, image, field, 100, 60, true), Cancelled);
        cancel->calls = 0;
        EXPECT_THROW(encodeSky(request, sky, 1.0, true), Cancelled);
    }
}

}  // namespace
}  // namespace orvanta
