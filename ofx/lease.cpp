// Image leases: borrowing, checking and converting host images.

#include "ofx/lease.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "kelvra/encodings.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"
#include "ofx/status.hpp"

namespace orvanta::ofx {

namespace {

// Pixel (x, y) of an image laid out as a lease describes it. Row offsets may
// be negative and need more than 32 bits.
std::intptr_t pixelOffset(const Lease& lease, int x, int y) {
    // Coordinates widen before the subtraction, so distant bounds cannot overflow an int. With
    // bounds starting at (0, 10), rowBytes -64 and 4 components, pixel (2, 12) lies at 2 * -64 + 2
    // * 16 = -96 bytes.
    return static_cast<std::intptr_t>(
        (static_cast<std::int64_t>(y) - lease.bounds.y1) * static_cast<std::int64_t>(lease.rowBytes) +
        (static_cast<std::int64_t>(x) - lease.bounds.x1) * lease.components * 4);
}

// A string property of the image, falling back to the clip's, then to the
// given value.
std::string imageOrClip(OfxPropertySetHandle image, OfxPropertySetHandle clip, const char* name,
                        const std::string& fallback) {
    // The host owns the string behind this pointer; returning it as std::string takes a copy. An
    // empty string from the image still counts as an answer and stops the fallback.
    char* value = nullptr;
    if (prop->propGetString(image, name, 0, &value) == kOfxStatOK && value != nullptr) return value;
    return text(clip, name, fallback);
}

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

bool aborted(const Instance& instance) { return fx->abort(instance.effect) != 0; }

// ---- Lease ------------------------------------------------------------------

Lease::Lease(OfxImageClipStruct* clip, double time, bool allowAlpha) {
    // The null region leaves it to the host how much of the image to deliver; copyImage later
    // refuses a rectangle the delivered bounds do not cover.
    OfxPropertySetHandle fetched = nullptr;
    check(fx->clipGetImage(clip, time, nullptr, &fetched));
    // A host can report success and still hand back no image.
    if (fetched == nullptr) throw Status(kOfxStatErrBadHandle);
    image = fetched;
    // A constructor that throws runs no destructor: give the image back here.
    try {
        validate(clip, allowAlpha);
    } catch (...) {
        release();
        throw;
    }
}

Lease::~Lease() { release(); }

// Shared by the destructor and the constructor's failure path. It must not throw, since it may run
// while another exception is unwinding.
void Lease::release() noexcept {
    if (image == nullptr) return;
    // The image is gone for us whatever the host answers.
    (void)fx->clipReleaseImage(image);
    // The null marks the lease as empty, so a second call does nothing.
    image = nullptr;
}

const float* Lease::at(int x, int y) const {
    // The step is taken in bytes because a row may carry padding that is no whole number of
    // pixels.
    return reinterpret_cast<const float*>(reinterpret_cast<const unsigned char*>(data) + pixelOffset(*this, x, y));
}

float* Lease::at(int x, int y) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(data) + pixelOffset(*this, x, y));
}

