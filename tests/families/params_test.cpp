/*
 * Pins down the parameter lists of the optical and temporal families, row by row, and how the
 * catalog takes them over. Each product has a table of expected rows; kOptical and kTemporal pair
 * the tables with their products, and the tests loop over these pairs, calling opticalParams or
 * temporalParams each time. Further tests cover products outside a family, the place of the
 * history controls, repeated calls, and the tail of the entry that spec returns. A parameter that
 * is added, moved or reworded needs the same change in its table here.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "support/param_rows.hpp"

namespace orvanta {
namespace {

using testing::expectRows;
using testing::expectSameParam;
using testing::Kind;
using testing::Row;

// ---- Optical rows ----------------------------------------------------------

// Brasque, 20 entries.
const std::vector<Row> kBrasque = {
    {"brasque_preset", "Flame character", Kind::Choice, 1, 0, 3, {"Candle", "Fireplace", "Campfire", "Bonfire"},
     "Presets change the flame's scale, warmth, surge and flutter behavior without rewriting controls."},
    {"brasque_strength", "Firelight strength", Kind::Number, 1.15, 0, 4, {},
     "Intensity of the added directional light; zero returns the source."},
    {"brasque_source_x", "Source position X", Kind::Number, -0.16, -2, 3, {},
     "Virtual source position in frame widths; negative values place fire off the left edge."},
    {"brasque_source_y", "Source position Y", Kind::Number, 0.3, -2, 3, {},
     "Virtual source position in frame heights; zero is the lower edge."},
    {"brasque_direction", "Direction offset", Kind::Number, 0, -180, 180, {},
     "Rotate the source's aim relative to the center of the picture."},
    {"brasque_size", "Source size", Kind::Number, 0.6, 0.05, 2, {},
     "Broadens and softens the source's directional field."},
    {"brasque_reach", "Light reach", Kind::Number, 0.9, 0.1, 3, {},
     "How far the source contribution extends across the picture."},
    {"brasque_warmth", "Flame warmth", Kind::Number, 0.65, 0, 1, {},
     "Higher values produce warmer amber/red flame light."},
    {"brasque_activity", "Flame activity", Kind::Number, 0.65, 0, 1.5, {},
     "Amount of correlated slow surge and finer flame flutter."},
    {"brasque_speed", "Flicker speed", Kind::Number, 1, 0.05, 4, {},
     "Seconds-based flame motion, with a small shutter integration for rapid flutter."},
    {"brasque_flares", "Occasional flares", Kind::Number, 0.2, 0, 1, {},
     "Strength of irregular, gently entering flare events."},
    {"brasque_dance", "Spatial dance", Kind::Number, 0.35, 0, 1, {},
     "Small correlated shifts of source position and illuminated regions."},
    {"brasque_texture", "Preserve material texture", Kind::Number, 0.75, 0, 1, {},
     "Higher values favor material-preserving channel modulation over diffuse luminance fill."},
    {"brasque_highlight_protect", "Highlight restraint", Kind::Number, 0.65, 0, 1, {},
     "Restrains the added contribution in existing bright highlights without clipping them."},
    {"brasque_seed", "Animation seed", Kind::Number, 11, 0, 1000000, {},
     "Select a repeatable fire performance; no state is accumulated between renders."},
    {"brasque_offset", "Time offset (seconds)", Kind::Number, 0, -3600, 3600, {},
     "Move the repeatable flame performance earlier or later."},
    {"brasque_shutter", "Exposure fraction", Kind::Number, 1, 0, 1, {},
     "Production preview 0.5: frame exposure integrated through the flame signal. One preserves the previous one-frame exposure; zero freezes the light at the requested instant."},
    {"brasque_source_depth", "Source depth", Kind::Number, 0.65, 0.05, 3, {},
     "Refined profile: distance toward camera in picture-height units; supplies light direction for connected surface normals."},
    {"brasque_normal_strength", "Surface-normal influence", Kind::Number, 1, 0, 1, {},
     "Refined profile: use supplied RGB XYZ normals to shape diffuse light. Alpha marks validity; no normal input leaves the planar field active."},
    {"brasque_wrap", "Diffuse light wrap", Kind::Number, 0.15, 0, 0.8, {},
     "Refined profile: soften the light terminator on a supplied normal map, as with an extended flame source."},
};

// Lumaveil, 23 entries.
const std::vector<Row> kLumaveil = {
    {"lumaveil_pattern", "Pattern", Kind::Choice, 0, 0, 2, {"Pool cells", "Overlapping ripples", "Refracted glass"},
     "Legacy uses painted ridge patterns. Refined profiles use water/glass refraction; Reference 0.3 uses broad waves, directional crossing waves, or slower glass-surface variations."},
    {"lumaveil_strength", "Light strength", Kind::Number, 0.9, 0, 3, {},
     "Brightness of the projected pattern; zero returns the source."},
    {"lumaveil_scale", "Pattern scale", Kind::Number, 9, 1, 45, {},
     "Number of pattern cells per picture height; higher values produce finer light."},
    {"lumaveil_rotation", "Projection rotation", Kind::Number, 15, -180, 180, {},
     "Rotate the artist-guided projection plane."},
    {"lumaveil_tilt", "Projection tilt", Kind::Number, 0.15, -0.8, 0.8, {},
     "Perspective compression across a flat receiving surface; this does not infer depth."},
    {"lumaveil_position_x", "Projection offset X", Kind::Number, 0, -3, 3, {},
     "Horizontal plane offset in picture-height units."},
    {"lumaveil_position_y", "Projection offset Y", Kind::Number, 0, -3, 3, {},
     "Vertical plane offset in picture-height units."},
    {"lumaveil_speed", "Flow speed", Kind::Number, 0.65, 0, 4, {},
     "Seconds-based motion of the caustic pattern."},
    {"lumaveil_turbulence", "Water turbulence", Kind::Number, 0.65, 0, 1.5, {},
     "Amount of smooth spatial warping and interference."},
    {"lumaveil_softness", "Ridge softness", Kind::Number, 0.35, 0, 1, {},
     "Refined profile widens the finite light source before irradiance accumulation; the legacy profile broadens painted ridges. A pixel-footprint minimum prevents unresolved razor lines."},
    {"lumaveil_warmth", "Light warmth", Kind::Number, 0.4, 0, 1, {},
     "Blend between cool waterlight and warmer sunlight-like illumination."},
    {"lumaveil_shadow", "Between-ridge shade", Kind::Number, 0.1, 0, 1, {},
     "Controls between-ridge attenuation. Zero only adds light in the legacy profile; refined ambient replacement can still gently reduce existing light."},
    {"lumaveil_seed", "Pattern seed", Kind::Number, 23, 0, 1000000, {},
     "Select repeatable caustic geometry and motion phases."},
    {"lumaveil_offset", "Time offset (seconds)", Kind::Number, 0, -3600, 3600, {},
     "Offset the animation without changing the source footage."},
    {"lumaveil_depth", "Receiving-surface depth", Kind::Number, 0.8, 0.05, 3, {},
     "Refined profile: separation between the animated refracting surface and the receiving plane, in picture-height units."},
    {"lumaveil_focus", "Wave focusing", Kind::Number, 0.65, 0, 1.5, {},
     "Refined profile: water-surface slope amplitude; stronger curvature creates tighter ray folds and concentrated filaments."},
    {"lumaveil_normal_strength", "Surface-normal influence", Kind::Number, 1, 0, 1, {},
     "Refined profile: use supplied XYZ normals to modulate receiving-surface illumination. This does not reconstruct surface depth."},
    {"lumaveil_ambient_balance", "Existing ambient light", Kind::Number, 0.85, 0, 1, {},
     "Refined profile: replace this fraction of the mean projected light already represented in the source exposure; zero adds the full new light field."},
    {"lumaveil_highlight_protect", "Highlight restraint", Kind::Number, 0.75, 0, 1, {},
     "Refined profile: reduce additional caustic light in existing bright areas, without clipping HDR values."},
    {"lumaveil_light_angle", "Light incidence angle", Kind::Number, 0, -70, 70, {},
     "Reference 0.3: angle from the surface normal of the incoming collimated light; receiver-plane projection follows the refracted direction."},
    {"lumaveil_light_azimuth", "Light azimuth", Kind::Number, -35, -180, 180, {},
     "Reference 0.3: direction around the surface normal for oblique incoming light."},
    {"lumaveil_shutter", "Exposure fraction", Kind::Number, 0.5, 0, 1, {},
     "Reference 0.3: frame exposure duration used by four stratified photon times; zero freezes the surface at the requested instant."},
    {"lumaveil_view", "Caustic diagnostic", Kind::Choice, 0, 0, 1, {"Result", "Incident irradiance"},
     "Refined profile: inspect unclipped incident irradiance relative to a flat-surface reference of one, independently of material color and the photographic blend."},
};

// Vitrane, 22 entries.
const std::vector<Row> kVitrane = {
    {"vitrane_geometry", "Glass geometry", Kind::Choice, 0, 0, 3, {"Edge wedge", "Triangle facets", "Crystal echoes", "Kaleidoscope"},
     "Select an artist-guided refractive mapping; source pixels supply all reflected views."},
    {"vitrane_strength", "Glass strength", Kind::Number, 0.85, 0, 1, {},
     "Refined profile adjusts the refractive displacement, keeping full transmission inside the glass. Legacy profile blends opacity. Zero returns the source."},
    {"vitrane_position_x", "Prism position X", Kind::Number, 0.7, -0.5, 1.5, {},
     "Move the virtual prism horizontally in frame widths."},
    {"vitrane_position_y", "Prism position Y", Kind::Number, 0.5, -0.5, 1.5, {},
     "Move the virtual prism vertically in frame heights."},
    {"vitrane_rotation", "Prism rotation", Kind::Number, 22, -180, 180, {},
     "Rotate geometry, refraction and dispersion together."},
    {"vitrane_coverage", "Prism coverage", Kind::Number, 0.55, 0.05, 1.5, {},
     "Size of the glass region; the edge wedge intrudes from one side."},
    {"vitrane_refraction", "Refraction amount", Kind::Number, 0.55, 0, 1.5, {},
     "Strength of image displacement, facet offsets and coupled dispersion."},
    {"vitrane_magnification", "Glass magnification", Kind::Number, 1.08, 0.5, 2, {},
     "Magnification within refracted image fragments."},
    {"vitrane_dispersion", "Chromatic dispersion", Kind::Number, 0.35, 0, 1.5, {},
     "Color separation along each facet's refractive direction."},
    {"vitrane_reflections", "Reflection level", Kind::Number, 0.15, 0, 1, {},
     "Legacy blends a secondary source image. Refined profiles scale Fresnel reflection using available source radiance as an explicit front-view proxy; unseen reflected scenery is not reconstructed."},
    {"vitrane_softness", "Optical softness", Kind::Number, 0.22, 0, 1, {},
     "Soften refracted fragments using a resolution-scaled alpha-aware filter."},
    {"vitrane_edge_softness", "Facet-edge softness", Kind::Number, 0.12, 0, 1, {},
     "Legacy/refined feather boundaries. Reference 0.3 adds to the projected pupil footprint so partial glass coverage is integrated optically."},
    {"vitrane_clear_center", "Clear center radius", Kind::Number, 0, 0, 0.8, {},
     "Optional artistic circular subject protection. New instances default to zero for natural optical coverage; saved positive values retain protection."},
    {"vitrane_facets", "Facet count", Kind::Number, 5, 3, 12, {},
     "Rounded to an integer; affects Crystal echoes and Kaleidoscope."},
    {"vitrane_boundary", "Outside-source policy", Kind::Choice, 2, 0, 2, {"Hold edge", "Mirror source", "Return to original"},
     "Choose a declared boundary treatment when refraction reaches beyond available source pixels."},
    {"vitrane_drift", "Handheld drift", Kind::Number, 0.08, 0, 1, {},
     "Smooth, repeatable position and rotation drift."},
    {"vitrane_speed", "Drift speed", Kind::Number, 0.25, 0, 3, {},
     "Seconds-based speed of optional handheld drift."},
    {"vitrane_seed", "Motion seed", Kind::Number, 41, 0, 1000000, {},
     "Select repeatable handheld movement."},
    {"vitrane_aperture", "Projected pupil radius", Kind::Number, 0.055, 0, 0.2, {},
     "Reference 0.3: camera entrance pupil projected onto the glass in picture-height units; integrates optical boundaries and defocus. This is an artist-supplied scale, not inferred lens metadata."},
    {"vitrane_scene_distance", "Background-plane distance", Kind::Number, 0.65, 0.05, 3, {},
     "Reference 0.3: separation behind the glass to the available source image plane; controls coherent displacement through the closed glass solid."},
    {"vitrane_ior", "Glass index of refraction", Kind::Number, 1.52, 1, 2.2, {},
     "Refined profile: dielectric refractive index at 589 nm, shared by both interfaces and Fresnel reflection. One returns the unobstructed source."},
    {"vitrane_thickness", "Glass thickness", Kind::Number, 0.16, 0, 0.8, {},
     "Refined profile: base thickness at the glass boundary in picture-height units. The coupled front/back slopes determine additional thickness inside each face. Zero removes the glass."},
};

// ---- Temporal rows ---------------------------------------------------------

// Lingora, 12 entries.
const std::vector<Row> kLingora = {
    {"lingora_amount", "Persistence", Kind::Number, 0.45, 0, 2, {},
     "Bright history leaves a residual only where it exceeds the current image."},
    {"lingora_decay", "Decay (seconds)", Kind::Number, 0.35, 0.01, 4, {},
     ""},
    {"lingora_threshold", "Bright-source threshold", Kind::Number, 0.35, 0, 8, {},
     "Linear-light luminance threshold."},
    {"lingora_color", "Residual color", Kind::Choice, 1, 0, 1, {"Original color", "Complementary color"},
     ""},
    {"lingora_adaptation", "Exposure adaptation", Kind::Number, 0.35, 0, 1, {},
     "Transient perceptually inspired response; maximum excursion is 1.5 stops. This is an artistic model."},
    {"lingora_history", "Temporal samples", Kind::Number, 6, 1, 8, {},
     "At most eight neighboring frames; unavailable neighbors are omitted. No persistent previous-render state."},
    {"lingora_use_reset", "Use reset frame", Kind::Choice, 0, 0, 1, {"Off", "On"},
     "Do not read history across the supplied reset frame. Add this at an edit or a deliberately separate effect segment."},
    {"lingora_reset", "Reset frame", Kind::Number, 0, -1000000, 1000000, {},
     "OFX frame time, not seconds. Use reset frame must be On."},
    {"lingora_knee", "Residual softness", Kind::Number, 0.08, 0, 1, {},
     "Refined model: soft onset reduces chatter around the bright-source threshold."},
    {"lingora_cut", "Scene disagreement limit", Kind::Number, 0.9, 0.05, 3, {},
     "Refined model: normalized structure guard; flashes can persist, unrelated scenes are rejected."},
    {"lingora_space", "Persistence space", Kind::Choice, 0, 0, 1, {"Screen position", "Camera aligned"},
     "Refined model: bounded global translation only, not object tracking."},
    {"lingora_motion", "Camera search (source pixels)", Kind::Number, 8, 0, 32, {},
     ""},
};

// Pulsane, 16 entries.
const std::vector<Row> kPulsane = {
    {"pulsane_scale", "Framing scale", Kind::Number, 1, 0.8, 1.25, {},
     "Keyframe this for a guided focus-breathing correction. Scale above 1 crops into the current image."},
    {"pulsane_center_x", "Scale center X", Kind::Number, 0.5, 0, 1, {},
     ""},
    {"pulsane_center_y", "Scale center Y", Kind::Number, 0.5, 0, 1, {},
     ""},
    {"pulsane_fit", "Correction", Kind::Choice, 0, 0, 1, {"Manual scale", "Fit supplied reference"},
     "Reference assistance searches uniform scale; Refined 0.2 also permits bounded translation. It cannot distinguish arbitrary parallax or intentional zooms."},
    {"pulsane_range", "Reference search range", Kind::Number, 0.04, 0, 0.15, {},
     ""},
    {"pulsane_anchor_x", "Anchor center X", Kind::Number, 0.5, 0, 1, {},
     ""},
    {"pulsane_anchor_y", "Anchor center Y", Kind::Number, 0.5, 0, 1, {},
     ""},
    {"pulsane_anchor_w", "Anchor width", Kind::Number, 0.7, 0.05, 1, {},
     ""},
    {"pulsane_anchor_h", "Anchor height", Kind::Number, 0.7, 0.05, 1, {},
     ""},
    {"pulsane_edges", "Outside source", Kind::Choice, 0, 0, 1, {"Clamp edge", "Transparent"},
     ""},
    {"pulsane_shift_x", "Manual offset X (source pixels)", Kind::Number, 0, -64, 64, {},
     ""},
    {"pulsane_shift_y", "Manual offset Y (source pixels)", Kind::Number, 0, -64, 64, {},
     ""},
    {"pulsane_allow_scale", "Reference scale model", Kind::Choice, 1, 0, 1, {"Lock scale", "Bounded scale fit"},
     "Refined model: enable scale fitting only when the supplied reference represents the desired framing. Intentional zoom cannot be inferred."},
    {"pulsane_translation", "Reference translation range", Kind::Number, 8, 0, 32, {},
     ""},
    {"pulsane_fit_strength", "Reference correction strength", Kind::Number, 1, 0, 1, {},
     ""},
    {"pulsane_diagnostic", "Registration view", Kind::Choice, 0, 0, 2, {"Result", "Alignment confidence", "Correction magnitude"},
     ""},
};

// Threnna, 11 entries.
const std::vector<Row> kThrenna = {
    {"threnna_amount", "Suppression", Kind::Number, 0.8, 0, 1, {},
     ""},
    {"threnna_period", "Pattern period (source pixels)", Kind::Number, 12, 2, 256, {},
     "Measured period of the unwanted pattern. Fit removes this sinusoidal frequency locally; genuine detail at the same frequency is also at risk."},
    {"threnna_angle", "Pattern normal angle", Kind::Number, 0, -180, 180, {},
     "Direction in which the signal oscillates: 0 selects vertical stripes, 90 horizontal bands."},
    {"threnna_window", "Fit window (periods)", Kind::Number, 6, 3, 12, {},
     ""},
    {"threnna_luma", "Luminance suppression", Kind::Number, 0.25, 0, 1, {},
     ""},
    {"threnna_chroma", "Color suppression", Kind::Number, 1, 0, 1, {},
     ""},
    {"threnna_measure", "Frequency selection", Kind::Choice, 0, 0, 1, {"Manual frequency", "Nearby measured peak"},
     "Refined model: constrained spectral proposal; does not classify the pattern as unwanted."},
    {"threnna_search", "Nearby period range", Kind::Number, 0.15, 0, 0.4, {},
     ""},
    {"threnna_angle_search", "Nearby angle range", Kind::Number, 5, 0, 20, {},
     ""},
    {"threnna_harmonics", "Harmonics", Kind::Number, 1, 1, 3, {},
     ""},
    {"threnna_diagnostic", "Pattern view", Kind::Choice, 0, 0, 2, {"Result", "Measured frequency strength", "Removed pattern strength"},
     ""},
};

// Calvane, 22 entries.
const std::vector<Row> kCalvane = {
    {"calvane_amount", "Correction", Kind::Number, 1, 0, 1, {},
     ""},
    {"calvane_mode", "Correction field", Kind::Choice, 0, 0, 1, {"Global", "Horizontal row bands"},
     "Row mode estimates horizontal row exposure changes; it is not a general rolling-shutter model."},
    {"calvane_limit", "Maximum correction (stops)", Kind::Number, 1, 0.05, 4, {},
     ""},
    {"calvane_preserve", "Preserve changes above (stops)", Kind::Number, 1.2, 0.1, 6, {},
     "Neighbors beyond this exposure difference are excluded. Manual reset frames and masks remain necessary for deliberate lighting events."},
    {"calvane_cut", "Scene disagreement limit", Kind::Number, 0.8, 0.05, 3, {},
     "Conservative normalized image disagreement. Lower values reject more neighbors, including motion."},
    {"calvane_chroma", "Color-drift correction", Kind::Number, 0.3, 0, 1, {},
     ""},
    {"calvane_row_smooth", "Row smoothing (source pixels)", Kind::Number, 3, 0, 32, {},
     ""},
    {"calvane_sample_x", "Measurement center X", Kind::Number, 0.5, 0, 1, {},
     ""},
    {"calvane_sample_y", "Measurement center Y", Kind::Number, 0.5, 0, 1, {},
     ""},
    {"calvane_sample_w", "Measurement width", Kind::Number, 0.8, 0.05, 1, {},
     ""},
    {"calvane_sample_h", "Measurement height", Kind::Number, 0.8, 0.05, 1, {},
     ""},
    {"calvane_history", "Temporal samples", Kind::Number, 4, 1, 8, {},
     "At most eight neighboring frames; unavailable neighbors are omitted. No persistent previous-render state."},
    {"calvane_use_reset", "Use reset frame", Kind::Choice, 0, 0, 1, {"Off", "On"},
     "Do not read history across the supplied reset frame. Add this at an edit or a deliberately separate effect segment."},
    {"calvane_reset", "Reset frame", Kind::Number, 0, -1000000, 1000000, {},
     "OFX frame time, not seconds. Use reset frame must be On."},
    {"calvane_motion", "Measurement alignment", Kind::Choice, 1, 0, 1, {"Fixed image positions", "Bounded camera translation"},
     ""},
    {"calvane_motion_range", "Camera search (source pixels)", Kind::Number, 12, 0, 32, {},
     ""},
    {"calvane_trend", "Exposure target", Kind::Choice, 1, 0, 1, {"Robust temporal median", "Preserve linear exposure trend"},
     ""},
    {"calvane_deadband", "Ignore changes below (stops)", Kind::Number, 0.005, 0, 0.1, {},
     ""},
    {"calvane_band_mode", "Row correction model", Kind::Choice, 0, 0, 1, {"Direct rows", "Selected band frequency"},
     ""},
    {"calvane_band_period", "Band period (source pixels)", Kind::Number, 24, 2, 512, {},
     ""},
    {"calvane_band_harmonics", "Band harmonics", Kind::Number, 1, 1, 2, {},
     ""},
    {"calvane_diagnostic", "Correction view", Kind::Choice, 0, 0, 1, {"Result", "Exposure correction"},
     ""},
};

// Horavel, 12 entries.
const std::vector<Row> kHoravel = {
    {"horavel_amount", "Accumulation", Kind::Number, 0.75, 0, 1, {},
     ""},
    {"horavel_profile", "Exposure profile", Kind::Choice, 1, 0, 2, {"Box exposure", "Exponential trail", "Staccato taps"},
     ""},
    {"horavel_decay", "Trail decay (seconds)", Kind::Number, 0.25, 0.01, 4, {},
     ""},
    {"horavel_spacing", "Frame spacing", Kind::Number, 1, 1, 4, {},
     "Spacing between at most eight causal frame samples. Higher spacing creates separated traces."},
    {"horavel_cut", "Scene disagreement limit", Kind::Number, 0.9, 0.05, 3, {},
     "Exclude neighbors whose normalized image structure differs too much. This is a conservative guard, not semantic cut detection."},
    {"horavel_history", "Temporal samples", Kind::Number, 6, 1, 8, {},
     "At most eight neighboring frames; unavailable neighbors are omitted. No persistent previous-render state."},
    {"horavel_use_reset", "Use reset frame", Kind::Choice, 0, 0, 1, {"Off", "On"},
     "Do not read history across the supplied reset frame. Add this at an edit or a deliberately separate effect segment."},
    {"horavel_reset", "Reset frame", Kind::Number, 0, -1000000, 1000000, {},
     "OFX frame time, not seconds. Use reset frame must be On."},
    {"horavel_space", "Exposure space", Kind::Choice, 0, 0, 1, {"Screen exposure", "Camera aligned exposure"},
     "Refined model: camera alignment uses a bounded global translation and rejects locally inconsistent samples. It cannot separate independent object motion."},
    {"horavel_motion", "Camera search (source pixels)", Kind::Number, 16, 0, 32, {},
     ""},
    {"horavel_rejection", "Local disagreement limit (stops)", Kind::Number, 0.7, 0.05, 3, {},
     ""},
    {"horavel_diagnostic", "Accumulation view", Kind::Choice, 0, 0, 1, {"Result", "Accepted contribution"},
     ""},
};

// Tramell, 14 entries.
const std::vector<Row> kTramell = {
    {"tramell_amount", "Detail stabilization", Kind::Number, 0.65, 0, 1, {},
     ""},
    {"tramell_search", "Motion search (source pixels)", Kind::Number, 4, 0, 12, {},
     "Bounded patch search with forward/backward agreement. Refined 0.2 adds quarter-pixel refinement; neither version is dense optical flow."},
    {"tramell_grid", "Motion grid (source pixels)", Kind::Number, 16, 8, 64, {},
     ""},
    {"tramell_detail", "Detail radius (source pixels)", Kind::Number, 2, 1, 8, {},
     ""},
    {"tramell_tolerance", "Match tolerance", Kind::Number, 0.5, 0.05, 2, {},
     ""},
    {"tramell_cut", "Scene disagreement limit", Kind::Number, 0.75, 0.05, 3, {},
     ""},
    {"tramell_history", "Temporal samples", Kind::Number, 4, 1, 8, {},
     "At most eight neighboring frames; unavailable neighbors are omitted. No persistent previous-render state."},
    {"tramell_use_reset", "Use reset frame", Kind::Choice, 0, 0, 1, {"Off", "On"},
     "Do not read history across the supplied reset frame. Add this at an edit or a deliberately separate effect segment."},
    {"tramell_reset", "Reset frame", Kind::Number, 0, -1000000, 1000000, {},
     "OFX frame time, not seconds. Use reset frame must be On."},
    {"tramell_levels", "Motion pyramid levels", Kind::Number, 3, 1, 3, {},
     "Refined model: coarse-to-fine bounded patch matching, refined to quarter-pixel offsets; not dense optical flow."},
    {"tramell_quality", "Patch quality", Kind::Choice, 0, 0, 1, {"Balanced", "High"},
     "Balanced uses 13 distributed samples and a 3x3 refinement search; High uses 25 samples and a 5x5 refinement search. Both retain quarter-pixel and reverse-match checks."},
    {"tramell_edge_guard", "Edge-aware interpolation", Kind::Number, 0.75, 0, 2, {},
     ""},
    {"tramell_detail_limit", "Detail disagreement limit", Kind::Number, 0.2, 0.01, 1, {},
     "Refined model: reduces contribution from conflicting detail to limit ghosts and occlusion leakage."},
    {"tramell_diagnostic", "Motion view", Kind::Choice, 0, 0, 2, {"Result", "Match confidence", "Motion magnitude"},
     ""},
};

// Pairs a product with its expected rows, so one loop can serve a whole family. In a row, a choice
// stores the index of its option: brasque_preset has four labels, a range of 0 to 3 and a default
// of 1, which selects Fireplace. The upper limit is thus the number of labels minus one, and
// adding a label means raising it too.
struct ProductRows {
    Product product;
    // Points at a table above instead of copying its strings. The tables live as long as the
    // program, so the pointer does not dangle, and the tests dereference it without a null check:
    // each pair must name a table.
    const std::vector<Row>* rows;
};

// The group that opticalParams accepts, with 20, 23 and 22 rows. A product added here must also
// leave the refusal test below, which skips the values 0 to 2.
const ProductRows kOptical[] = {{Brasque, &kBrasque}, {Lumaveil, &kLumaveil}, {Vitrane, &kVitrane}};
// The products with temporal lists, of 12, 16, 11, 22, 12 and 14 rows. Pulsane and Threnna belong
// here although frameTimes gives them no neighbouring frames: having temporal parameters and
// having a history are separate matters, and the history test below treats the two apart.
const ProductRows kTemporal[] = {{Lingora, &kLingora}, {Pulsane, &kPulsane}, {Threnna, &kThrenna},
                                 {Calvane, &kCalvane}, {Horavel, &kHoravel}, {Tramell, &kTramell}};

// The expected values are written out rather than taken from the code under test, so a changed
// default, limit or text shows up here. The order of labels counts as well: vitrane_boundary has
// default 2, which means Return to original just as long as that label stays third.
TEST(OpticalParams, EveryEntryOfEveryProduct) {
    for (const ProductRows& p : kOptical) {
        // The trace lasts for one pass of the loop and adds the product's number to failures
        // reported inside expectRows.
        SCOPED_TRACE(static_cast<int>(p.product));
        expectRows(opticalParams(p.product), *p.rows);
    }
}

// opticalParams and temporalParams treat products of other families differently: the first throws,
// the second returns an empty list. Code that walks through all products can therefore ask
// temporalParams about each of them, but must pick out the optical ones before it calls
// opticalParams.
TEST(OpticalParams, RefusesEveryOtherProductWithTheGroupMessage) {
    // Starts at -1 and ends at 16 to take in a value on either side of the Product range, besides
    // the valid products of other families.
    for (int p = -1; p <= 16; ++p) {
        if (p >= 0 && p <= 2) continue;
        // A plain try block is used because EXPECT_THROW would check the type alone, and the
        // message is part of what is promised here. An exception of another type passes the
        // handler by and ends the test as failed.
        try {
            opticalParams(static_cast<Product>(p));
            // Reached only when nothing was thrown. The failure is not fatal, so the loop still
            // goes on to the other values and reports each one that was accepted.
            ADD_FAILURE() << "product " << p << " was accepted";
        } catch (const std::invalid_argument& e) {
            // Compares the characters of the message, not the pointers, and needs the full text: a
            // reworded message fails here for each refused value, 15 in all.
            EXPECT_STREQ(e.what(), "Product is not in the optical orvanta group") << "product " << p;
        }
    }
}

// These rows agree with the rules in frames_test.cpp. The history rows run from 1 to 8 and
// horavel_spacing from 1 to 4, which are the limits frameTimes holds those settings to, and the
// reset rows default to Off and frame 0, as when the settings are absent. A limit widened on this
// side alone would let a control offer a value that is then cut back.
TEST(TemporalParams, EveryEntryOfEveryProduct) {
    for (const ProductRows& p : kTemporal) {
        SCOPED_TRACE(static_cast<int>(p.product));
        expectRows(temporalParams(p.product), *p.rows);
    }
}

// The numbers 9 to 14 are left out because they belong to the six products of kTemporal. The rest
// get an empty list, not an error, and that covers the invalid values -1 and 16 as well as the
// optical products 0 to 2. A new temporal product needs its number removed from this list.
TEST(TemporalParams, OtherProductsHaveNoTemporalParameters) {
    for (int p : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16}) {
        // Declared outside the macro so that the list can still be inspected after it, and anew on
        // each pass so that no rows carry over from the product before.
        std::vector<ParamDef> list;
        EXPECT_NO_THROW(list = temporalParams(static_cast<Product>(p))) << "product " << p;
        // If the call threw, the list is still empty and this check passes; the failure then comes
        // from the line above.
        EXPECT_TRUE(list.empty()) << "product " << p;
    }
}

// The three history controls form one block: count, switch, frame. Calvane has eleven rows before
// it, so the block takes indexes 11, 12 and 13, and eight more rows follow to make 22. A new
// control goes after the block; one put in front moves the block, and the positions in the table
// below no longer fit.
TEST(TemporalParams, HistoryControlsSitBetweenBaseListAndLaterAdditions) {
    struct Case {
        Product product;
        std::size_t position;  // 0-based index of <prefix>_history
        const char* prefix;
        double defaultHistory;
    };
    // Case is spelled out in each element because the loop has to deduce an initializer list,
    // which bare braces would not allow. The list itself lives until the loop ends.
    for (const Case& c : {Case{Lingora, 5, "lingora", 6}, Case{Calvane, 11, "calvane", 4},
                          Case{Horavel, 5, "horavel", 6}, Case{Tramell, 6, "tramell", 4}}) {
        const std::vector<ParamDef> list = temporalParams(c.product);
        // Makes sure that position + 2, the highest index read below, exists. For Lingora the list
        // has 12 rows and must have more than 7. The failure is fatal and leaves the whole test,
        // so the remaining cases do not run after a list that is too short.
        ASSERT_GT(list.size(), c.position + 2);
        // A std::string is needed for the sums below, since a const char pointer and a literal
        // cannot be added.
        const std::string prefix = c.prefix;
        EXPECT_EQ(list[c.position].name, prefix + "_history");
        // Lingora and Horavel start with 6 samples, Calvane and Tramell with 4. frameTimes uses
        // the same numbers when the setting is absent, and the last test of frames_test.cpp holds
        // the two together, so a new default has to be set in both places.
        EXPECT_EQ(list[c.position].defaultValue, c.defaultHistory);
        EXPECT_EQ(list[c.position + 1].name, prefix + "_use_reset");
        EXPECT_EQ(list[c.position + 2].name, prefix + "_reset");
    }
    // These two have temporal parameters but read no other frames, and historyPrefix gives null
    // for them. A history or reset control would steer nothing in frameTimes, so none may be
    // offered.
    for (Product p : {Pulsane, Threnna})
        for (const ParamDef& d : temporalParams(p)) {
            // Searches the whole name, not just its end, so a history control with a longer name
            // is caught too.
            EXPECT_EQ(d.name.find("_history"), std::string::npos) << d.name;
            // Matches both reset controls, because _use_reset contains _reset.
            EXPECT_EQ(d.name.find("_reset"), std::string::npos) << d.name;
        }
}

// Guards against state kept between calls. A builder that appended to a static list would give
// Brasque 20 rows the first time and 40 the next, and the sizes would then differ. The catalog may
// also be built again after a failure, so the lists must not depend on how often they were asked
// for.
TEST(FamilyParams, RepeatedCallsGiveEqualLists) {
    // A lambda gives the ASSERT below its own scope: when the sizes differ it leaves this one
    // comparison, and the loops go on to the next product.
    auto expectEqualLists = [](const std::vector<ParamDef>& a, const std::vector<ParamDef>& b) {
        // Must come first, because the loop runs to the size of a and would read past the end of a
        // shorter b.
        ASSERT_EQ(a.size(), b.size());
        // Rows are matched by index, so a list with the same rows in another order counts as
        // different.
        for (std::size_t i = 0; i < a.size(); ++i) expectSameParam(a[i], b[i]);
    };
    // The two calls may run in either order, which does not matter here, as neither list is the
    // reference for the other.
    for (const ProductRows& p : kOptical) expectEqualLists(opticalParams(p.product), opticalParams(p.product));
    for (const ProductRows& p : kTemporal) expectEqualLists(temporalParams(p.product), temporalParams(p.product));
}

// The catalog appends each list unchanged after the shared parameters and
// refuses duplicates, so a successful spec() also proves no name collides.
TEST(FamilyParams, CatalogEndsWithTheFamilyListUnchanged) {
    // Compares two separate paths to the same rows: the list asked for directly and the rows
    // stored at the end of the catalog's entry. Their agreement is the point here; the values
    // themselves are checked against the tables by the tests above.
    auto check = [](Product product, const std::vector<ParamDef>& family) {
        SCOPED_TRACE(static_cast<int>(product));
        // The first call to spec builds the catalog, and later calls return the entry from it, so
        // the reference stays usable throughout the check. A family function that throws during
        // the build makes spec throw, which fails this test before a comparison is made.
        const Spec& entry = spec(product);
        // The subtraction below works on unsigned sizes: with 10 entries and 12 family rows it
        // would wrap round to a huge start index instead of giving -2. A failure here leaves the
        // lambda first.
        ASSERT_GE(entry.params.size(), family.size());
        // Index of the first family row, and also the number of parameters before it. With 30
        // entries and Brasque's 20 rows it would be 10, and entries 10 to 29 are the ones
        // compared.
        const std::size_t start = entry.params.size() - family.size();
        // The compared stretch reaches the last entry, so a parameter appended after the family
        // list would shift it by one and fail.
        for (std::size_t i = 0; i < family.size(); ++i) expectSameParam(entry.params[start + i], family[i]);
        std::set<std::string> names;
        // insert reports false for a name that is already in the set, so the second copy is the
        // one named in the message. The walk covers shared and family parameters together, because
        // settings are held by name and two parameters with one name would share a value.
        for (const ParamDef& d : entry.params) EXPECT_TRUE(names.insert(d.name).second) << d.name;
        // Ties the slug to the parameter names: Brasque's rows begin with brasque_, so its slug
        // must be brasque. The underscore keeps a slug from matching a longer word that merely
        // starts with it.
        const std::string prefix = entry.slug + "_";
        // Begins at start because shared parameters, such as mix, carry no product prefix. compare
        // with position 0 and the prefix's length is a starts-with test, and a name shorter than
        // the prefix gives a non-zero result instead of throwing.
        for (std::size_t i = start; i < entry.params.size(); ++i)
            EXPECT_EQ(entry.params[i].name.compare(0, prefix.size(), prefix), 0) << entry.params[i].name;
    };
    // The temporary list from opticalParams lives until check returns, so the reference parameter
    // stays valid for the call.
    for (const ProductRows& p : kOptical) check(p.product, opticalParams(p.product));
    // For Calvane, as an example, the last 22 entries of its spec must be the 22 rows of its
    // family list.
    for (const ProductRows& p : kTemporal) check(p.product, temporalParams(p.product));
}

}  // namespace
}  // namespace orvanta
