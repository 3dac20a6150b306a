#include "products/sky/classic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "orvanta/parallel.hpp"
#include "orvanta/toolkit.hpp"
#include "products/sky/models.hpp"

namespace orvanta {

namespace {

constexpr std::uint64_t kStarsPerChunk = 4096;
constexpr std::uint64_t kStopEvery = 64;
constexpr std::uint64_t kPhysicalBudget = 120000000;
constexpr std::uint64_t kPhotographicBudget = 2000000000;
constexpr std::uint32_t kGolden = 0x9e3779b9u;
constexpr std::uint32_t kBandSalt = 0x6d2b79f5u;
// A star is dropped when it sits closer than this to 90 degrees off axis.
constexpr double kMinDepth = 0.000001;

// The two wings: width scale and share of the wing flux.
constexpr double kWingScale[2] = {2.6, 5.5};
constexpr double kWingShare[2] = {0.85, 0.15};
// Wings at least this many field samples wide are drawn into the field.
constexpr double kFieldWingSamples = 1.5;

// The magnitude law m = log10(M (10^hi - 10^lo) + 10^lo) / slope, with the
// powers of ten as the double arithmetic gives them.
struct MagnitudeLaw {
    double span;  // 10^hi - 10^lo
    double low;   // 10^lo
    double slope;
};
constexpr MagnitudeLaw kPhysicalLaw{1584.201361490195, 0.6918309709189365, 0.32};  // -0.5 to 10
constexpr MagnitudeLaw kOrdinaryLaw{659.9855022232116, 0.7079457843841379, 0.3};   // -0.5 to 9.4
constexpr MagnitudeLaw kBandLaw{2226.829728587062, 144.5439770745928, 0.27};       // 8 to 12.5

double draw(std::uint32_t hash, std::uint32_t offset) {
    return static_cast<double>(orvanta::hash32(hash + offset) >> 8) * kSkyUnit24;
}

// round(value) with halves away from zero, as a count: negative and NaN
// give 0, and the count saturates at the 32-bit star index space.
std::uint32_t countOf(double value) {
    const double r = std::round(value);
    if (!(r > 0.0)) return 0;
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// Dust and cloud weighting of a galactic-plane star seen along d.
double planeAttenuation(const SkyClassicFrame& frame, const SkyScene& scene, SkyVec d) {
    const SkyVec g = skyGalactic(scene, d);
    const double b = std::asin(std::min(std::max(g.y, -1.0), 1.0));
    if (!frame.photographic) {
        double coarse = 0.0;
        double fine = 0.0;
        skyPhysicalClouds(scene, d, coarse, fine);
        return scene.dustTransmission(d, b, coarse, fine);
    }
    const double cd = scene.photographicCloudCoordinates(g);
    const double bj = skyGauss(std::remainder(std::atan2(g.x, g.z) + 0.43, kSkyTwoPi) / 0.38);
    return (bj * 1.3 + 0.35) * (cd * 1.8 * cd + 0.2) *
           std::exp(-scene.photographicDustCoordinates(g, b));
}

double temperatureOf(const SkyClassicFrame& frame, std::uint32_t hash) {
    const double q = draw(hash, 43);
    if (!frame.photographic) return (std::pow(q, 1.7) * 10500.0 + 3000.0) * frame.warmthFactor;
    // Three classes: 67 % sun-like, 27 % cool, 6 % hot.
    const double c = draw(hash, 47);
    double base = 8000.0;
    double span = 10000.0;
    if (c < 0.67) {
        base = 5000.0;
        span = 3000.0;
    } else if (c < 0.94) {
        base = 3300.0;
        span = 1700.0;
    }
    return (q * span + base) * frame.warmthFactor;
}

}  // namespace

SkyClassicCounts classicStarCounts(bool photographic, double density) {
    SkyClassicCounts counts;
    if (!photographic) {
        counts.count = countOf(24000.0 * density);
        counts.ordinary = counts.count;
        return counts;
    }
    counts.ordinary = countOf(32000.0 * density);
    counts.count = saturatingAdd(counts.ordinary, countOf(180000.0 * density));
    return counts;
}

SkyClassicFrame classicFrame(const Request& request, const Settings& settings, const SkyCamera& camera,
                             const SkyScene& scene, const SkyFieldGrid& grid, double seconds) {
    SkyClassicFrame frame;
    frame.photographic = scene.photographic;
    const SkyClassicCounts counts =
        classicStarCounts(scene.photographic, settings.get("vespira_density", 0.8));
    frame.ordinary = counts.ordinary;
    frame.count = counts.count;
    frame.width = camera.width;
    frame.height = camera.height;

    const double w = static_cast<double>(camera.width);
    const double h = static_cast<double>(camera.height);
    // The core's standard deviation in pixels at the reference rows.
    const double s = std::hypot(settings.get("vespira_size", 1.8) / kSkyFwhmPerSigma,
                                0.6 * settings.get("vespira_seeing", 0.3));
    const double rowScale = h / kSkyReferenceRows;
    // Horizontal stretch of one pixel on the display.
    const double stretch = h * camera.aspect / w;
    frame.sigmaY = s * h / kSkyReferenceRows;
    frame.sigmaX = s * rowScale / stretch;
    frame.area = rowScale * rowScale / stretch;
    frame.halo = settings.get("vespira_halo", 0.14);
    frame.exposureTime = settings.get("vespira_shutter", 0.5) / request.frameRate;
    frame.seconds = seconds;
    frame.fx = static_cast<double>(grid.cols) / w;
    frame.fy = static_cast<double>(grid.rows) / h;
    frame.warmthFactor = std::exp((settings.get("vespira_warmth", 0.5) - 0.5) * -0.5);
    frame.colourVariation = settings.get("vespira_color", 0.55);
    frame.twinkle = settings.get("vespira_twinkle", 0.22);
    frame.twinkleSpeed = settings.get("vespira_twinkle_speed", 1.0);
    frame.budget = scene.photographic ? kPhotographicBudget : kPhysicalBudget;
    return frame;
}

SkyClassicStar classicStar(const SkyClassicFrame& frame, const SkyScene& scene, std::uint32_t index) {
    SkyClassicStar star;
    star.band = frame.photographic && index >= frame.ordinary;
    const std::uint32_t v =
        star.band ? ((index - frame.ordinary) * kGolden) ^ kBandSalt : index * kGolden;
    const std::uint32_t f = orvanta::hash32(v ^ scene.seed);
    star.hash = f;

    const double az = draw(f, 7) * kSkyTwoPi;
    double planeFraction = 0.4;
    double widthFactor = 0.9;
    if (frame.photographic) {
        planeFraction = star.band ? 0.88 : 0.35;
        widthFactor = star.band ? 0.78 : 1.1;
    }
    star.plane = draw(f, 11) < planeFraction;
    if (!star.plane) {
        // Uniform on the sphere.
        const double y = draw(f, 19) * 2.0 - 1.0;
        const double rho = std::sqrt(std::max(1.0 - y * y, 0.0));
        star.direction = SkyVec{std::sin(az) * rho, y, std::cos(az) * rho};
    } else {
        // A normal deviate of latitude around the galactic plane.
        double phi = std::cos(draw(f, 17) * kSkyTwoPi) *
                     std::sqrt(-2.0 * std::log(std::max(draw(f, 13), 1e-8))) * scene.milkyWidth *
                     widthFactor;
        phi = std::min(std::max(phi, -1.5), 1.5);
        const double cp = std::cos(phi);
        const double sp = std::sin(phi);
        const double a = cp * std::cos(az);
        const double b = cp * std::sin(az);
        const SkyVec& l = scene.longitudeAxis;
        const SkyVec& p = scene.pole;
        star.direction = SkyVec{(a * 0.0 + b * l.x) + sp * p.x, (a * 0.0 + b * l.y) + sp * p.y,
                                (a * 1.0 + b * l.z) + sp * p.z};
    }

    const MagnitudeLaw& law =
        !frame.photographic ? kPhysicalLaw : (star.band ? kBandLaw : kOrdinaryLaw);
    star.magnitude = std::log10(draw(f, 31) * law.span + law.low) / law.slope;
    return star;
}

bool classicStarSplats(const SkyClassicFrame& frame, const SkyCamera& camera, const SkyScene& scene,
                       std::uint32_t index, SkySplats& image,
                       SkySplats& field) {
    const SkyClassicStar star = classicStar(frame, scene, index);
    const SkyVec d = star.direction;

    // Behind the camera or at its side: no projection.
    const double zc = skyDot(d, camera.forward);
    if (zc <= kMinDepth) return false;
    const double w = static_cast<double>(frame.width);
    const double h = static_cast<double>(frame.height);
    const double k = zc * camera.tanHalf;
    const double x = w * (skyDot(d, camera.right) / (camera.aspect * k) * 0.5 + 0.5) - 0.5;
    const double y = h * (skyDot(d, camera.up) / k * 0.5 + 0.5) - 0.5;
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    // Rejected before any expensive work; the margin keeps the wings of
    // stars just outside the frame.
    if (x < -2.0 - 30.0 * frame.sigmaX || x > 30.0 * frame.sigmaX + w + 2.0 ||
        y < -2.0 - 30.0 * frame.sigmaY || y > 30.0 * frame.sigmaY + h + 2.0) {
        return false;
    }

    const double t = star.plane ? planeAttenuation(frame, scene, d) : 1.0;
    const double temperature = temperatureOf(frame, star.hash);
    const double amplitude = (star.band ? 0.35 : 1.0) * frame.twinkle;
    const double tw = scintillation(star.hash, frame.seconds, frame.twinkleSpeed, amplitude,
                                    frame.exposureTime, d);
    const kelvra::Pixel c = stellarColor(temperature, frame.colourVariation);
    const double scale = !frame.photographic ? 180.0 : (star.band ? 700.0 : 320.0);
    const double flux = std::pow(10.0, -0.4 * star.magnitude) * (t * scale) * frame.area * tw;

    image.push_back(SkySplat{x, y, frame.sigmaX, frame.sigmaY, (1.0 - frame.halo) * flux, c.r, c.g, c.b});
    if (frame.halo > 0.0) {
        for (int i = 0; i < 2; ++i) {
            const double ws = kWingScale[i];
            const double share = kWingShare[i];
            if (frame.photographic) {
                const double wx = frame.sigmaX * frame.fx * ws;
                const double wy = frame.sigmaY * frame.fy * ws;
                if (std::min(wx, wy) >= kFieldWingSamples) {
                    // The 0.25 takes out the spread the field's resampling
                    // adds back.
                    field.push_back(SkySplat{frame.fx * (x + 0.5), frame.fy * (y + 0.5),
                                             std::sqrt(wx * wx - 0.25), std::sqrt(wy * wy - 0.25),
                                             frame.halo * (flux * frame.fx * frame.fy) * share, c.r,
                                             c.g, c.b});
                    continue;
                }
            }
            image.push_back(SkySplat{x, y, frame.sigmaX * ws, ws * frame.sigmaY,
                                     frame.halo * flux * share, c.r, c.g, c.b});
        }
    }
    return true;
}

SkyClassicSplats classicSplats(const Request& request, const SkyClassicFrame& frame,
                               const SkyCamera& camera, const SkyScene& scene) {
    const std::uint64_t count = frame.count;
    const std::size_t chunks = static_cast<std::size_t>((count + kStarsPerChunk - 1) / kStarsPerChunk);
    // One pair of lists per chunk, joined in chunk order below, so the
    // splat order is the star order whatever the thread count.
    std::vector<SkySplats> images(chunks);
    std::vector<SkySplats> fields(chunks);

    poll(request.cancel);
    if (count > 0) {
        boundedParallel(count, kStarsPerChunk, cancelOf(request.cancel),
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
                            const std::size_t chunk = static_cast<std::size_t>(start / kStarsPerChunk);
                            SkySplats& image = images[chunk];
                            SkySplats& field = fields[chunk];
                            for (std::uint64_t i = start; i < end; ++i) {
                                if (i % kStopEvery == 0 && stop.load()) return;
                                classicStarSplats(frame, camera, scene, static_cast<std::uint32_t>(i),
                                                  image, field);
                            }
                        });
    }

