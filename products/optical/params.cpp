/*
 * Builds the parameter tables of the three optical products and hands out the one that belongs to
 * a given product. Control takes one step: opticalParams switches on the product and calls a
 * single builder, or throws. The builders share no state and need no order of calls. Renderers
 * look settings up by the same name strings and carry their own fallbacks, so names, defaults and
 * option positions have to agree with them. A table belongs to a product, not to a model, so it
 * also holds controls that only some of the product's models use.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/params.hpp"

// The optical products' own parameters. The names, the option order and the
// ranges are the keys under which hosts store projects: they never change.

namespace orvanta {
namespace {

// In a number entry the default comes before the bounds: `1.15, 0, 4` is 1.15 within 0 to 4. In a
// choice entry the number after the options is the index of the default, here 1 for "Fireplace".
// fireProfile uses the same index to pick a row of fireProfiles, so 1 selects the row that starts
// with 2150.0. Options and rows must keep one order, and a fifth option without a row would round
// to 4 and make fireProfile throw std::out_of_range.
std::vector<ParamDef> brasqueParams() {
    // brasque_shutter scales the exposure span over which fireFlicker spreads its four instants.
    // At speed 1, 25 frames per second and a shutter of 1 the span is 0.04, so the instants lie
    // 0.005 and 0.015 on either side of the requested time; a shutter of 0.5 halves these
    // distances and 0 puts all four on the same instant.
    return {
        choice("brasque_preset", "Flame character", {"Candle", "Fireplace", "Campfire", "Bonfire"}, 1,
               "Presets change the flame's scale, warmth, surge and flutter behavior without rewriting controls."),
        number("brasque_strength", "Firelight strength", 1.15, 0, 4,
               "Intensity of the added directional light; zero returns the source."),
        number("brasque_source_x", "Source position X", -0.16, -2, 3,
               "Virtual source position in frame widths; negative values place fire off the left edge."),
        number("brasque_source_y", "Source position Y", 0.3, -2, 3,
               "Virtual source position in frame heights; zero is the lower edge."),
        number("brasque_direction", "Direction offset", 0, -180, 180,
               "Rotate the source's aim relative to the center of the picture."),
        number("brasque_size", "Source size", 0.6, 0.05, 2, "Broadens and softens the source's directional field."),
        number("brasque_reach", "Light reach", 0.9, 0.1, 3,
               "How far the source contribution extends across the picture."),
        number("brasque_warmth", "Flame warmth", 0.65, 0, 1, "Higher values produce warmer amber/red flame light."),
        number("brasque_activity", "Flame activity", 0.65, 0, 1.5,
               "Amount of correlated slow surge and finer flame flutter."),
        number("brasque_speed", "Flicker speed", 1, 0.05, 4,
               "Seconds-based flame motion, with a small shutter integration for rapid flutter."),
        number("brasque_flares", "Occasional flares", 0.2, 0, 1,
               "Strength of irregular, gently entering flare events."),
        number("brasque_dance", "Spatial dance", 0.35, 0, 1,
               "Small correlated shifts of source position and illuminated regions."),
        number("brasque_texture", "Preserve material texture", 0.75, 0, 1,
               "Higher values favor material-preserving channel modulation over diffuse luminance fill."),
        number("brasque_highlight_protect", "Highlight restraint", 0.65, 0, 1,
               "Restrains the added contribution in existing bright highlights without clipping them."),
        number("brasque_seed", "Animation seed", 11, 0, 1000000,
               "Select a repeatable fire performance; no state is accumulated between renders."),
        number("brasque_offset", "Time offset (seconds)", 0, -3600, 3600,
               "Move the repeatable flame performance earlier or later."),
        number("brasque_shutter", "Exposure fraction", 1, 0, 1,
               "Production preview 0.5: frame exposure integrated through the flame signal. One preserves the "
               "previous one-frame exposure; zero freezes the light at the requested instant."),
        number("brasque_source_depth", "Source depth", 0.65, 0.05, 3,
               "Refined profile: distance toward camera in picture-height units; supplies light direction for "
               "connected surface normals."),
        number("brasque_normal_strength", "Surface-normal influence", 1, 0, 1,
               "Refined profile: use supplied RGB XYZ normals to shape diffuse light. Alpha marks validity; no "
               "normal input leaves the planar field active."),
        number("brasque_wrap", "Diffuse light wrap", 0.15, 0, 0.8,
               "Refined profile: soften the light terminator on a supplied normal map, as with an extended flame "
               "source."),
    };
}

// lumaveilRidge tests the rounded pattern only for 0 and 1, so an option added after index 2 would
// be drawn there as refracted glass until it gets its own branch and width. The tilt bounds matter
// to that renderer too: it divides by 1 + tilt * v with v between -0.5 and 0.5, so 0.8 keeps the
// divisor between 0.6 and 1.4, while a tilt beyond 2 could bring it to zero or below.
std::vector<ParamDef> lumaveilParams() {
    // lumaveilRidge repeats defaults from this table as its fallbacks, such as 9.0 for the scale
    // and 23.0 for the seed. A default changed only here would leave a request that lacks the
    // setting on the old value. That renderer itself looks up none of the entries from
    // lumaveil_depth on.
    return {
        choice("lumaveil_pattern", "Pattern", {"Pool cells", "Overlapping ripples", "Refracted glass"}, 0,
               "Legacy uses painted ridge patterns. Refined profiles use water/glass refraction; Reference 0.3 uses "
               "broad waves, directional crossing waves, or slower glass-surface variations."),
        number("lumaveil_strength", "Light strength", 0.9, 0, 3,
               "Brightness of the projected pattern; zero returns the source."),
        number("lumaveil_scale", "Pattern scale", 9, 1, 45,
               "Number of pattern cells per picture height; higher values produce finer light."),
        number("lumaveil_rotation", "Projection rotation", 15, -180, 180, "Rotate the artist-guided projection plane."),
        number("lumaveil_tilt", "Projection tilt", 0.15, -0.8, 0.8,
               "Perspective compression across a flat receiving surface; this does not infer depth."),
        number("lumaveil_position_x", "Projection offset X", 0, -3, 3, "Horizontal plane offset in picture-height units."),
        number("lumaveil_position_y", "Projection offset Y", 0, -3, 3, "Vertical plane offset in picture-height units."),
        number("lumaveil_speed", "Flow speed", 0.65, 0, 4, "Seconds-based motion of the caustic pattern."),
        number("lumaveil_turbulence", "Water turbulence", 0.65, 0, 1.5,
               "Amount of smooth spatial warping and interference."),
        number("lumaveil_softness", "Ridge softness", 0.35, 0, 1,
               "Refined profile widens the finite light source before irradiance accumulation; the legacy profile "
               "broadens painted ridges. A pixel-footprint minimum prevents unresolved razor lines."),
        number("lumaveil_warmth", "Light warmth", 0.4, 0, 1,
               "Blend between cool waterlight and warmer sunlight-like illumination."),
        number("lumaveil_shadow", "Between-ridge shade", 0.1, 0, 1,
               "Controls between-ridge attenuation. Zero only adds light in the legacy profile; refined ambient "
               "replacement can still gently reduce existing light."),
        number("lumaveil_seed", "Pattern seed", 23, 0, 1000000, "Select repeatable caustic geometry and motion phases."),
        number("lumaveil_offset", "Time offset (seconds)", 0, -3600, 3600,
               "Offset the animation without changing the source footage."),
        number("lumaveil_depth", "Receiving-surface depth", 0.8, 0.05, 3,
               "Refined profile: separation between the animated refracting surface and the receiving plane, in "
               "picture-height units."),
        number("lumaveil_focus", "Wave focusing", 0.65, 0, 1.5,
               "Refined profile: water-surface slope amplitude; stronger curvature creates tighter ray folds and "
               "concentrated filaments."),
        number("lumaveil_normal_strength", "Surface-normal influence", 1, 0, 1,
               "Refined profile: use supplied XYZ normals to modulate receiving-surface illumination. This does not "
               "reconstruct surface depth."),
        number("lumaveil_ambient_balance", "Existing ambient light", 0.85, 0, 1,
               "Refined profile: replace this fraction of the mean projected light already represented in the "
               "source exposure; zero adds the full new light field."),
        number("lumaveil_highlight_protect", "Highlight restraint", 0.75, 0, 1,
               "Refined profile: reduce additional caustic light in existing bright areas, without clipping HDR "
               "values."),
        number("lumaveil_light_angle", "Light incidence angle", 0, -70, 70,
               "Reference 0.3: angle from the surface normal of the incoming collimated light; receiver-plane "
               "projection follows the refracted direction."),
        number("lumaveil_light_azimuth", "Light azimuth", -35, -180, 180,
               "Reference 0.3: direction around the surface normal for oblique incoming light."),
        number("lumaveil_shutter", "Exposure fraction", 0.5, 0, 1,
               "Reference 0.3: frame exposure duration used by four stratified photon times; zero freezes the "
               "surface at the requested instant."),
        choice("lumaveil_view", "Caustic diagnostic", {"Result", "Incident irradiance"}, 0,
               "Refined profile: inspect unclipped incident irradiance relative to a flat-surface reference of one, "
               "independently of material color and the photographic blend."),
    };
}

// Two option orders are tied to constants and arguments of the renderers. The geometry indices
// equal kEdgeWedge to kKaleidoscope, 0 to 3, and since a rounded value outside 0..2 renders as the
// Kaleidoscope, a geometry appended as index 4 would show up as that one until the models handle
// it. The boundary indices are the policy argument of prismSample: 0 holds the edge, 1 mirrors, 2
// gives back the unrefracted pixel. Reordering either list would change the look of stored
// projects.
std::vector<ParamDef> vitraneParams() {
    // vitrane_facets is stored as a plain number, so 5.4 acts as 5 and 5.6 as 6. glassFacets
    // repeats its bounds and default and clamps before it rounds, so a higher upper bound here
    // would have no effect alone: 20 would still give 12. Raising the clamp as well means
    // enlarging the fixed tables that the count sizes.
    return {
        choice("vitrane_geometry", "Glass geometry", {"Edge wedge", "Triangle facets", "Crystal echoes", "Kaleidoscope"},
               0, "Select an artist-guided refractive mapping; source pixels supply all reflected views."),
        number("vitrane_strength", "Glass strength", 0.85, 0, 1,
               "Refined profile adjusts the refractive displacement, keeping full transmission inside the glass. "
               "Legacy profile blends opacity. Zero returns the source."),
        number("vitrane_position_x", "Prism position X", 0.7, -0.5, 1.5,
               "Move the virtual prism horizontally in frame widths."),
        number("vitrane_position_y", "Prism position Y", 0.5, -0.5, 1.5,
               "Move the virtual prism vertically in frame heights."),
        number("vitrane_rotation", "Prism rotation", 22, -180, 180,
               "Rotate geometry, refraction and dispersion together."),
        number("vitrane_coverage", "Prism coverage", 0.55, 0.05, 1.5,
               "Size of the glass region; the edge wedge intrudes from one side."),
        number("vitrane_refraction", "Refraction amount", 0.55, 0, 1.5,
               "Strength of image displacement, facet offsets and coupled dispersion."),
        number("vitrane_magnification", "Glass magnification", 1.08, 0.5, 2,
               "Magnification within refracted image fragments."),
        number("vitrane_dispersion", "Chromatic dispersion", 0.35, 0, 1.5,
               "Color separation along each facet's refractive direction."),
        number("vitrane_reflections", "Reflection level", 0.15, 0, 1,
               "Legacy blends a secondary source image. Refined profiles scale Fresnel reflection using available "
               "source radiance as an explicit front-view proxy; unseen reflected scenery is not reconstructed."),
        number("vitrane_softness", "Optical softness", 0.22, 0, 1,
               "Soften refracted fragments using a resolution-scaled alpha-aware filter."),
        number("vitrane_edge_softness", "Facet-edge softness", 0.12, 0, 1,
               "Legacy/refined feather boundaries. Reference 0.3 adds to the projected pupil footprint so partial "
               "glass coverage is integrated optically."),
        number("vitrane_clear_center", "Clear center radius", 0, 0, 0.8,
               "Optional artistic circular subject protection. New instances default to zero for natural optical "
               "coverage; saved positive values retain protection."),
        number("vitrane_facets", "Facet count", 5, 3, 12,
               "Rounded to an integer; affects Crystal echoes and Kaleidoscope."),
        choice("vitrane_boundary", "Outside-source policy", {"Hold edge", "Mirror source", "Return to original"}, 2,
               "Choose a declared boundary treatment when refraction reaches beyond available source pixels."),
        number("vitrane_drift", "Handheld drift", 0.08, 0, 1, "Smooth, repeatable position and rotation drift."),
        number("vitrane_speed", "Drift speed", 0.25, 0, 3, "Seconds-based speed of optional handheld drift."),
        number("vitrane_seed", "Motion seed", 41, 0, 1000000, "Select repeatable handheld movement."),
        number("vitrane_aperture", "Projected pupil radius", 0.055, 0, 0.2,
               "Reference 0.3: camera entrance pupil projected onto the glass in picture-height units; integrates "
               "optical boundaries and defocus. This is an artist-supplied scale, not inferred lens metadata."),
        number("vitrane_scene_distance", "Background-plane distance", 0.65, 0.05, 3,
               "Reference 0.3: separation behind the glass to the available source image plane; controls coherent "
               "displacement through the closed glass solid."),
        number("vitrane_ior", "Glass index of refraction", 1.52, 1, 2.2,
               "Refined profile: dielectric refractive index at 589 nm, shared by both interfaces and Fresnel "
               "reflection. One returns the unobstructed source."),
        number("vitrane_thickness", "Glass thickness", 0.16, 0, 0.8,
               "Refined profile: base thickness at the glass boundary in picture-height units. The coupled "
               "front/back slopes determine additional thickness inside each face. Zero removes the glass."),
    };
}

}  // namespace

// Builds a new vector on each call, copying the entries out of a brace list, so a caller that
// needs the table often should keep it. The model plays no part here: opticalModel picks it from
// the product and the `algorithm` setting, which is not among these entries. A control added for
// one model is therefore listed for all models of its product.
std::vector<ParamDef> opticalParams(Product product) {
    // Refuse before building anything, so an outsider costs no allocation.
    switch (product) {
    // Each case returns at once, so one builder runs and none falls through into the next. A new
    // product needs a builder and a case here, and opticalModel has to accept it too.
    case Brasque:
        return brasqueParams();
    case Lumaveil:
        return lumaveilParams();
    case Vitrane:
        return vitraneParams();
    // Takes any value that matches none of the cases on to the throw, so the function cannot reach
    // its end without a result.
    default:
        break;
    }
    // opticalModel refuses an outside product with the same exception type and text; keep the two
    // in step.
    throw std::invalid_argument("Product is not in the optical orvanta group");
}

}  // namespace orvanta
