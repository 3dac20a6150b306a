// Tramell "Refined 0.2": registered quarter-pixel node motion with edge-aware
// interpolation and a detail-disagreement limit.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/temporal/gate.hpp"
#include "products/temporal/history_rows.hpp"
#include "products/temporal/registration.hpp"
#include "products/temporal/stats.hpp"
#include "products/temporal/tramell.hpp"

namespace orvanta::temporal {

using tramell::at;
using tramell::clamp01;
using tramell::kClear;

// Matches each node forward from its own position, then matches back from where it landed and
// lowers the confidence by how far the round trip misses.
std::vector<registration::Transform> refinedNodes(const std::vector<registration::Plane>& current,
                                                  const std::vector<registration::Plane>& other, const NodeGrid& grid,
                                                  double maxShift, bool high, const Request& request) {
    std::vector<registration::Transform> nodes(static_cast<std::size_t>(grid.count()));
    for (int j = 0; j <= grid.cellsY; ++j) {
        poll(request.cancel);
        for (int i = 0; i <= grid.cellsX; ++i) {
            const double x = grid.nodeX(i), y = grid.nodeY(j);
            registration::Transform f = registration::local(current, other, x, y, maxShift, request, high);
            // A weaker node skips the second search to save time and keeps its forward confidence
            // as it is, so it can still count in accumulateRefined.
            if (f.confidence >= 0.1) {
                const registration::Transform b =
                    registration::local(other, current, x + f.dx, y + f.dy, maxShift, request, high);
                const double e = std::hypot(f.dx + b.dx, f.dy + b.dy);
                // Both confidences and the round-trip error multiply. Forward 0.8, backward 0.9
                // and a miss of 1 pixel give 0.8 x exp(-1/1.5) x 0.9 = 0.37.
                f.confidence = f.confidence * std::exp(-(e * e) / 1.5) * b.confidence;
            }
            nodes[static_cast<std::size_t>(grid.index(i, j))] = f;
        }
    }
    return nodes;
}

// Each pixel goes through three stages: edge-aware interpolation of the nodes, sampling of the
// neighbour at the resulting position, and a comparison of brightness and detail with the current
// frame. The confidence left by the first stage is multiplied by one factor for brightness and one
// for detail, and the product weighs what is added.
void accumulateRefined(const RefinedPass& pass, const NodeGrid& grid, const std::vector<registration::Transform>& nodes,
                       Image& sum, Image* magnitude, const Request& request) {
    if (grid.empty()) return;
    const int w = grid.width, h = grid.height;
    // Level 0 must have the grid's width and height, since it is indexed with them for nodes and
    // pixels alike.
    const registration::Plane& level0 = *pass.level0;
    // The level-0 value at every node, read once.
    std::vector<float> nodeValue(nodes.size());
    for (int j = 0; j <= grid.cellsY; ++j)
        for (int i = 0; i <= grid.cellsX; ++i)
            nodeValue[static_cast<std::size_t>(grid.index(i, j))] = level0.value[at(grid.nodeX(i), grid.nodeY(j), w)];
    const bool power = pass.tolerance != 0.5;
    // Tolerance 0.5 gives exponent 1, so the power is skipped. Tolerance 1 gives 0.5 and lifts a
    // confidence of 0.25 to 0.5; tolerance 0.25 gives 2 and lowers it to 0.0625.
    const double exponent = 0.5 / pass.tolerance;
    // Tolerance 0.5 gives 0.04, so a brightness mismatch of 0.2 stops leaves a factor of exp(-1) =
    // 0.37.
    const double lumScale = std::max(0.16 * (pass.tolerance * pass.tolerance), 0.0001);

    tramell::requireExact(*pass.frame);
    tramell::requireExact(*pass.blurred);
    const tramell::AxisTable columns = tramell::axisTable(w, grid.spacing, grid.cellsX);
    const tramell::AxisTable rows = tramell::axisTable(h, grid.spacing, grid.cellsY);
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        const std::size_t yi = static_cast<std::size_t>(y);
        const int cy = rows.cell[yi];
        const double ty = rows.t[yi], ry = rows.rest[yi];
        const std::size_t topRow = static_cast<std::size_t>(grid.index(0, cy));
        const std::size_t bottomRow = static_cast<std::size_t>(grid.index(0, cy + 1));
        for (int x = 0; x < w; ++x) {
            const std::size_t xi = static_cast<std::size_t>(x);
            const std::size_t cx = static_cast<std::size_t>(columns.cell[xi]);
            const std::size_t node[4] = {topRow + cx, topRow + cx + 1, bottomRow + cx, bottomRow + cx + 1};
            const registration::Transform* k[4] = {&nodes[node[0]], &nodes[node[1]], &nodes[node[2]], &nodes[node[3]]};
            // Four nodes without confidence give c' = 0, below the floor.
            if (k[0]->confidence == 0.0 && k[1]->confidence == 0.0 && k[2]->confidence == 0.0 &&
                k[3]->confidence == 0.0)
                continue;
            const double tx = columns.t[xi], rx = columns.rest[xi];
            const double factor[4] = {rx * ry, tx * ry, rx * ty, tx * ty};
            const std::size_t i = at(x, y, w);
            const double v = level0.value[i];
            double W[4];
            double S = 0.0;
            for (int n = 0; n < 4; ++n) {
                // A node whose level-0 value differs from the pixel's loses influence, which keeps
                // motion from leaking across edges. With edgeGuard 0.75 a difference of 1 gives e
                // = 1.75 and divides the factor by about 3.1; with edgeGuard 0 the weights are
                // plain bilinear.
                const double e = std::abs(v - static_cast<double>(nodeValue[node[n]])) * pass.edgeGuard + 1.0;
                W[n] = factor[n] / (e * e);
                S += W[n];
            }
            // The edge-aware weights no longer sum to 1, so confidence and motion are divided by S
            // below; a vanishing S has to be skipped first.
            if (S <= 0.00000001) continue;
            double c = 0.0, mx = 0.0, my = 0.0;
            for (int n = 0; n < 4; ++n) c += W[n] * k[n]->confidence;
            c = c / S;
            if (power) c = std::pow(c, exponent);
            // c' never exceeds c.
            if (c < 0.05) continue;
            for (int n = 0; n < 4; ++n) {
                mx += W[n] * k[n]->dx;
                my += W[n] * k[n]->dy;
            }
            mx = mx / S;
            my = my / S;
            double spread = 0.0;
            for (int n = 0; n < 4; ++n) {
                const double ex = k[n]->dx - mx, ey = k[n]->dy - my;
                // Disagreement uses the plain bilinear factors, so a node discounted by the edge
                // test still counts here at its full share.
                if (ex != 0.0 || ey != 0.0) spread += factor[n] * std::sqrt(ex * ex + ey * ey);
            }
            // A spread of 2 pixels divides the confidence by 0.5 x 4 + 1 = 3, so 0.6 becomes 0.2.
            const double cPrime = c / (0.5 * (spread * spread) + 1.0);
            if (cPrime < 0.05) continue;

            const double px = x + mx, py = y + my;
            kelvra::Pixel raw, rawBlur;
            // Sampled without clamping and without a bounds test: a position well outside returns
            // clear pixels, which the alpha test rejects. The negated comparisons there also
            // reject NaN alpha.
            samplePair(*pass.frame, *pass.blurred, px, py, false, raw, rawBlur);
            if (!(raw.a >= 0.1f) || !(rawBlur.a >= 0.1f)) continue;

            const kelvra::Pixel& src = pass.source->pixels[i];
            const kelvra::Pixel& base = pass.blurCur->pixels[i];
            // The lower bound keeps both logarithms finite on black pixels.
            const float lumP = std::max(luminance(rawBlur), 0.000001f);
            const float lumC = std::max(luminance(base), 0.000001f);
            // Subtracting the frame-wide offset leaves the local mismatch. If the whole neighbour
            // is 0.5 stops brighter, a matching pixel still gets dl = 0 and full weight.
            const double dl = std::log2(static_cast<double>(lumP)) - std::log2(static_cast<double>(lumC)) -
                              pass.exposureOffset;
            const double wL = std::exp(-(dl * dl) / lumScale);

            const float detailR = raw.r - rawBlur.r, detailG = raw.g - rawBlur.g, detailB = raw.b - rawBlur.b;
            // Compares the neighbour's detail with the current frame's own detail at this pixel;
            // the channel that differs most decides.
            const float dR = detailR - (src.r - base.r);
            const float dG = detailG - (src.g - base.g);
            const float dB = detailB - (src.b - base.b);
            const float M = std::max(std::max(std::abs(dR), std::abs(dG)), std::abs(dB));
            // The permitted difference grows with brightness: luminance 0.5 with detailLimit 0.2
            // allows 0.1. Below luminance 0.05 it stops shrinking, so noise in dark areas is not
            // held to a near-zero limit.
            const double limit = std::max(std::max(static_cast<double>(lumC), 0.05) * pass.detailLimit, 0.001);
            const double q = static_cast<double>(M) / limit;
            const double q2 = q * q;
            // The fourth power makes a soft but steep cutoff: a difference at the limit halves the
            // weight, and twice the limit leaves 1/17.
            const double wD = 1.0 / (1.0 + q2 * q2);

            const double weight = cPrime * wL * wD;
            const float gain = static_cast<float>(weight);
            kelvra::Pixel& s = sum.pixels[i];
            s.r += gain * detailR;
            s.g += gain * detailG;
            s.b += gain * detailB;
            s.a += gain;
            // Unnormalised here; the magnitude view divides by the accumulated weight to get the
            // mean motion length.
            if (magnitude != nullptr) magnitude->pixels[i].r += static_cast<float>(weight * std::hypot(mx, my));
        }
    }
}

