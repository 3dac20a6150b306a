/*
 * Reduces frames to robust brightness and colour figures and compares frames through them. The
 * statistics step over a sparse grid, keep log2 luminance and channel offsets for pixels with
 * enough alpha, and take medians. Those medians must be computed first, because the scene
 * difference subtracts each frame's own median so that a uniform exposure change cancels. Row
 * medians, a small patch cost and a five-unknown linear solver complete the set. Nothing is kept
 * between calls, and the loops over whole frames poll cancel once per row visited.
 */
#include "products/temporal/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "orvanta/toolkit.hpp"
#include "products/temporal/frames.hpp"

namespace orvanta::temporal {
namespace {

// Stands for "could not be compared". With finite pixels a measured scene difference stays at or
// below 4 + 0.35 * 4 = 5.4, so the two cannot be confused.
constexpr double kUnusable = 1e6;

}  // namespace

// Spacing that puts roughly `samples` points on the frame: 1920 x 1080 with 4096 gives
// sqrt(506.25) = 22.5, cut to 22, hence 88 x 50 points. Small frames give 0 before the lower bound
// of 1, without which the grid loops would not advance.
int gridStep(int w, int h, double samples) {
    const double s = std::trunc(std::sqrt(static_cast<double>(w) * static_cast<double>(h) / samples));
    return toInt(s, 1, std::numeric_limits<int>::max());
}

// Tests the pixel centre, edges included. With w = 4 and a window of width 0.5 centred at 0.5, the
// centres 0.375 and 0.625 pass, so columns 1 and 2 are inside.
bool insideColumns(int x, int w, const Area& area) {
    return std::abs((x + 0.5) / w - area.centerX) <= area.width / 2.0;
}

bool insideRows(int y, int h, const Area& area) {
    return std::abs((y + 0.5) / h - area.centerY) <= area.height / 2.0;
}

// The floor keeps black and negative channels finite, at about -19.9. A NaN still passes through
// std::max here, which is why the median needs an ordering that copes with it.
double logChannel(float c) { return std::log2(std::max(static_cast<double>(c), 1e-6)); }

namespace {

// NaN after every number: a strict weak order even for non-finite samples.
bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace

// The caller keeps (x, y) inside the image: the unaligned path indexes the pixels directly,
// without a bounds check.
kelvra::Pixel neighbourPixel(const RefFrame& frame, int x, int y) {
    const Image& image = *frame.image;
    if (frame.aligned) return sample(image, x + frame.dx, y + frame.dy, false);
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)];
}

namespace {

const kelvra::Pixel& pixelAt(const Image& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                        static_cast<std::size_t>(x)];
}

// Channels are stored relative to the pixel's own luminance, so they describe tint and not
// exposure: doubling r, g and b adds 1 to light and leaves the other three unchanged, as long as
// no floor is reached.
struct Samples {
    std::vector<double> light, red, green, blue;

    void add(const kelvra::Pixel& p) {
        const double l = logLuminance(luminance(p));
        light.push_back(l);
        red.push_back(logChannel(p.r) - l);
        green.push_back(logChannel(p.g) - l);
        blue.push_back(logChannel(p.b) - l);
    }

    // Each median is taken independently, so the four figures need not come from one pixel. The
    // calls also reorder the vectors, after which equal indices no longer belong together.
    Stats result() {
        if (light.size() < 4) return Stats{};
        return Stats{median(light), median(red), median(green), median(blue), true};
    }
};

// `read(x, y)` gives the pixel measured at grid point (x, y) of a w x h frame.
template <class Read>
Stats gridStats(int w, int h, const Area& area, const Request& request, Read&& read) {
    Samples samples;
    if (w <= 0 || h <= 0) return Stats{};
    // The step follows from the whole frame, not the window: an area a quarter as wide and high
    // yields about 256 samples instead of 4096.
    const int s = gridStep(w, h, 4096.0);
    for (int y = 0; y < h; y += s) {
        poll(request.cancel);
        if (!insideRows(y, h, area)) continue;
        for (int x = 0; x < w; x += s) {
            if (!insideColumns(x, w, area)) continue;
            const kelvra::Pixel p = read(x, y);
            if (p.a < 0.05f) continue;
            samples.add(p);
        }
    }
    return samples.result();
}

