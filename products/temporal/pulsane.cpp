/*
 * Resamples a frame with one scale and, in the refined model, a shift, both set by hand or fitted
 * to a reference of equal size. Each render call first settles the framing (pulsaneRefinedFraming
 * or pulsaneLegacyFit), then returns the source unchanged if nothing moves, and otherwise maps
 * output pixels back into the source. The refined fit relies on registration pyramids, while the
 * older one compares scattered luminance probes over a range of scales. Both start from the manual
 * framing and give it up only for a clearly cheaper match. No state is kept between calls.
 */
#include "products/temporal/pulsane.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/temporal/bilinear.hpp"
#include "products/temporal/frames.hpp"
#include "products/temporal/registration.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {
namespace {

// Far above a real probe cost, which is a mean of terms capped at 4. Any usable scale therefore
// beats an unusable one, and an unusable manual scale does not block a good fit.
constexpr double kProbeUnusable = 1000000000.0;

// Reads a choice as a whole number so that callers can compare with ==. The infinite limits leave
// the index unclamped: an index of 3 stays 3 and is handled by the caller's last branch.
double option(const Settings& settings, const char* name, double fallback) {
    const double inf = std::numeric_limits<double>::infinity();
    return std::round(value(settings, name, fallback, -inf, inf));
}

// Written so that NaN lands on lo.
double clampTo(double v, double lo, double hi) { return v >= lo ? std::min(v, hi) : lo; }

// The settings both models share.
struct Common {
    // Above 1 enlarges the picture, because the mapping divides by it.
    double scale;
    double centerX;  // fractions
    double centerY;
    double cx;  // pixels
    double cy;
    bool fit;
    double range;
    double anchorX;
    double anchorY;
    double anchorW;
    double anchorH;
    bool clampEdges;
};

// Reads each setting with the default and limits of the parameter table. Both models go through
// here, so they agree on the centre, the anchor and the edge rule.
Common common(const Image& source, const Settings& settings) {
    Common c;
    c.scale = value(settings, "pulsane_scale", 1.0, 0.8, 1.25);
    c.centerX = value(settings, "pulsane_center_x", 0.5, 0.0, 1.0);
    c.centerY = value(settings, "pulsane_center_y", 0.5, 0.0, 1.0);
    // A fraction spans the first to the last pixel centre, hence width - 1: on a frame 1921 pixels
    // wide, 0.5 gives pixel 960.
    c.cx = c.centerX * (source.width - 1);
    c.cy = c.centerY * (source.height - 1);
    c.fit = option(settings, "pulsane_fit", 0.0) == 1.0;
    c.range = value(settings, "pulsane_range", 0.04, 0.0, 0.15);
    c.anchorX = value(settings, "pulsane_anchor_x", 0.5, 0.0, 1.0);
    c.anchorY = value(settings, "pulsane_anchor_y", 0.5, 0.0, 1.0);
    c.anchorW = value(settings, "pulsane_anchor_w", 0.7, 0.05, 1.0);
    c.anchorH = value(settings, "pulsane_anchor_h", 0.7, 0.05, 1.0);
    c.clampEdges = option(settings, "pulsane_edges", 0.0) == 0.0;
    return c;
}

// The Reference a fit may use: present and of the source's size.
const Image* fitReference(const Request& request, const Common& c) {
    // A null result means "use the manual framing", whether the fit is off, the reference is
    // absent or its size differs. Equal size is a hard condition, since the legacy fit indexes the
    // reference with the source's width.
    const Image* reference = request.reference;
    if (!c.fit || reference == nullptr) return nullptr;
    if (reference->width != request.source->width || reference->height != request.source->height) return nullptr;
    requirePixels(*reference);
    return reference;
}

// Bilinear resampling of the whole frame: output (x, y) reads the source at
// ((x - cx)/scale + cx + shiftX, (y - cy)/scale + cy + shiftY).
Image resampled(const Request& request, double scale, double cx, double cy, double shiftX, double shiftY,
                bool clampEdges) {
    const Image& source = *request.source;
    bilinearReady(source);
    Image out(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    const std::size_t stride = static_cast<std::size_t>(source.width);
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        // The row position is the same for the whole line, so it is worked out once. With scale
        // 1.25 and centre 100, output 200 reads the source at 100 / 1.25 + 100 = 180.
        const double sy = (y - cy) / scale + cy + shiftY;
        kelvra::Pixel* row = out.pixels.data() + static_cast<std::size_t>(y) * stride;
        const BilinearRow line(source, sy, clampEdges);
        for (int x = 0; x < source.width; ++x) row[x] = line.at((x - cx) / scale + cx + shiftX);
    }
    return out;
}

// Zooming out: each output pixel averages the source over its footprint,
// colour weighted by alpha.
Image footprinted(const Request& request, double scale, double cx, double cy, double shiftX, double shiftY,
                  bool clampEdges) {
    const Image& source = *request.source;
    const int width = source.width;
    const int height = source.height;
    // At most 1.25 for scales of 0.8 and up, so each axis fits into the three entries of
    // ApertureAxis.
    const double size = 1.0 / scale;
    // The footprint is a product of a column part and a row part. The column parts are the same on
    // each line, so they are computed once here.
    std::vector<ApertureAxis> columns(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x) {
        if (x % 256 == 0) poll(request.cancel);
        columns[static_cast<std::size_t>(x)] = apertureAxis((x - cx) / scale + cx + shiftX, size, width, clampEdges);
    }
    Image out(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    const std::size_t stride = static_cast<std::size_t>(width);
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const ApertureAxis row = apertureAxis((y - cy) / scale + cy + shiftY, size, height, clampEdges);
        kelvra::Pixel* o = out.pixels.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const ApertureAxis& col = columns[static_cast<std::size_t>(x)];
            double a = 0.0, r = 0.0, g = 0.0, b = 0.0;
            for (int j = 0; j < row.count; ++j) {
                const kelvra::Pixel* line = source.pixels.data() + static_cast<std::size_t>(row.index[j]) * stride;
                for (int i = 0; i < col.count; ++i) {
                    const kelvra::Pixel& p = line[col.index[i]];
                    const double q = row.weight[j] * col.weight[i];
                    // Colour is summed multiplied by the clamped alpha, so transparent pixels do
                    // not bleed their colour into the result.
                    const double aq = static_cast<double>(std::min(std::max(p.a, 0.0f), 1.0f)) * q;
                    a += aq;
                    r += aq * p.r;
                    g += aq * p.g;
                    b += aq * p.b;
                }
            }
            // Dividing by the summed alpha undoes that weighting. With transparent edges, a
            // footprint half outside an opaque frame gives alpha 0.5 and unchanged colour. The
            // threshold prevents a division by zero where nothing was covered.
            o[x] = a > 0.00000001 ? kelvra::Pixel{static_cast<float>(r / a), static_cast<float>(g / a),
                                                  static_cast<float>(b / a), static_cast<float>(a)}
                                  : kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
        }
    }
    return out;
}

