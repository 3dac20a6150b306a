/*
 * Pins down the sky camera, its projection and the scene built from user settings, using vectors
 * and formulas worked out by hand. Tests turn a Settings map or a Request into a camera, an aspect
 * or a scene, then compare the fields or feed them on to skyProject, skyRay or skyGalactic. Exact
 * comparisons repeat the expected arithmetic in a fixed order, so reordering operations in the
 * production code can fail them by one rounding step. Tolerances cover results where trigonometric
 * rounding is unavoidable. The tests share no mutable state.
 */
#include "products/sky/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvanta {
namespace {

// Feeds exact comparisons below, so it needs full double precision; a shortened literal could fail
// them without any change in behaviour.
constexpr double kPi = 3.141592653589793;

// Argument order sets the sign: (1,0,0) x (0,1,0) gives (0,0,1), and swapping them gives (0,0,-1).
// The handedness checks below depend on it.
SkyVec cross(SkyVec a, SkyVec b) {
    return SkyVec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The tolerance is absolute and applies to each component separately. The label matters because a
// failure is reported at these lines, whichever call caused it.
void expectNear(SkyVec actual, SkyVec expected, double tolerance, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// All angles are in degrees. The 55 degree field equals what skyCamera uses for empty settings, so
// tests that vary only orientation keep the default lens.
Settings angles(double yaw, double pitch, double roll, double fov = 55.0) {
    Settings s;
    s.values = {{"vespira_yaw", yaw}, {"vespira_pitch", pitch}, {"vespira_roll", roll},
                {"vespira_fov", fov}};
    return s;
}

TEST(SkyCamera, ZeroAnglesAreTheFixedSkyFrame) {
    const SkyCamera c = skyCamera(Settings{}, 1.5, 1920, 1080);
    EXPECT_EQ(c.forward.x, 0.0);
    EXPECT_EQ(c.forward.y, 0.0);
    EXPECT_EQ(c.forward.z, 1.0);
    EXPECT_EQ(c.right.x, 1.0);
    EXPECT_EQ(c.right.y, 0.0);
    EXPECT_EQ(c.right.z, 0.0);
    EXPECT_EQ(c.up.x, 0.0);
    EXPECT_EQ(c.up.y, 1.0);
    EXPECT_EQ(c.up.z, 0.0);
    // The aspect is taken as passed in: 1920 by 1080 would give about 1.78, so the camera must not
    // derive it from the pixel size.
    EXPECT_EQ(c.aspect, 1.5);
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.height, 1080);
    // Default 55 degree field: tan(27.5 degrees).
    EXPECT_NEAR(c.tanHalf, 0.5205670505517462, 1e-15);
}

TEST(SkyCamera, Yaw90LooksAlongPlusX) {
    // The cosine of 90 degrees comes out near 6e-17 in doubles rather than zero, hence a tolerance
    // instead of equality.
    const SkyCamera c = skyCamera(angles(90, 0, 0), 1.0, 100, 100);
    expectNear(c.forward, {1, 0, 0}, 1e-15, "forward");
    expectNear(c.right, {0, 0, -1}, 1e-15, "right");
    expectNear(c.up, {0, 1, 0}, 1e-15, "up");
}

TEST(SkyCamera, PitchAndRollExamples) {
    struct Case {
        double yaw, pitch, roll;
        SkyVec forward, right, up;
    };
    const double h = std::sqrt(0.5);
    // Every row fits forward = (cos p sin y, sin p, cos p cos y). For yaw -90 and pitch 45 that is
    // (-h, h, 0). Roll leaves forward alone and turns right towards up, so roll 90 sends right to
    // +y and up to -x.
    const Case cases[] = {
        {0, 30, 0, {0, 0.5, std::sqrt(0.75)}, {1, 0, 0}, {0, std::sqrt(0.75), -0.5}},
        {0, 0, 90, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}},
        {0, 0, -90, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}},
        {180, 0, 0, {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
        {-90, 45, 0, {-h, h, 0}, {0, 0, 1}, {h, h, 0}},
    };
    for (const Case& k : cases) {
        const SkyCamera c = skyCamera(angles(k.yaw, k.pitch, k.roll), 1.0, 64, 64);
        const std::string what = "yaw " + std::to_string(k.yaw) + " pitch " +
                                 std::to_string(k.pitch) + " roll " + std::to_string(k.roll);
        expectNear(c.forward, k.forward, 1e-15, what + " forward");
        expectNear(c.right, k.right, 1e-15, what + " right");
        expectNear(c.up, k.up, 1e-15, what + " up");
    }
}

TEST(SkyCamera, AxesStayOrthonormalAndRightHanded) {
    const double yaws[] = {-180, -123.4, -20, 0, 37.5, 179.9};
    const double pitches[] = {-89.9, -45, 0, 12.3, 89.9};
    const double rolls[] = {-180, -60, 0, 15, 133};
    for (double yaw : yaws) {
        for (double pitch : pitches) {
            for (double roll : rolls) {
                const SkyCamera c = skyCamera(angles(yaw, pitch, roll), 1.0, 8, 8);
                EXPECT_NEAR(skyDot(c.right, c.right), 1.0, 1e-14);
                EXPECT_NEAR(skyDot(c.up, c.up), 1.0, 1e-14);
                EXPECT_NEAR(skyDot(c.forward, c.forward), 1.0, 1e-14);
                EXPECT_NEAR(skyDot(c.right, c.up), 0.0, 1e-14);
                EXPECT_NEAR(skyDot(c.right, c.forward), 0.0, 1e-14);
                EXPECT_NEAR(skyDot(c.up, c.forward), 0.0, 1e-14);
                // The six dot products would also pass for a mirrored frame; only the cross
                // product fixes the handedness.
                expectNear(cross(c.right, c.up), c.forward, 1e-14, "right x up");
            }
        }
    }
}

TEST(SkyCamera, FieldOfViewGivesTanHalf) {
    const double fovs[] = {5, 27.5, 55, 90, 120};
    for (double fov : fovs) {
        const SkyCamera c = skyCamera(angles(0, 0, 0, fov), 1.0, 8, 8);
        // Dividing by 360 halves the field and converts to radians in one step. Equality holds
        // only if skyCamera rounds the same way.
        EXPECT_EQ(c.tanHalf, std::tan(fov * kPi / 360.0)) << fov;
    }
    EXPECT_NEAR(skyCamera(angles(0, 0, 0, 90), 1.0, 8, 8).tanHalf, 1.0, 1e-15);
}

TEST(SkyCamera, DisplayAspectFollowsScalesAndPixelAspect) {
    const Image source(960, 540, kelvra::Pixel{0, 0, 0, 1});
    Request request;
    request.source = &source;
    request.renderScaleX = 0.5;
    request.renderScaleY = 0.5;
    request.pixelAspect = 2.0;
    // Equal render scales cancel, leaving pixel aspect times width over height: 1920 / 540 =
    // 3.5556.
    EXPECT_EQ(skyAspect(request), 0.5 * (2.0 * 960.0) / (0.5 * 540.0));
    EXPECT_NEAR(skyAspect(request), 3.5556, 1e-4);

    // Unequal scales do not cancel. Half vertical scale means 540 rows stand for 1080, so the
    // aspect is 960 / 1080.
    request.renderScaleX = 1.0;
    request.renderScaleY = 0.5;
    request.pixelAspect = 1.0;
    EXPECT_NEAR(skyAspect(request), 960.0 / 1080.0, 1e-15);
}

TEST(SkyProjection, FrameCentreAndEdges) {
    Settings s = angles(31, -12, 47, 40);
    const SkyCamera c = skyCamera(s, 16.0 / 9.0, 1920, 1080);
    const SkyVec centre = skyProject(c, 960, 540);
    // The middle of the frame has zero offset on both axes, so forward must come back bit for bit,
    // even with roll applied.
    EXPECT_EQ(centre.x, c.forward.x);
    EXPECT_EQ(centre.y, c.forward.y);
    EXPECT_EQ(centre.z, c.forward.z);

    // Column 0 along -right, row 0 along -up, each at the edge of the field.
    const double sx = c.aspect * c.tanHalf;
    const SkyVec left = skyProject(c, 0, 540);
    const SkyVec right = skyProject(c, 1920, 540);
    const SkyVec bottom = skyProject(c, 960, 0);
    const SkyVec top = skyProject(c, 960, 1080);
    EXPECT_NEAR(skyDot(left, c.right), -sx, 1e-14);
    EXPECT_NEAR(skyDot(right, c.right), sx, 1e-14);
    EXPECT_NEAR(skyDot(bottom, c.up), -c.tanHalf, 1e-14);
    EXPECT_NEAR(skyDot(top, c.up), c.tanHalf, 1e-14);
    // A forward component of 1 shows that skyProject returns an unnormalised ray. A unit vector
    // here would give cos 20 degrees, about 0.94.
    EXPECT_NEAR(skyDot(top, c.forward), 1.0, 1e-14);

    // The centre of pixel (c, r) is (c + 0.5, r + 0.5).
    const SkyVec first = skyProject(c, 0.5, 0.5);
    // The frame spans -1 to 1, so half a pixel of 1920 moves the position by 1/1920 from the edge
    // at -1.
    EXPECT_NEAR(skyDot(first, c.right), (1.0 / 1920 - 1.0) * sx, 1e-14);
    EXPECT_NEAR(skyDot(first, c.up), (1.0 / 1080 - 1.0) * c.tanHalf, 1e-14);
}

TEST(SkyProjection, RayAndNormalisation) {
    const SkyCamera c = skyCamera(Settings{}, 1.0, 10, 10);
    // The offsets are used as given, without scaling by tanHalf or aspect, so in the unrotated
    // frame they read back directly as x and y.
    const SkyVec ray = skyRay(c, 0.25, -0.5);
    EXPECT_EQ(ray.x, 0.25);
    EXPECT_EQ(ray.y, -0.5);
    EXPECT_EQ(ray.z, 1.0);

    const SkyVec n = skyNormalised(SkyVec{3, 0, 4});
    EXPECT_EQ(n.x, 0.6);
    EXPECT_EQ(n.y, 0.0);
    EXPECT_EQ(n.z, 0.8);
    // A zero vector has no direction; the result is +z rather than the NaN a division by zero
    // length would give.
    const SkyVec zero = skyNormalised(SkyVec{0, 0, 0});
    EXPECT_EQ(zero.x, 0.0);
    EXPECT_EQ(zero.y, 0.0);
    EXPECT_EQ(zero.z, 1.0);
}

TEST(SkyScene, DefaultsFromEmptySettings) {
    const SkyScene s = skyScene(Settings{});
    EXPECT_EQ(s.seed, 73u);
    // The pole and the longitude axis are a perpendicular pair turned by rho within the xy plane,
    // which is why both have z equal to 0.
    const double rho = -34.0 * kPi / 180.0;
    EXPECT_EQ(s.pole.x, std::cos(rho));
    EXPECT_EQ(s.pole.y, std::sin(rho));
    EXPECT_EQ(s.pole.z, 0.0);
    EXPECT_EQ(s.longitudeAxis.x, -std::sin(rho));
    EXPECT_EQ(s.longitudeAxis.y, std::cos(rho));
    EXPECT_EQ(s.longitudeAxis.z, 0.0);
    EXPECT_EQ(s.milkyWay, 0.8);
    // Degrees to radians multiply by pi first.
    EXPECT_EQ(s.milkyWidth, 8.0 * kPi / 180.0);
    EXPECT_EQ(s.dust, 0.7);
    EXPECT_EQ(s.nebula, 0.18);
    EXPECT_EQ(s.galaxy, 0.0);
    EXPECT_EQ(s.galaxySize, 3.0 * kPi / 180.0);
    EXPECT_EQ(s.galaxyAxis, std::cos(68.0 * kPi / 180.0));
    EXPECT_EQ(s.galaxyRotation, 35.0 * kPi / 180.0);
    EXPECT_EQ(s.galaxyType, 0);
    // algorithm falls back to 0 for a direct caller.
    EXPECT_FALSE(s.photographic);
    EXPECT_FALSE(s.measured);
    EXPECT_TRUE(s.filaments);
    const double gy = 20.0 * kPi / 180.0, gp = 12.0 * kPi / 180.0;
    EXPECT_EQ(s.galaxyCentre.x, std::cos(gp) * std::sin(gy));
    EXPECT_EQ(s.galaxyCentre.y, std::sin(gp));
    EXPECT_EQ(s.galaxyCentre.z, std::cos(gp) * std::cos(gy));
    EXPECT_EQ(s.magLimit, 11.0);
    EXPECT_EQ(s.psfDensity, 0.0);
    EXPECT_EQ(s.densityScale, 0.0);
    EXPECT_EQ(s.resolvedScale, 0.0);
    EXPECT_EQ(s.faintGlow, 0.0);
    EXPECT_EQ(s.faintGlowColour[0], 1.0f);
    EXPECT_EQ(s.faintGlowColour[1], 1.0f);
    EXPECT_EQ(s.faintGlowColour[2], 1.0f);
}

TEST(SkyScene, EdgeOnGalaxyKeepsMinimumAxisRatio) {
    Settings s;
    // cos 85 degrees is about 0.087, below the floor of 0.12, so the floor wins. The 60 degree
    // case lies above it and keeps its plain cosine.
    s.values["vespira_galaxy_inclination"] = 85;
    EXPECT_EQ(skyScene(s).galaxyAxis, 0.12);
    s.values["vespira_galaxy_inclination"] = 0;
    EXPECT_EQ(skyScene(s).galaxyAxis, 1.0);
    s.values["vespira_galaxy_inclination"] = 60;
    EXPECT_NEAR(skyScene(s).galaxyAxis, 0.5, 1e-15);
}

TEST(SkyScene, ModelFlagsRoundHalvesAwayFromZero) {
    struct Case {
        double algorithm;
        bool photographic, measured;
    };
    // The setting is rounded before it is tested: 1 or more turns on photographic, and 2 turns on
    // measured as well. So 1.49 becomes 1 and 1.5 becomes 2.
    const Case cases[] = {{0, false, false},   {0.49, false, false}, {0.5, true, false},
                          {1, true, false},    {1.49, true, false},  {1.5, true, true},
                          {2, true, true}};
    for (const Case& k : cases) {
        Settings s;
        s.values["algorithm"] = k.algorithm;
        const SkyScene scene = skyScene(s);
        EXPECT_EQ(scene.photographic, k.photographic) << k.algorithm;
        EXPECT_EQ(scene.measured, k.measured) << k.algorithm;
    }
}

TEST(SkyScene, IntegerSettingsRoundHalvesAwayFromZero) {
    Settings s;
    // 12.5 and 0.5 tell the rounding rules apart: rounding halves to even would give 12 and 0
    // instead of 13 and 1.
    s.values = {{"vespira_seed", 12.5}, {"vespira_galaxy_type", 0.5}, {"vespira_dust_filaments", 0.49}};
    SkyScene scene = skyScene(s);
    EXPECT_EQ(scene.seed, 13u);
    EXPECT_EQ(scene.galaxyType, 1);
    EXPECT_FALSE(scene.filaments);
    s.values = {{"vespira_seed", 1000000}, {"vespira_galaxy_type", 0.49}, {"vespira_dust_filaments", 0.5}};
    scene = skyScene(s);
    EXPECT_EQ(scene.seed, 1000000u);
    EXPECT_EQ(scene.galaxyType, 0);
    EXPECT_TRUE(scene.filaments);
}

TEST(SkyScene, GalacticAndGalaxyFramesAreOrthonormal) {
    const double rotations[] = {-180, -34, 0, 71};
    const double yaws[] = {-180, 20, 95};
    const double pitches[] = {-89, 0, 12, 60};
    for (double rot : rotations) {
        for (double yaw : yaws) {
            for (double pitch : pitches) {
                Settings s;
                s.values = {{"vespira_milky_rotation", rot},
                            {"vespira_galaxy_yaw", yaw},
                            {"vespira_galaxy_pitch", pitch}};
                const SkyScene scene = skyScene(s);
                EXPECT_NEAR(skyDot(scene.pole, scene.pole), 1.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.pole, scene.longitudeAxis), 0.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.galaxyCentre, scene.galaxyCentre), 1.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.galaxyEast, scene.galaxyEast), 1.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.galaxyNorth, scene.galaxyNorth), 1.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.galaxyCentre, scene.galaxyEast), 0.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.galaxyCentre, scene.galaxyNorth), 0.0, 1e-15);
                EXPECT_NEAR(skyDot(scene.galaxyEast, scene.galaxyNorth), 0.0, 1e-15);
                expectNear(cross(scene.galaxyEast, scene.galaxyNorth), scene.galaxyCentre, 1e-15,
                           "east x north");

                // The pole maps to galactic latitude +90 degrees and +z to
                // longitude 0 on the plane.
                expectNear(skyGalactic(scene, scene.pole), {0, 1, 0}, 1e-15, "pole");
                expectNear(skyGalactic(scene, SkyVec{0, 0, 1}), {0, 0, 1}, 1e-15, "+z");
                // skyGalactic returns components along the longitude axis, the pole and +z, in
                // that order, so longitude 90 degrees shows up as x.
                expectNear(skyGalactic(scene, scene.longitudeAxis), {1, 0, 0}, 1e-15, "+90");
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
