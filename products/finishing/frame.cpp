/*
 * Turns stored settings into the numbers the family's renderers work with. A setting is read as a
 * double, and integer choices then go through rounding and clampToInt, so a NaN ends as
 * kNotAnOption instead of an undefined conversion. Radii take the render scale as well. No
 * function here keeps state.
 */
#include <cmath>
#include <stdexcept>

#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

double value(const Settings& settings, const char* key, double fallback) {
    return settings.get(key, fallback);
}

int clampToInt(double v, int ifNaN) {
    if (std::isnan(v)) return ifNaN;
    // Both limits are exact in double, so whatever passes these tests fits an int.
    if (v <= -2147483648.0) return -2147483647 - 1;
    if (v >= 2147483647.0) return 2147483647;
    return static_cast<int>(v);
}

int rounded(const Settings& settings, const char* key, int fallback) {
    return clampToInt(std::round(value(settings, key, static_cast<double>(fallback))), kNotAnOption);
}

int scaledRadius(const Request& request, double radius, int maximum) {
    // Written so that a radius that is not a number also gives 0.
    if (!(radius > 0.0)) return 0;
    const double p = request.renderScaleX * request.renderScaleY;
    // Separate roots keep the geometric mean of positive scales whose
    // product overflows or underflows.
    const double s = std::isfinite(p) && p > 0.0 ? std::sqrt(p)
                                                 : std::sqrt(request.renderScaleX) * std::sqrt(request.renderScaleY);
    // An infinite scale stops here with `maximum`; a NaN fails the comparison and reaches the
    // throw. Radius 12 with maximum 64 saturates from scale 5.33.
    if (s >= static_cast<double>(maximum) / radius) return maximum;
    if (!(std::isfinite(s) && s >= 0.0)) throw std::invalid_argument("Invalid finishing radius scale");
    const int r = clampToInt(std::round(radius * s), 0);
    return r < 1 ? 0 : r;
}

const char* modelName(Model model) {
    switch (model) {
    case Model::Orvanta01:
        return "Orvanta 0.1";
    case Model::Refined02:
        return "Refined 0.2";
    case Model::Reference03:
        return "Reference 0.3";
    }
    return "?";
}

Model laterModel(const Settings& settings) {
    return rounded(settings, "algorithm", 1) == 0 ? Model::Orvanta01 : Model::Refined02;
}

}  // namespace orvanta::finishing
