/*
 * Composites a keyed foreground over an optional background. Coverage comes from source alpha and
 * a mask, is choked and feathered, and then steers the per-pixel colour stages. In Refined02 with
 * edges on, a copy taken before refinement shows where the matte grew, so blurred interior colour
 * can fill those pixels, and it also selects opaque taps for defringing. The background is first
 * resampled to the source grid, letting match, wrap and composite share one pixel index.
 * Cancellation is polled row by row.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include "kelvra/color.hpp"
#include "orvanta/toolkit.hpp"
#include "products/finishing/bilinear.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

// Other matte values multiply the source alpha by the mask.
constexpr int kSourceAlpha = 0;
constexpr int kConnectedMask = 1;
// Other channel values read the mask's alpha.
constexpr int kLuminanceChannel = 1;
constexpr int kRedChannel = 2;
// Other spill values leave both channels alone.
constexpr int kSpillGreen = 0;
constexpr int kSpillBlue = 1;
constexpr int kViewMatte = 1;
constexpr int kViewEdgeBand = 2;
constexpr int kViewForeground = 3;
constexpr std::uint32_t kTextureSeed = 383u;

std::size_t at(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// Whether the inlined bilinear reads may read `image`: as in sample, an
// empty image reads transparent black and one whose pixel vector disagrees
// with its size throws std::out_of_range.
bool readable(const Image& image) {
    if (image.width < 1 || image.height < 1) return false;
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
        throw std::out_of_range("Image pixel count does not match its size");
    return true;
}

// The weights sum to one, so a neutral pixel keeps its value and saturation changes leave greys
// untouched.
float luminance(float r, float g, float b) { return 0.2627002f * r + 0.677998066f * g + 0.0593017153f * b; }

// Separable minimum (contraction) or maximum (expansion) of radius r over
// the coverage, rows then columns, neighbours clamped to the image.
void rankFilter(std::vector<float>& c, int w, int h, int r, bool minimum, const std::function<bool()>& cancel) {
    std::vector<float> temp(c.size());
    const auto pick = [minimum](float a, float b) { return minimum ? std::min(a, b) : std::max(a, b); };
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        for (int x = 0; x < w; ++x) {
            float v = c[at(x, y, w)];
            for (int k = -r; k <= r; ++k) v = pick(v, c[at(std::clamp(x + k, 0, w - 1), y, w)]);
            temp[at(x, y, w)] = v;
        }
    }
    // Reads the finished row pass from temp, so writing into c cannot disturb neighbours still to
    // be read.
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        for (int x = 0; x < w; ++x) {
            float v = temp[at(x, y, w)];
            for (int k = -r; k <= r; ++k) v = pick(v, temp[at(x, std::clamp(y + k, 0, h - 1), w)]);
            c[at(x, y, w)] = v;
        }
    }
}

// Repeats coverage in the colour channels so the image blur can process it; callers take the
// result back from r.
Image coverageImage(const std::vector<float>& c, int w, int h) {
    Image image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (std::size_t i = 0; i < c.size(); ++i) image.pixels[i] = {c[i], c[i], c[i], 1.0f};
    return image;
}

// The source with every alpha replaced by `alpha`.
Image withAlpha(const Image& source, const std::vector<float>& alpha) {
    Image image = source;
    for (std::size_t i = 0; i < alpha.size(); ++i) image.pixels[i].a = alpha[i];
    return image;
}

// An image resampled to w x h with pixel centres aligned, clamped.
Image resampled(const Image& from, int w, int h, const std::function<bool()>& cancel) {
    Image image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    if (!readable(from)) return image;
    const std::vector<AxisTap> columns = gridTaps(0, w, from.width, w, from.width);
    const std::vector<AxisTap> rows = gridTaps(0, h, from.height, h, from.height);
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        const AxisTap& row = rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < w; ++x) image.pixels[at(x, y, w)] = bilinearAt(from, columns[static_cast<std::size_t>(x)], row);
    }
    return image;
}

// Feather radius in render pixels; a product that is not a number (feather
// 0 at an infinite scale) counts as 0.
double featherRadius(double feather, double s) {
    const double f = feather * s;
    // std::clamp would pass NaN through, and the radius is later converted to int.
    if (std::isnan(f)) return 0.0;
    return std::clamp(f, 0.0, 12.0);
}

// The per-call state restoredForeground reads.
struct Foreground {
    const Image& source;
    const std::vector<float>& cover;     // c, after refinement
    const std::vector<float>& unrefined; // o; empty when not kept
    const Image& interior;               // empty unless the matte grew

    kelvra::Pixel restoredForeground(int x, int y) const {
        const std::size_t i = at(x, y, source.width);
        kelvra::Pixel p = source.pixels[i];
        // An empty interior means nothing grew or refinement is off. `unrefined` may then be empty
        // too, so this test must precede its indexing.
        if (interior.pixels.empty()) return p;
        const float c = cover[i];
        const float o = unrefined[i];
        const kelvra::Pixel& q = interior.pixels[i];
        // Requires grown coverage and some interior nearby; the negated form also sends NaN to the
        // plain source colour.
        if (!(c > o && c > 1e-8f && q.a > 1e-8f)) return p;
        // No original coverage here, so the source colour is pure backdrop and is replaced
        // outright.
        if (o <= 0.0f) return {q.r, q.g, q.b, p.a};
        const double dc = c;
        const double d0 = o;
        const double dd = dc - d0;
        // Weights the interior by the coverage gained and the source by the coverage it had. With
        // c = 0.75 and o = 0.25 that is two thirds interior and one third source. Alpha stays the
        // source's.
        return {static_cast<float>((dd * q.r + d0 * p.r) / dc), static_cast<float>((dd * q.g + d0 * p.g) / dc),
                static_cast<float>((dd * q.b + d0 * p.b) / dc), p.a};
    }
};

struct Match {
    float gain[3] = {1.0f, 1.0f, 1.0f};
    double contrast = 1.0;  // k
};

// Bounded background suggestions from a sparse grid of foreground and
// background means (and, in Refined 0.2, their log-luminance spreads).
Match backgroundMatch(const Foreground& fg, const Image& plate, bool refined, const Settings& settings,
                      const std::function<bool()>& cancel) {
    Match match;
    const int w = plate.width;
    const int h = plate.height;
    // Aims for roughly 128 samples along the shorter side: 1920 x 1080 gives step 8, or 240 x 135
    // samples. Small images are read in full.
    const int step = std::max(1, std::min(w, h) / 128);
    double sf[3] = {0.0, 0.0, 0.0};
    double sb[3] = {0.0, 0.0, 0.0};
    double wfSum = 0.0;
    double wbSum = 0.0;
    double lf1 = 0.0;
    double lf2 = 0.0;
    double lb1 = 0.0;
    double lb2 = 0.0;
    for (int y = 0; y < h; y += step) {
        poll(cancel);
        for (int x = 0; x < w; x += step) {
            const kelvra::Pixel f = fg.restoredForeground(x, y);
            const kelvra::Pixel& b = plate.pixels[at(x, y, w)];
            const double c = fg.cover[at(x, y, w)];
            const double wf = c;
            // The 0.05 floor lets plate hidden behind solid foreground still count a little, so a
            // full-frame foreground can be matched; transparent plate counts for nothing.
            const double wb = std::max(1.0 - c, 0.05) * static_cast<double>(b.a);
            sf[0] += wf * f.r;
            sf[1] += wf * f.g;
            sf[2] += wf * f.b;
            sb[0] += wb * b.r;
            sb[1] += wb * b.g;
            sb[2] += wb * b.b;
            wfSum += wf;
            wbSum += wb;
            if (refined) {
                const double lf = std::log2(std::max(luminance(f.r, f.g, f.b), 0.0f) + 0.01f);
                const double lb = std::log2(std::max(luminance(b.r, b.g, b.b), 0.0f) + 0.01f);
                lf1 += wf * lf;
                lf2 += wf * lf * lf;
                lb1 += wb * lb;
                lb2 += wb * lb * lb;
            }
        }
    }
    // With no usable foreground or plate the means are undefined, so the identity match is
    // returned.
    if (wfSum <= 1e-6 || wbSum <= 1e-6) return match;
    double mf[3];
    double mb[3];
    double q[3];
    for (int k = 0; k < 3; ++k) {
        mf[k] = sf[k] / wfSum;
        mb[k] = sb[k] / wbSum;
        // Keeps the suggested gain within one stop either way; the 0.01 floor avoids dividing by a
        // black foreground.
        q[k] = std::clamp(mb[k] / std::max(mf[k], 0.01), 0.5, 2.0);
    }
    const double amount = value(settings, "nestrel_match", 0.25);
    if (!refined) {
        // Interpolates from no change to the full suggestion: amount 0.25 with q = 2 gives 1.25.
        for (int k = 0; k < 3; ++k) match.gain[k] = static_cast<float>(1.0 + amount * (q[k] - 1.0));
        return match;
    }
    const auto y = [](const double* v) { return 0.2627002 * v[0] + 0.677998066 * v[1] + 0.0593017153 * v[2]; };
    const double ratio = std::clamp(y(mb) / std::max(y(mf), 0.01), 0.5, 2.0);
    const bool color = rounded(settings, "nestrel_match_color", 1) != 0;
    const bool exposure = rounded(settings, "nestrel_match_exposure", 1) != 0;
    for (int k = 0; k < 3; ++k) {
        // Splits the gain into a colour part, q over ratio, and an exposure part, ratio. With both
        // on, the product is q again; with both off it is 1.
        const double g = (color ? q[k] / ratio : 1.0) * (exposure ? ratio : 1.0);
        match.gain[k] = static_cast<float>(1.0 + amount * (g - 1.0));
    }
    const double mlf = lf1 / wfSum;
    const double mlb = lb1 / wbSum;
    // Variance as mean of squares minus squared mean, clamped because rounding can make it
    // slightly negative.
    const double vf = std::max(lf2 / wfSum - mlf * mlf, 0.0);
    const double vb = std::max(lb2 / wbSum - mlb * mlb, 0.0);
    // A nearly flat side has no meaningful spread and would make the log ratio explode, so
    // contrast stays 1.
    if (vb > 1e-5 && vf > 1e-5) {
        // Half the log of the variance ratio is the log of the spread ratio. With default settings
        // the exponent is at most 0.2 x 0.5 x 0.25 = 0.025, a contrast of about 1.025.
        match.contrast = std::exp(value(settings, "nestrel_match_contrast", 0.2) *
                                  std::clamp(0.5 * std::log(vb / vf), -0.5, 0.5) * amount);
    }
    return match;
}

// Exp(-(i^2 + j^2) / 4) of the 5 x 5 defringe taps, row j major.
struct TapWeights {
    float w[25];
    TapWeights() {
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) w[(j + 2) * 5 + (i + 2)] = std::exp(-static_cast<float>(i * i + j * j) / 4.0f);
    }
};

// The bilinear taps of `sample` with clamping: two columns, two rows and
// their weights.
struct Bilinear {
    int x0, x1, y0, y1;
    float wx0, wx1, wy0, wy1;
};

// Needs w and h of at least 1. At the right or bottom edge both taps fall on the last pixel and
// the second weight is 0, so no read leaves the image.
Bilinear bilinear(double x, double y, int w, int h) {
    x = std::clamp(x, 0.0, static_cast<double>(w - 1));
    y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);
    return {x0, std::min(x0 + 1, w - 1), y0, std::min(y0 + 1, h - 1), 1.0f - tx, tx, 1.0f - ty, ty};
}

// grainField(seed, (x + 0.5) / ts, (y + 0.5) / ts, frame) over the pixel
// grid, the same bits with each lattice corner drawn once per lattice row
// pair rather than once per pixel that reads it.
class TextureField {
public:
    // Width must be at least 1, since the first and last columns set the lattice range.
    TextureField(int width, double ts, int frame) : ts_(ts), frame_(frame) {
        columns_.reserve(static_cast<std::size_t>(width));
        for (int x = 0; x < width; ++x) columns_.push_back(grainAxis((static_cast<double>(x) + 0.5) / ts));
        first_ = columns_.front().cell;
        const std::int32_t last = columns_.back().cell;
        // Counts both end cells plus the right-hand corner of the last one, in 64 bits because the
        // cells may be far apart. Width 4 at ts 2 covers cells 0 and 1, so three corners are
        // stored.
        cells_ = static_cast<std::size_t>(static_cast<std::int64_t>(last) - first_ + 2);
        lower_.resize(cells_);
        upper_.resize(cells_);
    }

    // Prepares row y; then value(x) reads its pixels.
    void row(int y) {
        // Updated even when the cell is unchanged, because the vertical weight differs for each
        // pixel row.
        row_ = grainAxis((static_cast<double>(y) + 0.5) / ts_);
        const std::int32_t j = row_.cell;
        if (haveRow_ && j == cell_) return;
        const std::int32_t upper = next(j);
        // Moving down one cell turns the old upper corners into the new lower ones, so a swap
        // saves a redraw. Any larger jump, as with a small ts, refills both rows.
        if (haveRow_ && j == next(cell_)) {
            lower_.swap(upper_);
        } else {
            fill(lower_, j);
        }
        fill(upper_, upper);
        cell_ = j;
        haveRow_ = true;
    }

    float value(int x) const {
        const GrainAxis& ax = columns_[static_cast<std::size_t>(x)];
        const std::size_t k = static_cast<std::size_t>(static_cast<std::int64_t>(ax.cell) - first_);
        return grainBlend(lower_[k], lower_[k + 1], upper_[k], upper_[k + 1], ax.weight, row_.weight,
                          grainNorm(ax, row_));
    }

private:
    // Unsigned addition wraps at the top of the range, matching the lattice step that grainField
    // uses.
    static std::int32_t next(std::int32_t i) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) + 1u); }

    void fill(std::vector<float>& corners, std::int32_t j) const {
        std::int32_t i = first_;
        for (std::size_t k = 0; k < cells_; ++k, i = next(i)) grainCorners(&kTextureSeed, 1, i, j, frame_, &corners[k]);
    }

    double ts_;
    int frame_;
    std::vector<GrainAxis> columns_;
    std::int32_t first_ = 0;
    std::size_t cells_ = 0;
    std::vector<float> lower_;
    std::vector<float> upper_;
    GrainAxis row_{0, 0.0f, 1.0f};
    std::int32_t cell_ = 0;
    bool haveRow_ = false;
};

}  // namespace

// Requires a source; mask and background may be null. Throws std::invalid_argument when an active
// effect has a sampling size that is not finite, and std::out_of_range when a non-empty mask or
// background disagrees with its stated size.
Image nestrelRender(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const std::function<bool()>& cancel = request.cancel;
    const int w = source.width;
    const int h = source.height;
    const std::size_t n = source.pixels.size();

    // 1. Settings.
    const bool refined = laterModel(settings) == Model::Refined02;
    // The earlier model has no switches, so its edge, match and texture stages are always on.
    const bool edges = !refined || rounded(settings, "nestrel_edges_enable", 1) != 0;
    const bool matching = !refined || rounded(settings, "nestrel_match_enable", 1) != 0;
    const bool texture = !refined || rounded(settings, "nestrel_texture_enable", 1) != 0;
    const int matte = rounded(settings, "nestrel_matte", 2);
    const int channel = rounded(settings, "mask_channel", 0);
    // The geometric mean of the two scales, for radii that have a single value in both directions.
    const double s = std::sqrt(request.renderScaleX * request.renderScaleY);
    const Image* mask = request.mask;
    const Image* background = request.background;
    const bool maskMatte = mask != nullptr && matte != kSourceAlpha;

    // 2. Matte.
    std::vector<float> cover(n);
    std::vector<AxisTap> maskColumns;
    std::vector<AxisTap> maskRows;
    // An empty mask is still a mask: it reads as zero, so coverage becomes 0 rather than falling
    // back to the source alpha.
    const bool maskRead = maskMatte && readable(*mask);
    if (maskRead) {
        // Taps are built once per column and row and stretch the mask over the whole frame,
        // whatever its resolution.
        maskColumns = gridTaps(0, w, mask->width, w, mask->width);
        maskRows = gridTaps(0, h, mask->height, h, mask->height);
    }
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        for (int x = 0; x < w; ++x) {
            const float a = std::clamp(source.pixels[at(x, y, w)].a, 0.0f, 1.0f);
            float c = a;
            if (maskMatte) {
                const kelvra::Pixel p =
                    maskRead ? bilinearAt(*mask, maskColumns[static_cast<std::size_t>(x)],
                                          maskRows[static_cast<std::size_t>(y)])
                             : kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
                const float raw = channel == kLuminanceChannel ? luminance(p.r, p.g, p.b)
                                  : channel == kRedChannel     ? p.r
                                                               : p.a;
                const float m = std::clamp(raw, 0.0f, 1.0f);
                // A connected mask replaces the source alpha; otherwise both must agree, so alpha
                // 0.8 and mask 0.5 give 0.4.
                c = matte == kConnectedMask ? m : a * m;
            }
            cover[at(x, y, w)] = c;
        }
    }
    std::vector<float> unrefined;
    // Must be copied before choke and feather modify `cover` in place. It stays empty when no
    // later stage needs it.
    if (refined && edges) unrefined = cover;

    // 3. Refinement.
    int contraction = 0;
    const double feather = value(settings, "nestrel_feather", 0.7);
    if (edges) {
        const double choke = value(settings, "nestrel_choke", 0.0);
        const int r = scaledRadius(request, std::fabs(choke), 12);
        if (r >= 1) {
            // Positive choke takes the minimum and shrinks the matte; negative choke takes the
            // maximum and grows it.
            rankFilter(cover, w, h, r, choke > 0.0, cancel);
            // Records the radius for either sign, so the interior blur can reach as far as an
            // expansion did.
            contraction = r;
        }
        if (!refined) {
            const Image blurred = boxBlur(coverageImage(cover, w, h), scaledRadius(request, feather, 12), cancel);
            for (std::size_t i = 0; i < n; ++i) cover[i] = blurred.pixels[i].r;
        } else {
            const double f = featherRadius(feather, s);
            const double whole = std::floor(f);
            const int ri = static_cast<int>(whole);
            const Image image = coverageImage(cover, w, h);
            const Image a = boxBlur(image, ri, cancel);
            const float fraction = static_cast<float>(f - whole);
            // Blends two whole-radius blurs so that feather changes smoothly: 0.7 mixes radius 0
            // and radius 1 at 0.7. A whole radius skips the second blur.
            if (fraction > 0.0f) {
                const Image b = boxBlur(image, ri + 1, cancel);
                for (std::size_t i = 0; i < n; ++i)
                    cover[i] = a.pixels[i].r + fraction * (b.pixels[i].r - a.pixels[i].r);
            } else {
                for (std::size_t i = 0; i < n; ++i) cover[i] = a.pixels[i].r;
            }
        }
    }

    // 4. Interior colour, carried outwards where the matte grew.
    Image interior;
    if (refined && edges) {
        bool grew = false;
        // The tolerance ignores rounding from the blur, and the search stops at the first grown
        // pixel, since one is enough to need the interior.
        for (std::size_t i = 0; i < n && !grew; ++i) grew = cover[i] > unrefined[i] + 1e-6f;
        if (grew) {
            // Spans the choke distance plus the feather's reach: radius 2 with feather 1.4 gives
            // 4.
            const int radius = std::max(1, contraction + static_cast<int>(std::ceil(featherRadius(feather, s))));
            interior = boxBlur(withAlpha(source, unrefined), radius, cancel);
        }
    }
    const Foreground fg{source, cover, unrefined, interior};

    // 5. Detail base.
    const int baseRadius = std::max(1, scaledRadius(request, 2.0, 64));
    // With a mask in use, the blur carries matte coverage as its alpha instead of the source's.
    // With edges off no copy was kept, but `cover` is then still unrefined.
    const Image base = refined && maskMatte ? boxBlur(withAlpha(source, edges ? unrefined : cover), baseRadius, cancel)
                                            : boxBlur(source, baseRadius, cancel);

    // 6. Background plate and wrap image.
    Image plate;
    Image wrapImage;
    if (background != nullptr) {
        plate = resampled(*background, w, h, cancel);
        wrapImage = boxBlur(plate, std::max(1, scaledRadius(request, value(settings, "nestrel_wrap_radius", 10.0), 64)),
                            cancel);
    }

    // 7. Background match.
    Match match;
    // Without a background the match stays neutral: gains of 1 and a contrast of 1, which adds
    // nothing to the detail amount below.
    if (matching && background != nullptr) match = backgroundMatch(fg, plate, refined, settings, cancel);

    // 8. Per-pixel amounts.
    const float exposure = static_cast<float>(std::exp2(value(settings, "nestrel_exposure", 0.0)));
    const float saturation = static_cast<float>(value(settings, "nestrel_saturation", 1.0));
    // Zero amounts switch the edge effects off in the loop, so it needs no separate test of
    // `edges`.
    const float despill = edges ? static_cast<float>(value(settings, "nestrel_despill", 0.35)) : 0.0f;
    const float wrap = edges ? static_cast<float>(value(settings, "nestrel_wrap", 0.15)) : 0.0f;
    const float textureAmount = texture ? static_cast<float>(value(settings, "nestrel_texture", 0.01)) : 0.0f;
    const float defringe = refined && edges ? static_cast<float>(value(settings, "nestrel_defringe", 0.45)) : 0.0f;
    double detailAmount = value(settings, "nestrel_sharpness", 0.0);
    // The matched contrast enters as its distance from 1, so 1.02 adds 0.02 of detail gain.
    if (refined) detailAmount = detailAmount + 0.5 * value(settings, "nestrel_local_contrast", 0.0) + match.contrast - 1.0;
    const float detail = static_cast<float>(detailAmount);
    const double rdef = value(settings, "nestrel_defringe_radius", 3.0) * s;
    double ts = std::max(value(settings, "nestrel_texture_scale", 1.0) * s, 0.25);
    // std::max keeps a NaN first argument, which zero scale times an infinite render scale would
    // produce.
    if (std::isnan(ts)) ts = 0.25;
    // The modulo brings large times into int range before conversion, so grain keeps changing from
    // frame to frame instead of sticking at a limit.
    const int frame = clampToInt(std::fmod(std::floor(request.time), 2147483647.0), 0);
    // Checked once up front: an infinite radius times a zero tap offset is NaN, which cannot be
    // converted to a pixel index.
    if ((defringe > 0.0f && !std::isfinite(rdef)) || (textureAmount > 0.0f && !std::isfinite(ts)))
        throw std::invalid_argument("Nestrel sampling radius exceeds finite render geometry");
    const int spill = rounded(settings, "nestrel_spill_color", kSpillGreen);
    const int view = refined ? rounded(settings, "nestrel_diagnostic", 0) : 0;
    const TapWeights taps;

    // 9. Each output pixel.
    Image out(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const bool field = refined && textureAmount > 0.0f && view != kViewMatte && view != kViewEdgeBand;
    // When the field is unused, width 1 keeps construction cheap and valid; row and value are then
    // not called.
    TextureField grain(field ? w : 1, ts, frame);
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        if (field) grain.row(y);
        for (int x = 0; x < w; ++x) {
            const std::size_t i = at(x, y, w);
            const float c = cover[i];
            // Peaks at 1 for half coverage and is 0 at both ends; 0.25 gives 0.75. It confines
            // defringe, despill and wrap to the matte's edge.
            const float e = 4.0f * c * (1.0f - c);
            if (view == kViewMatte) {
                out.pixels[i] = {c, c, c, 1.0f};
                continue;
            }
            if (view == kViewEdgeBand) {
                out.pixels[i] = {e, e, e, 1.0f};
                continue;
            }
            // 9.1 Restored colour and detail.
            const kelvra::Pixel p = fg.restoredForeground(x, y);
            const kelvra::Pixel& b = base.pixels[i];
            // Unsharp masking: adds the difference from the blurred base. A negative amount
            // softens instead.
            float r = p.r + detail * (p.r - b.r);
            float g = p.g + detail * (p.g - b.g);
            float bl = p.b + detail * (p.b - b.b);

            // 9.2 Defringe from nearby high-confidence interior.
            if (defringe > 0.0f && c > 0.001f && c < 0.995f) {
                float sr = 0.0f;
                float sg = 0.0f;
                float sb = 0.0f;
                float sw = 0.0f;
                for (int tj = -2; tj <= 2; ++tj) {
                    for (int ti = -2; ti <= 2; ++ti) {
                        // Taps sit half a radius apart and reach the full radius: 3 pixels gives
                        // offsets of -3, -1.5, 0, 1.5 and 3.
                        const double px = static_cast<double>(x) + static_cast<double>(ti) * rdef / 2.0;
                        const double py = static_cast<double>(y) + static_cast<double>(tj) * rdef / 2.0;
                        const Bilinear t = bilinear(px, py, w, h);
                        const float w00 = t.wy0 * t.wx0;
                        const float w01 = t.wy0 * t.wx1;
                        const float w10 = t.wy1 * t.wx0;
                        const float w11 = t.wy1 * t.wx1;
                        const float o00 = unrefined[at(t.x0, t.y0, w)];
                        const float o01 = unrefined[at(t.x1, t.y0, w)];
                        const float o10 = unrefined[at(t.x0, t.y1, w)];
                        const float o11 = unrefined[at(t.x1, t.y1, w)];
                        const float q = w00 * o00 + w01 * o01 + w10 * o10 + w11 * o11;
                        // Accepts taps that were solid before refinement and are clearly more
                        // opaque than this pixel, so edge colour is not averaged with more edge
                        // colour.
                        if (!(q > 0.8f && q > c + 0.02f)) continue;
                        kelvra::Pixel tap;
                        if (maskMatte) {
                            const kelvra::Pixel& s00 = source.pixels[at(t.x0, t.y0, w)];
                            const kelvra::Pixel& s01 = source.pixels[at(t.x1, t.y0, w)];
                            const kelvra::Pixel& s10 = source.pixels[at(t.x0, t.y1, w)];
                            const kelvra::Pixel& s11 = source.pixels[at(t.x1, t.y1, w)];
                            const float a00 = w00 * o00;
                            const float a01 = w01 * o01;
                            const float a10 = w10 * o10;
                            const float a11 = w11 * o11;
                            // Weights each source pixel by its matte coverage, which keeps colour
                            // from outside the mask out of the tap. q exceeds 0.8 here, so the
                            // division is well defined.
                            tap = {(a00 * s00.r + a01 * s01.r + a10 * s10.r + a11 * s11.r) / q,
                                   (a00 * s00.g + a01 * s01.g + a10 * s10.g + a11 * s11.g) / q,
                                   (a00 * s00.b + a01 * s01.b + a10 * s10.b + a11 * s11.b) / q, 1.0f};
                        } else {
                            tap = sample(source, px, py, true);
                        }
                        // Maps 0.8 to 1 onto 0 to 1 and squares it below, so taps just past the
                        // threshold enter gradually: q = 0.9 counts a quarter.
                        const float k = (q - 0.8f) / 0.2f;
                        const float weight = k * k * taps.w[(tj + 2) * 5 + (ti + 2)];
                        sr += weight * tap.r;
                        sg += weight * tap.g;
                        sb += weight * tap.b;
                        sw += weight;
                    }
                }
                // With no accepted tap nearby the pixel keeps its own colour.
                if (sw > 1e-8f) {
                    r += (sr / sw - r) * defringe * e;
                    g += (sg / sw - g) * defringe * e;
                    bl += (sb / sw - bl) * defringe * e;
                }
            }

            // 9.3 Exposure and match.
            r = r * exposure * match.gain[0];
            g = g * exposure * match.gain[1];
            bl = bl * exposure * match.gain[2];

            // 9.4 Saturation about the luminance.
            const float ys = luminance(r, g, bl);
            r = ys + (r - ys) * saturation;
            g = ys + (g - ys) * saturation;
            bl = ys + (bl - ys) * saturation;

            // 9.5 Despill in linear Rec.709.
            kelvra::V3 l = kelvra::apply(kelvra::kRec2020ToRec709, {r, g, bl});
            if (spill == kSpillGreen)
                l.g -= std::max(l.g - std::max(l.r, l.b), 0.0f) * despill * e;
            else if (spill == kSpillBlue)
                l.b -= std::max(l.b - std::max(l.r, l.g), 0.0f) * despill * e;
            const kelvra::V3 back = kelvra::apply(kelvra::kRec709ToRec2020, l);
            r = back.r;
            g = back.g;
            bl = back.b;

            // 9.6 Monochrome texture.
            if (textureAmount > 0.0f) {
                const float noise =
                    refined ? grain.value(x) * 0.35f : random01(kTextureSeed, x, y, frame) - 0.5f;
                const float yt = luminance(r, g, bl);
                // Noise scales with luminance, and the 0.05 lets some texture reach black. One
                // value for all channels keeps it free of colour.
                const float add = (std::max(yt, 0.0f) + 0.05f) * noise * textureAmount;
                r += add;
                g += add;
                bl += add;
            }

            // 9.7 Light wrap and composite.
            kelvra::Pixel result;
            if (background == nullptr) {
                // Colour is stored unmultiplied with coverage as alpha; where nothing is covered,
                // the pixel is cleared instead of keeping stray colour.
                result = c > 1e-8f ? kelvra::Pixel{r, g, bl, c} : kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
            } else {
                const kelvra::Pixel& wp = wrapImage.pixels[i];
                // Pulls edge pixels towards the blurred plate, as if background light spilled
                // around the subject.
                r += (wp.r - r) * wrap * e;
                g += (wp.g - g) * wrap * e;
                bl += (wp.b - bl) * wrap * e;
                const kelvra::Pixel& pl = plate.pixels[i];
                const float a = c + (1.0f - c) * pl.a;
                const float under = (1.0f - c) * pl.a;
                // Straight-alpha "over": the weighted sum is divided by the combined alpha.
                // Coverage 0.5 over plate alpha 0.5 gives alpha 0.75, two thirds foreground and
                // one third plate. The test avoids dividing by zero where both are clear.
                result = a > 1e-8f ? kelvra::Pixel{(c * r + under * pl.r) / a, (c * g + under * pl.g) / a,
                                                   (c * bl + under * pl.b) / a, a}
                                   : kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
            }
            // 9.8 "Corrected foreground".
            out.pixels[i] = view == kViewForeground ? kelvra::Pixel{r, g, bl, c} : result;
        }
    }
    return out;
}

}  // namespace orvanta::finishing
