/*
 * Header-only versions of the clock, aspect, scratch limit, integer conversion and lattice noise
 * used by optical effects. The noise functions wrap their argument, take its floor as the lattice
 * index through opticalInteger, and let opticalNoise blend the two neighbouring values. Invalid
 * requests and oversized budgets throw.
 */
#pragma once

// Stand-ins for the optical family's shared helpers until the family's own
// header lands; replaced by it, not kept.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvanta/toolkit.hpp"
#include "orvanta/types.hpp"

namespace orvanta {

// Saturating conversion with NaN mapped to 0. The bounds are tested before the cast because
// casting a double outside the range of T is undefined; the 64-bit maximum rounds up to 2^63 as a
// double, which >= still catches.
template <class T>
T opticalInteger(double value) {
    if (std::isnan(value)) return 0;
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (value <= lo) return std::numeric_limits<T>::min();
    if (value >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

inline void checkOpticalScratch(std::uint64_t bytes) {
    if (bytes > (std::uint64_t{1} << 30))
        throw std::length_error("Optical scratch exceeds the 1 GiB per-render limit");
}

inline double seconds(const Request& request, bool production) {
    if (!std::isfinite(request.time) || !std::isfinite(request.frameRate) || !(request.frameRate > 0.0))
        throw std::invalid_argument("Invalid optical time or frame rate");
    const double q = request.time / request.frameRate;
    if (!std::isfinite(q)) throw std::invalid_argument("Optical time overflow");
    return std::remainder(q, production ? 1099511627776.0 : 65536.0);
}

inline double aspect(const Request& request) {
    const double sx = request.renderScaleX, sy = request.renderScaleY, pa = request.pixelAspect;
    if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(pa) || sx <= 0 || sy <= 0 || pa <= 0)
        throw std::invalid_argument("Invalid optical image geometry");
    const double a = (request.source->width * pa * sy) / (request.source->height * sx);
    // Written as negated comparisons so that a NaN aspect fails too.
    if (!(a <= 10000.0) || !(a >= 0.0001))
        throw std::invalid_argument("Optical frame aspect exceeds supported 1:10000 to 10000:1 range");
    return a;
}

inline double opticalLattice(std::uint32_t k, std::uint32_t seed) {
    std::uint32_t h = (k * 0x9E3779B9u) ^ seed;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    return static_cast<double>((h >> 8) ^ (h >> 24)) * 0x1p-24 * 2.0 - 1.0;
}

inline double opticalNoise(double w, std::uint32_t n, std::uint32_t seed) {
    const double f = std::floor(w);
    // Clamped so that the smoothstep weight below cannot leave 0 to 1.
    double t = std::min(w - f, 1.0);
    t = std::max(t, 0.0);
    const double s = t * t * (3.0 - 2.0 * t);
    const std::uint32_t a = n * 0x9E3779B9u;
    // Adding the multiplier once equals hashing n + 1, since (n + 1) * m = n * m + m modulo 2^32;
    // this saves a multiplication and wraps correctly at the last index.
    const std::uint32_t b = a + 0x9E3779B9u;
    auto value = [&](std::uint32_t h) {
        h ^= seed;
        h ^= h >> 16;
        h *= 0x7FEB352Du;
        h ^= h >> 15;
        h *= 0x846CA68Bu;
        return static_cast<double>((h >> 8) ^ (h >> 24)) * 0x1p-24 * 2.0 - 1.0;
    };
    return value(a) * (1.0 - s) + value(b) * s;
}

inline double smoothNoise(double x, std::uint32_t seed) {
    // Repeats every 1048576 units; the wrapped value lies within half a period of zero, so its
    // floor fits 32 bits.
    const double w = std::remainder(x, 1048576.0);
    return opticalNoise(w, static_cast<std::uint32_t>(opticalInteger<std::int32_t>(std::floor(w))), seed);
}

inline double productionNoise(double x, std::uint32_t seed) {
    const double w = std::remainder(x, 4294967296.0);
    // The floor can reach 2^31, too large for a signed 32-bit integer, hence the 64-bit step.
    return opticalNoise(w, static_cast<std::uint32_t>(opticalInteger<std::int64_t>(std::floor(w))), seed);
}

inline double normalResponse(const Request& request, int, int, double, double, double, double strength, double) {
    if (request.normals == nullptr || !(strength > 0.0)) return 1.0;
    return 1.0;
}

}  // namespace orvanta
