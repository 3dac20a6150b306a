/*
 * Evens out exposure flicker and colour drift by multiplying each row of the current frame by a
 * gain per channel. Both renderers measure the current frame, collect usable neighbours through
 * forEachAdmitted, turn their offsets into one correction in stops per row, then pass the rows to
 * applyGains. The refined path works on pixel differences, optionally aligned, and can draw its
 * corrections as grey; the classic path compares frame and row statistics. Without history, valid
 * current statistics, an accepted neighbour or a non-zero amount, each returns its starting image.
 */
#include "products/temporal/calvane.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "orvanta/toolkit.hpp"
#include "products/temporal/frames.hpp"
#include "products/temporal/gate.hpp"
#include "products/temporal/history_rows.hpp"
#include "products/temporal/registration.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kPyramidLevels = 3;
// Longest row-smoothing radius in rows, whatever the render scale.
constexpr int kMaxSmoothRadius = 64;

// v within [lo, hi], with NaN kept NaN (the shared clampTo gives lo).
double clip(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Row-smoothing radius in rows: a huge, negative or NaN render scale from a
// direct caller gives 64 or 0 rather than reaching an integer conversion.
int smoothRadius(const Settings& settings, const Request& request) {
    return toInt(value(settings, "calvane_row_smooth", 3.0, 0.0, 32.0) * request.renderScaleY, 0, kMaxSmoothRadius);
}

double sign(double v) { return v > 0.0 ? 1.0 : (v < 0.0 ? -1.0 : 0.0); }

// A target in stops, less the deadband, within the limit, times the amount.
double correction(double target, double deadband, double limit, double amount) {
    // Subtracting the deadband keeps the result continuous as a target crosses its edge. The
    // amount comes after the limit, so the size never exceeds limit times amount: target -1.5 with
    // deadband 0.005, limit 1 and amount 0.5 gives -1.495, then -1, then -0.5.
    return clip(sign(target) * std::max(std::abs(target) - deadband, 0.0), -limit, limit) * amount;
}

// Replaces each row by the mean of the rows within `radius` (from a copy
// made first), summed in row order.
void smoothRows(std::vector<double>& rows, int radius) {
    if (radius <= 0) return;
    const std::vector<double> before = rows;
    const int height = static_cast<int>(rows.size());
    for (int y = 0; y < height; ++y) {
        // The window and its divisor shrink together at the edges, so rows there are not pulled
        // towards zero: with radius 3, row 0 averages rows 0 to 3.
        const int first = std::max(y - radius, 0);
        const int last = std::min(y + radius, height - 1);
        double sum = 0.0;
        for (int i = first; i <= last; ++i) sum += before[static_cast<std::size_t>(i)];
        rows[static_cast<std::size_t>(y)] = sum / static_cast<double>(last - first + 1);
    }
}

// Multiplies every pixel by 2^(colour + row correction) per channel.
void applyGains(Image& result, const std::vector<double>& rows, double cR, double cG, double cB,
                const Request& request) {
    const int width = result.width;
    for (int y = 0; y < result.height; ++y) {
        poll(request.cancel);
        const double cy = rows[static_cast<std::size_t>(y)];
        // Corrections are in stops, so colour and exposure add before exp2: 0.1 plus 0.4 gives a
        // gain of 2^0.5, about 1.41. Alpha is left as it was, and rows must hold one entry per
        // image row because the index is unchecked.
        const float gR = static_cast<float>(std::exp2(cR + cy));
        const float gG = static_cast<float>(std::exp2(cG + cy));
        const float gB = static_cast<float>(std::exp2(cB + cy));
        kelvra::Pixel* row = result.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            row[x].r *= gR;
            row[x].g *= gG;
            row[x].b *= gB;
        }
    }
}

// Grey levels for the correction: mid grey none, white the full brightening
// limit, black the full darkening limit.
void drawCorrection(Image& result, const std::vector<double>& rows, double limit, const Request& request) {
    const int width = result.width;
    for (int y = 0; y < result.height; ++y) {
        poll(request.cancel);
        // With limit 1, a correction of +1 gives 1.0, none gives 0.5 and -0.5 gives 0.25. The
        // caller holds limit to at least 0.05, so it cannot divide by zero.
        const float v = static_cast<float>(clip(rows[static_cast<std::size_t>(y)] / (2.0 * limit) + 0.5, 0.0, 1.0));
        kelvra::Pixel* row = result.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) row[x].r = row[x].g = row[x].b = v;
    }
}

