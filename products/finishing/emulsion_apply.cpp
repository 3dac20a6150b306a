// The emulsion model's colour coupling, statistics and application through
// the gain table, around the stripe scan.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "products/finishing/emulsion.hpp"
#include "products/finishing/emulsion_draws.hpp"

namespace orvanta::finishing {
namespace {

using std::size_t;

struct ChannelStats {
    double mean = 0.0;
    double variance = 0.0;
};

// Couples the layers of O in place and returns the alpha-weighted mean and
// variance of each coupled channel.
std::array<ChannelStats, 3> couple(const EmulsionPlan& plan, const Request& request, const Settings& settings,
                                   Image& O) {
    const Image& source = *request.source;
    // c blends between the plain average of the layers at 0 and the full coupling matrix at 1.
    // Silver uses 0, so its three channels stay equal.
    const float c = plan.silver ? 0.0f : static_cast<float>(value(settings, "corvel_color", 0.18));
    double weight = 0.0;
    double sum[3] = {0.0, 0.0, 0.0};
    double squares[3] = {0.0, 0.0, 0.0};
    for (int y = 0; y < O.height; ++y) {
        poll(request.cancel);
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(O.width);
        for (int x = 0; x < O.width; ++x) {
            kelvra::Pixel& o = O.pixels[row + static_cast<size_t>(x)];
            // Silver takes its deviation from the red channel alone; copying it first lets the
            // code below treat both kinds alike.
            if (plan.silver) {
                o.g = o.r;
                o.b = o.r;
            }
            // The three values are copied because each output needs all the inputs, and o is
            // overwritten one channel at a time.
            const float r = o.r;
            const float g = o.g;
            const float b = o.b;
            const float avg = (g + r + b) / 3.0f;
            // Each matrix row sums to 1, so a deviation common to all layers passes through
            // unchanged apart from rounding. With r = 0.1, g = b = 0 and c = 0.18, red becomes
            // 0.0333 + 0.18 * (0.084 - 0.0333), about 0.0425.
            o.r = avg + c * ((0.84f * r + 0.12f * g + 0.04f * b) - avg);
            o.g = avg + c * ((0.08f * r + 0.84f * g + 0.08f * b) - avg);
            o.b = avg + c * ((0.03f * r + 0.14f * g + 0.83f * b) - avg);
            const double w = emulsionUnit(source.pixels[row + static_cast<size_t>(x)].a);
            weight += w;
            const float coupled[3] = {o.r, o.g, o.b};
            for (int k = 0; k < 3; ++k) {
                sum[k] += w * coupled[k];
                squares[k] += w * coupled[k] * coupled[k];
            }
        }
    }
    std::array<ChannelStats, 3> stats{};
    // The floor of 1 avoids dividing by zero on a fully transparent image, whose mean and variance
    // are then 0.
    const double total = std::max(weight, 1.0);
    for (int k = 0; k < 3; ++k) {
        stats[static_cast<size_t>(k)].mean = sum[k] / total;
        // The mean square less the squared mean can come out slightly negative through rounding,
        // hence the limit at zero.
        stats[static_cast<size_t>(k)].variance =
            std::max(squares[k] / total - stats[static_cast<size_t>(k)].mean * stats[static_cast<size_t>(k)].mean, 0.0);
    }
    return stats;
}

}  // namespace

Image emulsionRender(const Request& request, const Settings& settings, int stripeRows) {
    const Image& source = *request.source;
    const double strength = value(settings, "corvel_strength", 0.22);
    // This returns before emulsionPlan, so a strength of zero never triggers the model's refusals.
    if (strength == 0.0) {
        poll(request.cancel);
        return source;
    }
    const EmulsionPlan plan = emulsionPlan(request, settings);

    Image O(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    emulsionScan(plan, request, O, std::max(stripeRows, 1));
    // The statistics cover the whole image, so the scan must be complete before any pixel is
    // changed.
    const std::array<ChannelStats, 3> stats = couple(plan, request, settings, O);

    // Starting from a copy keeps alpha, and every pixel or channel skipped below, exactly as in
    // the source.
    Image result = source;
    const float shadow = static_cast<float>(value(settings, "corvel_shadow", 1.25));
    const float highlight = static_cast<float>(value(settings, "corvel_highlight", 0.45));
    const float factor = static_cast<float>(strength * 1.3);
    const float* gain = plan.tables.gain.data();
    for (int y = 0; y < result.height; ++y) {
        poll(request.cancel);
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(result.width);
        for (int x = 0; x < result.width; ++x) {
            kelvra::Pixel& p = result.pixels[row + static_cast<size_t>(x)];
            if (!(p.a > 0.0f)) continue;
            const kelvra::Pixel& o = O.pixels[row + static_cast<size_t>(x)];
            const float t = emulsionUnit((emulsionNonNegative(emulsionLuminance(p)) - 0.02f) / 0.98f);
            // A smoothstep from shadow at t = 0 to highlight at t = 1. The defaults give a factor
            // of 0.286 and responses of 0.3575 and 0.1287 at the two ends.
            const float response = ((3.0f - 2.0f * t) * (t * t) * (highlight - shadow) + shadow) * factor;
            float* channels[3] = {&p.r, &p.g, &p.b};
            const float deviation[3] = {o.r, o.g, o.b};
            for (int k = 0; k < 3; ++k) {
                float& C = *channels[k];
                if (!(C > 0.0f)) continue;
                const ChannelStats& s = stats[static_cast<size_t>(k)];
                // z is formed in double, like the statistics it reads.
                const double z = emulsionUnit(((response * -0.3465736 * response) * s.variance +
                                       (deviation[k] - s.mean) * response + 8.0) *
                                      0.0625);
                const double at = z * 4096.0;
                // At z = 1, `at` is 4096; the limit makes i = 4095 and f = 1, so the last entry is
                // returned without reading past the table. A zero sum in z gives 0.5, which is
                // entry 2048.
                const int i = std::min(static_cast<int>(at), 4095);
                const float f = static_cast<float>(at - i);
                const float g = gain[i] + (gain[i + 1] - gain[i]) * f;
                // The cap is the largest finite float, so a product that overflows does not leave
                // an infinity in the image.
                C = std::min(C * g, 3.4028235e38f);
            }
        }
    }
    return result;
}

}  // namespace orvanta::finishing
