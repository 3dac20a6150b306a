#pragma once

// Small frames and requests for the temporal family's tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "support/images.hpp"

namespace orvanta::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

inline Settings with(std::map<std::string, double> values) { return Settings{std::move(values)}; }

inline kelvra::Pixel grey(float v, float a = 1.0f) { return {v, v, v, a}; }

// A frame whose pixel (x, y) is grey(f(x, y)).
inline Image greyFrame(int w, int h, const std::function<float(int, int)>& f) {
    Image image(w, h, grey(0.0f));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image.pixels[static_cast<std::size_t>(y) * w + x] = grey(f(x, y));
    return image;
}

// Smooth texture: a few low frequencies, luminance between about 0.1 and 0.7,
// so a doubled exposure stays clear of every floor.
inline double texture(double x, double y) {
    return 0.4 + 0.12 * std::sin(0.21 * x + 0.13 * y) + 0.1 * std::cos(0.17 * y - 0.09 * x) +
           0.06 * std::sin(0.11 * x) * std::cos(0.15 * y);
}

// The textured frame sampled at position transform(x, y), times `gain`.
inline Image texturedFrame(int w, int h, const std::function<void(double&, double&)>& transform, float gain = 1.0f) {
    Image image(w, h, grey(0.0f));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            double u = x, v = y;
            transform(u, v);
            image.pixels[static_cast<std::size_t>(y) * w + x] = grey(gain * static_cast<float>(texture(u, v)));
        }
    }
    return image;
}

inline Image texturedFrame(int w, int h) {
    return texturedFrame(w, h, [](double&, double&) {});
}

// A request around `source` whose cancel callback counts its calls and
// answers true from call `cancelAt` on (never when 0).
struct CountingRequest {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    Request request;

    explicit CountingRequest(const Image* source, int cancelAt = 0) {
        request.source = source;
        std::shared_ptr<int> counter = calls;
        request.cancel = [counter, cancelAt] { return ++*counter >= cancelAt && cancelAt > 0; };
    }
};

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace orvanta::testing
