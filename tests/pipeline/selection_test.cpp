/*
 * Checks how a pixel's weight between 0 and 1 is built from a shape, an optional mask image and
 * the complement of an optional protection image. A typical case makes a Request over a constant
 * source, constructs a Selection from it with a few settings, and compares at(x, y) with a weight
 * worked out by hand. Later cases hold the free functions regionMask and selection to the same
 * answers as the Selection object. A Selection keeps the addresses of the request's images, so
 * those images have to outlive every lookup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/selection.hpp"
#include "pipeline_fixture.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;
using testing::requestOf;
using testing::settingsOf;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float smooth(float t) {
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return t * t * (3.0f - 2.0f * t);
}

// With default settings the shape covers the whole frame, and without mask or protection nothing
// else lowers the weight. The comparison is exact because no ramp is involved.
TEST(Selection, FullFrameIsOneEverywhereOrZeroWhenInverted) {
    const Image source(7, 5, Pixel{0.2f, 0.3f, 0.4f, 1.0f});
    const Request request = requestOf(source);
    const Selection plain(request, Settings{}, true);
    const Selection inverted(request, settingsOf({{"mask_invert", 1}}), true);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            EXPECT_EQ(plain.at(x, y), 1.0f);
            EXPECT_EQ(inverted.at(x, y), 0.0f);
        }
    }
}

// The members are read directly, so this test pins the stored form of the settings: sizes as
// half-axes, the rotation as a cosine and sine, the mode and channel as rounded integers.
TEST(Selection, ConstructorReadsDefaultsAndFloors) {
    const Image source(10, 10, Pixel{});
    const Request request = requestOf(source);
    const Selection d(request, Settings{}, true);
    EXPECT_EQ(d.width, 10);
    EXPECT_EQ(d.height, 10);
    EXPECT_EQ(d.mode, 0);
    EXPECT_EQ(d.channel, 0);
    EXPECT_EQ(d.centerX, 0.5);
    EXPECT_EQ(d.centerY, 0.5);
    EXPECT_EQ(d.cosAngle, 1.0);
    EXPECT_EQ(d.sinAngle, 0.0);
    EXPECT_EQ(d.halfWidth, 0.3);
    EXPECT_EQ(d.halfHeight, 0.4);
    EXPECT_EQ(d.aspect, 1.0);
    EXPECT_EQ(d.feather, 0.25f);
    EXPECT_FALSE(d.invert);

    // Each value sits on an edge of the parsing. Zero and negative sizes both end at the half-axis
    // floor of 0.0005, a zero feather becomes 0.001, and the halves round up: mode 1.5 becomes 2
    // and channel 0.5 becomes 1.
    const Selection floored(
        request, settingsOf({{"mask_width", 0.0}, {"mask_height", -2.0}, {"mask_feather", 0.0}, {"mask_invert", 0.5},
                             {"mask_mode", 1.5}, {"mask_channel", 0.5}, {"mask_rotation", 90.0}}),
        true);
    EXPECT_EQ(floored.halfWidth, 0.0005);
    EXPECT_EQ(floored.halfHeight, 0.0005);
    EXPECT_EQ(floored.feather, 0.001f);
    EXPECT_TRUE(floored.invert);  // 0.5 rounds away from zero
    EXPECT_EQ(floored.mode, 2);
    EXPECT_EQ(floored.channel, 1);
    // The expected value uses the same conversion in the same order, since the comparison is
    // exact. The cosine of 90 degrees computed this way is a tiny non-zero number, so comparing
    // with 0.0 would fail.
    EXPECT_EQ(floored.cosAngle, std::cos(90.0 * 3.141592653589793 / 180.0));
    EXPECT_EQ(floored.sinAngle, std::sin(90.0 * 3.141592653589793 / 180.0));
}

TEST(Selection, DefaultEllipseIsOneInsideAndZeroBeyondTheFeather) {
    // An odd size puts a pixel centre exactly on the ellipse centre: (200 + 0.5) / 401 = 0.5.
    const int n = 401;
    const Image source(n, n, Pixel{});
    const Selection sel(requestOf(source), settingsOf({{"mask_mode", 1}}), true);
    EXPECT_EQ(sel.at(n / 2, n / 2), 1.0f);
    // Along the middle row and column the normalised radius is |offset| / half-axis.
    for (int axis = 0; axis < 2; ++axis) {
        float previous = 1.0f;
        for (int i = n / 2; i < n; ++i) {
            const double offset = (i + 0.5) / n - 0.5;
            // The default feather of 0.25 spreads the edge over radii 0.75 to 1.25. Along the row
            // the last pixel has offset 0.49875 and radius 1.66, well past the ramp; along the
            // column the same offset gives only 1.247, so the frame ends just before the zero
            // zone.
            const double radius = offset / (axis == 0 ? 0.3 : 0.4);
            const float w = axis == 0 ? sel.at(i, n / 2) : sel.at(n / 2, i);
            if (radius <= 0.75) {
                EXPECT_EQ(w, 1.0f) << i;
            } else if (radius >= 1.25) {
                EXPECT_EQ(w, 0.0f) << i;
            } else {
                EXPECT_NEAR(w, 1.0f - smooth(static_cast<float>((radius - 0.75) / 0.5)), 1e-5) << i;
            }
            // The weight may stay level or fall but never rise on the way out, which catches a
            // kink that the tolerance above would let through.
            EXPECT_LE(w, previous);
            previous = w;
        }
    }
}

// The feather floor leaves a ramp only from radius 0.999 to 1.001. Pixel centres on this row are
// 1/60 of a radius apart, and the nearest to the edge lie at 59.5/60 = 0.992 and 60.5/60 = 1.008,
// so every one falls clearly on one side.
TEST(Selection, ZeroFeatherGivesANearlyHardEdge) {
    const int n = 200;
    const Image source(n, n, Pixel{});
    const Selection sel(requestOf(source), settingsOf({{"mask_mode", 1}, {"mask_feather", 0.0}}), true);
    EXPECT_EQ(sel.feather, 0.001f);
    for (int x = 0; x < n; ++x) {
        const double radius = std::fabs((x + 0.5) / n - 0.5) / 0.3;
        const float w = sel.at(x, n / 2);
        // A ramp of zero width would divide zero by zero or overflow; the floor exists to keep the
        // weight finite, and the assertion stops at the first pixel where it is not.
        ASSERT_TRUE(std::isfinite(w));
        if (radius < 0.999) {
            EXPECT_EQ(w, 1.0f) << x;
        }
        if (radius > 1.001) {
            EXPECT_EQ(w, 0.0f) << x;
        }
    }
}

TEST(Selection, DirectionalGradientFallsAcrossTheRotatedAxis) {
    const int w = 101;
    const Image source(w, 3, Pixel{});
    const Request request = requestOf(source);
    const Selection sel(request, settingsOf({{"mask_mode", 2}}), true);
    // The centre column lies exactly on the axis: the middle of the ramp.
    EXPECT_EQ(sel.at(50, 1), 0.5f);
    float previous = 1.0f;
    for (int x = 0; x < w; ++x) {
        // The ramp spans 0.075 on either side of the centre, which equals the default feather 0.25
        // times the default half-width 0.3. Offsets are (x - 50) / 101, so columns up to 42 are
        // fully selected, columns from 58 on are not, and 43 to 57 form the ramp.
        const double u = (x + 0.5) / w - 0.5;
        const float g = sel.at(x, 1);
        if (u <= -0.075) {
            EXPECT_EQ(g, 1.0f) << x;
        }
        if (u >= 0.075) {
            EXPECT_EQ(g, 0.0f) << x;
        }
        EXPECT_LE(g, previous);
        previous = g;
    }
    // Turned half way round, the negative side is on the right.
    const Selection turned(request, settingsOf({{"mask_mode", 2}, {"mask_rotation", 180}}), true);
    // A half turn mirrors the row, so column x is compared with column 100 - x. The tolerance
    // absorbs the sine of 180 degrees, which is not exactly zero in floating point.
    for (int x = 0; x < w; ++x) EXPECT_NEAR(turned.at(x, 1), sel.at(w - 1 - x, 1), 1e-6) << x;
}

TEST(Selection, GradientAtAQuarterTurnDependsOnTheRowOnly) {
    const Image source(9, 101, Pixel{});
    const Selection sel(requestOf(source), settingsOf({{"mask_mode", 2}, {"mask_rotation", 90}}), true);
    for (int y = 0; y < 101; ++y) {
        // Column 0 serves as the reference for its row. The cosine of 90 degrees is only nearly
        // zero, so a trace of x may remain and the match is not exact.
        for (int x = 0; x < 9; ++x) EXPECT_NEAR(sel.at(x, y), sel.at(0, y), 1e-6);
    }
    EXPECT_EQ(sel.at(4, 0), 1.0f);
    EXPECT_EQ(sel.at(4, 100), 0.0f);
}

TEST(Selection, DisplayGeometryTakesTheDisplayedAspect) {
    const Image source(1920, 1080, Pixel{});
    Request request = requestOf(source);
    const Settings display = settingsOf({{"mask_geometry", 1}, {"mask_mode", 1}});
    const Selection plain(request, display, true);
    // Display geometry stretches the horizontal half-axis by the aspect, here 0.3 * 16/9 = 0.533,
    // so that both axes are measured in units of the frame height.
    EXPECT_EQ(plain.aspect, 1920.0 / 1080.0);
    EXPECT_EQ(plain.halfWidth, 0.3 * (1920.0 / 1080.0));

    request.pixelAspect = 2.0;
    request.renderScaleX = 0.5;
    request.renderScaleY = 0.25;
    const Selection scaled(request, display, true);
    // The aspect is width * pixelAspect * renderScaleY over height * renderScaleX. These numbers
    // give 960 / 540, the same 16/9 as above, because the pixel aspect of 2 makes up for the
    // horizontal scale being twice the vertical one.
    EXPECT_EQ(scaled.aspect, (1920 * 2.0 * 0.25) / (1080 * 0.5));

    // Without mask_geometry the same request leaves the aspect at 1, whatever its pixel aspect and
    // render scales.
    const Selection legacy(request, settingsOf({{"mask_mode", 1}}), true);
    EXPECT_EQ(legacy.aspect, 1.0);
    EXPECT_EQ(legacy.halfWidth, 0.3);
}

// Without rotation the aspect multiplies both the horizontal offset and the half-width, so it
// cancels out of their ratio. The aspect here is 64 * 1.3 / (36 * 0.5) = 4.62, far enough from 1
// to expose a factor applied to only one of them.
TEST(Selection, BothGeometriesAgreeWithoutRotation) {
    const Image source(64, 36, Pixel{});
    Request request = requestOf(source);
    request.pixelAspect = 1.3;
    request.renderScaleX = 0.5;
    for (int mode : {1, 2}) {
        const Selection legacy(request, settingsOf({{"mask_mode", mode}, {"mask_x", 0.4}}), true);
        const Selection display(request, settingsOf({{"mask_mode", mode}, {"mask_x", 0.4}, {"mask_geometry", 1}}),
                                true);
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) EXPECT_NEAR(display.at(x, y), legacy.at(x, y), 1e-5) << mode;
        }
    }
}

TEST(Selection, DisplayGeometryTurnsTheEllipseAsSeenOnScreen) {
    // 300 x 100 pixels, ellipse 0.2 of the width by 0.8 of the height:
    // semi-axes of 30 pixels across and 40 pixels up, nearly hard-edged.
    const Image source(300, 100, Pixel{});
    const Request request = requestOf(source);
    auto make = [&](double rotation, int geometry) {
        return Selection(request,
                         settingsOf({{"mask_mode", 1}, {"mask_width", 0.2}, {"mask_height", 0.8},
                                     {"mask_feather", 0.001}, {"mask_rotation", rotation}, {"mask_geometry", geometry}}),
                         true);
    };
    const Selection upright = make(0, 1);
    const Selection turned = make(90, 1);
    const Selection legacyTurned = make(90, 0);
    // Pixel centres 34.5 pixels right of and above the centre (150, 50).
    EXPECT_EQ(upright.at(184, 49), 0.0f);
    // The upright ellipse reaches 30 pixels across and 40 up, so 34.5 pixels is radius 1.15
    // sideways but 0.86 vertically. After a quarter turn the two answers swap.
    EXPECT_EQ(upright.at(149, 84), 1.0f);
    EXPECT_EQ(turned.at(184, 49), 1.0f);
    EXPECT_EQ(turned.at(149, 84), 0.0f);
    // Legacy turns in normalised units: 120 pixels across, 10 up.
    EXPECT_EQ(legacyTurned.at(249, 49), 1.0f);
    // The point 99.5 pixels to the right is inside the legacy shape, at 99.5 / 120 = 0.83, but far
    // outside the 40 pixels that display geometry allows. The next check is 14.5 pixels up, past
    // the 10 that legacy allows.
    EXPECT_EQ(turned.at(249, 49), 0.0f);
    EXPECT_EQ(legacyTurned.at(149, 64), 0.0f);
}

TEST(Selection, InvertComplementsTheShape) {
    const Image source(40, 30, Pixel{});
    const Request request = requestOf(source);
    for (int mode : {1, 2}) {
        const Selection sel(request, settingsOf({{"mask_mode", mode}, {"mask_rotation", 30}}), true);
        const Selection inv(request, settingsOf({{"mask_mode", mode}, {"mask_rotation", 30}, {"mask_invert", 1}}),
                            true);
        for (int y = 0; y < 30; ++y) {
            // Equality is exact, so the complement has to be taken from the finished float weight
            // and not from an earlier, wider value.
            for (int x = 0; x < 40; ++x) EXPECT_EQ(inv.at(x, y), 1.0f - sel.at(x, y));
        }
    }
}

TEST(Selection, ChannelsOfASameSizeMask) {
    const Image source(1, 1, Pixel{});
    struct Case {
        Pixel mask;
        int channel;
        float expected;
    };
    // The brackets fix the order of the float additions, since the result is compared exactly. For
    // this pixel the sum is about 0.36015.
    const float luma = (0.2627f * 0.5f + 0.6780f * 0.25f) + 0.0593f * 1.0f;
    // Channel 0 reads alpha, 1 the weighted colour sum and any other red. Colour is used as it
    // stands once alpha is above a small threshold, which the last rows bracket between 1e-9 and
    // 2e-8.
    const Case cases[] = {
        {{0.5f, 0.25f, 1.0f, 0.8f}, 0, 0.8f},
        {{0.5f, 0.25f, 1.0f, 0.8f}, 1, luma},
        {{0.5f, 0.25f, 1.0f, 0.8f}, 2, 0.5f},
        {{0.5f, 0.25f, 1.0f, 0.8f}, 7, 0.5f},     // any other channel reads red
        {{0.5f, 0.25f, 1.0f, 1.5f}, 0, 1.0f},     // clamped
        {{-0.5f, 0.25f, 1.0f, 1.0f}, 2, 0.0f},    // clamped
        {{3.0f, 3.0f, 3.0f, 1.0f}, 1, 1.0f},      // clamped
        {{1.0f, 1.0f, 1.0f, 0.0f}, 2, 0.0f},      // transparent: no colour
        {{1.0f, 1.0f, 1.0f, -2.0f}, 1, 0.0f},     // alpha below 0 counts as 0
        {{1.0f, 1.0f, 1.0f, 1e-9f}, 2, 1e-9f},    // nearly transparent: colour times alpha
        {{1.0f, 1.0f, 1.0f, 2e-8f}, 2, 1.0f},     // above the threshold colour stays
        {{kNaN, 1.0f, 1.0f, 1.0f}, 2, 0.0f},      // NaN counts as 0
        {{1.0f, 1.0f, 1.0f, kNaN}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        const Image mask(1, 1, c.mask);
        Request request = requestOf(source);
        request.mask = &mask;
        const Selection sel(request, settingsOf({{"mask_channel", c.channel}}), true);
        EXPECT_EQ(sel.component(&mask, 0, 0), c.expected) << c.channel << " " << c.mask.r << " " << c.mask.a;
        EXPECT_EQ(sel.at(0, 0), c.expected);
        // An absent image counts as a weight of 1.
        EXPECT_EQ(sel.component(nullptr, 0, 0), 1.0f);
    }
}

// The weight is mask * (1 - protection): 0.5 * 0.75 = 0.375. Passing false as the last constructor
// argument leaves the mask out and keeps 0.75. These values are exact in binary, so no tolerance
// is needed.
TEST(Selection, MaskTimesTheComplementOfProtection) {
    const Image source(3, 2, Pixel{1, 1, 1, 1});
    const Image mask(3, 2, Pixel{1, 1, 1, 0.5f});
    const Image protection(3, 2, Pixel{1, 1, 1, 0.25f});
    const Image blocking(3, 2, Pixel{0, 0, 0, 1});
    Request request = requestOf(source);
    request.mask = &mask;
    request.protection = &protection;
    const Selection both(request, Settings{}, true);
    const Selection protectionOnly(request, Settings{}, false);
    EXPECT_EQ(both.mask, &mask);
    EXPECT_EQ(protectionOnly.mask, nullptr);
    EXPECT_EQ(protectionOnly.protection, &protection);
    // Changing the request now does not affect the selections above, which took their pointers
    // when they were constructed.
    request.protection = &blocking;
    const Selection blocked(request, Settings{}, true);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            EXPECT_EQ(both.at(x, y), 0.375f);
            EXPECT_EQ(protectionOnly.at(x, y), 0.75f);
            EXPECT_EQ(blocked.at(x, y), 0.0f);
        }
    }
}

TEST(Selection, HalfSizeMaskIsSampledWithEdgeClamping) {
    const Image source(4, 2, Pixel{});
    Image mask(2, 1, Pixel{1, 1, 1, 0});
    mask.pixels[1].a = 1.0f;
    Request request = requestOf(source);
    request.mask = &mask;
    const Selection sel(request, Settings{}, true);
    // Source column x falls at (x + 0.5) * 2 / 4 - 0.5 in the mask, which is -0.25, 0.25, 0.75 and
    // 1.25. The outer two are clamped to the edge texels 0 and 1, the inner two interpolate
    // between them.
    const float expected[4] = {0.0f, 0.25f, 0.75f, 1.0f};
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) EXPECT_EQ(sel.at(x, y), expected[x]) << x;
    }
}

TEST(Selection, NaNWeightsBecomeZero) {
    const Image source(4, 4, Pixel{});
    const Image nanMask(4, 4, Pixel{1, 1, 1, kNaN});
    Request request = requestOf(source);
    request.mask = &nanMask;
    EXPECT_EQ(Selection(request, Settings{}, true).at(1, 1), 0.0f);
    request.mask = nullptr;
    request.protection = &nanMask;
    EXPECT_EQ(Selection(request, Settings{}, true).at(1, 1), 1.0f);  // protection of 0
    request.protection = nullptr;
    // A NaN centre makes the shape's distance NaN, a separate route from the NaN texels above, so
    // both images are detached first.
    const Settings nanCentre = settingsOf({{"mask_mode", 1}, {"mask_x", std::nan("")}});
    const float w = Selection(request, nanCentre, true).at(1, 1);
    EXPECT_EQ(w, 0.0f);
    EXPECT_EQ(selection(request, nanCentre, 1, 1), 0.0f);
    request.mask = &nanMask;
    EXPECT_EQ(selection(request, Settings{}, 1, 1), 0.0f);
}

TEST(Selection, RefusesARequestWithoutSource) {
    const Request request;
    // The explicit try block checks the message as well as the type; FAIL reports the case where
    // nothing was thrown.
    try {
        Selection sel(request, Settings{}, true);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid render input");
    }
    EXPECT_THROW(selection(request, Settings{}, 0, 0), std::invalid_argument);
}

TEST(RegionMask, IsTheLegacyShapeAlone) {
    EXPECT_EQ(regionMask(Settings{}, 0.1, 0.9), 1.0f);
    EXPECT_EQ(regionMask(settingsOf({{"mask_invert", 1}}), 0.1, 0.9), 0.0f);
    EXPECT_EQ(regionMask(settingsOf({{"mask_mode", 1}}), 0.5, 0.5), 1.0f);
    EXPECT_EQ(regionMask(settingsOf({{"mask_mode", 1}, {"mask_invert", 1}}), 0.5, 0.5), 0.0f);
    EXPECT_EQ(regionMask(settingsOf({{"mask_mode", 2}}), 0.5, 0.2), 0.5f);
    // This point is at radius 1.3, just beyond the end of the default feather at 1.25.
    EXPECT_EQ(regionMask(settingsOf({{"mask_mode", 1}}), 0.5 + 0.3 * 1.3, 0.5), 0.0f);

    // Display geometry is not regionMask's concern: it matches the legacy Selection.
    const Image source(30, 10, Pixel{});
    const Settings settings =
        settingsOf({{"mask_mode", 1}, {"mask_rotation", 40}, {"mask_geometry", 1}, {"mask_width", 0.3}});
    Settings legacySettings = settings;
    legacySettings.values["mask_geometry"] = 0;
    const Selection legacy(requestOf(source), legacySettings, true);
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 30; ++x) {
            // regionMask takes coordinates normalised to the frame, so each pixel is passed by its
            // centre, (x + 0.5) / width.
            EXPECT_EQ(regionMask(settings, (x + 0.5) / 30, (y + 0.5) / 10), legacy.at(x, y));
        }
    }
}

TEST(SelectionAtOnePixel, DisplayGeometryIsTheSelectionItself) {
    const Image source(20, 12, Pixel{});
    Image mask(20, 12, Pixel{1, 1, 1, 1});
    // Seven alpha levels from 0 to 1 repeat along a row of 20, so neighbouring rows differ and a
    // swapped or shifted index would show.
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i].a = static_cast<float>(i % 7) / 6.0f;
    Request request = requestOf(source);
    request.mask = &mask;
    request.pixelAspect = 1.5;
    const Settings settings = settingsOf({{"mask_mode", 1}, {"mask_geometry", 1}, {"mask_rotation", 25}});
    const Selection sel(request, settings, true);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 20; ++x) EXPECT_EQ(selection(request, settings, x, y), sel.at(x, y));
    }
}

TEST(SelectionAtOnePixel, LegacySamplesBothInputsAndMatchesTheSelection) {
    const Image source(16, 8, Pixel{});
    Image mask(16, 8, Pixel{});
    // Protection has half the source size, so it is interpolated while the mask is read at full
    // size. The two routes are compared within 1e-6 here, not bit for bit as in display geometry.
    Image protection(8, 4, Pixel{});
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) {
        const float v = static_cast<float>(i % 5) / 4.0f;
        mask.pixels[i] = Pixel{v, 1.0f - v, 0.5f, 0.25f + 0.5f * v};
    }
    for (std::size_t i = 0; i < protection.pixels.size(); ++i) {
        const float v = static_cast<float>(i % 3) / 2.0f;
        protection.pixels[i] = Pixel{v, v, v, 1.0f - 0.5f * v};
    }
    Request request = requestOf(source);
    request.mask = &mask;
    request.protection = &protection;
    for (int channel : {0, 1, 2}) {
        const Settings settings = settingsOf({{"mask_mode", 2}, {"mask_rotation", 60}, {"mask_channel", channel}});
        const Selection sel(request, settings, true);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) {
                const float w = selection(request, settings, x, y);
                EXPECT_GE(w, 0.0f);
                EXPECT_LE(w, 1.0f);
                EXPECT_NEAR(w, sel.at(x, y), 1e-6) << channel << " " << x << " " << y;
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
