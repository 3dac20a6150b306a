#include "products/temporal/tramell.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "orvanta/memory.hpp"
#include "orvanta/toolkit.hpp"
#include "products/temporal/gate.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {
namespace {

// Node spacing, blur radius and search bounds whatever the render scale.
constexpr int kMinSpacing = 4;
constexpr int kMaxSpacing = 64;
constexpr int kMaxRadius = 16;
constexpr int kMaxSearch = 12;
constexpr double kMaxShift = 32.0;

// The copy of the source that every render starts from; a large frame asks
// for huge pages before its first touch, as the Image constructor does.
Image startFrom(const Image& source) {
    Image result;
    result.width = source.width;
    result.height = source.height;
    result.pixels.reserve(source.pixels.size());
    adviseHugePages(result.pixels.data(), source.pixels.size() * sizeof(kelvra::Pixel));
    result.pixels.assign(source.pixels.begin(), source.pixels.end());
    return result;
}

// A choice: the stored value (or the fallback) rounded half away from zero,
// kept a double so that NaN matches no option.
double choice(const Settings& settings, const char* name, double fallback) {
    const auto it = settings.values.find(name);
    return std::round(it != settings.values.end() ? it->second : fallback);
}

double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

std::size_t at(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// One axis of a pixel's cell: the cell index and the fraction across it; the
// last cell may be shorter than the spacing.
void axis(int p, int spacing, int cells, int size, int& cell, double& t) {
    cell = std::min(p / spacing, cells - 1);
    const int start = cell * spacing;
    t = static_cast<double>(p - start) / static_cast<double>(std::max(std::min(spacing, size - 1 - start), 1));
}

const kelvra::Pixel kClear{0.0f, 0.0f, 0.0f, 0.0f};

// Alpha-weighted colour and alpha of bilinear taps, single precision, in
// the order and arithmetic of orvanta::sample.
struct Taps {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    void add(const kelvra::Pixel& p, float weight) {
        const float wa = weight * std::clamp(p.a, 0.0f, 1.0f);
        r += wa * p.r;
        g += wa * p.g;
        b += wa * p.b;
        a += wa;
    }
    kelvra::Pixel pixel() const {
        if (a > 1e-8f) return {r / a, g / a, b / a, a};
        return {r, g, b, a};
    }
};

// The pixel vector must match the size, as orvanta::sample requires.
void requireExact(const Image& image) {
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        throw std::out_of_range("Image pixel count does not match its size");
}

// Cell index, fraction and bilinear complements of every column (or row).
struct AxisTable {
    std::vector<int> cell;
    std::vector<double> t;
    std::vector<double> rest;  // 1 - t
};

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

}  // namespace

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
        sizes.maxShift = std::min(search * scale, kMaxShift);
    } else {
        sizes.radius = toInt(detail * s, 1, kMaxRadius);
        sizes.spacing = toInt(grid * s, kMinSpacing, kMaxSpacing);
        sizes.search = toInt(search * s, 0, kMaxSearch);
    }
    return sizes;
}

NodeGrid nodeGrid(int width, int height, int spacing) {
    NodeGrid grid;
    grid.width = width;
    grid.height = height;
    grid.spacing = spacing;
    grid.cellsX = (width + spacing - 2) / spacing;
    grid.cellsY = (height + spacing - 2) / spacing;
    return grid;
}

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
    cell.factor[0] = (1.0 - tx) * (1.0 - ty);
    cell.factor[1] = tx * (1.0 - ty);
    cell.factor[2] = (1.0 - tx) * ty;
    cell.factor[3] = tx * ty;
    return cell;
}

