#pragma once

#include "kelvra/pixel.hpp"

namespace kelvra {

// The seven input encodings, indexed as the options of the `encoding`
// parameter: 0 "Gamma 2.4 / Rec.709", 1 "sRGB / Rec.709", 2 "Linear Rec.709",
// 3 "DaVinci Wide Gamut / Intermediate", 4 "ACEScct", 5 "ACEScg",
// 6 "Linear Rec.2020". Both conversions are pure, never throw, and handle
// colour only (alpha, premultiplication and the refusal of non-finite values
// belong to the callers). Finite input can still give an infinite result when
// an intermediate value overflows; callers check.

// Encoded triple -> linear Rec.2020: the encoding's decoding curve, then the
// matrix from its primaries. An index outside 0 to 6 returns the triple as is.
V3 toLinear(V3 encoded, int encoding);

// Linear Rec.2020 -> encoded triple: the matrix to the encoding's primaries,
// then its encoding curve. An index outside 0 to 6 returns the triple as is.
V3 fromLinear(V3 linear, int encoding);

}  // namespace kelvra
