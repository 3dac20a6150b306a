#pragma once

// The emulsion model's random draws: uniform values from 32-bit hashes and
// the per-cell xorshift32 generator.

#include <cstdint>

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

}  // namespace orvanta::finishing
