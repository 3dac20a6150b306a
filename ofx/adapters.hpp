#pragma once

// The parallel pixel adapters: host pixel buffers <-> working images.
//
// Decoding turns stored 32-bit float RGB or RGBA pixels in one of the seven
// encodings (possibly premultiplied) into straight-alpha linear Rec.2020
// pixels; encoding writes a result back in the same encoding and hands the
// stored source value back untouched wherever the engine left a pixel alone.
// The work runs through orvanta::boundedParallel in chunks of 16,384 pixels,
// with one instance of the per-pixel code per direction, encoding and
// component count. The adapters take plain views of the pixel memory, never
// host handles, so they know nothing of the OFX API.

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kelvra/pixel.hpp"
#include "ofx/status.hpp"
#include "orvanta/types.hpp"

namespace orvanta::adapter_color {

// Pixels per chunk of the runner, and per look at the runner's stop flag.
inline constexpr std::uint64_t kChunkPixels = 16384;
inline constexpr std::uint64_t kStopPollPixels = 256;

// A read-only rectangle of stored host pixels. Pixel i starts at
// base + (i / width) * rowBytes + (i % width) * components * 4 bytes.
struct ReadView {
    const unsigned char* base = nullptr;  // first float of the rectangle's first pixel
    std::int64_t rowBytes = 0;            // to the next row; negative for bottom-up memory
    int width = 0;
    int height = 0;
    int components = 4;                   // 3 (R, G, B) or 4 (R, G, B, A)
    bool premultiplied = false;
    bool opaque = false;                  // the stored alpha is ignored and read as 1
};

// Everything one encode pass reads and writes. `decoded` and `result` are
// row-major with source.width pixels per row; `destination` holds
// windowWidth * windowHeight four-float pixels and may be the result's own
// storage when the window is the whole decoded rectangle.
struct EncodeView {
    ReadView source;
    const kelvra::Pixel* decoded = nullptr;
    const kelvra::Pixel* result = nullptr;
    kelvra::Pixel* destination = nullptr;
    int windowX = 0;  // window's first column inside the decoded rectangle
    int windowY = 0;  // window's first row inside the decoded rectangle
    int windowWidth = 0;
    int windowHeight = 0;
    bool skyLayer = false;             // "Sky layer (RGBA)" output: never pass through
    bool outputPremultiplied = false;
    bool sameOpacity = false;          // source and output agree on opaque
};

// A non-owning reference to any callable answering bool, so one compiled
// pass serves every kind of cancel query; any such callable converts to it
// implicitly. The callable must outlive the call it is passed to.
struct CancelQuery {
    void* object;
    bool (*call)(void*);

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, CancelQuery>>>
    CancelQuery(F&& f)
        : object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call([](void* o) -> bool { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(o))()); }) {}

    bool operator()() const { return call(object); }
};

// Calls f with the encoding as a std::integral_constant<int, 0..6>.
template <class F>
decltype(auto) encoding(int index, F&& f) {
    switch (index) {
        case 0: return f(std::integral_constant<int, 0>{});
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        case 4: return f(std::integral_constant<int, 4>{});
        case 5: return f(std::integral_constant<int, 5>{});
        case 6: return f(std::integral_constant<int, 6>{});
        default: break;
    }
    throw std::invalid_argument("Unknown adapter encoding");
}

// One stored pixel (alpha 1 for a 3-component view) to its working form:
// opaque alpha read as 1, non-finite values refused, alpha clamped to [0, 1],
// colour un-premultiplied, then decoded. Throws InvalidPixel. E is 0 to 6.
template <int E>
kelvra::Pixel decodePixel(kelvra::Pixel stored, const ReadView& view);

// Pixels [start, end) of the view into out[start, end). C is 3 or 4.
template <int E, int C>
void decodeRange(const ReadView& view, kelvra::Pixel* out, unsigned long long start,
                 unsigned long long end, const std::atomic<bool>& stop);

// Window pixels [start, end) into destination[start, end). C is the source's
// component count.
template <int E, int C>
void encodeRange(const EncodeView& view, unsigned long long start, unsigned long long end,
                 const std::atomic<bool>& stop);

// Fills out[0, width * height) with the decoded pixels of the view.
// Throws std::invalid_argument "Unsupported adapter components" or
// "Unknown adapter encoding" before touching anything, InvalidPixel for a
// non-finite pixel and Cancelled when cancel answers true; whatever was
// written before a failure is then to be discarded.
void decode(const ReadView& view, int encodingIndex, kelvra::Pixel* out, CancelQuery cancel);

// Fills destination[0, windowWidth * windowHeight); failures as for decode.
void encode(const EncodeView& view, int encodingIndex, CancelQuery cancel);

namespace detail {

// A difference of two ints as an image side; one that does not fit an int
// becomes 0, which the image constructor refuses like any other bad size.
inline int side(int from, int to) {
    const std::int64_t d = static_cast<std::int64_t>(to) - static_cast<std::int64_t>(from);
    return d > INT_MAX || d < INT_MIN ? 0 : static_cast<int>(d);
}

}  // namespace detail

// The view of rect (x1, y1 inclusive, x2, y2 exclusive, in the image's pixel
// coordinates) inside a leased image: anything with `data` (the address of
// pixel (bounds.x1, bounds.y1)), `bounds`, `rowBytes`, `components`,
// `premultiplied` and `opaque`. Offsets are taken in 64 bits.
template <class Lease, class Rect>
ReadView readView(const Lease& lease, const Rect& rect) {
    const std::int64_t rowBytes = static_cast<std::int64_t>(lease.rowBytes);
    const std::int64_t pixelBytes = static_cast<std::int64_t>(lease.components) * 4;
    const std::int64_t offset =
        (static_cast<std::int64_t>(rect.y1) - static_cast<std::int64_t>(lease.bounds.y1)) * rowBytes +
        (static_cast<std::int64_t>(rect.x1) - static_cast<std::int64_t>(lease.bounds.x1)) * pixelBytes;
    ReadView view;
    view.base = static_cast<const unsigned char*>(static_cast<const void*>(lease.data)) + offset;
    view.rowBytes = rowBytes;
    view.width = detail::side(rect.x1, rect.x2);
    view.height = detail::side(rect.y1, rect.y2);
    view.components = lease.components;
    view.premultiplied = lease.premultiplied;
    view.opaque = lease.opaque;
    return view;
}

// The parallel decode of a leased image's rectangle: pixel (rect.x1, rect.y1)
// lands at image position (0, 0). Throws Status(5) for a rectangle outside
// the lease's bounds, the image constructor's std::invalid_argument for a bad
// size, std::invalid_argument "Unsupported adapter components" for other than
// 3 or 4 components, and whatever decode throws. cancel is the host's abort
// query for the instance's effect, called on this thread only.
template <class Lease, class Rect, class Cancel>
orvanta::Image copyVespiraImage(const Lease& lease, const Rect& rect, int encodingIndex, Cancel&& cancel) {
    if (rect.x1 < lease.bounds.x1 || rect.y1 < lease.bounds.y1 || rect.x2 > lease.bounds.x2 ||
        rect.y2 > lease.bounds.y2) {
        throw Status(5);
    }
    // The decode writes every pixel, and is the storage's first touch.
    orvanta::Image image = orvanta::unfilledImage(detail::side(rect.x1, rect.x2), detail::side(rect.y1, rect.y2));
    if (lease.components != 3 && lease.components != 4) {
        throw std::invalid_argument("Unsupported adapter components");
    }
    decode(readView(lease, rect), encodingIndex, image.pixels.data(), CancelQuery(cancel));
    return image;
}

}  // namespace orvanta::adapter_color
