/*
 * Provides the inputs of the optical tests and turns a renderer call into a value that can be
 * compared. A test builds Settings from the product's defaults, makes a synthetic source and wraps
 * it in a Request, then hands all three to renderFire or a library entry point. Running that call
 * inside attempt reduces it to an Outcome, so an image and a refusal are checked in the same way.
 */
#pragma once

// Settings, sources, requests and outcomes the optical tests share.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/types.hpp"
#include "products/optical/optical.hpp"
#include "support/images.hpp"

namespace orvanta::testing {

// The product's defaults, then `overrides`.
inline Settings opticalSettings(Product product, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(product);
    for (const auto& [name, value] : overrides) s.values[name] = value;
    return s;
}

// Colour ramps (some above 1) over the frame; every seventh pixel in turn is
// partial (alpha 0.5), transparent (0), negative (-0.25) or opaque black,
// the rest opaque.
inline Image mixedSource(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            kelvra::Pixel p{0.05f + 1.6f * fx, 0.04f + 0.7f * fy, 0.02f + 0.3f * fx * fy, 1.0f};
            // The step of 3 per row moves the pattern three columns left on each row, so the odd
            // pixels do not line up in columns. For example (0, 1) gives 3 and is half
            // transparent, and (1, 1) gives 4 and has alpha 0.
            switch ((x + 3 * y) % 7) {
            case 3: p.a = 0.5f; break;
            case 4: p.a = 0.0f; break;
            case 5: p.a = -0.25f; break;
            case 6: p = kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f}; break;
            default: break;
            }
            image.pixels[static_cast<std::size_t>(y) * width + x] = p;
        }
    }
    return image;
}

inline Request requestFor(const Image& source, double time = 30.0, double frameRate = 24.0) {
    Request r;
    // Only the address is stored, so the source must outlive the request.
    r.source = &source;
    r.time = time;
    r.frameRate = frameRate;
    return r;
}

// What a call did: an image, or an exception of one of these kinds.
enum class Kind { Image, Invalid, OutOfRange, Length, Logic, Cancelled, Other };

struct Outcome {
    Kind kind = Kind::Other;
    std::string message;
    Image image;
};

inline Outcome attempt(const std::function<Image()>& call) {
    Outcome o;
    // The invalid_argument, out_of_range and length_error handlers must precede std::logic_error,
    // their base class, or each would be reported as Logic. An exception that matches no handler
    // leaves attempt.
    try {
        o.image = call();
        o.kind = Kind::Image;
    } catch (const std::invalid_argument& e) {
        o = {Kind::Invalid, e.what(), {}};
    } catch (const std::out_of_range& e) {
        o = {Kind::OutOfRange, e.what(), {}};
    } catch (const std::length_error& e) {
        o = {Kind::Length, e.what(), {}};
    } catch (const std::logic_error& e) {
        o = {Kind::Logic, e.what(), {}};
    } catch (const Cancelled&) {
        o = {Kind::Cancelled, "", {}};
    } catch (const std::exception& e) {
        o = {Kind::Other, e.what(), {}};
    }
    return o;
}

// The three Brasque models through their own renderers.
enum class Fire { Orvanta, Refined, Production };

inline const char* fireName(Fire f) {
    return f == Fire::Orvanta ? "Orvanta 0.1" : f == Fire::Refined ? "Refined 0.2" : "Production preview 0.5";
}

inline int fireAlgorithm(Fire f) {
    return f == Fire::Orvanta ? 0 : f == Fire::Refined ? 1 : 2;
}

// Calls the model directly, without the dispatch, so f picks the renderer here and not the
// "algorithm" setting. Refined and Production share one function and differ only in its last
// argument.
inline Image renderFire(Fire f, const Request& request, const Settings& settings) {
    switch (f) {
    case Fire::Orvanta: return optical::brasqueOrvanta(request, settings);
    case Fire::Refined: return optical::brasqueFirelight(request, settings, false);
    case Fire::Production: return optical::brasqueFirelight(request, settings, true);
    }
    return Image{};
}

inline constexpr Fire kFires[] = {Fire::Orvanta, Fire::Refined, Fire::Production};

}  // namespace orvanta::testing
