#include "products/sky/countlaw.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace orvanta {

namespace {

// Steps of 0.01 magnitude from 11 to 32.
constexpr int kShareSteps = 2100;

// The flux of the stars in step k, [11 + 0.01 k, 11 + 0.01 (k + 1)), taken
// at the step's middle magnitude.
double stepFlux(int k) {
    const double m = k * 0.01 + 11.0;
    return std::pow(10.0, (m + 0.005) * -0.4) * (starCount(m + 0.01) - starCount(m));
}

}  // namespace

double starCount(double magnitude) {
    const double m = magnitude;
    return std::pow(10.0, (m * 0.5667 + 0.52) - m * 0.00667 * m);
}

double starCountMagnitude(double count) {
    const double argument = (0.52 - std::log10(count)) * 0.02668 + 0.32114889;
    // Beyond the law's peak no magnitude reaches the count.
    if (argument < 0.0) return std::numeric_limits<double>::infinity();
    return (std::sqrt(argument) - 0.5667) / -0.01334;
}

double crowdingMagnitude(double psfDensity, double density, double densityScale) {
    if (density <= 0.0) return 11.0;
    return starCountMagnitude(psfDensity / (density * densityScale) + kSkyCountAt11);
}

double faintLight() {
    static const double total = [] {
        double sum = 0.0;
        for (int k = 0; k < kShareSteps; ++k) sum += stepFlux(k);
        return sum;
    }();
    return total;
}

double resolvedShare(double magnitude) {
    static const std::vector<double> table = [] {
        std::vector<double> running(kShareSteps + 1);
        running[0] = 0.0;
        double sum = 0.0;
        for (int k = 0; k < kShareSteps; ++k) {
            sum += stepFlux(k);
            running[static_cast<std::size_t>(k) + 1] = sum;
        }
        for (double& entry : running) entry /= sum;
        return running;
    }();
    double x = (magnitude - 11.0) / 0.01;
    // The upper bound keeps index + 1 inside the table; NaN falls to 0 so
    // it is never converted to an index.
    if (!(x > 0.0)) x = 0.0;
    if (x > 2099.999) x = 2099.999;
    const double index = std::floor(x);
    const double f = x - index;
    const std::size_t i = static_cast<std::size_t>(index);
    return f * table[i + 1] + (1.0 - f) * table[i];
}

}  // namespace orvanta
