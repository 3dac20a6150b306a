/*
 * Makes a repeatable set of stars from hashed candidate indices and renders one frame of them over
 * the sky field on the CPU. An index becomes a candidate with a magnitude and direction, then gets
 * a colour after cloud and dust; the survivors form a population kept in a one-entry,
 * mutex-guarded cache. Time, lens and twinkle enter later, when each frame projects the sources
 * into splats: cores go to the image, wide wings to the coarse field. Both splat lists must be
 * complete before the work check and the drawing, and the field joins the image just before
 * encoding.
 */
#include "products/sky/measured.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <utility>

#include "orvanta/memory.hpp"
#include "orvanta/parallel.hpp"
#include "orvanta/toolkit.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/deep.hpp"
#include "products/sky/field.hpp"
#include "products/sky/models.hpp"
#include "products/sky/raster.hpp"

namespace orvanta {

namespace {

constexpr std::uint64_t kCandidatesPerChunk = 4096;
// Loops read the shared stop flag once per this many items, so a cancel is noticed soon without an
// atomic load for every star.
constexpr std::uint64_t kStopEvery = 64;
// Sources per chunk in splatSources, where it also turns a start index into a chunk number.
constexpr std::uint64_t kPollEvery = 4096;
constexpr std::uint64_t kWorkBudget = 2000000000;
constexpr double kMinDepth = 1e-6;
// Wings at least this many field samples wide are drawn into the field.
constexpr double kFieldWingSamples = 1.5;
// Widths of the two halo wings, in multiples of the star's own sigma. The cull margin of 30 sigma
// is about 5.5 times the wider one.
constexpr double kWingScale[2] = {2.6, 5.5};
// How the halo's light is split between the wings. The shares must add up to 1, or the halo
// setting would change a star's total light.
constexpr double kWingShare[2] = {0.85, 0.15};

// Counted as 64 bytes per source in the cache's byte bound.
static_assert(sizeof(MeasuredSource) == 64, "MeasuredSource is counted as 64 bytes");

// The settings that identify a population. A setting that alters the stars but is not listed here
// would let the cache return stars built for another value; one that acts only at splat time, such
// as twinkle or size, would force needless rebuilds.
const char* const kKeyNames[8] = {"vespira_density",        "vespira_seed",  "vespira_milky_width",
                                  "vespira_milky_rotation", "vespira_dust",  "vespira_dust_filaments",
                                  "vespira_color",          "vespira_warmth"};

// The mutex guards the pointer only. The population behind it is const, so renders read it without
// the lock once they hold their own shared_ptr.
struct PopulationCache {
    std::mutex mutex;
    std::shared_ptr<const MeasuredPopulation> cached;
};

// A function-local static, so it is constructed once, on first use, even if several threads arrive
// together.
PopulationCache& populationCache() {
    static PopulationCache cache;
    return cache;
}

// Multiplies star temperatures: 1 at warmth 0.5, exp(-0.25) or about 0.78 at warmth 1, and about
// 1.28 at warmth 0. More warmth thus means cooler, redder stars.
double warmthFactorOf(const Settings& settings) {
    return std::exp((settings.get("vespira_warmth", 0.5) - 0.5) * -0.5);
}

}  // namespace

// Settings that are absent stay out of the key. Leaving one out and giving its default explicitly
// are therefore different keys, which costs a rebuild but gives the same stars.
MeasuredKey measuredKey(const Settings& settings) {
    MeasuredKey key;
    for (const char* name : kKeyNames) {
        const auto it = settings.values.find(name);
        if (it != settings.values.end()) key.emplace(it->first, it->second);
    }
    return key;
}

// The size check comes first because the loop tests only i against its end; equal sizes keep j in
// range too.
bool sameMeasuredKey(const MeasuredKey& a, const MeasuredKey& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !(i->second == j->second)) return false;
    }
    return true;
}

// Density 0.8 gives 1.5 times kSkyCountAt11 candidates, the surplus allowing for those rejected
// later. The negated test also turns NaN into 0, and the cap of 2^32 keeps the last index within
// 32 bits.
std::uint64_t measuredCandidateCount(double density) {
    const double n = std::round(density * kSkyCountAt11 / 0.8 * 1.5);
    if (!(n > 0.0)) return 0;
    // Candidate indices are 32-bit hashes' inputs.
    if (n >= 4294967296.0) return 4294967296ULL;
    return static_cast<std::uint64_t>(n);
}