void samplePair(const Image& a, const Image& b, double x, double y, bool clamp, kelvra::Pixel& fromA,
                kelvra::Pixel& fromB) {
    const int w = a.width, h = a.height;
    if (!std::isfinite(x) || !std::isfinite(y) || w < 1 || h < 1 || b.width != w || b.height != h) {
        fromA = sample(a, x, y, clamp);
        fromB = sample(b, x, y, clamp);
        return;
    }
    requireExact(a);
    requireExact(b);
    if (clamp) {
        x = std::clamp(x, 0.0, static_cast<double>(w - 1));
        y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    } else if (x < -1.0 || y < -1.0 || x > static_cast<double>(w) || y > static_cast<double>(h)) {
        fromA = fromB = kClear;
        return;
    }
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);
    const float wx0 = 1.0f - tx;
    const float wy0 = 1.0f - ty;
    const std::size_t stride = static_cast<std::size_t>(w);
    Taps sa, sb;
    if (clamp) {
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
            const std::size_t i = at(x, y, w);
            const kelvra::Pixel& s = sum.pixels[i];
            const double W = s.a;
            if (!(W > floor)) continue;
            const float k = static_cast<float>(std::min(0.5 * W, 1.0) * amount);
            const kelvra::Pixel& src = source.pixels[i];
            const kelvra::Pixel& base = blurCur.pixels[i];
            kelvra::Pixel& out = result.pixels[i];
            out.r = src.r + k * (base.r + s.r / s.a - src.r);
            out.g = src.g + k * (base.g + s.g / s.a - src.g);
            out.b = src.b + k * (base.b + s.b / s.a - src.b);
            out.a = src.a;
        }
    }
}

// ---------------------------------------------------------------- Orvanta 0.1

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
    if (used < 6) return 1000000.0;
    return sum / used;
}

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
    return squares / n - mean * mean;
}

double classicConfidence(const Ranking& forward, double variance, double tolerance) {
    const double best = forward.best, second = forward.second;
    const double confidence = std::exp(-best / (std::max(variance, 0.000001) * tolerance)) *
                              clamp01(5.0 * (second - best) / (second + 0.00000001));
    return confidence < 0.025 ? 0.0 : confidence;
}

Motion classicNode(const LogPlane& current, const LogPlane& other, int x, int y, int search, double tolerance) {
    const double variance = textureVariance(current, x, y);
    if (variance < 0.000001) return Motion{};  // no tap inside, or flat
    Ranking forward;
    for (int by = -search; by <= search; ++by)
        for (int bx = -search; bx <= search; ++bx) forward.offer(planeMetric(current, other, x, y, bx, by), bx, by);
    if (forward.best >= 100000.0) return Motion{};
    const double confidence = classicConfidence(forward, variance, tolerance);
    if (confidence == 0.0) return Motion{};

    // The match seen from the neighbour should lead back to the node.
    const int fx = forward.bx, fy = forward.by;
    Ranking backward;
    for (int by = -search; by <= search; ++by)
        for (int bx = -search; bx <= search; ++bx)
            backward.offer(planeMetric(other, current, x + fx, y + fy, bx, by), bx, by);
    const double e = std::hypot(static_cast<double>(fx + backward.bx), static_cast<double>(fy + backward.by));
    return Motion{static_cast<float>(fx), static_cast<float>(fy), static_cast<float>(confidence * std::exp(-0.5 * e * e))};
}

std::vector<Motion> classicNodes(const LogPlane& current, const LogPlane& other, const NodeGrid& grid, int search,
                                 double tolerance, const Request& request) {
    std::vector<Motion> nodes(static_cast<std::size_t>(grid.count()));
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

void accumulateClassic(const ClassicPass& pass, const NodeGrid& grid, const std::vector<Motion>& nodes, Image& sum,
                       const Request& request) {
    if (grid.empty()) return;
    const int w = grid.width, h = grid.height;
    const double spreadScale = std::max(0.15 * pass.tolerance, 0.01);
    requireExact(*pass.frame);
    requireExact(*pass.blurred);
    const AxisTable columns = axisTable(w, grid.spacing, grid.cellsX);
    const AxisTable rows = axisTable(h, grid.spacing, grid.cellsY);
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
            if (px < 0.0 || py < 0.0 || px > w - 1 || py > h - 1) continue;
            kelvra::Pixel raw, rawBlur;
            samplePair(*pass.frame, *pass.blurred, px, py, true, raw, rawBlur);
            if (raw.a < 0.1f) continue;
            const float logC = pass.currentLog->value[at(x, y, w)];
            const float logP = std::log1p(std::max(luminance(rawBlur), 0.0f));
            const double wL = std::exp(-std::abs(static_cast<double>(logC) - static_cast<double>(logP)) / spreadScale);
            const float gain = static_cast<float>(weight * wL);
            kelvra::Pixel& s = sum.pixels[at(x, y, w)];
            s.r += gain * (raw.r - rawBlur.r);
            s.g += gain * (raw.g - rawBlur.g);
            s.b += gain * (raw.b - rawBlur.b);
            s.a += gain;
        }
    }
}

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
        if (std::abs(statsCur.logLuminance - statsF.logLuminance) > 0.6) return;
        if (sceneDifference(blurCur, blurF, statsCur, statsF, request, true) > cut) return;
        // Without cells no pixel reads a node.
        if (grid.empty()) return;
        const LogPlane otherLog = logPlane(blurF, request);
        const std::vector<Motion> nodes = classicNodes(currentLog, otherLog, grid, sizes.search, tolerance, request);
        accumulateClassic(ClassicPass{&currentLog, &entry.image, &blurF, tolerance}, grid, nodes, sum, request);
    });

    composeResult(source, blurCur, sum, 0.025, amount, result, request);
    return result;
}

