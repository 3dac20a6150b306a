#pragma once

// Robust measurements the temporal branches share: exposure and colour
// statistics of a frame, scene disagreement between two frames, a per-row
// exposure profile, a small block-match cost and a 5 x 5 solver. Pure
// functions apart from polling the request's cancel callback. Internal to
// the family.

#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// Measurement rectangle in fractions of the image. Pixel (x, y) of a w x h
// image is inside when |(x + 0.5)/w - centerX| <= width/2 and likewise in y.
struct Area {
    double centerX = 0.5;
    double centerY = 0.5;
    double width = 1.0;
    double height = 1.0;
};

// Medians of log2 luminance and of log2 colour-to-luminance ratios; all
// zero when fewer than 4 samples were found (`valid` false).
struct Stats {
    double logLuminance = 0.0;
    double logRed = 0.0;
    double logGreen = 0.0;
    double logBlue = 0.0;
    bool valid = false;
};

// A neighbour frame and how it lines up with the current frame: the content
// that belongs at current pixel (x, y) lies at (x + dx, y + dy). `aligned`
// reads it by bilinear, transparent-outside sampling there; otherwise pixel
// for pixel. The statistics read only image, dx, dy and aligned.
struct RefFrame {
    const Image* image = nullptr;
    double dx = 0.0;
    double dy = 0.0;
    double scale = 1.0;
    double confidence = 0.0;
    double cost = 1e6;
    bool aligned = false;
};

// Grid step giving about `samples` points over a w x h frame, at least 1.
int gridStep(int w, int h, double samples);

// Whether column x of a w-wide (row y of an h-high) frame lies in the area.
bool insideColumns(int x, int w, const Area& area);
bool insideRows(int y, int h, const Area& area);

// The pixel of the neighbour that belongs at current pixel (x, y).
kelvra::Pixel neighbourPixel(const RefFrame& frame, int x, int y);

// log2 of a channel widened to double and floored at 1e-6.
double logChannel(float c);

// Rec.2020 luminance in single precision, (r + g terms) + b term.
float luminance(const kelvra::Pixel& p);

// log2 of a luminance floored at 1e-6 in single and again in double
// precision: never below log2(1e-6).
double logLuminance(float luminance);

// Median of `samples` by selection, reordering them: the middle element,
// or the mean of the two middle ones for an even count. NaN sorts after
// every number. 0 for an empty list.
double median(std::vector<double>& samples);

// Statistics inside `area` on a grid of about 4096 samples; pixels with
// alpha below 0.05 are skipped. Polls cancel before each sampled row.
Stats stats(const Image& image, const Area& area, const Request& request);
Stats stats(const RefFrame& frame, const Area& area, const Request& request);

// Mean log-luminance disagreement once each frame's median is taken out,
// each sample capped at 4, on a grid of about 1024 samples over the whole
// frame; 1e6 when the sizes differ, either Stats is invalid or nothing was
// sampled. The RefFrame form adds the colour term (at most 1.4) only with
// `withColour`; the two-image form always adds it.
double sceneDifference(const Image& current, const RefFrame& neighbour, const Stats& currentStats,
                       const Stats& neighbourStats, const Request& request, bool withColour);
double sceneDifference(const Image& current, const Image& neighbour, const Stats& currentStats,
                       const Stats& neighbourStats, const Request& request, bool withColour);

// One log2 luminance per image row: the median of at most about 256
// samples inside the area's columns with alpha above 0.05; rows with fewer
// than 4 take the area statistics' logLuminance. Polls cancel once per row.
std::vector<double> rowLights(const Image& image, const Area& area, const Request& request);

// Mean squared log1p-luminance difference over the 3 x 3 taps at spacing 2
// around (x, y) in a and (x + dx, y + dy) in b; 1e6 with fewer than 6 taps
// inside both images.
double matchMetric(const Image& a, const Image& b, int x, int y, int dx, int dy);

// Solves A x = b by Gauss-Jordan elimination with partial pivoting after a
// small ridge on the diagonal. False, x untouched, when a pivot is not at
// least 1e-10 (NaN included).
bool solve5(const double A[5][5], const double b[5], double x[5]);

}  // namespace orvanta::temporal
