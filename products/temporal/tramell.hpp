#pragma once

// Tramell's two renderers (texture consistency over time) and the pieces
// their tests reach: the scaled sizes, the motion-node grid, the node
// searches of both models and their per-pixel accumulation passes.
// Internal to the family.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/temporal/frames.hpp"
#include "products/temporal/registration.hpp"

namespace orvanta::temporal {

// Sizes in render pixels: blur radius, node spacing, and the search of the
// model (`maxShift` for Refined 0.2, the whole-pixel `search` for 0.1).
struct TramellSizes {
    int radius = 1;
    int spacing = 4;
    double maxShift = 0.0;
    int search = 0;
};

TramellSizes tramellSizes(Model model, const Settings& settings, const Request& request);

// Motion nodes every `spacing` pixels, the last row and column pulled onto
// the image's last pixel. No cells when the image is narrower or shorter
// than 2 pixels.
struct NodeGrid {
    int width = 0;
    int height = 0;
    int spacing = 4;
    int cellsX = 0;
    int cellsY = 0;

    bool empty() const { return cellsX <= 0 || cellsY <= 0; }
    int nodeX(int i) const { return i * spacing < width - 1 ? i * spacing : width - 1; }
    int nodeY(int j) const { return j * spacing < height - 1 ? j * spacing : height - 1; }
    int index(int i, int j) const { return j * (cellsX + 1) + i; }
    int count() const { return (cellsX + 1) * (cellsY + 1); }
};

NodeGrid nodeGrid(int width, int height, int spacing);

// The cell of one pixel: its four nodes (top left, top right, bottom left,
// bottom right) and their bilinear factors.
struct Cell {
    int node[4] = {0, 0, 0, 0};
    double tx = 0.0;
    double ty = 0.0;
    double factor[4] = {0.0, 0.0, 0.0, 0.0};
};

Cell cellOf(const NodeGrid& grid, int x, int y);

// orvanta::sample of two images of one size at one position, with the same
// bits, the tap geometry worked out once.
void samplePair(const Image& a, const Image& b, double x, double y, bool clamp, kelvra::Pixel& fromA,
                kelvra::Pixel& fromB);

// The "Result" composition of both models: where the weight sum W (the
// accumulator's alpha) exceeds `floor`, rgb moves by k = min(0.5 W, 1) x
// amount from the source towards blurCur + the mean detail; alpha stays the
// source's. Elsewhere `result` is left as it is.
void composeResult(const Image& source, const Image& blurCur, const Image& sum, double floor, double amount,
                   Image& result, const Request& request);

// ---------------------------------------------------------------- Orvanta 0.1

// A node's whole-pixel displacement into the neighbour; confidence 0 marks
// a node without a usable match.
struct Motion {
    float dx = 0.0f;
    float dy = 0.0f;
    float confidence = 0.0f;
};

// log1p of each pixel's non-negative luminance in single precision: the
// value the block match compares, computed once per frame.
struct LogPlane {
    int width = 0;
    int height = 0;
    std::vector<float> value;
};

LogPlane logPlane(const Image& image, const Request& request);

// The block-match cost on two planes of the same size: the same bits as
// matchMetric on the frames they came from.
double planeMetric(const LogPlane& a, const LogPlane& b, int x, int y, int dx, int dy);

// Best and second-best cost of a search; a tie keeps the earlier candidate.
struct Ranking {
    double best = 1000000.0;
    double second = 1000000.0;
    int bx = 0;
    int by = 0;

    void offer(double cost, int x, int y);
};

// Variance of the 3 x 3 step-2 taps around (x, y) inside the plane; a
// negative value when no tap lies inside.
double textureVariance(const LogPlane& plane, int x, int y);

// The forward confidence of a ranking, 0 when it falls below 0.025.
double classicConfidence(const Ranking& forward, double variance, double tolerance);

// One node: texture test, forward search, confidence and backward check.
Motion classicNode(const LogPlane& current, const LogPlane& other, int x, int y, int search, double tolerance);

// Every node of the grid, row by row; polls cancel before each node row and
// before each node.
std::vector<Motion> classicNodes(const LogPlane& current, const LogPlane& other, const NodeGrid& grid, int search,
                                 double tolerance, const Request& request);

// What the 0.1 pixel pass reads of one neighbour.
struct ClassicPass {
    const LogPlane* currentLog = nullptr;  // of blurCur
    const Image* frame = nullptr;
    const Image* blurred = nullptr;
    double tolerance = 0.5;
};

// Adds one neighbour's detail to the accumulator (alpha holds the weights).
void accumulateClassic(const ClassicPass& pass, const NodeGrid& grid, const std::vector<Motion>& nodes, Image& sum,
                       const Request& request);

// ---------------------------------------------------------------- Refined 0.2

// Every node's forward `local` match, checked backward when its confidence
// is at least 0.1. Polls cancel before each node row.
std::vector<registration::Transform> refinedNodes(const std::vector<registration::Plane>& current,
                                                  const std::vector<registration::Plane>& other, const NodeGrid& grid,
                                                  double maxShift, bool high, const Request& request);

// What the refined pixel pass reads of the current frame and one neighbour.
struct RefinedPass {
    const Image* source = nullptr;
    const Image* blurCur = nullptr;
    const registration::Plane* level0 = nullptr;  // of blurCur
    const Image* frame = nullptr;
    const Image* blurred = nullptr;
    double exposureOffset = 0.0;  // dL, stops
    double edgeGuard = 0.75;
    double tolerance = 0.5;
    double detailLimit = 0.2;
};

// Adds one neighbour's detail to the accumulator and, when `magnitude` is
// set, weight x motion length to its red channel.
void accumulateRefined(const RefinedPass& pass, const NodeGrid& grid, const std::vector<registration::Transform>& nodes,
                       Image& sum, Image* magnitude, const Request& request);

// ---------------------------------------------------------------- renderers

// "Refined 0.2": coarse-to-fine quarter-pixel node motion checked both ways,
// edge-aware interpolation, detail-disagreement limit, two diagnostic views.
Image tramellRefined(const Request& request, const Settings& settings);

// "Orvanta 0.1": whole-pixel block matching at the nodes, plain bilinear
// interpolation.
Image tramellClassic(const Request& request, const Settings& settings);

// ---------------------------------------------------------------- internals

// Shared by the files of the two models.
namespace tramell {

inline double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

inline std::size_t at(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

inline const kelvra::Pixel kClear{0.0f, 0.0f, 0.0f, 0.0f};

// Throws std::out_of_range unless the pixel vector matches the size, as
// orvanta::sample requires of what it reads.
void requireExact(const Image& image);

// Cell index, fraction and bilinear complement of every column (or row).
struct AxisTable {
    std::vector<int> cell;
    std::vector<double> t;
    std::vector<double> rest;  // 1 - t
};

AxisTable axisTable(int size, int spacing, int cells);

}  // namespace tramell

}  // namespace orvanta::temporal
