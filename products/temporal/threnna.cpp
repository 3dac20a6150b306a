#include "products/temporal/threnna.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/temporal/bilinear.hpp"
#include "products/temporal/frames.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;

// A render scale or aspect the geometry can divide by.
double usable(double v) { return std::isfinite(v) && v > 0.0 ? v : 1.0; }

// A choice: the stored value (fallback when absent or not finite) rounded
// half away from zero, kept as a double so no huge value meets an int.
double option(const Settings& settings, const char* name, double fallback) {
    const double inf = std::numeric_limits<double>::infinity();
    return std::round(value(settings, name, fallback, -inf, inf));
}

struct Steps {
    double fx;
    double fy;
};

// Phase steps per pixel; refuses a frequency whose phase over the frame is
// not finite.
Steps phaseSteps(const Image& source, double sx, double sy, double aspect, double period, double angle) {
    const double theta = angle * kPi / 180.0;
    const double fx = kTwoPi * std::cos(theta) * aspect / (period * sx);
    const double fy = kTwoPi * std::sin(theta) / (period * sy);
    if (!std::isfinite(fx) || !std::isfinite(fy) ||
        !std::isfinite(std::abs(fx) * source.width + std::abs(fy) * source.height))
        throw std::invalid_argument("Pattern frequency exceeds finite render geometry");
    return {fx, fy};
}

float unitClamp(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Weighted normal equations of the basis (1, u, v, cos, sin) with three
// targets: luminance and the red and blue differences from it. Entry (i, j)
// of the upper triangle sums (w * b_i) * b_j and right-hand side k sums
// (w * t_k) * b_i; with b_0 = 1 the first row and the first entry of each
// right-hand side are w * b_j and w * t_k, the same bits without the
// multiplications by 1.
struct NormalEquations {
    double m[15] = {};    // upper triangle, row by row
    double rhs[15] = {};  // three right-hand sides of five

    void add(double w, double u, double v, double c, double s, const double (&t)[3]) {
        const double b[4] = {u, v, c, s};
        const double wb[4] = {w * u, w * v, w * c, w * s};
        m[0] += w;
        for (int j = 0; j < 4; ++j) m[1 + j] += wb[j];
        for (int j = 0; j < 4; ++j) m[5 + j] += wb[0] * b[j];
        for (int j = 1; j < 4; ++j) m[8 + j] += wb[1] * b[j];
        for (int j = 2; j < 4; ++j) m[10 + j] += wb[2] * b[j];
        m[14] += wb[3] * b[3];
        for (int k = 0; k < 3; ++k) {
            const double wt = w * t[k];
            double* r = rhs + 5 * k;
            r[0] += wt;
            for (int j = 0; j < 4; ++j) r[1 + j] += wt * b[j];
        }
    }

    // The sinusoid's (cos, sin) coefficients of target k; false when the
    // system does not solve.
    bool solve(int k, double& c, double& s) const {
        static constexpr int kRow[5] = {0, 5, 9, 12, 14};
        double a[5][5];
        for (int i = 0; i < 5; ++i)
            for (int j = i; j < 5; ++j) a[i][j] = a[j][i] = m[kRow[i] + (j - i)];
        double x[5];
        if (!solve5(a, rhs + 5 * k, x)) return false;
        c = x[3];
        s = x[4];
        return true;
    }
};

// The three fit targets of one pixel, in double.
void targets(const kelvra::Pixel& p, double (&t)[3]) {
    const double y = static_cast<double>(luminance(p));
    t[0] = y;
    t[1] = static_cast<double>(p.r) - y;
    t[2] = static_cast<double>(p.b) - y;
}

// cos and sin of the phase fx*x + fy*y, computed once per pixel however
// many tiles visit it. At angle 0 (fy zero) the phase has the same bits down
// every column, so one row serves the frame; otherwise a ring of N rows
// follows the band of tiles (a band spans at most N rows).
class PhaseTable {
public:
    PhaseTable(const PatternGeometry& g, int width)
        : fx_(g.fx), fy_(g.fy), width_(width), columns_(g.fy == 0.0), rows_(columns_ ? 1 : g.window) {
        cos_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(width), 0.0);
        sin_.assign(cos_.size(), 0.0);
        tag_.assign(static_cast<std::size_t>(rows_), -1);
    }

    // Whether every row has the same phase (angle 0).
    bool perColumn() const { return columns_; }

    // cos and sin of row y from column x0 on (valid for x < width).
    void row(int y, int x0, const double*& c, const double*& s) {
        const int key = columns_ ? 0 : y;
        const std::size_t slot = static_cast<std::size_t>(key % rows_);
        double* rc = cos_.data() + slot * static_cast<std::size_t>(width_);
        double* rs = sin_.data() + slot * static_cast<std::size_t>(width_);
        if (tag_[slot] != key) {
            // fy * key: with fy zero this is fy * y, whatever y is.
            for (int x = 0; x < width_; ++x) {
                const double phi = fx_ * x + fy_ * key;
                rc[x] = std::cos(phi);
                rs[x] = std::sin(phi);
            }
            tag_[slot] = key;
        }
        c = rc + x0;
        s = rs + x0;
    }

private:
    double fx_;
    double fy_;
    int width_;
    bool columns_;
    int rows_;
    std::vector<double> cos_;
    std::vector<double> sin_;
    std::vector<int> tag_;
};

