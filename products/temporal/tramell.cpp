/*
 * Supplies what both models build on: working sizes from settings and render scale, a coarse grid
 * of motion nodes, the position of a pixel inside that grid, a paired image sampler and the final
 * blend. A renderer first gets its sizes, then a grid from the spacing, and tabulates cell and
 * fraction per column and row for its pixel pass. That pass samples a neighbour and its blurred
 * copy together and adds weighted detail to an accumulator whose alpha holds the weights.
 * Composition comes last, since it divides by the finished weight sum.
 */
#include "products/temporal/tramell.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/temporal/bilinear.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {
namespace {

// Node spacing, blur radius and search bounds whatever the render scale.
constexpr int kMinSpacing = 4;
constexpr int kMaxSpacing = 64;
constexpr int kMaxRadius = 16;
constexpr int kMaxSearch = 12;
constexpr double kMaxShift = 32.0;

// One axis of a pixel's cell: the cell index and the fraction across it; the
// last cell may be shorter than the spacing.
void axis(int p, int spacing, int cells, int size, int& cell, double& t) {
    // The last pixel can fall on the final node, which starts no cell of its own. Size 33 with
    // spacing 16 has 2 cells; p = 32 divides to 2, is held at cell 1 and gets t = 16/16 = 1.
    cell = std::min(p / spacing, cells - 1);
    const int start = cell * spacing;
    // Dividing by the real cell length makes t reach 1 on the last pixel. Size 40 with spacing 16
    // has a last cell from 32 to 39, so p = 35 gives 3/7. The outer max keeps the divisor at least
    // 1.
    t = static_cast<double>(p - start) / static_cast<double>(std::max(std::min(spacing, size - 1 - start), 1));
}

}  // namespace

namespace tramell {

// samplePair indexes the pixel vector directly from width and height, so a shorter vector would be
// read past its end.
void requireExact(const Image& image) {
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        throw std::out_of_range("Image pixel count does not match its size");
}

// Cell and fraction depend on one coordinate alone, so a pixel pass can compute them once per
// column and once per row instead of once per pixel.
AxisTable axisTable(int size, int spacing, int cells) {
    AxisTable table;
    table.cell.resize(static_cast<std::size_t>(size));
    table.t.resize(static_cast<std::size_t>(size));
    table.rest.resize(static_cast<std::size_t>(size));
    for (int p = 0; p < size; ++p) {
        const std::size_t i = static_cast<std::size_t>(p);
        axis(p, spacing, cells, size, table.cell[i], table.t[i]);
        table.rest[i] = 1.0 - table.t[i];
    }
    return table;
}

}  // namespace tramell

// Scales lengths given for scale 1 by the larger render scale, then limits them. At scale 2,
// detail 2, grid 16 and search 4 become radius 4, spacing 32 and a reach of 8 pixels.
TramellSizes tramellSizes(Model model, const Settings& settings, const Request& request) {
    const double detail = value(settings, "tramell_detail", 2.0, 1.0, 8.0);
    const double grid = value(settings, "tramell_grid", 16.0, 8.0, 64.0);
    const double search = value(settings, "tramell_search", 4.0, 0.0, 12.0);
    const double s = std::max(request.renderScaleX, request.renderScaleY);
    TramellSizes sizes;
    if (model == Model::Refined02) {
        // Written so that NaN lands on the lower bound.
        const double scale = s >= 0.01 ? std::min(s, 16.0) : 0.01;
        sizes.radius = toInt(detail * scale, 1, kMaxRadius);
        sizes.spacing = toInt(grid * scale, kMinSpacing, kMaxSpacing);
        // Stays fractional, unlike the 0.1 search, because refined motion is not bound to whole
        // pixels. The limit matters at large scales: search 12 at scale 4 would be 48 and becomes
        // 32.
        sizes.maxShift = std::min(search * scale, kMaxShift);
    } else {
        sizes.radius = toInt(detail * s, 1, kMaxRadius);
        sizes.spacing = toInt(grid * s, kMinSpacing, kMaxSpacing);
        // The block match tries (2 x search + 1) squared offsets per node, so the limit of 12
        // bounds one search at 625 candidates.
        sizes.search = toInt(search * s, 0, kMaxSearch);
    }
    return sizes;
}

NodeGrid nodeGrid(int width, int height, int spacing) {
    NodeGrid grid;
    grid.width = width;
    grid.height = height;
    grid.spacing = spacing;
    // This is (width - 1) / spacing rounded up. With spacing 16, width 33 gives 2 cells, width 34
    // gives 3 and width 1 gives 0, which makes the grid empty.
    grid.cellsX = (width + spacing - 2) / spacing;
    grid.cellsY = (height + spacing - 2) / spacing;
    return grid;
}

// Needs a grid that is not empty: with no cells, axis would return cell -1 and the node indices
// would be wrong.
Cell cellOf(const NodeGrid& grid, int x, int y) {
    Cell cell;
    int cx = 0, cy = 0;
    axis(x, grid.spacing, grid.cellsX, grid.width, cx, cell.tx);
    axis(y, grid.spacing, grid.cellsY, grid.height, cy, cell.ty);
    cell.node[0] = grid.index(cx, cy);
    cell.node[1] = grid.index(cx + 1, cy);
    cell.node[2] = grid.index(cx, cy + 1);
    cell.node[3] = grid.index(cx + 1, cy + 1);
    const double tx = cell.tx, ty = cell.ty;
    // The four factors sum to 1. For tx = 0.25 and ty = 0.5 they are 0.375, 0.125, 0.375 and
    // 0.125.
    cell.factor[0] = (1.0 - tx) * (1.0 - ty);
    cell.factor[1] = tx * (1.0 - ty);
    cell.factor[2] = (1.0 - tx) * ty;
    cell.factor[3] = tx * ty;
    return cell;
}

