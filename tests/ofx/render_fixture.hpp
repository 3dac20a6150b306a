#pragma once

// Shared setup of the render-action tests: small deterministic frames, an
// instance set to a classic sky model (quick on small frames), checks that
// the host's images came back and that an output was left untouched, and
// the expected output of a render computed in this process from the
// engine itself (decode, orvanta::render, encode with the write-back rules).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "kelvra/encodings.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"

namespace ofxrender {

using ofxhost::Image;
using ofxhost::Instance;
using ofxhost::PropertySet;
using Px = std::array<float, 4>;

inline bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool sameBits(const Px& a, const Px& b, int components = 4) {
    return std::memcmp(a.data(), b.data(), static_cast<std::size_t>(components) * sizeof(float)) == 0;
}

// A repeatable value in [0, 1) for pixel (x, y), channel c.
inline float wobble(int x, int y, int c) {
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                      static_cast<std::uint32_t>(c + 1) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xffffu) / 65536.0f;
}

// A frame of varied colour (and, for RGBA, alpha in [0.25, 1]); the
// premultiplication is declared as given (empty: the test host's default,
// opaque for RGB and unpremultiplied for RGBA). A premultiplied frame stores
// premultiplied colour.
inline std::shared_ptr<Image> frame(OfxRectI bounds, int components, const std::string& premultiplication = "",
                                    std::int64_t rowBytes = 0) {
    auto image = Image::make(bounds, components, rowBytes);
    if (!premultiplication.empty()) image->setPremultiplication(premultiplication);
    const bool premultiplied = premultiplication == kOfxImagePreMultiplied;
    image->fill([&](int x, int y) {
        Px v{wobble(x, y, 0) * 1.2f - 0.05f, wobble(x, y, 1), wobble(x, y, 2) * 0.9f, 1.0f};
        if (components == 4) v[3] = 0.25f + 0.75f * wobble(x, y, 3);
        if (components == 1) v[3] = wobble(x, y, 3);
        if (premultiplied) {
            for (int c = 0; c < 3; ++c) v[static_cast<std::size_t>(c)] *= v[3];
        }
        return v;
    });
    return image;
}

// The stored bytes of an image, padding included.
inline std::vector<unsigned char> bytesOf(const Image& image) { return image.storage; }

inline bool isRgbaPremultiplied(const Image& image) {
    return image.components == 4 && image.props.has(kOfxImageEffectPropPreMultiplication) &&
           image.props.string(kOfxImageEffectPropPreMultiplication) == kOfxImagePreMultiplied;
}

inline bool isOpaque(const Image& image) {
    return image.props.has(kOfxImageEffectPropPreMultiplication) &&
           image.props.string(kOfxImageEffectPropPreMultiplication) == kOfxImageOpaque;
}

// The loaded bundle and a helper for instances ready to render.
class Render : public ofxtest::Loaded {
protected:
    // A created instance of the sky at "Physical sky 0.5", which renders a
    // small frame in milliseconds, with the source set when one is given.
    std::unique_ptr<Instance> make(std::shared_ptr<Image> source = nullptr,
                                   const std::string& context = kOfxImageEffectContextGeneral) {
        auto fx = std::make_unique<Instance>(plugin, context);
        EXPECT_EQ(fx->create(), kOfxStatOK);
        fx->setParam("algorithm", 0.0);
        if (source) fx->setSource(std::move(source));
        return fx;
    }

    // Every image the host handed out went back, and none twice (a second
    // release is a host error, which fails the test by itself). A fetch the
    // host refused hands nothing out.
    void expectBalanced(Instance& fx) {
        EXPECT_EQ(host.held(), 0);
        for (const std::string& name : fx.effect().clipNames()) {
            ofxhost::Clip& clip = fx.clip(name);
            EXPECT_LE(clip.releases.load(), clip.fetches.load()) << name;
        }
    }
};

// What the render action should write, computed here from the engine:
// the source decoded by the per-pixel rules, orvanta::render with the
// instance's parameter values at t, and every window pixel either passed
// through as stored or encoded (and premultiplied for a premultiplied
// output). The source's region of definition is taken to be its bounds.
struct Oracle {
    double frameRate = 24.0;
    const Image* mask = nullptr;        // stored values, as the Mask clip gives them
    const Image* protection = nullptr;  // the same for Protection

    static orvanta::Settings values(Instance& fx, OfxTime t) {
        orvanta::Settings s;
        for (const orvanta::ParamDef& def : orvanta::spec(orvanta::Vespira).params) {
            ofxhost::Param& p = fx.param(def.name);
            double v = p.valueAt(t);
            if (p.integral()) v = static_cast<double>(static_cast<int>(v));
            s.values[def.name] = v;
        }
        return s;
    }

