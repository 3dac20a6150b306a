/*
 * Holds the Lingora and Horavel renders to fixed bits and checks the row helpers beneath them
 * against plainer definitions. The pinned hashes catch a change in a whole render; the row tests
 * then narrow it down by comparing frameRow with sample, lumOf with luminance and floatBelow with
 * a comparison in double. The last tests cover the way in and out: surplus source pixels survive,
 * and render gives the same image as the direct family call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "accumulation_fixture.hpp"
#include "orvanta/render.hpp"
#include "orvanta/toolkit.hpp"
#include "products/temporal/history_rows.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

// Taken from the first straightforward code; faster code must keep them.
TEST(AccumulationPinned, RenderBitsStayTheSame) {
    // Same order as accumulationCases(): the hashes are matched by index, so a case added or moved
    // there must be added or moved here too.
    const std::vector<std::uint64_t> expected = {
        10546833210303291349u, 16774318908246109835u, 10931328721104442649u, 15193253410047555664u,
        6382837463738181633u,  11079885921814247608u, 521010148909800399u,   12238923023418633391u,
        3236206050041758809u,  10413438452767020232u,
    };
    const std::vector<std::uint64_t> hashes = testing::accumulationHashes();
    ASSERT_EQ(hashes.size(), expected.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        EXPECT_EQ(hashes[i], expected[i]) << testing::accumulationCases()[i].name;
    }
}

// A frame with every kind of pixel the resampler meets: soft, zero,
// negative and excess alpha, and an infinite colour whose zero-weight taps
// must still give NaN as orvanta::sample does.
Image awkwardFrame() {
    Image image = testing::texturedFrame(13, 9);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        kelvra::Pixel& p = image.pixels[i];
        p.g *= 0.7f;
        // Alpha cycles through -0.1, 0.2, 0.5, 0.8 and 1.1. A row has 13 pixels, so the cycle
        // shifts by three from one row to the next and vertical neighbours differ in alpha as
        // well.
        p.a = static_cast<float>(i % 5) * 0.3f - 0.1f;
    }
    testing::at(image, 6, 4).r = testing::kInf;
    testing::at(image, 2, 7).b = -3.0f;
    return image;
}

TEST(AccumulationRows, AlignedRowsEqualSampleBitForBit) {
    const Image image = awkwardFrame();
    // Whole and fractional shifts, shifts past each edge, and values no pixel index can hold.
    // 1e-17 survives at x = 0 but is rounded away when added to x = 1.
    const double offsets[][2] = {{0, 0},         {3, -2},       {0.25, -0.75},     {2.96, 1.37},   {-0.5, 0.5},
                                 {-12.5, 0},     {13.5, 0},     {1e-17, -1e-17},   {-1, -1},       {13, 9},
                                 {-13.0001, 0},  {0, 9.0001},   {1e300, 0},        {0, -1e300},    {testing::kNaN, 0},
                                 {0, testing::kInf}, {-0.999999999, 8.25}};
    // One buffer serves all rows and offsets, so pixels left over from an earlier row would show.
    // Each row is compared before the next call may overwrite it.
    std::vector<kelvra::Pixel> scratch;
    for (const auto& o : offsets) {
        temporal::RefFrame frame;
        frame.image = &image;
        frame.dx = o[0];
        frame.dy = o[1];
        frame.aligned = true;
        for (int y = 0; y < image.height; ++y) {
            const kelvra::Pixel* row = temporal::frameRow(frame, y, scratch);
            for (int x = 0; x < image.width; ++x) {
                const kelvra::Pixel expected = sample(image, x + o[0], y + o[1], false);
                ASSERT_TRUE(testing::samePixel(row[x], expected)) << o[0] << "," << o[1] << " at " << x << "," << y;
            }
        }
    }
    // Unaligned: the stored row itself.
    temporal::RefFrame plain;
    plain.image = &image;
    // Comparing addresses rather than pixels shows that no copy was made.
    EXPECT_EQ(temporal::frameRow(plain, 3, scratch), image.pixels.data() + 3 * 13);
}

TEST(AccumulationRows, AlignedRowsRefuseAnInconsistentImageAsSampleDoes) {
    Image image(4, 4, testing::grey(0.5f));
    // Now 17 pixels for a 4 x 4 size; both readers must throw the same exception type.
    image.pixels.push_back(testing::grey(0.5f));
    temporal::RefFrame frame;
    frame.image = &image;
    frame.dx = 0.5;
    frame.aligned = true;
    std::vector<kelvra::Pixel> scratch;
    EXPECT_THROW(temporal::frameRow(frame, 0, scratch), std::out_of_range);
    EXPECT_THROW(sample(image, 0.5, 0, false), std::out_of_range);
}

TEST(AccumulationRows, InlineLuminanceAndFloatThresholdAgreeWithTheirDefinitions) {
    const kelvra::Pixel pixels[] = {{0.1f, 0.2f, 0.3f, 1}, {3, -1, 0.5f, 1}, {1e30f, 1e30f, 1e30f, 1},
                                    {-0.0f, 0, 0, 0},      {7e-8f, 1, 2, 1}, {0.35f, 0.35f, 0.35f, 1}};
    for (const kelvra::Pixel& p : pixels) {
        const float a = temporal::lumOf(p), b = temporal::luminance(p);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
    // y > floatBelow(tau) exactly when y > tau in double.
    for (double tau : {0.0, 0.35, 0.1, 1.0 / 3.0, 8.0, static_cast<double>(0.35f), 0.35 + 1e-12, 1e-40, 3e38}) {
        // The threshold is the largest float not above tau. 0.35f lies just under 0.35 and is its
        // own threshold, while 0.1f lies just over 0.1, so the threshold there is the float before
        // it.
        const float f = temporal::floatBelow(tau);
        float y = f;
        // Three floats down, then seven checks upwards, cover the threshold and three floats on
        // either side, where a rounding slip would show.
        for (int i = 0; i < 3; ++i) y = std::nextafter(y, -1.0f);
        for (int i = 0; i < 7; ++i, y = std::nextafter(y, 2.0f * y + 1.0f))
            EXPECT_EQ(y > f, static_cast<double>(y) > tau) << tau << " " << y;
    }
}

// A direct caller's source may hold more pixels than its size: the result
// is still a copy of all of them where nothing changes.
TEST(AccumulationRows, ExtraSourcePixelsAreKept) {
    // 480 pixels belong to the 24 x 20 frame; the one pushed next is number 481 and has no
    // coordinates.
    testing::Shot shot = testing::footageShot(24, 20);
    shot.source.pixels.push_back(kelvra::Pixel{9, 8, 7, 0.5f});
    for (Product p : {Lingora, Horavel}) {
        for (double algorithm : {0.0, 1.0}) {
            const Image out = testing::renderShot(p, shot, testing::settingsOf(p, algorithm));
            ASSERT_EQ(out.pixels.size(), shot.source.pixels.size());
            EXPECT_TRUE(testing::samePixel(out.pixels.back(), shot.source.pixels.back()));
        }
    }
}

// The pipeline hands the family its render view: the owned history arrives.
TEST(AccumulationPipeline, RendersThroughTheEngineWithTheRequestsOwnHistory) {
    const testing::Shot shot = testing::footageShot();
    for (Product p : {Lingora, Horavel}) {
        for (double algorithm : {0.0, 1.0}) {
            Request request;
            request.source = &shot.source;
            request.time = shot.time;
            request.frameRate = shot.frameRate;
            request.history = shot.history;
            const Settings s = testing::settingsOf(p, algorithm);
            const Image direct = testing::renderShot(p, shot, s);
            // Without this, two paths that both handed back the source untouched would agree and
            // pass.
            EXPECT_FALSE(testing::samePixels(direct, shot.source));
            EXPECT_TRUE(testing::samePixels(render(p, request, s), direct)) << p << " " << algorithm;
        }
    }
}

}  // namespace
}  // namespace orvanta