// One luminance sample of the Reference, relative to its window median.
struct Probe {
    double x;
    double y;
    double value;
};

// Mean truncated squared log difference between the probes and the source
// seen at `scale`; kProbeUnusable when too few probes land.
double probeCost(const std::vector<Probe>& probes, const Image& source, const Stats& sourceStats, double cx, double cy,
                 double scale) {
    double sum = 0.0;
    long n = 0;
    for (const Probe& probe : probes) {
        const double px = (probe.x - cx) / scale + cx;
        const double py = (probe.y - cy) / scale + cy;
        // Probes that land outside are skipped, not clamped, since a repeated edge pixel would
        // count as false evidence.
        if (px < 0.0 || px > source.width - 1 || py < 0.0 || py > source.height - 1) continue;
        const kelvra::Pixel p = sample(source, px, py, true);
        if (p.a < 0.1f) continue;
        // Both sides are taken relative to their own window level, so a uniform exposure
        // difference between the frames cancels out.
        const double d = logLuminance(luminance(p)) - sourceStats.logLuminance - probe.value;
        // The cap limits a single outlier, such as a moved object, to the weight of a difference
        // of 2.
        sum += std::min(d * d, 4.0);
        ++n;
    }
    // At least 80 percent of the probes have to land, and never fewer than 17. Of 100 probes 80
    // are needed; of 20 probes 17, although 80 percent would be 16. Without this a scale could win
    // by pushing bad probes off the frame.
    const long needed = static_cast<long>(std::trunc(0.8 * static_cast<double>(probes.size())));
    return n >= 17 && n >= needed ? sum / static_cast<double>(n) : kProbeUnusable;
}

}  // namespace

