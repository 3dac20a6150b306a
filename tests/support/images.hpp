#pragma once

// Bit-for-bit comparison of pixels and whole images. Determinism checks use
// these rather than ==, which would call -0 and 0 equal and NaN unequal.

#include <cstring>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::testing {

inline bool samePixel(const kelvra::Pixel& a, const kelvra::Pixel& b) {
    return std::memcmp(&a, &b, sizeof(kelvra::Pixel)) == 0;
}

// Same size and the same bytes in every pixel.
inline bool samePixels(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
           std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(kelvra::Pixel)) == 0;
}

}  // namespace orvanta::testing
