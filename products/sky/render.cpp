/*
 * Turns one request into a night-sky frame: it works out the gain, refuses inputs the models
 * cannot use, builds the camera and the scene, and hands both to the measured or the classic
 * renderer. The scene starts with neutral values and skyMeasuredExtras then overwrites some of
 * them for the measured model, so it has to run after skyScene and before the renderer. The faint
 * glow's colour is a mean of star colours over weighted temperature bands.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "orvanta/families.hpp"
#include "products/sky/classic.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/driver.hpp"
#include "products/sky/measured.hpp"
#include "products/sky/models.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

namespace {

// The angle of one pixel at 1080 rows in the default 55 degree field:
// 2 tan(27.5 degrees) / 1080.
constexpr double kReferencePixel = 0.0009640130565773078;
constexpr double kEightPi = 25.132741228718345;

// The three shares add up to 1 (0.67 + 0.27 + 0.06), which makes the glow colour a weighted mean;
// changing one share alone would also change the brightness.
struct GlowBand {
    double t0;
    double t1;
    double share;
};
constexpr GlowBand kGlowBands[3] = {{5000.0, 8000.0, 0.67}, {3300.0, 5000.0, 0.27}, {8000.0, 18000.0, 0.06}};
constexpr int kGlowSteps = 256;

bool finitePositive(double v) {
    return std::isfinite(v) && v > 0.0;
}

}  // namespace

// Midpoint rule over each band: the first of 256 samples in the 5000 to 8000 band sits at 5000 +
// 0.5 / 256 * 3000 = 5005.9, before warmthFactor scales it.
std::array<float, 3> skyFaintGlowColour(double warmthFactor, double variation) {
    constexpr double step = 1.0 / kGlowSteps;
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    for (const GlowBand& band : kGlowBands) {
        for (int i = 0; i < kGlowSteps; ++i) {
            const double temperature =
                ((static_cast<double>(i) + 0.5) * step * (band.t1 - band.t0) + band.t0) * warmthFactor;
            const kelvra::Pixel c = stellarColor(temperature, variation);
            r += static_cast<double>(c.r) * band.share * step;
            g += static_cast<double>(c.g) * band.share * step;
            b += static_cast<double>(c.b) * band.share * step;
        }
    }
    return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
}

void skyMeasuredExtras(const Settings& settings, const SkyCamera& camera, SkyScene& scene) {
    if (!scene.measured) return;
    const double d = settings.get("vespira_density", 0.8);

    if (settings.integer("vespira_faint_glow", 0) != 0 && d > 0.0) {
        // The squared pixel angle is the solid angle of one reference pixel. At density 0.8 the
        // leading factor is 1.5.
        scene.faintGlow = (d * 1.5) / 0.8 * 320.0 * faintLight() * kReferencePixel * kReferencePixel;
        // Warmth 0.5 gives a factor of 1 and warmth 1 gives exp(-0.25) = 0.78, so a warmer setting
        // lowers the temperatures.
        const double warmth = std::exp((settings.get("vespira_warmth", 0.5) - 0.5) * -0.5);
        scene.faintGlowColour = skyFaintGlowColour(warmth, settings.get("vespira_color", 0.55));
    }

    if (settings.integer("vespira_lens_coupled", 1) != 0 && settings.integer("vespira_lens_depth", 0) != 0) {
        // Brightness gain of the lens against the default field; at 55
        // degrees and wider it is at most 1 and lens depth changes nothing.
        const double g = std::pow(kSkyReferenceTanHalf / camera.tanHalf, 2.0);
        if (g > 1.0 && d > 0.0) {
            // Star size and seeing are widths in pixels at 1080 rows, joined in quadrature and
            // turned into an angle. The defaults give hypot(0.764, 0.18) = 0.785 pixels.
            const double s = camera.tanHalf * 2.0 *
                             std::hypot(settings.get("vespira_size", 1.8) / kSkyFwhmPerSigma,
                                        0.6 * settings.get("vespira_seeing", 0.3)) /
                             1080.0;
            // Halving tanHalf from the reference gives g = 4 and a limit of 12.5; the cap takes
            // over from g of about 158.
            scene.magLimit = std::min(11.0 + 2.5 * std::log10(g), 16.5);
            scene.psfDensity = 1.0 / (kEightPi * s * s);
            scene.densityScale = 1.5 * d / 0.8;
            // Stops at 1 while densityScale keeps growing: a density of 1.6 gives 1 here and 3
            // there.
            scene.resolvedScale = std::min(d / 0.8, 1.0);
        }
    }
}

Image vespiraRender(Product product, const Request& request, const Settings& settings) {
    if (product != Vespira) throw std::invalid_argument("Not Vespira");
    poll(request.cancel);
    // Every answer below reads the source's size, the zero-gain copy its pixels.
    if (request.source == nullptr) throw std::logic_error("Vespira needs a source image");
    const Image& source = *request.source;

    const bool skyLayer = settings.integer("vespira_output", 0) == 1;
    // One unit of exposure doubles the gain. Strength 0 leaves through the early return, ahead of
    // the clock and geometry checks, so a bad clock is not refused then.
    const double gain = std::exp2(settings.get("vespira_exposure", 0.0)) * settings.get("vespira_strength", 1.0);
    // No light: nothing to check or render.
    if (gain == 0.0) {
        if (skyLayer) return Image(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        return source;
    }

    if (!std::isfinite(request.time) || !finitePositive(request.frameRate)) {
        throw std::invalid_argument("Invalid Vespira clock");
    }
    const double seconds = request.time / request.frameRate;
    // Two finite values can still overflow when divided, as 1e300 / 1e-300 does.
    if (!std::isfinite(seconds)) throw std::invalid_argument("Vespira clock overflow");

    if (!finitePositive(request.renderScaleX) || !finitePositive(request.renderScaleY) ||
        !finitePositive(request.pixelAspect)) {
        throw std::invalid_argument("Invalid Vespira geometry");
    }
    // An empty source gives 0, infinity or NaN here, so the range check below also keeps
    // skyProject from dividing by a zero size.
    const double aspect = skyAspect(request);
    // Negated, so a NaN aspect is refused too.
    if (!(std::isfinite(aspect) && aspect >= 0.0001 && aspect <= 10000.0)) {
        throw std::invalid_argument("Vespira frame aspect exceeds supported geometry");
    }

    const SkyCamera camera = skyCamera(settings, aspect, source.width, source.height);
    SkyScene scene = skyScene(settings);
    skyMeasuredExtras(settings, camera, scene);

    // Widened before multiplying, because 65536 x 65536 already exceeds a 32-bit int.
    if (static_cast<std::int64_t>(source.width) * static_cast<std::int64_t>(source.height) > kMaxImagePixels) {
        throw std::length_error("Vespira image exceeds the supported pixel budget");
    }

    if (scene.measured) return measuredCpuRender(request, settings, camera, scene, seconds, gain, skyLayer);
    return classicCpuRender(request, settings, camera, scene, seconds, gain, skyLayer);
}

}  // namespace orvanta
