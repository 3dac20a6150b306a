/*
 * Builds the camera and scene from the settings and maps image positions to viewing rays. The
 * camera, the galactic frame and the distant galaxy each get three perpendicular unit axes in the
 * same fixed sky frame, so a ray from skyProject can be compared with any of them by dot products.
 * Angles are turned into radians or axes here, once per build, and the rays reuse the stored
 * result.
 */
#include "products/sky/scene.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvanta {

double skyRadians(double degrees) {
    return degrees * kSkyPi / 180.0;
}

double skyDot(SkyVec a, SkyVec b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

SkyVec skyNormalised(SkyVec v) {
    const double length = std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
    // Guards the division below; only a length of exactly 0 takes this way out.
    if (length == 0.0) return SkyVec{0.0, 0.0, 1.0};
    return SkyVec{v.x / length, v.y / length, v.z / length};
}

// The z component passes through unchanged because skyScene gives both axes z = 0, which makes +z
// the third perpendicular axis. Tilting the pole out of that plane would break this.
SkyVec skyGalactic(const SkyScene& scene, SkyVec d) {
    return SkyVec{skyDot(d, scene.longitudeAxis), skyDot(d, scene.pole), d.z};
}

// Reads request.source unchecked, so the caller must rule out null first. A 1920 x 1080 source
// with unit scales and square pixels gives 1.778.
double skyAspect(const Request& request) {
    const double w = static_cast<double>(request.source->width);
    const double h = static_cast<double>(request.source->height);
    return request.renderScaleY * (request.pixelAspect * w) / (request.renderScaleX * h);
}

SkyCamera skyCamera(const Settings& settings, double aspect, int width, int height) {
    const double yaw = skyRadians(settings.get("vespira_yaw", 0.0));
    const double pitch = skyRadians(settings.get("vespira_pitch", 0.0));
    const double roll = skyRadians(settings.get("vespira_roll", 0.0));
    const double fov = settings.get("vespira_fov", 55.0);

    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cp = std::cos(pitch), sp = std::sin(pitch);
    const double cr = std::cos(roll), sr = std::sin(roll);

    SkyCamera camera{};
    // Positive yaw turns the view towards +x and positive pitch towards +y; yaw 90 with pitch 0
    // gives (1, 0, 0).
    camera.forward = SkyVec{cp * sy, sp, cp * cy};
    const SkyVec r0{cy, 0.0, -sy};
    const SkyVec u0{-sp * sy, cp, -sp * cy};
    // Roll turns the unrolled axes r0 and u0 within the image plane and leaves forward alone. At
    // 90 degrees, right becomes u0 and up becomes -r0.
    camera.right = SkyVec{r0.x * cr + u0.x * sr, r0.y * cr + u0.y * sr, r0.z * cr + u0.z * sr};
    camera.up = SkyVec{u0.x * cr - r0.x * sr, u0.y * cr - r0.y * sr, u0.z * cr - r0.z * sr};
    camera.aspect = aspect;
    // Dividing by 360 halves the angle as well as converting it: 55 degrees gives tan(0.48) =
    // 0.5206.
    camera.tanHalf = std::tan(fov * kSkyPi / 360.0);
    camera.width = width;
    camera.height = height;
    return camera;
}

SkyScene skyScene(const Settings& settings) {
    SkyScene scene{};
    // A negative seed wraps modulo 2^32, so -1 becomes 4294967295.
    scene.seed = static_cast<std::uint32_t>(settings.integer("vespira_seed", 73));

    const double rho = skyRadians(settings.get("vespira_milky_rotation", -34.0));
    scene.pole = SkyVec{std::cos(rho), std::sin(rho), 0.0};
    scene.longitudeAxis = SkyVec{-std::sin(rho), std::cos(rho), 0.0};

    scene.milkyWay = settings.get("vespira_milky_way", 0.8);
    scene.milkyWidth = skyRadians(settings.get("vespira_milky_width", 8.0));
    scene.dust = settings.get("vespira_dust", 0.7);
    scene.nebula = settings.get("vespira_nebula", 0.18);
    scene.galaxy = settings.get("vespira_galaxy", 0.0);
    scene.galaxySize = skyRadians(settings.get("vespira_galaxy_size", 3.0));
    // A nearly edge-on disk keeps a minimum thickness so the tangent-plane
    // division by the axis ratio stays bounded.
    scene.galaxyAxis =
        std::max(std::cos(skyRadians(settings.get("vespira_galaxy_inclination", 68.0))), 0.12);
    scene.galaxyRotation = skyRadians(settings.get("vespira_galaxy_rotation", 35.0));
    scene.galaxyType = settings.integer("vespira_galaxy_type", 0);

    const int algorithm = settings.integer("algorithm", 0);
    // Algorithm 0 sets neither flag, 1 sets photographic alone, and 2 or more sets both, so a
    // measured scene is also photographic.
    scene.photographic = algorithm > 0;
    scene.measured = algorithm >= 2;
    scene.filaments = settings.integer("vespira_dust_filaments", 1) != 0;

    const double gy = skyRadians(settings.get("vespira_galaxy_yaw", 20.0));
    const double gp = skyRadians(settings.get("vespira_galaxy_pitch", 12.0));
    const double cgy = std::cos(gy), sgy = std::sin(gy);
    const double cgp = std::cos(gp), sgp = std::sin(gp);
    // Same construction as the camera's forward, r0 and u0, without roll, so east and north span
    // the plane touching the sky at the galaxy's centre.
    scene.galaxyCentre = SkyVec{cgp * sgy, sgp, cgp * cgy};
    scene.galaxyEast = SkyVec{cgy, 0.0, -sgy};
    scene.galaxyNorth = SkyVec{-sgp * sgy, cgp, -sgp * cgy};

    scene.magLimit = 11.0;
    scene.psfDensity = 0.0;
    scene.densityScale = 0.0;
    scene.resolvedScale = 0.0;
    scene.faintGlow = 0.0;
    scene.faintGlowColour = {1.0f, 1.0f, 1.0f};
    return scene;
}

// Forward is a unit vector perpendicular to the other two axes, so the length is sqrt(1 + sx * sx
// + sy * sy), at least 1. Use skyNormalised where a unit direction is needed.
SkyVec skyRay(const SkyCamera& camera, double sx, double sy) {
    return SkyVec{(camera.forward.x + sx * camera.right.x) + sy * camera.up.x,
                  (camera.forward.y + sx * camera.right.y) + sy * camera.up.y,
                  (camera.forward.z + sx * camera.right.z) + sy * camera.up.z};
}

// Pixel centres lie at half units, so column 0 is sampled at u = 0.5. The frame's middle, u = W /
// 2 and v = H / 2, gives the forward axis itself.
SkyVec skyProject(const SkyCamera& camera, double u, double v) {
    const double sx = (2.0 * u / camera.width - 1.0) * camera.aspect * camera.tanHalf;
    const double sy = (2.0 * v / camera.height - 1.0) * camera.tanHalf;
    return skyRay(camera, sx, sy);
}

}  // namespace orvanta