// Per-pixel subtraction factor of the refined model: fades the removal
// where, on a side along the pattern, the source a quarter and an eighth of
// a period away barely differs from the pixel, and on practically black
// pixels. Single precision throughout.
class Guard {
public:
    Guard(const Image& source, const PatternGeometry& g, bool used) : source_(source) {
        if (!used) return;
        const float fx = static_cast<float>(g.fx);
        const float fy = static_cast<float>(g.fy);
        const float f = std::hypot(fx, fy);
        const float len = std::min(static_cast<float>(kPi) / (2.0f * f), 32.0f);
        qx_ = len * fx / f;
        qy_ = len * fy / f;
        maxX_ = static_cast<float>(source.width - 1);
        maxY_ = static_cast<float>(source.height - 1);
        finite_ = std::all_of(source.pixels.begin(), source.pixels.end(), [](const kelvra::Pixel& p) {
            return std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b) && std::isfinite(p.a);
        });
        stride_ = static_cast<std::size_t>(source.width);
        // At angle 0 every neighbour lies on the pixel's own row.
        alongRow_ = finite_ && qy_ == 0.0f && std::isfinite(qx_);
    }

    // gain * s1 * s2 for pixel (x, y) with source p and buffer sums (sr, sg, sb, w).
    float factor(float gain, int x, int y, const kelvra::Pixel& p, float sr, float sg, float sb, float w) const {
        const float px = static_cast<float>(x);
        const float py = static_cast<float>(y);
        const float m = std::max(std::max(std::abs(p.r), std::abs(p.g)), std::abs(p.b));
        const float amp = std::max(std::max(std::abs(sr), std::abs(sg)), std::abs(sb)) / w;
        const float floor = std::max(m, 0.001f) * 0x1p-20f;
        const float scale = std::max(0.001f * amp, 0.00000001f);
        const float farMinus = difference(px, py, -qx_, -qy_, p);
        const float farPlus = difference(px, py, qx_, qy_, p);
        float s1 = 1.0f;
        // With both far neighbours present and already past the fade, the
        // near ones cannot lower min(a, b): t is 1 whatever they give. Only
        // taken on frames without non-finite values, where no difference is NaN.
        const bool saturated = finite_ && farMinus >= 0.0f && farPlus >= 0.0f &&
                               std::max(std::min(farMinus, farPlus) - floor, 0.0f) / scale >= 1.0f;
        if (!saturated) {
            const float nearMinus = difference(px, py, -qx_ * 0.5f, -qy_ * 0.5f, p);
            const float nearPlus = difference(px, py, qx_ * 0.5f, qy_ * 0.5f, p);
            const float dMinus = std::max(nearMinus, farMinus);
            const float dPlus = std::max(nearPlus, farPlus);
            const float a = dMinus >= 0.0f ? dMinus : dPlus;
            const float b = dPlus >= 0.0f ? dPlus : a;
            if (!(a < 0.0f)) {
                const float t = unitClamp(std::max(std::min(a, b) - floor, 0.0f) / scale);
                s1 = t * t * (3.0f - 2.0f * t);
            }
        }
        const float k = unitClamp(m / 0.000001f);
        const float s2 = k * k * (3.0f - 2.0f * k);
        return gain * s1 * s2;
    }