// Prepares the current frame once, gathers detail from each admitted neighbour, then either
// composes the result or replaces it with a grey diagnostic view. The early returns come before
// the views, so with no history, an amount of 0 or an empty grid a diagnostic request also gets
// the starting image.
Image tramellRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image result = startFrom(source);
    if (request.historyFrames().empty()) return result;
    const double amount = value(settings, "tramell_amount", 0.65, 0.0, 1.0);
    if (amount == 0.0) return result;
    const double tolerance = value(settings, "tramell_tolerance", 0.5, 0.05, 2.0);
    const double cut = value(settings, "tramell_cut", 0.75, 0.05, 3.0);
    const double edgeGuard = value(settings, "tramell_edge_guard", 0.75, 0.0, 2.0);
    const double detailLimit = value(settings, "tramell_detail_limit", 0.2, 0.01, 1.0);
    const int levels = toInt(value(settings, "tramell_levels", 3.0, 1.0, 3.0), 1, 3);
    const bool high = choiceValue(settings, "tramell_quality", 0.0) == 1.0;
    const double view = choiceValue(settings, "tramell_diagnostic", 0.0);
    const bool confidenceView = view == 1.0;
    const bool magnitudeView = view == 2.0;
    const TramellSizes sizes = tramellSizes(Model::Refined02, settings, request);
    const int w = source.width, h = source.height;

    const Image blurCur = boxBlur(source, sizes.radius, request.cancel);
    Image sum(w, h, kClear);
    // Allocated at full size just for the view that reads it; otherwise accumulateRefined receives
    // a null pointer and skips the extra sum.
    Image magnitude = magnitudeView ? Image(w, h, kClear) : Image();
    const Stats statsCur = stats(blurCur, Area{}, request);
    const std::vector<registration::Plane> pyrCur = registration::pyramid(blurCur, request, levels);
    const NodeGrid grid = nodeGrid(w, h, sizes.spacing);
    if (grid.empty()) return result;

    forEachAdmitted(Tramell, Model::Refined02, request, settings, [&](const TimedImage& entry) {
        // Everything built for this neighbour is released before the next.
        const Image blurF = boxBlur(entry.image, sizes.radius, request.cancel);
        const Stats statsF = stats(blurF, Area{}, request);
        // Written as a negated comparison so that a NaN brightness difference rejects the
        // neighbour too.
        if (!statsF.valid || !(std::abs(statsF.logLuminance - statsCur.logLuminance) <= 0.6)) return;
        const double dL = statsF.logLuminance - statsCur.logLuminance;
        const std::vector<registration::Plane> pyrF = registration::pyramid(blurF, request, levels);

        // The global transform only decides whether this is the same scene;
        // the nodes search from zero displacement.
        const registration::Transform T = registration::global(pyrCur, pyrF, request, sizes.maxShift, 1.0, 0.0,
                                                               registration::Region{}, 0.5, 0.5, 0.0, 0.0);
        const RefFrame frame{&blurF, T.dx, T.dy, T.scale, T.confidence, T.cost, T.confidence > 0.4};
        // Statistics are taken again for the frame paired with its global transform, so that the
        // scene test below does not mistake camera motion for a cut.
        const Stats statsR = stats(frame, Area{}, request);
        if (sceneDifference(blurCur, frame, statsCur, statsR, request, true) > cut) return;

        // Node matching waits until the scene tests have passed, since it runs up to two local
        // searches per node.
        const std::vector<registration::Transform> nodes = refinedNodes(pyrCur, pyrF, grid, sizes.maxShift, high, request);
        // Holds pointers to this neighbour's blur and to the shared current-frame data, so it must
        // not outlive this call.
        const RefinedPass pass{&source, &blurCur, &pyrCur[0], &entry.image, &blurF, dL, edgeGuard, tolerance, detailLimit};
        accumulateRefined(pass, grid, nodes, sum, magnitudeView ? &magnitude : nullptr, request);
    });

    if (!confidenceView && !magnitudeView) {
        // The floor equals the lowest interpolated confidence that accumulateRefined lets through,
        // so pixels with a smaller total weight keep the starting image.
        composeResult(source, blurCur, sum, 0.05, amount, result, request);
        return result;
    }
    // A search setting of 0 makes maxShift 0; the lower bound keeps the division below defined.
    const double shiftScale = std::max(sizes.maxShift, 1.0);
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = at(x, y, w);
            const double W = sum.pixels[i].a;
            // The confidence view shows the blend strength before the amount is applied: a weight
            // sum of 1 is mid grey and 2 is white. The magnitude view shows mean motion relative
            // to the allowed shift, so 2 pixels with a maxShift of 8 gives 0.25. The 0.001 bound
            // avoids 0/0 where nothing was accumulated.
            const double v = confidenceView ? clamp01(0.5 * W)
                                            : clamp01(magnitude.pixels[i].r / std::max(W, 0.001) / shiftScale);
            const float q = static_cast<float>(v);
            result.pixels[i] = {q, q, q, source.pixels[i].a};
        }
    }
    return result;
}

}  // namespace orvanta::temporal
