#pragma once

// A current frame with earlier frames around it, rendered through the
// family's dispatch: the shots of the Lingora and Horavel tests.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "temporal_fixture.hpp"

namespace orvanta::testing {

struct Shot {
    Image source;
    std::vector<TimedImage> history;
    double time = 10.0;
    double frameRate = 24.0;
    std::function<bool()> cancel;

    explicit Shot(Image current) : source(std::move(current)) {}

    // An earlier (or any) frame at `t`.
    Shot& add(double t, Image image) {
        history.push_back(TimedImage{t, std::move(image)});
        return *this;
    }

    // The render view, as the pipeline hands it to the family.
    Request request() const {
        Request owner;
        owner.source = &source;
        owner.time = time;
        owner.frameRate = frameRate;
        owner.cancel = cancel;
        owner.historyView = &history;
        return owner.renderView();
    }
};

// The catalog defaults of `product` with `algorithm` and the changes.
inline Settings settingsOf(Product product, double algorithm, const std::map<std::string, double>& changes = {}) {
    Settings s = defaults(product);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : changes) s.values[name] = v;
    return s;
}

inline Image renderShot(Product product, const Shot& shot, const Settings& settings) {
    return temporalRender(product, shot.request(), settings);
}

inline const kelvra::Pixel& at(const Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)];
}

inline kelvra::Pixel& at(Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)];
}

inline std::uint64_t hashOf(const Image& image) { return fnv1a(image.pixels); }

// A small footage-like shot: a coloured texture with soft alpha at one edge,
// six earlier frames moving about a pixel a frame (the texture sampled at
// the moved positions), a few highlights above the default thresholds and
// one frame two stops darker.
inline Shot footageShot(int w = 40, int h = 36) {
    const auto frame = [w, h](double dx, double dy, float gain, int hx, int hy) {
        Image image(w, h, grey(0.0f));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float l = gain * static_cast<float>(texture(x - dx, y - dy));
                const float a = x < 3 ? 0.25f * static_cast<float>(x + 1) : 1.0f;
                at(image, x, y) = kelvra::Pixel{1.1f * l, l, 0.8f * l, a};
            }
        }
        at(image, hx, hy) = kelvra::Pixel{3.0f, 1.2f, 0.4f, 1.0f};
        at(image, (hx + 7) % w, (hy + 5) % h) = kelvra::Pixel{2.0f, 2.0f, 2.0f, 0.6f};
        return image;
    };
    Shot shot(frame(0.0, 0.0, 1.0f, 30, 20));
    for (int i = 1; i <= 6; ++i)
        shot.add(10.0 - i, frame(1.1 * i, -0.6 * i, i == 4 ? 0.25f : 1.0f, 5 + 3 * i, 4 + 2 * i));
    return shot;
}

}  // namespace orvanta::testing
