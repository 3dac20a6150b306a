/*
 * Turns the mask settings and up to two input images into one weight per source pixel. readShape
 * converts the settings, shapeTerm turns a position into a feathered falloff, and channelValue
 * reduces an image pixel to one number. A Selection keeps the looked-up values for repeated calls
 * to at; selection and selectionWeights build one only when mask_geometry is 1, and otherwise
 * follow a legacy path that samples the images even when sizes match. Each route applies shape,
 * inversion, Mask, Protection and final clamp in that order, so a change to one must be carried to
 * the others.
 */
#include "orvanta/selection.hpp"

#include <cmath>
#include <stdexcept>

#include "orvanta/toolkit.hpp"

namespace orvanta {

namespace {

constexpr double kPi = 3.141592653589793;
// Sizes and feather below this would divide by zero; they become this.
constexpr double kFloor = 0.001;

// Clamps a weight to [0, 1]; NaN becomes 0, so a weight is always usable.
float unit(float v) {
    // The negated test is also true for NaN; written as v <= 0 it would let NaN through to the
    // next line, which would return 1.
    if (!(v > 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// The shape's own parameters, already floored, rotated and scaled.
struct Shape {
    // Selection::at fills this struct by position, so the field order here must match its
    // initialiser.
    int mode;
    double centerX;
    double centerY;
    double cosAngle;
    double sinAngle;
    double halfWidth;
    double halfHeight;
    double aspect;
    float feather;
};

// The shape term at a normalised position: 1 inside, falling to 0 across
// the feather band. Mode 0 (full frame) is the caller's business.
float shapeTerm(const Shape& s, double nx, double ny) {
    // Scaling x by the aspect puts both offsets in units of the height before they are rotated;
    // halfWidth must carry the same factor.
    const double dx = (nx - s.centerX) * s.aspect;
    const double dy = ny - s.centerY;
    const double u = dx * s.cosAngle + dy * s.sinAngle;
    double d;
    float lo;
    float hi;
    if (s.mode == 1) {
        const double v = dy * s.cosAngle - dx * s.sinAngle;
        // Normalised radius, 1 on the outline. With feather 0.25 the band runs from 0.75 to 1.25,
        // so the outline itself gets weight 0.5.
        d = std::sqrt((u * u) / (s.halfWidth * s.halfWidth) + (v * v) / (s.halfHeight * s.halfHeight));
        lo = 1.0f - s.feather;
        hi = 1.0f + s.feather;
    } else {
        // Signed distance along the rotated axis: weight 1 on the negative side, 0 on the
        // positive. Half width 0.3 and feather 0.25 give a band from -0.075 to 0.075; halfHeight
        // plays no part.
        d = u;
        lo = static_cast<float>(-s.halfWidth * static_cast<double>(s.feather));
        hi = static_cast<float>(s.halfWidth * static_cast<double>(s.feather));
    }
    float span = hi - lo;
    // The floors alone keep the span near 1e-6 or above (2 * 0.0005 * 0.001), but a small aspect
    // can shrink halfWidth further, and this guards the division.
    if (span < 1e-8f) span = 1e-8f;
    float t = (static_cast<float>(d) - lo) / span;
    if (t < 0.0f) t = 0.0f;
    if (t > 1.0f) t = 1.0f;
    // Smoothstep turned upside down, flat at both ends of the band: t = 0.25 gives 1 - 2.5 *
    // 0.0625 = 0.84375.
    return 1.0f - (3.0f - 2.0f * t) * t * t;
}

// The shape parameters as both geometries read them, with aspect 1.
Shape readShape(const Settings& settings) {
    Shape s;
    s.mode = settings.integer("mask_mode", 0);
    const double angle = settings.get("mask_rotation", 0.0) * kPi / 180.0;
    s.cosAngle = std::cos(angle);
    s.sinAngle = std::sin(angle);
    s.centerX = settings.get("mask_x", 0.5);
    s.centerY = settings.get("mask_y", 0.5);
    double w = settings.get("mask_width", 0.6);
    double h = settings.get("mask_height", 0.8);
    double f = settings.get("mask_feather", 0.25);
    if (w <= kFloor) w = kFloor;
    if (h <= kFloor) h = kFloor;
    if (f <= kFloor) f = kFloor;
    // The settings give full extents; halving after the floor keeps the divisor in shapeTerm at
    // 0.0005 or more.
    s.halfWidth = w / 2.0;
    s.halfHeight = h / 2.0;
    s.feather = static_cast<float>(f);
    s.aspect = 1.0;
    return s;
}

// The selection value of an input pixel (already alpha-weighted) by channel.
float channelValue(const kelvra::Pixel& p, int channel) {
    float c;
    if (channel == 0) {
        c = p.a;
    } else if (channel == 1) {
        // Rec.2020 luminance weights, matching the engine's linear Rec.2020 pixels.
        c = (0.2627f * p.r + 0.6780f * p.g) + 0.0593f * p.b;
    } else {
        c = p.r;
    }
    return unit(c);
}

const Image& sourceOf(const Request& request) {
    if (request.source == nullptr) throw std::invalid_argument("Invalid render input");
    return *request.source;
}

}  // namespace

Selection::Selection(const Request& request, const Settings& settings, bool useMask) {
    const Image& source = sourceOf(request);
    width = source.width;
    height = source.height;
    const Shape s = readShape(settings);
    mode = s.mode;
    channel = settings.integer("mask_channel", 0);
    centerX = s.centerX;
    centerY = s.centerY;
    cosAngle = s.cosAngle;
    sinAngle = s.sinAngle;
    halfWidth = s.halfWidth;
    halfHeight = s.halfHeight;
    feather = s.feather;
    aspect = 1.0;
    invert = settings.integer("mask_invert", 0) != 0;
    mask = useMask ? request.mask : nullptr;
    protection = request.protection;
    if (settings.integer("mask_geometry", 0) == 1) {
        // Display width over display height: 1920x1080 with square pixels and equal scales gives
        // 1.778, and a half width of 0.3 becomes 0.533. An unrotated shape is unchanged, since
        // offset and half width grow alike; a rotated one keeps its angle on screen.
        aspect = (width * request.pixelAspect * request.renderScaleY) / (height * request.renderScaleX);
        halfWidth *= aspect;
    }
}

float Selection::at(int x, int y) const {
    float g = 1.0f;
    if (mode != 0) {
        const Shape s{mode, centerX, centerY, cosAngle, sinAngle, halfWidth, halfHeight, aspect, feather};
        g = shapeTerm(s, (x + 0.5) / width, (y + 0.5) / height);
    }
    // Only the internal shape is inverted, before the inputs apply: 0.25 becomes 0.75, then Mask
    // 0.5 and Protection 0.2 give 0.75 * 0.5 * 0.8 = 0.3.
    if (invert) g = 1.0f - g;
    if (mask != nullptr) g *= component(mask, x, y);
    // The null test is essential here: component returns 1 for a null image, and one minus that
    // would wipe out the whole selection.
    if (protection != nullptr) g *= 1.0f - component(protection, x, y);
    return unit(g);
}

float Selection::component(const Image* image, int x, int y) const {
    if (image == nullptr) return 1.0f;
    kelvra::Pixel p;
    if (image->width == width && image->height == height) {
        p = image->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                          static_cast<std::size_t>(x)];
        float a = p.a;
        if (a < 0.0f) a = 0.0f;
        if (a > 1.0f) a = 1.0f;
        // A nearly transparent pixel contributes no colour.
        if (a <= 1e-8f) {
            p.r *= a;
            p.g *= a;
            p.b *= a;
        }
    } else {
        // Maps pixel centre to pixel centre: x = 10 in a 200-wide source reads a 100-wide image at
        // 10.5 * 100 / 200 - 0.5 = 4.75.
        p = sample(*image, (x + 0.5) * image->width / width - 0.5,
                   (y + 0.5) * image->height / height - 0.5, true);
    }
    return channelValue(p, channel);
}

float regionMask(const Settings& settings, double nx, double ny) {
    const bool inverted = settings.integer("mask_invert", 0) != 0;
    // Full frame must be settled before shapeTerm, which treats every mode other than 1 as a
    // gradient.
    if (settings.integer("mask_mode", 0) == 0) return inverted ? 0.0f : 1.0f;
    const float shape = shapeTerm(readShape(settings), nx, ny);
    return inverted ? 1.0f - shape : shape;
}

float selection(const Request& request, const Settings& settings, int x, int y) {
    if (settings.integer("mask_geometry", 0) == 1) return Selection(request, settings, true).at(x, y);
    const Image& source = sourceOf(request);
    const int width = source.width;
    const int height = source.height;
    float g = regionMask(settings, (x + 0.5) / width, (y + 0.5) / height);
    const int channel = settings.integer("mask_channel", 0);
    auto value = [&](const Image& image) {
        return channelValue(sample(image, image.width * (x + 0.5) / width - 0.5,
                                   image.height * (y + 0.5) / height - 0.5, true),
                            channel);
    };
    if (request.mask != nullptr) g *= value(*request.mask);
    if (request.protection != nullptr) g *= 1.0f - value(*request.protection);
    return unit(g);
}

std::vector<float> selectionWeights(const Request& request, const Settings& settings) {
    const Image& source = sourceOf(request);
    const int width = source.width;
    const int height = source.height;
    std::vector<float> weights(static_cast<std::size_t>(width > 0 ? width : 0) *
                               static_cast<std::size_t>(height > 0 ? height : 0));
    // An empty source returns before the settings are read or anything is divided by its size.
    if (weights.empty()) return weights;
    if (settings.integer("mask_geometry", 0) == 1) {
        const Selection s(request, settings, true);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) weights[static_cast<std::size_t>(y) * width + x] = s.at(x, y);
        return weights;
    }
    // The legacy path of selection(), its settings looked up once.
    const bool inverted = settings.integer("mask_invert", 0) != 0;
    const bool fullFrame = settings.integer("mask_mode", 0) == 0;
    const Shape shape = readShape(settings);
    const int channel = settings.integer("mask_channel", 0);
    auto value = [&](const Image& image, int x, int y) {
        // Keep this arithmetic, including its order of operations, in step with selection(), or
        // the two stop agreeing bit for bit.
        return channelValue(sample(image, image.width * (x + 0.5) / width - 0.5,
                                   image.height * (y + 0.5) / height - 0.5, true),
                            channel);
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            float g;
            if (fullFrame) {
                g = inverted ? 0.0f : 1.0f;
            } else {
                const float term = shapeTerm(shape, (x + 0.5) / width, (y + 0.5) / height);
                g = inverted ? 1.0f - term : term;
            }
            if (request.mask != nullptr) g *= value(*request.mask, x, y);
            if (request.protection != nullptr) g *= 1.0f - value(*request.protection, x, y);
            weights[static_cast<std::size_t>(y) * width + x] = unit(g);
        }
    }
    return weights;
}

}  // namespace orvanta