// One pseudo-random number per star and purpose, from the top 24 bits of a rehash. Each property
// uses its own k, so the order of draws does not matter; reusing a k already drawn for the same
// star would tie two properties together.
double measuredDraw(std::uint32_t hash, std::uint32_t k) {
    return static_cast<double>(orvanta::hash32(hash + k) >> 8) * kSkyUnit24;
}

// Inverts log10(q) = -5.42663 + 0.5667 m - 0.00667 m^2, a cumulative count law, by solving the
// quadratic. For example q = 1 gives magnitude 11.0 and q = 0.001 about 4.5; tiny q is held at
// -1.5. q must be above zero.
double measuredMagnitude(double q) {
    const double r = (-5.42663 - std::log10(q)) * 0.02668 + 0.32114889;
    return std::max((std::sqrt(r) - 0.5667) / -0.01334, -1.5);
}

double measuredTwinkleWeight(double magnitude) {
    double w = std::min(1.0 - 0.13 * (magnitude - 5.0), 1.0);
    if (w < 0.35) w = 0.35;
    return w;
}

// Depends only on the index and the scene, so any thread can make any star. On false the candidate
// is already partly filled and must not be used.
bool measuredCandidate(const SkyScene& scene, std::uint32_t index, MeasuredCandidate& candidate) {
    const std::uint32_t h = orvanta::hash32((index * 0x9e3779b9u) ^ scene.seed ^ 0x2c1b3c6du);
    candidate.hash = h;
    // Adding 1 to the 24-bit value keeps q above zero, so the logarithm in measuredMagnitude stays
    // finite.
    const double q = static_cast<double>((orvanta::hash32(h + 31u) >> 8) + 1u) * kSkyUnit24;
    const double m = measuredMagnitude(q);
    candidate.magnitude = m;

    // Brighter stars crowd toward the plane less: the disk's share and its
    // latitude scale follow the magnitude.
    const double t = m - 6.0;
    // Weight of the disk against the even background; it grows with faintness and is limited to
    // 1.2 to 9.
    const double a = std::max(std::min(t * 1.4 + 2.0, 9.0), 1.2);
    const double bScale = std::max(std::min(0.38 - t * 0.024, 0.42), 0.26);
    // The disk's share is 1 - 1 / (a * bScale + 1). At magnitude 11, a = 9 and bScale = 0.26 give
    // 3.34, so about 70 % of stars join the disk; at magnitude 6 it is about 43 %.
    candidate.disk = (a * bScale + 1.0) * measuredDraw(h, 11) >= 1.0;

    double longitude = kSkyTwoPi * measuredDraw(h, 7);
    if (candidate.disk) {
        double b = 0.0;
        // Rises from 0 at magnitude 4.75 to 0.25 at magnitude 11. At 0 the strict comparison below
        // can never pass.
        const double bulgeShare = std::max(std::min(t * 0.04 + 0.05, 0.25), 0.0);
        if (bulgeShare > measuredDraw(h, 59)) {
            // A Box-Muller pair: rho and theta give two independent Gaussians, scaled to 0.3 rad
            // in longitude, centred on -0.43, and 0.15 rad in latitude. The floor of 1e-12 keeps a
            // draw of zero from giving an infinite radius.
            const double rho = std::sqrt(-2.0 * std::log(std::max(measuredDraw(h, 13), 1e-12)));
            const double theta = kSkyTwoPi * measuredDraw(h, 17);
            longitude = std::cos(theta) * (rho * 0.3) - 0.43;
            b = std::sin(theta) * (rho * 0.15);
        } else {
            // Exponential fall-off from the plane with scale bScale; the next draw picks the side.
            b = -bScale * std::log(std::max(measuredDraw(h, 13), 1e-12));
            if (measuredDraw(h, 17) < 0.5) b = -b;
        }
        // 1.5 lies just short of a right angle, so cos b stays positive and the far tails cannot
        // fold over the pole.
        b = std::max(std::min(b, 1.5), -1.5);
        const double cb = std::cos(b);
        // Equal area per latitude: a star is kept with probability cos b.
        if (measuredDraw(h, 61) >= cb) return false;
        const double sb = std::sin(b);
        const double s = cb * std::sin(longitude);
        const double c = cb * std::cos(longitude);
        const SkyVec& p = scene.pole;
        const SkyVec& l = scene.longitudeAxis;
        // The basis is the pole, the longitude axis and the fixed z axis, with longitude 0 along
        // +z. The result has unit length as long as these three are orthonormal.
        candidate.direction = SkyVec{(sb * p.x + s * l.x) + c * 0.0, (sb * p.y + s * l.y) + c * 0.0,
                                     (sb * p.z + s * l.z) + c * 1.0};
        candidate.latitude = b;
    } else {
        // A uniform height with a uniform longitude spreads stars evenly over the sphere; a
        // uniform latitude would crowd them at the poles.
        const double z = 2.0 * measuredDraw(h, 19) - 1.0;
        const double rho = std::sqrt(std::max(1.0 - z * z, 0.0));
        candidate.direction = SkyVec{rho * std::sin(longitude), z, rho * std::cos(longitude)};
        // Not the true latitude. measuredAppearance reads this value for disk stars only.
        candidate.latitude = 0.0;
    }
    return true;
}

