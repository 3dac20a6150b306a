/*
 * Turns render settings into bounded values and supplies the small numeric kernels the glass
 * models build on. The functions hold no state and do not call one another, so their order does
 * not matter. Taps and reflectance work on plain numbers, while the settings readers carry the
 * fallbacks for missing or odd input.
 */
#include <algorithm>
#include <cmath>

#include "products/optical/optical.hpp"

// What the Vitrane models share: the geometry and facet settings, the glass
// drift, the wavelength taps and the Fresnel reflectance of one interface.

namespace orvanta::optical {

namespace {

constexpr double kPi = 3.141592653589793;

// Offsets of the seven taps from the glass index, in units of
// 0.012 x dispersion, and the share of red, green and blue each carries
// (every column sums to 1).
constexpr std::array<double, kMaxTaps> kTapOffsets{
    2.5258281994487586,  1.7423114900638597,   1.1174993730561136, 0.6112542861489598,
    0.19536948693730816, -0.15044680548360345, -0.515636721618443,
};
constexpr std::array<std::array<double, 3>, kMaxTaps> kTapWeights{{
    {0.0, 0.0, 0.30},
    {0.0, 0.04, 0.38},
    {0.0, 0.23, 0.25},
    {0.03, 0.38, 0.07},
    {0.17, 0.28, 0.0},
    {0.37, 0.07, 0.0},
    {0.43, 0.0, 0.0},
}};

}  // namespace

int glassGeometry(const Settings& settings) {
    const int g = rounded<int>(setting(settings, "vitrane_geometry", 0.0));
    return g >= kEdgeWedge && g <= kCrystalEchoes ? g : kKaleidoscope;
}

int glassFacets(const Settings& settings) {
    const double n = setting(settings, "vitrane_facets", 5.0);
    // NaN compares false both ways, so it would pass through the min and max below and reach the
    // rounding.
    if (std::isnan(n)) return 5;
    return rounded<int>(std::max(std::min(n, 12.0), 3.0));
}

GlassDrift glassDrift(const Settings& settings, double secs, bool production) {
    const auto noise = production ? productionNoise : smoothNoise;
    const double t = secs * setting(settings, "vitrane_speed", 0.25);
    // Going through a signed integer lets a negative seed wrap to a defined unsigned value, and
    // the offsets added below wrap too.
    const auto seed = static_cast<std::uint32_t>(rounded<std::int32_t>(setting(settings, "vitrane_seed", 41.0)));
    const double drift = setting(settings, "vitrane_drift", 0.08);
    GlassDrift out{};
    out.x = setting(settings, "vitrane_position_x", 0.7) + noise(t * 0.73, seed) * (0.12 * drift);
    out.y = setting(settings, "vitrane_position_y", 0.5) + noise(t * 0.61, seed + 31u) * (0.12 * drift);
    out.angle = (setting(settings, "vitrane_rotation", 22.0) + drift * 12.0 * noise(t * 0.41, seed + 57u)) * kPi /
                180.0;
    return out;
}

WavelengthTaps wavelengthTaps(double ior, double dispersion, double floor) {
    WavelengthTaps taps{};
    // Without dispersion a single white tap does the work of seven, and it keeps the index as
    // given, without the floor.
    if (dispersion > 1e-8) {
        taps.count = kMaxTaps;
        for (int i = 0; i < kMaxTaps; ++i) {
            const auto k = static_cast<std::size_t>(i);
            // With ior 1.52 and dispersion 0.35 one unit is 0.0042, so the taps run from about
            // 1.5306 (blue only) down to 1.5178 (red only).
            taps.ior[k] = std::max(floor, ior + kTapOffsets[k] * (0.012 * dispersion));
            taps.weight[k] = kTapWeights[k];
        }
    } else {
        taps.count = 1;
        taps.ior[0] = ior;
        taps.weight[0] = {1.0, 1.0, 1.0};
    }
    return taps;
}

double fresnel(double cosine, double n, Interface direction) {
    const double c = std::max(std::min(cosine, 1.0), 0.0);
    const double s = std::sqrt(std::max(0.0, 1.0 - c * c));
    const double sinT = direction == Interface::Entering ? s / n : s * n;
    // Total reflection; returning here also keeps the root below from going negative.
    if (sinT >= 1.0) return 1.0;
    const double cosT = std::sqrt(1.0 - sinT * sinT);
    // When leaving, c is the cosine inside the glass, and the two terms swap roles, which their
    // mean hides. Head on with n = 1.52 both square to about 0.043.
    const double rs = (c - n * cosT) / (c + n * cosT);
    const double rp = (n * c - cosT) / (cosT + n * c);
    return (rs * rs + rp * rp) / 2.0;
}

Vec3 unitOrUp(const Vec3& v) {
    const double length = std::sqrt(dot(v, v));
    // The negated test sends a NaN length to the up vector as well.
    if (!(length > 1e-12)) return Vec3{0.0, 0.0, 1.0};
    return Vec3{v.x / length, v.y / length, v.z / length};
}

}  // namespace orvanta::optical