    SkyClassicSplats out;
    joinSplats(request, images, out.image);
    joinSplats(request, fields, out.field);
    return out;
}

Image classicCpuRender(const Request& request, const Settings& settings, const SkyCamera& camera,
                       const SkyScene& scene, double seconds, double gain, bool skyLayer) {
    const SkyFieldGrid grid = skyFieldGrid(request, camera, scene);
    const std::shared_ptr<const Image> cached =
        cachedSkyField(request, settings, camera, scene, grid.cols, grid.rows);

    // 0.6 draws its wide wings into the field: a private copy, since the
    // cached field is shared and never changed.
    Image fieldCopy;
    if (scene.photographic) fieldCopy = *cached;

    // 0.5 lays the diffuse sky down first, writing every pixel, and draws
    // its stars over it; 0.6 starts from a cleared image.
    Image image = scene.photographic ? skyAccumulation(request, camera.width, camera.height)
                                     : unfilledImage(camera.width, camera.height);
    if (!scene.photographic) integrateField(request, image, *cached, grid.cols, grid.rows, false);

    const SkyClassicFrame frame = classicFrame(request, settings, camera, scene, grid, seconds);
    {
        const SkyClassicSplats splats = classicSplats(request, frame, camera, scene);
        const Image& fieldTarget = scene.photographic ? fieldCopy : *cached;
        checkSplatWork(splats.image, image, splats.field, fieldTarget, frame.budget);
        splatBands(request, image, splats.image);
        // 0.5 never routes a wing to the field: its field list is empty and
        // there is no copy to draw into.
        if (scene.photographic) splatBands(request, fieldCopy, splats.field);
    }
    if (scene.photographic) integrateField(request, image, fieldCopy, grid.cols, grid.rows, true);
    // Encoded in the accumulation image itself: no second frame to clear.
    return encodeSky(request, std::move(image), gain, skyLayer);
}

}  // namespace orvanta
