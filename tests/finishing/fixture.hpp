#pragma once

// Small frames and settings for the finishing family's tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/types.hpp"
#include "support/images.hpp"

namespace orvanta::testing {

// A frame with smooth colour ramps, a few negative and over-white values and
// varying alpha, so every branch of the exposure law is reached.
inline Image textured(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            kelvra::Pixel p{1.4f * fx, 0.8f * fy, 0.25f + 0.5f * fx * fy, 0.5f + 0.5f * fy};
            if ((x + 3 * y) % 17 == 0) p.g = -0.05f;
            if ((2 * x + y) % 23 == 0) p.r = 0.0f;
            image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] =
                p;
        }
    }
    return image;
}

// Corvel's resolved defaults with `algorithm` and the given overrides.
inline Settings corvel(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(Corvel);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

inline Request requestFor(const Image& source, double time = 0.0) {
    Request request;
    request.source = &source;
    request.time = time;
    return request;
}

// A cancel callback that counts its polls and answers true from poll
// `from` on (never when `from` is 0).
struct PollCounter {
    int polls = 0;
    int from = 0;

    std::function<bool()> callback() {
        return [this] { return ++polls >= from && from > 0; };
    }
};

// `call` throws exactly E (not a type derived from it) with `message`.
template <class E>
void expectThrows(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::exception& e) {
        EXPECT_EQ(typeid(e), typeid(E)) << e.what();
        EXPECT_STREQ(e.what(), message);
    } catch (...) {
        ADD_FAILURE() << "not a std::exception, expected: " << message;
    }
}

}  // namespace orvanta::testing