// Thins disk stars by the cloud value and reddens them by dust. Background stars skip both: their
// tau stays 0, so the exponentials below are 1.
bool measuredAppearance(const SkyScene& scene, const MeasuredCandidate& candidate,
                        double colourVariation, double warmthFactor, kelvra::Pixel& colour) {
    const std::uint32_t h = candidate.hash;
    double tau = 0.0;
    if (candidate.disk) {
        const SkyVec g = skyGalactic(scene, candidate.direction);
        const double c = scene.photographicCloudCoordinates(g);
        // The chance of being kept runs from 25 % where the cloud value is 0 to 100 % where it is
        // 1, so disk stars gather in the bright clouds.
        if (measuredDraw(h, 53) >= 0.75 * std::pow(c, 1.5) + 0.25) return false;
        tau = scene.measuredDustCoordinates(g, candidate.latitude);
    }

    // 67 % sun-like, 27 % cool, 6 % hot.
    const double u = measuredDraw(h, 47);
    const double v = measuredDraw(h, 43);
    double temperature = 0.0;
    if (u < 0.67) {
        temperature = 5000.0 + 3000.0 * v;
    } else if (u < 0.94) {
        temperature = 3300.0 + 1700.0 * v;
    } else {
        temperature = 8000.0 + 10000.0 * v;
    }
    temperature *= warmthFactor;

    colour = stellarColor(temperature, colourVariation);
    // Blue is dimmed most and red least: tau = 1 leaves about 0.49 of red, 0.37 of green and 0.27
    // of blue.
    colour.r = colour.r * static_cast<float>(std::exp(-0.72 * tau));
    colour.g = colour.g * static_cast<float>(std::exp(-tau));
    colour.b = colour.b * static_cast<float>(std::exp(-1.3 * tau));
    return true;
}

// Writes to source only on success, so a caller may reuse one object for many indices.
bool measuredSource(const SkyScene& scene, std::uint32_t index, double colourVariation,
                    double warmthFactor, MeasuredSource& source) {
    MeasuredCandidate candidate;
    if (!measuredCandidate(scene, index, candidate)) return false;
    kelvra::Pixel colour{};
    if (!measuredAppearance(scene, candidate, colourVariation, warmthFactor, colour)) return false;
    source.hash = candidate.hash;
    source.direction = candidate.direction;
    // Five magnitudes are a factor of 100: magnitude 0 has flux 1, magnitude 5 has 0.01.
    source.flux = std::pow(10.0, -0.4 * candidate.magnitude);
    source.twinkleWeight = measuredTwinkleWeight(candidate.magnitude);
    source.colour = colour;
    return true;
}

