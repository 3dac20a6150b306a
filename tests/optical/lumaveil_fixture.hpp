#pragma once

// Small frames and requests for the caustic models' tests.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/toolkit.hpp"
#include "orvanta/types.hpp"
#include "support/images.hpp"

namespace orvanta::testing {

// A non-uniform source: colours from a hash, mostly opaque, with partial,
// zero and negative alpha and some black pixels.
inline Image causticSource(int width, int height) {
    Image image(width, height, kelvra::Pixel{0, 0, 0, 1});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint32_t h = hash32(static_cast<std::uint32_t>(y * 7919 + x));
            kelvra::Pixel& p = image.pixels[static_cast<std::size_t>(y) * width + x];
            p.r = static_cast<float>(h & 255u) / 200.0f;
            p.g = static_cast<float>((h >> 8) & 255u) / 220.0f;
            p.b = static_cast<float>((h >> 16) & 255u) / 240.0f;
            switch ((x + 3 * y) % 11) {
                case 0: p.a = 0.0f; break;
                case 1: p.a = -0.25f; break;
                case 2: p.a = 0.5f; break;
                case 3: p = {0.0f, 0.0f, 0.0f, 1.0f}; break;
                default: p.a = 1.0f; break;
            }
        }
    }
    return image;
}

inline Request causticRequest(const Image& source, double time = 30.0, double frameRate = 24.0) {
    Request request;
    request.source = &source;
    request.time = time;
    request.frameRate = frameRate;
    return request;
}

// The product's defaults with `algorithm` set to the model and overrides.
inline Settings causticSettings(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings settings = defaults(Lumaveil);
    settings.values["algorithm"] = algorithm;
    for (const auto& [name, value] : overrides) settings.values[name] = value;
    return settings;
}

}  // namespace orvanta::testing
