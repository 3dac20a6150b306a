// Tramell "Orvanta 0.1": whole-pixel block matching at the motion nodes.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/temporal/gate.hpp"
#include "products/temporal/history_rows.hpp"
#include "products/temporal/stats.hpp"
#include "products/temporal/tramell.hpp"

namespace orvanta::temporal {

using tramell::at;
using tramell::clamp01;
using tramell::kClear;

// Negative luminance is raised to 0 first, because log1p has no finite value at or below -1 and
// one bad pixel would spoil each cost that touches it.
LogPlane logPlane(const Image& image, const Request& request) {
    LogPlane plane;
    plane.width = image.width;
    plane.height = image.height;
    plane.value.resize(image.pixels.size());
    for (int y = 0; y < image.height; ++y) {
        poll(request.cancel);
        const std::size_t row = at(0, y, image.width);
        for (int x = 0; x < image.width; ++x) {
            const std::size_t i = row + static_cast<std::size_t>(x);
            plane.value[i] = std::log1p(std::max(luminance(image.pixels[i]), 0.0f));
        }
    }
    return plane;
}

// Mean squared difference over a 3 x 3 pattern of taps two pixels apart. A tap counts if it lies
// inside both planes, so dividing by the number used keeps costs near a border comparable with
// those inside.
double planeMetric(const LogPlane& a, const LogPlane& b, int x, int y, int dx, int dy) {
    double sum = 0.0;
    int used = 0;
    for (int j = -2; j <= 2; j += 2) {
        const int ay = y + j;
        const int by = ay + dy;
        if (ay < 0 || ay >= a.height || by < 0 || by >= b.height) continue;
        for (int i = -2; i <= 2; i += 2) {
            const int ax = x + i;
            const int bx = ax + dx;
            if (ax < 0 || ax >= a.width || bx < 0 || bx >= b.width) continue;
            const double d = static_cast<double>(a.value[at(ax, ay, a.width)]) -
                             static_cast<double>(b.value[at(bx, by, b.width)]);
            sum += d * d;
            ++used;
        }
    }
    // Six of nine taps are required. A point on one edge can still have 6, but a corner has at
    // most 4, so corner nodes never get a match. The returned value equals Ranking's starting cost
    // and therefore never replaces it.
    if (used < 6) return 1000000.0;
    return sum / used;
}

// Costs 4, 2, 3 in that order leave best 2 and second 3. A cost equal to the best becomes second,
// so two equally good offsets end with no margin between them and classicConfidence gives 0.
void Ranking::offer(double cost, int x, int y) {
    if (cost < best) {
        second = best;
        best = cost;
        bx = x;
        by = y;
    } else if (cost < second) {
        second = cost;
    }
}

double textureVariance(const LogPlane& plane, int x, int y) {
    double sum = 0.0, squares = 0.0;
    int n = 0;
    for (int b = -2; b <= 2; b += 2) {
        const int v = y + b;
        if (v < 0 || v >= plane.height) continue;
        for (int a = -2; a <= 2; a += 2) {
            const int u = x + a;
            if (u < 0 || u >= plane.width) continue;
            const double s = plane.value[at(u, v, plane.width)];
            sum += s;
            squares += s * s;
            ++n;
        }
    }
    if (n == 0) return -1.0;
    const double mean = sum / n;
    // Mean of squares minus squared mean; rounding can push a flat area slightly below zero.
    // classicNode's lower threshold catches that case together with the -1 returned for no taps.
    return squares / n - mean * mean;
}

double classicConfidence(const Ranking& forward, double variance, double tolerance) {
    const double best = forward.best, second = forward.second;
    // The first factor sets the best cost against the local texture, the second asks for a clear
    // winner and reaches 1 once best is about 20% below second. Best 0.01, second 0.02, variance
    // 0.04 and tolerance 0.5 give exp(-0.5) x 1 = 0.61. The tiny addend avoids 0/0 when both costs
    // are zero.
    const double confidence = std::exp(-best / (std::max(variance, 0.000001) * tolerance)) *
                              clamp01(5.0 * (second - best) / (second + 0.00000001));
    // An exact 0 lets classicNode leave before the backward search by a plain equality test.
    return confidence < 0.025 ? 0.0 : confidence;
}

// Runs the cheap rejections first, because each search compares up to nine taps for every offset:
// 81 offsets at search 4. A rejected node has zero motion as well as zero confidence, and
// accumulateClassic still mixes that zero motion into its cell.
Motion classicNode(const LogPlane& current, const LogPlane& other, int x, int y, int search, double tolerance) {
    const double variance = textureVariance(current, x, y);
    if (variance < 0.000001) return Motion{};  // no tap inside, or flat
    Ranking forward;
    for (int by = -search; by <= search; ++by)
        for (int bx = -search; bx <= search; ++bx) forward.offer(planeMetric(current, other, x, y, bx, by), bx, by);
    // Separates real costs from the "too few taps" value of 1000000. log1p of a finite float stays
    // below 89, so a real mean square stays below 8000.
    if (forward.best >= 100000.0) return Motion{};
    const double confidence = classicConfidence(forward, variance, tolerance);
    if (confidence == 0.0) return Motion{};

    // The match seen from the neighbour should lead back to the node.
    const int fx = forward.bx, fy = forward.by;
    // The planes swap roles and the search starts at the matched point. The exact return (-fx,
    // -fy) lies within the same range, so a consistent match can always be found.
    Ranking backward;
    for (int by = -search; by <= search; ++by)
        for (int bx = -search; bx <= search; ++bx)
            backward.offer(planeMetric(other, current, x + fx, y + fy, bx, by), bx, by);
    // Forward and backward offsets cancel when they agree. Forward (3, 0) with backward (-2, 0)
    // leaves e = 1 and multiplies the confidence by exp(-0.5) = 0.61.
    const double e = std::hypot(static_cast<double>(fx + backward.bx), static_cast<double>(fy + backward.by));
    return Motion{static_cast<float>(fx), static_cast<float>(fy), static_cast<float>(confidence * std::exp(-0.5 * e * e))};
}

std::vector<Motion> classicNodes(const LogPlane& current, const LogPlane& other, const NodeGrid& grid, int search,
                                 double tolerance, const Request& request) {
    std::vector<Motion> nodes(static_cast<std::size_t>(grid.count()));
    // Both loops include the upper bound because n cells have n + 1 nodes; accumulateClassic reads
    // the node after the last cell.
    for (int j = 0; j <= grid.cellsY; ++j) {
        poll(request.cancel);
        for (int i = 0; i <= grid.cellsX; ++i) {
            poll(request.cancel);
            nodes[static_cast<std::size_t>(grid.index(i, j))] =
                classicNode(current, other, grid.nodeX(i), grid.nodeY(j), search, tolerance);
        }
    }
    return nodes;
}

// For each pixel, interpolates confidence and motion from the four nodes of its cell, lowers the
// weight where those motions disagree, then samples the neighbour at the moved position and adds
// its detail. The tests are ordered so that most of the cost falls on pixels that can still
// contribute.
void accumulateClassic(const ClassicPass& pass, const NodeGrid& grid, const std::vector<Motion>& nodes, Image& sum,
                       const Request& request) {
    if (grid.empty()) return;
    const int w = grid.width, h = grid.height;
    // Divides the log-luminance difference below. Tolerance 0.5 gives 0.075, so a difference of
    // 0.075 cuts the weight to exp(-1) = 0.37.
    const double spreadScale = std::max(0.15 * pass.tolerance, 0.01);
    // Checked before the loop so that a malformed frame throws even when no pixel gets as far as
    // sampling.
    tramell::requireExact(*pass.frame);
    tramell::requireExact(*pass.blurred);
    const tramell::AxisTable columns = tramell::axisTable(w, grid.spacing, grid.cellsX);
    const tramell::AxisTable rows = tramell::axisTable(h, grid.spacing, grid.cellsY);
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        const std::size_t yi = static_cast<std::size_t>(y);
        const int cy = rows.cell[yi];
        const double ty = rows.t[yi], ry = rows.rest[yi];
        const Motion* top = &nodes[static_cast<std::size_t>(grid.index(0, cy))];
        const Motion* bottom = &nodes[static_cast<std::size_t>(grid.index(0, cy + 1))];
        for (int x = 0; x < w; ++x) {
            const std::size_t xi = static_cast<std::size_t>(x);
            const int cx = columns.cell[xi];
            const Motion* k[4] = {top + cx, top + cx + 1, bottom + cx, bottom + cx + 1};
            // Four nodes without a match give no weight.
            if (k[0]->confidence == 0.0f && k[1]->confidence == 0.0f && k[2]->confidence == 0.0f &&
                k[3]->confidence == 0.0f)
                continue;
            const double tx = columns.t[xi], rx = columns.rest[xi];
            const double f[4] = {rx * ry, tx * ry, rx * ty, tx * ty};
            double c = 0.0;
            for (int n = 0; n < 4; ++n) c += f[n] * k[n]->confidence;
            // The weight never exceeds c: a weak cell needs no motion.
            if (c < 0.025) continue;
            double mx = 0.0, my = 0.0;
            // Motion is averaged by position alone, not by confidence, so unmatched nodes pull it
            // towards zero. With equal factors, two nodes at dx = 4 and two unmatched ones give mx
            // = 2 and a spread of 2, which multiplies the weight by exp(-2) = 0.14.
            for (int n = 0; n < 4; ++n) {
                mx += f[n] * k[n]->dx;
                my += f[n] * k[n]->dy;
            }
            double spread = 0.0;
            for (int n = 0; n < 4; ++n) {
                const double ex = k[n]->dx - mx, ey = k[n]->dy - my;
                if (ex != 0.0 || ey != 0.0) spread += f[n] * std::sqrt(ex * ex + ey * ey);
            }
            // exp(-0) is exactly 1: nodes that agree need no exponential.
            const double weight = spread == 0.0 ? c : std::exp(-spread) * c;
            if (weight < 0.025) continue;

            const double px = x + mx, py = y + my;
            // Positions outside the neighbour are dropped, not moved to its border, which would
            // repeat edge detail. The clamp passed to samplePair then matters just for the second
            // tap on the last column or row.
            if (px < 0.0 || py < 0.0 || px > w - 1 || py > h - 1) continue;
            kelvra::Pixel raw, rawBlur;
            samplePair(*pass.frame, *pass.blurred, px, py, true, raw, rawBlur);
            if (raw.a < 0.1f) continue;
            const float logC = pass.currentLog->value[at(x, y, w)];
            const float logP = std::log1p(std::max(luminance(rawBlur), 0.0f));
            const double wL = std::exp(-std::abs(static_cast<double>(logC) - static_cast<double>(logP)) / spreadScale);
            const float gain = static_cast<float>(weight * wL);
            kelvra::Pixel& s = sum.pixels[at(x, y, w)];
            // Detail is the sharp neighbour minus its own blur, so its overall brightness is not
            // carried over. Alpha collects the same gain, which lets composeResult form a weighted
            // mean.
            s.r += gain * (raw.r - rawBlur.r);
            s.g += gain * (raw.g - rawBlur.g);
            s.b += gain * (raw.b - rawBlur.b);
            s.a += gain;
        }
    }
}

