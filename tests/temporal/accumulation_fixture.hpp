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
        at(image, hx % w, hy % h) = kelvra::Pixel{3.0f, 1.2f, 0.4f, 1.0f};
        at(image, (hx + 7) % w, (hy + 5) % h) = kelvra::Pixel{2.0f, 2.0f, 2.0f, 0.6f};
        return image;
    };
    Shot shot(frame(0.0, 0.0, 1.0f, 30, 20));
    for (int i = 1; i <= 6; ++i)
        shot.add(10.0 - i, frame(1.1 * i, -0.6 * i, i == 4 ? 0.25f : 1.0f, 5 + 3 * i, 4 + 2 * i));
    return shot;
}

}  // namespace orvanta::testing

namespace orvanta::testing {

// One fixed set of Lingora and Horavel renders on the footage shot, each
// reduced to the FNV-1a hash of its pixels: pinned in the tests and compared
// between slot budgets and concurrent callers.
struct AccumulationCase {
    const char* name;
    Product product;
    double algorithm;
    std::map<std::string, double> changes;
};

inline const std::vector<AccumulationCase>& accumulationCases() {
    static const std::vector<AccumulationCase> cases = {
        {"Lingora Refined 0.2", Lingora, 1, {}},
        {"Lingora Refined 0.2, camera aligned, original colour", Lingora, 1, {{"lingora_space", 1}, {"lingora_color", 0}}},
        {"Lingora Orvanta 0.1", Lingora, 0, {}},
        {"Lingora Orvanta 0.1, original colour", Lingora, 0, {{"lingora_color", 0}}},
        {"Horavel Refined 0.2", Horavel, 1, {}},
        {"Horavel Refined 0.2, camera aligned", Horavel, 1, {{"horavel_space", 1}}},
        {"Horavel Refined 0.2, camera aligned, contribution view", Horavel, 1,
         {{"horavel_space", 1}, {"horavel_diagnostic", 1}}},
        {"Horavel Refined 0.2, staccato", Horavel, 1, {{"horavel_profile", 2}}},
        {"Horavel Orvanta 0.1", Horavel, 0, {}},
        {"Horavel Orvanta 0.1, box", Horavel, 0, {{"horavel_profile", 0}}},
    };
    return cases;
}

inline std::vector<std::uint64_t> accumulationHashes() {
    const Shot shot = footageShot(48, 48);
    std::vector<std::uint64_t> hashes;
    for (const AccumulationCase& c : accumulationCases())
        hashes.push_back(hashOf(renderShot(c.product, shot, settingsOf(c.product, c.algorithm, c.changes))));
    return hashes;
}

}  // namespace orvanta::testing
