/*
 * Builds the table of the sixteen products and answers lookups in it. Each entry is assembled in a
 * fixed order: the processing model, the shared rows, a device choice for three products, the
 * selection geometry, then the list from the product's family. The whole table is built on the
 * first lookup and is read-only afterwards, so a reference from spec() can be kept and shared
 * between threads. Rendering checks a caller's settings against these entries, so the ranges and
 * option order set here decide which values are accepted and what they mean.
 */
#include "orvanta/catalog.hpp"

#include <array>
#include <set>
#include <stdexcept>
#include <utility>

#include "orvanta/families.hpp"
#include "orvanta/params.hpp"

namespace orvanta {
namespace {

// Must match the number of Product values: catalog() casts each index below it to a Product, and a
// larger count would leave null pointers at the ends of the tables in makeSpec.
constexpr int kProductCount = 16;

// The stored value is the option's index, so one label can have different numbers: "Production
// preview 0.5" is 2 for Brasque but 3 for Lumaveil and Vitrane. The acceleration test in render
// compares these indices (Corvel equal to 2, Vitrane 2 or more), so inserting or reordering
// options changes what a stored value selects.
ParamDef algorithmParam(int p) {
    if (p == Brasque) {
        return choice("algorithm", "Processing model",
                      {"Orvanta 0.1", "Refined 0.2", "Production preview 0.5"}, 2,
                      "0.5 improves proxy sampling and bounded processing. Earlier processing "
                      "models remain available for existing projects.");
    }
    if (p == Lumaveil || p == Vitrane) {
        return choice("algorithm", "Processing model",
                      {"Orvanta 0.1", "Refined 0.2", "Reference 0.3", "Production preview 0.5"}, 3,
                      "0.5 improves proxy sampling and bounded processing. Earlier processing "
                      "models remain available for existing projects.");
    }
    if (p == Corvel) {
        return choice("algorithm", "Processing model",
                      {"Orvanta 0.1", "Refined 0.2", "Reference 0.3"}, 2,
                      "0.3 uses the latest reference-informed optical or emulsion model. Earlier "
                      "models remain selectable for comparison.");
    }
    if (p == Vespira) {
        return choice(
            "algorithm", "Processing model",
            {"Physical sky 0.5", "Photographic sky 0.6", "Photographic sky 1.0"}, 2,
            "1.0 follows measured star-count statistics, with dust clouds, emission "
            "nebulae and lens-coupled star brightness. 0.6 and 0.5 preserve earlier skies "
            "exactly. None is a named-star catalog or astronomical ephemeris.");
    }
    // Products 4 to 14 arrive here and default to the second option, index 1.
    return choice("algorithm", "Processing model", {"Orvanta 0.1", "Refined 0.2"}, 1,
                  "0.1 retains the earlier processing model for comparison. New controls affect "
                  "0.2 where documented.");
}

// The rows every product shares after `algorithm`, `encoding` to `mask_channel`.
void appendSharedRows(int p, std::vector<ParamDef>& params) {
    params.push_back(
        choice("encoding", "Input encoding",
               {"Gamma 2.4 / Rec.709", "sRGB / Rec.709", "Linear Rec.709",
                "DaVinci Wide Gamut / Intermediate", "ACEScct", "ACEScg", "Linear Rec.2020"},
               0,
               "Select the encoding entering this effect. This orvanta does not guess "
               "host color space. Output uses the same encoding."));
    // Zero in Result view makes render return before any family renderer runs, so the bypass costs
    // no processing.
    params.push_back(
        number("mix", "Mix", 1.0, 0.0, 1.0,
               p == Vespira ? "Blend the generated sky. Zero preserves Source in Composite mode "
                              "and produces transparent black in Sky layer mode."
                            : "Blend with the original. Zero is an exact bypass in Result view."));
    // The finishing pass depends on this order: 1 writes the selection weight as grey and skips
    // the family renderer, 2 shows half the difference plus 0.18.
    params.push_back(choice("view", "View", {"Result", "Selection mask", "Effect difference"}, 0,
                            "Difference is centered on 18% linear gray; it is a diagnostic, not a "
                            "delivery view."));
    params.push_back(choice("mask_mode", "Internal selection",
                            {"Full frame", "Ellipse", "Directional gradient"}, 0,
                            "Combines with connected Mask and Protection inputs when the host "
                            "exposes them."));
    params.push_back(number("mask_x", "Selection center X", 0.5, -1.0, 2.0, ""));
    params.push_back(number("mask_y", "Selection center Y", 0.5, -1.0, 2.0, ""));
    // Width, height and feather have minimums above zero, so render refuses a zero size as an
    // invalid parameter.
    params.push_back(number("mask_width", "Selection width", 0.6, 0.01, 3.0, ""));
    params.push_back(number("mask_height", "Selection height", 0.8, 0.01, 3.0, ""));
    params.push_back(number("mask_feather", "Selection feather", 0.25, 0.001, 1.0, ""));
    params.push_back(number("mask_rotation", "Selection rotation", 0.0, -180.0, 180.0, ""));
    params.push_back(choice("mask_invert", "Invert internal selection", {"Off", "On"}, 0, ""));
    params.push_back(choice("mask_channel", "Connected mask channel", {"Alpha", "Luminance", "Red"},
                            0,
                            "For opaque grayscale RGBA masks choose Luminance or Red. Applies to "
                            "Mask and Protection inputs."));
}

// Render uses the option index directly as the backend number, so the order must stay: 1 is the
// CPU, and 2 demands Metal and fails without it.
ParamDef renderBackendParam() {
    return choice(
        "render_backend", "Processing device", {"Automatic", "CPU reference", "Metal GPU"}, 0,
        "Automatic uses Metal when available and falls back to CPU on a GPU failure. Metal "
        "GPU requires acceleration and reports unsupported settings or unavailable "
        "devices. The reference model and sampling quality are unchanged.");
}

// A settings map that lacks this name resolves to the default, which is the legacy layout for
// every product but Vespira.
ParamDef maskGeometryParam(int p) {
    return choice("mask_geometry", "Selection geometry", {"Legacy normalized", "Display geometry"},
                  p == Vespira ? 1 : 0,
                  "Display geometry makes rotation angles and ellipses respect image aspect, pixel "
                  "aspect and render scale. Legacy retains earlier mask layouts.");
}

std::vector<ParamDef> familyParams(Product product) {
    const int p = static_cast<int>(product);
    // Vespira must be tested first: its index 15 passes both range tests below and would reach
    // temporalParams, which returns an empty list for it. The other tests split the range into 0
    // to 2, 3 to 8 and 9 to 14.
    if (p == Vespira) return vespiraParams(product);
    if (p <= Vitrane) return opticalParams(product);
    if (p <= Nestrel) return finishingParams(product);
    return temporalParams(product);
}

// The product's index picks its row in three parallel tables, so their order must follow the
// Product numbering.
Spec makeSpec(Product product) {
    static const char* const keys[kProductCount] = {
        "brasque", "lumaveil", "vitrane", "corvel",  "mirell",  "glissa",  "zonari",  "tessory",
        "nestrel", "lingora",  "pulsane", "threnna", "calvane", "horavel", "tramell", "vespira"};
    static const char* const names[kProductCount] = {
        "Brasque", "Lumaveil", "Vitrane", "Corvel",  "Mirell",  "Glissa",  "Zonari",  "Tessory",
        "Nestrel", "Lingora",  "Pulsane", "Threnna", "Calvane", "Horavel", "Tramell", "Vespira"};
    static const char* const descriptions[kProductCount] = {
        "Directional procedural firelight with spatially coordinated flicker.",
        "Refracted water and glass light with a guided receiving surface.",
        "Two-interface glass refraction, spectral dispersion and Fresnel reflection.",
        "Developed-emulsion grain with crystal-site populations and optical scan integration.",
        "Artist-selected local contrast, color and detail emphasis.",
        "Guided material highlight and apparent-gloss control.",
        "Artist-defined mixed-light correction zones.",
        "Explicit delivery-stress simulation, not an actual codec predictor.",
        "Supplied-matte foreground integration and compositing.",
        "Finite-history exposure adaptation and colored persistence.",
        "Guided framing-scale correction with optional reference assistance.",
        "Directional frequency-selective pattern suppression.",
        "Bounded temporal exposure/color repair with preserved-change controls.",
        "Finite-history exposure accumulation within a selected region.",
        "Conservative motion-guided texture consistency with local rejection.",
        ("Photograph-informed procedural night sky with stars, Milky Way, galaxies and emissive "
         "alpha."),
    };

    // Both ends: the tables above hold exactly sixteen entries.
    const int p = static_cast<int>(product);
    if (p < 0 || p >= kProductCount) throw std::invalid_argument("Unknown product");

    Spec entry;
    entry.product = product;
    entry.slug = keys[p];
    entry.label = names[p];
    entry.description = descriptions[p];
    // Narrower than the temporal family: Pulsane and Threnna take their parameters from
    // temporalParams too, yet keep false here.
    entry.temporal = p == Lingora || p == Calvane || p == Horavel || p == Tramell;

    entry.params.push_back(algorithmParam(p));
    appendSharedRows(p, entry.params);
    // These are the same three products for which render reads `render_backend`; the two lists
    // must change together.
    if (p == Vitrane || p == Corvel || p == Vespira) entry.params.push_back(renderBackendParam());
    entry.params.push_back(maskGeometryParam(p));

    std::vector<ParamDef> family = familyParams(product);
    // The strings are moved, not copied, since `family` is not used again.
    entry.params.insert(entry.params.end(), std::make_move_iterator(family.begin()),
                        std::make_move_iterator(family.end()));

    // Names are host project keys and Settings keys: one name, one parameter.
    std::set<std::string> seen;
    for (const ParamDef& def : entry.params) {
        // insert() reports false for a name already present, so a family row called "mix" would
        // clash with the shared one and stop the build.
        if (!seen.insert(def.name).second)
            throw std::logic_error("Duplicate parameter " + def.name);
    }
    return entry;
}

using Catalog = std::array<Spec, kProductCount>;

// A throwing initialiser leaves the static uninitialised, so the next call
// builds the whole catalog again; concurrent first callers wait for one build.
const Catalog& catalog() {
    static const Catalog built = [] {
        Catalog entries{};
        // One product's failure abandons the whole build, so a lookup of any other product throws
        // as well.
        for (int p = 0; p < kProductCount; ++p) {
            entries[static_cast<std::size_t>(p)] = makeSpec(static_cast<Product>(p));
        }
        return entries;
    }();
    return built;
}

}  // namespace

const Spec& spec(Product product) {
    const Catalog& entries = catalog();
    const int p = static_cast<int>(product);
    // The check in makeSpec sees only the loop's own indices; this one guards the array against a
    // caller's out-of-range cast.
    if (p < 0 || p >= kProductCount) throw std::invalid_argument("Unknown product");
    return entries[static_cast<std::size_t>(p)];
}

// Goes through spec(), so an unknown product throws. Choices are stored as indices: for Brasque,
// "algorithm" becomes 2.0 and "mix" 1.0.
Settings defaults(Product product) {
    Settings settings;
    for (const ParamDef& def : spec(product).params) settings.values[def.name] = def.defaultValue;
    return settings;
}

}  // namespace orvanta