template <class Read>
double difference(const Image& current, const Stats& currentStats, const Stats& neighbourStats,
                  const Request& request, bool withColour, Read&& read) {
    // Invalid medians are 0, and subtracting them would compare raw exposure.
    if (!currentStats.valid || !neighbourStats.valid) return kUnusable;
    const int w = current.width;
    const int h = current.height;
    if (w <= 0 || h <= 0) return kUnusable;
    const int s = gridStep(w, h, 1024.0);
    double sum = 0.0;
    long count = 0;
    for (int y = 0; y < h; y += s) {
        poll(request.cancel);
        for (int x = 0; x < w; x += s) {
            const kelvra::Pixel& p = pixelAt(current, x, y);
            const kelvra::Pixel q = read(x, y);
            // Negated comparisons also skip a NaN alpha.
            if (!(p.a >= 0.05f) || !(q.a >= 0.05f)) continue;
            const double d = std::abs((logLuminance(luminance(p)) - currentStats.logLuminance) -
                                      (logLuminance(luminance(q)) - neighbourStats.logLuminance));
            // The cap stops a few points, such as black against white at about 20, from dominating
            // the mean.
            sum += std::min(d, 4.0);
            ++count;
        }
    }
    if (count == 0) return kUnusable;
    double result = sum / static_cast<double>(count);
    // Colour drift comes from the medians, not the grid points. Channel drifts of 0.3, 0 and 0.3
    // average 0.2 and add 0.07.
    if (withColour) {
        const double drift = (std::abs(currentStats.logRed - neighbourStats.logRed) +
                              std::abs(currentStats.logGreen - neighbourStats.logGreen)) +
                             std::abs(currentStats.logBlue - neighbourStats.logBlue);
        result += 0.35 * std::min(drift / 3.0, 4.0);
    }
    return result;
}

}  // namespace

float luminance(const kelvra::Pixel& p) {
    return (p.r * 0.2627002f + p.g * 0.67799807f) + p.b * 0.059301715f;
}

// 1e-6f is slightly below 1e-6 as a double, so the second maximum lifts it to exactly the floor
// used for channels. A black pixel thus gets channel offsets of exactly 0.
double logLuminance(float l) {
    return std::log2(std::max(static_cast<double>(std::max(l, 1e-6f)), 1e-6));
}

// Reorders the caller's samples. An even count averages the two middle values: for {4, 1, 3, 2}
// the upper is 3 and the lower 2, giving 2.5.
double median(std::vector<double>& samples) {
    const std::size_t n = samples.size();
    if (n == 0) return 0.0;
    const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(samples.begin(), mid, samples.end(), before);
    if (n % 2 == 1) return *mid;
    // The lower middle is the largest of the elements before the upper one.
    const double lower = *std::max_element(samples.begin(), mid, before);
    return (lower + *mid) / 2.0;
}

Stats stats(const Image& image, const Area& area, const Request& request) {
    requirePixels(image);
    return gridStats(image.width, image.height, area, request, [&](int x, int y) { return pixelAt(image, x, y); });
}

Stats stats(const RefFrame& frame, const Area& area, const Request& request) {
    requirePixels(*frame.image);
    return gridStats(frame.image->width, frame.image->height, area, request,
                     [&](int x, int y) { return neighbourPixel(frame, x, y); });
}

double sceneDifference(const Image& current, const RefFrame& neighbour, const Stats& currentStats,
                       const Stats& neighbourStats, const Request& request, bool withColour) {
    // Must precede the reads: the grid is laid out on the current frame, and its coordinates index
    // the neighbour as well.
    if (current.width != neighbour.image->width || current.height != neighbour.image->height) return kUnusable;
    requirePixels(current);
    requirePixels(*neighbour.image);
    return difference(current, currentStats, neighbourStats, request, withColour,
                      [&](int x, int y) { return neighbourPixel(neighbour, x, y); });
}

// Every caller of the unregistered form weighs colour drift too, so it is
// always added here whatever the flag says.
double sceneDifference(const Image& current, const Image& neighbour, const Stats& currentStats,
                       const Stats& neighbourStats, const Request& request, bool /*withColour*/) {
    if (current.width != neighbour.width || current.height != neighbour.height) return kUnusable;
    requirePixels(current);
    requirePixels(neighbour);
    return difference(current, currentStats, neighbourStats, request, true,
                      [&](int x, int y) { return pixelAt(neighbour, x, y); });
}

