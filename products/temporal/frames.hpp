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

}  // namespace orvanta::temporal
