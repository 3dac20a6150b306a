/*
 * Checks the classic sky renderer from its star counts up to the finished image, for algorithm 0
 * (physical) and algorithm 1 (photographic). A Shot turns settings into a camera, scene and field
 * grid, and from these a frame of constants; classicStar then gives one star by index,
 * classicStarSplats projects it into splats, and classicSplats gathers the lists for all stars.
 * The render tests run classicCpuRender, which adds the field, a work budget and cancellation.
 * Star populations are checked by their statistics, while splats are held to exact formulas
 * wherever the same arithmetic can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/parallel.hpp"
#include "orvanta/types.hpp"
#include "products/sky/classic.hpp"
#include "products/sky/field.hpp"
#include "products/sky/models.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"
#include "sky_fixture.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using testing::samePixels;
using testing::settingsFor;
using testing::SkyShot;

constexpr kelvra::Pixel kClear{0.0f, 0.0f, 0.0f, 0.0f};
const char* const kBudgetMessage = "Vespira optical footprint exceeds the bounded CPU work budget";

// One classic frame and the field grid the driver would build for it.
struct Shot : SkyShot {
    SkyFieldGrid grid;

    // The grid is computed from the camera and scene, so place() has to come first. Call this
    // again after changing the request, as the pixel aspect test does, or the frame would be built
    // from stale geometry.
    void rebuild() {
        place();
        grid = skyFieldGrid(request, camera, scene);
    }
    SkyClassicFrame frame(double seconds = 0.0) const {
        return classicFrame(request, settings, camera, scene, grid, seconds);
    }
};

// Builds a ready Shot over a constant, opaque source. The image is held by shared_ptr, so it keeps
// its address when the Shot is returned or copied.
Shot shot(int algorithm, int width, int height, const std::map<std::string, double>& overrides = {},
          kelvra::Pixel fill = kelvra::Pixel{0.05f, 0.04f, 0.03f, 1.0f}) {
    Shot s;
    s.source = std::make_shared<Image>(width, height, fill);
    s.settings = settingsFor(algorithm, overrides);
    s.rebuild();
    return s;
}

double length(SkyVec v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

SkyVec cross(SkyVec a, SkyVec b) {
    return SkyVec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The vector must not be zero, since its length is the divisor.
SkyVec unit(SkyVec v) {
    const double l = length(v);
    return SkyVec{v.x / l, v.y / l, v.z / l};
}

SkyVec add(SkyVec a, SkyVec b, SkyVec c) {
    return SkyVec{a.x + b.x + c.x, a.y + b.y + c.y, a.z + b.z + c.z};
}

SkyVec times(double k, SkyVec v) {
    return SkyVec{k * v.x, k * v.y, k * v.z};
}

// A camera of the shot's geometry turned so that direction d lands at the
// pixel-centre position (px, py).
SkyCamera cameraPlacing(const SkyCamera& base, SkyVec d, double px, double py) {
    // Turns the pixel position into a point on the image plane at depth 1. For a width of 200, px
    // = 99.5 gives 0, the middle; sy grows with py, so larger rows lie further along the camera's
    // up vector.
    const double sx = (2.0 * (px + 0.5) / base.width - 1.0) * base.aspect * base.tanHalf;
    const double sy = (2.0 * (py + 0.5) / base.height - 1.0) * base.tanHalf;
    // The ray in camera coordinates, and an orthonormal frame around it.
    const SkyVec c = unit(SkyVec{sx, sy, 1.0});
    // The ray has depth 1 before it is normalised, so it can never be parallel to the y axis and
    // this cross product is never zero.
    const SkyVec c1 = unit(cross(SkyVec{0.0, 1.0, 0.0}, c));
    const SkyVec c2 = cross(c, c1);
    // The same frame around d on the sky.
    const SkyVec e3 = unit(d);
    // The helper vector only has to differ in direction from d; which one is chosen merely spins
    // the camera about the star.
    const SkyVec e1 = unit(cross(SkyVec{0.3, 0.9, 0.1}, e3));
    const SkyVec e2 = cross(e3, e1);
    SkyCamera camera = base;
    // This rotation carries the frame c1, c2, c onto e1, e2, e3. The dot products of the unit
    // direction d with right, up and forward are then c.x, c.y and c.z, so d projects to (sx, sy).
    camera.right = add(times(c1.x, e1), times(c2.x, e2), times(c.x, e3));
    camera.up = add(times(c1.y, e1), times(c2.y, e2), times(c.y, e3));
    camera.forward = add(times(c1.z, e1), times(c2.z, e2), times(c.z, e3));
    return camera;
}

// ------------------------------------------------------------ frame constants

TEST(ClassicCounts, RoundHalvesAwayFromZeroPerPopulation) {
    struct Case {
        bool photographic;
        double density;
        std::uint32_t ordinary;
        std::uint32_t count;
    };
    // The physical sky has 24000 stars per unit of density; the photographic one has 32000
    // ordinary and 180000 band stars. Each population is rounded on its own: at 1/512 that is 63 +
    // 352 = 415, while rounding the sum 414.0625 would give 414. Negative and NaN densities count
    // as none.
    const Case cases[] = {
        {false, 0.8, 19200, 19200},
        {false, 2.0, 48000, 48000},
        {false, 1.0 / 128.0, 188, 188},  // 187.5
        {false, 0.0, 0, 0},
        {false, -1.0, 0, 0},
        {false, std::nan(""), 0, 0},
        {true, 0.8, 25600, 169600},
        {true, 2.0, 64000, 424000},
        {true, 1.0 / 512.0, 63, 415},  // 62.5 and 351.5625
        {true, 1.0 / 128.0, 250, 1656},
        {true, 0.0, 0, 0},
    };
    for (const Case& c : cases) {
        const SkyClassicCounts counts = classicStarCounts(c.photographic, c.density);
        EXPECT_EQ(counts.ordinary, c.ordinary) << c.photographic << " " << c.density;
        EXPECT_EQ(counts.count, c.count) << c.photographic << " " << c.density;
    }
}

TEST(ClassicFrame, DefaultHdFrame) {
    // The star width combines two parts in quadrature: 1.8 / 2.3548 = 0.7644 and 0.6 * 0.3 = 0.18
    // give 0.7853 pixels.
    const double s = std::hypot(1.8 / 2.354820045, 0.6 * 0.3);
    for (int algorithm : {0, 1}) {
        Shot sh = shot(algorithm, 1920, 1080);
        const SkyClassicFrame f = sh.frame(2.5);
        EXPECT_EQ(f.photographic, algorithm == 1);
        EXPECT_EQ(f.width, 1920);
        EXPECT_EQ(f.height, 1080);
        EXPECT_DOUBLE_EQ(f.sigmaY, s);
        EXPECT_NEAR(f.sigmaY, 0.7853, 1e-4);
        EXPECT_DOUBLE_EQ(f.sigmaX, s);
        EXPECT_DOUBLE_EQ(f.area, 1.0);
        EXPECT_EQ(f.halo, 0.14);
        EXPECT_EQ(f.exposureTime, 0.5 / 24.0);
        EXPECT_EQ(f.seconds, 2.5);
        // 384 field rows at most; 0.5 takes half the columns, 0.6 the rows
        // times the display aspect.
        EXPECT_EQ(f.fx, algorithm == 0 ? 0.5 : 683.0 / 1920.0);
        EXPECT_EQ(f.fy, 384.0 / 1080.0);
        EXPECT_EQ(f.warmthFactor, 1.0);
        EXPECT_EQ(f.colourVariation, 0.55);
        EXPECT_EQ(f.twinkle, 0.22);
        EXPECT_EQ(f.twinkleSpeed, 1.0);
        EXPECT_EQ(f.budget, algorithm == 0 ? 120000000u : 2000000000u);
        EXPECT_EQ(f.count, algorithm == 0 ? 19200u : 169600u);
    }
}

TEST(ClassicFrame, ProxyAndPixelAspectKeepTheDisplayFootprint) {
    // A 1920 x 1080 frame of pixel aspect 2, and its half-scale proxy.
    Shot full = shot(1, 1920, 1080);
    full.request.pixelAspect = 2.0;
    // The camera was placed with square pixels, so it has to be rebuilt before the frame is taken.
    full.rebuild();
    Shot proxy = shot(1, 960, 540);
    proxy.request.renderScaleX = 0.5;
    proxy.request.renderScaleY = 0.5;
    proxy.request.pixelAspect = 2.0;
    proxy.rebuild();
    EXPECT_NEAR(proxy.camera.aspect, 2.0 * 960.0 / 540.0, 1e-15);
    EXPECT_NEAR(proxy.camera.aspect, 3.5556, 1e-4);
    EXPECT_EQ(full.camera.aspect, proxy.camera.aspect);

    const SkyClassicFrame f = full.frame();
    const SkyClassicFrame p = proxy.frame();
    // Wide pixels need half as many columns; the proxy half as many again.
    EXPECT_NEAR(f.sigmaX, f.sigmaY * 0.5, 1e-15);
    EXPECT_NEAR(p.sigmaX, p.sigmaY * 0.5, 1e-15);
    EXPECT_NEAR(p.sigmaY, f.sigmaY * 0.5, 1e-15);
    // Half the scale in both directions leaves a quarter of the pixels, and the area factor
    // follows.
    EXPECT_NEAR(p.area, f.area * 0.25, 1e-15);

    // Every star keeps its place on the display.
    SkySplats fi, ff, pi, pf;
    int compared = 0;
    for (std::uint32_t i = 0; i < f.count && compared < 50; ++i) {
        fi.clear();
        pi.clear();
        const bool a = classicStarSplats(f, full.camera, full.scene, i, fi, ff);
        const bool b = classicStarSplats(p, proxy.camera, proxy.scene, i, pi, pf);
        // The culling margin contains a fixed two pixels, which is twice as wide on the display in
        // the proxy. A star near the edge may therefore be kept by only one of the frames and is
        // passed over.
        if (!a || !b) continue;
        ++compared;
        // Positions are relative to pixel centres, so the half pixel is added before scaling:
        // proxy 99.5 becomes 100 * 2 = 200, which is 199.5 in the full frame.
        EXPECT_NEAR((pi[0].x + 0.5) * 2.0, fi[0].x + 0.5, 1e-9);
        EXPECT_NEAR((pi[0].y + 0.5) * 2.0, fi[0].y + 0.5, 1e-9);
        EXPECT_NEAR(pi[0].flux, fi[0].flux * 0.25, 1e-12 * fi[0].flux);
    }
    EXPECT_EQ(compared, 50);
}

// ----------------------------------------------------------------- the stars

TEST(ClassicStars, PhysicalSkyHasOnePopulationOfItsOwnLaws) {
    Shot sh = shot(0, 320, 180, {{"vespira_density", 2.0}});
    const SkyClassicFrame f = sh.frame();
    ASSERT_EQ(f.count, 48000u);
    std::uint32_t plane = 0;
    std::uint32_t brighterThan5 = 0;
    double latitudeSquares = 0.0;
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const SkyClassicStar star = classicStar(f, sh.scene, i);
        ASSERT_FALSE(star.band) << i;
        ASSERT_NEAR(length(star.direction), 1.0, 1e-12) << i;
        ASSERT_GE(star.magnitude, -0.5 - 1e-9) << i;
        ASSERT_LT(star.magnitude, 10.0 + 1e-9) << i;
        if (star.magnitude < 5.0) ++brighterThan5;
        if (star.plane) {
            ++plane;
            // The angle from the galactic plane is the arcsine of the component along the pole.
            // Its mean square is taken about zero, so an offset of the band would also widen the
            // result.
            const double b = std::asin(skyDot(star.direction, sh.scene.pole));
            latitudeSquares += b * b;
        }
    }
    const double n = f.count;
    // 40 % of the stars come from the plane, spread 0.9 band widths.
    EXPECT_NEAR(plane / n, 0.4, 5.0 * std::sqrt(0.24 / n));
    EXPECT_NEAR(std::sqrt(latitudeSquares / plane), 0.9 * sh.scene.milkyWidth, 0.05 * 0.9 * sh.scene.milkyWidth);
    // Counts grow as 10^(0.32 m) from -0.5 to 10.
    const double share = (std::pow(10.0, 0.32 * 5.0) - std::pow(10.0, -0.16)) /
                         (std::pow(10.0, 3.2) - std::pow(10.0, -0.16));
    // The expected share is (39.81 - 0.69) / (1584.89 - 0.69) = 0.0247, or about 1185 of the 48000
    // stars, with roughly 0.0035 of slack.
    EXPECT_NEAR(brighterThan5 / n, share, 5.0 * std::sqrt(share * (1.0 - share) / n));
}

TEST(ClassicStars, PhotographicSkyAddsFaintBandStars) {
    Shot sh = shot(1, 320, 180);
    const SkyClassicFrame f = sh.frame();
    ASSERT_EQ(f.ordinary, 25600u);
    ASSERT_EQ(f.count, 169600u);
    // The extremes start far outside the possible magnitudes, so the first star of each population
    // replaces both.
    struct Tally {
        double stars = 0, plane = 0, latitudeSquares = 0, minMag = 1e9, maxMag = -1e9;
    } ordinary, band;
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const SkyClassicStar star = classicStar(f, sh.scene, i);
        // Ordinary stars come first and band stars follow, so the index alone decides the
        // population. The 169600 stars split into 25600 and 144000.
        ASSERT_EQ(star.band, i >= f.ordinary) << i;
        ASSERT_NEAR(length(star.direction), 1.0, 1e-12) << i;
        Tally& t = star.band ? band : ordinary;
        t.stars += 1;
        t.minMag = std::min(t.minMag, star.magnitude);
        t.maxMag = std::max(t.maxMag, star.magnitude);
        if (star.plane) {
            t.plane += 1;
            const double b = std::asin(skyDot(star.direction, sh.scene.pole));
            t.latitudeSquares += b * b;
        }
    }
    const double w = sh.scene.milkyWidth;
    EXPECT_NEAR(ordinary.plane / ordinary.stars, 0.35, 5.0 * std::sqrt(0.35 * 0.65 / ordinary.stars));
    EXPECT_NEAR(band.plane / band.stars, 0.88, 5.0 * std::sqrt(0.88 * 0.12 / band.stars));
    EXPECT_NEAR(std::sqrt(ordinary.latitudeSquares / ordinary.plane), 1.1 * w, 0.05 * 1.1 * w);
    EXPECT_NEAR(std::sqrt(band.latitudeSquares / band.plane), 0.78 * w, 0.05 * 0.78 * w);
    EXPECT_GE(ordinary.minMag, -0.5 - 1e-9);
    EXPECT_LT(ordinary.maxMag, 9.4 + 1e-9);
    EXPECT_GT(ordinary.maxMag, 9.3);
    EXPECT_GE(band.minMag, 8.0 - 1e-9);
    EXPECT_LT(band.maxMag, 12.5 + 1e-9);
    // These closer bounds show that the band's magnitudes fill their range to both ends and do not
    // merely stay inside it.
    EXPECT_LT(band.minMag, 8.01);
    EXPECT_GT(band.maxMag, 12.49);
}

TEST(ClassicStars, SeedChoosesTheStarsAndRepeats) {
    Shot a = shot(1, 320, 180);
    Shot b = shot(1, 320, 180, {{"vespira_seed", 74}});
    const SkyClassicFrame f = a.frame();
    int moved = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const SkyClassicStar s1 = classicStar(f, a.scene, i);
        const SkyClassicStar again = classicStar(f, a.scene, i);
        EXPECT_EQ(std::memcmp(&s1.direction, &again.direction, sizeof(SkyVec)), 0);
        EXPECT_EQ(s1.magnitude, again.magnitude);
        // Star generation gets the first shot's frame with the second shot's scene, so the
        // difference must come through the scene, which carries the seed.
        const SkyClassicStar s2 = classicStar(f, b.scene, i);
        // A dot product below 0.999 means the star moved by more than about 2.6 degrees. For
        // unrelated uniform directions, a closer pair turns up about once in 2000.
        if (skyDot(s1.direction, s2.direction) < 0.999) ++moved;
    }
    EXPECT_GT(moved, 1900);
}

TEST(ClassicStars, SkyDirectionDoesNotDependOnTheCamera) {
    // Each visible star lands where the camera looks along its fixed
    // direction, whatever the angles and field of view.
    const std::map<std::string, double> cameras[] = {
        {},
        {{"vespira_yaw", 40.0}, {"vespira_pitch", 25.0}, {"vespira_roll", -30.0}},
        {{"vespira_yaw", -120.0}, {"vespira_pitch", -60.0}, {"vespira_fov", 100.0}},
        {{"vespira_yaw", 10.0}, {"vespira_fov", 12.0}, {"vespira_roll", 170.0}},
    };
    for (int algorithm : {0, 1}) {
        std::vector<std::vector<bool>> seen;
        for (const auto& angles : cameras) {
            std::map<std::string, double> o = angles;
            // Without a halo a visible star gives exactly one splat, which the size assertion
            // below relies on.
            o["vespira_halo"] = 0.0;
            o["vespira_density"] = 0.2;
            Shot sh = shot(algorithm, 400, 300, o);
            const SkyClassicFrame f = sh.frame();
            std::vector<bool> visible(f.count, false);
            SkySplats image, field;
            int count = 0;
            for (std::uint32_t i = 0; i < f.count; ++i) {
                image.clear();
                if (!classicStarSplats(f, sh.camera, sh.scene, i, image, field)) continue;
                ASSERT_EQ(image.size(), 1u);
                visible[i] = true;
                ++count;
                // Runs the projection backwards: the splat position plus half a pixel is turned
                // into a view ray, which must match the star's own direction. Yaw, pitch, roll and
                // field of view all have to cancel for that.
                const SkyVec ray = skyNormalised(skyProject(sh.camera, image[0].x + 0.5, image[0].y + 0.5));
                const SkyVec d = classicStar(f, sh.scene, i).direction;
                ASSERT_NEAR(ray.x, d.x, 1e-9) << i;
                ASSERT_NEAR(ray.y, d.y, 1e-9) << i;
                ASSERT_NEAR(ray.z, d.z, 1e-9) << i;
            }
            EXPECT_TRUE(field.empty());
            EXPECT_GT(count, 10);
            seen.push_back(visible);
        }
        // Different cameras see different stars of the same population.
        for (std::size_t c = 1; c < seen.size(); ++c) EXPECT_NE(seen[c], seen[0]);
    }
}

TEST(ClassicStars, MarginKeepsStarsWithinThirtySigmaPlusTwoPixels) {
    Shot sh = shot(0, 200, 100, {{"vespira_halo", 0.0}});
    const SkyClassicFrame f = sh.frame();
    const SkyVec d = classicStar(f, sh.scene, 0).direction;
    // The margin is added outside the frame on each side. The cases step 0.01 pixels to either
    // side of every limit, far more than the rounding error of placing the star.
    const double mx = 30.0 * f.sigmaX + 2.0;
    const double my = 30.0 * f.sigmaY + 2.0;
    struct Case {
        double x, y;
        bool kept;
    };
    const Case cases[] = {
        {100.0, 50.0, true},
        {-mx + 0.01, 50.0, true},
        {-mx - 0.01, 50.0, false},
        {200.0 + mx - 0.01, 50.0, true},
        {200.0 + mx + 0.01, 50.0, false},
        {100.0, -my + 0.01, true},
        {100.0, -my - 0.01, false},
        {100.0, 100.0 + my - 0.01, true},
        {100.0, 100.0 + my + 0.01, false},
    };
    for (const Case& c : cases) {
        // The camera is turned and the star stays the same, so its width and the margin do not
        // change from case to case.
        const SkyCamera camera = cameraPlacing(sh.camera, d, c.x, c.y);
        SkySplats image, field;
        EXPECT_EQ(classicStarSplats(f, camera, sh.scene, 0, image, field), c.kept) << c.x << " " << c.y;
        ASSERT_EQ(image.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_NEAR(image[0].x, c.x, 1e-7);
            EXPECT_NEAR(image[0].y, c.y, 1e-7);
        }
    }
}

TEST(ClassicStars, StarAtRightAnglesToTheViewIsSkipped) {
    Shot sh = shot(1, 200, 100);
    const SkyClassicFrame f = sh.frame();
    const SkyVec d = classicStar(f, sh.scene, 0).direction;
    SkyCamera camera = sh.camera;
    // forward at exactly 90 degrees from the star, right and up completing it.
    camera.forward = unit(cross(d, SkyVec{0.0, 0.0, 1.0}));
    camera.up = d;
    // Right is up cross forward, the same handedness as x = y cross z, so the camera stays a
    // proper rotation.
    camera.right = cross(camera.up, camera.forward);
    SkySplats image, field;
    EXPECT_FALSE(classicStarSplats(f, camera, sh.scene, 0, image, field));
    EXPECT_TRUE(image.empty());
    EXPECT_TRUE(field.empty());
}

TEST(ClassicSplats, HaloZeroGivesOneSplatPerVisibleStarWithItsWholeFlux) {
    for (int algorithm : {0, 1}) {
        Shot plain = shot(algorithm, 480, 270, {{"vespira_halo", 0.0}});
        Shot haloed = shot(algorithm, 480, 270, {{"vespira_halo", 0.3}});
        const SkyClassicSplats one = classicSplats(plain.request, plain.frame(1.0), plain.camera, plain.scene);
        const SkyClassicSplats three = classicSplats(haloed.request, haloed.frame(1.0), haloed.camera, haloed.scene);
        ASSERT_GT(one.image.size(), 100u) << algorithm;
        EXPECT_TRUE(one.field.empty());
        // At this size every wing is narrow: each visible star gives its core
        // and both wings, in that order, in the image list.
        ASSERT_TRUE(three.field.empty());
        // The halo does not change which stars are visible, so star i of the plain list owns
        // entries 3i to 3i + 2 of the haloed one.
        ASSERT_EQ(three.image.size(), 3 * one.image.size());
        for (std::size_t i = 0; i < one.image.size(); ++i) {
            const SkySplat& s = one.image[i];
            const SkySplat& core = three.image[3 * i];
            const SkySplat& inner = three.image[3 * i + 1];
            const SkySplat& outer = three.image[3 * i + 2];
            ASSERT_EQ(core.x, s.x);
            ASSERT_EQ(core.y, s.y);
            EXPECT_EQ(core.sigmaX, s.sigmaX);
            EXPECT_EQ(inner.sigmaX, 2.6 * s.sigmaX);
            EXPECT_EQ(outer.sigmaY, 5.5 * s.sigmaY);
            // A halo of h leaves 1 - h in the core and splits h into 85 % and 15 % for the two
            // wings. With 0.3 that is 0.7, 0.255 and 0.045, which add up to the whole flux. The
            // factors are multiplied in this order to match exactly.
            EXPECT_EQ(core.flux, (1.0 - 0.3) * s.flux);
            EXPECT_EQ(inner.flux, 0.3 * s.flux * 0.85);
            EXPECT_EQ(outer.flux, 0.3 * s.flux * 0.15);
            EXPECT_EQ(inner.r, s.r);
            EXPECT_EQ(outer.b, s.b);
            EXPECT_NEAR(core.flux + inner.flux + outer.flux, s.flux, 1e-12 * s.flux);
        }
    }
}

TEST(ClassicSplats, SteadyIsotropicStarsFollowTheFluxLaw) {
    // Without twinkle and away from the dust, the flux is 10^(-0.4 m) times
    // the model's scale times the area factor.
    for (int algorithm : {0, 1}) {
        Shot sh = shot(algorithm, 480, 270, {{"vespira_halo", 0.0}, {"vespira_twinkle", 0.0}});
        const SkyClassicFrame f = sh.frame();
        int checked[2] = {0, 0};
        SkySplats image, field;
        for (std::uint32_t i = 0; i < f.count; ++i) {
            const SkyClassicStar star = classicStar(f, sh.scene, i);
            image.clear();
            // Stars of the plane are left out because dust may dim them. The image list is cleared
            // for each star, since splats are appended and the check reads entry 0.
            if (star.plane || !classicStarSplats(f, sh.camera, sh.scene, i, image, field)) continue;
            const double scale = algorithm == 0 ? 180.0 : (star.band ? 700.0 : 320.0);
            // At magnitude 5 the power is 0.01, so a physical star has flux 1.8 times the area
            // factor.
            EXPECT_EQ(image[0].flux, std::pow(10.0, -0.4 * star.magnitude) * scale * f.area) << i;
            ++checked[star.band ? 1 : 0];
        }
        EXPECT_GT(checked[0], 20);
        if (algorithm == 1) {
            EXPECT_GT(checked[1], 20);
        }
    }
}

TEST(ClassicSplats, WideWingsOfThePhotographicSkyGoToTheField) {
    // At 1920 x 1080 by default the field has 683 x 384 cells: the 2.6 wing
    // is about 0.73 field samples wide and stays in the image; the 5.5 wing,
    // about 1.54, goes to the field.
    Shot sh = shot(1, 1920, 1080, {{"vespira_density", 0.05}});
    const SkyClassicFrame f = sh.frame();
    ASSERT_EQ(f.fx, 683.0 / 1920.0);
    ASSERT_EQ(f.fy, 384.0 / 1080.0);
    EXPECT_NEAR(f.sigmaX * f.fx * 2.6, 0.726, 0.001);
    EXPECT_NEAR(f.sigmaY * f.fy * 5.5, 1.536, 0.001);
    const SkyClassicSplats s = classicSplats(sh.request, f, sh.camera, sh.scene);
    ASSERT_GT(s.field.size(), 10u);
    // Each visible star leaves its core and inner wing in the image and its outer wing in the
    // field. Both lists follow the star order, so field entry i belongs to image entries 2i and 2i
    // + 1.
    ASSERT_EQ(s.image.size(), 2 * s.field.size());
    for (std::size_t i = 0; i < s.field.size(); ++i) {
        const SkySplat& core = s.image[2 * i];
        const SkySplat& inner = s.image[2 * i + 1];
        const SkySplat& wide = s.field[i];
        // The core holds 0.86 of the star's flux at the default halo of 0.14, so dividing by that
        // share recovers the total.
        const double flux = core.flux / (1.0 - 0.14);
        EXPECT_EQ(inner.sigmaX, f.sigmaX * 2.6);
        EXPECT_NEAR(inner.flux, 0.14 * flux * 0.85, 1e-12 * flux);
        // The position is scaled from the left edge of the image: core.x = 959.5 is 960 pixels in,
        // which becomes 960 * 683 / 1920 = 341.5 field cells.
        EXPECT_EQ(wide.x, f.fx * (core.x + 0.5));
        EXPECT_EQ(wide.y, f.fy * (core.y + 0.5));
        const double wx = f.sigmaX * f.fx * 5.5;
        const double wy = f.sigmaY * f.fy * 5.5;
        // The field splat is stored narrower than the wing by a variance of 0.25: a width of 1.536
        // becomes sqrt(2.361 - 0.25) = 1.453. The root needs a width of at least half a cell,
        // which wings sent to the field here exceed.
        EXPECT_EQ(wide.sigmaX, std::sqrt(wx * wx - 0.25));
        EXPECT_EQ(wide.sigmaY, std::sqrt(wy * wy - 0.25));
        // The flux shrinks with the cell density: fx * fy is about 0.126 field cells per image
        // pixel.
        EXPECT_NEAR(wide.flux, 0.14 * (flux * f.fx * f.fy) * 0.15, 1e-12 * flux);
        EXPECT_EQ(wide.g, core.g);
    }

    // The physical sky keeps every wing in the image.
    Shot physical = shot(0, 1920, 1080, {{"vespira_density", 0.05}});
    const SkyClassicSplats p = classicSplats(physical.request, physical.frame(), physical.camera, physical.scene);
    EXPECT_TRUE(p.field.empty());
    // Core and both wings of every visible star are in the one list, so its size is a multiple of
    // three.
    EXPECT_EQ(p.image.size() % 3, 0u);
    EXPECT_GT(p.image.size(), 30u);
}

TEST(ClassicSplats, TimeChangesTwinkleButNotPositions) {
    Shot sh = shot(1, 480, 270);
    const SkyClassicSplats a = classicSplats(sh.request, sh.frame(0.0), sh.camera, sh.scene);
    const SkyClassicSplats b = classicSplats(sh.request, sh.frame(3.7), sh.camera, sh.scene);
    ASSERT_EQ(a.image.size(), b.image.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < a.image.size(); ++i) {
        ASSERT_EQ(a.image[i].x, b.image[i].x);
        ASSERT_EQ(a.image[i].y, b.image[i].y);
        ASSERT_EQ(a.image[i].sigmaX, b.image[i].sigmaX);
        // Time may alter only the flux. All splats of a star share its brightness, so a twinkling
        // star changes its core and wings together.
        if (a.image[i].flux != b.image[i].flux) ++changed;
    }
    EXPECT_GT(changed, a.image.size() / 2);

    Shot steady = shot(1, 480, 270, {{"vespira_twinkle", 0.0}});
    const SkyClassicSplats c = classicSplats(steady.request, steady.frame(0.0), steady.camera, steady.scene);
    const SkyClassicSplats d = classicSplats(steady.request, steady.frame(3.7), steady.camera, steady.scene);
    ASSERT_EQ(c.image.size(), d.image.size());
    // With twinkle at zero the flux must be bit-identical at any time, not merely close.
    for (std::size_t i = 0; i < c.image.size(); ++i) ASSERT_EQ(c.image[i].flux, d.image[i].flux);
}

// ------------------------------------------------------------------ renders

TEST(ClassicRender, NoStarsLeaveTheFieldAlone) {
    for (int algorithm : {0, 1}) {
        for (bool layer : {false, true}) {
            Shot sh = shot(algorithm, 160, 90, {{"vespira_density", 0.0}});
            const Image out = classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 0.0, 3.0, layer);

            const std::shared_ptr<const Image> field =
                cachedSkyField(sh.request, sh.settings, sh.camera, sh.scene, sh.grid.cols, sh.grid.rows);
            // The expected image is put together by hand from the steps that remain without stars:
            // integrate the cached field onto a transparent black canvas, then encode it with the
            // same 3.0 and layer flag that the render received.
            Image sky(160, 90, kClear);
            integrateField(sh.request, sky, *field, sh.grid.cols, sh.grid.rows, algorithm == 1);
            const Image expected = encodeSky(sh.request, sky, 3.0, layer);
            EXPECT_TRUE(samePixels(out, expected)) << algorithm << " " << layer;
        }
    }
}

TEST(ClassicRender, ResultHasTheSourceSizeAndFiniteValues) {
    for (int algorithm : {0, 1}) {
        // Odd dimensions and a strong galaxy with dense stars exercise uneven scaling and bright
        // sums.
        Shot sh = shot(algorithm, 97, 61, {{"vespira_galaxy", 1.5}, {"vespira_density", 2.0}});
        const Image out = classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 1.0, 1.0, false);
        ASSERT_EQ(out.width, 97);
        ASSERT_EQ(out.height, 61);
        for (const kelvra::Pixel& p : out.pixels) {
            ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a));
            // The opaque source stays opaque under added light.
            ASSERT_FLOAT_EQ(p.a, 1.0f);
        }
    }
}

TEST(ClassicRender, LargestStarsAt4kExceedThePhysicalSkyBudget) {
    Shot sh = shot(0, 3840, 2160, {{"vespira_size", 6.0}});
    // The footprint really is above the budget: the refusal is the check's.
    const SkyClassicSplats s = classicSplats(sh.request, sh.frame(), sh.camera, sh.scene);
    std::uint64_t area = 0;
    // The boxes are clipped to the frame, so the total counts only pixels that would be touched.
    // It is summed in 64 bits and compared with the physical sky's budget of 120 million.
    for (const SkySplat& p : s.image) area += splatArea(splatBox(p, 3840, 2160));
    EXPECT_GT(area, 120000000u);
    try {
        classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 0.0, 1.0, false);
        FAIL() << "expected the work budget to refuse the frame";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kBudgetMessage);
    }
}

TEST(ClassicRender, CancelAtAnyPollThrowsCancelled) {
    // A budget of zero keeps the render serial, which makes the number of polls repeatable; with
    // worker threads it would depend on timing.
    testing::SlotBudget serial(0);
    for (int algorithm : {0, 1}) {
        Shot sh = shot(algorithm, 120, 70, {{"vespira_seed", 4242}});
        int calls = 0;
        sh.request.cancel = [&calls] {
            ++calls;
            return false;
        };
        // Twice, so the field is cached and every later run polls alike.
        classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 0.0, 1.0, false);
        calls = 0;
        const Image reference = classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 0.0, 1.0, false);
        const int polls = calls;
        ASSERT_GT(polls, 5);
        // The list covers the first polls, the middle and the very last one. The last matters
        // most, because a true answer there must still throw and not return the nearly finished
        // frame. More than five polls keep the positions valid.
        for (int at : {1, 2, 3, polls / 2, polls - 1, polls}) {
            int n = 0;
            sh.request.cancel = [&n, at] { return ++n >= at; };
            EXPECT_THROW(classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 0.0, 1.0, false), Cancelled)
                << algorithm << " at poll " << at;
        }
        // After all the cancelled runs a normal render must still match the reference, so a
        // cancelled run may not leave a damaged field in the cache.
        sh.request.cancel = [] { return false; };
        EXPECT_TRUE(samePixels(classicCpuRender(sh.request, sh.settings, sh.camera, sh.scene, 0.0, 1.0, false),
                               reference));
    }
}

}  // namespace
}  // namespace orvanta