// Gives one median per row for the full height. The area limits only the columns here; its
// vertical extent matters solely for the fallback value.
std::vector<double> rowLights(const Image& image, const Area& area, const Request& request) {
    requirePixels(image);
    const int w = image.width;
    const int h = image.height;
    if (h <= 0) return {};
    std::vector<double> rows(static_cast<std::size_t>(h), 0.0);
    // A separate flag is needed because 0 is a genuine result, the log2 of luminance 1.
    std::vector<bool> measured(static_cast<std::size_t>(h), false);
    const int sx = std::max(w / 256, 1);
    std::vector<double> samples;
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        samples.clear();
        for (int x = 0; x < w; x += sx) {
            if (!insideColumns(x, w, area)) continue;
            const kelvra::Pixel& p = pixelAt(image, x, y);
            if (!(p.a > 0.05f)) continue;
            samples.push_back(logLuminance(luminance(p)));
        }
        if (samples.size() >= 4) {
            rows[static_cast<std::size_t>(y)] = median(samples);
            measured[static_cast<std::size_t>(y)] = true;
        }
    }
    // Invalid statistics carry 0, which is the fallback then.
    const Stats all = stats(image, area, request);
    for (std::size_t y = 0; y < rows.size(); ++y)
        if (!measured[y]) rows[y] = all.logLuminance;
    return rows;
}

// Mean squared log1p luminance difference over 3 x 3 taps two pixels apart. Unlike the scene
// difference, it does not remove exposure.
double matchMetric(const Image& a, const Image& b, int x, int y, int dx, int dy) {
    requirePixels(a);
    requirePixels(b);
    // 64-bit positions: no tap offset can overflow.
    const auto inside = [](const Image& image, long long cx, long long cy) {
        return cx >= 0 && cx < image.width && cy >= 0 && cy < image.height;
    };
    double sum = 0.0;
    int used = 0;
    for (int j = -2; j <= 2; j += 2) {
        for (int i = -2; i <= 2; i += 2) {
            const long long ax = static_cast<long long>(x) + i;
            const long long ay = static_cast<long long>(y) + j;
            const long long bx = ax + dx;
            const long long by = ay + dy;
            if (!inside(a, ax, ay) || !inside(b, bx, by)) continue;
            const float va = std::log1p(std::max(luminance(pixelAt(a, static_cast<int>(ax), static_cast<int>(ay))), 0.0f));
            const float vb = std::log1p(std::max(luminance(pixelAt(b, static_cast<int>(bx), static_cast<int>(by))), 0.0f));
            const double d = static_cast<double>(va) - static_cast<double>(vb);
            sum += d * d;
            ++used;
        }
    }
    // Six of nine taps must lie in both images. With no displacement, a point on the left edge
    // still has 6, while a corner has 4 and is unusable.
    if (used < 6) return kUnusable;
    return sum / used;
}

// Gauss-Jordan elimination with row pivoting on a copy of A and b. On false, x is left untouched.
bool solve5(const double A[5][5], const double b[5], double x[5]) {
    double m[5][6];
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) m[r][c] = A[r][c];
        m[r][5] = b[r];
    }
    const double trace = A[0][0] + A[1][1] + A[2][2] + A[3][3] + A[4][4];
    // The small diagonal term scales with the trace but is at least 1e-9, above the 1e-10 pivot
    // limit. An all-zero A with a zero b therefore still succeeds and returns zeros.
    const double ridge = std::isfinite(trace) ? std::max(trace, 1.0) * 1e-9 : 1e-9;
    for (int i = 0; i < 5; ++i) m[i][i] += ridge;

    for (int j = 0; j < 5; ++j) {
        int pivotRow = j;
        double best = std::abs(m[j][j]);
        for (int r = j + 1; r < 5; ++r) {
            if (std::abs(m[r][j]) > best) {
                best = std::abs(m[r][j]);
                pivotRow = r;
            }
        }
        // Written so that a NaN pivot fails too.
        if (!(best >= 1e-10)) return false;
        if (pivotRow != j)
            for (int c = j; c < 6; ++c) std::swap(m[j][c], m[pivotRow][c]);
        // Copied first, since the loop overwrites m[j][j] on its first pass.
        const double pivot = m[j][j];
        for (int c = j; c < 6; ++c) m[j][c] /= pivot;
        // Clearing the rows above as well as below leaves the identity, so the last column is the
        // solution without back substitution.
        for (int r = 0; r < 5; ++r) {
            if (r == j) continue;
            const double factor = m[r][j];
            for (int c = j; c < 6; ++c) m[r][c] -= factor * m[j][c];
        }
    }
    for (int i = 0; i < 5; ++i) x[i] = m[i][5];
    return true;
}

}  // namespace orvanta::temporal
