#pragma once

// Bit-for-bit comparison of pixels and whole images. Determinism checks use
// these rather than ==, which would call -0 and 0 equal and NaN unequal.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// FNV-1a over raw bytes, continuing from `h`: pins bit patterns of small results.
inline std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t h = 1469598103934665603ull) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

template <class T, class Allocator>
std::uint64_t fnv1a(const std::vector<T, Allocator>& v, std::uint64_t h = 1469598103934665603ull) {
    return fnv1a(v.data(), v.size() * sizeof(T), h);
}

// FNV-1a over the bytes of every pixel.
inline std::uint64_t fnv1a(const Image& image) { return fnv1a(image.pixels); }

// FNV-1a over the frame's size (width, then height) and then its pixel bytes.
inline std::uint64_t frameHash(const Image& image) {
    std::uint64_t h = fnv1a(&image.width, sizeof image.width);
    h = fnv1a(&image.height, sizeof image.height, h);
    return fnv1a(image.pixels, h);
}

}  // namespace orvanta::testing