// One accepted neighbour of the refined model.
struct Neighbour {
    RefFrame frame;
    double time;  // neighbour time minus current time
};

// Exposure and colour shift of a neighbour against the current frame over
// the area's sparse grid; `valid` false with fewer than 16 pairs.
Stats measureShift(const Image& source, const RefFrame& frame, const Area& area, const Request& request) {
    const int w = source.width;
    const int h = source.height;
    const int step = gridStep(w, h, 4096.0);
    std::vector<double> dL, dR, dG, dB;
    for (int y = 0; y < h; y += step) {
        poll(request.cancel);
        if (!insideRows(y, h, area)) continue;
        for (int x = 0; x < w; x += step) {
            if (!insideColumns(x, w, area)) continue;
            const kelvra::Pixel& p = source.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
            const kelvra::Pixel q = neighbourPixel(frame, x, y);
            if (!(p.a >= 0.1f) || !(q.a >= 0.1f)) continue;
            // Neighbour minus current: a positive value means the neighbour is brighter and the
            // current frame has to be raised to match.
            const double l = logLuminance(luminance(q)) - logLuminance(luminance(p));
            dL.push_back(l);
            // Taking the exposure part off leaves colour alone: a red channel up 0.3 with
            // luminance up 0.2 counts as a red shift of 0.1, and the shared 0.2 is not corrected
            // twice.
            dR.push_back((logChannel(q.r) - logChannel(p.r)) - l);
            dG.push_back((logChannel(q.g) - logChannel(p.g)) - l);
            dB.push_back((logChannel(q.b) - logChannel(p.b)) - l);
        }
    }
    if (dL.size() < 16) return Stats{};
    return Stats{median(dL), median(dR), median(dG), median(dB), true};
}

// Per-row exposure corrections of the row mode, before smoothing or fit.
std::vector<double> rowCorrections(const Image& source, const std::vector<Neighbour>& neighbours,
                                   const std::vector<double>& times, const Area& area, double deadband, double limit,
                                   double amount, bool trend, const Request& request) {
    const int w = source.width;
    const int h = source.height;
    // A width of 1920 gives step 10, so 192 columns before the area test; widths below 384 use
    // each column, since the division yields 0 or 1.
    const int step = std::max(w / 192, 1);
    std::vector<int> columns;
    for (int x = 0; x < w; x += step)
        if (insideColumns(x, w, area)) columns.push_back(x);
    std::vector<double> rows(static_cast<std::size_t>(h), 0.0);
    std::vector<double> sourceLogs(columns.size());
    std::vector<double> values;
    std::vector<double> offsets(neighbours.size());
    values.reserve(columns.size());
    // Only the columns are held to the sample area. Rows above and below it are measured as well,
    // since every row needs its own correction.
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        const kelvra::Pixel* row = source.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        for (std::size_t i = 0; i < columns.size(); ++i) sourceLogs[i] = logLuminance(luminance(row[columns[i]]));
        for (std::size_t n = 0; n < neighbours.size(); ++n) {
            values.clear();
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const kelvra::Pixel& p = row[columns[i]];
                const kelvra::Pixel q = neighbourPixel(neighbours[n].frame, columns[i], y);
                if (!(p.a > 0.1f) || !(q.a > 0.1f)) continue;
                values.push_back(logLuminance(luminance(q)) - sourceLogs[i]);
            }
            // Fewer than 4 usable pairs count as no offset. The slot must still be filled, because
            // exposureTarget pairs offsets and times by index.
            offsets[n] = values.size() >= 4 ? median(values) : 0.0;
        }
        rows[static_cast<std::size_t>(y)] = correction(exposureTarget(offsets, times, trend), deadband, limit, amount);
    }
    return rows;
}