private:
    // The largest channel difference to the source at the offset position,
    // or -1 when that neighbour is missing.
    float difference(float px, float py, float ox, float oy, const kelvra::Pixel& p) const {
        const float x = std::min(std::max(px + ox, 0.0f), maxX_);
        const float y = std::min(std::max(py + oy, 0.0f), maxY_);
        if (std::abs(x - px) + std::abs(y - py) < 0.000000001f && std::abs(ox) + std::abs(oy) > 0.000000001f)
            return -1.0f;
        const kelvra::Pixel s = alongRow_ ? rowSample(x, static_cast<int>(y)) : bilinear(source_, x, y, true);
        if (s.a <= 0.00000001f) return -1.0f;
        return std::max(std::max(std::abs(s.r - p.r), std::abs(s.g - p.g)), std::abs(s.b - p.b));
    }

    // bilinear(source, x, y, true) at a whole row y, x within the frame: its
    // two taps of row y + 1 have weight 0 and add zeros, which can change only
    // the sign of a zero sum; on a frame without non-finite values that
    // survives neither the alpha test nor the absolute differences.
    kelvra::Pixel rowSample(float x, int y) const {
        const double xd = x;
        const int x0 = static_cast<int>(xd);
        const float tx = static_cast<float>(xd - x0);
        const float wx0 = 1.0f - tx;
        const kelvra::Pixel* row = source_.pixels.data() + static_cast<std::size_t>(y) * stride_;
        const kelvra::Pixel& p0 = row[x0];
        const kelvra::Pixel& p1 = row[std::min(x0 + 1, source_.width - 1)];
        const float w0 = 1.0f * wx0 * std::clamp(p0.a, 0.0f, 1.0f);
        const float w1 = 1.0f * tx * std::clamp(p1.a, 0.0f, 1.0f);
        const float r = 0.0f + w0 * p0.r + w1 * p1.r;
        const float g = 0.0f + w0 * p0.g + w1 * p1.g;
        const float b = 0.0f + w0 * p0.b + w1 * p1.b;
        const float a = 0.0f + w0 + w1;
        if (a > 1e-8f) return {r / a, g / a, b / a, a};
        return {r, g, b, a};
    }

    const Image& source_;
    std::size_t stride_ = 0;
    bool alongRow_ = false;
    float qx_ = 0.0f;
    float qy_ = 0.0f;
    float maxX_ = 0.0f;
    float maxY_ = 0.0f;
    bool finite_ = false;
};

}  // namespace

PatternGeometry patternGeometry(const Request& request, const Settings& settings, double period, double angle) {
    const Image& source = *request.source;
    const double sx = usable(request.renderScaleX);
    const double sy = usable(request.renderScaleY);
    const double aspect = usable(request.pixelAspect);
    const Steps f = phaseSteps(source, sx, sy, aspect, period, angle);

    PatternGeometry g;
    g.fx = f.fx;
    g.fy = f.fy;
    const double n = value(settings, "threnna_window", 6.0, 3.0, 12.0) * period * std::sqrt(sx * sy);
    g.window = n >= 256.0 ? 256 : n <= 16.0 ? 16 : static_cast<int>(std::ceil(n));
    g.half = g.window / 2;
    g.halfUp = (g.window + 1) / 2;
    g.hop = std::max(g.half, 8);
    if (std::abs(f.fx) > kPi || std::abs(f.fy) > kPi) {
        const double ax = std::remainder(f.fx, kTwoPi);
        const double ay = std::remainder(f.fy, kTwoPi);
        g.lost = std::hypot(ax, ay) * g.window < kTwoPi;
    }
    return g;
}

