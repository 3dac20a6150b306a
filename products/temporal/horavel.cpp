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
constexpr double kAlignedConfidence = 0.3;
// Identity contrast at or below this: a flat frame, used unaligned.
constexpr double kFlatContrast = 0.001;
// Frames further off than this overall, in stops, are never accumulated.
constexpr double kMaxOffset = 3.0;

// One kept frame of the refined model: profile weight, exposure offset in
// stops against the current frame and alignment trust.
struct Kept {
    RefFrame frame;
    double weight;
    double offset;
    double trust;
};

// fps as the refined model reads it ("above 0") and as 0.1 does ("finite
// and positive"); both fall back to 24.
double refinedFps(const Request& request) { return request.frameRate > 0.0 ? request.frameRate : 24.0; }
double classicFps(const Request& request) {
    return std::isfinite(request.frameRate) && request.frameRate > 0.0 ? request.frameRate : 24.0;
}

}  // namespace

double profileWeight(double profile, double frames, double fps, double decay) {
    if (profile == 0.0) return 1.0;
    const double w = std::exp(-(frames / fps) / decay);
    // Parity in double: a direct caller's times may be any finite values.
    if (profile == 2.0 && std::fmod(std::round(frames), 2.0) == 1.0) return w * 0.1;
    return w;
}

Image horavelRefined(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image out = startFrom(source);
    if (request.historyFrames().empty()) return out;

    const bool cameraAligned = choiceValue(settings, "horavel_space", 0.0) == 1.0;
    const Area whole;
    const Stats current = stats(source, whole, request);
    std::vector<registration::Plane> sourcePyramid;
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
                const std::vector<registration::Plane> framePyramid =
                    registration::pyramid(entry.image, request, kPyramidLevels);
                t = registration::global(sourcePyramid, framePyramid, request, motion, 1.0, 0.0,
                                         registration::Region{}, 0.5, 0.5, 0.0, 0.0);
                identity = registration::globalCost(sourcePyramid[0], framePyramid[0], registration::Transform{},
                                                    registration::Region{}, (source.width - 1) * 0.5,
                                                    (source.height - 1) * 0.5);
            }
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
        const Stats s = stats(frame, whole, request);
        if (sceneDifference(source, frame, current, s, request, true) > cut) return;
        const double offset = s.logLuminance - current.logLuminance;
        if (std::abs(offset) > kMaxOffset) return;
        kept.push_back(Kept{frame, profileWeight(profile, request.time - entry.time, fps, decay), offset, trust});
    });
    if (kept.empty()) return out;

    const double rejection = value(settings, "horavel_rejection", 0.7, 0.05, 3.0);
    const double amount = value(settings, "horavel_amount", 0.75, 0.0, 1.0);
    const bool contribution = choiceValue(settings, "horavel_diagnostic", 0.0) != 0.0;
    const double rejection2 = rejection * rejection;
    const float amountF = static_cast<float>(amount);
    // The nominal sum is the same at every pixel.
    double nominal = 0.0;
    for (const Kept& k : kept) nominal += k.weight;
    const double nominalFloor = std::max(nominal, 0.00000001);

    const std::size_t count = kept.size();
    const int width = out.width;
    std::vector<const kelvra::Pixel*> rows(count);
    std::vector<std::vector<kelvra::Pixel>> scratch(count);
    for (int y = 0; y < out.height; ++y) {
        poll(request.cancel);
        for (std::size_t i = 0; i < count; ++i) rows[i] = frameRow(kept[i].frame, y, scratch[i]);
        kelvra::Pixel* row = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            const kelvra::Pixel p = row[x];
            double r = p.r, g = p.g, b = p.b;
            double total = 1.0;
            double accepted = 0.0;
            // The current pixel's log2 only matters for rejection.
            const double l0 = cameraAligned ? logLuminance(luminance(p)) : 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const kelvra::Pixel& q = rows[i][x];
                double e = static_cast<double>(std::clamp(q.a, 0.0f, 1.0f)) * kept[i].weight;
                if (cameraAligned) {
                    const double d = (logLuminance(luminance(q)) - l0) - kept[i].offset;
                    e = e * std::exp(-(d * d) / rejection2) * kept[i].trust;
                }
                r += e * q.r;
                g += e * q.g;
                b += e * q.b;
                total += e;
                accepted += e;
            }
            if (contribution) {
                const float v = static_cast<float>(accepted / nominalFloor);
                row[x] = kelvra::Pixel{v, v, v, p.a};
            } else {
                const float mr = static_cast<float>(r / total);
                const float mg = static_cast<float>(g / total);
                const float mb = static_cast<float>(b / total);
                row[x] = kelvra::Pixel{p.r + (mr - p.r) * amountF, p.g + (mg - p.g) * amountF,
                                       p.b + (mb - p.b) * amountF, p.a};
            }
        }
    }
    return out;
}

Image horavelClassic(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    Image out = startFrom(source);
    if (request.historyFrames().empty()) return out;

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
        kept.push_back(&entry.image);
        weights.push_back(static_cast<float>(profileWeight(profile, request.time - entry.time, fps, decay)));
    });
    if (kept.empty() || amount == 0.0 || out.height == 0) return out;

    const float amountF = static_cast<float>(amount);
    const std::size_t count = kept.size();
    const int width = out.width;
    const std::size_t stride = static_cast<std::size_t>(width);
    std::vector<const kelvra::Pixel*> rows(count);
    for (int y = 0; y < out.height; ++y) {
        poll(request.cancel);
        for (std::size_t i = 0; i < count; ++i) rows[i] = kept[i]->pixels.data() + static_cast<std::size_t>(y) * stride;
        kelvra::Pixel* row = out.pixels.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const kelvra::Pixel p = row[x];
            float r = p.r, g = p.g, b = p.b;
            double total = 1.0;
            for (std::size_t i = 0; i < count; ++i) {
                const kelvra::Pixel& q = rows[i][x];
                const float e = weights[i] * std::clamp(q.a, 0.0f, 1.0f);
                r += e * q.r;
                g += e * q.g;
                b += e * q.b;
                total += e;
            }
            const float s = static_cast<float>(1.0 / total);
            row[x] = kelvra::Pixel{p.r + (r * s - p.r) * amountF, p.g + (g * s - p.g) * amountF,
                                   p.b + (b * s - p.b) * amountF, p.a};
        }
    }
    return out;
}

}  // namespace orvanta::temporal
