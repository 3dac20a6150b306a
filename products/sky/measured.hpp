#pragma once

// "Photographic sky 1.0": a star population drawn from the count law on the
// whole sphere, kept in a one-entry process-wide cache keyed on the eight
// settings it depends on, and drawn each frame as Gaussian splats over the
// cached sky field.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/sky/field.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

// The finished frame of "Photographic sky 1.0": field, population, deep
// stars, raster tail, encoding with the gain into "Composite" or the sky
// layer. Polls request.cancel; throws Cancelled.
Image measuredCpuRender(const Request& request, const Settings& settings, const SkyCamera& camera,
                        const SkyScene& scene, double seconds, double gain, bool skyLayer);

// A star being generated.
struct MeasuredCandidate {
    std::uint32_t hash = 0;         // every draw of the star derives from it
    double magnitude = 0.0;         // apparent magnitude
    double latitude = 0.0;          // galactic latitude (radians) of a disk star, else 0
    bool disk = false;              // the disk population (else isotropic)
    SkyVec direction{0.0, 0.0, 1.0};  // unit direction on the fixed sky sphere
};

// A star kept in the population: what a frame splats.
struct MeasuredSource {
    std::uint32_t hash = 0;  // seeds its twinkle
    SkyVec direction{0.0, 0.0, 1.0};
    double flux = 0.0;           // 10^(-0.4 magnitude)
    double twinkleWeight = 1.0;  // scale of the twinkle amplitude
    kelvra::Pixel colour{1.0f, 1.0f, 1.0f, 1.0f};
};

// The eight settings a population (and the deep-star cells) depend on:
// vespira_density, _seed, _milky_width, _milky_rotation, _dust,
// _dust_filaments, _color and _warmth, each present when the settings hold it.
using MeasuredKey = std::map<std::string, double>;
MeasuredKey measuredKey(const Settings& settings);

// Same size, same names in order and values equal with ==, so a NaN value
// never matches.
bool sameMeasuredKey(const MeasuredKey& a, const MeasuredKey& b);

// One built population, shared read-only.
struct MeasuredPopulation {
    MeasuredKey key;
    std::vector<MeasuredSource> sources;  // in candidate order
    std::uint64_t bytes = 0;              // 64 bytes per source of capacity
};

// Populations above this many bytes of sources are used but not cached.
inline constexpr std::uint64_t kMeasuredCacheBytes = 201326592;

// The population for the eight settings: from the one-entry cache, or built
// (outside the lock, on the bounded parallel runner) and stored when it
// fits kMeasuredCacheBytes. The request serves for its cancel callback only.
std::shared_ptr<const MeasuredPopulation> measuredPopulation(const Request& request,
                                                             const Settings& settings,
                                                             const SkyScene& scene);

// Candidates of a density: density * N(11) / 0.8 * 1.5 rounded, halves
// away from zero (1,326,543 at 0.8); 0 for a negative or NaN density.
std::uint64_t measuredCandidateCount(double density);

// A candidate's draw k: the top 24 bits of hash32(hash + k) over 2^24.
double measuredDraw(std::uint32_t hash, std::uint32_t k);

// The magnitude of the star at count N(11) q, q in (0, 1], cut at -1.5.
double measuredMagnitude(double q);

// 1 - 0.13 (magnitude - 5), at most 1 and raised to 0.35 below it.
double measuredTwinkleWeight(double magnitude);

// Candidate `index` up to its direction; false when the disk thinning drops
// it (appearance not yet applied).
bool measuredCandidate(const SkyScene& scene, std::uint32_t index, MeasuredCandidate& candidate);

// Cloud thinning, temperature, colour and reddening of a candidate: false
// when the star clouds drop it, else `colour` is filled.
bool measuredAppearance(const SkyScene& scene, const MeasuredCandidate& candidate,
                        double colourVariation, double warmthFactor, kelvra::Pixel& colour);

// The kept source of candidate `index`; false when the candidate is dropped.
bool measuredSource(const SkyScene& scene, std::uint32_t index, double colourVariation,
                    double warmthFactor, MeasuredSource& source);

// The per-frame values every source's splats read.
struct MeasuredFrame {
    int width = 0;        // W
    int height = 0;       // H
    double aspect = 1.0;  // the camera's display aspect
    double tanHalf = 1.0;
    int cols = 1;  // field cells
    int rows = 1;
    double sigma = 0.0;      // core sigma in pixels at 1080 rows
    double sigmaX = 0.0;     // core sigma in pixels, horizontal
    double sigmaY = 0.0;     // core sigma in pixels, vertical
    double areaScale = 0.0;  // flux factor keeping the display footprint's light
    double halo = 0.0;       // wing share of the flux
    double duration = 0.0;   // shutter time in seconds
    double speed = 0.0;      // twinkle speed
    double twinkle = 0.0;    // twinkle amplitude
    double fx = 0.0;         // field samples per image pixel, horizontal
    double fy = 0.0;         // field samples per image pixel, vertical
    double lensGain = 1.0;   // star brightness of the lens against the 55 degree field
    double seconds = 0.0;    // the clock
};
// The frame values from the request (frame rate), the settings, the camera,
// the field grid and the clock.
MeasuredFrame measuredFrame(const Request& request, const Settings& settings, const SkyCamera& camera,
                            const SkyFieldGrid& grid, double seconds);

// The splat margin of a frame as an angle on the sky: what the deep stars
// add to the view's radius.
double measuredDeepMargin(const MeasuredFrame& frame);

// Appends the core, then the 2.6 and 5.5 wings of one source to the image
// list or (wide wings) the field list. False when the source is behind the
// camera or beyond the frame's margin: nothing is appended.
bool splatSource(const MeasuredFrame& frame, const SkyCamera& camera, const MeasuredSource& source,
                 SkySplats& image, SkySplats& field);

// The splats of every source in order, appended to the two lists: chunks
// of 4096 sources run on the bounded parallel runner and are joined in
// chunk order, so the lists do not depend on the thread count. Polls
// request.cancel; throws Cancelled.
void splatSources(const Request& request, const MeasuredFrame& frame, const SkyCamera& camera,
                  const std::vector<MeasuredSource>& sources, SkySplats& image,
                  SkySplats& field);

}  // namespace orvanta
