/*
 * Finds the displacement, and optionally the scale, that best lines up two images. pyramid turns
 * each image into planes of log luminance weighted by alpha, each level half the size of the one
 * before. global matches a whole region through a sparse grid and local matches a small patch
 * around one point; both search the coarsest shared level widely, double the result on the way
 * down and finish in quarter-pixel steps. Costs ignore a constant brightness offset. Apart from
 * the cancel polls, results depend only on the arguments.
 */
#include "products/temporal/registration.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "products/temporal/frames.hpp"

namespace orvanta::registration {
namespace {

// Start value for "no neighbour measured yet"; distinctness recognises it because it lies above
// its limit of 100000.
constexpr double kFailed = 1000000.0;
// Upper bound on the search radius in full-resolution pixels, which also bounds the number of
// candidates tried at the top level.
constexpr double kMaxShift = 32.0;
// Keeps near-ties from drifting away from zero displacement.
constexpr double kShiftPenalty = 0.00000001;

// Below lo gives lo, otherwise the smaller of v and hi.
double clampTo(double v, double lo, double hi) { return v < lo ? lo : std::min(v, hi); }

// Candidate step counts come from a shift that may be NaN.
int stepCount(double shift, double f) { return temporal::toInt(std::ceil(shift / f), 0, static_cast<int>(kMaxShift)); }

// Keeps the scale and the other fields of t and replaces only the displacement.
Transform moved(const Transform& t, double dx, double dy) {
    Transform c = t;
    c.dx = dx;
    c.dy = dy;
    return c;
}

// The penalty is tiny: a shift of (3, 4) adds 0.00000025. It decides between equal costs in flat
// areas but not between really different matches.
double penalised(const MatchCost& m, const Transform& c) {
    return m.cost + kShiftPenalty * (c.dx * c.dx + c.dy * c.dy);
}

// How clearly the result stands out from the measured neighbours 2 pixels away.
double distinctness(double best, double nearest) {
    // No neighbour could be measured, so there is nothing to count against the match.
    if (!(nearest < 100000.0)) return 1.0;
    // A match at half the neighbour's cost or less scores 1. With neighbour 0.10, a best of 0.08
    // gives 0.2 * 2 = 0.4. Equal costs give 0, which marks a flat or sliding match.
    return clampTo((nearest - best) / std::max(nearest, 0.0001) * 2.0, 0.0, 1.0);
}

}  // namespace

// Bilinear lookup in which each tap also counts by its weight. Returns false outside the plane or
// where the weight is 0.1 or less. Outside, the outputs are left untouched, so callers set them
// beforehand. An empty plane rejects each point, because width - 1 is negative.
bool Plane::sample(double x, double y, double& valueOut, double& weightOut) const {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    if (x < 0.0 || y < 0.0 || x > width - 1.0 || y > height - 1.0) return false;
    // The cast acts as floor, since negative positions have already been turned away.
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    const double fx = x - ix;
    const double fy = y - iy;
    const std::size_t stride = static_cast<std::size_t>(width);
    const std::size_t i00 = static_cast<std::size_t>(iy) * stride + static_cast<std::size_t>(ix);
    // On a whole pixel the other three taps would have no share, so the stored value is returned
    // without the division.
    if (fx == 0.0 && fy == 0.0) {
        valueOut = value[i00];
        weightOut = weight[i00];
        return weightOut > 0.1;
    }
    // On the last column fx is 0, so the repeated tap adds nothing; the limit only keeps the index
    // inside the array.
    const int x1 = std::min(ix + 1, width - 1);
    const int y1 = std::min(iy + 1, height - 1);
    const std::size_t i10 = static_cast<std::size_t>(iy) * stride + static_cast<std::size_t>(x1);
    const std::size_t i01 = static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(ix);
    const std::size_t i11 = static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x1);
    const double p00 = (1.0 - fx) * (1.0 - fy) * weight[i00];
    const double p10 = fx * (1.0 - fy) * weight[i10];
    const double p01 = (1.0 - fx) * fy * weight[i01];
    const double p11 = fx * fy * weight[i11];
    const double w = ((p00 + p10) + p01) + p11;
    weightOut = w;
    // Transparent taps pull less: halfway between value 2 with weight 1 and value 4 with weight
    // 0.5, the result is (1 + 1) / 0.75 = 2.67, not 3.
    valueOut = w > 0.00000001 ? (((p00 * value[i00] + p10 * value[i10]) + p01 * value[i01]) + p11 * value[i11]) / w : 0.0;
    return w > 0.1;
}

