/*
 * Averages earlier frames into the current one, pixel by pixel, with weights that depend on each
 * frame's age. Both renderers first run a per-frame pass that measures whole-frame statistics and
 * drops scene cuts and large exposure jumps, then a per-row pass that appends a source row to the
 * result and blends the surviving frames into it. The refined path can also register frames to the
 * camera, weigh samples by local agreement and draw the accepted share in place of the picture.
 * The row functions overwrite the row they read, so each pixel is copied out before its result is
 * stored.
 */
#include "products/temporal/horavel.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "orvanta/families.hpp"
#include "products/temporal/frames.hpp"
#include "products/temporal/gate.hpp"
#include "products/temporal/history_rows.hpp"
#include "products/temporal/registration.hpp"
#include "products/temporal/stats.hpp"

namespace orvanta::temporal {
namespace {

constexpr int kPyramidLevels = 3;
// The bound is inclusive: a registration with exactly this confidence is accepted.
constexpr double kAlignedConfidence = 0.3;
// Identity contrast at or below this: a flat frame, used unaligned.
constexpr double kFlatContrast = 0.001;
// Frames further off than this overall, in stops, are never accumulated.
constexpr double kMaxOffset = 3.0;

// One kept frame of the refined model: profile weight, exposure offset in
// stops against the current frame and alignment trust.
struct Kept {
    // Refers to the history image by pointer, so that image has to outlive the row loop.
    RefFrame frame;
    // Comes from profileWeight alone; trust is kept apart so that the contribution view can divide
    // by the weights without it.
    double weight;
    double offset;
    double trust;
};

// fps as the refined model reads it ("above 0") and as 0.1 does ("finite
// and positive"); both fall back to 24.
double refinedFps(const Request& request) { return request.frameRate > 0.0 ? request.frameRate : 24.0; }
// The two readings differ for an infinite rate: the refined one keeps it, which makes every finite
// frame distance count as zero time, while this one uses 24.
double classicFps(const Request& request) {
    return std::isfinite(request.frameRate) && request.frameRate > 0.0 ? request.frameRate : 24.0;
}

// The kept frames of one row as the pixel loop reads them: row pointers
// and the per-frame numbers in plain arrays.
struct RowFrames {
    // Points at the caller's array, whose entries are replaced for each image row. The array
    // itself must keep its size while this struct is in use.
    const kelvra::Pixel* const* rows;
    const double* weight;
    const double* offset;
    const double* trust;
    std::size_t count;
};

// One refined row, in place. With kAligned each sample is weighed by its
// local agreement and the frame's trust; kView draws the accepted share
// instead of the result. The sums that a variant does not show are left out.
template <bool kAligned, bool kView>
void refinedRow(kelvra::Pixel* row, int width, const RowFrames& f, double rejection2, float amount,
                double nominalFloor) {
    for (int x = 0; x < width; ++x) {
        const kelvra::Pixel p = row[x];
        double r = p.r, g = p.g, b = p.b;
        // The current pixel enters with weight 1, so the divisor starts above zero even if every
        // sample is rejected.
        double total = 1.0;
        double accepted = 0.0;
        double l0 = 0.0;
        if constexpr (kAligned) l0 = logLuminance(lumOf(p));
        for (std::size_t i = 0; i < f.count; ++i) {
            const kelvra::Pixel& q = f.rows[i][x];
            double e = static_cast<double>(std::clamp(q.a, 0.0f, 1.0f)) * f.weight[i];
            if constexpr (kAligned) {
                // Subtracting the frame's overall exposure offset leaves only the local change. If
                // the whole frame is one stop brighter and this pixel is too, d is 0 and nothing
                // is rejected.
                const double d = (logLuminance(lumOf(q)) - l0) - f.offset[i];
                // A Gaussian falloff: with a rejection of 0.7, a sample 0.7 stops off keeps
                // exp(-1), about 0.37 of its weight, before trust is applied.
                e = e * std::exp(-(d * d) / rejection2) * f.trust[i];
            }
            if constexpr (kView) {
                accepted += e;
            } else {
                r += e * q.r;
                g += e * q.g;
                b += e * q.b;
                total += e;
            }
        }
        if constexpr (kView) {
            // The share is relative to what the frames would give if fully opaque, trusted and in
            // agreement. Weights 1 and 0.5 with 0.9 accepted give 0.9 / 1.5 = 0.6.
            const float v = static_cast<float>(accepted / nominalFloor);
            row[x] = kelvra::Pixel{v, v, v, p.a};
        } else {
            const float mr = static_cast<float>(r / total);
            const float mg = static_cast<float>(g / total);
            const float mb = static_cast<float>(b / total);
            // Amount blends from the untouched pixel at 0 to the full mean at 1. Alpha stays that
            // of the current frame.
            row[x] = kelvra::Pixel{p.r + (mr - p.r) * amount, p.g + (mg - p.g) * amount, p.b + (mb - p.b) * amount,
                                   p.a};
        }
    }
}

// One 0.1 row, in place: single-precision sums, the weight total in double.
void classicRow(kelvra::Pixel* row, int width, const kelvra::Pixel* const* rows, const float* weight,
                std::size_t count, float amount) {
    for (int x = 0; x < width; ++x) {
        const kelvra::Pixel p = row[x];
        float r = p.r, g = p.g, b = p.b;
        double total = 1.0;
        // Samples are weighed by age and alpha only. Two opaque frames of weight 1 make the total
        // 3, so each of the three pixels counts for a third.
        for (std::size_t i = 0; i < count; ++i) {
            const kelvra::Pixel& q = rows[i][x];
            const float e = weight[i] * std::clamp(q.a, 0.0f, 1.0f);
            r += e * q.r;
            g += e * q.g;
            b += e * q.b;
            total += e;
        }
        // The reciprocal is taken in double and narrowed once, then shared by the three channels;
        // dividing each channel instead could change the last bits.
        const float s = static_cast<float>(1.0 / total);
        row[x] = kelvra::Pixel{p.r + (r * s - p.r) * amount, p.g + (g * s - p.g) * amount,
                               p.b + (b * s - p.b) * amount, p.a};
    }
}

}  // namespace

double profileWeight(double profile, double frames, double fps, double decay) {
    if (profile == 0.0) return 1.0;
    // Three frames back at 24 fps with a decay of 0.25 gives exp(-0.125 / 0.25), about 0.61. Under
    // profile 2 the odd distance cuts that to about 0.061.
    const double w = std::exp(-(frames / fps) / decay);
    // Parity in double: a direct caller's times may be any finite values.
    if (profile == 2.0 && std::fmod(std::round(frames), 2.0) == 1.0) return w * 0.1;
    return w;
}

// Works in two passes because the row loop needs the complete list of kept frames and their
// nominal weight sum before the first pixel. Frames are therefore judged whole first, and a return
// inside the callback drops just that frame.
Image horavelRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    if (request.historyFrames().empty()) return startFrom(source);

