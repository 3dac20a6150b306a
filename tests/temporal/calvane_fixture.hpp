#pragma once

// Shots for Calvane's tests: a current frame at time 10 and neighbours in
// the order the host supplies them (t - 1, t + 1, t - 2, t + 2, ...).

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/types.hpp"
#include "temporal_fixture.hpp"

namespace orvanta::testing {

inline constexpr double kNow = 10.0;

// Time offset of the i-th neighbour the host supplies: -1, +1, -2, +2, ...
inline double neighbourOffset(int i) { return i % 2 == 0 ? -(i / 2 + 1) : (i - 1) / 2 + 1; }

// A Shot of its own name in the one test executable: accumulation_fixture.hpp
// has another, and two inline Shot::request() of one name would clash.
inline namespace neighbours {

struct Shot {
    Image source;
    std::vector<TimedImage> history;
    double scaleX = 1.0;
    double scaleY = 1.0;

    // Appends `image` as the next neighbour in host order.
    Shot& then(Image image) {
        history.push_back(TimedImage{kNow + neighbourOffset(static_cast<int>(history.size())), std::move(image)});
        return *this;
    }

    Request request() const {
        Request r;
        r.source = &source;
        r.time = kNow;
        r.historyView = &history;
        r.renderScaleX = scaleX;
        r.renderScaleY = scaleY;
        return r;
    }
};

}  // namespace neighbours

// A w x h opaque grey current frame and one flat neighbour per level.
inline Shot greyShot(std::vector<float> neighbours, int w = 64, int h = 64, float current = 0.18f) {
    Shot shot{Image(w, h, grey(current)), {}};
    for (float v : neighbours) shot.then(Image(w, h, grey(v)));
    return shot;
}

// Calvane's defaults with `algorithm` and the given changes.
inline Settings calvane(double algorithm, const std::map<std::string, double>& changes = {}) {
    Settings s = defaults(Calvane);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : changes) s.values[name] = v;
    return s;
}

inline Image renderCalvane(const Shot& shot, const Settings& settings) {
    return temporalRender(Calvane, shot.request(), settings);
}

// Green gain of output over source at (x, y), in stops.
inline double stopsAt(const Image& out, const Image& source, int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(source.width) + static_cast<std::size_t>(x);
    return std::log2(static_cast<double>(out.pixels[i].g) / static_cast<double>(source.pixels[i].g));
}

// A footage-like frame: the smooth texture moved by (dx, dy), its exposure
// changed by `stops`.
inline Image movedTexture(int w, int h, double dx, double dy, double stops) {
    return texturedFrame(w, h, [dx, dy](double& x, double& y) { x -= dx; y -= dy; },
                         static_cast<float>(std::exp2(stops)));
}

}  // namespace orvanta::testing