namespace {

// A plane of the given size with both arrays allocated.
Plane sized(int width, int height) {
    Plane out;
    // Negative sizes become 0, so the product below cannot wrap around to a huge allocation.
    out.width = std::max(width, 0);
    out.height = std::max(height, 0);
    const std::size_t n = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height);
    out.value.resize(n);
    out.weight.resize(n);
    return out;
}

// Row y of level 0. Runs of equal luminance (flat areas, borders) reuse
// the previous log2, which is the costly part of the pass.
void planeRow(const Image& image, int y, Plane& plane) {
    const std::size_t width = static_cast<std::size_t>(plane.width);
    const std::size_t start = static_cast<std::size_t>(y) * width;
    const kelvra::Pixel* px = image.pixels.data() + start;
    float* value = plane.value.data() + start;
    float* weight = plane.weight.data() + start;
    // Matches the floor applied to each pixel below, so black pixels at the start of a row need no
    // further log2.
    float lastIn = 0.002f;
    float lastLog = std::log2(lastIn);
    for (std::size_t x = 0; x < width; ++x) {
        const kelvra::Pixel& p = px[x];
        // The floor keeps the logarithm finite for black and negative light; the darkest value is
        // about -8.97.
        const float l = std::max((0.2627002f * p.r + 0.67799807f * p.g) + 0.059301715f * p.b, 0.002f);
        if (!(l == lastIn)) {
            lastIn = l;
            lastLog = std::log2(l);
        }
        value[x] = lastLog;
        weight[x] = std::clamp(p.a, 0.0f, 1.0f);
    }
}

// One output pixel from its gathered taps: the sums start from 0 and take
// the taps in the order (2x, 2y), (2x+1, 2y), (2x, 2y+1), (2x+1, 2y+1).
struct Gather {
    int taps = 0;
    double w = 0.0;
    double s = 0.0;

    void add(float v, float wt) {
        ++taps;
        w += wt;
        s += v * wt;
    }
    void store(float& value, float& weight) const {
        // The value is averaged by weight and the weight by number of taps. A tap of 2 with weight
        // 1 and a tap of 6 with weight 0 give value 2 and weight 0.5, so hidden pixels lower the
        // trust but do not shift the value.
        value = static_cast<float>(w > 0.000001 ? s / w : 0.0);
        weight = static_cast<float>(w / std::max(taps, 1));
    }
};

// Output row y of the next coarser level, from input rows 2y and 2y + 1.
void halfRow(const Plane& in, int y, Plane& out) {
    const std::size_t stride = static_cast<std::size_t>(in.width);
    const std::size_t width = static_cast<std::size_t>(out.width);
    float* value = out.value.data() + static_cast<std::size_t>(y) * width;
    float* weight = out.weight.data() + static_cast<std::size_t>(y) * width;
    const float* v0 = in.value.data() + static_cast<std::size_t>(2 * y) * stride;
    const float* w0 = in.weight.data() + static_cast<std::size_t>(2 * y) * stride;
    // False for the last output row when the input height is odd; that row then averages a single
    // input row.
    const bool twoRows = 2 * y + 1 < in.height;
    // Without a second row the pointer repeats the first, so no address beyond the array is
    // formed.
    const float* v1 = twoRows ? v0 + stride : v0;
    const float* w1 = twoRows ? w0 + stride : w0;
    // Columns with both taps inside; an odd width leaves one single column.
    const std::size_t pairs = stride / 2;
    for (std::size_t x = 0; x < width; ++x) {
        const std::size_t c = 2 * x;
        Gather g;
        // With an input width of 5 there are 2 pairs, and output column 2 reads input column 4
        // alone.
        const bool twoCols = x < pairs;
        g.add(v0[c], w0[c]);
        if (twoCols) g.add(v0[c + 1], w0[c + 1]);
        if (twoRows) {
            g.add(v1[c], w1[c]);
            if (twoCols) g.add(v1[c + 1], w1[c + 1]);
        }
        g.store(value[x], weight[x]);
    }
}

// Smaller planes are not halved again, as a level would otherwise have too few pixels for a
// dependable match.
bool halvable(const Plane& p) { return p.width >= 24 && p.height >= 24; }

}  // namespace

