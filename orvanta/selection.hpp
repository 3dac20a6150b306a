#pragma once

// The internal selection every product limits its effect to: an internal
// shape from the shared mask_ parameters (full frame, ellipse or directional
// gradient, feathered, optionally inverted), times the connected Mask input,
// times one minus the connected Protection input. Weights lie in [0, 1].

#include <cstdint>
#include <vector>

#include "orvanta/types.hpp"

namespace orvanta {

// Built once per render; read-only afterwards, so any number of threads may
// call `at` at once. Borrows the Mask and Protection images from the request.
struct Selection {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t mode = 0;     // 0 Full frame, 1 Ellipse, 2 Directional gradient
    std::int32_t channel = 0;  // 0 Alpha, 1 Luminance, 2 Red
    double centerX = 0.5;      // in units of the width
    double centerY = 0.5;      // in units of the height
    double cosAngle = 1.0;
    double sinAngle = 0.0;
    double halfWidth = 0.3;    // already multiplied by `aspect`
    double halfHeight = 0.4;
    double aspect = 1.0;       // 1 in "Legacy normalized", the display factor in "Display geometry"
    float feather = 0.25f;
    bool invert = false;
    const Image* mask = nullptr;        // null when the selection does not use the Mask input
    const Image* protection = nullptr;

    // Reads mask_mode, mask_channel, mask_x, mask_y, mask_rotation,
    // mask_width, mask_height, mask_feather, mask_invert and mask_geometry,
    // each with its default when absent. With useMask false the Mask input
    // is left out (for the product whose renderer uses it itself).
    // A request without a source is std::invalid_argument "Invalid render input".
    Selection(const Request& request, const Settings& settings, bool useMask);

    // Weight of source pixel (x, y), evaluated at the pixel centre.
    float at(int x, int y) const;

    // Selection value of one input image (Mask or Protection) at source
    // pixel (x, y): 1 for a null image; read pixel by pixel when the image
    // has the source's size, sampled bilinearly with edge clamping otherwise.
    float component(const Image* image, int x, int y) const;
};

// The internal shape alone, in "Legacy normalized" geometry, at the
// normalised position (nx, ny). Looks its settings up on every call.
float regionMask(const Settings& settings, double nx, double ny);

// The whole selection at one pixel without keeping a Selection; for callers
// that need only a few pixels. In "Legacy normalized" geometry the Mask input
// is always used and both inputs are sampled, whatever their size.
float selection(const Request& request, const Settings& settings, int x, int y);

// selection(request, settings, x, y) for every pixel of the source, row-major,
// with the settings read once: the same bits at a fraction of the cost.
std::vector<float> selectionWeights(const Request& request, const Settings& settings);

}  // namespace orvanta
