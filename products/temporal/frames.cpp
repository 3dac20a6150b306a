#include "products/temporal/frames.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "orvanta/families.hpp"

namespace orvanta::temporal {
namespace {

// Indexed by product - Lingora; Pulsane and Threnna read no history.
constexpr const char* kPrefixes[] = {"lingora", nullptr, nullptr, "calvane", "horavel", "tramell"};
constexpr int kDefaultHistory[] = {6, 0, 0, 4, 6, 4};

// Never more neighbours than this, whatever the setting says.
constexpr int kMaxHistory = 8;

bool inFamily(Product product) { return product >= Lingora && product <= Tramell; }

// Stored value of `name`, or `fallback` when absent.
double stored(const Settings& settings, const std::string& name, double fallback) {
    const auto it = settings.values.find(name);
    return it != settings.values.end() ? it->second : fallback;
}

}  // namespace

const char* historyPrefix(Product product) {
    return inFamily(product) ? kPrefixes[product - Lingora] : nullptr;
}

int defaultHistory(Product product) {
    return inFamily(product) ? kDefaultHistory[product - Lingora] : 0;
}

double value(const Settings& settings, const char* name, double fallback, double minimum, double maximum) {
    const double v = stored(settings, name, fallback);
    if (!std::isfinite(v)) return fallback;
    return std::min(std::max(v, minimum), maximum);
}

bool resetAllows(const Settings& settings, const std::string& prefix, double now, double other) {
    // Compared as a double: a huge or non-finite switch value must not be
    // converted to int; anything that does not round to 0 turns the rule on.
    const double use = stored(settings, prefix + "_use_reset", 0.0);
    if (std::round(use) == 0.0) return true;
    const double reset = stored(settings, prefix + "_reset", 0.0);
    if (!std::isfinite(reset)) return false;
    return (now >= reset) == (other >= reset);
}

int toInt(double v, int lo, int hi) {
    // Written so that NaN fails the first test and lands on lo.
    const double c = v >= static_cast<double>(lo) ? std::min(v, static_cast<double>(hi)) : static_cast<double>(lo);
    return static_cast<int>(std::round(c));
}

void requirePixels(const Image& image) {
    const std::size_t w = image.width > 0 ? static_cast<std::size_t>(image.width) : 0;
    const std::size_t h = image.height > 0 ? static_cast<std::size_t>(image.height) : 0;
    if (image.pixels.size() < w * h) throw std::out_of_range("Image holds fewer pixels than its size");
}

Model model(const Settings& settings) {
    const double m = stored(settings, "algorithm", 1.0);
    return std::round(m) == 1.0 ? Model::Refined02 : Model::Orvanta01;
}

}  // namespace orvanta::temporal

namespace orvanta {

std::vector<double> frameTimes(Product product, const Settings& settings, double t) {
    std::vector<double> times;
    const char* prefixWord = temporal::historyPrefix(product);
    if (prefixWord == nullptr || !std::isfinite(t)) return times;
    const std::string prefix = prefixWord;

    // Read directly rather than through value(): a non-finite count means 4
    // frames for every product, not the product's default.
    const double n = temporal::stored(settings, prefix + "_history", temporal::defaultHistory(product));
    const int count = std::isfinite(n) ? temporal::toInt(n, 1, temporal::kMaxHistory) : 4;

    double spacing = 1.0;
    if (product == Horavel) spacing = std::round(temporal::value(settings, "horavel_spacing", 1.0, 1.0, 4.0));
    const bool earlierOnly = product == Lingora || product == Horavel;

    times.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const double offset = earlierOnly ? -spacing * (i + 1) : (i % 2 == 0 ? -(i / 2 + 1) : (i - 1) / 2 + 1);
        const double u = t + offset;
        // A dropped candidate is not replaced: the list may come out shorter.
        if (std::isfinite(u) && u != t && temporal::resetAllows(settings, prefix, t, u)) times.push_back(u);
    }
    return times;
}

}  // namespace orvanta
