// Sampling an instance at a time: the action's time, the parameter values,
// the bypass rule, connected inputs and the source frames a render needs.

#include <cmath>

#include "ofx/instance.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"
#include "ofx/status.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"

namespace orvanta::ofx {

double timeArg(OfxPropertySetHandle inArgs) {
    double t = 0.0;
    check(prop->propGetDouble(inArgs, kOfxPropTime, 0, &t));
    if (!std::isfinite(t) || std::fabs(t) > 1e9) throw Status(kOfxStatErrValue);
    return t;
}

Settings settings(Instance& instance, double t) {
    Settings result;
    for (const ParamDef& def : spec(Vespira).params) {
        OfxParamHandle handle = instance.params.at(def.name);
        double value = 0.0;
        if (!def.options.empty() || def.isBool) {
            int whole = 0;
            check(param->paramGetValueAtTime(handle, t, &whole));
            value = static_cast<double>(whole);
        } else {
            check(param->paramGetValueAtTime(handle, t, &value));
        }
        result.values[def.name] = value;
        if (!std::isfinite(value) || value < def.minimum || value > def.maximum)
            throw Status(kOfxStatErrValue);
    }
    return result;
}

bool rawBypass(const Settings& settings) {
    auto mix = settings.values.find("mix");
    if (mix != settings.values.end() && !(mix->second == 0.0)) return false;
    // Rounded as doubles (halves away from zero), so no value can wrap
    // around an int conversion into "Result".
    if (std::round(settings.get("view", 0.0)) != 0.0) return false;
    return std::round(settings.get("vespira_output", 0.0)) != 1.0;
}

bool connected(Instance& instance, const char* clip) {
    auto found = instance.clips.find(clip);
    if (found == instance.clips.end()) return false;
    OfxPropertySetHandle props = clipProps(found->second);
    int value = 0;
    // A host that cannot answer leaves the clip counted as not connected.
    (void)prop->propGetInt(props, kOfxImageClipPropConnected, 0, &value);
    return value != 0;
}

std::vector<double> requiredTimes(Instance& instance, const Settings& settings, double t) {
    std::vector<double> times = frameTimes(Vespira, settings, t);
    OfxPropertySetHandle props = clipProps(instance.clips.at("Source"));
    double range[2] = {0.0, 0.0};
    if (prop->propGetDoubleN(props, kOfxImageEffectPropFrameRange, 2, range) != kOfxStatOK ||
        !std::isfinite(range[0]) || !std::isfinite(range[1]))
        return times;
    return detail::keepInRange(times, range[0], range[1]);
}

namespace detail {

std::vector<double> keepInRange(const std::vector<double>& times, double first, double last) {
    std::vector<double> kept;
    kept.reserve(times.size());
    for (double u : times) {
        if (u < first || u > last) continue;
        kept.push_back(u);
    }
    return kept;
}

}  // namespace detail

}  // namespace orvanta::ofx