    const bool cameraAligned = choiceValue(settings, "horavel_space", 0.0) == 1.0;
    const Area whole;
    const Stats current = stats(source, whole, request);
    std::vector<registration::Plane> sourcePyramid;
    // Built once and compared with every history frame's pyramid; it stays empty when alignment is
    // off.
    if (cameraAligned) sourcePyramid = registration::pyramid(source, request, kPyramidLevels);

    const double decay = value(settings, "horavel_decay", 0.25, 0.01, 4.0);
    const double cut = value(settings, "horavel_cut", 0.9, 0.05, 3.0);
    const double profile = choiceValue(settings, "horavel_profile", 1.0);
    const double fps = refinedFps(request);
    const double motion = cameraAligned ? searchRadius(value(settings, "horavel_motion", 16.0, 0.0, 32.0), request) : 0.0;

    std::vector<Kept> kept;
    forEachAdmitted(Horavel, Model::Refined02, request, settings, [&](const TimedImage& entry) {
        RefFrame frame;
        frame.image = &entry.image;
        double trust = 1.0;
        if (cameraAligned) {
            registration::Transform t;
            registration::MatchCost identity;
            {
                // The inner scope frees this frame's pyramid before the statistics are taken, so
                // pyramids do not pile up over the history.
                const std::vector<registration::Plane> framePyramid =
                    registration::pyramid(entry.image, request, kPyramidLevels);
                t = registration::global(sourcePyramid, framePyramid, request, motion, 1.0, 0.0,
                                         registration::Region{}, 0.5, 0.5, 0.0, 0.0);
                // Measures the match with no movement, about the image centre. Only its contrast
                // is used, to tell a flat frame from one with structure when registration fails.
                identity = registration::globalCost(sourcePyramid[0], framePyramid[0], registration::Transform{},
                                                    registration::Region{}, (source.width - 1) * 0.5,
                                                    (source.height - 1) * 0.5);
            }
            // Three outcomes follow: a confident match is aligned and trusted by its confidence, a
            // structured frame without one is dropped, and a flat frame goes on unaligned with
            // trust 1, since shifting it would hardly change it.
            if (t.confidence >= kAlignedConfidence) {
                frame.dx = t.dx;
                frame.dy = t.dy;
                frame.scale = t.scale;
                frame.confidence = t.confidence;
                frame.cost = t.cost;
                frame.aligned = true;
                trust = t.confidence;
            } else if (identity.contrast > kFlatContrast) {
                return;  // structure that no bounded translation matches
            }
        }
        // Taken through the frame after its offset is set, so an aligned frame is measured as it
        // will be read.
        const Stats s = stats(frame, whole, request);
        if (sceneDifference(source, frame, current, s, request, true) > cut) return;
        // Positive when the history frame is brighter. The row function subtracts it again, so a
        // uniform exposure change is not mistaken for movement.
        const double offset = s.logLuminance - current.logLuminance;
        if (std::abs(offset) > kMaxOffset) return;
        kept.push_back(Kept{frame, profileWeight(profile, request.time - entry.time, fps, decay), offset, trust});
    });
    if (kept.empty()) return startFrom(source);

