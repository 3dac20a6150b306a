#pragma once

#include "kelvra/pixel.hpp"

namespace kelvra {

// Row-major 3x3 colour matrix. Rows give the output r, g, b; a row is
// evaluated as (m0 * r + m1 * g) + m2 * b in single precision, an order
// every caller keeps so that all paths give the same bits.
struct Matrix3 {
    float m[9];
};

inline V3 apply(const Matrix3& k, V3 c) {
    return V3{(k.m[0] * c.r + k.m[1] * c.g) + k.m[2] * c.b,
              (k.m[3] * c.r + k.m[4] * c.g) + k.m[5] * c.b,
              (k.m[6] * c.r + k.m[7] * c.g) + k.m[8] * c.b};
}

// ITU-R BT.2087 linear Rec.709 -> linear Rec.2020, at single precision.
// The one copy of this matrix: the encodings, the sky and the finishing
// family all convert through it.
inline constexpr Matrix3 kRec709ToRec2020{{
    0.6274039f, 0.32928303f, 0.043313067f,
    0.06909729f, 0.9195404f, 0.011362315f,
    0.01639144f, 0.088013306f, 0.89559525f,
}};

// Linear Rec.2020 -> linear Rec.709, the inverse of the matrix above.
inline constexpr Matrix3 kRec2020ToRec709{{
    1.660491f, -0.5876411f, -0.07284986f,
    -0.12455048f, 1.1328999f, -0.008349422f,
    -0.018150764f, -0.1005789f, 1.1187297f,
}};

}  // namespace kelvra
