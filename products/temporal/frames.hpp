#pragma once

// The temporal family's settings readers and its table of history-reading
// products, shared by the frame requests, the history gate and every
// product branch. Internal to the family.

#include <string>

#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// Parameter prefix of a history-reading product ("lingora", "calvane",
// "horavel", "tramell"), without the underscore; nullptr for any other
// product, Pulsane and Threnna included.
const char* historyPrefix(Product product);

// Neighbour count a history-reading product requests when its
// "<prefix>_history" setting is absent: 6 for Lingora and Horavel, 4 for
// Calvane and Tramell; 0 for any other product.
int defaultHistory(Product product);

// The stored value of `name` (or `fallback` when absent) clamped to
// [minimum, maximum]; a non-finite stored value gives `fallback` unclamped.
// Not rounded.
double value(const Settings& settings, const char* name, double fallback, double minimum, double maximum);

// Whether the reset rule of the product with parameter prefix `prefix` lets
// a render at `now` read the frame at `other`. A time equal to the reset
// frame belongs to the segment that starts there; a non-finite reset frame
// with the rule on allows nothing.
bool resetAllows(const Settings& settings, const std::string& prefix, double now, double other);

// The family's one conversion of a double to an int, for counts, radii,
// spacings and step counts: clamped to [lo, hi] in double (NaN gives lo),
// then rounded to nearest with halves away from zero. No double reaches an
// integer conversion any other way, whatever a direct caller passes.
int toInt(double v, int lo, int hi);

// Throws std::out_of_range when the image holds fewer pixels than its size.
// Each image the family reads is checked once before its first read, so the
// reads themselves need no check.
void requirePixels(const Image& image);

// The two processing models of every temporal product.
enum class Model { Orvanta01, Refined02 };

// The model `algorithm` selects: its stored value (1 when absent) rounded
// half away from zero, compared as a double. 1 is Refined 0.2; any other
// value, NaN and out-of-range values included, is Orvanta 0.1.
Model model(const Settings& settings);

}  // namespace orvanta::temporal