Plane plane(const Image& image, const Request& request) {
    temporal::requirePixels(image);
    Plane out = sized(image.width, image.height);
    for (int y = 0; y < out.height; ++y) {
        poll(request.cancel);
        planeRow(image, y, out);
    }
    return out;
}

Plane half(const Plane& in, const Request& request) {
    // Rounded up, so an odd last row or column still gets a place in the coarser level.
    Plane out = sized((in.width + 1) / 2, (in.height + 1) / 2);
    for (int y = 0; y < out.height; ++y) {
        poll(request.cancel);
        halfRow(in, y, out);
    }
    return out;
}

// Returns at least one level and at most the number asked for. With three levels, 1920 by 1080
// gives 960 by 540 and 480 by 270, while 40 by 40 stops after 20 by 20. Callers have to work with
// the size of the returned vector, not with the number they passed.
std::vector<Plane> pyramid(const Image& image, const Request& request, int levels) {
    std::vector<Plane> out;
    out.reserve(static_cast<std::size_t>(std::max(levels, 1)));
    // The same limit of 24 as in halvable. If the two differed, the number of levels would depend
    // on which path was taken.
    const bool fused = levels >= 2 && image.width >= 24 && image.height >= 24;
    if (!fused) {
        out.push_back(plane(image, request));
    } else {
        // Level 1 is built from each pair of level-0 rows while they are
        // still in cache; the rows and polls are those of plane and half.
        temporal::requirePixels(image);
        out.push_back(sized(image.width, image.height));
        out.push_back(sized((image.width + 1) / 2, (image.height + 1) / 2));
        // Taken only after both planes have been pushed, since a push that reallocates would leave
        // the references dangling.
        Plane& level0 = out[0];
        Plane& level1 = out[1];
        for (int y = 0; y < level1.height; ++y) {
            // Both input rows have to be filled before halfRow reads them. With an odd height the
            // last pass fills only one.
            for (int r = 2 * y; r < std::min(2 * y + 2, level0.height); ++r) {
                poll(request.cancel);
                planeRow(image, r, level0);
            }
            poll(request.cancel);
            halfRow(level0, y, level1);
        }
    }
    while (static_cast<int>(out.size()) < levels && halvable(out.back())) out.push_back(half(out.back(), request));
    return out;
}

namespace {

// The reference side of globalCost, which no candidate changes: the grid
// points inside the region in visiting order, with their reference samples.
struct GridPoint {
    double x;
    double y;
    double value;
    bool usable;
};

std::vector<GridPoint> referenceGrid(const Plane& reference, const Region& region) {
    std::vector<GridPoint> grid;
    const int w = reference.width;
    const int h = reference.height;
    // A plane of 1920 by 1080 gets steps of 60 and 45, so 32 by 24 = 768 points. Because the
    // division rounds down, smaller planes can give more: 63 by 47 uses a step of 1 and yields
    // 2961.
    const int stepX = std::max(w / 32, 1);
    const int stepY = std::max(h / 24, 1);
    for (int y = 0; y < h; y += stepY) {
        if (std::abs((y + 0.5) / h - region.centerY) > region.height * 0.5) continue;
        for (int x = 0; x < w; x += stepX) {
            if (std::abs((x + 0.5) / w - region.centerX) > region.width * 0.5) continue;
            double rv = 0.0, rw = 0.0;
            const bool usable = reference.sample(x, y, rv, rw);
            // Points with an unusable reference are stored as well, because gridCost counts them
            // as tried and they lower the coverage.
            grid.push_back(GridPoint{static_cast<double>(x), static_cast<double>(y), rv, usable});
        }
    }
    return grid;
}

// Visits the grid in order until 1024 differences are stored; every point
// visited counts as tried.
MatchCost gridCost(const std::vector<GridPoint>& grid, const Plane& other, const Transform& candidate,
                   double centreX, double centreY) {
    constexpr int kLimit = 1024;
    double stored[kLimit];
    int n = 0;
    int tried = 0;
    double sumD = 0.0;
    double sumV = 0.0;
    double sumV2 = 0.0;
    for (const GridPoint& p : grid) {
        if (n >= kLimit) break;
        ++tried;
        if (!p.usable) continue;
        double ov = 0.0, ow = 0.0;
        // The same mapping the Pulsane renderer uses, so a fitted transform can be applied to the
        // picture directly.
        const double ox = (p.x - centreX) / candidate.scale + centreX + candidate.dx;
        const double oy = (p.y - centreY) / candidate.scale + centreY + candidate.dy;
        if (!other.sample(ox, oy, ov, ow)) continue;
        const double d = p.value - ov;
        stored[n++] = d;
        sumD += d;
        sumV += p.value;
        sumV2 += p.value * p.value;
    }
    MatchCost out;
    // Needs 16 hits and 70 percent of the points tried, so 538 of 768. Otherwise the result keeps
    // its default values, and a candidate cannot win merely by sliding most points off the frame.
    if (n < 16 || 0.7 * tried > n) return out;
    const double m = sumD / n;
    double spread = 0.0;
    // Subtracting the mean removes an overall exposure difference. The cap of 0.5 limits what a
    // point on an independently moving object can add.
    for (int k = 0; k < n; ++k) spread += std::min((stored[k] - m) * (stored[k] - m), 0.5);
    out.cost = spread / n;
    // Variance of the reference values, kept at 0 or above because rounding can push it slightly
    // below.
    out.contrast = std::max(sumV2 / n - (sumV / n) * (sumV / n), 0.0);
    out.meanDifference = m;
    out.coverage = static_cast<double>(n) / std::max(tried, 1);
    return out;
}

}  // namespace