// Fills the fields in dependency order: components before row width, and row width before the
// address checks. Each refusal is a throw, which the constructor answers by giving the image back.
void Lease::validate(OfxImageClipStruct* clip, bool allowAlpha) {
    void* pointer = nullptr;
    check(prop->propGetPointer(image, kOfxImagePropData, 0, &pointer));
    int box[4] = {0, 0, 0, 0};
    check(prop->propGetIntN(image, kOfxImagePropBounds, 4, box));
    check(prop->propGetInt(image, kOfxImagePropRowBytes, 0, &rowBytes));
    data = static_cast<float*>(pointer);
    bounds = OfxRectI{box[0], box[1], box[2], box[3]};

    // Float alone is accepted because the offsets and row widths here assume 4 bytes per
    // component.
    if (text(image, kOfxImageEffectPropPixelDepth, "") != kOfxBitDepthFloat) throw Status(kOfxStatErrUnsupported);

    const std::string kind = text(image, kOfxImageEffectPropComponents, "");
    if (kind == kOfxImageComponentRGB) {
        components = 3;
    } else if (kind == kOfxImageComponentRGBA) {
        components = 4;
    } else if (kind == kOfxImageComponentAlpha && allowAlpha) {
        components = 1;
    } else {
        // Zero stands for a layout that is not accepted, including Alpha without allowAlpha; the
        // size test below turns it into a refusal.
        components = 0;
    }

    // Computed in 64 bits, since the difference of two int bounds may not fit an int.
    const std::int64_t width = static_cast<std::int64_t>(bounds.x2) - bounds.x1;
    const std::int64_t height = static_cast<std::int64_t>(bounds.y2) - bounds.y1;
    const std::int64_t rowWidth = width * components * 4;
    // Widened before negation, because the smallest int has no positive counterpart.
    const std::int64_t stride = rowBytes < 0 ? -static_cast<std::int64_t>(rowBytes) : rowBytes;
    // Each side is limited before the product is formed, so the product cannot overflow. A row
    // must fit its stride or rows would overlap: 1920 RGBA pixels need 30720 bytes, so rowBytes of
    // 30720 or -30720 passes and 30000 does not.
    if (data == nullptr || components == 0 || width <= 0 || height <= 0 || width > kMaxLeasePixels ||
        height > kMaxLeasePixels || width * height > kMaxLeasePixels || rowWidth > stride) {
        throw Status(kOfxStatErrValue);
    }

    // The rows must lie inside the address space: reading them would
    // otherwise wrap around it.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(data);
    // Distance between the first and last row starts, hence height - 1; the last row adds only its
    // own width, checked separately.
    const std::uintptr_t span = static_cast<std::uintptr_t>(height - 1) * static_cast<std::uintptr_t>(stride);
    std::uintptr_t highest = address;  // start of the highest-addressed row
    if (rowBytes < 0) {
        // Rows run downwards from data here, so the first row is the highest and the span may not
        // reach below address zero.
        if (span > address) throw Status(kOfxStatErrValue);
    } else {
        if (span > UINTPTR_MAX - address) throw Status(kOfxStatErrValue);
        highest = address + span;
    }
    // The highest row must also end within the address space, not just start there.
    if (static_cast<std::uintptr_t>(rowWidth) > UINTPTR_MAX - highest) throw Status(kOfxStatErrValue);

    const OfxPropertySetHandle clipSet = clipProps(clip);
    const std::string premultiplication =
        imageOrClip(image, clipSet, kOfxImageEffectPropPreMultiplication, kOfxImageUnPreMultiplied);
    // Alpha images skip this test because they have no separate colour for the state to describe.
    if (components != 1 && premultiplication != kOfxImagePreMultiplied &&
        premultiplication != kOfxImageUnPreMultiplied && premultiplication != kOfxImageOpaque) {
        throw Status(kOfxStatErrUnsupported);
    }
    // Only RGBA has an alpha to divide by, so an RGB image marked premultiplied is read as it
    // stands.
    premultiplied = components == 4 && premultiplication == kOfxImagePreMultiplied;
    opaque = premultiplication == kOfxImageOpaque;

    const OfxPropertySetHandle clipAgain = clipProps(clip);
    pixelAspect = 1.0;
    double aspect = 0.0;
    // The image is asked after the clip, so its aspect wins when both answer; 1.0 stays when
    // neither does.
    if (prop->propGetDouble(clipAgain, kOfxImagePropPixelAspectRatio, 0, &aspect) == kOfxStatOK) pixelAspect = aspect;
    if (prop->propGetDouble(image, kOfxImagePropPixelAspectRatio, 0, &aspect) == kOfxStatOK) pixelAspect = aspect;
    if (!finitePositive(pixelAspect) || pixelAspect > 100.0) throw Status(kOfxStatErrValue);

    double scale[2] = {1.0, 1.0};
    check(prop->propGetDoubleN(image, kOfxImageEffectPropRenderScale, 2, scale));
    if (!finitePositive(scale[0]) || !finitePositive(scale[1])) throw Status(kOfxStatErrValue);
    renderScale = {scale[0], scale[1]};

    std::string field = text(image, kOfxImagePropField, "");
    // The clip's field order is used only when the image names no field; if that is absent too,
    // the frame counts as progressive.
    if (field.empty()) field = text(clipProps(clip), kOfxImageClipPropFieldOrder, kOfxImageFieldNone);
    // One field of an interlaced frame is half an image: not supported.
    if (field != kOfxImageFieldNone && field != kOfxImageFieldBoth) throw Status(kOfxStatErrUnsupported);
}

