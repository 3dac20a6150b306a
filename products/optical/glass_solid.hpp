#pragma once

// The per-render state of the glass solid: the frame's scalars, the planes,
// taps and ray bundle, and the tables built once per render that the pixel
// pass reads. Shared by the table builder and the tracer.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/optical/glass.hpp"
#include "products/optical/optical.hpp"

namespace orvanta::optical {

struct GlassSolid {
    // What ray s does entering through plane p at tap t.
    struct Entry {
        Vec3 direction;  // inside the glass
        double fresnel;
        double exitDots[kGlassMaxPlanes];  // n_q . direction
        std::uint8_t exitCandidates[kGlassMaxPlanes];
        std::int32_t exitCount;
    };

    // What the ray of (s, p, t) does leaving through plane q.
    struct Exit {
        Vec3 direction{0.0, 0.0, 0.0};  // in air; zero unless it refracts
        double fresnel = 0.0;
        double reflection = 0.0;
        bool refracts = false;
        GlassPyramid::Filter refractionFilter;
        GlassPyramid::Filter reflectionFilter;
    };

    using Entries = std::array<Entry, kMaxTaps>;
    using Exits = std::array<Exit, kMaxTaps>;

    // Frame.
    int width = 0;
    int height = 0;
    double aspect = 1.0;
    double posX = 0.0;
    double posY = 0.0;
    double cosTheta = 1.0;
    double sinTheta = 0.0;
    double strength = 0.0;
    double M = 1.0;
    double A = 0.0;
    double R = 0.0;
    double far = 2.0;
    double zb = -1.0;
    double reflections = 0.0;
    double softness = 0.0;
    double clearCenter = 0.0;
    int policy = 2;
    bool production = false;
    double pixelScale = 0.0;
    double edgeBand = 0.0;

    // Solid, taps and rays.
    std::vector<GlassPlane> planes;
    WavelengthTaps taps{};
    std::array<Vec3, kGlassRays> rayDirection{};
    std::array<PupilPoint, kGlassRays> rayOffset{};

    // Tables: entries[s * P + p], exits[(s * P + p) * P + q], hyp[p],
    // planeDots[s * P + p] (per ray, so a slab test reads one run).
    std::vector<Entries> entries;
    std::vector<Exits> exits;
    GlassPyramid pyramid;
    std::vector<double> hyp;
    std::vector<double> planeDots;

    int planeCount() const { return static_cast<int>(planes.size()); }

    // Source position (level-0 pixels) of glass point (gx, gy).
    void sourcePosition(double gx, double gy, double& sx, double& sy) const;

    // The source position where direction v leaving the glass at q lands.
    void landing(const Vec3& v, const Vec3& q, double& sx, double& sy) const;

    // One pupil ray of the pixel at the glass origin through entry plane p
    // and exit plane q at tap t, the planes unbounded.
    Landing traceThroughPlanes(double a, double b, int p, int q, int t) const;
};

inline void GlassSolid::sourcePosition(double gx, double gy, double& sx, double& sy) const {
    sx = static_cast<double>(width) * (posX + (cosTheta * gx - sinTheta * gy) / (aspect * M)) - 0.5;
    sy = static_cast<double>(height) * (posY + (sinTheta * gx + cosTheta * gy) / M) - 0.5;
}

inline void GlassSolid::landing(const Vec3& v, const Vec3& q, double& sx, double& sy) const {
    const double target = v.z < 0.0 ? zb : far;
    const double den = std::fabs(v.z) > 0.02 ? v.z : (v.z < 0.0 ? -0.02 : 0.02);
    const double t = (target - q.z) / den;
    sourcePosition(q.x + v.x * t, q.y + v.y * t, sx, sy);
}

// The frame's scalars, solid, taps and ray bundle from the settings
// (geometry 0..2), after the shortcuts; reads aspect and seconds.
GlassSolid glassSolid(const Request& request, const Settings& settings, int geometry, bool production);

// The entry table, the pyramid, the exit table with its footprints and
// filters, and the per-plane tables, with their polls.
void buildGlassTables(GlassSolid& solid, const Image& source, const std::function<bool()>& cancel);

}  // namespace orvanta::optical
