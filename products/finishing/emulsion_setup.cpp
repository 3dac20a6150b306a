// The emulsion model's refusals and per-render tables: site population,
// development curves, gains and the two pixel apertures.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "orvanta/toolkit.hpp"
#include "products/finishing/emulsion.hpp"
#include "products/finishing/emulsion_draws.hpp"

namespace orvanta::finishing {
namespace {

constexpr const char* kImageGeometry = "Unsupported emulsion image geometry";
constexpr const char* kParticleGeometry = "Unsupported emulsion particle geometry";
constexpr const char* kFrameTime = "Unsupported emulsion frame time";
constexpr const char* kDensity = "Unsupported emulsion population density";
// The figure in this text is the limit that emulsionPlan tests, 12000000 cells over all layers
// with their margins, so the two must change together.
constexpr const char* kCells =
    "Emulsion geometry exceeds the 12M-cell CPU limit; increase grain size or reduce render burden";
constexpr const char* kFootprint = "Emulsion scan footprint exceeds the CPU limit";
constexpr const char* kStripe = "Emulsion scan stripe exceeds the CPU memory limit";

constexpr double kPi = 3.14159265358979323846;

bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// The first two are values of corvel_time, the third of corvel_emulsion and the last of
// corvel_profile, so equal numbers here do not clash.
constexpr int kHeldPattern = 1;
constexpr int kMappedClock = 2;
constexpr int kDevelopedSilver = 1;
constexpr int kSoftMonochrome = 3;

// Frame seed: the whole frame number folded below 2147483000, plus 96375.
// Formed in 32 unsigned bits: near the top of the range the sum passes
// INT_MAX.
std::uint32_t frameSeed(double t, bool held) {
    if (held) return 96375u;
    // The conversion below needs a finite `t`, which emulsionPlan checks first. Time 24.7 gives 24
    // + 96375 = 96399; time -1 wraps in unsigned arithmetic to 96374.
    const double folded = std::fmod(std::floor(t), 2147483000.0);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(folded)) + 96375u;
}

// Site radii and shapes from the fixed hash chain; `R0` scales the radii.
void population(EmulsionTables& tables, double R0, double spread, double clumping) {
    // The start state is a constant, so neither the user's seed nor the frame changes the 256
    // sites. Both loops draw from one chain, so an added, dropped or reordered hash changes every
    // later site.
    std::uint32_t state = 0x837ea3f1u;
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (int k = 0; k < 256; ++k) {
        const std::uint32_t h1 = hash32(state + kEmulsionPhi);
        const std::uint32_t h2 = hash32(h1 + kEmulsionPhi);
        // A normal deviate by the Box-Muller transform. emulsionUniform never returns 0, so the
        // logarithm stays finite.
        const float N = std::sqrt(-2.0f * std::log(emulsionUniform(h1))) *
                        std::cos(6.2831853071795864f * emulsionUniform(h2));
        double s = std::exp(static_cast<double>(N) * (spread * 0.48 + 0.12));
        state = hash32(h2 + kEmulsionPhi);
        // The limits come before the enlargement, so a site can still reach 1.55 x 2.2 = 3.41. At
        // clumping 1 about 9 sites in 100 are enlarged.
        s = std::min(s, 2.2);
        if (s < 0.38) s = 0.38;
        if (emulsionUniform(state) < clumping * 0.09) s = 1.55 * s;
        tables.s[k] = s;
        tables.s2[k] = s * s;
        tables.radius[k] = R0 * s;
        largest = std::max(largest, tables.radius[k]);
        smallest = std::min(smallest, tables.s2[k]);
        sum += tables.s2[k];
    }
    for (int k = 0; k < 256; ++k) {
        const std::uint32_t h1 = hash32(state + kEmulsionPhi);
        state = hash32(h1 + kEmulsionPhi);
        // Promoted to double with the angle; the axis ratio lies in [0.75, 1.3].
        const double a = emulsionUniform(h1) * 0.55 + 0.75;
        const double theta = emulsionUniform(state) * (2.0 * kPi);
        const double co = std::cos(theta);
        const double si = std::sin(theta);
        const double q = si * si * (a * a) + co * co / (a * a);
        // e0 and e1 are reciprocals, so their product stays 1 whatever the axis ratio. A ratio of
        // 1 gives q = 1, e0 = e1 = 1 and e2 = 0, a circle.
        tables.e0[k] = std::sqrt(q);
        tables.e1[k] = 1.0 / std::sqrt(q);
        tables.e2[k] = -(1.0 / (a * a) - a * a) * co * si / q;
    }
    tables.largestRadius = largest;
    tables.smallestS2 = smallest;
    // Mean of pi x s^2 in units of R0^2, as `R0` is left out of s2. The curve and the site counts
    // therefore do not depend on grain size.
    tables.meanArea = sum * kPi / 256.0;
}

// Expected coverage at each normalised exposure level.
std::vector<float> developmentCurve(const EmulsionTables& tables, bool silver) {
    std::vector<float> curve(kEmulsionLevels);
    const double scale = 3.2 / tables.meanArea * kPi;
    for (int i = 0; i < kEmulsionLevels; ++i) {
        // A site's chance to develop is its s2 times x, capped at 1. At level 4096 even the
        // smallest site reaches the cap, so D ends at 3.2 and the silver curve at 1 - exp(-3.2),
        // about 0.959. The curve never falls as the level rises, which emulsionInverse relies on.
        const double x = (i / 4096.0) / tables.smallestS2;
        double D = 0.0;
        for (int k = 0; k < 256; ++k) D += std::min(x * tables.s2[k], 1.0) * tables.s2[k];
        D = D * scale * (1.0 / 256.0);
        const double outer = 1.0 - std::exp(-D);
        const double coverage = silver ? outer : 0.35 * outer + 0.65 * (1.0 - std::exp(-0.49 * D));
        curve[i] = static_cast<float>(coverage);
    }
    return curve;
}

}  // namespace

