#pragma once

// Threnna: removes one sinusoidal pattern of known period and direction
// from the current frame. Overlapping cosine-windowed tiles fit a plane plus
// the sinusoid to luminance and two colour differences, and the fitted
// sinusoid is subtracted, cross-faded from tile to tile. Reads no history.
// Internal to the family.

#include <functional>

#include "orvanta/params.hpp"
#include "orvanta/selection.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// The pattern as one pass sees it: phase steps per pixel along x and y and
// the tile layout.
struct PatternGeometry {
    double fx = 0.0;
    double fy = 0.0;
    int window = 16;  // tile size N, 16 to 256
    int half = 8;     // N/2
    int halfUp = 8;   // (N + 1)/2
    int hop = 8;      // tile spacing, max(half, 8)
    // Beyond pi per pixel the fit sees only the alias of the phase steps;
    // when that alias completes less than one cycle across a tile its
    // sinusoid is indistinguishable from the plane, so nothing is removed.
    bool lost = false;
};

// Geometry of a pass at `period` source pixels and `angle` degrees, with the
// request's render scales and pixel aspect (non-finite or non-positive ones
// taken as 1) and threnna_window from the settings. Throws
// std::invalid_argument "Pattern frequency exceeds finite render geometry"
// when the phase steps or their span over the frame are not finite.
PatternGeometry patternGeometry(const Request& request, const Settings& settings, double period, double angle);

// One removal pass at threnna_period and threnna_angle. Pixels are weighted
// by selection->at(x, y), or by orvanta::selection when `selection` is null.
// With algorithm 1 (the default) the subtraction is guarded where the image
// shows no contrast along the pattern or is practically black.
Image threnna(const Request& request, const Settings& settings, const Selection* selection);

// How strongly a sinusoid of `period` (source pixels) and `angle` (degrees)
// is present in the selected part of the source, 0 to 1, from about 4096
// jittered samples. 0 where one pass of threnna would remove nothing.
double frequencyScore(const Request& request, const Settings& settings, double period, double angle);

// The frequency the refined model removes and its score: threnna_period and
// threnna_angle, or with "Nearby measured peak" the strongest nearby
// response. `score(period, angle)` is called 1 or 44 times.
struct MeasuredFrequency {
    double period = 12.0;
    double angle = 0.0;
    double score = 0.0;
};
MeasuredFrequency measuredFrequency(const Settings& settings, const std::function<double(double, double)>& score);

// The Refined 0.2 branch: measured frequency, one pass per harmonic, and
// the "Pattern view" diagnostics.
Image thrennaRefined(const Request& request, const Settings& settings);

}  // namespace orvanta::temporal
