/*
 * Checks what whole frames look like, using the renderer's own camera, scene and splat code to
 * predict where light should be. Helpers rebuild the star splats of a frame, mark the pixels that
 * none of them reach and pick the brightest star. The tests then compare engine output with the
 * direct renderer, stars with the background, the Milky Way with its expected plane, and unlit
 * pixels with transparent black or the untouched source. The predicted splats match a frame only
 * if both come from the same request and settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"
#include "products/sky/classic.hpp"
#include "products/sky/field.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"
#include "sky_fixture.hpp"

namespace orvanta {
namespace {

using testing::settingsFor;

constexpr double kPi = 3.141592653589793;

// The request keeps a pointer to the source, so the image must outlive it; a temporary image
// passed here would leave the pointer dangling.
Request requestFor(const Image& source, double time = 12.0) {
    Request r;
    r.source = &source;
    r.time = time;
    return r;
}

// The light a viewer sees in a pixel: premultiplied Rec.2020 luminance.
double light(const kelvra::Pixel& p) {
    // The weights add up to 1, so opaque white gives 1 and white at alpha 0.5 gives 0.5. Pixels
    // hold unmultiplied colour, hence the factor p.a.
    return (0.2627 * p.r + 0.678 * p.g + 0.0593 * p.b) * p.a;
}

// Takes a copy because nth_element reorders it. The list must not be empty, and an even count
// yields the upper of the two middle values: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

const kelvra::Pixel& at(const Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * image.width + x];
}

// The image-list splats of a frame, as the renderer makes them.
SkySplats starsOf(const Request& r, const Settings& s) {
    // Each step feeds the next: camera and scene give the grid, all three give the frame values,
    // and those give the splats. Used for algorithms 0 and 1.
    const SkyCamera camera = skyCamera(s, skyAspect(r), r.source->width, r.source->height);
    const SkyScene scene = skyScene(s);
    const SkyFieldGrid grid = skyFieldGrid(r, camera, scene);
    const SkyClassicFrame frame = classicFrame(r, s, camera, scene, grid, r.time / r.frameRate);
    const SkyClassicSplats splats = classicSplats(r, frame, camera, scene);
    // Wings drawn into the field would light pixels outside the image splats' boxes, and
    // darkPixels would then call lit pixels dark.
    EXPECT_TRUE(splats.field.empty());
    return splats.image;
}

// Pixels that no splat box reaches: there is no star light there at all.
std::vector<bool> darkPixels(const SkySplats& splats, int width, int height) {
    std::vector<bool> dark(static_cast<std::size_t>(width) * height, true);
    for (const SkySplat& s : splats) {
        // Written as a negated comparison so that a NaN flux is skipped along with zero and
        // negative ones.
        if (!(s.flux > 0.0)) continue;
        const SkySplatBox box = splatBox(s, width, height);
        if (!box.hit) continue;
        // Both box ends are inclusive: x0 = 3 and x1 = 5 clear three pixels. The writes have no
        // bounds check, so they rely on splatBox clipping to the given size.
        for (int y = box.y0; y <= box.y1; ++y) {
            for (int x = box.x0; x <= box.x1; ++x) dark[static_cast<std::size_t>(y) * width + x] = false;
        }
    }
    return dark;
}

// The brightest star inside the frame.
const SkySplat& brightest(const SkySplats& splats, int width, int height) {
    // The result refers into the caller's list, which must stay alive while it is used.
    const SkySplat* best = nullptr;
    for (const SkySplat& s : splats) {
        // Keeps a margin so that the rounded position is a valid pixel: at width 320, x runs from
        // 1 to 318. Among equal fluxes the first star wins.
        if (s.x < 1 || s.y < 1 || s.x > width - 2 || s.y > height - 2) continue;
        if (best == nullptr || s.flux > best->flux) best = &s;
    }
    EXPECT_NE(best, nullptr);
    return *best;
}

TEST(SkyFrames, EngineResultIsTheRenderersAtFullMix) {
    const Image source(64, 36, kelvra::Pixel{0.1f, 0.2f, 0.3f, 0.5f});
    for (int algorithm : {0, 1, 2}) {
        for (double output : {0.0, 1.0}) {
            const Settings s = settingsFor(algorithm, {{"vespira_output", output}, {"vespira_galaxy", 1.0}});
            const Request r = requestFor(source);
            const Image viaEngine = render(Vespira, r, s);
            Image direct = vespiraRender(Vespira, r.renderView(), s);
            // The engine limits alpha to 0..1 and the direct call does not, so the same limit is
            // applied here before comparing: 1.2 becomes 1 and -0.1 becomes 0.
            for (kelvra::Pixel& p : direct.pixels) p.a = std::max(std::min(p.a, 1.0f), 0.0f);
            // Stops the test on a size mismatch, since memcmp below would otherwise read past the
            // shorter buffer. The byte comparison is stricter than ==, as it tells 0.0 from -0.0.
            ASSERT_EQ(viaEngine.pixels.size(), direct.pixels.size());
            EXPECT_EQ(std::memcmp(viaEngine.pixels.data(), direct.pixels.data(),
                                  direct.pixels.size() * sizeof(kelvra::Pixel)),
                      0)
                << algorithm << " " << output;
        }
    }
}

TEST(SkyFrames, StarsAreBrighterThanTheBackground) {
    const Image source(320, 180, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int algorithm : {0, 1}) {
        for (double output : {0.0, 1.0}) {
            const Settings s = settingsFor(algorithm, {{"vespira_output", output}});
            const Request r = requestFor(source);
            const Image frame = render(Vespira, r, s);
            std::vector<double> lights;
            for (const kelvra::Pixel& p : frame.pixels) lights.push_back(light(p));
            // The median stands for the sky between the stars as long as they cover less than half
            // of the frame; a mean would be pulled up by them.
            const double background = median(lights);
            EXPECT_GT(background, 0.0) << "the Milky Way and the faint stars light the sky";
            const SkySplats stars = starsOf(r, s);
            const SkySplat& star = brightest(stars, 320, 180);
            const kelvra::Pixel& p = at(frame, static_cast<int>(std::lround(star.x)), static_cast<int>(std::lround(star.y)));
            EXPECT_GT(light(p), 20.0 * background) << algorithm << " " << output;
            if (output == 1.0) {
                EXPECT_GT(p.a, 0.0f);
                EXPECT_LE(p.a, 1.0f);
            } else {
                // The composite lies over an opaque source, so its alpha stays exactly 1, while
                // the layer's alpha depends on its light.
                EXPECT_EQ(p.a, 1.0f);
            }
        }
    }
}

TEST(SkyFrames, MilkyWayLiesWhereTheCameraAndRotationPutIt) {
    struct Case {
        double rotation, yaw, pitch, roll;
    };
    const Case cases[] = {
        {-34.0, 0.0, 0.0, 0.0},
        {56.0, 0.0, 0.0, 0.0},
        {90.0, 0.0, 10.0, 0.0},
        {0.0, 30.0, 20.0, 40.0},
        {-120.0, 150.0, -15.0, -20.0},
    };
    const int w = 192;
    const int h = 108;
    const Image source(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int algorithm : {0, 1, 2}) {
        for (const Case& c : cases) {
            // Density 0 removes the stars, and the layer over a transparent source leaves the
            // Milky Way as the light to measure.
            const Settings s = settingsFor(algorithm, {{"vespira_output", 1.0},
                                                       {"vespira_density", 0.0},
                                                       {"vespira_milky_rotation", c.rotation},
                                                       {"vespira_yaw", c.yaw},
                                                       {"vespira_pitch", c.pitch},
                                                       {"vespira_roll", c.roll}});
            const Request r = requestFor(source);
            const Image frame = render(Vespira, r, s);
            const SkyCamera camera = skyCamera(s, skyAspect(r), w, h);
            const double rho = c.rotation * kPi / 180.0;
            // The normal of the Milky Way's plane, turned about the z axis: rotation 0 gives (1,
            // 0, 0) and 90 gives (0, 1, 0).
            const SkyVec pole{std::cos(rho), std::sin(rho), 0.0};
            const double width = 8.0 * kPi / 180.0;
            double inBand = 0.0, outside = 0.0;
            int nIn = 0, nOut = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // Half a pixel is added to look through the pixel's centre. The direction must
                    // have unit length for its dot product with the pole to be the sine of the
                    // latitude.
                    const SkyVec d = skyNormalised(skyProject(camera, x + 0.5, y + 0.5));
                    const double b = std::fabs(std::asin(skyDot(d, pole)));
                    // With a width of 8 degrees, pixels within 4 degrees of the plane count as
                    // band and those beyond 24 as outside. The ones between belong to neither,
                    // which keeps the soft edge out of both means.
                    if (b < 0.5 * width) {
                        inBand += light(at(frame, x, y));
                        ++nIn;
                    } else if (b > 3.0 * width) {
                        outside += light(at(frame, x, y));
                        ++nOut;
                    }
                }
            }
            // Enough pixels on both sides make the means below meaningful and keep their divisors
            // from being zero.
            ASSERT_GT(nIn, 100) << c.rotation;
            ASSERT_GT(nOut, 100) << c.rotation;
            // The bulge reaches well beyond the band: a factor of 5, not more.
            EXPECT_GT(inBand / nIn, 5.0 * (outside / nOut))
                << algorithm << " rotation " << c.rotation << " yaw " << c.yaw;
        }
    }
}

TEST(SkyFrames, SkyLayerIsTransparentWhereThereIsNoLight) {
    const int w = 256;
    const int h = 144;
    const Image source(w, h, kelvra::Pixel{0.4f, 0.4f, 0.4f, 1.0f});
    for (int algorithm : {0, 1}) {
        // Looking away from the band, where the stars are sparse.
        const Settings s = settingsFor(algorithm, {{"vespira_output", 1.0}, {"vespira_milky_way", 0.0}, {"vespira_yaw", 90.0}, {"vespira_density", 0.05}});
        const Request r = requestFor(source);
        const Image frame = render(Vespira, r, s);
        const SkySplats stars = starsOf(r, s);
        const std::vector<bool> dark = darkPixels(stars, w, h);
        std::size_t darkCount = 0;
        for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
            const kelvra::Pixel& p = frame.pixels[i];
            if (dark[i]) {
                ++darkCount;
                ASSERT_EQ(p.r, 0.0f) << i;
                ASSERT_EQ(p.g, 0.0f) << i;
                ASSERT_EQ(p.b, 0.0f) << i;
                ASSERT_EQ(p.a, 0.0f) << i;
            }
            // Transparent means unlit, in every pixel.
            if (p.a == 0.0f) {
                ASSERT_TRUE(p.r == 0.0f && p.g == 0.0f && p.b == 0.0f) << i;
            }
        }
        // Makes sure the exact checks above covered many pixels: more than 18432 of the 36864.
        EXPECT_GT(darkCount, frame.pixels.size() / 2) << algorithm;
        const SkySplat& star = brightest(stars, w, h);
        // A wholly blank layer would pass the checks for zeros, so the brightest star must leave
        // some alpha.
        EXPECT_GT(at(frame, static_cast<int>(std::lround(star.x)), static_cast<int>(std::lround(star.y))).a, 0.0f);
    }
}

TEST(SkyFrames, CompositeLeavesTransparentSourceUnlitWhereTheSkyIsBlack) {
    const int w = 256;
    const int h = 144;
    // Left half transparent (with a colour that must not show), right half opaque.
    Image source(w, h, kelvra::Pixel{0.2f, 0.3f, 0.4f, 1.0f});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w / 2; ++x) source.pixels[static_cast<std::size_t>(y) * w + x] = {0.9f, 0.1f, 0.5f, 0.0f};
    }
    for (int algorithm : {0, 1}) {
        const Settings s = settingsFor(algorithm, {{"vespira_milky_way", 0.0}, {"vespira_density", 0.3}});
        const Request r = requestFor(source);
        const Image frame = render(Vespira, r, s);
        const SkySplats stars = starsOf(r, s);
        const std::vector<bool> dark = darkPixels(stars, w, h);
        int litLeft = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * w + x;
                const kelvra::Pixel& p = frame.pixels[i];
                const kelvra::Pixel& q = source.pixels[i];
                if (dark[i]) {
                    if (x < w / 2) {
                        ASSERT_TRUE(p.r == 0.0f && p.g == 0.0f && p.b == 0.0f && p.a == 0.0f) << x << " " << y;
                    } else {
                        // Where no star reaches, the opaque half must return the source colour
                        // exactly, not merely closely.
                        ASSERT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b && p.a == 1.0f) << x << " " << y;
                    }
                } else if (x < w / 2 && p.a > 0.0f) {
                    // Starlight gives alpha of its own over the transparent half. The count proves
                    // that stars are drawn there and not masked by the source.
                    ++litLeft;
                }
            }
        }
        EXPECT_GT(litLeft, 0) << algorithm;
    }
}

}  // namespace
}  // namespace orvanta
