/*
 * Checks the basic data types: the size limit of images, pixel storage that may leave new elements
 * unwritten, the rounding and fallback of settings, and the defaults and views of a request. Where
 * a fill contains NaN or negative zero, pixels are compared by their bits, because ordinary
 * equality fails on the first and cannot see the second. The request tests follow a view back to
 * its owner: history and status are reached through pointers, so the owner has to outlive the
 * view.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/types.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

TEST(Image, MakesExactlyTheLimit) {
    // 4096 x 4096 is 16777216 pixels, the limit itself, so the limit is inclusive. The check of
    // the last pixel below shows that the fill reaches the end of the storage.
    Image img(4096, 4096, kelvra::Pixel{1, 2, 3, 4});
    EXPECT_EQ(img.width, 4096);
    EXPECT_EQ(img.height, 4096);
    ASSERT_EQ(img.pixels.size(), 16777216u);
    EXPECT_EQ(img.pixels.back().b, 3.0f);
}

TEST(Image, RefusesBadSizesWithTheLimitMessage) {
    struct Case { int w, h; };
    // 4097 x 4096 gives 16781312 pixels, 4096 too many. 65536 x 65536 is 2^32, which becomes 0
    // when cut to 32 bits, and the two negative sides multiply to the same positive number, so
    // neither a 32-bit product nor a test of the product alone would refuse them.
    for (Case c : {Case{4097, 4096}, Case{0, 10}, Case{10, -1}, Case{65536, 65536},
                   Case{-65536, -65536}, Case{1, 16777217}}) {
        try {
            Image img(c.w, c.h, kelvra::Pixel{});
            FAIL() << c.w << "x" << c.h << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Image dimensions exceed the 16M-pixel orvanta limit");
        }
    }
}

TEST(Image, UnfilledImageRefusesTheSameSizes) {
    struct Case { int w, h; };
    for (Case c : {Case{4097, 4096}, Case{0, 10}, Case{10, -1}, Case{65536, 65536},
                   Case{-65536, -65536}, Case{1, 16777217}}) {
        try {
            const Image img = unfilledImage(c.w, c.h);
            FAIL() << c.w << "x" << c.h << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Image dimensions exceed the 16M-pixel orvanta limit");
        }
    }
    // A side far above 4096 is accepted as long as the product stays within the limit.
    const Image largest = unfilledImage(1, 16777216);
    EXPECT_EQ(largest.width, 1);
    EXPECT_EQ(largest.height, 16777216);
    EXPECT_EQ(largest.pixels.size(), 16777216u);
}

// Written pixel by pixel, an unfilled image is the filled one, bit for bit
// (negative zero and a NaN payload included).
TEST(Image, UnfilledImageFullyWrittenEqualsTheFilledOne) {
    // 1e-40f is below the smallest normal float, so a path that flushes such values to zero would
    // show up in the bit comparison.
    const kelvra::Pixel fill{-0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-40f, 0.5f};
    for (auto size : {std::pair<int, int>{1, 1}, {7, 3}, {3000, 5}}) {
        const Image filled(size.first, size.second, fill);
        Image written = unfilledImage(size.first, size.second);
        ASSERT_EQ(written.pixels.size(), filled.pixels.size());
        for (kelvra::Pixel& p : written.pixels) p = fill;
        EXPECT_TRUE(testing::samePixels(written, filled)) << size.first << "x" << size.second;
    }
}

// The storage copies, grows and shrinks like a vector; only the pixels a
// resize adds are left unwritten, and the kept ones keep their bits.
TEST(Image, StorageKeepsItsPixelsThroughCopiesAndGrowth) {
    PixelStorage pixels(5, kelvra::Pixel{1.0f, 2.0f, 3.0f, 4.0f});
    pixels[2] = kelvra::Pixel{-0.0f, 5.0f, 6.0f, 7.0f};
    const PixelStorage copy = pixels;
    pixels.resize(100000);
    // Stops at the first five pixels, because the resize leaves the other 99995 unwritten.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(testing::samePixel(pixels[i], copy[i])) << i;
    pixels.resize(3);
    pixels.shrink_to_fit();
    ASSERT_EQ(pixels.size(), 3u);
    EXPECT_TRUE(testing::samePixel(pixels[2], copy[2]));
    pixels.push_back(copy[4]);
    EXPECT_TRUE(testing::samePixel(pixels[3], copy[4]));

    Image image(2, 2, kelvra::Pixel{0.25f, 0.5f, 0.75f, 1.0f});
    const Image copied = image;
    const Image moved = std::move(image);
    EXPECT_TRUE(testing::samePixels(copied, moved));
}

// Element types that own memory are still made and destroyed properly
// (the address sanitizer's leak check watches this one).
TEST(Image, DefaultInitAllocatorConstructsAndDestroysOwningTypes) {
    std::vector<std::string, DefaultInitAllocator<std::string>> names(3);
    for (const std::string& n : names) EXPECT_TRUE(n.empty());
    // Strings of 200 and 100 characters are too long for the usual in-object buffer, so they own
    // heap memory; a skipped constructor or destructor would corrupt or leak it.
    names[1] = std::string(200, 'x');
    names.resize(1000, std::string(100, 'y'));
    const auto copy = names;
    EXPECT_EQ(copy[1], std::string(200, 'x'));
    EXPECT_EQ(copy[999], std::string(100, 'y'));
    names.resize(2);
    EXPECT_EQ(names.size(), 2u);
    // Value-initialised elements are zero even with this allocator.
    std::vector<int, DefaultInitAllocator<int>> zeros(4, 0);
    for (int z : zeros) EXPECT_EQ(z, 0);
    EXPECT_TRUE(DefaultInitAllocator<int>{} == DefaultInitAllocator<std::string>{});
}

TEST(Settings, IntegerRoundsHalvesAwayFromZero) {
    Settings s;
    // The values separate this rule from its neighbours: rounding halves to even would give 2 and
    // -2, and floor(x + 0.5) would give -2 for -2.5 and 0 for -0.5.
    s.values = {{"a", 2.5}, {"b", -2.5}, {"c", 1.4999}, {"d", -0.5}};
    EXPECT_EQ(s.integer("a", 0), 3);
    EXPECT_EQ(s.integer("b", 0), -3);
    EXPECT_EQ(s.integer("c", 0), 1);
    EXPECT_EQ(s.integer("d", 0), -1);
    EXPECT_EQ(s.integer("absent", 7), 7);
    EXPECT_EQ(s.integer("absent", -7), -7);
}

TEST(Settings, GetReturnsStoredValueOrFallback) {
    Settings s;
    s.values["nan"] = std::numeric_limits<double>::quiet_NaN();
    // A stored NaN is returned as it is, not replaced by the fallback; isnan is needed because NaN
    // never equals itself.
    EXPECT_TRUE(std::isnan(s.get("nan", 1.0)));
    EXPECT_EQ(s.get("absent", 0.25), 0.25);
}

TEST(Request, StartsFromTheDocumentedValues) {
    Request r;
    EXPECT_EQ(r.source, nullptr);
    EXPECT_EQ(r.mask, nullptr);
    EXPECT_EQ(r.normals, nullptr);
    EXPECT_TRUE(r.history.empty());
    EXPECT_EQ(r.frameRate, 24.0);
    EXPECT_EQ(r.renderScaleX, 1.0);
    EXPECT_EQ(r.renderScaleY, 1.0);
    EXPECT_EQ(r.pixelAspect, 1.0);
    EXPECT_FALSE(r.cancel);
    EXPECT_EQ(r.backend, 0);
    EXPECT_EQ(r.status, nullptr);
    EXPECT_EQ(r.reserved, 0);
    EXPECT_EQ(r.historyView, nullptr);
}

TEST(Request, RenderViewReadsTheOwnersHistory) {
    Image src(2, 2, kelvra::Pixel{});
    RenderStatus status;
    Request r;
    r.source = &src;
    r.time = 12;
    r.frameRate = 25;
    r.backend = 2;
    r.reserved = 5;
    r.status = &status;
    int calls = 0;
    r.cancel = [&calls] { ++calls; return false; };
    r.history.push_back(TimedImage{11, Image(1, 1, kelvra::Pixel{})});

    Request view = r.renderView();
    EXPECT_TRUE(view.history.empty());
    EXPECT_EQ(view.historyView, &r.history);
    EXPECT_EQ(&view.historyFrames(), &r.history);
    EXPECT_EQ(view.source, &src);
    EXPECT_EQ(view.time, 12);
    EXPECT_EQ(view.frameRate, 25);
    EXPECT_EQ(view.backend, 2);
    EXPECT_EQ(view.reserved, 5);
    ASSERT_TRUE(view.cancel);
    view.cancel();
    EXPECT_EQ(calls, 1);

    // The first view's own history is empty, so a view of it must pass on the pointer it holds
    // instead of taking the address of its own list.
    Request viewOfView = view.renderView();
    EXPECT_EQ(viewOfView.historyView, &r.history);
    EXPECT_TRUE(viewOfView.history.empty());

    view.status->notice = "through the view";
    EXPECT_EQ(status.notice, "through the view");
}

TEST(Request, PollThrowsCancelledOnlyWhenAsked) {
    std::function<bool()> none;
    // An empty callback means no cancellation; calling it would throw std::bad_function_call.
    EXPECT_NO_THROW(poll(none));
    EXPECT_NO_THROW(poll([] { return false; }));
    EXPECT_THROW(poll([] { return true; }), Cancelled);
}

}  // namespace
}  // namespace orvanta
