#pragma once

// Internals of the finishing family (products 3 to 8), shared by its
// renderers and its tests. The engine reaches the family only through
// finishingParams and finishingRender (orvanta/families.hpp).
//
// Every renderer here runs wholly on the calling thread, keeps no state
// between calls, polls the request's cancel callback at the start of every
// row of its passes and returns a new image of the source's size.

#include <cstdint>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::finishing {

// ---------------------------------------------------------------- frame

// The stored value of `key`, or `fallback` when absent; neither clamped nor
// checked (the pipeline has validated every value it passes).
double value(const Settings& settings, const char* key, double fallback);

// The family's one conversion of a double to int: `v` clamped to the int
// range, then converted (any fraction dropped toward zero); NaN gives
// `ifNaN`. Callers round, floor or ceil first.
int clampToInt(double v, int ifNaN);

// What a non-finite choice, mode or seed read by `rounded` becomes: a value
// no option has, so it takes the "any other value" branch.
inline constexpr int kNotAnOption = -2147483647 - 1;

// `value` rounded to the nearest integer, halves away from zero, through
// clampToInt (NaN gives kNotAnOption).
int rounded(const Settings& settings, const char* key, int fallback);

// A full-source-pixel radius in render pixels: 0 for a radius that is 0,
// negative or not a number; `maximum` when the render scale's geometric mean
// reaches maximum / radius; else the rounded product, 0 below 1. Throws
// std::invalid_argument "Invalid finishing radius scale" for a scale whose
// geometric mean is negative or not a number.
int scaledRadius(const Request& request, double radius, int maximum);

// The processing models, by `algorithm` option index.
enum class Model { Orvanta01, Refined02, Reference03 };

// "Orvanta 0.1", "Refined 0.2", "Reference 0.3".
const char* modelName(Model model);

// The model of products 4 to 8: the rounded `algorithm` with fallback 1;
// 0 is Orvanta 0.1, any other value Refined 0.2.
Model laterModel(const Settings& settings);

// ---------------------------------------------------------------- Corvel (3)

// Shared steps of the Corvel models.
// The grain response of a pixel: the shadow-to-highlight ramp over its
// luminance, times the model's strength factor.
float grainResponse(const kelvra::Pixel& pixel, float shadow, float highlight, float factor);
// One colour channel after a gain in the exposure domain: the negative part
// passes unchanged, the rest is scaled around a 0.005 offset.
float grainExposure(float channel, float gain);

// Band-limited value noise of unit variance at (x, y) in lattice units.
float grainField(std::uint32_t seed, double x, double y, int frame);

// grainField's pieces, for renderers that evaluate it on a pixel grid and
// share lattice corners between pixels (same bits as grainField).
// The lattice cell of a position, NaN in cell 0, and its fade weight.
struct GrainAxis {
    std::int32_t cell;
    float weight;  // quintic fade of the fraction
    float spread;  // weight^2 + (1 - weight)^2
};
GrainAxis grainAxis(double position);
// The corner values of `fields` (at most 4) fields with the given seeds at
// lattice point (i, j).
void grainCorners(const std::uint32_t* seeds, int fields, std::int32_t i, std::int32_t j, int frame, float* out);
// One field's value from its four corners and the two axes.
inline float grainBlend(float z00, float z10, float z01, float z11, float wx, float wy, float norm) {
    return (((z11 - z01) * wx + z01) * wy + (1.0f - wy) * ((z10 - z00) * wx + z00)) / norm;
}
// The normalisation that restores unit variance between lattice points.
float grainNorm(const GrainAxis& x, const GrainAxis& y);

// How many grain clouds a cell holds for the uniform draw p: the Poisson(1.6)
// count, at most 12.
int grainCloudCount(double p);

// Adds one population of grain clouds to the four channels of
// `accumulation` (red, green, blue: independent colour noise; alpha: the
// shared monochrome noise). `radius` and `softness` are in full-source
// pixels. Throws std::runtime_error for geometry or work it refuses, and
// Cancelled.
void grainClouds(Image& accumulation, const Request& request, std::uint32_t seed, int frame, double radius,
                 double softness, double amplitude);

