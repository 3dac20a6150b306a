/*
 * Renders two synthetic images, the second a shifted and slightly scaled copy of the first, and
 * runs pyramid building, registration and frame statistics over them. Both pyramids feed the
 * global and local registration calls, while the statistics read the images directly. Pyramid and
 * registration results are chained, each hash seeding the next, so reordering those calls changes
 * the outcome. Images, pyramids and request are locals, so each run works on its own set.
 */
#pragma once

// One fixed set of measurements of the family, reduced to FNV-1a hashes of
// their bits: pinned in the tests and compared between serial and
// concurrent runs.

#include <cstdint>
#include <vector>

#include "products/temporal/registration.hpp"
#include "products/temporal/stats.hpp"
#include "temporal_fixture.hpp"

namespace orvanta::testing {

struct MeasurementHashes {
    std::uint64_t pyramid = 0;
    std::uint64_t global = 0;
    std::uint64_t local = 0;
    std::uint64_t statistics = 0;

    // A field added above must be compared here too, or a difference in it goes unnoticed.
    bool operator==(const MeasurementHashes& o) const {
        return pyramid == o.pyramid && global == o.global && local == o.local && statistics == o.statistics;
    }
};

// A 50 x 49 frame (three levels) with a transparent corner and a soft
// alpha ramp, a copy moved by (1.25, -0.75) at scale 1.02, and the lot.
inline MeasurementHashes measureFixture() {
    // Outside the clear corner alpha climbs with x + y: 0.4 at (0, 5), capped at 1 from about x +
    // y = 35.
    const auto alphaOf = [](int x, int y) {
        if (x < 6 && y < 5) return 0.0f;
        return std::min(1.0f, 0.3f + 0.02f * static_cast<float>(x + y));
    };
    // Scales about the centre (24.5, 24) after undoing the shift: with dx 1.25, u = 25.75 samples
    // the texture at 24.5.
    const auto frame = [&](double dx, double dy, double scale) {
        const double cx = 49 * 0.5, cy = 48 * 0.5;
        Image image = texturedFrame(50, 49, [=](double& u, double& v) {
            u = (u - dx - cx) * scale + cx;
            v = (v - dy - cy) * scale + cy;
        });
        // Alpha goes by pixel position, so it stays put when the texture moves.
        for (int y = 0; y < 49; ++y)
            for (int x = 0; x < 50; ++x) image.pixels[static_cast<std::size_t>(y) * 50 + x].a = alphaOf(x, y);
        image.pixels[7 * 50 + 30].r = 3.0f;  // a coloured highlight
        return image;
    };
    const Image reference = frame(0, 0, 1.0);
    const Image other = frame(1.25, -0.75, 1.02);
    // The request points at a local image, which must outlive every call below.
    Request request;
    request.source = &reference;

    MeasurementHashes h;
    const std::vector<registration::Plane> ref = registration::pyramid(reference, request, 3);
    const std::vector<registration::Plane> oth = registration::pyramid(other, request, 3);
    // The level count goes in first, then each plane's values before its weights.
    h.pyramid = fnv1a(std::vector<int>{static_cast<int>(ref.size())});
    for (const registration::Plane& p : ref) h.pyramid = fnv1a(p.weight, fnv1a(p.value, h.pyramid));
    for (const registration::Plane& p : oth) h.pyramid = fnv1a(p.weight, fnv1a(p.value, h.pyramid));

    const auto transformBits = [](const registration::Transform& t, std::uint64_t seed) {
        return fnv1a(std::vector<double>{t.dx, t.dy, t.scale, t.confidence, t.cost}, seed);
    };
    const registration::Region window{0.5, 0.5, 0.9, 0.9};
    h.global = transformBits(registration::global(ref, oth, request, 6, 1.0, 0.05, window, 0.5, 0.5, 0, 0), 1);
    h.global = transformBits(registration::global(ref, oth, request, 6, 1.0, 0.0, window, 0.5, 0.5, 1, -1), h.global);
    h.local = transformBits(registration::local(ref, oth, 25, 24, 4, request, false), 1);
    h.local = transformBits(registration::local(ref, oth, 12.5, 30.25, 4, request, true), h.local);

    const temporal::Area area{0.5, 0.5, 0.8, 0.8};
    const temporal::Stats a = temporal::stats(reference, area, request);
    temporal::RefFrame moved;
    moved.image = &other;
    moved.dx = 1.25;
    moved.dy = -0.75;
    // Only the shift is set here, not the 1.02 scale.
    moved.aligned = true;
    const temporal::Stats b = temporal::stats(moved, area, request);
    std::vector<double> values = {a.logLuminance, a.logRed, a.logGreen, a.logBlue,
                                  b.logLuminance, b.logRed, b.logGreen, b.logBlue,
                                  temporal::sceneDifference(reference, moved, a, b, request, true),
                                  temporal::sceneDifference(reference, other, a, b, request, false),
                                  temporal::matchMetric(reference, other, 20, 20, 1, -1)};
    const std::vector<double> rows = temporal::rowLights(reference, area, request);
    // The row count may vary, so the rows follow the eleven fixed values.
    values.insert(values.end(), rows.begin(), rows.end());
    h.statistics = fnv1a(values);
    return h;
}

}  // namespace orvanta::testing
