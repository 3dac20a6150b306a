#pragma once

// The two descriptions of a frame that every stage of the night sky reads:
// the rectilinear camera and the scene (structure settings in the units the
// models use). Both are plain values built per render by the driver and
// passed by const reference; nothing keeps them after the render.

#include <array>
#include <cstdint>

#include "orvanta/types.hpp"

namespace orvanta {

// Constants the whole sky shares.
inline constexpr double kSkyPi = 3.141592653589793;
inline constexpr double kSkyTwoPi = 6.283185307179586;
// 2^-24: a hash's top 24 bits as a value in [0, 1).
inline constexpr double kSkyUnit24 = 1.0 / 16777216.0;
// FWHM to standard deviation of a Gaussian.
inline constexpr double kSkyFwhmPerSigma = 2.354820045;
// Rows of the reference frame the star widths are given at.
inline constexpr double kSkyReferenceRows = 1080.0;
// tan(27.5 degrees): the default 55 degree field's half height.
inline constexpr double kSkyReferenceTanHalf = 0.5205670505517462;

// A direction or point on the unit sky sphere, or any 3-vector of the sky.
// The fixed sky frame is the zero-angle camera: +x right, +y up, +z forward.
struct SkyVec {
    double x;
    double y;
    double z;
};

// The rectilinear camera of one frame.
struct SkyCamera {
    SkyVec right;    // unit vector of increasing image column
    SkyVec up;       // unit vector of increasing image row
    SkyVec forward;  // unit viewing direction
    double aspect;   // display aspect of the frame
    double tanHalf;  // tan of half the vertical field of view
    int width;       // source width in pixels
    int height;      // source height in pixels
};

// Everything the sky models need besides the camera. Angles are radians.
struct SkyScene {
    std::uint32_t seed;
    SkyVec pole;           // galactic pole
    SkyVec longitudeAxis;  // in-plane axis at galactic longitude +90 degrees
    double milkyWay;
    double milkyWidth;
    double dust;
    double nebula;
    double galaxy;
    double galaxySize;
    double galaxyAxis;  // minor-to-major axis ratio, at least 0.12
    double galaxyRotation;
    int galaxyType;  // 0 spiral disk, 1 elliptical
    bool photographic;
    bool measured;
    bool filaments;
    SkyVec galaxyCentre;
    SkyVec galaxyEast;
    SkyVec galaxyNorth;
    // Set by the driver's lens-depth and faint-glow extras; the classic
    // models always see 11, zeros and white.
    double magLimit;
    double psfDensity;
    double densityScale;
    double resolvedScale;
    double faintGlow;
    std::array<float, 3> faintGlowColour;

    // The scene models (defined in models.cpp). All pure, lock- and
    // allocation-free, callable from any thread.

    // Dust transmission of "Physical sky 0.5" for view direction d (fixed
    // frame), galactic latitude and the coarse and fine cloud values.
    double dustTransmission(SkyVec d, double latitude, double coarse, double fine) const;
    // Star-cloud density in [0, 1] of the photographic band; g galactic frame.
    double photographicCloudCoordinates(SkyVec g) const;
    // Dust optical depth of "Photographic sky 0.6" (lanes and filaments).
    double photographicDustCoordinates(SkyVec g, double latitude) const;
    // Dust optical depth of "Photographic sky 1.0" (patchy dark clouds,
    // merged with the 0.6 lanes when filaments is set).
    double measuredDustCoordinates(SkyVec g, double latitude) const;
    // Adds the distant galaxy's Rec.709 light seen along d to r, g, b.
    void photographicGalaxy(SkyVec d, double& r, double& g, double& b) const;
};

// Degrees to radians, value * pi first, then / 180.
double skyRadians(double degrees);

// a . b summed as (x + y) + z.
double skyDot(SkyVec a, SkyVec b);

// v / |v| with |v| = sqrt((x*x + y*y) + z*z); a zero vector gives (0, 0, 1).
SkyVec skyNormalised(SkyVec v);

// The galactic frame of direction d: (d . longitudeAxis, d . pole, d.z).
SkyVec skyGalactic(const SkyScene& scene, SkyVec d);

// Display aspect of the request's frame:
// renderScaleY * (pixelAspect * W) / (renderScaleX * H), W x H the source.
// The driver checks it before building the camera.
double skyAspect(const Request& request);

// The camera from vespira_yaw, vespira_pitch, vespira_roll and vespira_fov,
// with the checked display aspect and the source size.
SkyCamera skyCamera(const Settings& settings, double aspect, int width, int height);

// The scene from the structure settings and algorithm; the lens-depth and
// faint-glow fields take their neutral values (11, zeros, white).
SkyScene skyScene(const Settings& settings);

// The viewing ray (not normalised) for the tangent-plane offsets sx, sy:
// forward + sx * right + sy * up.
SkyVec skyRay(const SkyCamera& camera, double sx, double sy);

// The viewing ray of image position (u, v) in pixel units measured from the
// outer corner of pixel (0, 0): sx = (2u / W - 1) * aspect * tanHalf,
// sy = (2v / H - 1) * tanHalf. Row 0 lies along -up, column 0 along -right.
SkyVec skyProject(const SkyCamera& camera, double u, double v);

}  // namespace orvanta
