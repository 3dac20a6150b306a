#pragma once

// Host-like pixel buffers and plain one-pixel-at-a-time references of the
// decode and encode rules, for the adapter tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "kelvra/encodings.hpp"
#include "kelvra/pixel.hpp"
#include "ofx/adapters.hpp"

namespace adapters_test {

using kelvra::Pixel;
using orvanta::adapter_color::EncodeView;
using orvanta::adapter_color::InvalidPixel;
using orvanta::adapter_color::ReadView;

// An encode of a window of width x height at the decoded rectangle's origin;
// a case sets its window offset and flags afterwards.
inline EncodeView encodeView(const ReadView& source, const Pixel* decoded, const Pixel* result,
                             Pixel* destination, int windowWidth, int windowHeight) {
    EncodeView v;
    v.source = source;
    v.decoded = decoded;
    v.result = result;
    v.destination = destination;
    v.windowWidth = windowWidth;
    v.windowHeight = windowHeight;
    return v;
}

struct Rng {
    std::uint32_t s;
    explicit Rng(std::uint32_t seed) : s(seed ? seed : 1u) {}
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    float uniform(float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f;
    }
};

// Stored host pixels: `pad` spare floats at the end of every row; bottom-up
// memory (the next row up at a lower address) gives negative row bytes.
struct Stored {
    std::vector<float> memory;
    ReadView view;

    Stored(int width, int height, int components, int pad = 0, bool bottomUp = false) {
        const std::int64_t stride = static_cast<std::int64_t>(width) * components + pad;
        memory.assign(static_cast<size_t>(stride * height), 0.0f);
        view.width = width;
        view.height = height;
        view.components = components;
        const unsigned char* start = reinterpret_cast<const unsigned char*>(memory.data());
        if (bottomUp) {
            view.base = start + (height - 1) * stride * 4;
            view.rowBytes = -stride * 4;
        } else {
            view.base = start;
            view.rowBytes = stride * 4;
        }
    }

    float* at(int x, int y) {
        const unsigned char* p = view.base + y * view.rowBytes + static_cast<std::int64_t>(x) * view.components * 4;
        return reinterpret_cast<float*>(const_cast<unsigned char*>(p));
    }

    Pixel pixel(int x, int y) {
        Pixel px{0.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(&px, at(x, y), static_cast<size_t>(view.components) * 4);
        return px;
    }

    void fill(const std::function<Pixel(int, int)>& f) {
        for (int y = 0; y < view.height; ++y) {
            for (int x = 0; x < view.width; ++x) {
                const Pixel px = f(x, y);
                std::memcpy(at(x, y), &px, static_cast<size_t>(view.components) * 4);
            }
        }
    }
};

inline bool finite3(float r, float g, float b) {
    return std::isfinite(r) && std::isfinite(g) && std::isfinite(b);
}

// One stored pixel to working form, by the rules of the single-threaded copy.
inline Pixel referenceDecode(Pixel stored, int components, bool premultiplied, bool opaque, int encoding) {
    Pixel p{0.0f, 0.0f, 0.0f, 1.0f};
    p.r = stored.r;
    p.g = stored.g;
    p.b = stored.b;
    if (components == 4) p.a = stored.a;
    if (opaque) p.a = 1.0f;
    if (!finite3(p.r, p.g, p.b) || !std::isfinite(p.a)) throw InvalidPixel{};
    p.a = std::clamp(p.a, 0.0f, 1.0f);
    if (premultiplied) {
        if (p.a > 1e-8f) {
            p.r /= p.a;
            p.g /= p.a;
            p.b /= p.a;
        } else {
            p.r = p.g = p.b = 0.0f;
        }
    }
    const kelvra::V3 c = kelvra::toLinear(kelvra::V3{p.r, p.g, p.b}, encoding);
    if (!finite3(c.r, c.g, c.b)) throw InvalidPixel{};
    return Pixel{c.r, c.g, c.b, p.a};
}

inline std::vector<Pixel> referenceDecodeAll(Stored& s, int encoding) {
    std::vector<Pixel> out;
    for (int y = 0; y < s.view.height; ++y) {
        for (int x = 0; x < s.view.width; ++x) {
            out.push_back(referenceDecode(s.pixel(x, y), s.view.components, s.view.premultiplied,
                                          s.view.opaque, encoding));
        }
    }
    return out;
}

// One window pixel by the write-back rules of the single-threaded path.
inline Pixel referenceEncode(const EncodeView& v, Stored& source, int encoding, int n) {
    const int x = v.windowX + n % v.windowWidth;
    const int y = v.windowY + n / v.windowWidth;
    const std::int64_t k = static_cast<std::int64_t>(y) * v.source.width + x;
    const Pixel r = v.result[k];
    if (!v.skyLayer && v.sameOpacity && std::memcmp(&r, &v.decoded[k], sizeof(Pixel)) == 0) {
        return source.pixel(x, y);
    }
    kelvra::V3 c = kelvra::fromLinear(kelvra::V3{r.r, r.g, r.b}, encoding);
    if (!finite3(c.r, c.g, c.b)) throw InvalidPixel{};
    if (v.outputPremultiplied) {
        c.r *= r.a;
        c.g *= r.a;
        c.b *= r.a;
    }
    return Pixel{c.r, c.g, c.b, r.a};
}

inline bool sameBits(const Pixel& a, const Pixel& b) { return std::memcmp(&a, &b, sizeof(Pixel)) == 0; }

inline bool sameBits(const std::vector<Pixel>& a, const std::vector<Pixel>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel)) == 0);
}

// A cancel query that never cancels and counts its calls.
struct CountingCancel {
    int* calls;
    bool operator()() const {
        ++*calls;
        return false;
    }
};

}  // namespace adapters_test
