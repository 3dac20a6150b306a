#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "orvanta/types.hpp"

namespace orvanta {
namespace {

TEST(Image, MakesExactlyTheLimit) {
    Image img(4096, 4096, kelvra::Pixel{1, 2, 3, 4});
    EXPECT_EQ(img.width, 4096);
    EXPECT_EQ(img.height, 4096);
    ASSERT_EQ(img.pixels.size(), 16777216u);
    EXPECT_EQ(img.pixels.back().b, 3.0f);
}

TEST(Image, RefusesBadSizesWithTheLimitMessage) {
    struct Case { int w, h; };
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

TEST(Settings, IntegerRoundsHalvesAwayFromZero) {
    Settings s;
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

    Request viewOfView = view.renderView();
    EXPECT_EQ(viewOfView.historyView, &r.history);
    EXPECT_TRUE(viewOfView.history.empty());

    view.status->notice = "through the view";
    EXPECT_EQ(status.notice, "through the view");
}

TEST(Request, PollThrowsCancelledOnlyWhenAsked) {
    std::function<bool()> none;
    EXPECT_NO_THROW(poll(none));
    EXPECT_NO_THROW(poll([] { return false; }));
    EXPECT_THROW(poll([] { return true; }), Cancelled);
}

}  // namespace
}  // namespace orvanta