// Returns the cached population if the key matches, or builds one. Two renders that miss together
// each build their own, and the later one to store stays in the cache.
std::shared_ptr<const MeasuredPopulation> measuredPopulation(const Request& request,
                                                             const Settings& settings,
                                                             const SkyScene& scene) {
    MeasuredKey key = measuredKey(settings);
    PopulationCache& cache = populationCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.cached && sameMeasuredKey(cache.cached->key, key)) return cache.cached;
    }

    // Built outside the lock: other renders keep using the cache meanwhile.
    poll(request.cancel);
    const std::uint64_t n = measuredCandidateCount(settings.get("vespira_density", 0.8));
    const double colourVariation = settings.get("vespira_color", 0.55);
    const double warmthFactor = warmthFactorOf(settings);
    const std::size_t chunkCount =
        static_cast<std::size_t>((n + kCandidatesPerChunk - 1) / kCandidatesPerChunk);
    // One vector per chunk, joined in chunk order, so the sources lie in
    // candidate order whatever the thread count.
    std::vector<std::vector<MeasuredSource>> chunks(chunkCount);
    poll(request.cancel);
    if (n > 0) {
        boundedParallel(n, kCandidatesPerChunk, cancelOf(request.cancel),
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
                            // Each chunk writes its own slot, so no lock is needed. This relies on
                            // ranges starting at multiples of the chunk size.
                            std::vector<MeasuredSource>& out =
                                chunks[static_cast<std::size_t>(start / kCandidatesPerChunk)];
                            out.reserve(static_cast<std::size_t>(end - start));
                            MeasuredSource source;
                            for (std::uint64_t i = start; i < end; ++i) {
                                if (i % kStopEvery == 0 && stop.load()) return;
                                if (measuredSource(scene, static_cast<std::uint32_t>(i), colourVariation,
                                                   warmthFactor, source)) {
                                    out.push_back(source);
                                }
                            }
                        });
    }

    auto population = std::make_shared<MeasuredPopulation>();
    population->key = std::move(key);
    // Joined in chunk order, the copies in parallel into a list sized first.
    std::vector<std::size_t> at(chunkCount + 1, 0);
    // Running offsets: chunk sizes 3, 0, 2 give 0, 3, 3, 5. The target ranges do not overlap, so
    // the copies can run in parallel.
    for (std::size_t c = 0; c < chunkCount; ++c) at[c + 1] = at[c] + chunks[c].size();
    const std::size_t total = at[chunkCount];
    population->sources.reserve(total);
    // Advised between reserve and resize, because resize is what first writes to the new memory.
    adviseHugePages(population->sources.data(), total * sizeof(MeasuredSource));
    population->sources.resize(total);
    boundedParallel(chunkCount, 1, cancelOf(request.cancel),
                    [&](std::uint64_t first, std::uint64_t end, const std::atomic<bool>&) {
                        for (std::uint64_t k = first; k < end; ++k) {
                            const std::size_t c = static_cast<std::size_t>(k);
                            std::copy(chunks[c].begin(), chunks[c].end(),
                                      population->sources.begin() + static_cast<std::ptrdiff_t>(at[c]));
                            // Swapping with an empty vector frees the chunk's memory at once;
                            // clear() would keep it allocated until the end.
                            std::vector<MeasuredSource>().swap(chunks[c]);
                        }
                    });
    // Counts capacity, the memory really held, rather than size.
    population->bytes = 64u * static_cast<std::uint64_t>(population->sources.capacity());

    poll(request.cancel);
    std::shared_ptr<const MeasuredPopulation> shared = std::move(population);
    // A population over the limit still serves this render, but the cache keeps what it had.
    if (shared->bytes <= kMeasuredCacheBytes) {
        // The replaced population is released after unlocking; renders that
        // hold it go on using it.
        std::shared_ptr<const MeasuredPopulation> previous;
        // Declared after previous and so destroyed before it: the mutex is already free when a
        // large old population is deallocated.
        std::lock_guard<std::mutex> lock(cache.mutex);
        previous = std::move(cache.cached);
        cache.cached = shared;
    }
    return shared;
}

