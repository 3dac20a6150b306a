#pragma once

// The classic skies, "Physical sky 0.5" and "Photographic sky 0.6": a fixed,
// seeded star population on the whole sphere (so the camera never
// regenerates it), drawn as Gaussian splats over the cached sky field.

#include <cstdint>
#include <vector>

#include "orvanta/types.hpp"
#include "products/sky/field.hpp"
#include "products/sky/raster.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

// The constants of one classic frame, computed once per render.
struct SkyClassicFrame {
    bool photographic = false;     // "Photographic sky 0.6"
    std::uint32_t ordinary = 0;    // N1: stars below this index are ordinary (0.6)
    std::uint32_t count = 0;       // N: every star of the frame
    int width = 0;                 // W
    int height = 0;                // H
    double sigmaX = 0.0;           // core width in pixels, horizontal
    double sigmaY = 0.0;           // core width in pixels, vertical
    double area = 0.0;             // flux factor keeping the display footprint's light
    double halo = 0.0;             // wing share of the flux
    double exposureTime = 0.0;     // shutter time in seconds
    double seconds = 0.0;          // the clock
    double fx = 0.0;               // field samples per image pixel, horizontal
    double fy = 0.0;               // field samples per image pixel, vertical
    double warmthFactor = 1.0;     // temperature scale from vespira_warmth
    double colourVariation = 0.0;  // vespira_color
    double twinkle = 0.0;          // vespira_twinkle
    double twinkleSpeed = 0.0;     // vespira_twinkle_speed
    std::uint64_t budget = 0;      // splat work budget in pixel updates
};

// Star counts of a classic model for a density: round(24000 d) in 0.5;
// N1 = round(32000 d) ordinary plus round(180000 d) band stars in 0.6.
// Halves round away from zero; negative or NaN counts give 0.
struct SkyClassicCounts {
    std::uint32_t ordinary = 0;
    std::uint32_t count = 0;
};
SkyClassicCounts classicStarCounts(bool photographic, double density);

// The frame constants from the request (size, frame rate), the settings, the
// camera, the scene's model, the field grid and the clock.
SkyClassicFrame classicFrame(const Request& request, const Settings& settings, const SkyCamera& camera,
                             const SkyScene& scene, const SkyFieldGrid& grid, double seconds);

// Where star `index` sits on the fixed sky sphere and how bright it is; a
// function of the index, the seed and the band geometry only.
struct SkyClassicStar {
    std::uint32_t hash = 0;  // F: every draw of the star derives from it
    bool band = false;       // a band star of 0.6
    bool plane = false;      // drawn from the galactic plane (else isotropic)
    SkyVec direction{0.0, 0.0, 1.0};
    double magnitude = 0.0;
};
SkyClassicStar classicStar(const SkyClassicFrame& frame, const SkyScene& scene, std::uint32_t index);

// Appends the splats of star `index` (core, then the wings) to the image
// list and, for wide 0.6 wings, the field list. False when the star is
// behind the camera or outside the frame's margin: nothing is appended.
bool classicStarSplats(const SkyClassicFrame& frame, const SkyCamera& camera, const SkyScene& scene,
                       std::uint32_t index, SkySplats& image,
                       SkySplats& field);

// Every star's splats, in star order, from the bounded parallel runner.
// Polls request.cancel; throws Cancelled.
struct SkyClassicSplats {
    SkySplats image;  // in the accumulation image's pixel grid
    SkySplats field;  // in the field's sample grid
};
SkyClassicSplats classicSplats(const Request& request, const SkyClassicFrame& frame,
                               const SkyCamera& camera, const SkyScene& scene);

// The finished frame of "Physical sky 0.5" or "Photographic sky 0.6"
// (scene.photographic): field, stars, raster tail, encoding with the gain
// into "Composite" or the sky layer.
Image classicCpuRender(const Request& request, const Settings& settings, const SkyCamera& camera,
                       const SkyScene& scene, double seconds, double gain, bool skyLayer);

}  // namespace orvanta
