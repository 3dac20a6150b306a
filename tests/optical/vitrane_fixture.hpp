#pragma once

// Settings, sources and pixel lookups the Vitrane tests share.

#include <cmath>
#include <cstddef>
#include <map>
#include <string>

#include "optical_fixture.hpp"
#include "orvanta/types.hpp"
#include "products/optical/optical.hpp"

namespace orvanta::testing {

// The Vitrane defaults with a static, unrotated glass, then `overrides`.
inline Settings stillGlass(const std::map<std::string, double>& overrides = {}) {
    Settings s = opticalSettings(Vitrane, {{"vitrane_drift", 0.0}, {"vitrane_rotation", 0.0}});
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

// An opaque source whose red and green are linear in x and y (bilinear
// sampling reproduces them) and whose blue is a fixed grey.
inline Image gradientSource(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.pixels[static_cast<std::size_t>(y) * width + x] =
                kelvra::Pixel{static_cast<float>(x) / static_cast<float>(width),
                              static_cast<float>(y) / static_cast<float>(height), 0.25f, 1.0f};
        }
    }
    return image;
}

inline const kelvra::Pixel& at(const Image& image, int x, int y) {
    return image.pixels.at(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                           static_cast<std::size_t>(x));
}

inline bool near(const kelvra::Pixel& a, const kelvra::Pixel& b, float tolerance) {
    return std::fabs(a.r - b.r) <= tolerance && std::fabs(a.g - b.g) <= tolerance &&
           std::fabs(a.b - b.b) <= tolerance && std::fabs(a.a - b.a) <= tolerance;
}

// The two Vitrane renderers of this family so far.
enum class Glass { Prism, Refined };

inline const char* glassName(Glass g) { return g == Glass::Prism ? "Orvanta 0.1" : "Refined 0.2"; }

inline Image renderGlass(Glass g, const Request& request, const Settings& settings) {
    return g == Glass::Prism ? optical::vitrane(request, settings) : optical::vitraneRefined(request, settings);
}

inline constexpr Glass kGlasses[] = {Glass::Prism, Glass::Refined};

}  // namespace orvanta::testing
