#pragma once

// Pulsane: resamples the current frame with one uniform scale about a chosen
// centre (and, in Refined 0.2, a translation), set by hand or fitted to a
// supplied Reference that shows the wanted framing. Output pixel (x, y)
// shows the source at ((x - cx)/scale + cx + shiftX, (y - cy)/scale + cy +
// shiftY). Reads no history. Internal to the family.

#include <array>

#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// The source pixels one output column or row covers on one axis, with the
// overlap of each divided by the footprint width. Footprints are at most two
// pixels wide, so three entries suffice.
struct ApertureAxis {
    std::array<int, 3> index{};
    std::array<double, 3> weight{};
    int count = 0;
};

// The pixels of an axis of n pixels (pixel i covers [i - 0.5, i + 0.5])
// covered by [centre - width/2, centre + width/2]. With clampEdges the
// centre is first kept within [-1, n] and entries outside fold onto the edge
// pixels; without it they are dropped. A width above 2, or a non-finite
// centre or width, is a std::logic_error.
ApertureAxis apertureAxis(double centre, double width, int n, bool clampEdges);

// The framing a render applies and how well a fit supported it.
struct Framing {
    double scale = 1.0;
    double shiftX = 0.0;  // render pixels
    double shiftY = 0.0;
    double confidence = 0.0;
};

// Refined 0.2: the manual framing, or with "Fit supplied reference" and a
// Reference of the source's size, the fitted framing when it is confident
// and clearly better than the manual one.
Framing pulsaneRefinedFraming(const Request& request, const Settings& settings);
Image pulsaneRefined(const Request& request, const Settings& settings);

// Orvanta 0.1: the scale alone, fitted from luminance probes of the
// Reference. `manualCost` and `bestCost` are the probe costs of the manual
// and the best searched scale, `variance` that of the probes (all 0 when
// no search ran).
struct LegacyFit {
    double scale = 1.0;
    double searched = 1.0;
    double manualCost = 0.0;
    double bestCost = 0.0;
    double variance = 0.0;
    bool searchedAny = false;
};
LegacyFit pulsaneLegacyFit(const Request& request, const Settings& settings);
Image pulsane(const Request& request, const Settings& settings);

}  // namespace orvanta::temporal