// The models, each reading the Corvel rows it needs by key: Orvanta 0.1 and
// Refined 0.2 in corvel.cpp, Reference 0.3 in emulsion.cpp.
Image corvelOrvanta01(const Request& request, const Settings& settings);
Image corvelRefined02(const Request& request, const Settings& settings);
Image corvelReference03(const Request& request, const Settings& settings);

// ---------------------------------------------------------------- products 4 to 8

// One file each (mirell.cpp, glissa.cpp, zonari.cpp, tessory.cpp,
// nestrel.cpp). Mirell, Glissa and Zonari receive the model that the
// dispatch read; Tessory and Nestrel read it themselves (laterModel).
Image mirellRender(const Request& request, const Settings& settings, Model model);
Image glissaRender(const Request& request, const Settings& settings, Model model);
Image zonariRender(const Request& request, const Settings& settings, Model model);
Image tessoryRender(const Request& request, const Settings& settings);
Image nestrelRender(const Request& request, const Settings& settings);

// ---------------------------------------------------------------- Mirell (4) and Glissa (5)

// Luminance in the working space, the family's weights summed as
// (R x 0.2627002 + G x 0.67799807) + B x 0.059301715 in single precision.
inline float luma(float r, float g, float b) {
    return (r * 0.2627002f + g * 0.67799807f) + b * 0.059301715f;
}

// The soft ramp t x t x (3 - 2t) for t already clamped to [0, 1].
inline float smoothRamp(float t) { return t * t * (3.0f - 2.0f * t); }

// Mirell's kernel radii in render pixels for a model: Orvanta 0.1's wide
// and narrow box blurs, Refined 0.2's coarse and fine guided bases.
struct MirellRadii {
    int coarse;  // wide blur, coarse base
    int fine;    // narrow blur, fine base
};
MirellRadii mirellRadii(const Request& request, const Settings& settings, Model model);

// Mirell's region weight at elliptical distance r (1 on the rim) for an
// inner radius already floored: 1 inside it, smoothly 0 at the rim.
float mirellWeight(double r, float inner);

// An edge-aware smoothing of log2 luminance (a self-guided filter of box
// radius `radius`, edge threshold `epsilon` in log2 units) in red, green and
// blue, with the image's alpha. Uses request only for its cancel callback.
Image guidedLogBase(const Image& image, int radius, float epsilon, const Request& request);

// Glissa's share of a pixel's light above the highlight shoulder (less on
// strongly coloured pixels), in [0, 1) for finite settings in range.
float glissaShare(const kelvra::Pixel& pixel, float threshold, float softness, float colorProtect);

// Glissa's warmth tint: red and blue gains set on Rec.709 primaries, in the
// working space, normalised to keep luminance.
struct GlissaTint {
    float r;
    float g;
    float b;
};
GlissaTint glissaTint(double warmth);

// Glissa's redistribution radius in render pixels.
int glissaRadius(const Request& request, const Settings& settings);

// ---------------------------------------------------------------- Tessory (7)

// The call state that quantizes one display-encoded value: the model, the
// dither pattern ("Ordered 8x8" in Refined 0.2), the levels f = 2^bits - 1
// and the dither amount u in code steps.
struct TessoryCodes {
    Model model;
    bool ordered;
    float levels;
    float dither;

    // Luma, or chroma centred per model (code f / 2 in Orvanta 0.1,
    // (f + 1) / 2 in Refined 0.2); with u = 0 plain rounding.
    float quantizeCode(float value, int column, int row, std::uint32_t seed, bool chroma) const;
    // The dither offset at a position, in code steps.
    float offset(int column, int row, std::uint32_t seed) const;
};

// The quantizer of a Tessory render with these settings.
TessoryCodes tessoryCodes(const Settings& settings);

}  // namespace orvanta::finishing
