/*
 * Builds the parameter tables of the six finishing products, where a row holds a setting's name,
 * label, default, range or option list, and hint. Every product has two tables: the rows of the
 * first processing model and the rows added by later models. baseFinishingParams picks the first
 * table; finishingParams starts from that same table, widens certain choice rows in place and then
 * appends the second one. The result is built afresh for each call, so callers share nothing.
 * Choices are stored as indices, so the order of options carries meaning and later options go at
 * the end.
 */
#include "products/finishing/params.hpp"

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>

#include "orvanta/families.hpp"
#include "orvanta/params.hpp"

namespace orvanta {
namespace {

// In a number row the three values are the default, the minimum and the maximum; in a choice row
// the single integer is the default's index into the option list. So corvel_strength starts at
// 0.22 within 0 to 1, and corvel_time starts at index 0, a new pattern each frame.
std::vector<ParamDef> corvelBase() {
    // corvel_time has two options here, and finishingParams adds a third at index 2. An option
    // inserted into this list would shift that index and change what stored settings mean.
    // corvel_seed is a plain number row, so its range admits fractions and the hint has to ask for
    // whole values.
    return {
        number("corvel_strength", "Grain strength (stops)", 0.22, 0.0, 1.0,
               "Amplitude of bounded moving density-like texture; zero preserves color."),
        number("corvel_size", "Grain size", 1.5, 0.3, 12.0,
               "Correlation size in pixels at the selected reference scale."),
        choice("corvel_scale", "Size reference", {"1080-height image", "Full source pixels"}, 0,
               "Reference-size scales with image height; source-pixel sizing follows proxy scale."),
        number("corvel_color", "Independent color grain", 0.18, 0.0, 1.0,
               "Blend correlated monochrome grain with independent channel texture."),
        number("corvel_shadow", "Shadow response", 1.25, 0.0, 3.0,
               "Relative grain strength at low exposure."),
        number("corvel_highlight", "Highlight response", 0.45, 0.0, 3.0,
               "Relative grain strength approaching and above reference white."),
        choice("corvel_time", "Pattern timing", {"New pattern each frame", "Held pattern"}, 0,
               "Animation derives from the requested OFX frame and seed, independent of render "
               "order."),
        number("corvel_seed", "Grain seed", 17.0, 0.0, 1000000.0,
               "Repeatable noise identity; use whole values."),
    };
}

// These nine rows follow the eight of corvelBase. corvel_source_rate and corvel_source_offset
// depend on the Mapped source clock option, which exists only once finishingParams has widened
// corvel_time, so the rows and the option belong together.
std::vector<ParamDef> corvelAppended() {
    // By the formula in the hint, output frame 7 at rate 0.5 and offset 10 maps to 13.5, which
    // lies in grain frame 13; a negative rate runs the clock backwards. The indices 0, 1 and 2 of
    // corvel_scan_precision stand for 4, 16 and 64 samples per pixel, and the default index 1
    // takes 16. The multiplication signs are written as universal character names, which keeps the
    // source text plain ASCII.
    return {
        choice(
            "corvel_profile", "Texture character",
            {"Neutral density", "Fine clean", "Coarse organic", "Soft monochrome"}, 0,
            "Creative synthesis profiles; not measured film-stock emulations. Used by Refined 0.2 "
            "and Reference 0.3."),
        number("corvel_softness", "Scan softness", 0.25, 0.0, 1.0,
               "Optical integration of stochastic variable-radius grain clouds before pixel-area "
               "sampling."),
        number("corvel_clumping", "Grain clustering", 1.0, 0.0, 2.0,
               "Refined 0.2 changes aggregate contribution. Reference 0.3 changes the larger "
               "sensitized-site population; apparent clusters are overlaps, not physical joining."),
        number("corvel_source_rate", "Source-clock rate", 1.0, -4.0, 4.0,
               "Mapped frame = output frame \u00d7 rate + offset. Used only with Mapped source "
               "clock."),
        number("corvel_source_offset", "Source-clock offset (frames)", 0.0, -1000000.0, 1000000.0,
               "Explicit source-clock frame offset; fractional positions select the containing "
               "grain frame."),
        choice("corvel_emulsion", "Developed image material",
               {"Color dye clouds", "Developed silver"}, 0,
               "Reference 0.3: separate translucent dye-cloud layers or opaque monochrome silver "
               "coverage at stationary sensitized sites. Does not desaturate the source."),
        number(
            "corvel_radius_spread", "Crystal-size diversity", 0.35, 0.0, 1.0,
            "Reference 0.3: breadth of the fixed sensitized-site radius population; larger sites "
            "develop at lower exposure."),
        number(
            "corvel_development", "Development exposure", 1.0, 0.25, 4.0,
            "Reference 0.3: activation of sensitized sites without changing source exposure. Low "
            "development favors the larger, faster grains."),
        choice("corvel_scan_precision", "Scan precision", {"Preview", "Standard", "Fine"}, 1,
               "Reference 0.3: explicit 2\u00d72, 4\u00d74 or 8\u00d78 pixel-aperture integration. "
               "Fine improves subpixel coverage at greater CPU cost; no automatic quality "
               "reduction."),
    };
}

// Position and size are fractions of the picture, not pixels, so one setting fits any resolution.
// By the hints, the defaults centre the region at 0.5, 0.55 with width 0.5 and height 0.6, so it
// runs from 0.25 to 0.75 across and from 0.25 to 0.85 upwards, with Y counted from the bottom.
std::vector<ParamDef> mirellBase() {
    // The minimum of 0.02 on width, height and softness keeps a zero extent out of the declared
    // range. mirell_lift and mirell_surround are both in stops but work in opposite directions: a
    // lift of 0.2 is a gain of 2^0.2, about 1.15, while a surround of 0.1 is a reduction to
    // 2^-0.1, about 0.93.
    return {
        number("mirell_x", "Attention X", 0.5, 0.0, 1.0,
               "Normalized horizontal center of the attention region."),
        number("mirell_y", "Attention Y", 0.55, 0.0, 1.0,
               "Normalized vertical center, bottom to top."),
        number("mirell_width", "Attention width", 0.5, 0.02, 2.0,
               "Ellipse width relative to image width."),
        number("mirell_height", "Attention height", 0.6, 0.02, 2.0,
               "Ellipse height relative to image height."),
        number("mirell_softness", "Attention softness", 0.65, 0.02, 1.0,
               "Smooth transition around the region."),
        number("mirell_lift", "Attention exposure", 0.2, -1.0, 1.0,
               "Exposure adjustment in stops at the selected subject."),
        number("mirell_surround", "Surround suppression", 0.1, 0.0, 1.0,
               "Subtle exposure reduction outside the attention region, in stops."),
        number("mirell_contrast", "Local contrast", 0.18, 0.0, 1.0,
               "Bounded local-luminance contrast inside the region."),
        number("mirell_texture", "Texture emphasis", 0.2, -1.0, 1.0,
               "Adds or reduces a bounded fine-detail contribution."),
        number("mirell_chroma", "Chroma emphasis", 0.12, -0.5, 1.0,
               "Relative saturation emphasis inside the region."),
    };
}

// No base row of Mirell is widened, so finishingParams only appends these six rows to the ten of
// mirellBase. Rotation 0 and detail scale 1 are neutral, but the three protection rows start above
// zero.
std::vector<ParamDef> mirellAppended() {
    // On the black and white protection rows zero is an off switch, not a very low limit. At the
    // default of 2.0 the highlight fade runs from luminance 2.0 to 4.0, because its end is twice
    // its start. Index 0 of the diagnostic row is the normal result, as in the other products'
    // diagnostic rows.
    return {
        number("mirell_rotation", "Attention rotation", 0.0, -180.0, 180.0,
               "Rotate the attention ellipse in picture coordinates, accounting for pixel aspect."),
        number("mirell_detail_scale", "Detail scale", 1.0, 0.5, 4.0,
               "Scale the two edge-aware detail bands independently of the attention-region size."),
        number("mirell_edge_protect", "Strong-edge protection", 0.8, 0.0, 1.0,
               "Guide local contrast along existing luminance structure to avoid halos at labels "
               "and silhouettes."),
        number("mirell_black_protect", "Protect below", 0.012, 0.0, 0.5,
               "Smoothly reduce treatment near black; linear luminance. Zero disables this "
               "protection."),
        number("mirell_white_protect", "Protect highlights above", 2.0, 0.0, 8.0,
               "Smoothly reduce treatment between this linear luminance and twice this value. Zero "
               "disables protection."),
        choice("mirell_diagnostic", "Attention view",
               {"Result", "Protected attention", "Detail contribution"}, 0,
               "Inspect the guided region and signed detail contribution; Refined algorithm only."),
    };
}

// Threshold, softness and the two protection rows decide what is selected; exposure, breadth,
// radius and warmth decide what happens to it. By the hints, the default shoulder begins at
// luminance 0.55 and is 0.35 wide, so the transition ends near 0.90.
std::vector<ParamDef> glissaBase() {
    // The minimum of 0.01 on glissa_softness keeps a zero-width transition out of the declared
    // range. The default exposure of -0.6 stops keeps 2^-0.6, about 0.66, of the energy above the
    // shoulder. glissa_radius counts full-source pixels, so 12 covers only 6 pixels of a half-size
    // proxy.
    return {
        number("glissa_threshold", "Highlight threshold", 0.55, 0.0, 4.0,
               "Linear-light luminance where a smooth highlight shoulder begins."),
        number("glissa_softness", "Selection softness", 0.35, 0.01, 2.0,
               "Transition width of the highlight shoulder above the threshold."),
        number("glissa_exposure", "Highlight exposure", -0.6, -3.0, 2.0,
               "Adjustment of energy above the highlight shoulder in stops; underlying clipped "
               "detail is not reconstructed."),
        number("glissa_breadth", "Highlight redistribution", 0.1, 0.0, 1.0,
               "Redistribute selected light into a wider neighborhood."),
        number("glissa_radius", "Redistribution radius", 12.0, 0.0, 64.0,
               "Radius in full-source pixels; affected by proxy scale."),
        number("glissa_warmth", "Highlight warmth", 0.0, -1.0, 1.0,
               "Warm or cool the selected highlight contribution."),
        number("glissa_color_protect", "Protect saturated surfaces", 0.65, 0.0, 1.0,
               "Reduce selection on strong diffuse colors."),
        number("glissa_edge_protect", "Protect fine edges", 0.6, 0.0, 1.0,
               "Reduce treatment on strong local edges to retain labels and texture."),
    };
}

// glissa_label_protect works beside glissa_edge_protect and does not replace it: the base row
// reduces treatment on strong edges, while this one holds redistributed light off dark detail.
std::vector<ParamDef> glissaAppended() {
    // Adjacent string literals join without a separator, so every piece of a hint except the last
    // has to end with a space, or two words run together.
    return {
        number("glissa_label_protect", "Protect dark surface detail", 0.8, 0.0, 1.0,
               "Suppress redistributed light across dark lettering and fine material boundaries; "
               "diffuse color remains in the base."),
        choice("glissa_diagnostic", "Material view",
               {"Result", "Selected highlight contribution", "Protected detail"}, 0,
               "Inspect the integrated highlight component and spatial protection. This does not "
               "infer a material or reconstruct clipped reflections."),
    };
}

// The three zones repeat the same five rows in the same order: X, Y, warmth, tint and exposure.
// Their ranges are equal, so a change to one zone's range needs the same change in the other two
// to keep them alike. The zone C rows are present even when zonari_zones says Two, because the
// table does not depend on any setting.
std::vector<ParamDef> zonariBase() {
    // zonari_balance gets its third option, index 2, in finishingParams. The defaults are not
    // neutral: zone A is warmed by 0.2 and zone B cooled by 0.15, while zone C starts with no
    // correction. zonari_sample_radius is relative to the shorter side, so 0.025 of a 1920 by 1080
    // image is 27 pixels.
    return {
        choice("zonari_zones", "Illumination zones", {"Two", "Three"}, 0,
               "Artist-defined soft zones; no automatic light or object classification."),
        choice("zonari_balance", "Balance mode", {"Manual gains", "Sample neutral at zone centers"},
               0,
               "Sample mode reads each frame and assumes the selected patches are neutral. Use "
               "stable neutral surfaces; moving content can change the correction."),
        number("zonari_blend", "Zone blending", 0.28, 0.03, 1.0,
               "Soft transition among illumination-zone centers."),
        number("zonari_sample_radius", "Neutral sample radius", 0.025, 0.002, 0.15,
               "Sampling radius relative to the shorter image dimension."),
        number("zonari_neutral_strength", "Neutral correction", 1.0, 0.0, 1.0,
               "Amount of sampled neutrality correction in Sample mode."),
        number("zonari_color_protect", "Protect saturated colors", 0.25, 0.0, 1.0,
               "Restrain correction on saturated objects."),
        number("zonari_ax", "Zone A X", 0.25, 0.0, 1.0,
               "Zone A and optional neutral sample center."),
        number("zonari_ay", "Zone A Y", 0.5, 0.0, 1.0, "Zone A vertical position, bottom to top."),
        number("zonari_awarm", "Zone A warmth", 0.2, -2.0, 2.0,
               "Relative warm/cool gain; not a calibrated color temperature."),
        number("zonari_atint", "Zone A tint", 0.0, -2.0, 2.0, "Green/magenta gain."),
        number("zonari_aexposure", "Zone A exposure", 0.0, -2.0, 2.0, "Exposure in stops."),
        number("zonari_bx", "Zone B X", 0.75, 0.0, 1.0,
               "Zone B and optional neutral sample center."),
        number("zonari_by", "Zone B Y", 0.5, 0.0, 1.0, "Zone B vertical position."),
        number("zonari_bwarm", "Zone B warmth", -0.15, -2.0, 2.0, "Relative warm/cool gain."),
        number("zonari_btint", "Zone B tint", 0.0, -2.0, 2.0, "Green/magenta gain."),
        number("zonari_bexposure", "Zone B exposure", 0.0, -2.0, 2.0, "Exposure in stops."),
        number("zonari_cx", "Zone C X", 0.5, 0.0, 1.0,
               "Zone C center when Three zones is selected."),
        number("zonari_cy", "Zone C Y", 0.85, 0.0, 1.0, "Zone C vertical position."),
        number("zonari_cwarm", "Zone C warmth", 0.0, -2.0, 2.0, "Relative warm/cool gain."),
        number("zonari_ctint", "Zone C tint", 0.0, -2.0, 2.0, "Green/magenta gain."),
        number("zonari_cexposure", "Zone C exposure", 0.0, -2.0, 2.0, "Exposure in stops."),
    };
}

// Hue protection starts at strength 0, so zonari_hue and zonari_hue_width have nothing to act on
// until zonari_hue_protect is raised.
std::vector<ParamDef> zonariAppended() {
    // Hue is an angle, so 0 and 360 are the same red and a band near either end continues past it.
    // Distance between hues therefore goes round the circle: from 350 to 10 is 20 degrees, not
    // 340.
    return {
        choice("zonari_target", "Neutral target", {"Neutral gray", "Warm gray", "Cool gray"}, 0,
               "Desired neutral appearance after sampled balance; manual zone trims remain "
               "independent."),
        number("zonari_hue_protect", "Selected hue protection", 0.0, 0.0, 1.0,
               "Reduce correction on a user-selected hue; no skin or object classifier."),
        number("zonari_hue", "Protected hue", 30.0, 0.0, 360.0,
               "Hue angle: red 0, green 120, blue 240 degrees."),
        number("zonari_hue_width", "Hue protection width", 45.0, 5.0, 180.0,
               "Soft angular width around the protected hue, strongest on saturated colors."),
        choice("zonari_diagnostic", "Balance view",
               {"Result", "Zone weights", "Applied correction"}, 0,
               "Zone weights map A/B/C to RGB. Correction view shows unchanged gain at 18% gray."),
    };
}

// tessory.cpp looks these rows up by name and passes the same defaults again as fallbacks, such as
// 0.5 for tessory_scale and 8.0 for tessory_error_gain. A renamed row or a new default has to be
// changed in both places.
std::vector<ParamDef> tessoryBase() {
    // tessoryRender uses the indices directly. tessory_chroma 0, 1 and 2 become blocks of 1 by 1,
    // 2 by 1 and 2 by 2 pixels, and tessory_depth 0 to 3 picks an entry of kLevels, from 255 for 8
    // bit to 65535 for 16 bit. At the default scale of 0.5 a 1920 by 1080 image is delivered at
    // 960 by 540.
    return {
        number("tessory_scale", "Delivery resize ratio", 0.5, 0.25, 1.0,
               "Area-downsample and preview at original size; this does not change timeline "
               "dimensions."),
        choice("tessory_chroma", "Display chroma sampling", {"4:4:4", "4:2:2", "4:2:0"}, 2,
               "Full-range display-encoded Rec.709 YCbCr sampling simulation; not a codec "
               "prediction."),
        choice("tessory_depth", "Display precision", {"8 bit", "10 bit", "12 bit", "16 bit"}, 0,
               "Quantization occurs after the explicit Rec.709/sRGB display transform."),
        number("tessory_dither", "Quantization dither", 0.0, 0.0, 1.0,
               "Repeatable dither in units of one quantization step."),
        choice("tessory_diagnostic", "Proof view",
               {"Simulated delivery", "Magnified error", "Display clipping"}, 0,
               "Clipping view marks linear Rec.709 components outside display range. No "
               "platform-specific codec is simulated."),
        number("tessory_error_gain", "Error magnification", 8.0, 1.0, 32.0,
               "Amplification of absolute display-encoded difference in the diagnostic view."),
    };
}

// These four rows take effect only under the Refined02 model. With their defaults neither
// prepareDetail nor prepareChroma runs, since both are skipped at strength 0.
std::vector<ParamDef> tessoryAppended() {
    // Index 1 of tessory_transfer sets Transfer's gamma flag, and index 1 of
    // tessory_dither_pattern selects the ordered pattern in TessoryCodes. The pattern has no
    // effect while tessory_dither is 0, because quantizeCode multiplies the offset by that
    // strength.
    return {
        choice("tessory_transfer", "Display transfer", {"sRGB", "Gamma 2.4"}, 0,
               "Explicit full-range Rec.709 primaries with the chosen display transfer; no "
               "legal-range scaling, codec, or platform prediction."),
        number("tessory_prepare_detail", "Restrained detail preparation", 0.0, 0.0, 1.0,
               "Bounded luminance sharpening at delivery resolution before display quantization; "
               "large edges are restrained."),
        number("tessory_prepare_chroma", "Chroma preparation", 0.0, 0.0, 1.0,
               "Luminance-gated smoothing of chroma before subsampling to reduce fine colored "
               "chatter."),
        choice("tessory_dither_pattern", "Dither pattern",
               {"Triangular stochastic", "Ordered 8\u00d78"}, 0,
               "Dither strength is in display-code steps. Triangular noise decorrelates "
               "quantization; ordered mode is an explicit patterned alternative."),
    };
}

// Index 0 does not always mean off here: nestrel_spill_color starts at Green and keeps None at
// index 2, and nestrel_matte starts at index 2, source alpha multiplied by mask.
std::vector<ParamDef> nestrelBase() {
    // The signed rows are neutral at 0 and reverse their effect below it: a choke of 2 contracts
    // the matte and -2 expands it. nestrel_saturation is neutral at 1 instead. Feather, match,
    // despill, wrap and texture start above zero, so the defaults already treat the foreground.
    return {
        choice("nestrel_matte", "Foreground matte",
               {"Source alpha", "Connected mask", "Source alpha multiplied by mask"}, 2,
               "The Mask input is foreground coverage for this product. A missing mask uses source "
               "alpha."),
        number("nestrel_choke", "Matte contraction", 0.0, -12.0, 12.0,
               "Positive contracts, negative expands coverage, in full-source pixels."),
        number("nestrel_feather", "Matte feather", 0.7, 0.0, 12.0,
               "Soften coverage at the selected source-pixel radius."),
        number("nestrel_exposure", "Foreground exposure", 0.0, -3.0, 3.0,
               "Foreground adjustment in stops."),
        number("nestrel_saturation", "Foreground saturation", 1.0, 0.0, 2.0,
               "Foreground saturation before compositing."),
        number("nestrel_match", "Background mean match", 0.25, 0.0, 1.0,
               "Bounded global color-gain suggestion from foreground and background means; guide "
               "manually for unrelated content."),
        number("nestrel_sharpness", "Foreground detail", 0.0, -1.0, 1.0,
               "Negative softens; positive adds local detail. This is a guided adjustment, not "
               "automatic blur inference."),
        choice("nestrel_spill_color", "Edge spill color", {"Green", "Blue", "None"}, 0,
               "Remove the selected excess color only at partially covered edges."),
        number("nestrel_despill", "Edge despill", 0.35, 0.0, 1.0,
               "Strength of spill suppression at soft matte edges."),
        number("nestrel_wrap", "Background light wrap", 0.15, 0.0, 1.0,
               "Blend neighboring background color into partially covered foreground edges."),
        number("nestrel_wrap_radius", "Light-wrap radius", 10.0, 1.0, 64.0,
               "Blur radius in full-source pixels."),
        number("nestrel_texture", "Foreground texture", 0.01, 0.0, 0.15,
               "Small deterministic monochrome texture contribution, independent per frame."),
    };
}

// The first three rows switch whole groups of controls, many of them in nestrelBase, so a group
// can be turned off without losing its values. They default to index 1, On, which leaves the base
// controls in effect.
std::vector<ParamDef> nestrelAppended() {
    // By its hint, nestrel_match_contrast is also governed by nestrel_match from the base table,
    // so both have to be above zero for a contrast match.
    return {
        choice("nestrel_edges_enable", "Edge treatment", {"Off", "On"}, 1,
               "Independently enable matte refinement, defringe, despill and light wrap."),
        choice("nestrel_match_enable", "Background matching", {"Off", "On"}, 1,
               "Enable bounded background exposure, color and contrast suggestions."),
        choice("nestrel_texture_enable", "Texture integration", {"Off", "On"}, 1,
               "Enable the foreground texture contribution independently of edge and matching "
               "controls."),
        choice("nestrel_match_exposure", "Match exposure", {"Off", "On"}, 1,
               "Include a bounded foreground/background luminance-ratio correction."),
        choice("nestrel_match_color", "Match color", {"Off", "On"}, 1,
               "Include color balance independently of exposure matching."),
        number("nestrel_match_contrast", "Match local contrast", 0.2, 0.0, 1.0,
               "Bounded detail adjustment from robustly limited log-luminance variation; global "
               "match strength also applies."),
        number("nestrel_local_contrast", "Foreground local contrast", 0.0, -1.0, 1.0,
               "Manual local-contrast trim independent of automatic background matching."),
        number("nestrel_defringe", "Interior edge recovery", 0.45, 0.0, 1.0,
               "Replace contaminated partial-coverage edge color using nearby high-confidence "
               "foreground interior; leaves alpha unchanged."),
        number("nestrel_defringe_radius", "Interior search radius", 3.0, 1.0, 12.0,
               "Source-pixel reach for finding reliable interior edge colors."),
        number("nestrel_texture_scale", "Texture scale", 1.0, 0.5, 8.0,
               "Source-pixel scale of the small correlated texture contribution; not measured film "
               "grain."),
        choice("nestrel_diagnostic", "Integration view",
               {"Result", "Refined matte", "Edge band", "Corrected foreground"}, 0,
               "Inspect coverage, the partial-coverage edge band, or treated foreground before "
               "background compositing."),
    };
}

// A later model's options go after the existing ones, so stored indices keep
// their meaning; the default stays. A null hint keeps the row's own.
void widen(std::vector<ParamDef>& params, const char* name,
           std::initializer_list<const char*> addedOptions, const char* hint) {
    // A name that matches no row leaves the table unchanged and raises no error, so the caller's
    // spelling must agree with the base table.
    for (ParamDef& def : params) {
        if (def.name != name) continue;
        for (const char* option : addedOptions) def.options.emplace_back(option);
        // The maximum of a choice row is its last index and has to grow with the list, or the
        // added options would lie outside the range. tessory_diagnostic goes from three options to
        // five, so its maximum becomes 4. The size is unsigned, so the row must hold at least one
        // option by now: 0 - 1 would wrap to a huge value.
        def.maximum = static_cast<double>(def.options.size() - 1);
        if (hint != nullptr) def.hint = hint;
    }
}

// Takes the rows by value, so a temporary table from one of the Appended functions can be moved
// through instead of copied.
void append(std::vector<ParamDef>& params, std::vector<ParamDef> rows) {
    // Insertion at the end keeps the existing rows at their positions. The vector may reallocate,
    // so a reference to a row taken earlier must not be used after this.
    params.insert(params.end(), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
}

}  // namespace

// This is also the first step of finishingParams, so an edit to a base table shows up in both
// lists.
std::vector<ParamDef> baseFinishingParams(Product product) {
    switch (product) {
        case Corvel: return corvelBase();
        case Mirell: return mirellBase();
        case Glissa: return glissaBase();
        case Zonari: return zonariBase();
        case Tessory: return tessoryBase();
        case Nestrel: return nestrelBase();
        default: break;
    }
    // Any product without a case above ends here. finishingParams relies on this throw and makes
    // no check of its own.
    throw std::invalid_argument("Not a finishing product");
}

// The widening works on a local copy, so baseFinishingParams goes on returning the narrower lists
// of the first model.
std::vector<ParamDef> finishingParams(Product product) {
    std::vector<ParamDef> params = baseFinishingParams(product);
    switch (product) {
        case Corvel:
            // The new option becomes index 2, while 0 and 1 keep their meaning. The row's hint is
            // replaced because it now has to explain three timings.
            widen(
                params, "corvel_time", {"Mapped source clock"},
                "Output frame, held pattern, or explicit source-clock mapping. Source mapping does "
                "not read hidden retime metadata.");
            append(params, corvelAppended());
            break;
        case Mirell: append(params, mirellAppended()); break;
        case Glissa: append(params, glissaAppended()); break;
        case Zonari:
            // The supplied reference becomes index 2, behind manual gains at 0 and centre sampling
            // at 1, and the default stays manual.
            widen(params, "zonari_balance", {"Sample supplied reference"},
                  "Current-frame sampling can follow moving content. Supplied-reference sampling "
                  "derives stable gains from a connected neutral reference; missing Reference "
                  "leaves manual gains. Refined algorithm only for Reference.");
            append(params, zonariAppended());
            break;
        case Tessory:
            // The two added views become indices 3 and 4, which must equal kStepRisk and
            // kDetailLoss in tessory.cpp.
            widen(params, "tessory_diagnostic", {"Gradient-step risk", "Fine-detail loss"},
                  nullptr);
            append(params, tessoryAppended());
            break;
        case Nestrel: append(params, nestrelAppended()); break;
        // An unknown product does not get this far, because baseFinishingParams has already
        // thrown.
        default: break;
    }
    return params;
}

}  // namespace orvanta
