#pragma once

// Frames, settings and comparisons the night-sky tests share.

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/types.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"
#include "support/images.hpp"

namespace orvanta::testing {

// Vespira's defaults with the sky model `algorithm`, then `overrides`.
inline Settings settingsFor(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(Vespira);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

// Colour ramps over the frame; alpha alternates in 40-pixel squares between
// opaque and a partial cover, so "Composite" meets both.
inline Image checkeredSource(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            image.pixels[static_cast<std::size_t>(y) * width + x] =
                kelvra::Pixel{0.2f * fx, 0.1f * fy, 0.05f, (x / 40 + y / 40) % 2 == 0 ? 1.0f : 0.25f * fx};
        }
    }
    return image;
}

// One frame: resolved settings, a request over its own source, and the
// camera and scene the driver would build for them. A test's own frame type
// adds what its renderer needs on top of place().
struct SkyShot {
    std::shared_ptr<Image> source;
    Request request;
    Settings settings;
    SkyCamera camera{};
    SkyScene scene{};

    void place() {
        request.source = source.get();
        camera = skyCamera(settings, skyAspect(request), source->width, source->height);
        scene = skyScene(settings);
    }
};

// Field by field: a splat's tail padding is not part of its value.
inline bool sameSplats(const SkySplats& a, const SkySplats& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const SkySplat& p = a[i];
        const SkySplat& q = b[i];
        if (p.x != q.x || p.y != q.y || p.sigmaX != q.sigmaX || p.sigmaY != q.sigmaY || p.flux != q.flux ||
            p.r != q.r || p.g != q.g || p.b != q.b) {
            return false;
        }
    }
    return true;
}

inline bool sameSource(const MeasuredSource& a, const MeasuredSource& b) {
    return a.hash == b.hash && a.direction.x == b.direction.x && a.direction.y == b.direction.y &&
           a.direction.z == b.direction.z && a.flux == b.flux && a.twinkleWeight == b.twinkleWeight &&
           std::memcmp(&a.colour, &b.colour, sizeof(kelvra::Pixel)) == 0;
}

inline bool sameSources(const std::vector<MeasuredSource>& a, const std::vector<MeasuredSource>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameSource(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace orvanta::testing