Image threnna(const Request& request, const Settings& settings, const Selection* selection) {
    const Image& source = *request.source;
    requirePixels(source);
    const double period = value(settings, "threnna_period", 12.0, 2.0, 256.0);
    const double angle = value(settings, "threnna_angle", 0.0, -180.0, 180.0);
    const PatternGeometry g = patternGeometry(request, settings, period, angle);

    const double amount = value(settings, "threnna_amount", 0.8, 0.0, 1.0);
    const double luma = value(settings, "threnna_luma", 0.25, 0.0, 1.0);
    const double chroma = value(settings, "threnna_chroma", 1.0, 0.0, 1.0);
    if (amount == 0.0 || (luma == 0.0 && chroma == 0.0) || g.lost) return source;

    const int width = source.width;
    const int height = source.height;
    const std::size_t stride = static_cast<std::size_t>(width);

    // Selection weights, once per pixel rather than once per tile visit.
    std::vector<float> weights;
    if (selection != nullptr) {
        weights.resize(stride * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) weights[static_cast<std::size_t>(y) * stride + x] = selection->at(x, y);
    } else {
        weights = selectionWeights(request, settings);
    }

    // Basis coordinate and window weight by offset from the tile centre,
    // the same for every tile.
    const int n = g.window;
    std::vector<double> coord(static_cast<std::size_t>(n));
    std::vector<double> window(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double u = 2.0 * (k - g.half) / n;
        coord[static_cast<std::size_t>(k)] = u;
        window[static_cast<std::size_t>(k)] = 0.5 * std::cos(kPi * u) + 0.5;
    }

    PhaseTable phase(g, width);
    std::vector<double> columnPattern(3 * static_cast<std::size_t>(n));
    Image sums(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});

    for (int cy = 0; cy < height + g.hop; cy += g.hop) {
        for (int cx = 0; cx < width + g.hop; cx += g.hop) {
            poll(request.cancel);
            const int x0 = std::max(cx - g.half, 0);
            const int x1 = std::min(cx + g.halfUp, width);
            const int y0 = std::max(cy - g.half, 0);
            const int y1 = std::min(cy + g.halfUp, height);
            if (x0 >= x1 || y0 >= y1) continue;
            const double* u = coord.data() + (x0 - cx + g.half);
            const double* wx = window.data() + (x0 - cx + g.half);

            NormalEquations eq;
            long counted = 0;
            for (int y = y0; y < y1; ++y) {
                poll(request.cancel);
                const std::size_t k = static_cast<std::size_t>(y - cy + g.half);
                const double v = coord[k];
                const double wy = window[k];
                const kelvra::Pixel* row = source.pixels.data() + static_cast<std::size_t>(y) * stride + x0;
                const float* sel = weights.data() + static_cast<std::size_t>(y) * stride + x0;
                const double* pc;
                const double* ps;
                phase.row(y, x0, pc, ps);
                for (int i = 0; i < x1 - x0; ++i) {
                    const kelvra::Pixel& p = row[i];
                    const double w = static_cast<double>(unitClamp(p.a)) * (static_cast<double>(sel[i]) * (wx[i] * wy));
                    if (!(w >= 0.000001)) continue;
                    ++counted;
                    double t[3];
                    targets(p, t);
                    eq.add(w, u[i], v, pc[i], ps[i], t);
                }
            }
            if (counted < 20) continue;
            double yc, ys, rc, rs, bc, bs;
            if (!eq.solve(0, yc, ys) || !eq.solve(1, rc, rs) || !eq.solve(2, bc, bs)) continue;

            // The pattern removed at a pixel; at angle 0 it depends on the
            // column alone, so it is worked out once per tile column.
            const auto pattern = [&](double c, double s, double& pR, double& pG, double& pB) {
                const double pY = (yc * c + ys * s) * luma;
                pR = (rc * c + rs * s) * chroma + pY;
                pB = (bc * c + bs * s) * chroma + pY;
                pG = (pY - 0.262700212 * pR - 0.059301716 * pB) / 0.677998072;
            };
            const int span = x1 - x0;
            if (phase.perColumn()) {
                const double* pc;
                const double* ps;
                phase.row(y0, x0, pc, ps);
                for (int i = 0; i < span; ++i) {
                    double* q = columnPattern.data() + 3 * static_cast<std::size_t>(i);
                    pattern(pc[i], ps[i], q[0], q[1], q[2]);
                }
            }
            for (int y = y0; y < y1; ++y) {
                poll(request.cancel);
                const double wy = window[static_cast<std::size_t>(y - cy + g.half)];
                kelvra::Pixel* out = sums.pixels.data() + static_cast<std::size_t>(y) * stride + x0;
                const double* pc;
                const double* ps;
                phase.row(y, x0, pc, ps);
                for (int i = 0; i < span; ++i) {
                    double pR, pG, pB;
                    if (phase.perColumn()) {
                        const double* q = columnPattern.data() + 3 * static_cast<std::size_t>(i);
                        pR = q[0];
                        pG = q[1];
                        pB = q[2];
                    } else {
                        pattern(pc[i], ps[i], pR, pG, pB);
                    }
                    const double ww = wx[i] * wy;
                    out[i].r += static_cast<float>(pR * ww);
                    out[i].g += static_cast<float>(pG * ww);
                    out[i].b += static_cast<float>(pB * ww);
                    out[i].a += static_cast<float>(ww);
                }
            }
        }
    }

    const bool guarded = model(settings) == Model::Refined02;
    const float gain = static_cast<float>(amount);
    if (guarded) bilinearReady(source);
    const Guard guard(source, g, guarded);
    Image result = source;
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const std::size_t base = static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const kelvra::Pixel& s = sums.pixels[base + x];
            if (static_cast<double>(s.a) <= 0.000001) continue;
            const kelvra::Pixel& p = source.pixels[base + x];
            const float k = guarded ? guard.factor(gain, x, y, p, s.r, s.g, s.b, s.a) : gain;
            kelvra::Pixel& o = result.pixels[base + x];
            o.r = p.r - k * s.r / s.a;
            o.g = p.g - k * s.g / s.a;
            o.b = p.b - k * s.b / s.a;
        }
    }
    return result;
}

