/*
 * Adds a fading trace of earlier bright light to the current frame and scales that frame by one
 * exposure gain. Each renderer first walks the history to collect kept frames, their age weights
 * and a weighted sum of log luminance. That sum gives the gain, the weights become per-frame
 * shares, and a shared row function then adds the residuals. The renderers differ in the strength
 * function they hand to it, in how weights are normalised, and in whether frames can be aligned or
 * rejected as scene cuts.
 */
#include "products/temporal/lingora.hpp"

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
// Inclusive, and decisive when alignment is on: a frame below it is left out altogether.
constexpr double kAlignedConfidence = 0.35;
// Frames whose age weight falls below the floor are skipped, which spares a row read per image row
// for a trace too faint to matter.
constexpr double kRefinedWeightFloor = 1e-7;
constexpr double kClassicWeightFloor = 1e-6;
// Largest adaptation excursion, stops.
constexpr double kMaxExcursion = 1.5;

// Luminance raised to 0 when negative.
float lum(const kelvra::Pixel& p) {
    const float l = lumOf(p);
    return l < 0.0f ? 0.0f : l;
}

// The adaptation gain: the frame's departure from the weighted mean of its
// own and the kept frames' log luminance, exaggerated.
float adaptationGain(double current, double sum, double weight, double adaptation) {
    // A frame 2 stops above the mean is clamped to 1.5; with an adaptation of 0.35 the gain is
    // 2^0.525, about 1.44. A frame darker than the mean gets a gain below 1, and adaptation 0
    // gives exactly 1.
    return static_cast<float>(std::exp2(clampTo(current - sum / weight, -kMaxExcursion, kMaxExcursion) * adaptation));
}

struct Kept {
    // Holds a pointer to the history image, not its pixels, so the history must stay alive until
    // the last row is done.
    RefFrame frame;
    double weight;
};

// One row of either model: each pixel starts at its colour times the gain
// and adds the residuals of the kept frames' rows in their order. Most
// history pixels hold no light above the pixel's threshold and a float
// compare rules them out; the rest (NaN included) take the model's exact
// test: strength(i, e, alpha, s) gives frame i's strength s, or false when
// the pixel adds nothing. Pixel by pixel across all frames, so that every
// frame is read as one steady stream.
template <class Strength>
void renderRow(kelvra::Pixel* row, int width, const kelvra::Pixel* const* rows, std::size_t count, float gain,
               double threshold, bool complementary, Strength&& strength) {
    for (int x = 0; x < width; ++x) {
        kelvra::Pixel p = row[x];
        // History light has to exceed both the threshold and what the pixel shows now, measured
        // before the gain. With a threshold of 0.35 and a pixel at 0.5, a history value of 0.8
        // leaves an excess of 0.3, and one of 0.45 leaves none.
        const double tau = std::max(threshold, static_cast<double>(lum(p)));
        // Lets the loop reject in single precision with the same outcome as comparing against tau
        // in double.
        const float below = floatBelow(tau);
        p.r *= gain;
        p.g *= gain;
        p.b *= gain;
        for (std::size_t i = 0; i < count; ++i) {
            const kelvra::Pixel& q = rows[i][x];
            // Negative luminance is raised to 0, which never passes either.
            if (lumOf(q) <= below) continue;
            const float yq = lum(q);
            const double e = std::max(static_cast<double>(yq) - tau, 0.0);
            float s = 0.0f;
            if (!strength(i, e, q.a, s)) continue;
            // Worked out only after the strength test has passed, since it costs several
            // divisions.
            const kelvra::Pixel v = residualColour(q, yq, complementary);
            p.r += s * v.r;
            p.g += s * v.g;
            p.b += s * v.b;
        }
        // Alpha is never touched, so the trace changes colour but not coverage.
        row[x] = p;
    }
}

}  // namespace

double persistenceNormaliser(double history, double fps, double decay) {
    // With a history of 6, 24 fps and a decay of 0.35 this is 1 - exp(-6.5 / 24 / 0.35), about
    // 0.54. The floor protects the later division when the decay is very long against the history.
    return std::max(1.0 - std::exp(-(history + 0.5) / fps / decay), 0.000001);
}

double persistenceWeight(double frames, double fps, double decay, double normaliser) {
    const double d = frames / fps;
    const double h = 0.5 / fps;
    // Each frame covers half an interval either side of its time, so neighbours meet without
    // overlap and whole distances 0 to history add up to 1 while the normaliser is above its
    // floor. One frame back at 24 fps, decay 0.35 and history 6 gives about 0.196. The clamp stops
    // frame 0 from reaching into the future.
    return (std::exp(-std::max(d - h, 0.0) / decay) - std::exp(-(d + h) / decay)) / normaliser;
}

double classicPersistenceWeight(double frames, double fps, double decay) {
    // Samples the decay curve at one instant instead of over an interval: 6 frames back at 24 fps
    // with a decay of 0.35 gives exp(-6 / 8.4), about 0.49.
    return std::exp(-frames / (decay * fps));
}

