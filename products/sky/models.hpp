#pragma once

// The pure functions the sky's structure is built from: hashed value noise
// and its fBm, the soft ramps, star colour and twinkle. The direction-based
// models (dust, star clouds, the galaxy) are SkyScene members declared in
// scene.hpp and defined in models.cpp. Nothing here keeps state, allocates
// or locks, so the field and the star passes call it from any thread.

#include <cstdint>
#include <initializer_list>

#include "kelvra/pixel.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

// 3-D hashed value noise in [0, 1) with smoothstep interpolation; equal to
// the lattice value at integer points.
double skyNoise(SkyVec p, std::uint32_t seed);

// t limited to [0, 1].
double skyClamp01(double t);

// (3 - 2t) * t * t on t limited to [0, 1].
double skySmooth(double t);

// exp(pow(z, 2) * -0.5).
double skyGauss(double z);

// The next fBm octave point: (2.03 x + 7.13, 2.03 y - 3.71, 2.03 z + 5.39).
SkyVec skyFbmStep(SkyVec q);

// fBm of one to five octaves from q: octave i samples skyNoise at the i-th
// octave point with seed + keys[i] (unsigned), weighted 1, 0.53, 0.2809,
// 0.148877, 0.07890481 and summed in order, then divided by the running
// sum of the weights used (1.53, 1.8109, 1.959777, 2.03868181).
double skyFbm(SkyVec q, std::uint32_t seed, std::initializer_list<std::uint32_t> keys);

// Colour (r, g, b, 1) in linear Rec.2020 of a star of the given temperature
// in kelvin, with colour variation in [0, 1] around white; variation 0
// gives white for every temperature.
kelvra::Pixel stellarColor(double temperature, double variation);

// Twinkle brightness factor of one star: its hash, the clock in seconds,
// the twinkle speed, the amplitude (0 or less gives exactly 1), the shutter
// time in seconds and the star's direction in the fixed frame.
double scintillation(std::uint32_t hash, double seconds, double speed, double amplitude,
                     double exposure, SkyVec d);

}  // namespace orvanta
