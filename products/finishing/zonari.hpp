#pragma once

// Zonari's internal steps (product 6), shared by its renderer and its tests:
// the per-zone gains, computed once per render, and the helpers the pixel
// pass uses. All colour arithmetic is single precision; positions, weights
// and the mean's weight sum are double.

#include <algorithm>
#include <functional>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing::zonari {

// A colour gain per channel.
struct Gain {
    float r;
    float g;
    float b;
};

// The family's soft ramp on t clamped to [0, 1]; luminance is the family's
// `luma`.
inline float smooth(float t) { return smoothRamp(std::clamp(t, 0.0f, 1.0f)); }

// Rec.709 primaries to the working Rec.2020 space and back.
inline Gain toRec2020(float r, float g, float b) {
    return {0.6274039f * r + 0.32928303f * g + 0.043313067f * b, 0.06909729f * r + 0.9195404f * g + 0.011362315f * b,
            0.01639144f * r + 0.088013306f * g + 0.89559525f * b};
}
inline Gain toRec709(float r, float g, float b) {
    return {1.660491f * r - 0.5876411f * g - 0.07284986f * b, -0.12455048f * r + 1.1328999f * g - 0.008349422f * b,
            -0.018150764f * r - 0.1005789f * g + 1.1187297f * b};
}

// A zone's manual gain: warmth and tint change colour at constant
// luminance, exposure is in stops.
Gain manualGain(double warmth, double tint, double exposure);

// The Refined 0.2 neutral target of a `zonari_target` option, scaled to
// luma 1; any option but warm (1) or cool (2) grey is neutral grey.
Gain neutralTarget(int option);

// The gains that turn the patch around (zx, zy) in `patch` neutral at its
// own luminance, each in [0.25, 4]: 49 samples over a radius of
// `radiusFraction` of the shorter side, reduced by the per-channel median
// (Refined 0.2) or the weighted mean (Orvanta 0.1); (1, 1, 1) when too few
// samples count. Polls `cancel` before each of the seven sample rows.
Gain sampledGain(const Image& patch, double zx, double zy, double radiusFraction, Model model,
                 const std::function<bool()>& cancel);

// One zone: its centre in normalised image coordinates (y from the bottom)
// and its final gain.
struct Zone {
    double x;
    double y;
    Gain gain;
};

// The zones of a render: 2, or 3 with "Three" zones.
struct Zones {
    int count;
    Zone zone[3];
};

// The zone table of one render, sampling the patches the balance mode and
// model ask for (in the Reference's own pixels when it is the one sampled).
Zones zones(const Request& request, const Settings& settings, Model model);

}  // namespace orvanta::finishing::zonari
