#pragma once

// Shots for Tramell's tests: a textured current frame at time 10 and
// neighbours in host order (t - 1, t + 1, t - 2, t + 2, ...).

#include <cmath>
#include <map>
#include <string>

#include "calvane_fixture.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "temporal_fixture.hpp"

namespace orvanta::testing {

// Tramell's defaults with `algorithm` and the given changes.
inline Settings tramell(double algorithm, const std::map<std::string, double>& changes = {}) {
    Settings s = defaults(Tramell);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : changes) s.values[name] = v;
    return s;
}

inline Image renderTramell(const Shot& shot, const Settings& settings) {
    return temporalRender(Tramell, shot.request(), settings);
}

// Fine texture a block match can lock onto: the smooth texture plus a
// higher-frequency ripple, moved by (dx, dy) and scaled by 2^stops, with
// alpha `alpha`.
inline Image detailedFrame(int w, int h, double dx, double dy, double stops = 0.0, float alpha = 1.0f) {
    Image image(w, h, grey(0.0f));
    const double gain = std::exp2(stops);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double u = x - dx, v = y - dy;
            const double l = texture(u, v) + 0.08 * std::sin(0.9 * u + 0.4 * v) * std::cos(0.7 * v - 0.3 * u);
            const float c = static_cast<float>(gain * l);
            image.pixels[static_cast<std::size_t>(y) * w + x] = kelvra::Pixel{c, 0.95f * c, 1.05f * c, alpha};
        }
    }
    return image;
}

}  // namespace orvanta::testing
