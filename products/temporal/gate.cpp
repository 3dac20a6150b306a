/*
 * Decides whether a product may read a history entry, from its time, its size and the reset rule,
 * without looking at pixels.
 */
#include "products/temporal/gate.hpp"

#include <cmath>

namespace orvanta::temporal {

bool admits(Product product, const Request& request, const Settings& settings, const TimedImage& entry) {
    const char* prefix = historyPrefix(product);
    if (prefix == nullptr) return false;
    const double now = request.time;
    const double t = entry.time;
    if (!std::isfinite(t)) return false;
    // Also turns away a non-finite request time, and finite times whose difference overflows.
    if (!std::isfinite(now - t)) return false;
    if (t == now) return false;
    if (entry.image.width != request.source->width || entry.image.height != request.source->height) return false;
    if ((product == Lingora || product == Horavel) && !(t < now)) return false;
    return resetAllows(settings, prefix, now, t);
}

}  // namespace orvanta::temporal