// `sigma` is in render pixels and `n` is the number of subsamples per pixel along one axis.
// Weights are stored tap by tap, `n` to a tap.
EmulsionAperture::EmulsionAperture(double sigma, int n) : subsamples(n) {
    if (!std::isfinite(sigma) || sigma < 0.0 || sigma > 128.0) throw std::runtime_error(kFootprint);
    // Sigma 1 gives ceil(3.5) = 4, so 9 taps. Below 0.025 a single tap of equal weights serves,
    // which also avoids dividing by a zero `root` further down.
    radius = sigma < 0.025 ? 0 : std::max(1, static_cast<int>(std::ceil(3.0 * sigma + 0.5)));
    const int taps = 2 * radius + 1;
    weights.assign(static_cast<std::size_t>(taps) * static_cast<std::size_t>(n), 0.0f);
    const double root = sigma * std::sqrt(2.0);
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
        for (int k = 0; k < n; ++k) {
            double raw = 1.0;
            if (radius > 0) {
                // Offset of the subsample's centre from the output pixel's centre: with n = 2, k =
                // 0 and i = 0 it is -0.25. The erf difference is the share of a Gaussian centred
                // there that falls inside the output pixel.
                const double e = (k + 0.5) / n + i - 0.5;
                raw = 0.5 * (std::erf((0.5 - e) / root) - std::erf((-0.5 - e) / root));
            }
            weights[static_cast<std::size_t>((i + radius) * n + k)] = static_cast<float>(raw / n);
            sum += raw / n;
        }
    }
    // The cut-off tails leave the sum short of 1; dividing by it keeps a fully covered area at
    // full coverage.
    for (float& w : weights) w = static_cast<float>(static_cast<double>(w) / sum);
    const int masks = 1 << n;
    // Precomputed sums for every on/off pattern of one tap's subsamples, bit k standing for
    // subsample k. Mask 5 holds w[0] + w[2], so one lookup replaces a loop over `n` weights. The
    // table grows as 2^n: 256 entries per tap at n = 8.
    maskSums.assign(static_cast<std::size_t>(taps) * static_cast<std::size_t>(masks), 0.0f);
    for (int t = 0; t < taps; ++t) {
        const float* w = weights.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(n);
        float* out = maskSums.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(masks);
        for (int m = 0; m < masks; ++m) {
            float total = 0.0f;
            for (int k = 0; k < n; ++k) {
                if ((m >> k) & 1) total += w[k];
            }
            out[m] = total;
        }
    }
}

