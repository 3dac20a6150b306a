#pragma once

// Small pieces the temporal branches share: their choice and search-range
// readers, the starting copy of the source and the row-at-a-time read of a
// kept history frame. Internal to the family.

#include <cmath>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/params.hpp"
#include "orvanta/types.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {

// A choice: the stored value (or the fallback when absent) rounded half away
// from zero, kept a double so that NaN or a huge value matches no option.
double choiceValue(const Settings& settings, const char* name, double fallback);

// v within [lo, hi]; NaN gives lo.
double clampTo(double v, double lo, double hi);

// A camera search radius in source pixels at render scale 1, scaled to the
// render: motion x clamp(max(renderScaleX, renderScaleY), 0.01, 16).
double searchRadius(double motion, const Request& request);

// The copy of the source a branch starts from. A large frame asks for huge
// pages before its first touch, so the copy is not spent in page faults.
Image startFrom(const Image& source);

// The same copy built row by row inside a pixel loop, so that each row is
// written once while it is warm: reserveLike gives the size and an empty,
// reserved pixel vector, appendRow appends row y of the source and returns
// it for changing. All rows must be appended, in order, before it is used.
Image reserveLike(const Image& source);
kelvra::Pixel* appendRow(Image& out, const Image& source, int y);
// Appends whatever the source holds beyond the rows appended so far.
void appendRest(Image& out, const Image& source);

// luminance() of stats.hpp, inline for the per-pixel loops; the same bits.
inline float lumOf(const kelvra::Pixel& p) {
    return (p.r * 0.2627002f + p.g * 0.67799807f) + p.b * 0.059301715f;
}

// A threshold f such that a float y > f exactly when y > tau in double:
// tau itself when it is a float, else the float just below it. tau >= 0.
inline float floatBelow(double tau) {
    float f = static_cast<float>(tau);
    if (static_cast<double>(f) > tau) f = std::nextafter(f, 0.0f);
    return f;
}

// Row y of a kept frame as read through `frame` at current pixels (x, y):
// the stored row when unaligned; otherwise `scratch` filled with exactly
// orvanta::sample(*frame.image, x + dx, y + dy, false) for every x of the
// frame's width, exploiting that the offset is the same for every pixel.
const kelvra::Pixel* frameRow(const RefFrame& frame, int y, std::vector<kelvra::Pixel>& scratch);

}  // namespace orvanta::temporal