    // Straight alpha, un-premultiplied, optionally linearised.
    static orvanta::Image decode(const Image& image, int encoding, bool raw) {
        orvanta::Image out(image.width(), image.height(), kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
        const bool premultiplied = isRgbaPremultiplied(image);
        const bool opaque = isOpaque(image);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const float* s = image.at(image.bounds.x1 + x, image.bounds.y1 + y);
                kelvra::Pixel p{0.0f, 0.0f, 0.0f, 1.0f};
                if (image.components == 1) {
                    p = {s[0], s[0], s[0], s[0]};
                } else {
                    std::memcpy(&p, s, static_cast<std::size_t>(image.components) * sizeof(float));
                    if (opaque) p.a = 1.0f;
                }
                p.a = std::clamp(p.a, 0.0f, 1.0f);
                if (premultiplied) {
                    if (p.a > 1e-8f) {
                        p.r = p.r / p.a;
                        p.g = p.g / p.a;
                        p.b = p.b / p.a;
                    } else {
                        p.r = p.g = p.b = 0.0f;
                    }
                }
                if (!raw) {
                    const kelvra::V3 c = kelvra::toLinear({p.r, p.g, p.b}, encoding);
                    p.r = c.r;
                    p.g = c.g;
                    p.b = c.b;
                }
                out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) +
                           static_cast<std::size_t>(x)] = p;
            }
        }
        return out;
    }

    // The window's pixels in row order, four floats each.
    std::vector<Px> expected(Instance& fx, const Image& source, const Image& output, OfxTime t, OfxRectI window,
                             OfxPointD scale = {1.0, 1.0}) const {
        const orvanta::Settings s = values(fx, t);
        const int encoding = s.integer("encoding", 0);
        const bool skyLayer = s.integer("vespira_output", 0) == 1;
        const orvanta::Image decoded = decode(source, encoding, false);
        std::optional<orvanta::Image> m, pr;
        if (mask != nullptr) m = decode(*mask, encoding, true);
        if (protection != nullptr) pr = decode(*protection, encoding, true);

        orvanta::Request request;
        request.source = &decoded;
        request.mask = m ? &*m : nullptr;
        request.protection = pr ? &*pr : nullptr;
        request.time = t;
        request.frameRate = frameRate;
        request.renderScaleX = scale.x;
        request.renderScaleY = scale.y;
        request.pixelAspect = source.props.has(kOfxImagePropPixelAspectRatio)
                                  ? source.props.real(kOfxImagePropPixelAspectRatio)
                                  : 1.0;
        const orvanta::Image result = orvanta::render(orvanta::Vespira, request, s);

        const bool passThrough = !skyLayer && isOpaque(source) == isOpaque(output);
        const bool premultiply = isRgbaPremultiplied(output);
        std::vector<Px> out;
        for (int y = window.y1; y < window.y2; ++y) {
            for (int x = window.x1; x < window.x2; ++x) {
                const std::size_t k = static_cast<std::size_t>(y - source.bounds.y1) *
                                          static_cast<std::size_t>(source.width()) +
                                      static_cast<std::size_t>(x - source.bounds.x1);
                const kelvra::Pixel& r = result.pixels[k];
                if (passThrough && std::memcmp(&r, &decoded.pixels[k], sizeof r) == 0) {
                    Px v{0.0f, 0.0f, 0.0f, 1.0f};
                    std::memcpy(v.data(), source.at(x, y), static_cast<std::size_t>(source.components) * sizeof(float));
                    out.push_back(v);
                    continue;
                }
                kelvra::V3 c = kelvra::fromLinear({r.r, r.g, r.b}, encoding);
                if (premultiply) {
                    c.r = c.r * r.a;
                    c.g = c.g * r.a;
                    c.b = c.b * r.a;
                }
                out.push_back({c.r, c.g, c.b, r.a});
            }
        }
        return out;
    }
};

// Compares the window of an output image with expected pixels (first
// `components` floats of each), bit for bit; reports the first mismatch.
inline ::testing::AssertionResult windowIs(const Image& output, OfxRectI window, const std::vector<Px>& expected) {
    std::size_t i = 0;
    std::size_t wrong = 0;
    std::string first;
    for (int y = window.y1; y < window.y2; ++y) {
        for (int x = window.x1; x < window.x2; ++x, ++i) {
            if (i >= expected.size()) return ::testing::AssertionFailure() << "fewer expected pixels than the window";
            Px got{0.0f, 0.0f, 0.0f, 0.0f};
            std::memcpy(got.data(), output.at(x, y), static_cast<std::size_t>(output.components) * sizeof(float));
            if (!sameBits(got, expected[i], output.components)) {
                if (wrong++ == 0) {
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): got " + std::to_string(got[0]) +
                            " " + std::to_string(got[1]) + " " + std::to_string(got[2]) + " " +
                            std::to_string(got[3]) + ", expected " + std::to_string(expected[i][0]) + " " +
                            std::to_string(expected[i][1]) + " " + std::to_string(expected[i][2]) + " " +
                            std::to_string(expected[i][3]);
                }
            }
        }
    }
    if (wrong == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ, first at " << first;
}

// Whether every window pixel holds the source's stored floats.
inline std::vector<Px> storedWindow(const Image& source, OfxRectI window) {
    std::vector<Px> out;
    for (int y = window.y1; y < window.y2; ++y) {
        for (int x = window.x1; x < window.x2; ++x) {
            Px v{0.0f, 0.0f, 0.0f, 1.0f};
            std::memcpy(v.data(), source.at(x, y), static_cast<std::size_t>(source.components) * sizeof(float));
            out.push_back(v);
        }
    }
    return out;
}

}  // namespace ofxrender
