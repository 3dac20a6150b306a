#pragma once

// Internals of the optical family that its model files share and its tests
// reach: the model choice, the frame every model shares, the clock, aspect,
// noise, normal-response and outside-source helpers, and each model's
// renderer and scratch estimate. Outside the family only opticalParams and
// opticalRender (orvanta/families.hpp) are visible.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kelvra/pixel.hpp"
#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta::optical {

// ---------------------------------------------------------------- conversions

// The family's one door from a computed double to an integer (after floor,
// ceil, trunc or round): NaN gives 0 and the value is clamped to T's range
// before the conversion, which then truncates toward zero. Settings that
// bypass the pipeline's range check therefore never reach an undefined
// conversion; within T's range nothing changes.
template <typename T>
T toInteger(double value) {
    static_assert(std::is_integral<T>::value, "integer targets only");
    if (std::isnan(value)) return T{0};
    // Both bounds are exact powers of two or exactly representable, except a
    // 64-bit maximum, which rounds up to 2^63: ">=" sends that to max too.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= lo) return std::numeric_limits<T>::min();
    if (value >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// Round half away from zero (lround), through toInteger.
template <typename T>
T rounded(double value) {
    return toInteger<T>(std::round(value));
}

// The stored value of a setting, or the renderer's own fallback.
double setting(const Settings& settings, const char* name, double fallback);

// ---------------------------------------------------------------- dispatch

// The model renderer opticalRender runs for a product and its settings.
enum class Model {
    BrasqueOrvanta,     // "Orvanta 0.1"
    BrasqueRefined,     // "Refined 0.2"
    BrasqueProduction,  // "Production preview 0.5"
    LumaveilRidge,      // ridge caustics, "Orvanta 0.1"
    LumaveilRefined,    // "Refined 0.2"
    LumaveilReference,  // "Reference 0.3" and "Production preview 0.5"
    VitranePrism,       // prism and Kaleidoscope, "Orvanta 0.1"
    VitraneRefined,     // "Refined 0.2"
    VitraneReference,   // glass solid, "Reference 0.3" and "Production preview 0.5"
};

// Reads only `algorithm` (and for Vitrane "Refined 0.2" `vitrane_geometry`).
// A product outside 0..2 throws std::invalid_argument "Product is not in the
// optical orvanta group" before any setting is read.
Model opticalModel(Product product, const Settings& settings);

// ---------------------------------------------------------------- the shared frame

inline constexpr std::int64_t kScratchLimitBytes = std::int64_t{1} << 30;

// The request's source; a null one is a caller's contract breach
// (std::logic_error).
const Image& sourceOf(const Request& request);

// The result's start: an exact copy of the source, a large one on huge pages.
Image copyOf(const Image& source);

// Before the first pixel read: positive sides and exactly width x height
// pixels (64-bit product), else std::out_of_range.
void checkPixels(const Image& image);

// std::length_error "Optical scratch exceeds the 1 GiB per-render limit" when
// bytes exceed 2^30; exactly 2^30 passes.
void checkScratch(std::int64_t bytes);

// An exposure span E (speed / frame rate, times a shutter fraction) that is
// not finite throws std::invalid_argument "Optical time overflow": a positive
// subnormal frame rate passes seconds() yet makes E infinite.
double checkedSpan(double span);

// Request time in seconds, wrapped to [-period/2, period/2] with period
// 2^40 s (production) or 2^16 s.
double seconds(const Request& request, bool production);

// Display aspect of the frame at full resolution, width per unit height.
double aspect(const Request& request);

// Smoothstep-eased value noise on the integer lattice, in [-1, 1); wrapped
// at 2^20 (smoothNoise) or 2^32 (productionNoise). Equal below 524,288.
double smoothNoise(double x, std::uint32_t seed);
double productionNoise(double x, std::uint32_t seed);

// The lattice value both noises interpolate, of lattice index k.
double latticeValue(std::uint32_t k, std::uint32_t seed);

// The steps of the noises, for callers that keep the lattice values of a
// run of nearby points (same bits as smoothNoise). The remainder is exact,
// so below half the period it is the value itself.
inline double smoothWrap(double x) {
    return std::fabs(x) <= 524288.0 ? x : std::remainder(x, 1048576.0);
}
inline double noiseEase(double t) {
    t = std::min(t, 1.0);
    t = std::max(t, 0.0);
    return t * t * (3.0 - 2.0 * t);
}
inline double noiseBlend(double v0, double v1, double s) {
    return v0 * (1.0 - s) + v1 * s;
}

// smoothNoise of one seed along a run of points that seldom leave their
// lattice cell: the two lattice values are kept while the cell stays.
struct SmoothNoiseRun {
    std::uint32_t seed;
    bool held = false;
    std::uint32_t n = 0;
    double v0 = 0.0;
    double v1 = 0.0;

    double operator()(double x) {
        const double w = smoothWrap(x);
        const double f = std::floor(w);
        const auto k = static_cast<std::uint32_t>(toInteger<std::int32_t>(f));
        if (!held || k != n) {
            n = k;
            v0 = latticeValue(k, seed);
            v1 = latticeValue(k + 1u, seed);
            held = true;
        }
        return noiseBlend(v0, v1, noiseEase(w - f));
    }
};

// Diffuse factor in [0, 1] from the request's normal map at output pixel
// (x, y); 1 without a normal map or with strength 0 or less.
double normalResponse(const Request& request, int x, int y, double lightX, double lightY, double lightZ,
                      double strength, double wrap);

// The image sampled at (x, y), which may lie outside it, under the
// outside-source policy: 0 hold edge, 1 mirror, 2 return to `unrefracted`.
kelvra::Pixel prismSample(const Image& image, double x, double y, int policy, kelvra::Pixel unrefracted);

// Rec.2020 luma in single precision: (red term + green term) + blue term.
inline float luma(const kelvra::Pixel& p) {
    return (0.2627002f * p.r + 0.67799807f * p.g) + 0.059301715f * p.b;
}

// ---------------------------------------------------------------- Brasque firelight

struct FireProfile {
    double temperature;
    double surgeRate;
    double flutterRate;
    double surgeAmount;
    double flutterAmount;
    double flameScale;
    double flareGain;
};

// "Candle", "Fireplace", "Campfire", "Bonfire".
inline constexpr std::array<FireProfile, 4> fireProfiles{{
    {1750.0, 0.65, 4.5, 0.10, 0.16, 0.64, 0.28},
    {2150.0, 0.38, 3.4, 0.25, 0.10, 1.10, 0.70},
    {2000.0, 0.52, 5.8, 0.32, 0.18, 0.96, 1.00},
    {2400.0, 0.26, 4.1, 0.37, 0.15, 1.50, 1.25},
}};

// The row of a `brasque_preset` value; NaN or a value rounding outside 0..3
// throws std::out_of_range "array::at".
const FireProfile& fireProfile(double preset);

struct FlameLobe {
    double x;
    double y;
    double depth;
    double weight;
    kelvra::Pixel color;
};

// One node of the light grid.
struct LightField {
    double r;
    double g;
    double b;
    double dirX;
    double dirY;
    double depth;
};

struct GridSize {
    int cols;
    int rows;
};

// The frame's flicker F: four instants T + E * {-0.375, -0.125, 0.125,
// 0.375}, with productionNoise or smoothNoise.
double fireFlicker(const FireProfile& profile, double scaledTime, double span, std::uint32_t seed,
                   double activity, double flares, bool production);

// The five lobes of a frame: `scaledTime` T, exposure span E, flicker F,
// frame aspect and aim; size, dance, depth, position and warmth are read
// from the settings.
std::array<FlameLobe, 5> flameLobes(const FireProfile& profile, bool production, std::uint32_t seed,
                                    double scaledTime, double span, double flicker, double activity,
                                    const Settings& settings, double frameAspect, double cosA, double sinA);

// Flame colour of a temperature fraction t in [0, 1], Rec.2020, alpha 1.
kelvra::Pixel flameColor(double t);

// Cells of the light grid for a source of width x height.
GridSize brasqueGrid(const Request& request, int width, int height, bool production);

// Result pixels plus the light grid's nodes, in bytes (64-bit sums).
std::int64_t brasqueScratchBytes(std::int64_t width, std::int64_t height, std::int64_t cols, std::int64_t rows);

// "Refined 0.2" (production false) and "Production preview 0.5".
Image brasqueFirelight(const Request& request, const Settings& settings, bool production);

// "Orvanta 0.1".
Image brasqueOrvanta(const Request& request, const Settings& settings);

// ---------------------------------------------------------------- Vitrane glass

// `vitrane_geometry` values; every Vitrane model renders a rounded value
// outside 0..2 as the Kaleidoscope.
inline constexpr int kEdgeWedge = 0;
inline constexpr int kTriangleFacets = 1;
inline constexpr int kCrystalEchoes = 2;
inline constexpr int kKaleidoscope = 3;

// The geometry of the settings (fallback 0), folded into 0..3.
int glassGeometry(const Settings& settings);

// `vitrane_facets` as a face or sector count: clamped to [3, 12] before
// rounding, NaN or absent 5. The count sizes fixed tables and divides the
// circle, so no caller may see a value outside that range.
int glassFacets(const Settings& settings);

// The drifting glass: centre in frame widths and heights, angle in radians,
// at `secs` (already wrapped) times `vitrane_speed`.
struct GlassDrift {
    double x;
    double y;
    double angle;
};
GlassDrift glassDrift(const Settings& settings, double secs, bool production);

// Wavelength taps: one tap at the glass index itself, or seven around it
// (floored), each weighting its red, green and blue contribution.
inline constexpr int kMaxTaps = 7;
inline constexpr double kSolidIorFloor = 1.000001;
inline constexpr double kRefinedIorFloor = 1.01;

struct WavelengthTaps {
    int count;
    std::array<double, kMaxTaps> ior;
    std::array<std::array<double, 3>, kMaxTaps> weight;  // red, green, blue
};
WavelengthTaps wavelengthTaps(double ior, double dispersion, double floor);

// Unpolarised Fresnel reflectance of one interface for the incidence cosine
// on the side the ray comes from; n is the glass index.
enum class Interface { Entering, Leaving };
double fresnel(double cosine, double n, Interface direction);

struct Vec3 {
    double x;
    double y;
    double z;
};

inline double dot(const Vec3& a, const Vec3& b) {
    return (a.x * b.x + a.y * b.y) + a.z * b.z;
}

// v divided by its length; (0, 0, 1) when the length is not above 1e-12.
Vec3 unitOrUp(const Vec3& v);

// "Orvanta 0.1": the flat prism, and the Kaleidoscope of every model.
Image vitrane(const Request& request, const Settings& settings);

// What the view ray does in one face at one tap of "Refined 0.2".
struct FacetResponse {
    Vec3 inner;         // inside the glass; zero on total reflection at the front
    Vec3 outer;         // below the glass; zero when it does not refract out
    double reflection;  // weight of the mirrored view; 1 when it does not refract out
    bool refracts;
};
FacetResponse facetTransfer(const Vec3& front, const Vec3& back, int tap, const WavelengthTaps& taps,
                            double reflections);

// "Refined 0.2" for the wedge, triangle and crystal; other geometries go
// to vitrane.
Image vitraneRefined(const Request& request, const Settings& settings);

}  // namespace orvanta::optical
