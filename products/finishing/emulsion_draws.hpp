#pragma once

// The emulsion model's random draws (uniform values from 32-bit hashes, the
// per-cell xorshift32 generator) and its small per-pixel steps.

#include <algorithm>
#include <cstdint>

#include "kelvra/pixel.hpp"

namespace orvanta::finishing {

inline constexpr std::uint32_t kEmulsionPhi = 0x9E3779B9u;

// (float(h >> 8) + 0.5) * 2^-24 in float; the top value rounds to 1.
inline float emulsionUniform(std::uint32_t h) {
    return (static_cast<float>(h >> 8) + 0.5f) * 0x1p-24f;
}

inline std::uint32_t emulsionXorshift(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The mixed draw of a generator state and its 8-bit table index.
inline float emulsionMixed(std::uint32_t x) { return emulsionUniform(x * 0x9E3779BBu); }
inline int emulsionIndex8(std::uint32_t x) { return static_cast<int>((x * 0x9E3779BBu) >> 24); }

// max(v, 0) that also takes a NaN to 0.
inline float emulsionNonNegative(float v) { return v > 0.0f ? v : 0.0f; }

// [0, 1] with NaN taken to 0: every value that becomes a table index
// passes through one of these.
inline float emulsionUnit(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }
inline double emulsionUnit(double v) { return v > 0.0 ? (v < 1.0 ? v : 1.0) : 0.0; }

// A 4097-entry table at v in [0, 1], linearly interpolated in float.
inline float emulsionLookup(const float* table, float v) {
    const float p = v * 4096.0f;
    const int i = std::min(static_cast<int>(p), 4095);
    const float f = p - static_cast<float>(i);
    return table[i] + (table[i + 1] - table[i]) * f;
}

inline float emulsionLuminance(const kelvra::Pixel& p) {
    return 0.2627002f * p.r + 0.67799807f * p.g + 0.059301715f * p.b;
}

}  // namespace orvanta::finishing