// Measures a single candidate and builds its own grid each time; the search below keeps one grid
// per level and calls gridCost itself.
MatchCost globalCost(const Plane& reference, const Plane& other, const Transform& candidate, const Region& region,
                     double centreX, double centreY) {
    return gridCost(referenceGrid(reference, region), other, candidate, centreX, centreY);
}

// The guess and maxShift are in full-resolution pixels, the centre and the region in fractions.
// The displacement stays within maxShift of the guess on each axis, not of zero.
Transform global(const std::vector<Plane>& reference, const std::vector<Plane>& other, const Request& request,
                 double maxShift, double scale, double scaleRange, Region region, double centreX, double centreY,
                 double guessX, double guessY) {
    const double H = clampTo(maxShift, 0.0, kMaxShift);
    Transform result;
    result.scale = scale;
    // Without planes the given scale is returned and no search takes place.
    if (reference.empty() || other.empty()) return result;
    const int top = static_cast<int>(std::min(reference.size(), other.size())) - 1;
    // The guess is converted to pixels of the coarsest level: 8 pixels with three levels start as
    // 8 / 4 = 2.
    result.dx = guessX / std::ldexp(1.0, top);
    result.dy = guessY / std::ldexp(1.0, top);
    const double lo = std::max(scale - scaleRange, 0.8);
    const double hi = std::min(scale + scaleRange, 1.25);

    double E = 0.0;
    for (int level = top; level >= 0; --level) {
        poll(request.cancel);
        const double f = std::ldexp(1.0, level);
        if (level < top) {
            // One pixel at the level above is two pixels here.
            result.dx *= 2.0;
            result.dy *= 2.0;
        }
        const Plane& ref = reference[static_cast<std::size_t>(level)];
        const Plane& oth = other[static_cast<std::size_t>(level)];
        const double cx = (ref.width - 1) * centreX;
        const double cy = (ref.height - 1) * centreY;
        // The allowed window in pixels of this level: a radius of 8 becomes 2 at level 2.
        const double xLo = guessX / f - H / f, xHi = guessX / f + H / f;
        const double yLo = guessY / f - H / f, yHi = guessY / f + H / f;
        const std::vector<GridPoint> grid = referenceGrid(ref, region);
        const auto score = [&](const Transform& c) { return penalised(gridCost(grid, oth, c, cx, cy), c); };
        // Strictly smaller only, so on a tie the earlier candidate stays.
        const auto offer = [&](const Transform& c) {
            const double s = score(c);
            if (s < E) {
                E = s;
                result = c;
            }
        };
        // The best result is scored anew on each level, because costs from planes of different
        // resolution cannot be compared.
        E = score(result);

        // The top level covers the whole window, for example ceil(8 / 4) = 2 steps each way. Lower
        // levels only correct the doubled result by up to 2 pixels.
        const int steps = level == top ? stepCount(H, f) : 2;
        // Copied before the loops, since offer changes result while they run and the grid of
        // candidates would otherwise wander.
        const double dx0 = result.dx, dy0 = result.dy;
        for (int j = -steps; j <= steps; ++j) {
            poll(request.cancel);
            for (int i = -steps; i <= steps; ++i)
                offer(moved(result, clampTo(dx0 + i, xLo, xHi), clampTo(dy0 + j, yLo, yHi)));
        }
        if (scaleRange > 0.0) {
            const double s0 = result.scale;
            // Shrinks by a factor of 4 per level: a range of 0.04 is searched with 0.04, then
            // 0.01, then 0.0025, each in 17 candidates.
            const double stride = scaleRange / std::ldexp(1.0, 2 * (top - level));
            for (int k = -8; k <= 8; ++k) {
                Transform c = result;
                c.scale = clampTo(s0 + stride * k * 0.125, lo, hi);
                offer(c);
            }
            // A new scale shifts the picture away from the centre, so the displacement is checked
            // again one pixel around.
            const double dx1 = result.dx, dy1 = result.dy;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    offer(moved(result, clampTo(dx1 + i, xLo, xHi), clampTo(dy1 + j, yLo, yHi)));
        }
    }

    const Plane& ref = reference[0];
    const Plane& oth = other[0];
    const double cx = (ref.width - 1) * centreX;
    const double cy = (ref.height - 1) * centreY;
    const std::vector<GridPoint> grid = referenceGrid(ref, region);
    // Half-pixel steps first, then quarter-pixel steps around the better position, which takes 18
    // candidates and not a full quarter-pixel grid.
    for (double step : {0.5, 0.25}) {
        const double dx2 = result.dx, dy2 = result.dy;
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                const Transform c = moved(result, clampTo(dx2 + i * step, guessX - H, guessX + H),
                                          clampTo(dy2 + j * step, guessY - H, guessY + H));
                const double cost = gridCost(grid, oth, c, cx, cy).cost;
                if (cost < E) {
                    E = cost;
                    result = c;
                }
            }
        }
    }

    // Measured once more because the search kept only the cost, while the confidence also needs
    // contrast and coverage.
    const MatchCost F = gridCost(grid, oth, result, cx, cy);
    double nearest = kFailed;
    const double around[4][2] = {{-2, 0}, {0, -2}, {2, 0}, {0, 2}};
    for (const auto& o : around) {
        const double ndx = result.dx + o[0], ndy = result.dy + o[1];
        // Neighbours outside the allowed window are left out. With a radius below 2 and no
        // movement, none remains and distinctness gives 1.
        if (!(std::abs(ndx - guessX) <= H && std::abs(ndy - guessY) <= H)) continue;
        nearest = std::min(nearest, gridCost(grid, oth, moved(result, ndx, ndy), cx, cy).cost);
    }
    const double distinct = distinctness(F.cost, nearest);
    result.cost = F.cost;
    // The cost is judged against the contrast: with contrast 1, a cost of 0.12 gives a factor of
    // about 0.37 and 0.03 about 0.78. Almost flat regions get 0, because there each shift matches
    // equally well.
    result.confidence =
        F.contrast > 0.001 ? std::exp(-F.cost / std::max(0.12 * F.contrast, 0.0001)) * distinct * F.coverage : 0.0;
    return result;
}

