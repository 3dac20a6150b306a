/*
 * Shared groundwork for the optical renderers: reading settings, validating the request and its
 * images, turning frame time into a wrapped clock, repeatable noise, lighting from a normal map
 * and sampling with an edge policy. The checks throw on bad input, so a renderer can call them
 * first and then use the values without testing them again. Both noise functions reduce their
 * argument to a lattice cell and go through interpolate and latticeValue, differing in how they
 * wrap. The functions keep no state between calls.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "orvanta/memory.hpp"
#include "orvanta/toolkit.hpp"
#include "products/optical/optical.hpp"

namespace orvanta::optical {

namespace {

// Equal to the number of 32-bit lattice indices, so shifting by one period comes back to the same
// lattice values.
constexpr double kProductionPeriod = 4294967296.0;  // 2^32

// v(n) (1 - s) + v(n + 1) s; n + 1 is the next lattice index, so the noise
// meets itself at every integer.
double interpolate(std::uint32_t n, double w, double f, std::uint32_t seed) {
    return noiseBlend(latticeValue(n, seed), latticeValue(n + 1u, seed), noiseEase(w - f));
}

// One coordinate mirrored into [0, size - 1].
double mirrored(double v, int size) {
    // A single pixel has period 0, for which fmod gives NaN.
    if (size < 2) return 0.0;
    // The edge pixel is not repeated. For size 5 the period is 8: v = 5 folds to 8 - 5 = 3, and v
    // = -1.5 becomes 6.5 and then 1.5.
    const double period = 2.0 * (static_cast<double>(size) - 1.0);
    double m = std::fmod(v, period);
    if (m < 0.0) m = m + period;
    if (m > static_cast<double>(size) - 1.0) m = period - m;
    return m;
}

}  // namespace

double setting(const Settings& settings, const char* name, double fallback) {
    const auto it = settings.values.find(name);
    return it == settings.values.end() ? fallback : it->second;
}

const Image& sourceOf(const Request& request) {
    // A missing source is a mistake of the caller, hence logic_error rather than an input error.
    if (request.source == nullptr) throw std::logic_error("Optical render needs a source image");
    return *request.source;
}

Image copyOf(const Image& source) {
    Image copy;
    copy.width = source.width;
    copy.height = source.height;
    // Reserved and advised before the first touch: a 4K frame faulted in
    // 4 KB pages costs several times the copy itself.
    copy.pixels.reserve(source.pixels.size());
    adviseHugePages(copy.pixels.data(), source.pixels.size() * sizeof(kelvra::Pixel));
    // Fits the reserved capacity, so the vector does not reallocate and the advised memory is what
    // gets filled.
    copy.pixels.assign(source.pixels.begin(), source.pixels.end());
    return copy;
}

void checkPixels(const Image& image) {
    // Multiplied in 64 bits, since 65536 by 65536 would overflow an int.
    const bool ok = image.width > 0 && image.height > 0 &&
                    static_cast<std::int64_t>(image.width) * static_cast<std::int64_t>(image.height) ==
                        static_cast<std::int64_t>(image.pixels.size());
    if (!ok) throw std::out_of_range("Image pixel count does not match its size");
}

void checkScratch(std::int64_t bytes) {
    if (bytes > kScratchLimitBytes) throw std::length_error("Optical scratch exceeds the 1 GiB per-render limit");
}

double checkedSpan(double span) {
    if (!std::isfinite(span)) throw std::invalid_argument("Optical time overflow");
    return span;
}

double seconds(const Request& request, bool production) {
    if (!std::isfinite(request.time)) throw std::invalid_argument("Invalid optical time or frame rate");
    if (!std::isfinite(request.frameRate) || !(request.frameRate > 0.0)) {
        throw std::invalid_argument("Invalid optical time or frame rate");
    }
    const double q = request.time / request.frameRate;
    if (!std::isfinite(q)) throw std::invalid_argument("Optical time overflow");
    // Wraps to the nearest multiple, so the clock is centred on zero and may be negative: without
    // production, 40000 s becomes 40000 - 65536 = -25536. The wider period keeps production clocks
    // unwrapped for far longer.
    return std::remainder(q, production ? 1099511627776.0 : 65536.0);
}

double aspect(const Request& request) {
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (!positive(request.renderScaleX) || !positive(request.renderScaleY) || !positive(request.pixelAspect)) {
        throw std::invalid_argument("Invalid optical image geometry");
    }
    const Image& source = sourceOf(request);
    // Dividing out the render scale keeps the shape independent of it: 960 by 1080 at scale 0.5
    // horizontally gives 960 / 540 = 1.78, the same as 1920 by 1080 at full scale.
    const double a = (static_cast<double>(source.width) * request.pixelAspect * request.renderScaleY) /
                     (static_cast<double>(source.height) * request.renderScaleX);
    // NaN passes both comparisons, so the isfinite test is needed to reject it.
    if (a > 10000.0 || a < 0.0001 || !std::isfinite(a)) {
        throw std::invalid_argument("Optical frame aspect exceeds supported 1:10000 to 10000:1 range");
    }
    return a;
}

// Integer hash of index and seed, relying on unsigned wraparound. The last step keeps 24 bits and
// maps them to [-1, 1); index 0 with seed 0 stays 0 throughout and gives -1.
double latticeValue(std::uint32_t k, std::uint32_t seed) {
    std::uint32_t h = (k * 0x9E3779B9u) ^ seed;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    return static_cast<double>((h >> 8) ^ (h >> 24)) * 0x1p-24 * 2.0 - 1.0;
}

double smoothNoise(double x, std::uint32_t seed) {
    const double w = smoothWrap(x);
    const double f = std::floor(w);
    // Negative cells wrap as unsigned: cell -1 becomes the highest index, whose right neighbour
    // wraps to 0, so the noise is continuous across zero.
    const auto n = static_cast<std::uint32_t>(toInteger<std::int32_t>(f));
    return interpolate(n, w, f, seed);
}

double productionNoise(double x, std::uint32_t seed) {
    const double w = std::fabs(x) <= 2147483648.0 ? x : std::remainder(x, kProductionPeriod);
    const double f = std::floor(w);
    // Goes through 64 bits because the floor can be 2147483648, one more than a 32-bit signed
    // integer holds.
    const auto n = static_cast<std::uint32_t>(static_cast<std::uint64_t>(toInteger<std::int64_t>(f)));
    return interpolate(n, w, f, seed);
}

double normalResponse(const Request& request, int x, int y, double lightX, double lightY, double lightZ,
                      double strength, double wrap) {
    // 1.0 is the neutral factor, returned whenever there is no usable normal or light.
    if (request.normals == nullptr || strength <= 0.0) return 1.0;
    const Image& normals = *request.normals;
    const Image& source = sourceOf(request);
    // Maps pixel centres to pixel centres when the sizes differ: x = 0 of a 200-wide source falls
    // at 100 * 0.5 / 200 - 0.5 = -0.25 in a 100-wide map.
    const double px = static_cast<double>(normals.width) * (static_cast<double>(x) + 0.5) /
                          static_cast<double>(source.width) - 0.5;
    const double py = static_cast<double>(normals.height) * (static_cast<double>(y) + 0.5) /
                          static_cast<double>(source.height) - 0.5;
    const kelvra::Pixel n = sample(normals, px, py, true);
    const double nx = static_cast<double>(2.0f * n.r - 1.0f);
    const double ny = static_cast<double>(2.0f * n.g - 1.0f);
    const double nz = static_cast<double>(2.0f * n.b - 1.0f);
    const double ll = lightX * lightX + lightY * lightY + lightZ * lightZ;
    const double nn = nx * nx + ny * ny + nz * nz;
    if (ll < 1e-8 || n.a <= 0.0f || nn < 1e-8 || !std::isfinite(nn)) return 1.0;
    // wrap lets light reach past the terminator: a surface at right angles to the light, with wrap
    // 0.5, gets 0.5 / 1.5 = 0.33 instead of 0.
    double c = ((nx * lightX + ny * lightY + nz * lightZ) / std::sqrt(ll * nn) + wrap) / (wrap + 1.0);
    c = std::min(c, 1.0);
    c = std::max(c, 0.0);
    double k = strength * static_cast<double>(n.a);
    k = std::min(k, 1.0);
    k = std::max(k, 0.0);
    // Fades from neutral to the response: c = 0.33 at k = 0.5 gives about 0.67.
    return 1.0 + (c - 1.0) * k;
}

// Policy 1 mirrors the position into the image, 2 fades to the unrefracted pixel near the border,
// and other values take the sample as it is.
kelvra::Pixel prismSample(const Image& image, double x, double y, int policy, kelvra::Pixel unrefracted) {
    if (policy == 1) return sample(image, mirrored(x, image.width), mirrored(y, image.height), true);
    const kelvra::Pixel s = sample(image, x, y, true);
    if (policy != 2) return s;
    const double w1 = static_cast<double>(image.width) - 1.0;
    const double h1 = static_cast<double>(image.height) - 1.0;
    // Distance to the nearest border, negative outside the image; the clamp below then gives
    // weight 0 and the unrefracted pixel alone.
    const double d = std::min(std::min(x, y), std::min(w1 - x, h1 - y));
    // At 1080 rows the band is 16.2 pixels, so a sample 8.1 pixels inside the border is mixed half
    // and half.
    const double band = std::max(0.015 * static_cast<double>(image.height), 1.0);
    double t = d / band;
    t = std::max(std::min(t, 1.0), 0.0);
    double w = t * t * (3.0 - 2.0 * t);
    w = std::max(std::min(w, 1.0), 0.0);
    const kelvra::Pixel& u = unrefracted;
    const double alpha = w * static_cast<double>(s.a) + (1.0 - w) * static_cast<double>(u.a);
    if (alpha <= 1e-8) return kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
    const auto blend = [&](float sc, float uc) {
        // Weighted by alpha and divided back, so a transparent pixel lends no colour: an opaque
        // sample over a clear one at w = 0.5 keeps its colour and gets alpha 0.5.
        return static_cast<float>((w * static_cast<double>(sc * s.a) + (1.0 - w) * static_cast<double>(uc * u.a)) /
                                  alpha);
    };
    return kelvra::Pixel{blend(s.r, u.r), blend(s.g, u.g), blend(s.b, u.b), static_cast<float>(alpha)};
}

}  // namespace orvanta::optical
