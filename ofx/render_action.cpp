// The render action: borrow the Source and Output images, check that they
// agree with each other and with the render window, then either copy the
// source's stored pixels (the raw bypass) or decode the whole frame, run the
// engine, encode the result and write the window. The output image is
// written in one place only, after everything that can fail.

#include "ofx/render_action.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kelvra/encodings.hpp"
#include "kelvra/pixel.hpp"
#include "ofx/adapters.hpp"
#include "ofx/lease.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"
#include "ofx/status.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/types.hpp"

namespace orvanta::ofx {

namespace {

using kelvra::Pixel;

// The values to write, one pixel per window pixel, row by row from
// window.y1, four floats each whatever the output's components.
struct WindowBuffer {
    PixelStorage frame;             // the result's own storage, when the encode worked in place
    std::unique_ptr<Pixel[]> own;   // otherwise; left uninitialised: every pixel is written before it is read
    Pixel* data = nullptr;
};

constexpr int kSkyLayer = 1;         // `vespira_output` "Sky layer (RGBA)"
constexpr int kCpuReference = 1;     // `render_backend` "CPU reference"
constexpr int kSelectionMask = 1;    // `view` "Selection mask"
constexpr double kMaxRenderScale = 16.0;

std::uint64_t pixelCount(const OfxRectI& r) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(r.x2) - r.x1) *
           static_cast<std::uint64_t>(static_cast<std::int64_t>(r.y2) - r.y1);
}