void samplePair(const Image& a, const Image& b, double x, double y, bool clamp, kelvra::Pixel& fromA,
                kelvra::Pixel& fromB) {
    const int w = a.width, h = a.height;
    // The shared path needs finite coordinates, because they are converted to int, and equal
    // non-empty sizes, because one set of offsets indexes both images. Everything else goes
    // through two separate sample calls.
    if (!std::isfinite(x) || !std::isfinite(y) || w < 1 || h < 1 || b.width != w || b.height != h) {
        fromA = sample(a, x, y, clamp);
        fromB = sample(b, x, y, clamp);
        return;
    }
    tramell::requireExact(a);
    tramell::requireExact(b);
    if (clamp) {
        x = std::clamp(x, 0.0, static_cast<double>(w - 1));
        y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    } else if (x < -1.0 || y < -1.0 || x > static_cast<double>(w) || y > static_cast<double>(h)) {
        // Beyond one pixel outside the image no tap can land inside. Leaving here also bounds x
        // and y before the conversion to int.
        fromA = fromB = tramell::kClear;
        return;
    }
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);
    const float wx0 = 1.0f - tx;
    const float wy0 = 1.0f - ty;
    const std::size_t stride = static_cast<std::size_t>(w);
    bilinear_detail::Taps sa, sb;
    if (clamp) {
        // At the right or bottom edge the second tap folds back onto the last column or row, where
        // its fraction is 0 because x and y were clamped above.
        const std::size_t c0 = static_cast<std::size_t>(std::clamp(x0, 0, w - 1));
        const std::size_t c1 = static_cast<std::size_t>(std::clamp(x0 + 1, 0, w - 1));
        const std::size_t r0 = static_cast<std::size_t>(std::clamp(y0, 0, h - 1)) * stride;
        const std::size_t r1 = static_cast<std::size_t>(std::clamp(y0 + 1, 0, h - 1)) * stride;
        const float f00 = wy0 * wx0, f01 = wy0 * tx, f10 = ty * wx0, f11 = ty * tx;
        sa.add(a.pixels[r0 + c0], f00);
        sa.add(a.pixels[r0 + c1], f01);
        sa.add(a.pixels[r1 + c0], f10);
        sa.add(a.pixels[r1 + c1], f11);
        sb.add(b.pixels[r0 + c0], f00);
        sb.add(b.pixels[r0 + c1], f01);
        sb.add(b.pixels[r1 + c0], f10);
        sb.add(b.pixels[r1 + c1], f11);
    } else {
        // Within [-1, width] x [-1, height]: taps outside add nothing.
        const bool in0 = x0 >= 0 && x0 < w;
        // No test for x0 + 1 >= 0 is needed, since x >= -1 here makes x0 at least -1. The same
        // holds for y0 + 1 below.
        const bool in1 = x0 + 1 < w;
        if (y0 >= 0 && y0 < h) {
            const std::size_t r0 = static_cast<std::size_t>(y0) * stride;
            if (in0) {
                sa.add(a.pixels[r0 + static_cast<std::size_t>(x0)], wy0 * wx0);
                sb.add(b.pixels[r0 + static_cast<std::size_t>(x0)], wy0 * wx0);
            }
            if (in1) {
                sa.add(a.pixels[r0 + static_cast<std::size_t>(x0 + 1)], wy0 * tx);
                sb.add(b.pixels[r0 + static_cast<std::size_t>(x0 + 1)], wy0 * tx);
            }
        }
        if (y0 + 1 < h) {
            const std::size_t r1 = static_cast<std::size_t>(y0 + 1) * stride;
            if (in0) {
                sa.add(a.pixels[r1 + static_cast<std::size_t>(x0)], ty * wx0);
                sb.add(b.pixels[r1 + static_cast<std::size_t>(x0)], ty * wx0);
            }
            if (in1) {
                sa.add(a.pixels[r1 + static_cast<std::size_t>(x0 + 1)], ty * tx);
                sb.add(b.pixels[r1 + static_cast<std::size_t>(x0 + 1)], ty * tx);
            }
        }
    }
    fromA = sa.pixel();
    fromB = sb.pixel();
}

void composeResult(const Image& source, const Image& blurCur, const Image& sum, double floor, double amount,
                   Image& result, const Request& request) {
    const int w = source.width;
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = tramell::at(x, y, w);
            const kelvra::Pixel& s = sum.pixels[i];
            const double W = s.a;
            // The negated comparison also skips a NaN weight. With a floor of zero or more,
            // passing it guarantees that the divisions by s.a have a positive divisor.
            if (!(W > floor)) continue;
            // Full strength needs a weight sum of 2: W = 1 with amount 0.65 gives k = 0.325.
            const float k = static_cast<float>(std::min(0.5 * W, 1.0) * amount);
            const kelvra::Pixel& src = source.pixels[i];
            const kelvra::Pixel& base = blurCur.pixels[i];
            kelvra::Pixel& out = result.pixels[i];
            // The target is the current blur plus the mean neighbour detail. With source 0.5, blur
            // 0.4, mean detail 0.2 and k = 0.325, the result is 0.5 + 0.325 x 0.1 = 0.5325.
            out.r = src.r + k * (base.r + s.r / s.a - src.r);
            out.g = src.g + k * (base.g + s.g / s.a - src.g);
            out.b = src.b + k * (base.b + s.b / s.a - src.b);
            out.a = src.a;
        }
    }
}


}  // namespace orvanta::temporal