double frequencyScore(const Request& request, const Settings& settings, double period, double angle) {
    const Image& source = *request.source;
    requirePixels(source);
    const Selection selection(request, settings, true);
    const int width = source.width;
    const int height = source.height;
    const int step =
        toInt(std::floor(std::sqrt(static_cast<double>(width) * height / 4096.0)), 1, std::numeric_limits<int>::max());
    const Steps f = phaseSteps(source, request.renderScaleX, request.renderScaleY, request.pixelAspect, period, angle);
    if (patternGeometry(request, settings, period, angle).lost) return 0.0;

    NormalEquations eq;
    double energy = 0.0;
    double total = 0.0;
    for (int y0 = 0; y0 < height; y0 += step) {
        poll(request.cancel);
        const int spanY = std::min(step, height - y0);
        for (int x0 = 0; x0 < width; x0 += step) {
            const int spanX = std::min(step, width - x0);
            const int x =
                x0 + std::min(static_cast<int>(std::floor(random01(37283, x0, y0, 0) * static_cast<float>(spanX))),
                              spanX - 1);
            const int y =
                y0 + std::min(static_cast<int>(std::floor(random01(13511, x0, y0, 0) * static_cast<float>(spanY))),
                              spanY - 1);
            const kelvra::Pixel& p = source.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x];
            const float wf = unitClamp(p.a) * selection.at(x, y);
            if (!(static_cast<double>(wf) >= 0.000001)) continue;
            const double w = static_cast<double>(wf);
            const double phi = f.fx * x + f.fy * y;
            double t[3];
            targets(p, t);
            eq.add(w, static_cast<double>(x) / width - 0.5, static_cast<double>(y) / height - 0.5, std::cos(phi),
                   std::sin(phi), t);
            energy += w * ((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2]);
            total += w;
        }
    }
    if (total < 20.0) return 0.0;

    const double luma = value(settings, "threnna_luma", 0.25, 0.0, 1.0);
    const double chroma = value(settings, "threnna_chroma", 1.0, 0.0, 1.0);
    double strength = 0.0;
    double c, s;
    if (eq.solve(0, c, s)) strength += luma * (c * c + s * s);
    if (eq.solve(1, c, s)) strength += chroma * (c * c + s * s);
    if (eq.solve(2, c, s)) strength += chroma * (c * c + s * s);
    return std::min(strength / std::max(energy / total, 0.000001), 1.0);
}

