/*
 * Maps a run-time encoding index to the matching compile-time conversion, one triple per call; the
 * curves and matrices stay in the templates.
 */
#include "kelvra/encodings.hpp"

#include "kelvra/transfer.hpp"

namespace kelvra {

V3 toLinear(V3 encoded, int encoding) {
    switch (encoding) {
        case kGamma24Rec709: return transfer::toLinear<kGamma24Rec709>(encoded);
        case kSrgbRec709: return transfer::toLinear<kSrgbRec709>(encoded);
        case kLinearRec709: return transfer::toLinear<kLinearRec709>(encoded);
        case kDavinciIntermediate: return transfer::toLinear<kDavinciIntermediate>(encoded);
        case kAcesCct: return transfer::toLinear<kAcesCct>(encoded);
        case kAcesCg: return transfer::toLinear<kAcesCg>(encoded);
        // Index 6, linear Rec.2020, also lands here: it has neither curve nor matrix, so the
        // triple is already the result.
        default: return encoded;
    }
}

V3 fromLinear(V3 linear, int encoding) {
    switch (encoding) {
        case kGamma24Rec709: return transfer::fromLinear<kGamma24Rec709>(linear);
        case kSrgbRec709: return transfer::fromLinear<kSrgbRec709>(linear);
        case kLinearRec709: return transfer::fromLinear<kLinearRec709>(linear);
        case kDavinciIntermediate: return transfer::fromLinear<kDavinciIntermediate>(linear);
        case kAcesCct: return transfer::fromLinear<kAcesCct>(linear);
        case kAcesCg: return transfer::fromLinear<kAcesCg>(linear);
        // Index 6 again passes through. An encoding added without a case in both switches would
        // come back unconverted, with no error.
        default: return linear;
    }
}

}  // namespace kelvra