kelvra::Pixel residualColour(const kelvra::Pixel& q, float luminance, bool complementary) {
    if (!complementary) {
        // The floor avoids dividing by zero for black or negative light.
        const float y = luminance > 0.000001f ? luminance : 0.000001f;
        return {std::max(q.r, 0.0f) / y, std::max(q.g, 0.0f) / y, std::max(q.b, 0.0f) / y, 0.0f};
    }
    // Dividing by the largest channel removes brightness before inverting. For (2, 1, 0) the
    // ratios are (1, 0.5, 0) and the complement is (0, 0.5, 1), which is then scaled by its
    // luminance of about 0.4.
    const float m = std::max(std::max(std::max(q.r, q.g), q.b), 0.000001f);
    kelvra::Pixel c{1.0f - std::clamp(q.r / m, 0.0f, 1.0f), 1.0f - std::clamp(q.g / m, 0.0f, 1.0f),
                    1.0f - std::clamp(q.b / m, 0.0f, 1.0f), 0.0f};
    // Light without a usable complement (white, grey) leaves a neutral trace.
    if (lum(c) < 0.03f) c = {1.0f, 1.0f, 1.0f, 0.0f};
    // The floor limits how far dark complements are boosted. Yellow leaves pure blue at luminance
    // 0.059, so blue becomes 12.5 and the trace has luminance 0.74 instead of 1.
    const float y = std::max(lum(c), 0.08f);
    return {c.r / y, c.g / y, c.b / y, 0.0f};
}

// The whole history is judged before any pixel is written, because the gain depends on every kept
// frame and applies from the first row on.
Image lingoraRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    if (request.historyFrames().empty()) return startFrom(source);

    const double decay = value(settings, "lingora_decay", 0.35, 0.01, 4.0);
    const double threshold = value(settings, "lingora_threshold", 0.35, 0.0, 8.0);
    const double knee = value(settings, "lingora_knee", 0.08, 0.0, 1.0);
    const double amount = value(settings, "lingora_amount", 0.45, 0.0, 2.0);
    const double cut = value(settings, "lingora_cut", 0.9, 0.05, 3.0);
    const bool cameraAligned = choiceValue(settings, "lingora_space", 0.0) == 1.0;
    const bool complementary = choiceValue(settings, "lingora_color", 1.0) == 1.0;

    const Area whole;
    const Stats current = stats(source, whole, request);
    std::vector<registration::Plane> sourcePyramid;
    if (cameraAligned) sourcePyramid = registration::pyramid(source, request, kPyramidLevels);

    const double history = value(settings, "lingora_history", 6.0, 1.0, 8.0);
    const double fps = request.frameRate > 0.0 ? request.frameRate : 24.0;
    // Based on the history setting, not on how many frames are kept, so a missing or rejected
    // frame weakens the trace instead of brightening the others.
    const double normaliser = persistenceNormaliser(history, fps, decay);
    const double motion = cameraAligned ? searchRadius(value(settings, "lingora_motion", 8.0, 0.0, 32.0), request) : 0.0;

    // The current frame opens the mean with weight 1. If no valid frame joins it, the mean equals
    // the current value and the gain is 1.
    double lightSum = current.logLuminance;
    double lightWeight = 1.0;
    std::vector<Kept> kept;
    forEachAdmitted(Lingora, Model::Refined02, request, settings, [&](const TimedImage& entry) {
        RefFrame frame;
        frame.image = &entry.image;
        if (cameraAligned) {
            registration::Transform t;
            {
                const std::vector<registration::Plane> framePyramid =
                    registration::pyramid(entry.image, request, kPyramidLevels);
                t = registration::global(sourcePyramid, framePyramid, request, motion, 1.0, 0.0,
                                         registration::Region{}, 0.5, 0.5, 0.0, 0.0);
            }
            // Never used unaligned: a frame that cannot be registered is left out.
            if (!(t.confidence >= kAlignedConfidence)) return;
            frame.dx = t.dx;
            frame.dy = t.dy;
            frame.scale = t.scale;
            frame.confidence = t.confidence;
            frame.cost = t.cost;
            frame.aligned = true;
        }
        // Measured after the offsets are set, so the cut test and the light mean see the frame as
        // it will be drawn.
        const Stats s = stats(frame, whole, request);
        if (sceneDifference(source, frame, current, s, request, false) > cut) return;
        const double w = persistenceWeight(request.time - entry.time, fps, decay, normaliser);
        if (w < kRefinedWeightFloor) return;
        kept.push_back(Kept{frame, w});
        // A frame without valid statistics is kept out of the mean but still leaves its trace.
        if (current.valid && s.valid) {
            lightSum += s.logLuminance * w;
            lightWeight += w;
        }
    });
    if (kept.empty()) return startFrom(source);

    const double adaptation = value(settings, "lingora_adaptation", 0.35, 0.0, 1.0);
    const float gain = adaptationGain(current.logLuminance, lightSum, lightWeight, adaptation);

    std::vector<double> shares(kept.size());
    // Folding the amount in here leaves a single multiplication per pixel for each frame's part.
    for (std::size_t i = 0; i < kept.size(); ++i) shares[i] = kept[i].weight * amount;
    const auto strength = [&](std::size_t i, double e, float alpha, float& s) {
        if (e == 0.0) return false;
        // The knee softens the onset: at a knee of 0.08 an excess of 0.08 yields 0.04, half of it,
        // while 0.8 yields about 0.73. The tiny constant keeps the division defined when the knee
        // is 0.
        const double softened = e * e / (knee + e + 0.00000001);
        if (softened <= 0.0 || alpha <= 0.0f) return false;
        s = static_cast<float>(softened * shares[i]) * std::clamp(alpha, 0.0f, 1.0f);
        return true;
    };

    Image result = reserveLike(source);
    std::vector<const kelvra::Pixel*> rows(kept.size());
    std::vector<std::vector<kelvra::Pixel>> scratch(kept.size());
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        // Every frame has its own scratch buffer because an aligned row lives there until
        // renderRow has read all frames.
        for (std::size_t i = 0; i < kept.size(); ++i) rows[i] = frameRow(kept[i].frame, y, scratch[i]);
        renderRow(appendRow(result, source, y), source.width, rows.data(), rows.size(), gain, threshold, complementary,
                  strength);
    }
    appendRest(result, source);
    return result;
}

