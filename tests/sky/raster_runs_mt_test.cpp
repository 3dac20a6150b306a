#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvanta/types.hpp"
#include "products/sky/raster.hpp"
#include "sky/splat_reference.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

// The splat raster's ways of sharing out its work: tiles of a band drawn by
// different threads, the listing built in pieces, coverage held in several
// runs when a list is long, and each row path. Every combination must give
// the bits of the plain splat-by-splat sum.

namespace orvanta {
namespace {

using testing::samePixels;

struct Stream {
    std::uint64_t state;
    double next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
};

// Stars of every width, some off the target, some with no light; a few wide
// ones cross many tiles and bands.
SkySplats starField(int width, int height, int count, std::uint64_t seed) {
    Stream s{seed};
    SkySplats list;
    list.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        SkySplat p{};
        p.x = s.next() * (width + 40) - 20;
        p.y = s.next() * (height + 40) - 20;
        const double u = s.next();
        p.sigmaX = u < 0.05 ? 0.0 : (u > 0.995 ? 40.0 * s.next() : 0.2 + 5.0 * s.next() * s.next());
        p.sigmaY = p.sigmaX * (0.4 + s.next());
        p.flux = s.next() < 0.03 ? 0.0 : 500.0 * s.next();
        p.r = static_cast<float>(0.5 + s.next());
        p.g = static_cast<float>(0.5 + s.next());
        p.b = static_cast<float>(0.5 + s.next());
        list.push_back(p);
    }
    return list;
}

// Splat after splat over its whole box: the order every pixel must see.
Image referenceRaster(Image target, const SkySplats& list) {
    for (const SkySplat& s : list) sky_testing::referenceSplat(target, s);
    return target;
}

// Restores the raster's defaults when a test leaves.
struct RasterSettings {
    int level = sky_detail::setRasterLevel(2);
    std::uint64_t limit = sky_detail::setCoverageLimit(0);
    ~RasterSettings() {
        sky_detail::setRasterLevel(level);
        sky_detail::setCoverageLimit(limit);
    }
};

TEST(SplatRasterRuns, EveryWayOfSharingTheWorkGivesTheReferenceBits) {
    RasterSettings restore;
    struct Target {
        int width;
        int height;
        int stars;
    };
    // Widths that are and are not multiples of a tile or of four pixels;
    // more stars than one listing piece holds.
    const Target targets[] = {{1100, 70, 3000}, {701, 45, 20000}, {64, 300, 800}, {3, 17, 50}};
    for (const Target& t : targets) {
        const SkySplats list =
            starField(t.width, t.height, t.stars, 77u + static_cast<unsigned>(t.width));
        const Image clear(t.width, t.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, -0.0f});
        const Image reference = referenceRaster(clear, list);
        for (const int level : {0, 1, 2}) {
            sky_detail::setRasterLevel(level);
            // Default bound: one run; 997 doubles: many runs, and the wide
            // stars each exceed the bound alone.
            for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{997}}) {
                sky_detail::setCoverageLimit(limit);
                for (const std::int32_t slots : {0, 15}) {
                    testing::SlotBudget budget(slots);
                    Image drawn = clear;
                    splatBands(Request{}, drawn, list);
                    EXPECT_TRUE(samePixels(drawn, reference))
                        << t.width << "x" << t.height << " level " << level << " limit " << limit
                        << " slots " << slots;
                    for (const kelvra::Pixel& p : drawn.pixels) {
                        ASSERT_TRUE(std::signbit(p.a) && p.a == 0.0f) << "alpha is never touched";
                    }
                }
            }
        }
    }
}

TEST(SplatRasterRuns, CancelInALaterRunThrowsCancelled) {
    RasterSettings restore;
    sky_detail::setCoverageLimit(500);
    testing::SlotBudget budget(15);
    const SkySplats list = starField(400, 200, 3000, 5);
    for (int n : {2, 3, 6, 12}) {
        int calls = 0;
        Request request;
        request.cancel = [&calls, n] { return ++calls >= n; };
        Image target(400, 200, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        EXPECT_THROW(splatBands(request, target, list), Cancelled) << n;
    }
}

TEST(SplatRasterRuns, WorkBudgetOverManyPiecesIsExact) {
    // 60,000 splats of 3 x 3 pixels each in the image list, 30,000 of 1 x 1
    // in the field list: more than one piece each.
    const Image image = Image(800, 600, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const Image field = Image(200, 100, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    SkySplats imageList(60000, SkySplat{100.0, 100.0, 0.0, 0.0, 1.0, 1.0f, 1.0f, 1.0f});
    SkySplats fieldList(30000, SkySplat{-1.5, 50.0, 0.0, 0.0, 1.0, 1.0f, 1.0f, 1.0f});
    // Lights out ones and misses do not count.
    imageList[17].flux = 0.0;
    fieldList[29999].x = -30.0;
    const std::uint64_t total = 59999ull * 9ull + 29999ull * 3ull;
    for (const std::int32_t slots : {0, 15}) {
        testing::SlotBudget budget(slots);
        EXPECT_NO_THROW(checkSplatWork(imageList, image, fieldList, field, total));
        EXPECT_NO_THROW(checkSplatWork(imageList, image, fieldList, field, ~std::uint64_t{0}));
        try {
            checkSplatWork(imageList, image, fieldList, field, total - 1);
            ADD_FAILURE() << "one pixel over the budget passed";
        } catch (const std::length_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Vespira optical footprint exceeds the bounded CPU work budget");
        }
        EXPECT_THROW(checkSplatWork(imageList, image, {}, field, 59999ull * 9ull - 1),
                     std::length_error);
        EXPECT_THROW(checkSplatWork({}, image, fieldList, field, 0), std::length_error);
    }
}

}  // namespace
}  // namespace orvanta
