#pragma once

// Borrowing host images for one action and turning them into working
// images: the scope-bound lease with its checks, a clip's whole region in
// render pixels, the single-threaded conversion of a leased rectangle, and
// the optional inputs within the render's pixel budgets.

#include <array>
#include <cstdint>
#include <memory>

#include "ofx/api/ofx_api.h"
#include "ofx/instance.hpp"
#include "orvanta/types.hpp"

namespace orvanta::ofx {

// Pixels any one leased image or optional input may hold, and what all the
// inputs of one render may hold together.
inline constexpr std::int64_t kMaxLeasePixels = 16777216;     // 2^24
inline constexpr std::uint64_t kMaxRenderPixels = 67108864;  // 2^26

// One host image, held from construction to destruction and validated for
// everything the render relies on. Pixel (x, y) starts at
// data + (y - bounds.y1) * rowBytes + (x - bounds.x1) * components * 4 bytes.
struct Lease {
    OfxPropertySetStruct* image = nullptr;  // null when nothing is held
    float* data = nullptr;                  // pixel (bounds.x1, bounds.y1)
    OfxRectI bounds{0, 0, 0, 0};            // x2 and y2 exclusive
    int components = 0;                     // 1 (Alpha), 3 (RGB) or 4 (RGBA)
    int rowBytes = 0;                       // to the row above; negative for bottom-up memory
    bool premultiplied = false;             // RGBA only
    bool opaque = false;
    double pixelAspect = 1.0;
    std::array<double, 2> renderScale{1.0, 1.0};

    // Fetches the clip's image at time and checks it; throws Status on any
    // refusal, having released the image first. Alpha images are accepted
    // only with allowAlpha.
    Lease(OfxImageClipStruct* clip, double time, bool allowAlpha);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Start of stored pixel (x, y); the caller keeps (x, y) inside bounds.
    const float* at(int x, int y) const;
    float* at(int x, int y);

private:
    void validate(OfxImageClipStruct* clip, bool allowAlpha);
    void release() noexcept;
};

// The clip's region of definition at time in render pixels, the pixel
// aspect dividing the horizontal coordinates only. Status(11) for a region
// that is not finite, leaves the int range, or has a side outside 1 to 2^24.
OfxRectI fullPixels(OfxImageClipStruct* clip, double time, std::array<double, 2> renderScale, double pixelAspect);

// The leased rectangle converted pixel by pixel on the calling thread, with
// (rect.x1, rect.y1) at image position (0, 0): straight alpha clamped to
// [0, 1], and linear Rec.2020 unless raw (then the stored colour, only
// un-premultiplied). Status(5) for a rectangle outside the lease,
// Status(11) for a non-finite stored or converted value, Cancelled when the
// host aborts (asked once per row and once per 1024 pixels of a row).
Image copyImage(const Lease& lease, OfxRectI rect, int encoding, bool raw, Instance& instance);

// The optional input of that name at time, or null when it is not connected
// (then nothing is leased and total is unchanged). total is the render's
// running pixel count: Status(8) when the input's region exceeds 2^24 pixels
// or would bring total above 2^26, checked before any pixel memory is taken.
std::unique_ptr<Image> extraImage(Instance& instance, const char* name, double time, int encoding,
                                  std::array<double, 2> renderScale, bool raw, unsigned long long& total);

// The host's abort for the instance's effect.
bool aborted(const Instance& instance);

}  // namespace orvanta::ofx
