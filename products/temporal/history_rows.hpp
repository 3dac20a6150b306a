#pragma once

// Small pieces that Lingora and Horavel share: their choice and search-range
// readers and the row-at-a-time read of a kept history frame. Internal to
// the family.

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

// Row y of a kept frame as read through `frame` at current pixels (x, y):
// the stored row when unaligned; otherwise `scratch` filled with exactly
// orvanta::sample(*frame.image, x + dx, y + dy, false) for every x of the
// frame's width, exploiting that the offset is the same for every pixel.
const kelvra::Pixel* frameRow(const RefFrame& frame, int y, std::vector<kelvra::Pixel>& scratch);

}  // namespace orvanta::temporal