MeasuredFrequency measuredFrequency(const Settings& settings, const std::function<double(double, double)>& score) {
    MeasuredFrequency m;
    m.period = value(settings, "threnna_period", 12.0, 2.0, 256.0);
    m.angle = value(settings, "threnna_angle", 0.0, -180.0, 180.0);
    m.score = score(m.period, m.angle);
    if (option(settings, "threnna_measure", 0.0) != 1.0) return m;

    const double range = value(settings, "threnna_search", 0.15, 0.0, 0.4);
    const double spread = value(settings, "threnna_angle_search", 5.0, 0.0, 20.0);
    // A candidate wins only with a strictly higher score: ties keep the
    // earlier choice.
    const auto offer = [&](double period, double angle) {
        const double s = score(period, angle);
        if (s > m.score) {
            m.score = s;
            return true;
        }
        return false;
    };
    const auto limitPeriod = [](double p) { return p < 2.0 ? 2.0 : std::min(p, 256.0); };

    const double p0 = m.period;
    const double a0 = m.angle;
    double p1 = p0;
    for (int k = -10; k <= 10; ++k) {
        const double p = limitPeriod((k * range / 10.0 + 1.0) * p0);
        if (offer(p, a0)) p1 = p;
    }
    double a1 = a0;
    for (int k = -5; k <= 5; ++k) {
        const double a = std::min(std::max(k * spread / 5.0 + a0, -180.0), 180.0);
        if (offer(p1, a)) a1 = a;
    }
    double p2 = p1;
    for (int k = -5; k <= 5; ++k) {
        const double p = limitPeriod((k * range / 50.0 + 1.0) * p1);
        if (offer(p, a1)) p2 = p;
    }
    m.period = p2;
    m.angle = a1;
    return m;
}

Image thrennaRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const Selection selection(request, settings, true);
    Settings pass = settings;
    const MeasuredFrequency chosen = measuredFrequency(
        settings, [&](double period, double angle) { return frequencyScore(request, settings, period, angle); });
    pass.values["threnna_angle"] = chosen.angle;

    // Each pass removes one harmonic from what the earlier ones left, reading
    // the previous result and writing a new image.
    Image result = source;
    const int harmonics = toInt(value(settings, "threnna_harmonics", 1.0, 1.0, 3.0), 1, 3);
    for (int h = 1; h <= harmonics; ++h) {
        const double period = chosen.period / h;
        if (period < 2.0) break;
        pass.values["threnna_period"] = period;
        Request d;
        d.source = &result;
        d.mask = request.mask;
        d.protection = request.protection;
        d.time = 0.0;
        d.frameRate = 24.0;
        d.renderScaleX = request.renderScaleX;
        d.renderScaleY = request.renderScaleY;
        d.pixelAspect = request.pixelAspect;
        d.cancel = request.cancel;
        d.backend = 0;
        d.status = nullptr;
        d.reserved = 0;
        Image next = threnna(d, pass, &selection);
        result = std::move(next);
    }

    const double view = option(settings, "threnna_diagnostic", 0.0);
    if (view == 0.0) return result;
    const float strength = static_cast<float>(std::sqrt(chosen.score));
    const std::size_t stride = static_cast<std::size_t>(source.width);
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < source.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * stride + x;
            const kelvra::Pixel& p = source.pixels[i];
            kelvra::Pixel& o = result.pixels[i];
            float v = strength;
            if (view != 1.0) v = unitClamp(4.0f * ((std::abs(p.r - o.r) + std::abs(p.g - o.g)) + std::abs(p.b - o.b)));
            o = kelvra::Pixel{v, v, v, p.a};
        }
    }
    return result;
}

}  // namespace orvanta::temporal