MeasuredFrame measuredFrame(const Request& request, const Settings& settings, const SkyCamera& camera,
                            const SkyFieldGrid& grid, double seconds) {
    MeasuredFrame frame;
    frame.width = camera.width;
    frame.height = camera.height;
    frame.aspect = camera.aspect;
    frame.tanHalf = camera.tanHalf;
    frame.cols = grid.cols;
    frame.rows = grid.rows;

    const double w = static_cast<double>(camera.width);
    const double h = static_cast<double>(camera.height);
    // Star size and seeing are independent blurs, so their sigmas add in quadrature.
    frame.sigma = std::hypot(settings.get("vespira_size", 1.8) / kSkyFwhmPerSigma,
                             0.6 * settings.get("vespira_seeing", 0.3));
    const double hs = h / kSkyReferenceRows;
    // Horizontal stretch of one pixel on the display.
    const double paf = h * camera.aspect / w;
    frame.sigmaY = frame.sigma * hs;
    frame.sigmaX = frame.sigma * hs / paf;
    // Equals sigmaX * sigmaY / sigma^2, so a star's light grows with the pixel area it covers.
    // With 960 x 1080 pixels shown at 16:9, paf is 2, and both sigmaX and this factor are halved.
    frame.areaScale = hs * hs / paf;
    frame.halo = settings.get("vespira_halo", 0.14);
    frame.duration = settings.get("vespira_shutter", 0.5) / request.frameRate;
    frame.speed = settings.get("vespira_twinkle_speed", 1.0);
    frame.twinkle = settings.get("vespira_twinkle", 0.22);
    frame.fx = static_cast<double>(grid.cols) / w;
    frame.fy = static_cast<double>(grid.rows) / h;
    // Halving tanHalf, a longer lens, makes stars four times as bright; with the coupling off the
    // gain is 1.
    frame.lensGain = settings.integer("vespira_lens_coupled", 1) != 0
                         ? std::pow(kSkyReferenceTanHalf / camera.tanHalf, 2.0)
                         : 1.0;
    frame.seconds = seconds;
    return frame;
}

// The pixel margin of splatSource converted to tangent-plane units, where the frame is 2 tanHalf
// high. Change both together, or deep cells whose stars still reach the frame could be left out.
double measuredDeepMargin(const MeasuredFrame& frame) {
    const double w = static_cast<double>(frame.width);
    const double h = static_cast<double>(frame.height);
    return frame.tanHalf * 2.0 *
           std::max(frame.aspect * (30.0 * frame.sigmaX + 2.0) / w, (30.0 * frame.sigmaY + 2.0) / h);
}

// Projects one star and appends its core and wings. On false nothing has been appended.
bool splatSource(const MeasuredFrame& frame, const SkyCamera& camera, const MeasuredSource& source,
                 SkySplats& image, SkySplats& field) {
    const SkyVec d = source.direction;
    const double depth = skyDot(camera.forward, d);
    // Behind the camera or at its side: no projection.
    if (depth <= kMinDepth) return false;
    const double w = static_cast<double>(frame.width);
    const double h = static_cast<double>(frame.height);
    const double k = depth * frame.tanHalf;
    // Pixel centres lie at whole numbers, hence the -0.5: a star straight ahead in a 1920-wide
    // frame lands at 959.5.
    const double px = w * (skyDot(camera.right, d) * 0.5 / (k * frame.aspect) + 0.5) - 0.5;
    const double py = h * (skyDot(camera.up, d) * 0.5 / k + 0.5) - 0.5;
    if (!std::isfinite(px) || !std::isfinite(py)) return false;
    // The margin keeps the wings of stars just outside the frame.
    if (px < -2.0 - 30.0 * frame.sigmaX || px > 30.0 * frame.sigmaX + w + 2.0 ||
        py < -2.0 - 30.0 * frame.sigmaY || py > 30.0 * frame.sigmaY + h + 2.0) {
        return false;
    }

    const double b = frame.lensGain * 320.0 * source.flux * frame.areaScale;
    const double bt = b * scintillation(source.hash, frame.seconds, frame.speed,
                                        frame.twinkle * source.twinkleWeight, frame.duration, d);
    const kelvra::Pixel& c = source.colour;
    image.push_back(SkySplat{px, py, frame.sigmaX, frame.sigmaY, (1.0 - frame.halo) * bt, c.r, c.g, c.b});
    if (frame.halo > 0.0) {
        // Field samples sit on cell corners, not centres, so the half pixel is put back before
        // scaling: 959.5 with 480 cols over 1920 pixels becomes 240.
        const double fieldX = (px + 0.5) * frame.fx;
        const double fieldY = (py + 0.5) * frame.fy;
        // Rescales the light from pixels to field cells: with cells of 4 x 4 pixels the factor is
        // 1/16.
        const double bf = bt * frame.fx * frame.fy;
        for (int i = 0; i < 2; ++i) {
            const double s = kWingScale[i];
            const double a = kWingShare[i];
            const double kx = frame.sigmaX * frame.fx * s;
            const double ky = frame.sigmaY * frame.fy * s;
            // With a sigma of 8 pixels and 4-pixel cells the narrow wing spans 5.2 samples and
            // goes to the field; with a sigma of 1 both wings stay in the image. The threshold
            // also keeps the square roots below real.
            if (std::min(kx, ky) >= kFieldWingSamples) {
                // The 0.25 takes out the spread the field's resampling adds back.
                field.push_back(SkySplat{fieldX, fieldY, std::sqrt(kx * kx - 0.25),
                                         std::sqrt(ky * ky - 0.25), frame.halo * bf * a, c.r, c.g, c.b});
            } else {
                image.push_back(SkySplat{px, py, frame.sigmaX * s, frame.sigmaY * s, frame.halo * bt * a,
                                         c.r, c.g, c.b});
            }
        }
    }
    return true;
}