// Shares the row function with the refined renderer, but admits frames by weight alone and hands
// over a strength that is linear in the excess.
Image lingoraClassic(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    if (request.historyFrames().empty()) return startFrom(source);

    const double decay = value(settings, "lingora_decay", 0.35, 0.01, 4.0);
    const double amount = value(settings, "lingora_amount", 0.45, 0.0, 2.0);
    const double threshold = value(settings, "lingora_threshold", 0.35, 0.0, 8.0);
    const double adaptation = value(settings, "lingora_adaptation", 0.35, 0.0, 1.0);
    const bool complementary = choiceValue(settings, "lingora_color", 1.0) == 1.0;
    const double fps = std::isfinite(request.frameRate) && request.frameRate > 0.0 ? request.frameRate : 24.0;

    const Area whole;
    const Stats current = stats(source, whole, request);
    double lightSum = current.logLuminance;
    double lightWeight = 1.0;
    std::vector<const Image*> kept;
    std::vector<double> weights;
    forEachAdmitted(Lingora, Model::Orvanta01, request, settings, [&](const TimedImage& entry) {
        const double w = classicPersistenceWeight(request.time - entry.time, fps, decay);
        // Tested before the statistics, so that no whole-frame measurement is spent on a frame
        // that will be dropped.
        if (w < kClassicWeightFloor) return;
        kept.push_back(&entry.image);
        weights.push_back(w);
        const Stats s = stats(entry.image, whole, request);
        if (current.valid && s.valid) {
            lightSum += s.logLuminance * w;
            lightWeight += w;
        }
    });
    if (kept.empty()) return startFrom(source);

    // Without valid statistics for the current frame there is nothing to compare the mean with, so
    // the exposure is left alone.
    const float gain = current.valid ? adaptationGain(current.logLuminance, lightSum, lightWeight, adaptation) : 1.0f;
    double total = 0.0;
    for (double w : weights) total += w;
    // Only sums above 1 are scaled down: weights 0.9 and 0.8 are divided by 1.7, while a single
    // weight of 0.6 stays 0.6 and is not raised to full strength.
    total = std::max(total, 1.0);
    std::vector<double> shares(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) shares[i] = weights[i] * amount / total;

    const auto strength = [&](std::size_t i, double e, float alpha, float& s) {
        if (e <= 0.0 || alpha <= 0.0f) return false;
        // The residual grows in proportion to the excess. Alpha above 1 counts as 1, and the test
        // above has already ruled out zero and negative alpha.
        s = static_cast<float>(static_cast<double>(std::min(alpha, 1.0f)) * (e * shares[i]));
        return true;
    };

    Image result = reserveLike(source);
    const std::size_t stride = static_cast<std::size_t>(source.width);
    std::vector<const kelvra::Pixel*> rows(kept.size());
    for (int y = 0; y < source.height; ++y) {
        poll(request.cancel);
        // The source's width sets the row offset, so the kept images must match the source in
        // size.
        for (std::size_t i = 0; i < kept.size(); ++i) rows[i] = kept[i]->pixels.data() + static_cast<std::size_t>(y) * stride;
        renderRow(appendRow(result, source, y), source.width, rows.data(), rows.size(), gain, threshold, complementary,
                  strength);
    }
    // Runs after the last row, since it copies from wherever the appended rows stopped.
    appendRest(result, source);
    return result;
}

}  // namespace orvanta::temporal