// Cumulative Poisson table: entry k is the probability of at most k sites in a cell of mean
// `lambda`. Each term follows from the last by lambda / k. A mean so large that 64 sites do not
// cover all but 1e-10 of the probability is refused, as is one whose first term underflows to 0.
std::array<double, 65> emulsionSiteCounts(double lambda) {
    std::array<double, 65> counts{};
    double term = std::exp(-lambda);
    double total = term;
    counts[0] = total;
    for (int k = 1; k <= 64; ++k) {
        term = term * lambda / k;
        total += term;
        counts[static_cast<std::size_t>(k)] = total;
    }
    // Also refuses a NaN table.
    if (!(counts[64] >= 0.9999999999)) throw std::runtime_error(kDensity);
    return counts;
}

// Turns the development curve round: entry j is the exposure level whose coverage is j / 4096. `i`
// is not reset between targets because both they and the curve rise, so the whole table takes one
// pass over the curve.
std::vector<float> emulsionInverse(const std::vector<float>& development) {
    std::vector<float> inverse(kEmulsionLevels);
    const int last = kEmulsionLevels - 1;
    int i = 0;
    for (int j = 0; j < kEmulsionLevels; ++j) {
        const double target = j / 4096.0;
        while (i < last && development[static_cast<std::size_t>(i + 1)] < target) ++i;
        // The target lies above the curve's top. With the silver curve, which ends near 0.959,
        // this holds from about j = 3930.
        if (i >= last) {
            inverse[static_cast<std::size_t>(j)] = 1.0f;
            continue;
        }
        const float lo = development[static_cast<std::size_t>(i)];
        const float hi = development[static_cast<std::size_t>(i + 1)];
        // Position of the target between two entries: 0.23 between 0.20 and 0.24 gives 0.75. The
        // floor on the divisor covers a flat stretch, where both entries are equal.
        double f = (target - lo) / std::max(static_cast<double>(hi - lo), 1e-12);
        f = std::clamp(f, 0.0, 1.0);
        inverse[static_cast<std::size_t>(j)] = static_cast<float>((i + f) / 4096.0);
    }
    return inverse;
}

