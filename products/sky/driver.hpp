#pragma once

// What the sky's render driver (`vespiraRender`, declared in
// orvanta/families.hpp) adds to a "Photographic sky 1.0" scene before it
// dispatches: the integrated faint starlight and lens depth.

#include <array>

#include "orvanta/types.hpp"
#include "products/sky/scene.hpp"

namespace orvanta {

// Colour of the integrated faint starlight: three temperature bands of 256
// steps each, (5000-8000 K, 0.67), (3300-5000 K, 0.27), (8000-18000 K, 0.06),
// each temperature times warmthFactor, summed in double and stored as floats.
std::array<float, 3> skyFaintGlowColour(double warmthFactor, double variation);

// The faint-glow and lens-depth fields of a "Photographic sky 1.0" scene,
// from vespira_faint_glow, vespira_lens_coupled, vespira_lens_depth,
// vespira_density, vespira_warmth, vespira_color, vespira_size,
// vespira_seeing and the camera's field of view. Leaves the scene's neutral
// values where an extra is off; does nothing for the classic models.
void skyMeasuredExtras(const Settings& settings, const SkyCamera& camera, SkyScene& scene);

}  // namespace orvanta