// ---- Regions and conversions ------------------------------------------------

OfxRectI fullPixels(OfxImageClipStruct* clip, double time, std::array<double, 2> renderScale, double pixelAspect) {
    // A region of 1920 by 1080 at scale 0.5 and pixel aspect 2 becomes 1920 * 0.5 / 2 = 480 by
    // 1080 * 0.5 = 540 pixels.
    OfxRectD rod{0.0, 0.0, 0.0, 0.0};
    check(fx->clipGetRegionOfDefinition(clip, time, &rod));
    const double sx = renderScale[0];
    const double sy = renderScale[1];
    // The slack keeps edges that are whole up to rounding from growing by a pixel.
    const double px1 = std::floor(rod.x1 * sx / pixelAspect + 1e-7);
    const double py1 = std::floor(rod.y1 * sy + 1e-7);
    // Edges round outwards to cover partly filled pixels: 479.5 becomes 480, while 480.00000001
    // stays 480 instead of growing to 481.
    const double px2 = std::ceil(rod.x2 * sx / pixelAspect - 1e-7);
    const double py2 = std::ceil(rod.y2 * sy - 1e-7);
    // Tested before the casts below, because converting a double outside the int range is
    // undefined.
    for (double v : {px1, py1, px2, py2}) {
        if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) throw Status(kOfxStatErrValue);
    }
    const double width = px2 - px1;
    const double height = py2 - py1;
    const double limit = static_cast<double>(kMaxLeasePixels);
    // An empty region is refused as well. Only the sides are limited here; the area is left to the
    // caller, as in extraImage.
    if (!(width >= 1.0 && width <= limit && height >= 1.0 && height <= limit)) throw Status(kOfxStatErrValue);
    return OfxRectI{static_cast<int>(px1), static_cast<int>(py1), static_cast<int>(px2), static_cast<int>(py2)};
}

