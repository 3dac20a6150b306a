#pragma once

// The faint stars that longer lenses reach with lens depth on: generated on
// demand per cell of a fixed equal-area grid of the galactic sphere and per
// shell of 0.25 magnitude, only for the cells in view and only down to the
// depth each cell's crowding allows, and kept in a process-wide cache with
// least-recently-used trimming.

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orvanta/types.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

// The grid: 180 equal-area bands in sin(latitude) times 360 columns in
// longitude; cell k sits in band k / 360, column k % 360.
inline constexpr int kDeepBands = 180;
inline constexpr int kDeepColumns = 360;
inline constexpr std::uint32_t kDeepCells = 64800;
// Shells of 0.25 magnitude from 11 down to 16.5.
inline constexpr int kDeepShells = 22;
// The cache ends every render below this many bytes of sources.
inline constexpr std::uint64_t kDeepCacheLimit = 134217729;

// One cell of the grid: its centre as a galactic vector and the largest
// angle from it to the cell's boundary, plus 0.001 rad.
struct DeepCellShape {
    SkyVec centre{0.0, 0.0, 1.0};
    double radius = 0.0;
};

// The 64,800 shapes in cell order, built once.
const std::vector<DeepCellShape>& deepCellShapes();

// One faint star.
struct DeepSource {
    MeasuredSource source;
    double count = 0.0;    // N at the star's magnitude
    double density = 0.0;  // star density model at its own direction
};

// The faint stars of one cell, shell by shell; immutable once shared.
struct DeepCell {
    std::vector<DeepSource> sources;
    std::array<std::int32_t, kDeepShells> counts{};  // sources in shells 0 to j
    std::int32_t level = 0;                          // shells generated
};

// The share of all stars per steradian toward latitude b at longitude
// distance dL from the bulge centre.
double deepDensity(double b, double dL);

// The smallest and the largest density within cell `cell`.
double deepCellDensityMin(std::uint32_t cell);
double deepCellDensityMax(std::uint32_t cell);

// Shells a cell needs: from its smallest density, the scene's crowding
// density and magLimit; 0 (skip) when nothing is needed or the level is not
// a number, at most 22.
int deepCellLevel(const SkyScene& scene, std::uint32_t cell);

// The cells in view of the camera, with the view radius widened by
// `margin`, each with its level above 0, in cell order.
std::vector<std::pair<std::uint32_t, int>> deepSelection(const SkyScene& scene,
                                                         const SkyCamera& camera, double margin);

// Candidates in a shell of mean mu: Poisson by the product method below a
// mean of 40, by the normal approximation from 40 up; 0 when mu <= 0.
std::uint32_t deepPoissonCount(std::uint32_t shellHash, double mu);

// The cell's stars down to shell level - 1, extending `previous` (a
// shallower copy of the same cell, or null for a fresh cell).
std::shared_ptr<DeepCell> growDeepCell(const SkyScene& scene, double colourVariation,
                                       double warmthFactor, const DeepCell* previous,
                                       std::uint32_t cell, int level);

// What the deep stars of a frame will take, estimated from the selection
// alone (not from what the cache holds) with the means the shell draws use.
struct DeepEstimate {
    double candidates = 0.0;  // expected candidates of every selected shell
    double bytes = 0.0;       // the cells (80 each) and the output list (64 each)
};
DeepEstimate deepEstimate(const SkyScene& scene, const std::vector<std::pair<std::uint32_t, int>>& selected);

// One render's deep stars may take at most this many bytes by the estimate:
// the cells it grows plus the list it hands to the splats.
inline constexpr double kDeepRenderBytes = 536870912.0;

// Refuses (std::length_error, the splat work budget's message) a selection
// whose estimate exceeds kDeepRenderBytes, before any cell is grown.
void checkDeepWork(const DeepEstimate& estimate);

// The faint stars of the frame, from cached or newly grown cells. `margin`
// widens the view's radius by the splat margin. Polls request.cancel;
// throws Cancelled.
std::vector<MeasuredSource> deepStars(const Request& request, const Settings& settings,
                                      const SkyScene& scene, const SkyCamera& camera, double margin);

// The same from a selection made (and checked) beforehand.
std::vector<MeasuredSource> deepStars(const Request& request, const Settings& settings,
                                      const SkyScene& scene,
                                      const std::vector<std::pair<std::uint32_t, int>>& selected);

// What the cell cache holds now: cells with their levels, most recently
// used first, and their bytes (80 per reserved source slot).
struct DeepCacheState {
    std::vector<std::pair<std::uint32_t, int>> cells;
    std::uint64_t bytes = 0;
    MeasuredKey key;
};
DeepCacheState deepCacheState();

}  // namespace orvanta
