#pragma once

// Lumaveil, the refracted-light caustics: the wave-surface photon model
// ("Reference 0.3" and "Production preview 0.5"), its predecessor with
// elliptical footprints ("Refined 0.2") and the painted ridge patterns
// ("Orvanta 0.1"). Internal to the optical family; the tests reach the
// sizing and splatting steps through this header.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "orvanta/types.hpp"
#include "products/optical/optical.hpp"

namespace orvanta::optical {

// The unit draw shared by the three models: the top 24 bits of hash32(n)
// as a fraction of 2^24, in [0, 1).
double lumaveilDraw(std::uint32_t n);

// Unpolarised Fresnel reflectance of one interface entered from air into a
// medium of index n, for an incidence cosine clamped to [0, 1].
double lumaveilFresnel(double cosIncidence, double n);

// A light tint given in Rec.709 primaries (single precision), in the
// Rec.2020 working space.
struct Tint {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
};
Tint lumaveilTint(float r709, float g709, float b709);

// The light of one caustic frame: the irradiance grid (float per cell,
// row-major, row 0 on image row 0) and how it relights the source.
struct CausticLight {
    const std::vector<float>* grid = nullptr;
    int rows = 0;
    int cols = 0;
    double lightX = 0.0;
    double lightY = 0.0;
    double lightZ = 1.0;
};

// The compositing settings both physical models share, read once.
struct CausticLook {
    double gain = 0.0;  // 0.22 x strength
    double warmth = 0.4;
    double shadow = 0.1;
    double normalStrength = 1.0;
    double ambient = 0.85;
    double highlight = 0.75;
    bool irradianceView = false;
};
CausticLook causticLook(const Settings& settings, double strength);

// "lumaveil_strength", 0.9 when absent; nothing when it is exactly 0, where
// every model returns the source untouched (NaN is not 0).
std::optional<double> lumaveilStrength(const Settings& settings);

// Relights `result` (a copy of the source) from the irradiance grid.
// Polls cancel per row and every 256 pixels.
void composeCaustics(const Request& request, const CausticLook& look, const CausticLight& light, Image& result);

// Working and photon grids of the wave-surface model. `rowsAvailable` is
// the picture height (Production preview: at full resolution), `aspect` the
// display aspect. Throws std::invalid_argument "Caustic photon grid exceeds
// supported geometry".
struct CausticGrid {
    int rows = 0;
    int cols = 0;
    int marginRows = 0;
    int marginCols = 0;
    int photonRows = 0;
    int photonCols = 0;
    double dx = 0.0;  // photon spacing, picture-height units
    double dy = 0.0;
};
CausticGrid causticGrid(double rowsAvailable, double aspect, double scale, double depth, double lightAngle);

// Scratch bytes (64-bit sums) the wave-surface model holds for `waves`
// waves on a width x height frame.
std::int64_t causticScratch(const CausticGrid& grid, int waves, int width, int height);

// Working grid, margins and minimum footprint of "Refined 0.2". Throws
// std::invalid_argument "Invalid caustic working-grid spacing".
struct RefinedGrid {
    int rows = 0;
    int cols = 0;
    int marginRows = 0;
    int marginCols = 0;
    int photonRows = 0;
    int photonCols = 0;
    double dx = 0.0;  // cell spacing, picture-height units
    double dy = 0.0;
    double sigmaMin = 0.0;  // cells
};
RefinedGrid refinedGrid(int height, double aspect, double depth, double softness);
// Scratch bytes of "Refined 0.2", likewise.
std::int64_t refinedScratch(const RefinedGrid& grid, int waves, int width, int height);

// Where one ray of "Refined 0.2" lands, in working cells, and its energy.
struct RayHit {
    float column = 0.0f;
    float row = 0.0f;
    float weight = 0.0f;
};

// The footprint of one ray from its neighbours' half central differences
// (a = along the photon row, b = along the photon column). `finite` is
// false when a term is NaN or infinite; the ray is then dropped.
struct Footprint {
    double cxx = 0.0;
    double cyy = 0.0;
    double cxy = 0.0;
    double det = 0.0;
    int rx = 0;
    int ry = 0;
    bool finite = false;
};
Footprint footprint(double ax, double ay, double bx, double by, double sigmaMin);

// Spreads every interior ray's weight over its footprint into a zeroed
// rows x cols grid. Polls cancel per row and every 256 rays.
std::vector<float> splatFootprints(const std::vector<RayHit>& hits, int photonRows, int photonCols, int rows,
                                   int cols, double sigmaMin, const std::function<bool()>& cancel);

// Per-frame widths of the ridge patterns: the pattern-plane size of one
// picture row, the three ridge widths and the fade towards a flat light.
struct RidgeWidths {
    double footprint = 0.0;
    double cells = 0.0;
    double ripples = 0.0;
    double glass = 0.0;
    double fade = 0.0;
};
RidgeWidths ridgeWidths(double scale, double tilt, double softness, int height);

// The renderers.
Image lumaveilReference(const Request& request, const Settings& settings);
Image lumaveilRefined(const Request& request, const Settings& settings);
Image lumaveilRidge(const Request& request, const Settings& settings);

}  // namespace orvanta::optical