bool sameRect(const OfxRectI& a, const OfxRectI& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

bool inside(const OfxRectI& inner, const OfxRectI& outer) {
    return inner.x1 >= outer.x1 && inner.y1 >= outer.y1 && inner.x2 <= outer.x2 && inner.y2 <= outer.y2;
}

bool sameScale(const std::array<double, 2>& a, const std::array<double, 2>& b) {
    // Exact on purpose, and a NaN never equals.
    return a[0] == b[0] && a[1] == b[1];
}

std::array<double, 2> renderScaleArg(OfxPropertySetHandle inArgs) {
    double scale[2] = {1.0, 1.0};
    check(prop->propGetDoubleN(inArgs, kOfxImageEffectPropRenderScale, 2, scale));
    for (double s : scale) {
        if (!(std::isfinite(s) && s > 0.0 && s <= kMaxRenderScale)) throw Status(kOfxStatErrValue);
    }
    return {scale[0], scale[1]};
}

void checkAgreement(const Lease& source, const Lease& output, const std::array<double, 2>& scale, int mode) {
    if (!sameScale(source.renderScale, scale) || !sameScale(output.renderScale, scale) ||
        !(source.pixelAspect == output.pixelAspect)) {
        throw Status(kOfxStatErrUnsupported);
    }
    if (mode == kSkyLayer) {
        // The layer carries its own alpha, so it needs a channel for it.
        if (output.components != 4 || output.opaque) throw Status(kOfxStatErrUnsupported);
    } else if (source.components != output.components || source.premultiplied != output.premultiplied) {
        throw Status(kOfxStatErrUnsupported);
    }
}

// The action's render window cut to the output image's bounds.
OfxRectI windowArg(OfxPropertySetHandle inArgs, const Lease& output) {
    int w[4] = {0, 0, 0, 0};
    check(prop->propGetIntN(inArgs, kOfxImageEffectPropRenderWindow, 4, w));
    if (w[2] < w[0] || w[3] < w[1]) throw Status(kOfxStatErrValue);
    return OfxRectI{std::max(w[0], output.bounds.x1), std::max(w[1], output.bounds.y1),
                    std::min(w[2], output.bounds.x2), std::min(w[3], output.bounds.y2)};
}

// The stored source value of a pixel as four floats: an RGB pixel gets alpha 1.
Pixel storedPixel(const Lease& lease, int x, int y) {
    Pixel px{0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(&px, lease.at(x, y), static_cast<std::size_t>(lease.components) * sizeof(float));
    return px;
}

// The first column after x that is a multiple of 1024, in image coordinates
// (so -1024 follows -1030), in 64 bits near the ends of the int range.
std::int64_t nextAbortColumn(std::int64_t x) {
    const std::int64_t block = x >= 0 ? x / 1024 : -((-x + 1023) / 1024);
    return (block + 1) * 1024;
}

// The raw bypass: the window receives the source's stored values unchanged.
void rawCopy(const Lease& source, const OfxRectI& window, Instance& instance, Pixel* out) {
    const int components = source.components;
    for (int y = window.y1; y < window.y2; ++y) {
        if (aborted(instance)) throw Cancelled{};
        for (int x = window.x1; x < window.x2;) {
            // Columns counted in image coordinates: 0, 1024, -1024, ...
            if (x % 1024 == 0 && aborted(instance)) throw Cancelled{};
            const int end = static_cast<int>(std::min<std::int64_t>(nextAbortColumn(x), window.x2));
            const float* stored = source.at(x, y);
            const std::size_t count = static_cast<std::size_t>(end - x);
            if (components == 4) {
                std::memcpy(out, stored, count * sizeof(Pixel));
                out += count;
            } else {
                for (std::size_t i = 0; i < count; ++i, stored += components) {
                    Pixel px{0.0f, 0.0f, 0.0f, 1.0f};
                    std::memcpy(&px, stored, static_cast<std::size_t>(components) * sizeof(float));
                    *out++ = px;
                }
            }
            x = end;
        }
    }
}

double frameRate(Instance& instance) {
    const OfxPropertySetHandle props = clipProps(instance.clips.at("Source"));
    double rate = 24.0;
    // A host without a rate, or with a meaningless one, renders at 24.
    (void)prop->propGetDouble(props, kOfxImageEffectPropFrameRate, 0, &rate);
    if (!(std::isfinite(rate) && rate > 0.0)) rate = 24.0;
    return rate;
}

// The history frames of a temporal product. Frames the host fails to deliver
// and frames of another size are left out; frames that disagree otherwise
// fail the render.
void gatherHistory(Instance& instance, const Settings& values, double t, const OfxRectI& full,
                   const Lease& source, const std::array<double, 2>& scale, int encoding, Request& request,
                   unsigned long long& total) {
    int access = 0;
    (void)prop->propGetInt(host->host, kOfxImageEffectPropTemporalClipAccess, 0, &access);
    if (access == 0) throw Status(kOfxStatErrMissingHostFeature);

    OfxImageClipHandle clip = instance.clips.at("Source");
    const unsigned long long framePixels = pixelCount(full);
    for (double u : requiredTimes(instance, values, t)) {
        try {
            poll(request.cancel);
            // Checked before the frame takes any memory.
            if (total + framePixels > kMaxRenderPixels) throw Status(kOfxStatErrMemory);
            const Lease lease(clip, u, false);
            if (!sameScale(lease.renderScale, scale) || !(lease.pixelAspect == source.pixelAspect) ||
                lease.components != source.components) {
                throw Status(kOfxStatErrUnsupported);
            }
            if (!sameRect(fullPixels(clip, u, scale, lease.pixelAspect), full)) continue;
            request.history.push_back(TimedImage{u, copyImage(lease, full, encoding, false, instance)});
            total += framePixels;
        } catch (const Status& status) {
            // No frame there: render with the others.
            if (status.code != kOfxStatFailed) throw;
        }
    }
}

// The write-back rules on the calling thread: a pixel the engine left
// bitwise unchanged goes back as the source stored it (not for the sky
// layer, nor between images that disagree on opacity); every other pixel is
// encoded, and premultiplied for a premultiplied output.
void referenceEncode(const Lease& source, const Lease& output, const OfxRectI& full, const OfxRectI& window,
                     const Image& decoded, const Image& result, int encoding, bool skyLayer,
                     const std::function<bool()>& cancel, Pixel* out) {
    const bool passThrough = !skyLayer && source.opaque == output.opaque;
    const std::int64_t width = result.width;
    for (int y = window.y1; y < window.y2; ++y) {
        poll(cancel);
        const std::int64_t row = (static_cast<std::int64_t>(y) - full.y1) * width - full.x1;
        for (int x = window.x1; x < window.x2; ++x) {
            if (x % 1024 == 0) poll(cancel);
            const std::size_t k = static_cast<std::size_t>(row + x);
            const Pixel& r = result.pixels[k];
            if (passThrough && std::memcmp(&r, &decoded.pixels[k], sizeof(Pixel)) == 0) {
                *out++ = storedPixel(source, x, y);
                continue;
            }
            kelvra::V3 c = kelvra::fromLinear(kelvra::V3{r.r, r.g, r.b}, encoding);
            if (!std::isfinite(c.r) || !std::isfinite(c.g) || !std::isfinite(c.b)) throw Status(kOfxStatErrValue);
            if (output.premultiplied) {
                c.r = c.r * r.a;
                c.g = c.g * r.a;
                c.b = c.b * r.a;
            }
            *out++ = Pixel{c.r, c.g, c.b, r.a};
        }
    }
}

// The only write to the host's output image.
void writeWindow(Lease& output, const OfxRectI& window, const Pixel* buffer, bool blockRows) {
    const std::size_t width = static_cast<std::size_t>(static_cast<std::int64_t>(window.x2) - window.x1);
    const int components = output.components;
    const Pixel* from = buffer;
    for (int y = window.y1; y < window.y2; ++y, from += width) {
        float* to = output.at(window.x1, y);
        if (blockRows) {
            std::memcpy(to, from, width * sizeof(Pixel));
            continue;
        }
        for (std::size_t i = 0; i < width; ++i, to += components) {
            std::memcpy(to, &from[i], static_cast<std::size_t>(components) * sizeof(float));
        }
    }
}

}  // namespace

void doRender(Instance& instance, OfxPropertySetHandle inArgs) {
    const double t = timeArg(inArgs);
    const Settings values = settings(instance, t);
    const std::array<double, 2> scale = renderScaleArg(inArgs);
    if (aborted(instance)) return;

    // Declared in this order so that the output goes back first.
    OfxImageClipHandle sourceClip = instance.clips.at("Source");
    Lease source(sourceClip, t, false);
    Lease output(instance.clips.at("Output"), t, false);

    const int mode = values.integer("vespira_output", 0);
    const int backend = values.integer("render_backend", kCpuReference);
    const bool skyLayer = mode == kSkyLayer;
    const bool parallel = backend != kCpuReference;
    checkAgreement(source, output, scale, mode);

    const OfxRectI full = fullPixels(sourceClip, t, scale, source.pixelAspect);
    const OfxRectI window = windowArg(inArgs, output);
    if (window.x1 >= window.x2 || window.y1 >= window.y2) return;
    if (!inside(window, full) || !inside(window, source.bounds)) throw Status(kOfxStatErrUnsupported);

    const bool bypass = rawBypass(values);
    // Encoding a whole frame in place needs no second frame-sized buffer.
    const bool inPlace = !bypass && parallel && sameRect(window, full);
    WindowBuffer buffer;
    if (!inPlace) {
        buffer.own.reset(new Pixel[static_cast<std::size_t>(pixelCount(window))]);
        buffer.data = buffer.own.get();
    }
    const int encoding = values.integer("encoding", 0);

    if (bypass) {
        rawCopy(source, window, instance, buffer.data);
    } else {
        auto abortQuery = [&instance] { return aborted(instance); };
        Image decoded = parallel ? adapter_color::copyVespiraImage(source, full, encoding, abortQuery)
                                 : copyImage(source, full, encoding, false, instance);

        Request request;
        request.source = &decoded;
        request.time = t;
        request.frameRate = frameRate(instance);
        request.renderScaleX = scale[0];
        request.renderScaleY = scale[1];
        request.pixelAspect = source.pixelAspect;
        request.cancel = abortQuery;
        request.backend = 0;  // the engine resolves the device from `render_backend`

        unsigned long long total = pixelCount(full);
        const std::unique_ptr<Image> mask = extraImage(instance, "Mask", t, encoding, scale, true, total);
        const std::unique_ptr<Image> protection = extraImage(instance, "Protection", t, encoding, scale, true, total);
        const std::unique_ptr<Image> background = extraImage(instance, "Background", t, encoding, scale, false, total);
        const std::unique_ptr<Image> reference = extraImage(instance, "Reference", t, encoding, scale, false, total);
        const std::unique_ptr<Image> normals = extraImage(instance, "Normals", t, encoding, scale, true, total);
        request.mask = mask.get();
        request.protection = protection.get();
        request.background = background.get();
        request.reference = reference.get();
        request.normals = normals.get();

        if (spec(Vespira).temporal && values.integer("view", 0) != kSelectionMask) {
            gatherHistory(instance, values, t, full, source, scale, encoding, request, total);
        }
        if (total > kMaxRenderPixels) throw Status(kOfxStatErrMemory);

        Image result = orvanta::render(Vespira, request, values);

        if (parallel) {
            adapter_color::EncodeView view;
            view.source = adapter_color::readView(source, full);
            view.decoded = decoded.pixels.data();
            view.result = result.pixels.data();
            view.destination = inPlace ? result.pixels.data() : buffer.data;
            view.windowX = window.x1 - full.x1;
            view.windowY = window.y1 - full.y1;
            view.windowWidth = window.x2 - window.x1;
            view.windowHeight = window.y2 - window.y1;
            view.skyLayer = skyLayer;
            view.outputPremultiplied = output.premultiplied;
            view.sameOpacity = source.opaque == output.opaque;
            auto cancel = [&request] { return request.cancel ? request.cancel() : false; };
            adapter_color::encode(view, encoding, cancel);
            // The result's storage now holds the window; it lives on as the buffer.
            if (inPlace) {
                buffer.frame = std::move(result.pixels);
                buffer.data = buffer.frame.data();
            }
        } else {
            referenceEncode(source, output, full, window, decoded, result, encoding, skyLayer, request.cancel,
                            buffer.data);
        }
        // The result, the inputs, the request and the decoded frame are freed here.
    }

    if (aborted(instance)) return;
    writeWindow(output, window, buffer.data, parallel && output.components == 4);
}

}  // namespace orvanta::ofx
