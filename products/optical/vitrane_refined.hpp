#pragma once

// Vitrane "Refined 0.2" inside the family: the part of a render that does
// not depend on the pixel, and the shading of one sample position, for the
// renderer and its tests.

#include <array>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/optical/optical.hpp"

namespace orvanta::optical {

inline constexpr int kMaxFaces = 12;

struct Vec2 {
    double x;
    double y;
};

// Everything shadeRefined reads that the render fixes.
struct RefinedGlass {
    int geometry;
    int faces;
    double aspect;
    double width;
    double height;
    double posX;
    double posY;
    double cosT;
    double sinT;
    double refraction;     // R
    double magnification;  // M
    double edgeA;          // fade at the glass boundary
    double edgeB;          // blend between faces
    double coverage;
    double thickness;
    double clear;
    double weight;  // smoothstep of strength / 0.15
    double reflections;
    int policy;
    int blurRadius;  // of the working image; 0 reads the source itself
    WavelengthTaps taps;
    std::array<double, kMaxFaces> cosF;
    std::array<double, kMaxFaces> sinF;
    std::array<Vec3, kMaxFaces> front;
    std::array<Vec3, kMaxFaces> back;
    std::array<Vec2, kMaxFaces> mirror;  // offset of the mirrored view per face
    std::array<std::array<FacetResponse, kMaxTaps>, kMaxFaces> response;
};

// The settings, clock and aspect of a render in their order; false when the
// source copy is the result (strength 0, index 1 or below, no thickness).
// Throws what aspect and seconds throw.
bool prepareRefined(const Request& request, const Settings& settings, RefinedGlass& glass);

struct Shaded {
    kelvra::Pixel pixel;
    bool blend;  // in a blend zone between faces, to be supersampled
};

// The sample at frame position (u, v) over the source pixel `input`.
Shaded shadeRefined(const RefinedGlass& glass, const Image& working, double u, double v, const kelvra::Pixel& input);

}  // namespace orvanta::optical
