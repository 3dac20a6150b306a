#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "orvanta/parallel.hpp"
#include "orvanta/types.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

// Every pixel's value from its index alone, so any thread count writes the same image.
kelvra::Pixel valueAt(std::uint64_t i) {
    const float v = static_cast<float>(i % 1009) * 0.001f;
    return kelvra::Pixel{v, -v, v * 0.5f, 1.0f - v};
}

Image writtenInParallel(int w, int h, std::int32_t budget) {
    testing::SlotBudget slots(budget);
    Image image = unfilledImage(w, h);
    kelvra::Pixel* out = image.pixels.data();
    boundedParallel(image.pixels.size(), 4096, [] { return false; },
                    [out](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                        for (std::uint64_t i = start; i < end; ++i) out[i] = valueAt(i);
                    });
    return image;
}

// The first touch of an unfilled image by many threads gives the image a
// single thread writes into a filled one.
TEST(ImageStorage, UnfilledImageWrittenInParallelEqualsTheFilledOne) {
    const int w = 700;
    const int h = 300;
    Image filled(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (std::size_t i = 0; i < filled.pixels.size(); ++i) filled.pixels[i] = valueAt(i);
    EXPECT_TRUE(testing::samePixels(writtenInParallel(w, h, 0), filled));
    EXPECT_TRUE(testing::samePixels(writtenInParallel(w, h, 15), filled));
}

// Images made, grown, copied and freed on several threads at once.
TEST(ImageStorage, ConcurrentImagesStayApart) {
    const int threads = 6;
    std::vector<int> good(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &good] {
            for (int round = 0; round < 20; ++round) {
                const int w = 50 + t * 7 + round;
                Image a = unfilledImage(w, 40);
                for (std::size_t i = 0; i < a.pixels.size(); ++i) a.pixels[i] = valueAt(i + static_cast<std::size_t>(t));
                Image b = a;
                b.pixels.resize(b.pixels.size() * 2);
                b.pixels.resize(a.pixels.size());
                const Image c(w, 40, kelvra::Pixel{1.0f, 2.0f, 3.0f, 4.0f});
                if (testing::samePixels(a, b) && c.pixels.back().b == 3.0f) ++good[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(good[static_cast<std::size_t>(t)], 20) << t;
}

}  // namespace
}  // namespace orvanta