ApertureAxis apertureAxis(double centre, double width, int n, bool clampEdges) {
    if (!std::isfinite(centre) || !std::isfinite(width) || width > 2.0)
        throw std::logic_error("Aperture footprint wider than two pixels");
    ApertureAxis axis;
    if (clampEdges) {
        // One pixel beyond the frame already yields only edge pixels for widths up to 2. Stopping
        // there changes no result and keeps the conversion to int below in range.
        centre = std::min(std::max(centre, -1.0), static_cast<double>(n));
    } else if (centre + width / 2.0 <= -0.5 || centre - width / 2.0 >= n - 0.5) {
        // An empty axis, count 0, which makes the caller's sums zero and its pixel transparent.
        return axis;
    }
    const double lo = centre - width / 2.0;
    const double hi = centre + width / 2.0;
    // Pixel i reaches from i - 0.5 to i + 0.5, hence the added half. Centre 10 and width 1.25 span
    // 9.375 to 10.625, so pixels 9, 10 and 11 get the weights 0.1, 0.8 and 0.1.
    const int first = static_cast<int>(std::floor(lo + 0.5));
    const int last = static_cast<int>(std::floor(hi + 0.5));
    for (int i = first; i <= last; ++i) {
        const double w = std::max(std::min(i + 0.5, hi) - std::max(i - 0.5, lo), 0.0) / width;
        // A footprint that ends exactly on a pixel border touches the next pixel with no overlap.
        // Skipping it keeps a two-pixel footprint within three entries.
        if (!(w > 0.0)) continue;
        if (!clampEdges && (i < 0 || i >= n)) continue;
        if (axis.count == 3) throw std::logic_error("Aperture footprint wider than two pixels");
        // Folding can list the edge pixel more than once; callers add the weights up, so the total
        // stays 1.
        axis.index[static_cast<std::size_t>(axis.count)] = std::min(std::max(i, 0), n - 1);
        axis.weight[static_cast<std::size_t>(axis.count)] = w;
        ++axis.count;
    }
    return axis;
}

