#pragma once

// The sky field: everything in the sky that is not an individual star,
// evaluated on a coarse grid of directions and kept, for the two most
// recent keys, in a process-wide cache shared by every render.

#include <map>
#include <memory>
#include <string>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

// Everything a field depends on. Time, twinkle, shutter, strength, exposure
// and the output mode are left out, so changing them reuses the field.
struct SkyCacheKey {
    int width = 0;
    int height = 0;
    double renderScaleX = 0.0;
    double renderScaleY = 0.0;
    double pixelAspect = 0.0;
    // `algorithm` and every vespira_ setting but the six above.
    std::map<std::string, double> settings;
};

// Equal sizes, doubles equal with ==, and maps with the same names in order
// and values equal with ==.
bool operator==(const SkyCacheKey& a, const SkyCacheKey& b);
bool operator!=(const SkyCacheKey& a, const SkyCacheKey& b);

// The key of a request (source size, render scales, pixel aspect) and its
// settings. The request must carry a source.
SkyCacheKey skyCacheKey(const Request& request, const Settings& settings);

// Cells of the field grid: the field has (cols + 1) x (rows + 1) samples.
struct SkyFieldGrid {
    int cols = 1;
    int rows = 1;
};

// The grid of a frame: rows from the full-resolution height, cols from the
// pixel-aspect-corrected width ("Physical sky 0.5") or from rows times the
// display aspect (the photographic models).
SkyFieldGrid skyFieldGrid(const Request& request, const SkyCamera& camera, const SkyScene& scene);

// The coarse and fine cloud values of "Physical sky 0.5" along direction d
// (fixed frame), each in [0, 1]; its plane stars' dust uses them too.
void skyPhysicalClouds(const SkyScene& scene, SkyVec d, double& coarse, double& fine);

// One field sample: the linear Rec.2020 radiance (alpha 0, before the gain)
// of the diffuse sky along the unit direction d, by the scene's model.
kelvra::Pixel skyFieldSample(const SkyScene& scene, SkyVec d);

// Renders a field of (cols + 1) x (rows + 1) samples; sample (j, k) looks
// along the image position (j W / cols, k H / rows). Runs on the bounded
// parallel runner; polls request.cancel and throws Cancelled.
Image skyField(const Request& request, const SkyCamera& camera, const SkyScene& scene, int cols,
               int rows);

// The field for this request and settings, from the cache or rendered
// (outside the lock) and stored. Shared and never changed once stored:
// callers that draw into it work on a copy.
std::shared_ptr<const Image> cachedSkyField(const Request& request, const Settings& settings,
                                            const SkyCamera& camera, const SkyScene& scene,
                                            int cols, int rows);

}  // namespace orvanta