// ---------------------------------------------------------------- Refined 0.2

std::vector<registration::Transform> refinedNodes(const std::vector<registration::Plane>& current,
                                                  const std::vector<registration::Plane>& other, const NodeGrid& grid,
                                                  double maxShift, bool high, const Request& request) {
    std::vector<registration::Transform> nodes(static_cast<std::size_t>(grid.count()));
    for (int j = 0; j <= grid.cellsY; ++j) {
        poll(request.cancel);
        for (int i = 0; i <= grid.cellsX; ++i) {
            const double x = grid.nodeX(i), y = grid.nodeY(j);
            registration::Transform f = registration::local(current, other, x, y, maxShift, request, high);
            if (f.confidence >= 0.1) {
                const registration::Transform b =
                    registration::local(other, current, x + f.dx, y + f.dy, maxShift, request, high);
                const double e = std::hypot(f.dx + b.dx, f.dy + b.dy);
                f.confidence = f.confidence * std::exp(-(e * e) / 1.5) * b.confidence;
            }
            nodes[static_cast<std::size_t>(grid.index(i, j))] = f;
        }
    }
    return nodes;
}

void accumulateRefined(const RefinedPass& pass, const NodeGrid& grid, const std::vector<registration::Transform>& nodes,
                       Image& sum, Image* magnitude, const Request& request) {
    if (grid.empty()) return;
    const int w = grid.width, h = grid.height;
    const registration::Plane& level0 = *pass.level0;
    // The level-0 value at every node, read once.
    std::vector<float> nodeValue(nodes.size());
    for (int j = 0; j <= grid.cellsY; ++j)
        for (int i = 0; i <= grid.cellsX; ++i)
            nodeValue[static_cast<std::size_t>(grid.index(i, j))] = level0.value[at(grid.nodeX(i), grid.nodeY(j), w)];
    const bool power = pass.tolerance != 0.5;
    const double exponent = 0.5 / pass.tolerance;
    const double lumScale = std::max(0.16 * (pass.tolerance * pass.tolerance), 0.0001);

    requireExact(*pass.frame);
    requireExact(*pass.blurred);
    const AxisTable columns = axisTable(w, grid.spacing, grid.cellsX);
    const AxisTable rows = axisTable(h, grid.spacing, grid.cellsY);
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
                const double e = std::abs(v - static_cast<double>(nodeValue[node[n]])) * pass.edgeGuard + 1.0;
                W[n] = factor[n] / (e * e);
                S += W[n];
            }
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
                if (ex != 0.0 || ey != 0.0) spread += factor[n] * std::sqrt(ex * ex + ey * ey);
            }
            const double cPrime = c / (0.5 * (spread * spread) + 1.0);
            if (cPrime < 0.05) continue;

            const double px = x + mx, py = y + my;
            kelvra::Pixel raw, rawBlur;
            samplePair(*pass.frame, *pass.blurred, px, py, false, raw, rawBlur);
            if (!(raw.a >= 0.1f) || !(rawBlur.a >= 0.1f)) continue;

            const kelvra::Pixel& src = pass.source->pixels[i];
            const kelvra::Pixel& base = pass.blurCur->pixels[i];
            const float lumP = std::max(luminance(rawBlur), 0.000001f);
            const float lumC = std::max(luminance(base), 0.000001f);
            const double dl = std::log2(static_cast<double>(lumP)) - std::log2(static_cast<double>(lumC)) -
                              pass.exposureOffset;
            const double wL = std::exp(-(dl * dl) / lumScale);

            const float detailR = raw.r - rawBlur.r, detailG = raw.g - rawBlur.g, detailB = raw.b - rawBlur.b;
            const float dR = detailR - (src.r - base.r);
            const float dG = detailG - (src.g - base.g);
            const float dB = detailB - (src.b - base.b);
            const float M = std::max(std::max(std::abs(dR), std::abs(dG)), std::abs(dB));
            const double limit = std::max(std::max(static_cast<double>(lumC), 0.05) * pass.detailLimit, 0.001);
            const double q = static_cast<double>(M) / limit;
            const double q2 = q * q;
            const double wD = 1.0 / (1.0 + q2 * q2);

            const double weight = cPrime * wL * wD;
            const float gain = static_cast<float>(weight);
            kelvra::Pixel& s = sum.pixels[i];
            s.r += gain * detailR;
            s.g += gain * detailG;
            s.b += gain * detailB;
            s.a += gain;
            if (magnitude != nullptr) magnitude->pixels[i].r += static_cast<float>(weight * std::hypot(mx, my));
        }
    }
}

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
    const bool high = choice(settings, "tramell_quality", 0.0) == 1.0;
    const double view = choice(settings, "tramell_diagnostic", 0.0);
    const bool confidenceView = view == 1.0;
    const bool magnitudeView = view == 2.0;
    const TramellSizes sizes = tramellSizes(Model::Refined02, settings, request);
    const int w = source.width, h = source.height;

    const Image blurCur = boxBlur(source, sizes.radius, request.cancel);
    Image sum(w, h, kClear);
    Image magnitude = magnitudeView ? Image(w, h, kClear) : Image();
    const Stats statsCur = stats(blurCur, Area{}, request);
    const std::vector<registration::Plane> pyrCur = registration::pyramid(blurCur, request, levels);
    const NodeGrid grid = nodeGrid(w, h, sizes.spacing);
    if (grid.empty()) return result;

    forEachAdmitted(Tramell, Model::Refined02, request, settings, [&](const TimedImage& entry) {
        // Everything built for this neighbour is released before the next.
        const Image blurF = boxBlur(entry.image, sizes.radius, request.cancel);
        const Stats statsF = stats(blurF, Area{}, request);
        if (!statsF.valid || !(std::abs(statsF.logLuminance - statsCur.logLuminance) <= 0.6)) return;
        const double dL = statsF.logLuminance - statsCur.logLuminance;
        const std::vector<registration::Plane> pyrF = registration::pyramid(blurF, request, levels);

        // The global transform only decides whether this is the same scene;
        // the nodes search from zero displacement.
        const registration::Transform T = registration::global(pyrCur, pyrF, request, sizes.maxShift, 1.0, 0.0,
                                                               registration::Region{}, 0.5, 0.5, 0.0, 0.0);
        const RefFrame frame{&blurF, T.dx, T.dy, T.scale, T.confidence, T.cost, T.confidence > 0.4};
        const Stats statsR = stats(frame, Area{}, request);
        if (sceneDifference(blurCur, frame, statsCur, statsR, request, true) > cut) return;

        const std::vector<registration::Transform> nodes = refinedNodes(pyrCur, pyrF, grid, sizes.maxShift, high, request);
        const RefinedPass pass{&source, &blurCur, &pyrCur[0], &entry.image, &blurF, dL, edgeGuard, tolerance, detailLimit};
        accumulateRefined(pass, grid, nodes, sum, magnitudeView ? &magnitude : nullptr, request);
    });

    if (!confidenceView && !magnitudeView) {
        composeResult(source, blurCur, sum, 0.05, amount, result, request);
        return result;
    }
    const double shiftScale = std::max(sizes.maxShift, 1.0);
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = at(x, y, w);
            const double W = sum.pixels[i].a;
            const double v = confidenceView ? clamp01(0.5 * W)
                                            : clamp01(magnitude.pixels[i].r / std::max(W, 0.001) / shiftScale);
            const float q = static_cast<float>(v);
            result.pixels[i] = {q, q, q, source.pixels[i].a};
        }
    }
    return result;
}

}  // namespace orvanta::temporal
