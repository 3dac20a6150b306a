#pragma once

// The host images of the entry-point fuzz target: any geometry the input
// asks for (bounds anywhere in the int range, row bytes padded, bottom-up or
// too small, any components and description), a pattern of pixels with a few
// chosen values, regions of definition, and the sentinel that shows which
// output bytes a render wrote.

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.hpp"
#include "host/ofx_test_host.hpp"

namespace ofxfuzz {

using ofxhost::Image;
using ofxhost::PropertySet;
using orvanta::fuzz::Reader;

// True about once in n reads; an exhausted input never takes the rare path.
inline bool rare(Reader& in, int n) { return in.below(n) == n - 1; }

constexpr int kMaxSide = 128;

// Unwritten output bytes: a signalling NaN the plug-in never produces.
constexpr std::uint32_t kSentinel = 0x7fa5a5a5u;

const char* const kPremultiplications[] = {kOfxImageUnPreMultiplied, kOfxImagePreMultiplied, kOfxImageOpaque,
                                           "OfxImageAlphaSomething"};

template <class T, std::size_t N>
const T& pick(Reader& in, const T (&options)[N]) {
    return options[static_cast<std::size_t>(in.below(static_cast<int>(N)))];
}

// The host's side of one image as the input made it.
struct Picture {
    std::shared_ptr<Image> image;
    std::vector<unsigned char> bytes;  // as made, to compare
};

inline int sideOf(Reader& in) {
    switch (in.below(16)) {
        case 14: return in.between(1, kMaxSide);
        case 15: return in.between(-2, 0);
        default: return in.between(1, 8);
    }
}

// An image's first column or row, anywhere in the int range with room for
// its side (an empty image's negative side included).
inline int originOf(Reader& in, int side) {
    switch (in.below(8)) {
        case 5: return in.between(-300, 300);
        case 6: return INT_MIN + (side < 0 ? -side : 0) + in.between(0, 300);
        case 7: return INT_MAX - (side > 0 ? side : 0) - in.between(0, 300);
        default: return 0;
    }
}

// A pattern of ordinary values with a few chosen ones in it.
inline void paint(Reader& in, Image& image) {
    if (image.data == nullptr) return;
    image.fill([&](int x, int y) {
        const std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
        const float v = static_cast<float>(h & 0xffffu) / 65536.0f;
        return std::array<float, 4>{v, 1.0f - v, 0.5f * v, 0.25f + 0.75f * v};
    });
    const int specials = in.below(4);
    for (int i = 0; i < specials; ++i) {
        const int x = image.bounds.x1 + in.below(image.width());
        const int y = image.bounds.y1 + in.below(image.height());
        const int c = in.below(image.components);
        image.at(x, y)[c] = in.pixel();
    }
}

// An image of any geometry; `like` gives the bounds and components most of the time.
inline std::shared_ptr<Image> makeImage(Reader& in, const Image* like, int components, double scale, bool allowEmpty) {
    OfxRectI b{0, 0, 1, 1};
    if (like != nullptr && !rare(in, 6)) {
        b = like->bounds;
    } else {
        int w = sideOf(in);
        int h = sideOf(in);
        if (!allowEmpty) {
            w = w < 1 ? 1 : w;
            h = h < 1 ? 1 : h;
        }
        b.x1 = originOf(in, w);
        b.y1 = originOf(in, h);
        b.x2 = b.x1 + w;
        b.y2 = b.y1 + h;
    }
    const std::int64_t packed = (static_cast<std::int64_t>(b.x2) - b.x1) * components * 4;
    std::int64_t rowBytes = 0;
    switch (in.below(8)) {
        case 5: rowBytes = packed + 4 * in.between(1, 16); break;
        case 6: rowBytes = -packed; break;
        case 7: rowBytes = -(packed + 4 * in.between(1, 16)); break;
        default: break;
    }
    if (packed <= 0) rowBytes = 0;
    auto image = Image::make(b, components, rowBytes);
    paint(in, *image);
    PropertySet& p = image->props;
    if (rare(in, 8)) p.setString(kOfxImageEffectPropPreMultiplication, {pick(in, kPremultiplications)});
    if (rare(in, 24)) p.setString(kOfxImageEffectPropPixelDepth, {in.flag() ? kOfxBitDepthByte : kOfxBitDepthHalf});
    if (rare(in, 24)) p.setString(kOfxImagePropField, {in.flag() ? kOfxImageFieldLower : kOfxImageFieldBoth});
    if (rare(in, 24)) p.setPointer(kOfxImagePropData, {nullptr});
    if (rare(in, 24)) p.setInt(kOfxImagePropRowBytes, {static_cast<int>(packed / 2)});
    if (rare(in, 16)) p.setDouble(kOfxImagePropPixelAspectRatio, {in.around(0.01, 100.0, 1.0)});
    p.setDouble(kOfxImageEffectPropRenderScale, {scale, scale});
    if (rare(in, 24)) p.setDouble(kOfxImageEffectPropRenderScale, {in.around(0.0, 16.0, scale), scale});
    return image;
}

inline std::vector<unsigned char> bytesOf(const Image& image) { return image.storage; }

inline void describeClip(ofxhost::Clip& clip, const Image& image) {
    for (const char* name : {kOfxImageEffectPropComponents, kOfxImageEffectPropPreMultiplication}) {
        if (std::optional<ofxhost::Property> v = image.props.get(name)) clip.props.setString(name, v->strings);
    }
    clip.props.setDouble(kOfxImagePropPixelAspectRatio, {image.props.real(kOfxImagePropPixelAspectRatio)});
}

// The region of definition a host derives from an image, or a stranger one.
inline OfxRectD regionOf(Reader& in, const Image& image) {
    const double par = image.props.real(kOfxImagePropPixelAspectRatio);
    const double sx = image.props.real(kOfxImageEffectPropRenderScale, 0);
    const double sy = image.props.real(kOfxImageEffectPropRenderScale, 1);
    OfxRectD r{image.bounds.x1 * par / sx, image.bounds.y1 / sy, image.bounds.x2 * par / sx, image.bounds.y2 / sy};
    switch (in.below(12)) {
        case 9: r.x2 += in.between(1, 4); break;
        case 10: r.x1 -= 0.5; r.y2 += 0.25; break;
        case 11: r = OfxRectD{in.real(), in.real(), in.real(), in.real()}; break;
        default: break;
    }
    return r;
}

inline void fillSentinel(Image& image) {
    for (std::size_t i = 0; i + 4 <= image.storage.size(); i += 4) std::memcpy(&image.storage[i], &kSentinel, 4);
}

inline bool isSentinel(const unsigned char* p) { return std::memcmp(p, &kSentinel, 4) == 0; }

}  // namespace ofxfuzz
