#pragma once

// How a second frame is displaced against a reference frame: one global
// translation (and, on request, a bounded scale about a fixed centre) for a
// measurement window, or the translation of a small patch around one point.
// Both search log2-luminance pyramids coarse to fine and refine to a quarter
// pixel at full resolution. Every cost removes the mean log difference, so a
// uniform exposure change is no mismatch. No state; only the request's
// cancel callback is read. Internal to the temporal family.

#include <array>
#include <vector>

#include "orvanta/types.hpp"

namespace orvanta::registration {

// One pyramid level: log2 luminance and a weight in [0, 1] from alpha.
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<float> value;
    std::vector<float> weight;

    // Bilinear, weight-aware read at (x, y) in this level's pixels. False,
    // outputs untouched, outside [0, width - 1] x [0, height - 1] or at a
    // non-finite position; otherwise true when the weight read exceeds 0.1.
    bool sample(double x, double y, double& value, double& weight) const;
};

// A reference position p matches the other frame at
// (p - c)/scale + c + (dx, dy), c being the scale centre.
struct Transform {
    double dx = 0.0;
    double dy = 0.0;
    double scale = 1.0;
    double confidence = 0.0;
    double cost = 1000000.0;
};

// Measurement window in fractions of the image.
struct Region {
    double centerX = 0.5;
    double centerY = 0.5;
    double width = 1.0;
    double height = 1.0;
};

// A failed measurement is cost 1000000 with everything else 0.
struct MatchCost {
    double cost = 1000000.0;
    double contrast = 0.0;
    double meanDifference = 0.0;
    double coverage = 0.0;
};

// The reference side of a local match: up to 25 taps on a step-2 grid
// around a point, 13 (balanced) or 25 (high) in the pattern.
struct PatchProbe {
    struct Tap {
        double x = 0.0;
        double y = 0.0;
        double value = 0.0;
    };
    std::array<Tap, 25> taps{};
    int count = 0;
    int nominal = 13;

    PatchProbe(const Plane& plane, double x, double y, bool high);
    // The spread of the tap differences against `other` shifted by (dx, dy).
    MatchCost cost(const Plane& other, double dx, double dy) const;
};

// Level 0 of an image. Polls cancel before every row.
Plane plane(const Image& image, const Request& request);

// The next coarser level: (width + 1)/2 x (height + 1)/2, weight-averaged.
// Polls cancel before every output row.
Plane half(const Plane& plane, const Request& request);

// Level 0, then halved levels while fewer than `levels` are held and the
// last is at least 24 x 24. Always at least one level.
std::vector<Plane> pyramid(const Image& image, const Request& request, int levels);

// Cost of one candidate on one level, on a 32 x 24 grid inside the region,
// stopping after 1024 stored differences. (centreX, centreY) is the scale
// centre in this level's pixels.
MatchCost globalCost(const Plane& reference, const Plane& other, const Transform& candidate, const Region& region,
                     double centreX, double centreY);

// One translation (and a scale within scale +- scaleRange when scaleRange
// > 0) for the window, searched within maxShift level-0 pixels of the guess.
// centreX, centreY are fractions; the guess is in level-0 pixels. Polls
// cancel before every level and every candidate row of the translation step.
Transform global(const std::vector<Plane>& reference, const std::vector<Plane>& other, const Request& request,
                 double maxShift, double scale, double scaleRange, Region region, double centreX, double centreY,
                 double guessX, double guessY);

// The translation, within maxShift of zero, of the patch around (x, y)
// (level-0 reference pixels). Polls cancel before every level.
Transform local(const std::vector<Plane>& reference, const std::vector<Plane>& other, double x, double y,
                double maxShift, const Request& request, bool high);

}  // namespace orvanta::registration