// Reduces the row corrections to the best fit of the band frequency (and
// its second harmonic); unchanged when the system cannot be solved.
void fitBand(std::vector<double>& rows, double periodSetting, bool secondHarmonic, double limit, const Request& request) {
    const double period = periodSetting * request.renderScaleY;
    if (!(period > 0.0) || !std::isfinite(period))
        throw std::invalid_argument("Row-band period exceeds finite render geometry");
    // Phase advance per row of the second harmonic, the faster of the two. If it stays finite over
    // h rows, so do the phases below; a non-finite one would turn the sums into NaN.
    const double harmonicRate = 4.0 * kPi / period;
    const int h = static_cast<int>(rows.size());
    if (std::isinf(harmonicRate) || !std::isfinite(harmonicRate * h))
        throw std::invalid_argument("Pattern frequency exceeds finite render geometry");

    const auto basis = [&](int y, double f[5]) {
        const double phi = static_cast<double>(y) * (2.0 * kPi) / period;
        f[0] = 1.0;
        f[1] = std::cos(phi);
        f[2] = std::sin(phi);
        f[3] = secondHarmonic ? std::cos(2.0 * phi) : 0.0;
        f[4] = secondHarmonic ? std::sin(2.0 * phi) : 0.0;
    };
    // Normal equations of a least-squares fit: A gathers products of the basis terms and b their
    // products with the row corrections, so one pass over the rows is enough.
    double A[5][5] = {};
    double b[5] = {};
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        double f[5];
        basis(y, f);
        const double c = rows[static_cast<std::size_t>(y)];
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < 5; ++j) A[i][j] += f[i] * f[j];
            b[i] += f[i] * c;
        }
    }
    double k[5];
    if (!solve5(A, b, k)) return;
    for (int y = 0; y < h; ++y) {
        poll(request.cancel);
        double f[5];
        basis(y, f);
        double v = k[0] + k[1] * f[1] + k[2] * f[2];
        if (secondHarmonic) v = v + k[3] * f[3] + k[4] * f[4];
        // The fitted curve can rise above the values it was fitted to, so the limit is applied
        // again. The amount is already in the rows and must not be multiplied in twice.
        rows[static_cast<std::size_t>(y)] = clip(v, -limit, limit);
    }
}

}  // namespace

double exposureTarget(const std::vector<double>& offsets, const std::vector<double>& times, bool trend) {
    if (!trend) {
        // The added 0 is the current frame's own offset, which gives it one vote. Offsets -0.05,
        // 0.1, 0.1 and 0.9 with that 0 have the median 0.1, so the outlying 0.9 has no pull.
        std::vector<double> all = offsets;
        all.push_back(0.0);
        return median(all);
    }
    // Three weighted line fits through the current frame at (0, 0), weight 1,
    // each reweighting the neighbours by their residuals.
    const std::size_t n = offsets.size();
    std::vector<double> w(n, 1.0);
    std::vector<double> r(n);
    double intercept = 0.0;
    for (int fit = 0; fit < 3; ++fit) {
        double sw = 0.0, st = 0.0, sy = 0.0, stt = 0.0, sty = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            sw += w[i];
            st += w[i] * times[i];
            sy += w[i] * offsets[i];
            stt += w[i] * (times[i] * times[i]);
            sty += w[i] * times[i] * offsets[i];
        }
        // The current frame adds its weight of 1 here only, because its zero time and offset
        // contribute nothing to the other sums.
        const double s = 1.0 + sw;
        const double det = s * stt - st * st;
        // With no neighbours, or times too close to the current one, there is no line to solve,
        // and 0 means no correction.
        if (det <= 1e-8) return 0.0;
        // Neighbours at -1 and +1, both offset by 0.2, give s 3, det 6 and an intercept of 0.4 * 2
        // / 6, about 0.133. A steady fade of -0.2 and +0.2 gives 0 and is left alone. So, but for
        // rounding, does a single neighbour, since one line passes through both it and the origin.
        intercept = (sy * stt - st * sty) / det;
        const double slope = (s * sty - st * sy) / det;
        for (std::size_t i = 0; i < n; ++i) r[i] = std::abs(offsets[i] - intercept - times[i] * slope);
        // Residuals up to u keep full weight. The floor of 0.02 holds u at 0.03 or more, so a
        // near-perfect fit does not punish tiny deviations; at that floor a residual of 0.3 gets
        // weight 0.1.
        const double u = 1.5 * std::max(1.4826 * median(r), 0.02);
        for (std::size_t i = 0; i < n; ++i) w[i] = std::min(u / std::max(r[i], 1e-5), 1.0);
    }
    return intercept;
}