// Samples the reference patch once, so trying a shift costs only lookups in the other plane.
PatchProbe::PatchProbe(const Plane& plane, double x, double y, bool high) : nominal(high ? 25 : 13) {
    for (int dy = -4; dy <= 4; dy += 2) {
        for (int dx = -4; dx <= 4; dx += 2) {
            // Drops the corners of the 5 by 5 pattern with spacing 2; the diamond that remains has
            // 13 points.
            if (!high && std::abs(dx) + std::abs(dy) > 4) continue;
            const double px = x + dx, py = y + dy;
            double v = 0.0, w = 0.0;
            // Unusable taps are not stored, so count can be lower than nominal.
            if (plane.sample(px, py, v, w)) taps[static_cast<std::size_t>(count++)] = Tap{px, py, v};
        }
    }
}

MatchCost PatchProbe::cost(const Plane& other, double dx, double dy) const {
    int n = 0;
    double sumD = 0.0, sumD2 = 0.0, sumV = 0.0, sumV2 = 0.0;
    for (int k = 0; k < count; ++k) {
        const Tap& t = taps[static_cast<std::size_t>(k)];
        double v = 0.0, w = 0.0;
        if (!other.sample(t.x + dx, t.y + dy, v, w)) continue;
        const double d = t.value - v;
        ++n;
        sumD += d;
        sumD2 += d * d;
        sumV += t.value;
        sumV2 += t.value * t.value;
    }
    MatchCost out;
    // At least 6 of 13 taps, or 12 of 25, have to be measured; otherwise the result keeps its
    // default values.
    if (count == 0 || n < std::max(nominal / 2, 6)) return out;
    // The variance of the differences, so a patch that is evenly brighter costs nothing.
    out.cost = std::max(sumD2 / n - (sumD / n) * (sumD / n), 0.0);
    out.contrast = std::max(sumV2 / n - (sumV / n) * (sumV / n), 0.0);
    out.meanDifference = sumD / n;
    // Divided by the nominal number, so taps missing on the reference side lower the coverage too.
    out.coverage = static_cast<double>(n) / nominal;
    return out;
}