// Builds the current frame's blur, statistics, log plane and grid once, then lets each admitted
// neighbour add to one shared accumulator. With no history or an amount of 0 it returns the
// starting image before any of that work.
Image tramellClassic(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image result = startFrom(source);
    if (request.historyFrames().empty()) return result;
    const double amount = value(settings, "tramell_amount", 0.65, 0.0, 1.0);
    if (amount == 0.0) return result;
    const double tolerance = value(settings, "tramell_tolerance", 0.5, 0.05, 2.0);
    const double cut = value(settings, "tramell_cut", 0.75, 0.05, 3.0);
    const TramellSizes sizes = tramellSizes(Model::Orvanta01, settings, request);
    const int w = source.width, h = source.height;

    const Image blurCur = boxBlur(source, sizes.radius, request.cancel);
    const Stats statsCur = stats(blurCur, Area{}, request);
    const LogPlane currentLog = logPlane(blurCur, request);
    const NodeGrid grid = nodeGrid(w, h, sizes.spacing);
    Image sum(w, h, kClear);

    forEachAdmitted(Tramell, Model::Orvanta01, request, settings, [&](const TimedImage& entry) {
        const Image blurF = boxBlur(entry.image, sizes.radius, request.cancel);
        const Stats statsF = stats(blurF, Area{}, request);
        // Two scene tests run before the node search, the cheaper brightness comparison first, so
        // a neighbour from another scene costs no block matching.
        if (std::abs(statsCur.logLuminance - statsF.logLuminance) > 0.6) return;
        if (sceneDifference(blurCur, blurF, statsCur, statsF, request, true) > cut) return;
        // Without cells no pixel reads a node.
        if (grid.empty()) return;
        // Motion is matched on the blurred frames, while the detail itself is later read from the
        // sharp one.
        const LogPlane otherLog = logPlane(blurF, request);
        const std::vector<Motion> nodes = classicNodes(currentLog, otherLog, grid, sizes.search, tolerance, request);
        accumulateClassic(ClassicPass{&currentLog, &entry.image, &blurF, tolerance}, grid, nodes, sum, request);
    });

    // Must follow the last neighbour, because it divides by the total weight. If no neighbour
    // contributed, each weight is 0 and the starting image comes back unchanged.
    composeResult(source, blurCur, sum, 0.025, amount, result, request);
    return result;
}

}  // namespace orvanta::temporal
