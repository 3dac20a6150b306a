#pragma once

namespace kelvra {

// One working pixel: straight (not premultiplied) alpha; linear Rec.2020
// inside the engine. Four consecutive floats, so images can be handed to
// host buffers without repacking.
struct Pixel {
    float r;
    float g;
    float b;
    float a;
};

// A colour triple without alpha: the argument and result of the encoding
// transfer functions.
struct V3 {
    float r;
    float g;
    float b;
};

static_assert(sizeof(Pixel) == 4 * sizeof(float), "Pixel must be four packed floats");
static_assert(sizeof(V3) == 3 * sizeof(float), "V3 must be three packed floats");

}  // namespace kelvra