// For each pixel the order is load, finite test, alpha clamp, un-premultiply, then decode.
// Decoding must come last because the encoding applies to straight colour, not to colour scaled by
// alpha.
Image copyImage(const Lease& lease, OfxRectI rect, int encoding, bool raw, Instance& instance) {
    // This is what meets the precondition of Lease::at, which does no check of its own.
    if (rect.x1 < lease.bounds.x1 || rect.y1 < lease.bounds.y1 || rect.x2 > lease.bounds.x2 ||
        rect.y2 > lease.bounds.y2) {
        throw Status(kOfxStatErrUnsupported);
    }
    // Inside the bounds, so both sides fit an int; an empty one is refused
    // by the image itself.
    Image out(rect.x2 - rect.x1, rect.y2 - rect.y1, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    const int components = lease.components;
    kelvra::Pixel* target = out.pixels.data();
    for (int i = 0; i < out.height; ++i) {
        if (aborted(instance)) throw Cancelled{};
        // Located afresh for each row, so padding and negative strides are handled; rect.y1
        // becomes image row 0.
        const float* stored = lease.at(rect.x1, rect.y1 + i);
        for (int j = 0; j < out.width; ++j, stored += components, ++target) {
            // In a row of 1920 pixels this asks at j = 0 and j = 1024, keeping cancellation prompt
            // on wide rows.
            if (j % 1024 == 0 && aborted(instance)) throw Cancelled{};
            kelvra::Pixel px{0.0f, 0.0f, 0.0f, 1.0f};
            if (components == 1) {
                // The one stored value fills colour and alpha alike, so a reader may take it from
                // any channel.
                px = kelvra::Pixel{stored[0], stored[0], stored[0], stored[0]};
            } else {
                // Copies 3 or 4 floats, relying on Pixel starting with r, g, b, a in that order.
                // An RGB source leaves alpha at its initial 1.
                std::memcpy(&px, stored, static_cast<std::size_t>(components) * sizeof(float));
                // An opaque image's stored alpha means nothing, NaN included.
                if (lease.opaque) px.a = 1.0f;
            }
            // Must precede the clamp, which would turn an infinite alpha into 0 or 1 and let NaN
            // through.
            if (!std::isfinite(px.r) || !std::isfinite(px.g) || !std::isfinite(px.b) || !std::isfinite(px.a)) {
                throw Status(kOfxStatErrValue);
            }
            px.a = std::clamp(px.a, 0.0f, 1.0f);
            if (lease.premultiplied) {
                // Red 0.25 at alpha 0.5 becomes 0.5. At or below the threshold the quotient would
                // be meaningless, so the colour is set to black.
                if (px.a > 1e-8f) {
                    px.r = px.r / px.a;
                    px.g = px.g / px.a;
                    px.b = px.b / px.a;
                } else {
                    px.r = px.g = px.b = 0.0f;
                }
            }
            if (!raw) {
                const kelvra::V3 linear = kelvra::toLinear(kelvra::V3{px.r, px.g, px.b}, encoding);
                // Finite input can still overflow in the division or the conversion, so the result
                // is tested again.
                if (!std::isfinite(linear.r) || !std::isfinite(linear.g) || !std::isfinite(linear.b)) {
                    throw Status(kOfxStatErrValue);
                }
                px.r = linear.r;
                px.g = linear.g;
                px.b = linear.b;
            }
            *target = px;
        }
    }
    return out;
}

std::unique_ptr<Image> extraImage(Instance& instance, const char* name, double time, int encoding,
                                  std::array<double, 2> renderScale, bool raw, unsigned long long& total) {
    if (!connected(instance, name)) return nullptr;
    OfxImageClipHandle clip = instance.clips.at(name);
    // raw doubles as allowAlpha, so Alpha images are accepted only for inputs read undecoded. The
    // lease lasts until the copy is returned and ends on a throw too.
    const Lease lease(clip, time, raw);
    // A normal needs three components, which an Alpha image admitted by raw cannot supply.
    if (std::strcmp(name, "Normals") == 0 && lease.components < 3) throw Status(kOfxStatErrUnsupported);
    // Exact: the engine lays every input over the source pixel for pixel.
    if (!(lease.renderScale[0] == renderScale[0] && lease.renderScale[1] == renderScale[1])) {
        throw Status(kOfxStatErrUnsupported);
    }
    // The whole region is required, so copyImage refuses an input the host delivered only in part.
    const OfxRectI rect = fullPixels(clip, time, renderScale, lease.pixelAspect);
    // Sides of at most 2^24 each: the product fits 64 bits.
    const unsigned long long area = static_cast<unsigned long long>(static_cast<std::int64_t>(rect.x2) - rect.x1) *
                                    static_cast<unsigned long long>(static_cast<std::int64_t>(rect.y2) - rect.y1);
    // Four inputs of 2^24 pixels fill the 2^26 budget exactly, and a further one of any size is
    // refused.
    if (area > static_cast<unsigned long long>(kMaxLeasePixels) || total + area > kMaxRenderPixels) {
        throw Status(kOfxStatErrMemory);
    }
    total += area;
    return std::make_unique<Image>(copyImage(lease, rect, encoding, raw, instance));
}

}  // namespace orvanta::ofx
