#pragma once

// Lingora's two renderers (the trace bright light leaves after it has gone,
// and a transient exposure adaptation) and the pieces of them its tests
// read directly. Internal to the family.

#include "kelvra/pixel.hpp"
#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// "Refined 0.2": display-interval weights, optional camera alignment, a
// scene-cut guard and a soft knee above the threshold.
Image lingoraRefined(const Request& request, const Settings& settings);

// "Orvanta 0.1": exponential weights shared out by their sum, a linear
// residual, no alignment and no scene cut.
Image lingoraClassic(const Request& request, const Settings& settings);

// Share of a unit exponential response (time constant `decay` seconds) that
// falls into the first history + 0.5 frame intervals, at least 1e-6.
double persistenceNormaliser(double history, double fps, double decay);

// Refined weight of a frame `frames` frames back: the share of the response
// within its display interval, cut at 0, over the normaliser.
double persistenceWeight(double frames, double fps, double decay, double normaliser);

// Orvanta 0.1 weight of a frame `frames` frames back.
double classicPersistenceWeight(double frames, double fps, double decay);

// Colour of the residual a history pixel q of luminance `luminance` leaves,
// per unit strength: its own hue at unit luminance, or its complement
// (neutral when it has none) at luminance 1 unless very dark. Alpha unused.
kelvra::Pixel residualColour(const kelvra::Pixel& q, float luminance, bool complementary);

}  // namespace orvanta::temporal