Image calvaneRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image result = startFrom(source);
    if (request.historyFrames().empty()) return result;

    const Area area{value(settings, "calvane_sample_x", 0.5, 0.0, 1.0), value(settings, "calvane_sample_y", 0.5, 0.0, 1.0),
                    value(settings, "calvane_sample_w", 0.8, 0.05, 1.0), value(settings, "calvane_sample_h", 0.8, 0.05, 1.0)};
    const Stats current = stats(source, area, request);
    if (!current.valid) return result;
    const double preserve = value(settings, "calvane_preserve", 1.2, 0.1, 6.0);
    const double cut = value(settings, "calvane_cut", 0.8, 0.05, 3.0);
    const double limit = value(settings, "calvane_limit", 1.0, 0.05, 4.0);
    const double amount = value(settings, "calvane_amount", 1.0, 0.0, 1.0);
    const double deadband = value(settings, "calvane_deadband", 0.005, 0.0, 0.1);
    const bool motion = choiceValue(settings, "calvane_motion", 1.0) == 1.0;

    const int w = source.width;
    const int h = source.height;
    const registration::Region region{area.centerX, area.centerY, area.width, area.height};
    std::vector<registration::Plane> currentPyramid;
    if (motion) currentPyramid = registration::pyramid(source, request, kPyramidLevels);
    const double maxShift = value(settings, "calvane_motion_range", 12.0, 0.0, 32.0) *
                            clip(std::max(request.renderScaleX, request.renderScaleY), 0.01, 16.0);

    std::vector<Neighbour> neighbours;
    std::vector<double> exposure;
    // The leading 0 stands for the current frame in the colour medians. The exposure list has
    // none, because exposureTarget accounts for the current frame itself.
    std::vector<double> colourR{0.0}, colourG{0.0}, colourB{0.0};
    forEachAdmitted(Calvane, Model::Refined02, request, settings, [&](const TimedImage& entry) {
        RefFrame frame{&entry.image, 0.0, 0.0, 1.0, 0.0, 1e6, false};
        if (motion) {
            // The neighbour's pyramid lives only for this entry.
            const std::vector<registration::Plane> other = registration::pyramid(entry.image, request, kPyramidLevels);
            const registration::Transform t = registration::global(currentPyramid, other, request, maxShift, 1.0, 0.0,
                                                                   region, 0.5, 0.5, 0.0, 0.0);
            if (t.confidence >= 0.3) {
                frame.dx = t.dx;
                frame.dy = t.dy;
                frame.scale = t.scale;
                frame.confidence = t.confidence;
                frame.cost = t.cost;
                frame.aligned = true;
            } else {
                // A textured area that no bounded translation matches is a
                // different picture; a flat one is read unaligned.
                const registration::MatchCost identity =
                    registration::globalCost(currentPyramid[0], other[0], registration::Transform{0.0, 0.0, 1.0, 0.0, 1e6},
                                             region, (w - 1) / 2.0, (h - 1) / 2.0);
                // Only the contrast of the unshifted comparison is used, not its cost. The return
                // skips this entry, not the render.
                if (identity.contrast > 0.001) return;
            }
        }
        const Stats neighbourStats = stats(frame, area, request);
        const Stats shift = measureShift(source, frame, area, request);
        if (!shift.valid) return;
        // A larger offset is taken as a real lighting change and left alone: at the default 1.2, a
        // neighbour 1.5 stops brighter is skipped.
        if (std::abs(shift.logLuminance) > preserve) return;
        if (sceneDifference(source, frame, current, neighbourStats, request, true) > cut) return;
        neighbours.push_back(Neighbour{frame, entry.time - request.time});
        exposure.push_back(shift.logLuminance);
        colourR.push_back(shift.logRed);
        colourG.push_back(shift.logGreen);
        colourB.push_back(shift.logBlue);
    });
    // Tested after the walk, so an admitted history image with too few pixels still throws at
    // amount 0. This return also comes before the diagnostic view, which is then not drawn.
    if (amount == 0.0 || neighbours.empty()) return result;

    const double chromaGain = value(settings, "calvane_chroma", 0.3, 0.0, 1.0) * amount;
    // A median red shift of 0.8 is held to 0.5 and, at the default 0.3 and full amount, becomes
    // 0.15 stops.
    const double cR = clip(median(colourR), -0.5, 0.5) * chromaGain;
    const double cG = clip(median(colourG), -0.5, 0.5) * chromaGain;
    const double cB = clip(median(colourB), -0.5, 0.5) * chromaGain;

    std::vector<double> times;
    for (const Neighbour& n : neighbours) times.push_back(n.time);
    const bool trend = choiceValue(settings, "calvane_trend", 1.0) == 1.0;
    // The whole-frame correction is spread over equal rows, so both modes end in the same drawing
    // code.
    std::vector<double> rows(static_cast<std::size_t>(h), correction(exposureTarget(exposure, times, trend), deadband, limit, amount));

    if (choiceValue(settings, "calvane_mode", 0.0) == 1.0) {
        rows = rowCorrections(source, neighbours, times, area, deadband, limit, amount, trend, request);
        if (choiceValue(settings, "calvane_band_mode", 0.0) == 1.0) {
            fitBand(rows, value(settings, "calvane_band_period", 24.0, 2.0, 512.0),
                    choiceValue(settings, "calvane_band_harmonics", 1.0) >= 2.0, limit, request);
        } else {
            // Smoothing and band fit exclude each other: a mean over neighbouring rows would
            // flatten the ripple the fit looks for.
            smoothRows(rows, smoothRadius(settings, request));
        }
    }

    if (choiceValue(settings, "calvane_diagnostic", 0.0) != 0.0)
        drawCorrection(result, rows, limit, request);
    else
        applyGains(result, rows, cR, cG, cB, request);
    return result;
}