void splatSources(const Request& request, const MeasuredFrame& frame, const SkyCamera& camera,
                  const std::vector<MeasuredSource>& sources, SkySplats& image,
                  SkySplats& field) {
    const std::uint64_t count = sources.size();
    poll(request.cancel);
    if (count == 0) return;
    const std::size_t chunkCount = static_cast<std::size_t>((count + kPollEvery - 1) / kPollEvery);
    std::vector<SkySplats> images(chunkCount);
    std::vector<SkySplats> fields(chunkCount);
    boundedParallel(count, kPollEvery, cancelOf(request.cancel),
                    [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
                        const std::size_t chunk = static_cast<std::size_t>(start / kPollEvery);
                        // Drawn into this thread's scratch lists, which keep
                        // their room from chunk to chunk, then copied once
                        // into lists of the exact size.
                        thread_local SkySplats im;
                        thread_local SkySplats fi;
                        // Cleared on entry because a stopped chunk returns with its splats still
                        // in these lists, which outlive the call.
                        im.clear();
                        fi.clear();
                        for (std::uint64_t i = start; i < end; ++i) {
                            if (i % kStopEvery == 0 && stop.load()) return;
                            splatSource(frame, camera, sources[static_cast<std::size_t>(i)], im, fi);
                        }
                        images[chunk].assign(im.begin(), im.end());
                        fields[chunk].assign(fi.begin(), fi.end());
                    });
    // Joined in chunk order, so the lists come out in source order whatever
    // the thread count.
    joinSplats(request, images, image);
    joinSplats(request, fields, field);
}

Image measuredCpuRender(const Request& request, const Settings& settings, const SkyCamera& camera,
                        const SkyScene& scene, double seconds, double gain, bool skyLayer) {
    const SkyFieldGrid grid = skyFieldGrid(request, camera, scene);
    const MeasuredFrame frame = measuredFrame(request, settings, camera, grid, seconds);
    // The deep stars' cells are chosen and their cost estimated first, so a
    // frame they would overwhelm is refused before anything is built.
    const bool lensDepth = scene.magLimit > 11.0 && scene.densityScale > 0.0;
    std::vector<std::pair<std::uint32_t, int>> deepCells;
    if (lensDepth) {
        deepCells = deepSelection(scene, camera, measuredDeepMargin(frame));
        checkDeepWork(deepEstimate(scene, deepCells));
    }

    // A private copy: the cached field is shared and never changed.
    Image field = *cachedSkyField(request, settings, camera, scene, grid.cols, grid.rows);

    SkySplats imageSplats;
    SkySplats fieldSplats;
    {
        // Splatted and let go before the deep stars are made, so an uncached
        // population and the deep cells are never held at once.
        const std::shared_ptr<const MeasuredPopulation> population =
            measuredPopulation(request, settings, scene);
        splatSources(request, frame, camera, population->sources, imageSplats, fieldSplats);
    }
    if (lensDepth) {
        const std::vector<MeasuredSource> deep = deepStars(request, settings, scene, deepCells);
        splatSources(request, frame, camera, deep, imageSplats, fieldSplats);
    }

    Image image = skyAccumulation(request, camera.width, camera.height);
    // Needs both finished lists, and runs before any splat is drawn so that excessive work is
    // caught early.
    checkSplatWork(imageSplats, image, fieldSplats, field, kWorkBudget);
    splatBands(request, image, imageSplats);
    splatBands(request, field, fieldSplats);
    // The wings must already be in the field here: encodeSky receives only the image, so anything
    // drawn into the field later would be lost.
    integrateField(request, image, field, grid.cols, grid.rows, true);
    // Encoded in the accumulation image itself: no second frame to clear.
    return encodeSky(request, std::move(image), gain, skyLayer);
}

}  // namespace orvanta
