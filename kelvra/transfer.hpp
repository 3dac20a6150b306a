#pragma once

// The seven input encodings, one compile-time instance per encoding, so the
// per-pixel adapters choose a curve once per frame. `toLinear` and
// `fromLinear` (encodings.hpp) run the very same inline code, which is what
// makes the single-threaded and the parallel paths agree bit for bit.
//
// Every operation is single precision and happens in the order written:
// no contraction (the build uses -ffp-contract=off), no reciprocal in place
// of a division, no reassociation.

#include <algorithm>
#include <cmath>

#include "kelvra/color.hpp"
#include "kelvra/pixel.hpp"

namespace kelvra {

// Encoding indices, the option order of the `encoding` parameter.
inline constexpr int kGamma24Rec709 = 0;
inline constexpr int kSrgbRec709 = 1;
inline constexpr int kLinearRec709 = 2;
inline constexpr int kDavinciIntermediate = 3;
inline constexpr int kAcesCct = 4;
inline constexpr int kAcesCg = 5;
inline constexpr int kLinearRec2020 = 6;
inline constexpr int kEncodingCount = 7;

// DaVinci Wide Gamut -> linear Rec.2020.
inline constexpr Matrix3 kDavinciWideGamutToRec2020{{
    1.1303022f, -0.020392852f, -0.109909326f,
    -0.025547057f, 1.3108493f, -0.28530225f,
    -0.09259861f, -0.16465302f, 1.2572516f,
}};

// Linear Rec.2020 -> DaVinci Wide Gamut, the inverse of the matrix above.
inline constexpr Matrix3 kRec2020ToDavinciWideGamut{{
    0.89211214f, 0.024369176f, 0.083518706f,
    0.0326166f, 0.7861375f, 0.18124588f,
    0.06997705f, 0.10474949f, 0.82527345f,
}};

// ACES AP1 -> linear Rec.2020.
inline constexpr Matrix3 kAcesAp1ToRec2020{{
    1.0258248f, -0.020053191f, -0.005771557f,
    -0.0022343695f, 1.0045865f, -0.0023521325f,
    -0.0050133513f, -0.025290072f, 1.0303035f,
}};

// Linear Rec.2020 -> ACES AP1, the inverse of the matrix above.
inline constexpr Matrix3 kRec2020ToAcesAp1{{
    0.974895f, 0.019599108f, 0.0055059134f,
    0.0021795628f, 0.9955355f, 0.0022849683f,
    0.00479724f, 0.024532016f, 0.97067076f,
}};

namespace transfer {

// The nearest single-precision value to 1 / 2.4.
inline constexpr float kInverseGamma = 0.41666666f;

// Code value -> linear value of one component, before the matrix.
template <int E>
inline float decodeCurve(float c) {
    static_assert(E >= 0 && E < kEncodingCount, "unknown encoding");
    if constexpr (E == kGamma24Rec709) {
        const float p = std::pow(std::fabs(c), 2.4f);
        // Strict test: -0 decodes to +0.
        return c < 0.0f ? -p : p;
    } else if constexpr (E == kSrgbRec709) {
        const float a = std::fabs(c);
        float p;
        if (a <= 0.04045f) {
            p = a / 12.92f;
        } else {
            p = std::pow((a + 0.055f) / 1.055f, 2.4f);
        }
        return c < 0.0f ? -p : p;
    } else if constexpr (E == kDavinciIntermediate) {
        // No sign mirror: everything at or below the break, negatives too,
        // takes the linear toe. The exponent cap keeps huge code values at
        // 2^80 instead of overflowing.
        if (c <= 0.02740668f) return c / 10.444268f;
        return std::exp2(std::min(c / 0.07329248f - 7.0f, 80.0f)) - 0.0075f;
    } else if constexpr (E == kAcesCct) {
        if (c <= 0.15525115f) return (c - 0.07290553f) / 10.540237f;
        return std::exp2(std::min(c * 17.52f - 9.72f, 80.0f));
    } else {
        return c;
    }
}

// Linear value -> code value of one component, after the matrix.
template <int E>
inline float encodeCurve(float v) {
    static_assert(E >= 0 && E < kEncodingCount, "unknown encoding");
    if constexpr (E == kGamma24Rec709) {
        const float p = std::pow(std::fabs(v), kInverseGamma);
        return v < 0.0f ? -p : p;
    } else if constexpr (E == kSrgbRec709) {
        const float a = std::fabs(v);
        float p;
        if (a <= 0.0031308f) {
            p = a * 12.92f;
        } else {
            p = std::pow(a, kInverseGamma) * 1.055f - 0.055f;
        }
        return v < 0.0f ? -p : p;
    } else if constexpr (E == kDavinciIntermediate) {
        // The toe covers zero and every negative value, so the logarithm
        // only ever sees values above the break.
        if (v <= 0.00262409f) return v * 10.444268f;
        return (std::log2(v + 0.0075f) + 7.0f) * 0.07329248f;
    } else if constexpr (E == kAcesCct) {
        if (v <= 0.0078125f) return v * 10.540237f + 0.07290553f;
        return (std::log2(v) + 9.72f) / 17.52f;
    } else {
        return v;
    }
}

// Whether the encoding has a transfer curve at all (2, 5 and 6 are linear).
template <int E>
inline constexpr bool kHasCurve = E == kGamma24Rec709 || E == kSrgbRec709 ||
                                  E == kDavinciIntermediate || E == kAcesCct;

// Whether the encoding's primaries differ from Rec.2020 (all but 6).
template <int E>
inline constexpr bool kHasMatrix = E != kLinearRec2020;

// The matrix from the encoding's primaries to Rec.2020; null for E 6.
template <int E>
constexpr const Matrix3* decodeMatrix() {
    static_assert(E >= 0 && E < kEncodingCount, "unknown encoding");
    if constexpr (E == kGamma24Rec709 || E == kSrgbRec709 || E == kLinearRec709) {
        return &kRec709ToRec2020;
    } else if constexpr (E == kDavinciIntermediate) {
        return &kDavinciWideGamutToRec2020;
    } else if constexpr (E == kAcesCct || E == kAcesCg) {
        return &kAcesAp1ToRec2020;
    } else {
        return nullptr;
    }
}

// The matrix from Rec.2020 to the encoding's primaries; null for E 6.
template <int E>
constexpr const Matrix3* encodeMatrix() {
    static_assert(E >= 0 && E < kEncodingCount, "unknown encoding");
    if constexpr (E == kGamma24Rec709 || E == kSrgbRec709 || E == kLinearRec709) {
        return &kRec2020ToRec709;
    } else if constexpr (E == kDavinciIntermediate) {
        return &kRec2020ToDavinciWideGamut;
    } else if constexpr (E == kAcesCct || E == kAcesCg) {
        return &kRec2020ToAcesAp1;
    } else {
        return nullptr;
    }
}

template <int E>
inline V3 toRec2020(V3 c) {
    if constexpr (kHasMatrix<E>) {
        return apply(*decodeMatrix<E>(), c);
    } else {
        return c;
    }
}

template <int E>
inline V3 fromRec2020(V3 c) {
    if constexpr (kHasMatrix<E>) {
        return apply(*encodeMatrix<E>(), c);
    } else {
        return c;
    }
}

// Encoded triple -> linear Rec.2020: the curve first, then the matrix.
template <int E>
inline V3 toLinear(V3 c) {
    return toRec2020<E>(V3{decodeCurve<E>(c.r), decodeCurve<E>(c.g), decodeCurve<E>(c.b)});
}

// Linear Rec.2020 -> encoded triple: the matrix first, then the curve.
template <int E>
inline V3 fromLinear(V3 c) {
    const V3 m = fromRec2020<E>(c);
    return V3{encodeCurve<E>(m.r), encodeCurve<E>(m.g), encodeCurve<E>(m.b)};
}

}  // namespace transfer

}  // namespace kelvra