Image calvaneClassic(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image result = startFrom(source);
    if (request.historyFrames().empty()) return result;

    const Area area{value(settings, "calvane_sample_x", 0.5, 0.0, 1.0), value(settings, "calvane_sample_y", 0.5, 0.0, 1.0),
                    value(settings, "calvane_sample_w", 0.8, 0.05, 1.0), value(settings, "calvane_sample_h", 0.8, 0.05, 1.0)};
    const Stats current = stats(source, area, request);
    if (!current.valid) return result;
    const double amount = value(settings, "calvane_amount", 1.0, 0.0, 1.0);
    const double limit = value(settings, "calvane_limit", 1.0, 0.05, 4.0);
    const double preserve = value(settings, "calvane_preserve", 1.2, 0.1, 6.0);
    const double cut = value(settings, "calvane_cut", 0.8, 0.05, 3.0);
    const double chroma = value(settings, "calvane_chroma", 0.3, 0.0, 1.0);

    std::vector<const Image*> accepted;
    // These hold absolute logs with the current frame first, whereas the refined path stores
    // differences from it; here the current value is subtracted after the median.
    std::vector<double> logL{current.logLuminance}, logR{current.logRed}, logG{current.logGreen}, logB{current.logBlue};
    forEachAdmitted(Calvane, Model::Orvanta01, request, settings, [&](const TimedImage& entry) {
        const Stats s = stats(entry.image, area, request);
        // Exposure first: a genuine lighting change is left alone before the
        // scene is compared.
        if (!s.valid || !(std::abs(s.logLuminance - current.logLuminance) <= preserve)) return;
        if (!(sceneDifference(source, entry.image, current, s, request, true) <= cut)) return;
        accepted.push_back(&entry.image);
        logL.push_back(s.logLuminance);
        logR.push_back(s.logRed);
        logG.push_back(s.logGreen);
        logB.push_back(s.logBlue);
    });
    if (amount == 0.0 || accepted.empty()) return result;

    const double mL = median(logL);
    const int h = source.height;
    // A current log of -2.0 with neighbours at -1.8 and -1.7 has the median -1.8, so at full
    // amount the frame is raised by 0.2 stops. No deadband applies in this path.
    std::vector<double> rows(static_cast<std::size_t>(h), clip(mL - current.logLuminance, -limit, limit) * amount);

    if (choiceValue(settings, "calvane_mode", 0.0) == 1.0) {
        const std::vector<double> currentRows = rowLights(source, area, request);
        std::vector<std::vector<double>> otherRows;
        for (const Image* image : accepted) otherRows.push_back(rowLights(*image, area, request));
        // Slot 0 is the current row, and every slot is rewritten for each row, so no value carries
        // over.
        std::vector<double> values(accepted.size() + 1);
        for (int y = 0; y < h; ++y) {
            poll(request.cancel);
            const std::size_t row = static_cast<std::size_t>(y);
            values[0] = currentRows[row];
            for (std::size_t i = 0; i < otherRows.size(); ++i) values[i + 1] = otherRows[i][row];
            rows[row] = clip(median(values) - currentRows[row], -limit, limit) * amount;
        }
        smoothRows(rows, smoothRadius(settings, request));
    }

    // Colour stays one shift for the whole frame in row mode too, held to half a stop before
    // amount and chroma scale it down.
    const double cR = clip(median(logR) - current.logRed, -0.5, 0.5) * amount * chroma;
    const double cG = clip(median(logG) - current.logGreen, -0.5, 0.5) * amount * chroma;
    const double cB = clip(median(logB) - current.logBlue, -0.5, 0.5) * amount * chroma;
    applyGains(result, rows, cR, cG, cB, request);
    return result;
}

}  // namespace orvanta::temporal