    const double rejection = value(settings, "horavel_rejection", 0.7, 0.05, 3.0);
    const double amount = value(settings, "horavel_amount", 0.75, 0.0, 1.0);
    const bool contribution = choiceValue(settings, "horavel_diagnostic", 0.0) != 0.0;
    const double rejection2 = rejection * rejection;
    const float amountF = static_cast<float>(amount);
    // The nominal sum is the same at every pixel.
    double nominal = 0.0;
    for (const Kept& k : kept) nominal += k.weight;
    // The floor keeps the view's division finite when very old frames have weights that underflow
    // to zero.
    const double nominalFloor = std::max(nominal, 0.00000001);

    const std::size_t count = kept.size();
    std::vector<double> weights(count), offsets(count), trusts(count);
    // The numbers are split into plain arrays here so that the pixel loop does not step over whole
    // Kept records.
    for (std::size_t i = 0; i < count; ++i) {
        weights[i] = kept[i].weight;
        offsets[i] = kept[i].offset;
        trusts[i] = kept[i].trust;
    }
    std::vector<const kelvra::Pixel*> rows(count);
    // Each frame needs its own buffer, because the rows of all kept frames are read together for
    // every pixel.
    std::vector<std::vector<kelvra::Pixel>> scratch(count);
    const RowFrames frames{rows.data(), weights.data(), offsets.data(), trusts.data(), count};
    // The variant is fixed once for the image, which keeps both choices out of the pixel loop.
    const auto rowOf = cameraAligned ? (contribution ? refinedRow<true, true> : refinedRow<true, false>)
                                     : (contribution ? refinedRow<false, true> : refinedRow<false, false>);

    Image result = reserveLike(source);
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        for (std::size_t i = 0; i < count; ++i) rows[i] = frameRow(kept[i].frame, y, scratch[i]);
        rowOf(appendRow(result, source, y), source.width, frames, rejection2, amountF, nominalFloor);
    }
    // Carries over source pixels beyond width times height, if there are any, so the result ends
    // up as long as the source.
    appendRest(result, source);
    return result;
}

// Follows the same two passes as the refined renderer, but history rows are read straight from the
// stored images, with no scratch, local rejection or trust.
Image horavelClassic(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    if (request.historyFrames().empty()) return startFrom(source);

    const double amount = value(settings, "horavel_amount", 0.75, 0.0, 1.0);
    const double decay = value(settings, "horavel_decay", 0.25, 0.01, 4.0);
    const double cut = value(settings, "horavel_cut", 0.9, 0.05, 3.0);
    const double profile = choiceValue(settings, "horavel_profile", 1.0);
    const double fps = classicFps(request);
    const Area whole;
    const Stats current = stats(source, whole, request);

    std::vector<const Image*> kept;
    std::vector<float> weights;
    forEachAdmitted(Horavel, Model::Orvanta01, request, settings, [&](const TimedImage& entry) {
        const Stats s = stats(entry.image, whole, request);
        if (sceneDifference(source, entry.image, current, s, request, true) > cut) return;
        if (std::abs(s.logLuminance - current.logLuminance) > kMaxOffset) return;
        // Image and weight are pushed together, after both tests, so that index i means the same
        // frame in both vectors.
        kept.push_back(&entry.image);
        weights.push_back(static_cast<float>(profileWeight(profile, request.time - entry.time, fps, decay)));
    });
    // With amount 0 the blend would return each pixel's own colour, so a plain copy replaces the
    // whole row loop.
    if (kept.empty() || amount == 0.0 || source.height == 0) return startFrom(source);

    const float amountF = static_cast<float>(amount);
    const std::size_t stride = static_cast<std::size_t>(source.width);
    std::vector<const kelvra::Pixel*> rows(kept.size());
    Image result = reserveLike(source);
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        // Rows are located with the source's width, which requires the kept images to have the
        // source's dimensions.
        for (std::size_t i = 0; i < kept.size(); ++i) rows[i] = kept[i]->pixels.data() + static_cast<std::size_t>(y) * stride;
        classicRow(appendRow(result, source, y), source.width, rows.data(), weights.data(), kept.size(), amountF);
    }
    appendRest(result, source);
    return result;
}

}  // namespace orvanta::temporal
