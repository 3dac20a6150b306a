#pragma once

// Horavel's two renderers (earlier frames accumulated into the current one,
// as a longer shutter would) and the exposure profile they share. Internal
// to the family.

#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// "Refined 0.2": optional camera alignment with a trust per frame, a scene
// cut with colour, per-pixel rejection of locally disagreeing samples and
// the "Accepted contribution" view.
Image horavelRefined(const Request& request, const Settings& settings);

// "Orvanta 0.1": single-precision accumulation of unaligned frames.
Image horavelClassic(const Request& request, const Settings& settings);

// Weight of a frame `frames` frames back under `profile` (0 "Box exposure",
// 2 "Staccato taps", any other value "Exponential trail"): 1, or
// exp(-(frames/fps)/decay), a tenth of that for staccato frames an odd
// number of frames back.
double profileWeight(double profile, double frames, double fps, double decay);

}  // namespace orvanta::temporal
