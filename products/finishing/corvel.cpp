/*
 * Adds grain to an image in two independent ways, each returning a new image with the source's
 * alpha. corvelOrvanta01 averages lattice noise over subsamples of each pixel, with LatticeRows
 * caching the corner values row by row. corvelRefined02 first scatters soft clouds over a separate
 * image, measures their mean and variance, and only then applies them, so it needs two passes over
 * the pixels. In both, grainResponse sets the strength from a pixel's brightness and grainExposure
 * applies the resulting gain. A strength of 0 leaves early with a copy of the source.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

// The first three are values of corvel_time; kFullSourcePixels belongs to corvel_scale. Settings
// are rounded to an integer before they are compared with these.
constexpr int kNewPattern = 0;
constexpr int kHeldPattern = 1;
constexpr int kMappedClock = 2;
constexpr int kFullSourcePixels = 1;

struct Profile {
    // Multiplies the base grain radius.
    double size;
    // Amplitude of the coarse second layer, before corvel_clumping scales it and the 0.7 cap
    // applies.
    double clustering;
};
// "Neutral density", "Fine clean", "Coarse organic", "Soft monochrome".
constexpr Profile kProfiles[4] = {{1.0, 0.16}, {0.72, 0.06}, {1.65, 0.34}, {1.2, 0.22}};
// Index into kProfiles, so it must follow any reordering of the table. It also forces the colour
// share to 0.
constexpr int kSoftMonochrome = 3;

// The source when strength is 0: one poll, then an unchanged copy.
Image unchanged(const Request& request) {
    poll(request.cancel);
    return *request.source;
}

// The pattern's frame number in Orvanta 0.1: "Mapped source clock" acts as
// "New pattern each frame".
int frameOrvanta01(const Request& request, const Settings& settings) {
    // A constant frame number gives the same noise at every time, which is what holds the pattern
    // still.
    if (rounded(settings, "corvel_time", kNewPattern) == kHeldPattern) return 0;
    // The remainder keeps a huge time within int range by wrapping: 2147483647 becomes frame 0. It
    // keeps the sign, so time -0.5 floors to frame -1.
    return clampToInt(std::trunc(std::fmod(std::floor(request.time), 2147483647.0)), 0);
}

// Refined 0.2 maps the source clock; a mapped time that overflows has no
// frame.
int frameRefined02(const Request& request, const Settings& settings) {
    const int mode = rounded(settings, "corvel_time", kNewPattern);
    if (mode == kHeldPattern) return 0;
    double t = request.time;
    if (mode == kMappedClock) {
        // Time 10 at rate 0.5 with offset 3 reads frame 8. The finite check covers this mode
        // alone, since only here can the arithmetic overflow.
        t = t * value(settings, "corvel_source_rate", 1.0) + value(settings, "corvel_source_offset", 0.0);
        if (!std::isfinite(t)) throw std::runtime_error("Unsupported emulsion frame time");
    }
    // The modulus differs from the one in frameOrvanta01: time 2147483000 gives frame 0 here and
    // 2147483000 there. Sharing one function would change the pattern at such times.
    return clampToInt(std::trunc(std::fmod(std::floor(t), 2147483000.0)), 0);
}

std::size_t pixelIndex(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// The lattice axes of every pixel's subsamples along one image axis:
// entry p * n + i for subsample i of pixel p, at (p + (i + 0.5) / n) / divisor.
std::vector<GrainAxis> subsampleAxes(int count, int n, double divisor) {
    // With n = 2 and divisor 0.5, pixel 3 fills entries 6 and 7 with the positions 3.25 / 0.5 =
    // 6.5 and 3.75 / 0.5 = 7.5.
    std::vector<GrainAxis> axes(static_cast<std::size_t>(count) * static_cast<std::size_t>(n));
    for (int p = 0; p < count; ++p)
        for (int i = 0; i < n; ++i)
            axes[static_cast<std::size_t>(p) * static_cast<std::size_t>(n) + static_cast<std::size_t>(i)] =
                grainAxis((static_cast<double>(p) + (static_cast<double>(i) + 0.5) / n) / divisor);
    return axes;
}

// The four fields' corner values along the lattice rows that the current
// pixel row reads, each built once: neighbouring pixels share corners (about
// 2 pixels a lattice point at 1080 rows, 9 at 2160). Rows are kept in slots
// by index, enough slots for every lattice row one pixel row needs.
class LatticeRows {
public:
    // Sizes the cache from the axes the renderer will use; both must be non-empty, and rows must
    // hold n entries for each pixel row.
    LatticeRows(const std::vector<GrainAxis>& columns, const std::vector<GrainAxis>& rows, int n) {
        // Lattice positions are non-negative and below 4 x 2^24 here (the
        // divisor is at least 0.25, or NaN, which puts every subsample in
        // cell 0), so cell + 1 never wraps.
        std::int64_t lo = columns.front().cell;
        std::int64_t hi = lo;
        for (const GrainAxis& a : columns) {
            lo = std::min<std::int64_t>(lo, a.cell);
            hi = std::max<std::int64_t>(hi, a.cell);
        }
        first_ = static_cast<std::int32_t>(lo);
        // One extra for the inclusive range and one for the right-hand corner at cell + 1: cells 3
        // to 7 need the 6 columns 3 to 8.
        width_ = static_cast<std::size_t>(hi - lo + 2);
        std::int64_t span = 2;
        for (std::size_t y = 0; y < rows.size(); y += static_cast<std::size_t>(n)) {
            std::int64_t rlo = rows[y].cell;
            std::int64_t rhi = rlo;
            for (int j = 0; j < n; ++j) {
                rlo = std::min<std::int64_t>(rlo, rows[y + static_cast<std::size_t>(j)].cell);
                rhi = std::max<std::int64_t>(rhi, rows[y + static_cast<std::size_t>(j)].cell);
            }
            // Counts the lattice rows one pixel row touches, upper corners included: subsamples in
            // cells 4 to 6 read rows 4 to 7, a span of 4.
            span = std::max(span, rhi - rlo + 2);
        }
        // A power of two lets row() pick a slot with a mask. With at least span slots, the
        // consecutive rows of one pixel row fall into different slots, so none evicts another
        // while its pointer is in use.
        std::size_t slots = 1;
        while (static_cast<std::int64_t>(slots) < span) slots *= 2;
        slots_.resize(slots);
    }

    // Where lattice column `cell` starts within a row.
    std::size_t offset(std::int32_t cell) const {
        // Each lattice point holds four floats, one for each field, so the right-hand neighbour
        // starts 4 further on.
        return static_cast<std::size_t>(static_cast<std::int64_t>(cell) - first_) * 4;
    }

    // Returns one lattice row's corner values, building them on a miss. The pointer holds until
    // another index claims the same slot. Seeds and frame are not part of the key, so one instance
    // must serve a single set of them.
    const float* row(std::int32_t index, const std::uint32_t* seeds, int frame) {
        // With 4 slots, rows 8 and 12 both map to slot 0 and the later request replaces the
        // earlier.
        Slot& slot = slots_[static_cast<std::uint32_t>(index) & (slots_.size() - 1)];
        // The filled flag matters for row 0, whose index equals the default of a slot that was
        // never built.
        if (!slot.filled || slot.index != index) {
            slot.corners.resize(width_ * 4);
            for (std::size_t k = 0; k < width_; ++k) {
                const std::int32_t cell = static_cast<std::int32_t>(first_ + static_cast<std::int64_t>(k));
                grainCorners(seeds, 4, cell, index, frame, &slot.corners[k * 4]);
            }
            slot.index = index;
            slot.filled = true;
        }
        return slot.corners.data();
    }

private:
    struct Slot {
        std::int32_t index = 0;
        bool filled = false;
        std::vector<float> corners;
    };
    std::int32_t first_ = 0;
    std::size_t width_ = 0;
    std::vector<Slot> slots_;
};

// One channel of Refined 0.2: its noise shaped by the channel's brightness,
// under the mean-preserving exposure law (mean gain 1 for normal noise of
// variance `variance`).
inline float refinedChannel(float channel, float response, float noise, float norm, float variance) {
    // The ratio d weakens grain near black, from about 0.17 at 0 towards 1, while e eases it off
    // again as the channel brightens.
    const float positive = std::max(channel, 0.0f);
    const float d = std::sqrt((positive + 0.005f) / (positive + 0.18f));
    const float e = std::sqrt(1.0f + 0.6f * positive);
    const float a = response * d / e;
    // For normal x of variance v, 2^(a x) averages 2^(a^2 v ln 2 / 2), and 0.3465736 is ln 2 / 2.
    // Subtracting that exponent brings the mean gain back to 1. The variance must therefore be
    // that of noise / norm, not of noise.
    return grainExposure(channel, std::exp2(a * (noise / norm) - (0.3465736f * a) * a * variance));
}

}  // namespace

// Blends smoothly from shadow at a luma of 0.02 or less to highlight at 1 or more, then scales by
// factor. With shadow 1.25 and highlight 0.45, luma 0.51 gives t = 0.5 and a response of 0.85 x
// factor.
float grainResponse(const kelvra::Pixel& pixel, float shadow, float highlight, float factor) {
    const float luma = 0.2627002f * pixel.r + 0.67799807f * pixel.g + 0.059301715f * pixel.b;
    const float t = std::clamp((std::max(luma, 0.0f) - 0.02f) / 0.98f, 0.0f, 1.0f);
    return ((3.0f - 2.0f * t) * (t * t) * (highlight - shadow) + shadow) * factor;
}

// Scales the non-negative part about an offset of 0.005, so black can still gain grain: gain 2
// turns 0.1 into 0.205 and 0 into 0.005. A loss stops at 0, and a negative part is carried through
// unscaled.
float grainExposure(float channel, float gain) {
    return std::min(channel, 0.0f) + std::max(gain * (std::max(channel, 0.0f) + 0.005f) - 0.005f, 0.0f);
}

Image corvelOrvanta01(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const double size = value(settings, "corvel_size", 1.5);
    const double strength = value(settings, "corvel_strength", 0.22);
    if (strength == 0.0) return unchanged(request);
    Image out = source;

    // Unless full source pixels are chosen, size counts pixels of a 1080-row frame: 1.5 becomes 3
    // pixels at 2160 rows.
    const double unit = rounded(settings, "corvel_scale", 0) == kFullSourcePixels
                            ? request.renderScaleX
                            : static_cast<double>(source.height) / 1080.0;
    const double cs = size * unit;
    // Grain finer than a pixel is averaged over n x n subsamples: a cell size of 0.4 takes
    // ceil(2.5) = 3 along each axis. At 0.25 or below it is 4, which also avoids dividing by zero.
    const double subsamples = cs > 0.25 ? std::ceil(1.0 / cs) : 4.0;
    const int n = clampToInt(std::clamp(subsamples, 1.0, 4.0), 4);
    const double divisor = std::max(cs, 0.25);

    const float c = static_cast<float>(value(settings, "corvel_color", 0.18));
    const float shadow = static_cast<float>(value(settings, "corvel_shadow", 1.25));
    const float highlight = static_cast<float>(value(settings, "corvel_highlight", 0.45));
    const std::uint32_t seed = static_cast<std::uint32_t>(rounded(settings, "corvel_seed", 17));
    const int frame = frameOrvanta01(request, settings);
    const float factor = static_cast<float>(strength);
    // Length of the weight pair (1 - c, c). Dividing by it keeps the strength of the mix steady as
    // the colour share moves, given independent fields of equal variance; c = 0.18 gives about
    // 0.84.
    const float norm = std::max(std::sqrt(c * c + (1.0f - c) * (1.0f - c)), 0.5f);
    const double samples = static_cast<double>(n * n);
    // Mono, red, green, blue.
    const std::uint32_t seeds[4] = {seed, seed + 1231u, seed + 8819u, seed + 99173u};

    const int width = source.width;
    const int height = source.height;
    const std::vector<GrainAxis> columns = subsampleAxes(width, n, divisor);
    const std::vector<GrainAxis> rows = subsampleAxes(height, n, divisor);
    LatticeRows lattice(columns, rows, n);

    std::vector<const float*> below(static_cast<std::size_t>(n));
    std::vector<const float*> above(static_cast<std::size_t>(n));
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const GrainAxis* rowAxes = &rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(n)];
        for (int j = 0; j < n; ++j) {
            // All n pairs of pointers are gathered before any pixel is read, relying on the
            // lattice having enough slots to keep them valid together.
            below[static_cast<std::size_t>(j)] = lattice.row(rowAxes[j].cell, seeds, frame);
            // The next row wraps as the hashes do; it never does here.
            const std::int32_t next = static_cast<std::int32_t>(static_cast<std::uint32_t>(rowAxes[j].cell) + 1u);
            above[static_cast<std::size_t>(j)] = lattice.row(next, seeds, frame);
        }
        kelvra::Pixel* line = &out.pixels[pixelIndex(0, y, width)];
        for (int x = 0; x < width; ++x) {
            const GrainAxis* columnAxes = &columns[static_cast<std::size_t>(x) * static_cast<std::size_t>(n)];
            double sums[4] = {0.0, 0.0, 0.0, 0.0};
            for (int j = 0; j < n; ++j) {
                const GrainAxis& ay = rowAxes[j];
                const float* z0 = below[static_cast<std::size_t>(j)];
                const float* z1 = above[static_cast<std::size_t>(j)];
                for (int i = 0; i < n; ++i) {
                    const GrainAxis& ax = columnAxes[i];
                    const std::size_t e = lattice.offset(ax.cell);
                    // Depends on the subsample's position alone, so one value serves all four
                    // fields.
                    const float d = grainNorm(ax, ay);
                    for (int f = 0; f < 4; ++f) {
                        sums[f] += static_cast<double>(
                            grainBlend(z0[e + f], z0[e + 4 + f], z1[e + f], z1[e + 4 + f], ax.weight, ay.weight, d));
                    }
                }
            }
            const float m = static_cast<float>(sums[0] / samples);
            const float fr = static_cast<float>(sums[1] / samples);
            const float fg = static_cast<float>(sums[2] / samples);
            const float fb = static_cast<float>(sums[3] / samples);
            kelvra::Pixel& p = line[x];
            // The line belongs to the output, which still holds source values here. The response
            // has to be taken before p.r is overwritten, or the later channels would see a grained
            // luma.
            const float response = grainResponse(p, shadow, highlight, factor);
            const float mono = m * (1.0f - c);
            // The exponent is a change in stops: a response of 0.2 with normalised noise of 1
            // gives a gain of 2^0.2, about 1.15. The mono part moves the three channels together,
            // and each field tints its own.
            p.r = grainExposure(p.r, std::exp2(response * (mono + c * fr) / norm));
            p.g = grainExposure(p.g, std::exp2(response * (mono + c * fg) / norm));
            p.b = grainExposure(p.b, std::exp2(response * (mono + c * fb) / norm));
        }
    }
    return out;
}

Image corvelRefined02(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const double strength = value(settings, "corvel_strength", 0.22);
    // Leaves before the frame number is worked out, so a mapped time that overflows does not throw
    // at strength 0.
    if (strength == 0.0) return unchanged(request);

    // Only resolved settings keep the profile within the table.
    const int profile = std::clamp(rounded(settings, "corvel_profile", 0), 0, 3);
    const int frame = frameRefined02(request, settings);
    const double size = value(settings, "corvel_size", 1.5);
    const int scale = rounded(settings, "corvel_scale", 0);
    const std::uint32_t seed = static_cast<std::uint32_t>(rounded(settings, "corvel_seed", 17));

    double r0 = size * 0.32 * kProfiles[profile].size;
    // Divides by the render scale because grainClouds multiplies by it again. A 540-row source at
    // scale 0.5 gives a factor of 1, the same as 1080 rows at scale 1.
    if (scale == 0) r0 *= static_cast<double>(source.height) / (1080.0 * request.renderScaleY);
    const float c = profile == kSoftMonochrome ? 0.0f : static_cast<float>(value(settings, "corvel_color", 0.18));
    const float softness = static_cast<float>(value(settings, "corvel_softness", 0.25));
    const double clumping = value(settings, "corvel_clumping", 1.0);

    // Has to start at zero, since grainClouds only adds to what is there. Its four channels are
    // noise fields, not colour: red, green and blue hold the tints and alpha the shared mono
    // field.
    Image accumulation(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    // Keeps a tiny size from shrinking the cloud cells towards nothing: on the axis with the
    // larger render scale, a cell of 4 r spans at least 0.24 pixels before pixel aspect.
    const double r = std::max(r0, 0.06 / std::max(request.renderScaleY, request.renderScaleX));
    double q = std::min(kProfiles[profile].clustering * clumping, 0.7);
    if (q < 0.0) q = 0.0;
    const double sigma = (static_cast<double>(softness) * 1.1 + 0.12) * r;
    // The squares of the two layer amplitudes sum to 1, so clumping shifts energy between layers
    // without adding any: q = 0.16 leaves about 0.987 for the fine one.
    grainClouds(accumulation, request, seed, frame, r, sigma, std::sqrt(1.0 - q * q));
    // The coarse layer has 3.3 times the radius but the same softening, and its own seed so that
    // its draws differ from the fine layer's.
    if (q > 0.0) grainClouds(accumulation, request, seed + 17431u, frame, 3.3 * r, sigma, q);

    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    double squares[4] = {0.0, 0.0, 0.0, 0.0};
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < source.width; ++x) {
            const kelvra::Pixel& p = accumulation.pixels[pixelIndex(x, y, source.width)];
            const double v[4] = {p.r, p.g, p.b, p.a};
            for (int k = 0; k < 4; ++k) {
                sum[k] += v[k];
                squares[k] += v[k] * v[k];
            }
        }
    }
    const double count = static_cast<double>(source.pixels.size());
    float mean[4];
    float variance[4];
    for (int k = 0; k < 4; ++k) {
        const double m = sum[k] / count;
        mean[k] = static_cast<float>(m);
        // Rounding can push the difference just below zero on a nearly flat field, hence the
        // floor.
        variance[k] = static_cast<float>(std::max(squares[k] / count - m * m, 0.0));
    }

    Image out = source;
    const float shadow = static_cast<float>(value(settings, "corvel_shadow", 1.25));
    const float highlight = static_cast<float>(value(settings, "corvel_highlight", 0.45));
    const float norm = std::sqrt(c * c + (1.0f - c) * (1.0f - c));
    // Already squared here, unlike the mono of corvelOrvanta01, because it weights a variance.
    const float mono = (1.0f - c) * (1.0f - c);
    float mixedVariance[3];
    // Variance of the mix each channel receives, after division by norm. It treats the mono and
    // tint fields as independent and leaves out a covariance term.
    for (int k = 0; k < 3; ++k) mixedVariance[k] = (mono * variance[3] + c * c * variance[k]) / (norm * norm);
    const float factor = static_cast<float>(strength * 0.22);

    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        for (int x = 0; x < source.width; ++x) {
            const std::size_t i = pixelIndex(x, y, source.width);
            const kelvra::Pixel& g = accumulation.pixels[i];
            kelvra::Pixel& p = out.pixels[i];
            const float response = grainResponse(p, shadow, highlight, factor);
            // Subtracting the measured means centres the noise on zero, as the mean-preserving law
            // in refinedChannel expects. Division by norm is left to that function.
            const float m = (1.0f - c) * (g.a - mean[3]);
            p.r = refinedChannel(p.r, response, c * (g.r - mean[0]) + m, norm, mixedVariance[0]);
            p.g = refinedChannel(p.g, response, c * (g.g - mean[1]) + m, norm, mixedVariance[1]);
            p.b = refinedChannel(p.b, response, c * (g.b - mean[2]) + m, norm, mixedVariance[2]);
        }
    }
    return out;
}

}  // namespace orvanta::finishing