// Starts from the manual framing and replaces it only if the registration result passes both tests
// below. Without a usable reference the confidence stays 0.
Framing pulsaneRefinedFraming(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const Common c = common(source, settings);
    Framing framing;
    framing.scale = c.scale;
    framing.shiftX = value(settings, "pulsane_shift_x", 0.0, -64.0, 64.0) * request.renderScaleX;
    framing.shiftY = value(settings, "pulsane_shift_y", 0.0, -64.0, 64.0) * request.renderScaleY;
    const Image* reference = fitReference(request, c);
    if (reference == nullptr) return framing;

    const bool lockScale = option(settings, "pulsane_allow_scale", 1.0) == 0.0;
    const double s = std::max(request.renderScaleX, request.renderScaleY);
    // The range is converted to render pixels: 8 at half size becomes 4. registration::global caps
    // the result at 32.
    const double maxShift = value(settings, "pulsane_translation", 8.0, 0.0, 32.0) * clampTo(s, 0.01, 16.0);
    const double strength = value(settings, "pulsane_fit_strength", 1.0, 0.0, 1.0);
    const registration::Region anchor{c.anchorX, c.anchorY, c.anchorW, c.anchorH};

    const std::vector<registration::Plane> ref = registration::pyramid(*reference, request, 3);
    const std::vector<registration::Plane> src = registration::pyramid(source, request, 3);
    // The search is centred on the manual framing, so hand-set values steer it. A scale range of 0
    // skips the scale search altogether.
    const registration::Transform fitted =
        registration::global(ref, src, request, maxShift, c.scale, lockScale ? 0.0 : c.range, anchor, c.centerX,
                             c.centerY, framing.shiftX, framing.shiftY);
    registration::Transform manual;
    manual.dx = framing.shiftX;
    manual.dy = framing.shiftY;
    manual.scale = c.scale;
    // Measured at full resolution with the same anchor and centre as the fit's final cost, which
    // makes the two costs comparable.
    const double manualCost = registration::globalCost(ref[0], src[0], manual, anchor, c.cx, c.cy).cost;

    // The fit has to save more than 2 percent: against a manual cost of 0.100 it needs less than
    // 0.098. This keeps near-equal fits from replacing hand-set values.
    if (fitted.confidence >= 0.3 && fitted.cost < 0.98 * manualCost) {
        // Strength 0.5 between a manual scale of 1 and a fitted 1.04 gives 1.02. The blend stays
        // between two scales that are each within 0.8 to 1.25.
        framing.scale = framing.scale + (fitted.scale - framing.scale) * strength;
        framing.shiftX = framing.shiftX + (fitted.dx - framing.shiftX) * strength;
        framing.shiftY = framing.shiftY + (fitted.dy - framing.shiftY) * strength;
        framing.confidence = fitted.confidence;
    } else {
        // A manual setting that already matches keeps the fit's confidence.
        framing.confidence = manualCost <= 0.00001 ? fitted.confidence : 0.0;
    }
    return framing;
}

Image pulsaneRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const Framing f = pulsaneRefinedFraming(request, settings);
    const double view = option(settings, "pulsane_diagnostic", 0.0);
    // Only the normal view may take this exit; the diagnostic views have to be drawn even when
    // nothing moves.
    if (view == 0.0 && std::abs(f.scale - 1.0) < 0.0000000001 && std::abs(f.shiftX) + std::abs(f.shiftY) < 0.0000000001)
        return source;
    if (!std::isfinite(f.shiftX) || !std::isfinite(f.shiftY))
        throw std::invalid_argument("Pulsane displacement exceeds finite render geometry");

    const Common c = common(source, settings);
    if (view == 0.0) {
        // Below 1 an output pixel covers more than one source pixel, and point sampling would skip
        // detail, so the area average is used.
        if (f.scale < 0.9999999999) return footprinted(request, f.scale, c.cx, c.cy, f.shiftX, f.shiftY, c.clampEdges);
        return resampled(request, f.scale, c.cx, c.cy, f.shiftX, f.shiftY, c.clampEdges);
    }

    const double s = std::max(request.renderScaleX, request.renderScaleY);
    // At least 1, so a translation range of 0 does not lead to a division by zero.
    const double reach = std::max(value(settings, "pulsane_translation", 8.0, 0.0, 32.0) * clampTo(s, 0.01, 16.0), 1.0);
    Image out(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    const std::size_t stride = static_cast<std::size_t>(source.width);
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        const double sy = (y - c.cy) / f.scale + c.cy + f.shiftY;
        for (int x = 0; x < source.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * stride + x;
            float v = static_cast<float>(f.confidence);
            if (view != 1.0) {
                const double sx = (x - c.cx) / f.scale + c.cx + f.shiftX;
                // Displacement relative to the search range: 3 across and 4 down is 5 pixels,
                // which with a reach of 8 shows as 0.625.
                v = static_cast<float>(std::min(std::hypot(sx - x, sy - y) / reach, 1.0));
            }
            out.pixels[i] = kelvra::Pixel{v, v, v, source.pixels[i].a};
        }
    }
    return out;
}

