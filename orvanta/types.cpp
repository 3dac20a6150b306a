/*
 * Builds working images, looks up parameter values and derives the request that renderers receive.
 * Both ways of making an image go through prepare, which checks the size, records it and reserves
 * storage; they differ only in whether the pixels are then written.
 */
#include "orvanta/types.hpp"

#include <cmath>
#include <stdexcept>

#include "orvanta/memory.hpp"

namespace orvanta {

namespace {

// Checks the size and sets up the storage; a large frame asks for huge
// pages before its first touch.
std::size_t prepare(Image& image, int w, int h) {
    // Nothing in the image changes before this check passes. In 32 bits a 65536 x 65536 product
    // would wrap to 0 and slip under the limit.
    if (w <= 0 || h <= 0 ||
        static_cast<std::int64_t>(w) * static_cast<std::int64_t>(h) > kMaxImagePixels) {
        throw std::invalid_argument("Image dimensions exceed the 16M-pixel orvanta limit");
    }
    image.width = w;
    image.height = h;
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    image.pixels.reserve(count);
    // The reserve has fixed the block, so the caller's assign or resize to this same count stays
    // within capacity and fills the advised memory.
    adviseHugePages(image.pixels.data(), count * sizeof(kelvra::Pixel));
    return count;
}

}  // namespace

Image::Image(int w, int h, kelvra::Pixel fill) {
    pixels.assign(prepare(*this, w, h), fill);
}

Image unfilledImage(int w, int h) {
    Image image;
    image.pixels.resize(prepare(image, w, h));
    return image;
}

double Settings::get(const std::string& name, double fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

int Settings::integer(const std::string& name, int fallback) const {
    return static_cast<int>(std::lround(get(name, static_cast<double>(fallback))));
}

Request Request::renderView() const {
    Request view;
    view.source = source;
    view.mask = mask;
    view.protection = protection;
    view.background = background;
    view.reference = reference;
    view.normals = normals;
    view.time = time;
    view.frameRate = frameRate;
    view.renderScaleX = renderScaleX;
    view.renderScaleY = renderScaleY;
    view.pixelAspect = pixelAspect;
    view.cancel = cancel;
    view.backend = backend;
    view.status = status;
    view.reserved = reserved;
    // A view of a view passes the first pointer on. Otherwise it points into this request, which
    // must then outlive the view.
    view.historyView = historyView != nullptr ? historyView : &history;
    return view;
}

}  // namespace orvanta
