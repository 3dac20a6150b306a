/*
 * Blurs and samples one shared image from six threads and compares each thread's output, byte for
 * byte, with results computed beforehand on the calling thread. Once the threads start, the image
 * is only read and each thread writes to its own slot of two vectors, so the test needs no lock.
 * The joins must come before the comparison, because they make what the threads wrote visible to
 * the main thread.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "orvanta/toolkit.hpp"

namespace orvanta {
namespace {

// The toolkit keeps no state: several threads may blur and sample the same
// input at once and each gets what a lone caller gets.
TEST(ToolkitThreads, ConcurrentCallsOnOneImageAgreeWithALoneCaller) {
    Image img(61, 47, kelvra::Pixel{0, 0, 0, 0});
    for (int i = 0; i < 61 * 47; ++i) {
        img.pixels[static_cast<std::size_t>(i)] = {random01(1u, i, 0, 0), random01(1u, i, 1, 0),
                                                   random01(1u, i, 2, 0), random01(1u, i, 3, 0)};
    }
    const Image blurred = boxBlur(img, 5, {});
    std::vector<kelvra::Pixel> samples;
    // The positions run from (-1, -1) to about (60.4, 47.4), past the last pixel (60, 46), and
    // clamping alternates, so edge handling is exercised too.
    for (int i = 0; i < 500; ++i) samples.push_back(sample(img, i * 0.123 - 1.0, i * 0.097 - 1.0, i % 2 == 0));

    constexpr int kThreads = 6;
    // Sized before the first thread starts: growing either outer vector later would move slots
    // that other threads are writing to.
    std::vector<Image> blurs(kThreads);
    std::vector<std::vector<kelvra::Pixel>> sampled(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            blurs[static_cast<std::size_t>(t)] = boxBlur(img, 5, [] { return false; });
            for (int i = 0; i < 500; ++i) {
                sampled[static_cast<std::size_t>(t)].push_back(
                    sample(img, i * 0.123 - 1.0, i * 0.097 - 1.0, i % 2 == 0));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        const Image& b = blurs[static_cast<std::size_t>(t)];
        ASSERT_EQ(b.pixels.size(), blurred.pixels.size());
        EXPECT_EQ(std::memcmp(b.pixels.data(), blurred.pixels.data(),
                              blurred.pixels.size() * sizeof(kelvra::Pixel)),
                  0);
        EXPECT_EQ(std::memcmp(sampled[static_cast<std::size_t>(t)].data(), samples.data(),
                              samples.size() * sizeof(kelvra::Pixel)),
                  0);
    }
}

}  // namespace
}  // namespace orvanta
