#pragma once

// Calvane's two renderers (exposure flicker and colour drift repair) and the
// exposure target they share with their tests. Internal to the family.

#include <vector>

#include "orvanta/types.hpp"

namespace orvanta::temporal {

// "Refined 0.2": registered, trend-aware exposure and colour repair with
// optional row bands and band-frequency fit. Throws std::invalid_argument
// when the band fit's period or phase range leaves finite geometry.
Image calvaneRefined(const Request& request, const Settings& settings);

// "Orvanta 0.1": statistics-only repair towards the median of the current
// frame and its accepted neighbours, globally or per row.
Image calvaneClassic(const Request& request, const Settings& settings);

// Target exposure in stops from the neighbours' exposure offsets and their
// time offsets: with `trend` the intercept of a robust line fit through the
// current frame at (0, 0), else the median of the offsets and one 0.
double exposureTarget(const std::vector<double>& offsets, const std::vector<double>& times, bool trend);

}  // namespace orvanta::temporal
