#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/memory.hpp"

namespace orvanta {

// The engine's pixel limit for any one image (2^24 pixels).
inline constexpr std::int64_t kMaxImagePixels = 16777216;

// The storage of every working image. Growing it leaves the new pixels
// unwritten (see DefaultInitAllocator); copies and fills write as usual.
using PixelStorage = std::vector<kelvra::Pixel, DefaultInitAllocator<kelvra::Pixel>>;

// A working image: row-major, pixel (x, y) at y * width + x, row 0 lowest.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    PixelStorage pixels;

    Image() = default;
    // Throws std::invalid_argument for a non-positive side or more than
    // kMaxImagePixels pixels (the product is taken in 64 bits).
    Image(int width, int height, kelvra::Pixel fill);
};

// An image of the same checked size whose pixels are left unwritten, for a
// caller that writes every one before any is read (typically in parallel,
// so the pages are first touched by the threads that fill them).
Image unfilledImage(int width, int height);

// One frame of the history a temporal product reads.
struct TimedImage {
    double time = 0.0;
    Image image;
};

// Parameter values by parameter name.
struct Settings {
    std::map<std::string, double> values;

    double get(const std::string& name, double fallback) const;
    // Stored value or fallback, rounded to nearest with halves away from zero.
    int integer(const std::string& name, int fallback) const;
};

// Written by the engine: only `notice`.
struct RenderStatus {
    std::string notice;
};

// Everything a render reads besides the parameters. Field order is part of
// the engine's contract.
struct Request {
    const Image* source = nullptr;
    const Image* mask = nullptr;
    const Image* protection = nullptr;
    const Image* background = nullptr;
    const Image* reference = nullptr;
    const Image* normals = nullptr;
    std::vector<TimedImage> history;
    double time = 0.0;
    double frameRate = 24.0;
    double renderScaleX = 1.0;
    double renderScaleY = 1.0;
    double pixelAspect = 1.0;
    std::function<bool()> cancel;
    std::int32_t backend = 0;
    RenderStatus* status = nullptr;
    std::int32_t reserved = 0;
    const std::vector<TimedImage>* historyView = nullptr;

    // The copy family renderers receive: everything but the owned history,
    // with historyView aimed at the history this request offers.
    Request renderView() const;

    // The history this request offers: *historyView when set, else history.
    const std::vector<TimedImage>& historyFrames() const {
        return historyView != nullptr ? *historyView : history;
    }
};

// Thrown by value wherever a cancel poll answers true. Not a std::exception:
// it means success to the host.
struct Cancelled {};

// Polls a cancel callback: throws Cancelled when it is set and answers true.
inline void poll(const std::function<bool()>& cancel) {
    if (cancel && cancel()) throw Cancelled{};
}

}  // namespace orvanta
