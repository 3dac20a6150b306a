/*
 * Compares the library's transfer curves and colour matrices, bit for bit, with a second
 * implementation written here. Encodings are the integers 0 to 6: decoding applies a curve per
 * channel and then a matrix to Rec.2020, and encoding runs the inverse matrix first and then the
 * inverse curve. The reference functions and matrix pickers rebuild that chain step by step, and a
 * shared set of probe values drives the exact tests. Later tests pin breakpoints, caps, overflow
 * and unknown indices, and the last ones allow small tolerances for round trips and matrix
 * inverses, which are exact only on paper.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kelvra/color.hpp"
#include "kelvra/encodings.hpp"
#include "kelvra/transfer.hpp"

namespace kelvra {
namespace {

// Hides a value from the optimiser, so the math library (not the compiler's
// own constant folding) computes every expected value, as it does at run time.
float opaque(float x) {
    // The volatile write and read have to happen at run time, so the compiler can't go on treating
    // v as the constant it was given.
    volatile float v = x;
    return v;
}

// Comparing bit patterns tells -0.0 from 0.0 and lets two NaNs with the same payload match,
// neither of which == on floats does.
std::uint32_t bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The arguments are evaluated a second time to print them when the check fails, so they must have
// no side effects. More text can be streamed after the macro.
#define EXPECT_BITS(expected, actual) EXPECT_EQ(bits(expected), bits(actual)) << (expected) << " vs " << (actual)

// Turns a run-time index into the template argument the library's curves need. An index outside 0
// to 5 runs curve 6, so callers here stay within 0 to 6.
float decodeCurve(int e, float c) {
    c = opaque(c);
    switch (e) {
        case 0: return transfer::decodeCurve<0>(c);
        case 1: return transfer::decodeCurve<1>(c);
        case 2: return transfer::decodeCurve<2>(c);
        case 3: return transfer::decodeCurve<3>(c);
        case 4: return transfer::decodeCurve<4>(c);
        case 5: return transfer::decodeCurve<5>(c);
        default: return transfer::decodeCurve<6>(c);
    }
}

float encodeCurve(int e, float v) {
    v = opaque(v);
    switch (e) {
        case 0: return transfer::encodeCurve<0>(v);
        case 1: return transfer::encodeCurve<1>(v);
        case 2: return transfer::encodeCurve<2>(v);
        case 3: return transfer::encodeCurve<3>(v);
        case 4: return transfer::encodeCurve<4>(v);
        case 5: return transfer::encodeCurve<5>(v);
        default: return transfer::encodeCurve<6>(v);
    }
}

// The curves written out again from their formulas, on the C library's
// powf, exp2f and log2f.
float referenceDecode(int e, float c) {
    // The same opaque call as in the wrapper under test, so neither side of a comparison is folded
    // at compile time.
    c = opaque(c);
    switch (e) {
        case 0: {
            // The power is taken of the magnitude and the sign put back, since powf of a negative
            // base with a fractional exponent is NaN. -0.0 < 0.0 is false, so -0.0 comes out as
            // +0.0.
            const float p = powf(fabsf(c), 2.4f);
            return c < 0.0f ? -p : p;
        }
        case 1: {
            const float a = fabsf(c);
            const float p = a <= 0.04045f ? a / 12.92f : powf((a + 0.055f) / 1.055f, 2.4f);
            return c < 0.0f ? -p : p;
        }
        case 3: {
            // The breakpoint itself belongs to the linear segment, hence <= and not <. Zero and
            // negative codes go this way too.
            if (c <= 0.02740668f) return c / 10.444268f;
            float t = c / 0.07329248f;
            // Each step is its own statement, in a fixed order: another order or a fused
            // multiply-add can round differently, and the comparison is on bits.
            t = t - 7.0f;
            // Caps the exponent at 80 so that large codes can't overflow to infinity. Code 10
            // gives about 136.4 - 7 = 129.4, which would exceed the float range.
            if (80.0f < t) t = 80.0f;
            return exp2f(t) - 0.0075f;
        }
        case 4: {
            if (c <= 0.15525115f) return (c - 0.07290553f) / 10.540237f;
            float t = c * 17.52f;
            t = t - 9.72f;
            if (80.0f < t) t = 80.0f;
            return exp2f(t);
        }
        // Encodings 2, 5 and 6 have no curve; 2 and 5 differ from 6 only in the matrix applied
        // around them.
        default: return c;
    }
}

float referenceEncode(int e, float v) {
    v = opaque(v);
    switch (e) {
        case 0: {
            const float p = powf(fabsf(v), 0.41666666f);
            return v < 0.0f ? -p : p;
        }
        case 1: {
            const float a = fabsf(v);
            float p;
            if (a <= 0.0031308f) {
                p = a * 12.92f;
            } else {
                p = powf(a, 0.41666666f);
                p = p * 1.055f;
                p = p - 0.055f;
            }
            return v < 0.0f ? -p : p;
        }
        case 3: {
            // Sending everything up to the breakpoint through the line also keeps negative values
            // away from log2f, which would give NaN.
            if (v <= 0.00262409f) return v * 10.444268f;
            float l = log2f(v + 0.0075f);
            l = l + 7.0f;
            return l * 0.07329248f;
        }
        case 4: {
            // Both segments meet here: 0.0078125 is 2^-7, so the logarithm gives (-7 + 9.72) /
            // 17.52 = 0.15525, and the line gives 0.08235 + 0.07291 = 0.15525.
            if (v <= 0.0078125f) {
                const float t = v * 10.540237f;
                return t + 0.07290553f;
            }
            float l = log2f(v);
            l = l + 9.72f;
            return l / 17.52f;
        }
        default: return v;
    }
}

// Must pair each index with the same primaries as fromRec2020Matrix below. A null pointer means
// that no matrix is applied, as for encoding 6.
const Matrix3* toRec2020Matrix(int e) {
    if (e <= 2) return &kRec709ToRec2020;
    if (e == 3) return &kDavinciWideGamutToRec2020;
    if (e <= 5) return &kAcesAp1ToRec2020;
    return nullptr;
}

const Matrix3* fromRec2020Matrix(int e) {
    if (e <= 2) return &kRec2020ToRec709;
    if (e == 3) return &kRec2020ToDavinciWideGamut;
    if (e <= 5) return &kRec2020ToAcesAp1;
    return nullptr;
}

V3 rowByRow(const Matrix3* m, V3 c) {
    // Returns the triple untouched instead of multiplying by an identity matrix, which would
    // spread a NaN or infinity to the other channels and could change the sign of a zero.
    if (m == nullptr) return c;
    V3 out;
    float* o[3] = {&out.r, &out.g, &out.b};
    for (int row = 0; row < 3; ++row) {
        // Adds the products strictly left to right, because float addition isn't associative and
        // the results are compared by bits.
        float s = m->m[row * 3] * c.r;
        s = s + m->m[row * 3 + 1] * c.g;
        s = s + m->m[row * 3 + 2] * c.b;
        *o[row] = s;
    }
    return out;
}

// A spread of code and linear values: negatives, both zeros, tiny, the
// breakpoints' neighbourhoods, the unit range and beyond.
std::vector<float> probes() {
    std::vector<float> v = {0.0f,       -0.0f,       1e-30f,      -1e-30f,     1e-7f,
                            0.0031308f, 0.00262409f, 0.0078125f,  0.02740668f, 0.04045f,
                            0.15525115f, 0.18f,      0.5f,        1.0f,        -1.0f,
                            2.0f,       -0.25f,      5.121f,      6.3765f,     10.0f,
                            100.0f,     65504.0f,    1e10f,       -1e10f,      1e16f};
    // An even ramp of 65 values from -0.1 to 1.1.
    for (int i = 0; i <= 64; ++i) v.push_back(static_cast<float>(i) / 64.0f * 1.2f - 0.1f);
    // The size is taken before the loop appends, so only the original 90 values get neighbours and
    // the loop ends; the result holds 270 values.
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) {
        // One float step to either side of every value, so each listed breakpoint is tested on
        // both of its segments.
        v.push_back(std::nextafter(v[i], 1e30f));
        v.push_back(std::nextafter(v[i], -1e30f));
    }
    return v;
}

TEST(TransferCurves, EveryCurveFollowsItsFormulaBitForBit) {
    for (int e = 0; e < kEncodingCount; ++e) {
        for (float x : probes()) {
            SCOPED_TRACE(::testing::Message() << "encoding " << e << " value " << x);
            EXPECT_BITS(referenceDecode(e, x), decodeCurve(e, x));
            EXPECT_BITS(referenceEncode(e, x), encodeCurve(e, x));
        }
    }
}

TEST(TransferCurves, ConversionsAreCurveThenMatrixAndMatrixThenCurve) {
    const std::vector<float> p = probes();
    for (int e = 0; e < kEncodingCount; ++e) {
        for (size_t i = 0; i < p.size(); ++i) {
            // The strides 7 and 13 share no factor with the 270 probes, so every channel sees
            // every probe, in different combinations. For i = 0 the triple takes probes 0, 3 and
            // 5.
            const V3 in{p[i], p[(i * 7 + 3) % p.size()], p[(i * 13 + 5) % p.size()]};
            SCOPED_TRACE(::testing::Message() << "encoding " << e << " (" << in.r << ", " << in.g
                                              << ", " << in.b << ")");
            // Decoding order: curve on each channel first, then the matrix on the linear triple.
            const V3 dec = rowByRow(toRec2020Matrix(e),
                                    V3{referenceDecode(e, in.r), referenceDecode(e, in.g),
                                       referenceDecode(e, in.b)});
            const V3 gotDec = toLinear(in, e);
            EXPECT_BITS(dec.r, gotDec.r);
            EXPECT_BITS(dec.g, gotDec.g);
            EXPECT_BITS(dec.b, gotDec.b);

            // Encoding order: the matrix comes first, on linear values, because the curves aren't
            // linear and the two steps can't be swapped.
            const V3 m = rowByRow(fromRec2020Matrix(e), in);
            const V3 enc{referenceEncode(e, m.r), referenceEncode(e, m.g), referenceEncode(e, m.b)};
            const V3 gotEnc = fromLinear(in, e);
            EXPECT_BITS(enc.r, gotEnc.r);
            EXPECT_BITS(enc.g, gotEnc.g);
            EXPECT_BITS(enc.b, gotEnc.b);
        }
    }
}

TEST(TransferCurves, LinearRec2020IsTheIdentityInBothDirections) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN, infinities, the smallest subnormals and a negative zero would each show up any
    // arithmetic done on the way. memcmp is used because NaN never equals itself and -0.0 == 0.0.
    for (V3 c : {V3{0.25f, -0.0f, 3e38f}, V3{nan, inf, -inf}, V3{1e-45f, -1e-45f, 0.0f}}) {
        const V3 d = toLinear(c, 6);
        const V3 e = fromLinear(c, 6);
        EXPECT_EQ(0, std::memcmp(&c, &d, sizeof c));
        EXPECT_EQ(0, std::memcmp(&c, &e, sizeof c));
    }
}

TEST(TransferCurves, GammaAndSrgbAreOddAndMapNegativeZeroToPositiveZero) {
    for (int e : {0, 1}) {
        for (float x : probes()) {
            // Zero is left out because it breaks the odd symmetry: decoding -0.0 gives +0.0, while
            // negating the decoded zero gives -0.0. It has its own checks after the loop.
            if (x <= 0.0f) continue;
            SCOPED_TRACE(::testing::Message() << "encoding " << e << " value " << x);
            EXPECT_BITS(-decodeCurve(e, x), decodeCurve(e, -x));
            EXPECT_BITS(-encodeCurve(e, x), encodeCurve(e, -x));
            // Halving or quartering the smallest subnormal below rounds to zero. Its negation
            // would then decode to +0.0 and upset the sign comparison.
            if (x < 1e-30f) continue;
            // The matrices keep it: negation is exact.
            const V3 pos = toLinear(V3{x, x * 0.5f, x * 0.25f}, e);
            const V3 neg = toLinear(V3{-x, -(x * 0.5f), -(x * 0.25f)}, e);
            EXPECT_BITS(-pos.r, neg.r);
            EXPECT_BITS(-pos.g, neg.g);
            EXPECT_BITS(-pos.b, neg.b);
        }
        EXPECT_BITS(0.0f, decodeCurve(e, -0.0f));
        EXPECT_BITS(0.0f, encodeCurve(e, -0.0f));
        const V3 z = toLinear(V3{-0.0f, -0.0f, -0.0f}, e);
        EXPECT_FALSE(std::signbit(z.r) || std::signbit(z.g) || std::signbit(z.b));
    }
}

TEST(TransferCurves, BreakpointsTakeTheLinearSegment) {
    struct Case {
        int encoding;
        bool decodes;
        float at;
        float linear;  // the linear segment's value at the breakpoint
    };
    // These repeat the linear segments' arithmetic in the same order of operations, since the
    // results are compared by bits.
    const float srgbDecode = opaque(0.04045f) / 12.92f;
    const float srgbEncode = opaque(0.0031308f) * 12.92f;
    const float dwgDecode = opaque(0.02740668f) / 10.444268f;
    const float dwgEncode = opaque(0.00262409f) * 10.444268f;
    const float cctDecode = (opaque(0.15525115f) - 0.07290553f) / 10.540237f;
    const float cctEncode = opaque(0.0078125f) * 10.540237f + 0.07290553f;
    for (Case c : {Case{1, true, 0.04045f, srgbDecode}, Case{1, false, 0.0031308f, srgbEncode},
                   Case{3, true, 0.02740668f, dwgDecode}, Case{3, false, 0.00262409f, dwgEncode},
                   Case{4, true, 0.15525115f, cctDecode}, Case{4, false, 0.0078125f, cctEncode}}) {
        SCOPED_TRACE(::testing::Message() << "encoding " << c.encoding << " at " << c.at);
        const float got = c.decodes ? decodeCurve(c.encoding, c.at) : encodeCurve(c.encoding, c.at);
        EXPECT_BITS(c.linear, got);
        // The next value up leaves the linear segment for the curve proper.
        const float above = std::nextafter(c.at, 1.0f);
        float curve = 0.0f;
        // Packs encoding and direction into one key: encoding * 2, plus 1 for decoding. Encoding 3
        // decoding gives 7 and encoding 4 encoding gives 8. The six keys match the six cases
        // listed above, so curve is always set.
        switch (c.encoding * 2 + (c.decodes ? 1 : 0)) {
            case 3: curve = powf((opaque(above) + 0.055f) / 1.055f, 2.4f); break;
            case 2: curve = powf(opaque(above), 0.41666666f) * 1.055f - 0.055f; break;
            case 7: curve = exp2f(opaque(above) / 0.07329248f - 7.0f) - 0.0075f; break;
            case 6: curve = (log2f(opaque(above) + 0.0075f) + 7.0f) * 0.07329248f; break;
            case 9: curve = exp2f(opaque(above) * 17.52f - 9.72f); break;
            case 8: curve = (log2f(opaque(above)) + 9.72f) / 17.52f; break;
        }
        EXPECT_BITS(curve, c.decodes ? decodeCurve(c.encoding, above) : encodeCurve(c.encoding, above));
    }
}

TEST(TransferCurves, LogarithmicDecodingsCapAtTwoToTheEighty) {
    const float cap = std::ldexp(1.0f, 80);
    const float inf = std::numeric_limits<float>::infinity();
    for (int e : {3, 4}) {
        // Even the largest float and infinity hit the cap, because the exponent is limited after
        // any overflow in the scaling. For encoding 3 the final - 0.0075 vanishes in rounding, as
        // floats near 2^80 lie 2^56 or more apart.
        for (float c : {10.0f, 100.0f, 1e20f, std::numeric_limits<float>::max(), inf}) {
            EXPECT_BITS(cap, decodeCurve(e, c)) << "encoding " << e << " code " << c;
        }
    }
    // The cap begins where the exponent reaches 80: (80 + 7) * 0.07329248 is about 6.37645 for
    // encoding 3, and (80 + 9.72) / 17.52 is about 5.12100 for encoding 4. The codes tested lie
    // just on either side.
    EXPECT_BITS(cap, decodeCurve(3, 6.3765f));
    EXPECT_LT(decodeCurve(3, 6.3764f), cap);
    EXPECT_BITS(cap, decodeCurve(4, 5.1211f));
    EXPECT_LT(decodeCurve(4, 5.1209f), cap);
    // Through the matrix a neutral capped triple stays finite.
    for (int e : {3, 4}) {
        const V3 d = toLinear(V3{100.0f, 100.0f, 100.0f}, e);
        EXPECT_TRUE(std::isfinite(d.r) && std::isfinite(d.g) && std::isfinite(d.b));
    }
}

TEST(TransferCurves, LogarithmicCurvesTakeTheToeForZeroAndNegatives) {
    EXPECT_BITS(0.07290553f, encodeCurve(4, 0.0f));
    const float cctZero = (opaque(0.0f) - 0.07290553f) / 10.540237f;
    EXPECT_BITS(cctZero, decodeCurve(4, 0.0f));
    EXPECT_NEAR(-0.0069169, decodeCurve(4, 0.0f), 1e-7);
    // Every value here lies on the linear segment of all four curves. On the logarithmic branch,
    // encoding 4 would return minus infinity for zero and NaN for negatives.
    for (float v : {0.00262409f, 0.001f, 0.0f, -0.0f, -0.5f, -1e30f}) {
        EXPECT_BITS(opaque(v) * 10.444268f, encodeCurve(3, v)) << v;
        EXPECT_TRUE(std::isfinite(encodeCurve(4, v))) << v;
        EXPECT_TRUE(std::isfinite(decodeCurve(3, v))) << v;
        EXPECT_TRUE(std::isfinite(decodeCurve(4, v))) << v;
    }
}

TEST(TransferCurves, GammaDecodeOverflowsAboveAbout1e16) {
    // The largest float, about 3.4e38, is reached at 3.4e38^(1/2.4), or about 1.135e16, so 1.1e16
    // still fits and 1.2e16 doesn't.
    EXPECT_TRUE(std::isfinite(decodeCurve(0, 1.1e16f)));
    EXPECT_EQ(std::numeric_limits<float>::infinity(), decodeCurve(0, 1.2e16f));
    EXPECT_EQ(-std::numeric_limits<float>::infinity(), decodeCurve(0, -1.2e16f));
    const V3 d = toLinear(V3{2e16f, 0.0f, 0.0f}, 0);
    EXPECT_FALSE(std::isfinite(d.r));
    // Encoding 1 divides by 1.055 before the power, which moves its limit up to about 1.2e16;
    // hence 1.3e16 for the overflowing case.
    EXPECT_TRUE(std::isfinite(toLinear(V3{1.1e16f, 0.0f, 0.0f}, 1).r));
    EXPECT_FALSE(std::isfinite(toLinear(V3{1.3e16f, 0.0f, 0.0f}, 1).r));
}

TEST(TransferCurves, WhiteDecodesToWhiteAndAcesCgKeepsTheRowOrder) {
    for (int e : {0, 1, 2, 6}) {
        const V3 d = toLinear(V3{1.0f, 1.0f, 1.0f}, e);
        // Exact equality holds only if each matrix row, summed in floats from left to right,
        // rounds to exactly 1.
        EXPECT_BITS(1.0f, d.r) << e;
        EXPECT_BITS(1.0f, d.g) << e;
        EXPECT_BITS(1.0f, d.b) << e;
    }
    const V3 cg = toLinear(V3{1.0f, 1.0f, 1.0f}, 5);
    // Here the first row's float sum lands one step above 1, at 1 + 2^-23. Expecting that exact
    // value pins the matrix's digits and the order of addition.
    EXPECT_BITS(std::nextafter(1.0f, 2.0f), cg.r);
    EXPECT_BITS(1.0f, cg.g);
    EXPECT_BITS(1.0f, cg.b);
}

TEST(TransferCurves, UnknownIndexLeavesTheTripleAlone) {
    const V3 c{0.5f, -0.25f, 2.0f};
    // Compares with the input directly, since the reference helpers don't model unknown indices:
    // toRec2020Matrix(-1) would pick the Rec.709 matrix.
    for (int e : {-1, 7, 1000}) {
        const V3 d = toLinear(c, e);
        const V3 f = fromLinear(c, e);
        EXPECT_EQ(0, std::memcmp(&c, &d, sizeof c));
        EXPECT_EQ(0, std::memcmp(&c, &f, sizeof c));
    }
}

// Code -> linear -> code over the unit range of every encoding, coloured
// triples included. The curves and matrices are inverse in exact arithmetic
// only: the matrices' rounding, relative to the largest component, is
// magnified by the steep curves near black, so a code value may move by up
// to 2e-5 (neutral and bright values by far less).
TEST(TransferRoundTrips, CodeValuesComeBackWithinTolerance) {
    for (int e = 0; e < kEncodingCount; ++e) {
        double worst = 0.0;
        for (int i = 0; i <= 400; ++i) {
            const float base = static_cast<float>(i) / 400.0f;
            // The channels move in different directions, so the triples are coloured: i = 0 gives
            // (0, 0.1, 1) and i = 400 gives (1, 0.85, 0.1).
            const V3 code{base, opaque(base * 0.75f + 0.1f), opaque(1.0f - base * 0.9f)};
            const V3 back = fromLinear(toLinear(code, e), e);
            worst = std::max({worst, std::fabs(static_cast<double>(back.r) - code.r),
                              std::fabs(static_cast<double>(back.g) - code.g),
                              std::fabs(static_cast<double>(back.b) - code.b)});
            // Encoding 6 has neither curve nor matrix, so its round trip must be exact and not
            // merely within tolerance.
            if (e == 6) {
                EXPECT_EQ(0, std::memcmp(&code, &back, sizeof code));
            }
        }
        EXPECT_LE(worst, 2e-5) << "encoding " << e;
    }
}

// Linear -> code -> linear for scene values from 1e-3 to 1e3: within 5e-6 of
// the triple's largest component (the logarithmic encodings lose the most).
TEST(TransferRoundTrips, LinearValuesComeBackWithinTolerance) {
    for (int e = 0; e < kEncodingCount; ++e) {
        double worst = 0.0;
        for (int i = 0; i <= 600; ++i) {
            // Steps evenly in the exponent, 100 steps per decade: i = 0 gives 0.001, i = 300 gives
            // 1 and i = 600 gives 1000.
            const float v = std::pow(10.0f, static_cast<float>(i) / 100.0f - 3.0f);
            const V3 lin{v, opaque(v * 0.5f), opaque(v * 0.2f + 1e-3f)};
            const V3 back = toLinear(fromLinear(lin, e), e);
            const float in[3] = {lin.r, lin.g, lin.b};
            const float out[3] = {back.r, back.g, back.b};
            // The largest component isn't always the first: at i = 0 the triple is (0.001, 0.0005,
            // 0.0012). All are positive, so the division below never meets zero.
            const double scale = std::max({std::fabs(in[0]), std::fabs(in[1]), std::fabs(in[2])});
            for (int k = 0; k < 3; ++k) {
                worst = std::max(worst, std::fabs(static_cast<double>(out[k]) - in[k]) / scale);
            }
        }
        EXPECT_LE(worst, 5e-6) << "encoding " << e;
    }
}

double product(const Matrix3& a, const Matrix3& b, int row, int col) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
        // Matrices are stored row by row. The product of two floats is exact in double, so what is
        // measured is the rounding of the stored entries, not of this sum.
        s += static_cast<double>(a.m[row * 3 + k]) * static_cast<double>(b.m[k * 3 + col]);
    }
    return s;
}

TEST(EncodingMatrices, PairsAreMutualInversesAndRowsSumToOne) {
    struct Pair {
        const Matrix3* to;
        const Matrix3* from;
    };
    for (Pair p : {Pair{&kRec709ToRec2020, &kRec2020ToRec709},
                   Pair{&kDavinciWideGamutToRec2020, &kRec2020ToDavinciWideGamut},
                   Pair{&kAcesAp1ToRec2020, &kRec2020ToAcesAp1}}) {
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                const double id = row == col ? 1.0 : 0.0;
                // Both orders are checked, so an error is seen in the encode-then-decode direction
                // as well as the reverse.
                EXPECT_NEAR(id, product(*p.to, *p.from, row, col), 7e-8);
                EXPECT_NEAR(id, product(*p.from, *p.to, row, col), 7e-8);
            }
            for (const Matrix3* m : {p.to, p.from}) {
                // A row sum of 1 keeps neutral triples neutral: (x, x, x) maps to x in every
                // channel. The cast on the first term makes the whole sum run in double.
                const double sum = static_cast<double>(m->m[row * 3]) + m->m[row * 3 + 1] + m->m[row * 3 + 2];
                EXPECT_NEAR(1.0, sum, 6e-8);
            }
        }
    }
}

}  // namespace
}  // namespace kelvra