// Matches the patch around (x, y), given in full-resolution pixels. Unlike global it searches
// around zero displacement and leaves the scale alone.
Transform local(const std::vector<Plane>& reference, const std::vector<Plane>& other, double x, double y,
                double maxShift, const Request& request, bool high) {
    const double R = clampTo(maxShift, 0.0, kMaxShift);
    Transform result;
    if (reference.empty() || other.empty()) return result;
    const int top = static_cast<int>(std::min(reference.size(), other.size())) - 1;

    double E = 0.0;
    for (int level = top; level >= 0; --level) {
        poll(request.cancel);
        const double f = std::ldexp(1.0, level);
        if (level < top) {
            result.dx *= 2.0;
            result.dy *= 2.0;
        }
        const Plane& oth = other[static_cast<std::size_t>(level)];
        // The position is scaled to the level, but the taps keep their spacing in level pixels, so
        // a patch covers four times the width at level 2.
        const PatchProbe probe(reference[static_cast<std::size_t>(level)], x / f, y / f, high);
        E = probe.cost(oth, result.dx, result.dy).cost;
        // The top level scans the whole radius; below it, high quality tries 5 by 5 shifts and
        // balanced 3 by 3.
        const int steps = level == top ? stepCount(R, f) : (high ? 2 : 1);
        const double dx0 = result.dx, dy0 = result.dy;
        for (int j = -steps; j <= steps; ++j) {
            for (int i = -steps; i <= steps; ++i) {
                const Transform c = moved(result, clampTo(dx0 + i, -R / f, R / f), clampTo(dy0 + j, -R / f, R / f));
                const double s = penalised(probe.cost(oth, c.dx, c.dy), c);
                if (s < E) {
                    E = s;
                    result = c;
                }
            }
        }
    }

    const Plane& oth = other[0];
    // A new probe, since the one in the loop ended with its level.
    const PatchProbe probe(reference[0], x, y, high);
    for (double step : {0.5, 0.25}) {
        const double dx2 = result.dx, dy2 = result.dy;
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                // Limited to the full-resolution radius, so the fine steps cannot leave the
                // allowed range.
                const Transform c = moved(result, clampTo(dx2 + i * step, -R, R), clampTo(dy2 + j * step, -R, R));
                const double cost = probe.cost(oth, c.dx, c.dy).cost;
                if (cost < E) {
                    E = cost;
                    result = c;
                }
            }
        }
    }

    const MatchCost F = probe.cost(oth, result.dx, result.dy);
    double nearest = kFailed;
    const double around[4][2] = {{-2, 0}, {0, -2}, {2, 0}, {0, 2}};
    for (const auto& o : around) {
        const double ndx = result.dx + o[0], ndy = result.dy + o[1];
        if (!(std::abs(ndx) <= R && std::abs(ndy) <= R)) continue;
        nearest = std::min(nearest, probe.cost(oth, ndx, ndy).cost);
    }
    const double distinct = distinctness(F.cost, nearest);
    result.cost = F.cost;
    // The same form as in global, but with looser constants: a cost of a quarter of the contrast
    // gives a factor of about 0.37.
    result.confidence =
        F.contrast > 0.0005 ? std::exp(-F.cost / std::max(0.25 * F.contrast, 0.0001)) * distinct * F.coverage : 0.0;
    result.scale = 1.0;
    return result;
}

}  // namespace orvanta::registration
