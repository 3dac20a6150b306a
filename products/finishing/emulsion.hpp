#pragma once

// Corvel's emulsion model, "Reference 0.3": a fixed population of sensitized
// sites that develop where the exposure reaches their trigger level, scanned
// through a subsampled Gaussian aperture in stripes of output rows. Internal
// to the finishing family; declared here for finishingRender and the tests.

#include <array>
#include <cstdint>
#include <vector>

#include "orvanta/types.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

// Rows of output per stripe of the scan; the stripe memory limit is always
// judged at this height.
inline constexpr int kEmulsionStripeRows = 32;

// Entries of the development, inverse development and gain tables.
inline constexpr int kEmulsionLevels = 4097;

// A Gaussian pixel aperture along one axis, integrated over n subsamples of
// each of its 2 * radius + 1 taps. Throws std::runtime_error "Emulsion scan
// footprint exceeds the CPU limit" for a sigma (render pixels) that is not
// finite, negative or above 128.
struct EmulsionAperture {
    int radius = 0;
    int subsamples = 0;
    std::vector<float> weights;   // (tap + radius) * n + k
    std::vector<float> maskSums;  // (tap + radius) * 2^n + mask

    EmulsionAperture() = default;
    EmulsionAperture(double sigma, int subsamples);
};

// Subsample masks of one stripe pixel: bit row * n + column.
struct EmulsionSample {
    std::uint64_t coverage = 0;
    std::uint64_t core = 0;  // inner 0.7 ellipse of dye clouds; 0 for silver
};

// The per-render tables: site population, development curves and gains.
struct EmulsionTables {
    std::array<double, 256> s{};       // relative site radius
    std::array<double, 256> s2{};      // its square
    std::array<double, 256> radius{};  // R0 * s, full-source pixels
    std::array<double, 256> e0{};      // shape: sqrt(q)
    std::array<double, 256> e1{};      // shape: 1 / sqrt(q)
    std::array<double, 256> e2{};      // shape: shear
    double largestRadius = 0.0;
    double smallestS2 = 0.0;
    double meanArea = 0.0;  // m, in units of R0^2
    std::array<double, 65> counts{};  // P(sites in a cell <= k)
    std::vector<float> development;   // kEmulsionLevels entries
    std::vector<float> inverse;       // kEmulsionLevels entries
    std::vector<float> gain;          // kEmulsionLevels entries
    std::array<double, 256> scaleA{};  // radius * renderScaleX / pixelAspect
    std::array<double, 256> scaleB{};  // radius * renderScaleY
    std::array<double, 256> scaleC{};  // 65535 * min(s^2) / s^2
};

// Everything the scan needs, after every refusal of the model has passed.
struct EmulsionPlan {
    bool silver = false;
    int layers = 0;
    int subsamples = 0;
    std::uint32_t baseSeed = 0;
    double development = 1.0;  // corvel_development
    double cellX = 0.0;
    double cellY = 0.0;
    double reachX = 0.0;
    double reachY = 0.0;
    EmulsionTables tables;
    EmulsionAperture horizontal;
    EmulsionAperture vertical;
};

// The checks and tables of the model, in step order: image geometry,
// particle geometry, frame time, population density, cell count, aperture
// footprint, stripe memory. Throws std::runtime_error with the model's
// messages; allocates nothing large.
EmulsionPlan emulsionPlan(const Request& request, const Settings& settings);

// Site-count table of a Poisson population with `lambda` sites per cell;
// std::runtime_error "Unsupported emulsion population density" when 64
// sites cover less than 0.9999999999 of it.
std::array<double, 65> emulsionSiteCounts(double lambda);

// Inverse of a development curve (kEmulsionLevels entries, rising): the
// level at which the coverage j / 4096 is reached, 1 where it never is.
std::vector<float> emulsionInverse(const std::vector<float>& development);

// The stripe scan: the filtered coverage deviation of layer L into channel
// L of O (the source's size, zeroed). Polls request.cancel.
void emulsionScan(const EmulsionPlan& plan, const Request& request, Image& O, int stripeRows);

// The model (corvelReference03) with a chosen stripe height: strength-0
// shortcut, then emulsionPlan, the stripe scan, colour coupling,
// statistics and application. Polls request.cancel and throws Cancelled.
// Heights other than kEmulsionStripeRows are for the tests that show the
// stripe boundaries leave no trace.
Image emulsionRender(const Request& request, const Settings& settings, int stripeRows);

}  // namespace orvanta::finishing
