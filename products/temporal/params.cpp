/*
 * Builds the parameter tables of six temporal effects and hands out the one that belongs to a
 * product. temporalParams is the sole way in: it switches on the product and calls one builder,
 * which returns a fresh vector by value, so no state is shared between calls. Four of the builders
 * call temporalControls partway through, which appends the same three history entries under their
 * own prefix; Pulsane and Threnna leave it out. The order of the pushes is the order of the
 * result, so moving a line moves the parameter.
 */
#include <string>
#include <utility>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/params.hpp"

// The temporal products' own parameters. Each list is its base list, then
// (history-reading products only) the three history controls, then the later
// additions: hosts store projects under these names in this order.

namespace orvanta {
namespace {

// The history count, the reset switch and the reset frame of one product.
void temporalControls(std::vector<ParamDef>& list, const std::string& prefix, int defaultHistory) {
    // The three names are glued together from the prefix, so "lingora" gives lingora_history,
    // lingora_use_reset and lingora_reset. The caller's default has to lie within 1 to 8; the
    // calls below pass 4 or 6.
    list.push_back(number(prefix + "_history", "Temporal samples", defaultHistory, 1, 8,
                          "At most eight neighboring frames; unavailable neighbors are omitted. No persistent "
                          "previous-render state."));
    // The last number of a choice is an index into its options, so 0 starts with "Off".
    list.push_back(choice(prefix + "_use_reset", "Use reset frame", {"Off", "On"}, 0,
                          "Do not read history across the supplied reset frame. Add this at an edit or a "
                          "deliberately separate effect segment."));
    // Zero is itself a possible frame time and negative times are allowed too, so no value of this
    // field can mean "no reset". That is why the separate switch above has to exist.
    list.push_back(number(prefix + "_reset", "Reset frame", 0, -1000000, 1000000,
                          "OFX frame time, not seconds. Use reset frame must be On."));
}

// Nine entries surround the three history controls: five before them and four after.
std::vector<ParamDef> lingoraParams() {
    // The color choice defaults to index 1, "Complementary color", not to its first option.
    // Swapping the options would change both the default and the meaning of stored indexes.
    std::vector<ParamDef> list = {
        number("lingora_amount", "Persistence", 0.45, 0, 2,
               "Bright history leaves a residual only where it exceeds the current image."),
        number("lingora_decay", "Decay (seconds)", 0.35, 0.01, 4),
        number("lingora_threshold", "Bright-source threshold", 0.35, 0, 8, "Linear-light luminance threshold."),
        choice("lingora_color", "Residual color", {"Original color", "Complementary color"}, 1, ""),
        number("lingora_adaptation", "Exposure adaptation", 0.35, 0, 1,
               "Transient perceptually inspired response; maximum excursion is 1.5 stops. This is an artistic "
               "model."),
    };
    // Has to stay between the base list and the pushes below, since it appends at the current end
    // of the list.
    temporalControls(list, "lingora", 6);
    list.push_back(number("lingora_knee", "Residual softness", 0.08, 0, 1,
                          "Refined model: soft onset reduces chatter around the bright-source threshold."));
    list.push_back(number("lingora_cut", "Scene disagreement limit", 0.9, 0.05, 3,
                          "Refined model: normalized structure guard; flashes can persist, unrelated scenes are "
                          "rejected."));
    // Index 0 keeps screen positions, so camera alignment is something the user has to turn on.
    list.push_back(choice("lingora_space", "Persistence space", {"Screen position", "Camera aligned"}, 0,
                          "Refined model: bounded global translation only, not object tracking."));
    // Counted in source pixels, so the number does not depend on the preview size the user works
    // at.
    list.push_back(number("lingora_motion", "Camera search (source pixels)", 8, 0, 32));
    return list;
}

// No history controls here: the effect works on the current frame and, when asked, on a supplied
// reference.
std::vector<ParamDef> pulsaneParams() {
    // The Pulsane render code repeats these names, defaults and limits when it reads the settings,
    // so a change has to be made in both places. The lower scale limit also matters for geometry:
    // at 0.8 an output pixel covers 1 / 0.8 = 1.25 source pixels, while apertureAxis throws for
    // more than 2, which a scale below 0.5 would reach.
    std::vector<ParamDef> list = {
        number("pulsane_scale", "Framing scale", 1, 0.8, 1.25,
               "Keyframe this for a guided focus-breathing correction. Scale above 1 crops into the current "
               "image."),
        number("pulsane_center_x", "Scale center X", 0.5, 0, 1),
        number("pulsane_center_y", "Scale center Y", 0.5, 0, 1),
        choice("pulsane_fit", "Correction", {"Manual scale", "Fit supplied reference"}, 0,
               "Reference assistance searches uniform scale; Refined 0.2 also permits bounded translation. It "
               "cannot distinguish arbitrary parallax or intentional zooms."),
        number("pulsane_range", "Reference search range", 0.04, 0, 0.15),
        number("pulsane_anchor_x", "Anchor center X", 0.5, 0, 1),
        number("pulsane_anchor_y", "Anchor center Y", 0.5, 0, 1),
        number("pulsane_anchor_w", "Anchor width", 0.7, 0.05, 1),
        number("pulsane_anchor_h", "Anchor height", 0.7, 0.05, 1),
        choice("pulsane_edges", "Outside source", {"Clamp edge", "Transparent"}, 0, ""),
    };
    // The offsets are multiplied by the render scale of their own axis when read. An offset of 10
    // at half-size rendering moves the picture by 5 render pixels, which looks the same.
    list.push_back(number("pulsane_shift_x", "Manual offset X (source pixels)", 0, -64, 64));
    list.push_back(number("pulsane_shift_y", "Manual offset Y (source pixels)", 0, -64, 64));
    // Index 0 locks the scale and the default index 1 allows the fit. The renderer tests for 0, so
    // the order of these two options is fixed.
    list.push_back(choice("pulsane_allow_scale", "Reference scale model", {"Lock scale", "Bounded scale fit"}, 1,
                          "Refined model: enable scale fitting only when the supplied reference represents the "
                          "desired framing. Intentional zoom cannot be inferred."));
    // The upper limit equals the cap of 32 pixels that registration puts on its search. At render
    // scale 1 a higher limit here would therefore change nothing.
    list.push_back(number("pulsane_translation", "Reference translation range", 8, 0, 32));
    // Blends from the manual framing at 0 to the fitted one at 1; it has no effect while no fit is
    // accepted.
    list.push_back(number("pulsane_fit_strength", "Reference correction strength", 1, 0, 1));
    // The renderer treats 0 as the normal picture, 1 as confidence and other values as magnitude,
    // so a further view needs its own test there.
    list.push_back(choice("pulsane_diagnostic", "Registration view",
                          {"Result", "Alignment confidence", "Correction magnitude"}, 0, ""));
    return list;
}

// Like Pulsane, this list has no history controls.
std::vector<ParamDef> thrennaParams() {
    // The period starts at 2 because one light and one dark pixel form the shortest pattern a
    // pixel grid can hold.
    std::vector<ParamDef> list = {
        number("threnna_amount", "Suppression", 0.8, 0, 1),
        number("threnna_period", "Pattern period (source pixels)", 12, 2, 256,
               "Measured period of the unwanted pattern. Fit removes this sinusoidal frequency locally; genuine "
               "detail at the same frequency is also at risk."),
        number("threnna_angle", "Pattern normal angle", 0, -180, 180,
               "Direction in which the signal oscillates: 0 selects vertical stripes, 90 horizontal bands."),
        number("threnna_window", "Fit window (periods)", 6, 3, 12),
        number("threnna_luma", "Luminance suppression", 0.25, 0, 1),
        number("threnna_chroma", "Color suppression", 1, 0, 1),
    };
    // The default keeps the period and angle typed in above; the two search ranges that follow
    // belong to the measured peak.
    list.push_back(choice("threnna_measure", "Frequency selection", {"Manual frequency", "Nearby measured peak"}, 0,
                          "Refined model: constrained spectral proposal; does not classify the pattern as "
                          "unwanted."));
    list.push_back(number("threnna_search", "Nearby period range", 0.15, 0, 0.4));
    list.push_back(number("threnna_angle_search", "Nearby angle range", 5, 0, 20));
    // Harmonics divide the period: with the default of 12 pixels, the third is a wave of 4 pixels.
    list.push_back(number("threnna_harmonics", "Harmonics", 1, 1, 3));
    list.push_back(choice("threnna_diagnostic", "Pattern view",
                          {"Result", "Measured frequency strength", "Removed pattern strength"}, 0, ""));
    return list;
}

// The longest of the lists: eleven base entries, three history controls, then eight additions.
std::vector<ParamDef> calvaneParams() {
    std::vector<ParamDef> list = {
        number("calvane_amount", "Correction", 1, 0, 1),
        choice("calvane_mode", "Correction field", {"Global", "Horizontal row bands"}, 0,
               "Row mode estimates horizontal row exposure changes; it is not a general rolling-shutter model."),
        number("calvane_limit", "Maximum correction (stops)", 1, 0.05, 4),
        number("calvane_preserve", "Preserve changes above (stops)", 1.2, 0.1, 6,
               "Neighbors beyond this exposure difference are excluded. Manual reset frames and masks remain "
               "necessary for deliberate lighting events."),
        number("calvane_cut", "Scene disagreement limit", 0.8, 0.05, 3,
               "Conservative normalized image disagreement. Lower values reject more neighbors, including "
               "motion."),
        number("calvane_chroma", "Color-drift correction", 0.3, 0, 1),
        number("calvane_row_smooth", "Row smoothing (source pixels)", 3, 0, 32),
        number("calvane_sample_x", "Measurement center X", 0.5, 0, 1),
        number("calvane_sample_y", "Measurement center Y", 0.5, 0, 1),
        number("calvane_sample_w", "Measurement width", 0.8, 0.05, 1),
        number("calvane_sample_h", "Measurement height", 0.8, 0.05, 1),
    };
    // Starts with 4 samples, where Lingora and Horavel start with 6.
    temporalControls(list, "calvane", 4);
    list.push_back(choice("calvane_motion", "Measurement alignment",
                          {"Fixed image positions", "Bounded camera translation"}, 1, ""));
    list.push_back(number("calvane_motion_range", "Camera search (source pixels)", 12, 0, 32));
    // Defaults to index 1, so a steady exposure ramp is kept unless the user picks the median.
    list.push_back(choice("calvane_trend", "Exposure target",
                          {"Robust temporal median", "Preserve linear exposure trend"}, 1, ""));
    // One stop is a factor of two, so 0.005 stops is a change of about 0.35 percent.
    list.push_back(number("calvane_deadband", "Ignore changes below (stops)", 0.005, 0, 0.1));
    list.push_back(choice("calvane_band_mode", "Row correction model", {"Direct rows", "Selected band frequency"}, 0,
                          ""));
    // The period and the harmonics below describe the band for "Selected band frequency"; the
    // default model is "Direct rows".
    list.push_back(number("calvane_band_period", "Band period (source pixels)", 24, 2, 512));
    list.push_back(number("calvane_band_harmonics", "Band harmonics", 1, 1, 2));
    list.push_back(choice("calvane_diagnostic", "Correction view", {"Result", "Exposure correction"}, 0, ""));
    return list;
}

// The exposure profile starts at index 1, "Exponential trail", although "Box exposure" is listed
// first.
std::vector<ParamDef> horavelParams() {
    std::vector<ParamDef> list = {
        number("horavel_amount", "Accumulation", 0.75, 0, 1),
        choice("horavel_profile", "Exposure profile", {"Box exposure", "Exponential trail", "Staccato taps"}, 1, ""),
        number("horavel_decay", "Trail decay (seconds)", 0.25, 0.01, 4),
        number("horavel_spacing", "Frame spacing", 1, 1, 4,
               "Spacing between at most eight causal frame samples. Higher spacing creates separated traces."),
        number("horavel_cut", "Scene disagreement limit", 0.9, 0.05, 3,
               "Exclude neighbors whose normalized image structure differs too much. This is a conservative "
               "guard, not semantic cut detection."),
    };
    temporalControls(list, "horavel", 6);
    list.push_back(choice("horavel_space", "Exposure space", {"Screen exposure", "Camera aligned exposure"}, 0,
                          "Refined model: camera alignment uses a bounded global translation and rejects locally "
                          "inconsistent samples. It cannot separate independent object motion."));
    list.push_back(number("horavel_motion", "Camera search (source pixels)", 16, 0, 32));
    // The default of 0.7 stops corresponds to a brightness ratio of about 1.6.
    list.push_back(number("horavel_rejection", "Local disagreement limit (stops)", 0.7, 0.05, 3));
    list.push_back(choice("horavel_diagnostic", "Accumulation view", {"Result", "Accepted contribution"}, 0, ""));
    return list;
}

// Six base entries, the history controls, then five additions.
std::vector<ParamDef> tramellParams() {
    std::vector<ParamDef> list = {
        number("tramell_amount", "Detail stabilization", 0.65, 0, 1),
        number("tramell_search", "Motion search (source pixels)", 4, 0, 12,
               "Bounded patch search with forward/backward agreement. Refined 0.2 adds quarter-pixel refinement; "
               "neither version is dense optical flow."),
        number("tramell_grid", "Motion grid (source pixels)", 16, 8, 64),
        number("tramell_detail", "Detail radius (source pixels)", 2, 1, 8),
        number("tramell_tolerance", "Match tolerance", 0.5, 0.05, 2),
        number("tramell_cut", "Scene disagreement limit", 0.75, 0.05, 3),
    };
    temporalControls(list, "tramell", 4);
    list.push_back(number("tramell_levels", "Motion pyramid levels", 3, 1, 3,
                          "Refined model: coarse-to-fine bounded patch matching, refined to quarter-pixel offsets; "
                          "not dense optical flow."));
    // The figures in this text agree with PatchProbe, which takes 13 or 25 taps, and with
    // registration::local, which refines one or two steps each way. Change them together.
    list.push_back(choice("tramell_quality", "Patch quality", {"Balanced", "High"}, 0,
                          "Balanced uses 13 distributed samples and a 3x3 refinement search; High uses 25 samples "
                          "and a 5x5 refinement search. Both retain quarter-pixel and reverse-match checks."));
    list.push_back(number("tramell_edge_guard", "Edge-aware interpolation", 0.75, 0, 2));
    list.push_back(number("tramell_detail_limit", "Detail disagreement limit", 0.2, 0.01, 1,
                          "Refined model: reduces contribution from conflicting detail to limit ghosts and occlusion "
                          "leakage."));
    list.push_back(choice("tramell_diagnostic", "Motion view", {"Result", "Match confidence", "Motion magnitude"}, 0,
                          ""));
    return list;
}

}  // namespace

// A product without a case gets an empty list and no error, so a new temporal product stays
// without parameters until its case is added here.
std::vector<ParamDef> temporalParams(Product product) {
    switch (product) {
    case Lingora:
        return lingoraParams();
    case Pulsane:
        return pulsaneParams();
    case Threnna:
        return thrennaParams();
    case Calvane:
        return calvaneParams();
    case Horavel:
        return horavelParams();
    case Tramell:
        return tramellParams();
    default:
        // Not a temporal product: it simply has no temporal parameters.
        return {};
    }
}

}  // namespace orvanta