// Each early return leaves the manual scale in place, so the caller can use fit.scale without
// further checks.
LegacyFit pulsaneLegacyFit(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const Common c = common(source, settings);
    LegacyFit fit;
    fit.scale = c.scale;
    fit.searched = c.scale;
    const Image* reference = fitReference(request, c);
    if (reference == nullptr) return fit;

    const Area area{c.anchorX, c.anchorY, c.anchorW, c.anchorH};
    const Stats sourceStats = stats(source, area, request);
    const Stats referenceStats = stats(*reference, area, request);

    const int width = source.width;
    const int height = source.height;
    // Aims at roughly 1024 grid points whatever the frame size: 1920 by 1080 gives sqrt(2025) =
    // 45, a grid of 43 by 24 before the anchor is applied. Frames with fewer pixels use a step of
    // 1.
    const int step =
        toInt(std::trunc(std::sqrt(static_cast<double>(width) * height / 1024.0)), 1, std::numeric_limits<int>::max());
    std::vector<Probe> probes;
    std::vector<double> lights;
    for (int y = 0; y < height; y += step) {
        poll(request.cancel);
        if (!(std::abs((y + 0.5) / height - c.anchorY) <= c.anchorH / 2.0)) continue;
        for (int x = 0; x < width; x += step) {
            if (!(std::abs((x + 0.5) / width - c.anchorX) <= c.anchorW / 2.0)) continue;
            const kelvra::Pixel& p =
                reference->pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x];
            if (!(p.a >= 0.1f)) continue;
            const double light = logLuminance(luminance(p));
            probes.push_back(
                Probe{static_cast<double>(x), static_cast<double>(y), light - referenceStats.logLuminance});
            lights.push_back(light);
        }
    }
    double variance = 0.0;
    if (!lights.empty()) {
        double mean = 0.0;
        for (double l : lights) mean += l;
        mean /= static_cast<double>(lights.size());
        for (double l : lights) variance += (l - mean) * (l - mean);
        variance /= static_cast<double>(lights.size());
    }
    fit.variance = variance;
    // A nearly flat reference looks alike at each scale, so a search would only follow noise.
    if (!sourceStats.valid || !referenceStats.valid || !(variance > 0.005)) return fit;

    const auto cost = [&](double scale) { return probeCost(probes, source, sourceStats, c.cx, c.cy, scale); };
    const double manual = cost(c.scale);
    double best = manual;
    double bestScale = c.scale;
    // The coarse pass covers the full range in 33 steps: a range of 0.04 moves by 0.0025.
    // Candidates beyond the limits collapse onto 0.8 or 1.25, and repeats cannot win because the
    // comparison is strict.
    for (int k = -16; k <= 16; ++k) {
        poll(request.cancel);
        const double s = clampTo(c.scale + k * c.range / 16.0, 0.8, 1.25);
        const double e = cost(s);
        if (e < best) {
            best = e;
            bestScale = s;
        }
    }
    const double coarse = bestScale;
    // The fine pass uses steps eight times smaller, 0.0003125 in the same example, and reaches two
    // coarse steps to either side. It starts from the saved coarse value because bestScale changes
    // inside the loop.
    for (int k = -16; k <= 16; ++k) {
        poll(request.cancel);
        const double s = clampTo(coarse + k * c.range / 128.0, 0.8, 1.25);
        const double e = cost(s);
        if (e < best) {
            best = e;
            bestScale = s;
        }
    }
    fit.searchedAny = true;
    fit.searched = bestScale;
    fit.manualCost = manual;
    fit.bestCost = best;
    // A fitted scale must clearly beat the manual one and explain most of
    // the probes' contrast.
    if (best < 0.98 * manual && best < 0.35 * variance) fit.scale = bestScale;
    return fit;
}

// Uses only the scale of the fit and bilinear sampling in both zoom directions; the shift,
// strength and diagnostic settings are not read on this path.
Image pulsane(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const double scale = pulsaneLegacyFit(request, settings).scale;
    if (std::abs(scale - 1.0) < 0.0000000001) return source;
    const Common c = common(source, settings);
    return resampled(request, scale, c.cx, c.cy, 0.0, 0.0, c.clampEdges);
}

}  // namespace orvanta::temporal