// Checks the request, builds the tables, then sizes the cell grid, apertures and stripe, throwing
// std::runtime_error at the first limit passed. The order matters: population must run before the
// counts and the curve, and the curve before its inverse.
EmulsionPlan emulsionPlan(const Request& request, const Settings& settings) {
    const double scaleX = request.renderScaleX;
    const double scaleY = request.renderScaleY;
    const double aspect = request.pixelAspect;
    if (!positiveFinite(scaleX) || !positiveFinite(scaleY) || !positiveFinite(aspect)) {
        throw std::runtime_error(kImageGeometry);
    }
    const Image& source = *request.source;

    // Only resolved settings keep the choices within their tables.
    static constexpr double kProfileFactor[4] = {1.0, 0.72, 1.55, 1.12};
    const int profile = std::clamp(rounded(settings, "corvel_profile", 0), 0, 3);
    const int timing = rounded(settings, "corvel_time", 0);
    const int precision = std::clamp(rounded(settings, "corvel_scan_precision", 1), 0, 2);
    const double size = value(settings, "corvel_size", 1.5);
    double R0 = size * 0.45 * kProfileFactor[profile];
    // Ties grain to frame height: 2160 rows at scale 1 double `R0`, while a half-scale render of
    // 1080 rows (540 rows) keeps it. scaleB multiplies the render scale back in.
    if (rounded(settings, "corvel_scale", 0) == 0) {
        R0 *= source.height / (1080.0 * scaleY);
    }
    // Two positive finite numbers can still have an infinite quotient, so it is tested apart from
    // them.
    const double acrossScale = scaleX / aspect;
    if (!positiveFinite(R0) || !std::isfinite(acrossScale) || !std::isfinite(scaleY)) {
        throw std::runtime_error(kParticleGeometry);
    }

    double t = request.time;
    if (timing == kMappedClock) {
        t = t * value(settings, "corvel_source_rate", 1.0) + value(settings, "corvel_source_offset", 0.0);
    }
    // Tested after the clock mapping, which can itself overflow, and also for a held pattern,
    // although that ignores the time.
    if (!std::isfinite(t)) throw std::runtime_error(kFrameTime);
    const std::uint32_t F = frameSeed(t, timing == kHeldPattern);

    const std::uint32_t seed = static_cast<std::uint32_t>(rounded(settings, "corvel_seed", 17));
    const bool silver = rounded(settings, "corvel_emulsion", 0) == kDevelopedSilver || profile == kSoftMonochrome;
    const double spread = value(settings, "corvel_radius_spread", 0.35);
    const double clumping = value(settings, "corvel_clumping", 1.0);

    EmulsionPlan plan;
    plan.silver = silver;
    plan.layers = silver ? 1 : 3;
    EmulsionTables& tables = plan.tables;
    population(tables, R0, spread, clumping);
    // A cell is 4 x R0 on each side, so its area is 16 in units of R0^2. This mean makes the
    // summed site area 3.2 times the cell area, the same 3.2 as in developmentCurve.
    tables.counts = emulsionSiteCounts(16.0 * 3.2 / tables.meanArea);

    tables.development = developmentCurve(tables, silver);
    tables.gain.resize(kEmulsionLevels);
    for (int i = 0; i < kEmulsionLevels; ++i) {
        // Gains from 2^-8 to 2^8 in steps of 1/256 stop; entry 2048 is exactly 1.
        tables.gain[static_cast<std::size_t>(i)] = static_cast<float>(std::exp2(-8.0 + i * 16.0 / 4096.0));
    }
    tables.inverse = emulsionInverse(tables.development);
    for (int k = 0; k < 256; ++k) {
        tables.scaleA[k] = tables.radius[k] * scaleX / aspect;
        tables.scaleB[k] = tables.radius[k] * scaleY;
        // Reciprocal of the site's development factor s2 / smallestS2, times 65535. The smallest
        // site gets 65535, one of twice its radius a quarter of that.
        tables.scaleC[k] = 65535.0 * tables.smallestS2 / tables.s2[k];
    }

    static constexpr int kSubsamples[3] = {2, 4, 8};
    const int n = kSubsamples[precision];
    plan.subsamples = n;
    // With R0 = 0.675 at scale 1 a cell is 2.7 pixels wide, so 1920 x 1080 needs 712 x 400 cells,
    // or 3 x 718 x 406 = 874524 with margins in three layers.
    const double cx = 4.0 * R0 * scaleX / aspect;
    const double cy = 4.0 * R0 * scaleY;
    const double columns = std::ceil(source.width / cx);
    const double rows = std::ceil(source.height / cy);
    // The axis ratio and its reciprocal stay at or below 1 / 0.75 = 1.333, so 1.34 covers the
    // longest half axis.
    plan.reachX = tables.largestRadius * scaleX / aspect * 1.34;
    plan.reachY = tables.largestRadius * scaleY * 1.34;
    // These tests come before the casts below, since converting a NaN, infinite or huge double to
    // an integer is undefined.
    bool cellsOk = std::isfinite(cx) && std::isfinite(cy) && std::isfinite(columns) && std::isfinite(rows) &&
                   columns <= 8000000.0 && rows <= 8000000.0 && columns >= 0.0 && rows >= 0.0 && cx > 0.0 &&
                   cy > 0.0 && std::isfinite(plan.reachX) && std::isfinite(plan.reachY);
    if (cellsOk) {
        // 64 bits: three layers of 8M x 8M cells would wrap 32.
        const std::int64_t cells = static_cast<std::int64_t>(plan.layers) *
                                   (static_cast<std::int64_t>(rows) + 6) * (static_cast<std::int64_t>(columns) + 6);
        cellsOk = cells <= 12000000;
    }
    if (!cellsOk) throw std::runtime_error(kCells);
    plan.cellX = cx;
    plan.cellY = cy;

    // At the fallback softness this is 0.6425 x R0; for R0 = 0.675 and scale 1 that is 0.434
    // pixels and an aperture radius of 2.
    const double sigma = R0 * (value(settings, "corvel_softness", 0.25) * 1.45 + 0.28);
    plan.horizontal = EmulsionAperture(sigma * scaleX / aspect, n);
    plan.vertical = EmulsionAperture(sigma * scaleY, n);

    // 64 bits: a very wide frame's first stripe passes 2^31 subsamples.
    const std::int64_t stripeRows =
        (std::min<std::int64_t>(source.height, kEmulsionStripeRows) + 2 * plan.vertical.radius) * n;
    const std::int64_t stripeColumns = (static_cast<std::int64_t>(source.width) + 2 * plan.horizontal.radius) * n;
    if (stripeRows * stripeColumns >= 64000001) throw std::runtime_error(kStripe);

    plan.development = value(settings, "corvel_development", 1.0);
    // Hashing the frame seed first keeps consecutive frames from getting neighbouring seeds.
    plan.baseSeed = hash32(F) ^ seed;
    return plan;
}

}  // namespace orvanta::finishing
