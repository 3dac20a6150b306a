// The file writers share a frame's rows out between threads: the files read
// back the same whatever the thread count, and a band's failure reaches the
// caller after every band has ended.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>

#include "tool.hpp"
#include "tools/vespira_render/image_files.hpp"
#include "tools/vespira_render/row_bands.hpp"

namespace vespira_render {
namespace {

// Smooth light with grain, alpha below 1, values outside [0, 1] and a NaN.
Picture frame(int width, int height, int channels) {
    // An image of three channels is opaque, one of four premultiplied. Pixels go in row by row
    // from y = 0, which is the bottom row, with the channels of a pixel side by side.
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.alpha = channels == 4 ? Alpha::premultiplied : Alpha::opaque;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // A hash of the position stands in for random noise, so a second call gives the same
            // picture. The unsigned products wrap at 32 bits and the shift keeps the top eight, 0
            // to 255, which makes grain run from 0 to 0.05.
            const float grain = static_cast<float>((x * 2654435761u ^ y * 40503u) >> 24) / 255.0f * 0.05f;
            const float v[4] = {0.01f * static_cast<float>(x) + grain, 0.004f * static_cast<float>(y),
                                x == 3 && y == 5 ? std::nanf("") : 1.2f - grain, 0.5f + grain};
            for (int c = 0; c < channels; ++c) p.pixels.push_back(v[c]);
        }
    return p;
}

TEST(WritersMt, FilesReadBackTheSameAtAnyThreadCount) {
    tooltest::Scratch dir;
    for (int channels : {3, 4}) {
        SCOPED_TRACE(channels);
        const Picture p = frame(70, 300, channels);
        // The one-thread files are the reference for the nine-thread files written from the same
        // picture below.
        setWriterThreads(1);
        writePng(dir.path("one.png"), p, true);
        writeExr(dir.path("one.exr"), p, std::nullopt, originWindows(p.width, p.height));
        setWriterThreads(9);
        writePng(dir.path("nine.png"), p, true);
        writeExr(dir.path("nine.exr"), p, std::nullopt, originWindows(p.width, p.height));

        const tooltest::Png one = tooltest::readPng(dir.path("one.png"));
        const tooltest::Png nine = tooltest::readPng(dir.path("nine.png"));
        ASSERT_EQ(nine.channels, 4);
        EXPECT_EQ(nine.samples, one.samples);
        // Row 0 of the file is the picture's top row.
        for (int row = 0; row < p.height; ++row)
            for (int x = 0; x < p.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    // File row 0 is compared with picture row 299, the last of 300. A
                    // three-channel picture has no alpha to read, so the file must hold 1 there.
                    const float v = c < channels ? p.at(x, p.height - 1 - row)[c] : 1.0f;
                    ASSERT_EQ(nine.at(x, row, c), tooltest::quantise(v)) << x << ", " << row << ", " << c;
                }

        const tooltest::Exr a = tooltest::readExr(dir.path("one.exr"));
        const tooltest::Exr b = tooltest::readExr(dir.path("nine.exr"));
        ASSERT_EQ(b.pixels.channels, 4);
        ASSERT_EQ(a.pixels.values.size(), b.pixels.values.size());
        for (std::size_t i = 0; i < a.pixels.values.size(); ++i) {
            const float u = a.pixels.values[i];
            const float w = b.pixels.values[i];
            // NaN is unequal even to itself, so a plain comparison would fail on the pixel that
            // frame() sets to NaN.
            ASSERT_TRUE(u == w || (std::isnan(u) && std::isnan(w))) << i;
        }
    }
    // The thread count outlasts the test, so it goes back to 0 for whatever runs next.
    setWriterThreads(0);
}

TEST(WritersMt, EveryBandEndsBeforeAFailureIsRethrown) {
    std::atomic<int> ended{0};
    EXPECT_THROW(forRowBands(400, 8,
                             [&](int band, int, int) {
                                 // Band 2 throws before it counts itself, so seven of the eight
                                 // bands add to the total. A rethrow that did not wait for the
                                 // others could show fewer.
                                 if (band == 2) throw std::runtime_error("band 2");
                                 ++ended;
                             }),
                 std::runtime_error);
    EXPECT_EQ(ended.load(), rowBandCount(400, 8) - 1);
    EXPECT_EQ(rowBandCount(400, 8), 8);
    EXPECT_EQ(rowBandCount(40, 8), 1);  // too few rows to share
}

}  // namespace
}  // namespace vespira_render
