/*
 * Compares what spec, defaults and choice return with hand-written tables for the sixteen
 * products. The Row constants hold the parameter rows that products share, sharedRowsOf puts them
 * in list order for one product, and familyListOf calls the function that supplies the product's
 * remaining rows. A product's params must equal the first list followed by the second, so the
 * shared count is also the index where its own rows begin. Changing a shared label, range or hint
 * in the catalog means changing its table here as well.
 */
#include "orvanta/catalog.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "orvanta/families.hpp"
#include "support/param_rows.hpp"

namespace orvanta {
namespace {

using testing::Kind;
using testing::Row;

// One product's expected identity, without its number: the position in kProducts supplies that.
struct ProductRow {
    const char* slug;
    const char* label;
    const char* description;
    bool temporal;
};

// Indexed by the numeric value of Product, so the order is part of the expectation: the row at
// index 2 must match spec(productAt(2)). Inserting a product in the middle of the enum shifts the
// rows after it.
const ProductRow kProducts[16] = {
    {"brasque", "Brasque", "Directional procedural firelight with spatially coordinated flicker.",
     false},
    {"lumaveil", "Lumaveil", "Refracted water and glass light with a guided receiving surface.",
     false},
    {"vitrane", "Vitrane",
     "Two-interface glass refraction, spectral dispersion and Fresnel reflection.", false},
    {"corvel", "Corvel",
     "Developed-emulsion grain with crystal-site populations and optical scan integration.", false},
    {"mirell", "Mirell", "Artist-selected local contrast, color and detail emphasis.", false},
    {"glissa", "Glissa", "Guided material highlight and apparent-gloss control.", false},
    {"zonari", "Zonari", "Artist-defined mixed-light correction zones.", false},
    {"tessory", "Tessory", "Explicit delivery-stress simulation, not an actual codec predictor.",
     false},
    {"nestrel", "Nestrel", "Supplied-matte foreground integration and compositing.", false},
    {"lingora", "Lingora", "Finite-history exposure adaptation and colored persistence.", true},
    {"pulsane", "Pulsane", "Guided framing-scale correction with optional reference assistance.",
     false},
    {"threnna", "Threnna", "Directional frequency-selective pattern suppression.", false},
    {"calvane", "Calvane", "Bounded temporal exposure/color repair with preserved-change controls.",
     true},
    {"horavel", "Horavel", "Finite-history exposure accumulation within a selected region.", true},
    {"tramell", "Tramell", "Conservative motion-guided texture consistency with local rejection.",
     true},
    {"vespira", "Vespira",
     "Photograph-informed procedural night sky with stars, Milky Way, galaxies and emissive alpha.",
     false},
};

// The three numbers after the kind are default, minimum and maximum. A choice stores an option
// index, so three options give the range 0 to 2, and the default 2 selects the last one.
const Row kAlgorithmBrasque = {"algorithm",
                               "Processing model",
                               Kind::Choice,
                               2,
                               0,
                               2,
                               {"Orvanta 0.1", "Refined 0.2", "Production preview 0.5"},
                               "0.5 improves proxy sampling and bounded processing. Earlier "
                               "processing models remain available for existing projects."};
// One option more than Brasque's row, which moves default and maximum to 3. Index 2 therefore
// means Reference 0.3 here but Production preview 0.5 for Brasque.
const Row kAlgorithmLumaveilVitrane = {
    "algorithm",
    "Processing model",
    Kind::Choice,
    3,
    0,
    3,
    {"Orvanta 0.1", "Refined 0.2", "Reference 0.3", "Production preview 0.5"},
    "0.5 improves proxy sampling and bounded processing. Earlier processing models remain "
    "available for existing projects."};
// The numbers equal those of Brasque's row, but the last option and the hint differ, so the two
// rows cannot be merged.
const Row kAlgorithmCorvel = {"algorithm",
                              "Processing model",
                              Kind::Choice,
                              2,
                              0,
                              2,
                              {"Orvanta 0.1", "Refined 0.2", "Reference 0.3"},
                              "0.3 uses the latest reference-informed optical or emulsion model. "
                              "Earlier models remain selectable for comparison."};
// Used by the eleven products that sharedRowsOf does not single out. With two options, index 1 is
// both default and maximum.
const Row kAlgorithmLater = {"algorithm",
                             "Processing model",
                             Kind::Choice,
                             1,
                             0,
                             1,
                             {"Orvanta 0.1", "Refined 0.2"},
                             "0.1 retains the earlier processing model for comparison. New "
                             "controls affect 0.2 where documented."};
const Row kAlgorithmVespira = {
    "algorithm",
    "Processing model",
    Kind::Choice,
    2,
    0,
    2,
    {"Physical sky 0.5", "Photographic sky 0.6", "Photographic sky 1.0"},
    "1.0 follows measured star-count statistics, with dust clouds, emission nebulae and "
    "lens-coupled star brightness. 0.6 and 0.5 preserve earlier skies exactly. None is a "
    "named-star catalog or astronomical ephemeris."};

// Seven options give the maximum 6. Their order matters, because settings hold the index and not
// the name.
const Row kEncoding = {
    "encoding",
    "Input encoding",
    Kind::Choice,
    0,
    0,
    6,
    {"Gamma 2.4 / Rec.709", "sRGB / Rec.709", "Linear Rec.709", "DaVinci Wide Gamut / Intermediate",
     "ACEScct", "ACEScg", "Linear Rec.2020"},
    "Select the encoding entering this effect. This orvanta does not guess host color space. "
    "Output uses the same encoding."};
// Range and default are those of kMix; only the hint differs, since zero can also mean transparent
// black here.
const Row kMixVespira = {"mix",
                         "Mix",
                         Kind::Number,
                         1,
                         0,
                         1,
                         {},
                         "Blend the generated sky. Zero preserves Source in Composite mode and "
                         "produces transparent black in Sky layer mode."};
const Row kMix = {
    "mix", "Mix", Kind::Number, 1,
    0,     1,     {},           "Blend with the original. Zero is an exact bypass in Result view."};

// From `view` to `mask_channel`, the same for every product.
const std::vector<Row> kSelectionRows = {
    {"view",
     "View",
     Kind::Choice,
     0,
     0,
     2,
     {"Result", "Selection mask", "Effect difference"},
     "Difference is centered on 18% linear gray; it is a diagnostic, not a delivery view."},
    {"mask_mode",
     "Internal selection",
     Kind::Choice,
     0,
     0,
     2,
     {"Full frame", "Ellipse", "Directional gradient"},
     "Combines with connected Mask and Protection inputs when the host exposes them."},
    {"mask_x", "Selection center X", Kind::Number, 0.5, -1, 2, {}, ""},
    {"mask_y", "Selection center Y", Kind::Number, 0.5, -1, 2, {}, ""},
    {"mask_width", "Selection width", Kind::Number, 0.6, 0.01, 3, {}, ""},
    {"mask_height", "Selection height", Kind::Number, 0.8, 0.01, 3, {}, ""},
    {"mask_feather", "Selection feather", Kind::Number, 0.25, 0.001, 1, {}, ""},
    {"mask_rotation", "Selection rotation", Kind::Number, 0, -180, 180, {}, ""},
    {"mask_invert", "Invert internal selection", Kind::Choice, 0, 0, 1, {"Off", "On"}, ""},
    {"mask_channel",
     "Connected mask channel",
     Kind::Choice,
     0,
     0,
     2,
     {"Alpha", "Luminance", "Red"},
     "For opaque grayscale RGBA masks choose Luminance or Red. Applies to Mask and Protection "
     "inputs."},
};

const Row kRenderBackend = {
    "render_backend",
    "Processing device",
    Kind::Choice,
    0,
    0,
    2,
    {"Automatic", "CPU reference", "Metal GPU"},
    "Automatic uses Metal when available and falls back to CPU on a GPU failure. Metal GPU "
    "requires acceleration and reports unsupported settings or unavailable devices. The reference "
    "model and sampling quality are unchanged."};
// Differs from kMaskGeometry in the default alone: 1 here, 0 there. SelectionGeometryDefaults
// checks the same split through defaults.
const Row kMaskGeometryVespira = {
    "mask_geometry",
    "Selection geometry",
    Kind::Choice,
    1,
    0,
    1,
    {"Legacy normalized", "Display geometry"},
    "Display geometry makes rotation angles and ellipses respect image aspect, pixel aspect and "
    "render scale. Legacy retains earlier mask layouts."};
const Row kMaskGeometry = {
    "mask_geometry",
    "Selection geometry",
    Kind::Choice,
    0,
    0,
    1,
    {"Legacy normalized", "Display geometry"},
    "Display geometry makes rotation angles and ellipses respect image aspect, pixel aspect and "
    "render scale. Legacy retains earlier mask layouts."};

// Converts without a range check, so that values such as 16 or -1 reach spec and its refusal can
// be tested.
Product productAt(int p) {
    return static_cast<Product>(p);
}

// Decides between 15 and 14 shared rows, and so where a product's own rows start.
bool hasRenderBackend(int p) {
    return p == Vitrane || p == Corvel || p == Vespira;
}

// The shared rows a product's list starts with.
std::vector<Row> sharedRowsOf(int p) {
    // Rows are appended in the order the catalog must list them. One algorithm, one encoding, one
    // mix, ten selection rows and one mask geometry make 14; the device row makes it 15.
    std::vector<Row> rows;
    if (p == Brasque) {
        rows.push_back(kAlgorithmBrasque);
    } else if (p == Lumaveil || p == Vitrane) {
        rows.push_back(kAlgorithmLumaveilVitrane);
    } else if (p == Corvel) {
        rows.push_back(kAlgorithmCorvel);
    } else if (p == Vespira) {
        rows.push_back(kAlgorithmVespira);
    } else {
        rows.push_back(kAlgorithmLater);
    }
    rows.push_back(kEncoding);
    rows.push_back(p == Vespira ? kMixVespira : kMix);
    rows.insert(rows.end(), kSelectionRows.begin(), kSelectionRows.end());
    // Goes in before the mask geometry row, which therefore sits at index 14 for these three
    // products and at 13 for the others.
    if (hasRenderBackend(p)) rows.push_back(kRenderBackend);
    rows.push_back(p == Vespira ? kMaskGeometryVespira : kMaskGeometry);
    return rows;
}

// Vespira must be tested first: it has the highest value, 15, and would otherwise fall through to
// temporalParams. The other bounds are inclusive: 0 to 2 go to opticalParams, 3 to 8 to
// finishingParams and 9 to 14 to temporalParams. That last group is wider than the temporal flag,
// since Pulsane and Threnna belong to it with the flag off.
std::vector<ParamDef> familyListOf(int p) {
    if (p == Vespira) return vespiraParams(productAt(p));
    if (p <= Vitrane) return opticalParams(productAt(p));
    if (p <= Nestrel) return finishingParams(productAt(p));
    return temporalParams(productAt(p));
}

// Passes only if spec throws std::invalid_argument with this exact text. A normal return is
// recorded as a failure, and an exception of an unrelated type leaves the function and fails the
// calling test.
void expectUnknownProduct(int p) {
    SCOPED_TRACE(p);
    try {
        spec(productAt(p));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown product");
    }
}

TEST(Catalog, EntriesNameTheirProducts) {
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        const Spec& entry = spec(productAt(p));
        EXPECT_EQ(entry.product, productAt(p));
        EXPECT_EQ(entry.slug, kProducts[p].slug);
        EXPECT_EQ(entry.label, kProducts[p].label);
        EXPECT_EQ(entry.description, kProducts[p].description);
        EXPECT_EQ(entry.temporal, kProducts[p].temporal);
    }
}

TEST(Catalog, SharedRowsComeFirstForEveryProduct) {
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        const std::vector<Row> expected = sharedRowsOf(p);
        const std::vector<ParamDef>& params = spec(productAt(p)).params;
        // Stops the test before the iterator arithmetic below, which would run past the end of a
        // shorter list.
        ASSERT_GE(params.size(), expected.size());
        testing::expectRows(
            std::vector<ParamDef>(params.begin(),
                                  params.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
    }
}

TEST(Catalog, FamilyListFollowsUnchanged) {
    // Family sizes the catalog must reach: night sky and finishing lists.
    struct Count {
        int product;
        std::size_t total;
    };
    // Totals are spelled out as shared plus own rows, for example 15 + 17 = 32 for Corvel. The
    // loop below cannot notice a row missing from a family function, since the catalog would then
    // lack it too; these literals can.
    for (Count c : {Count{Corvel, 15 + 17}, Count{Mirell, 14 + 16}, Count{Glissa, 14 + 10},
                    Count{Zonari, 14 + 26}, Count{Tessory, 14 + 10}, Count{Nestrel, 14 + 23},
                    Count{Vespira, 15 + 33}}) {
        EXPECT_EQ(spec(productAt(c.product)).params.size(), c.total) << c.product;
    }
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        const std::size_t shared = sharedRowsOf(p).size();
        const std::vector<ParamDef> family = familyListOf(p);
        const std::vector<ParamDef>& params = spec(productAt(p)).params;
        // Equality also rules out rows after the family list, and it keeps params[shared + i] in
        // range.
        ASSERT_EQ(params.size(), shared + family.size());
        for (std::size_t i = 0; i < family.size(); ++i) {
            testing::expectSameParam(params[shared + i], family[i]);
        }
    }
}

TEST(Catalog, ListStartOfTheNightSky) {
    const std::vector<std::string> start = {
        "algorithm",     "encoding",    "mix",          "view",           "mask_mode",
        "mask_x",        "mask_y",      "mask_width",   "mask_height",    "mask_feather",
        "mask_rotation", "mask_invert", "mask_channel", "render_backend", "mask_geometry"};
    const std::vector<ParamDef>& params = spec(Vespira).params;
    // Strictly greater, because the last check reads index 15, one past the listed names.
    ASSERT_GT(params.size(), start.size());
    for (std::size_t i = 0; i < start.size(); ++i) EXPECT_EQ(params[i].name, start[i]) << i;
    EXPECT_EQ(params[start.size()].name, "vespira_output");
}

TEST(Catalog, ProcessingDeviceOnlyWhereOffered) {
    for (int p = 0; p < 16; ++p) {
        bool found = false;
        // Scans the whole list and not just the shared part, so a render_backend row among a
        // product's own rows would be found too.
        for (const ParamDef& def : spec(productAt(p)).params) found |= def.name == "render_backend";
        EXPECT_EQ(found, hasRenderBackend(p)) << p;
    }
}

TEST(Catalog, ProcessingModelsOfTheOpticalProducts) {
    // The processing model is the first shared row, so front() reaches it without a search by
    // name.
    const ParamDef& brasque = spec(Brasque).params.front();
    EXPECT_EQ(brasque.options.size(), 3u);
    EXPECT_EQ(brasque.defaultValue, 2.0);
    EXPECT_EQ(brasque.maximum, 2.0);
    for (Product p : {Lumaveil, Vitrane}) {
        const ParamDef& algorithm = spec(p).params.front();
        EXPECT_EQ(algorithm.options.size(), 4u);
        EXPECT_EQ(algorithm.defaultValue, 3.0);
        EXPECT_EQ(algorithm.maximum, 3.0);
    }
}

TEST(Catalog, SelectionGeometryDefaults) {
    for (int p = 0; p < 16; ++p) {
        const Settings d = defaults(productAt(p));
        // The second argument matches neither expected value, so getting it back fails the check.
        EXPECT_EQ(d.get("mask_geometry", -1.0), p == Vespira ? 1.0 : 0.0) << p;
    }
}

TEST(Catalog, UnknownProductsAreRefused) {
    // 16 is the first value past the last product; the others include a negative number and both
    // int limits.
    for (int p : {16, -1, 17, 255, 1000, INT_MAX, INT_MIN}) expectUnknownProduct(p);
    // A refusal leaves the catalog as it was.
    EXPECT_EQ(spec(Vespira).slug, "vespira");
}

TEST(Catalog, TemporalFlagOnlyOnHistoryProducts) {
    EXPECT_TRUE(spec(Calvane).temporal);
    EXPECT_FALSE(spec(Pulsane).temporal);
    int flagged = 0;
    // The count covers the products not sampled above. In kProducts the four are Lingora, Calvane,
    // Horavel and Tramell.
    for (int p = 0; p < 16; ++p) flagged += spec(productAt(p)).temporal ? 1 : 0;
    EXPECT_EQ(flagged, 4);
}

TEST(Catalog, EntriesStayPutBetweenCalls) {
    // Compares addresses. Callers, these tests included, keep references to an entry or its
    // params, which would dangle if a later call moved or rebuilt the entry.
    for (int p = 0; p < 16; ++p) EXPECT_EQ(&spec(productAt(p)), &spec(productAt(p))) << p;
}

TEST(Catalog, DefaultsHoldExactlyTheProductsNames) {
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        const std::vector<ParamDef>& params = spec(productAt(p)).params;
        const Settings d = defaults(productAt(p));
        // Equal sizes here and a hit for each name below together rule out extra names in the
        // settings.
        ASSERT_EQ(d.values.size(), params.size());
        for (const ParamDef& def : params) {
            auto it = d.values.find(def.name);
            ASSERT_NE(it, d.values.end()) << def.name;
            EXPECT_EQ(it->second, def.defaultValue) << def.name;
        }
    }
    EXPECT_EQ(defaults(Vespira).get("vespira_seed", 0.0), 73.0);
    EXPECT_EQ(defaults(Corvel).get("algorithm", -1.0), 2.0);
    EXPECT_THROW(defaults(productAt(16)), std::invalid_argument);
}

// The finite check matters for infinity, whose floor equals itself; NaN would already fail the
// comparison.
bool whole(double v) {
    return std::isfinite(v) && std::floor(v) == v;
}

TEST(Catalog, InvariantsOverEveryProduct) {
    for (int p = 0; p < 16; ++p) {
        SCOPED_TRACE(p);
        const Spec& entry = spec(productAt(p));
        const std::size_t shared = sharedRowsOf(p).size();
        const std::string prefix = entry.slug + "_";
        std::set<std::string> names;
        for (std::size_t i = 0; i < entry.params.size(); ++i) {
            const ParamDef& def = entry.params[i];
            SCOPED_TRACE(def.name);
            // The set spans shared and own rows, so an own row that repeats a shared name is
            // caught as well.
            EXPECT_TRUE(names.insert(def.name).second) << "duplicate";
            EXPECT_FALSE(def.label.empty());
            EXPECT_TRUE(std::isfinite(def.minimum) && std::isfinite(def.maximum));
            // Together these two comparisons also reject a NaN default, because any ordering
            // against NaN is false.
            EXPECT_LE(def.minimum, def.defaultValue);
            EXPECT_LE(def.defaultValue, def.maximum);
            // rfind with start position 0 can match only at the beginning, so a result of 0 means
            // that the name starts with the prefix, such as "vespira_". Own rows need at least one
            // character after it.
            if (i < shared) {
                // Shared names carry no product prefix.
                EXPECT_NE(def.name.rfind(prefix, 0), 0u);
            } else {
                EXPECT_EQ(def.name.rfind(prefix, 0), 0u) << "missing prefix " << prefix;
                EXPECT_GT(def.name.size(), prefix.size());
            }
            // Options are numbered from 0, so seven of them need the maximum 6. The subtraction
            // works on an unsigned size and relies on the list not being empty.
            if (!def.options.empty()) {
                EXPECT_FALSE(def.isBool);
                EXPECT_EQ(def.minimum, 0.0);
                EXPECT_EQ(def.maximum, static_cast<double>(def.options.size() - 1));
                for (const std::string& option : def.options) EXPECT_FALSE(option.empty());
            }
            if (def.isBool) {
                EXPECT_EQ(def.minimum, 0.0);
                EXPECT_EQ(def.maximum, 1.0);
            }
            // Choices and switches take discrete values, so default and bounds must be whole.
            // Plain numbers are exempt, such as mask_feather with its default 0.25.
            if (!def.options.empty() || def.isBool) {
                EXPECT_TRUE(whole(def.defaultValue));
                EXPECT_TRUE(whole(def.minimum));
                EXPECT_TRUE(whole(def.maximum));
            }
        }
    }
}

TEST(Choice, BuildsAChoiceRow) {
    // No range is passed in: choice derives 0 to 2 from the three options, while the default index
    // 1 comes from the caller.
    const ParamDef def = choice("pick", "Pick one", {"A", "B", "C"}, 1, "Some hint");
    testing::expectRow(
        def, Row{"pick", "Pick one", Kind::Choice, 1, 0, 2, {"A", "B", "C"}, "Some hint"});
}

TEST(Choice, LeavesTheDefaultIndexToTheCaller) {
    // Index 5 is past the two options and comes back unclamped, while the maximum is still 2 - 1 =
    // 1. For catalog entries, InvariantsOverEveryProduct checks that the default is in range.
    const ParamDef def = choice("pick", "Pick", {"A", "B"}, 5, "");
    EXPECT_EQ(def.defaultValue, 5.0);
    EXPECT_EQ(def.maximum, 1.0);
}

TEST(Choice, RefusesAnEmptyOptionList) {
    // The handler also catches classes derived from std::logic_error, such as the
    // std::invalid_argument that spec throws for an unknown product. The typeid comparison
    // therefore demands the base class itself.
    try {
        choice("pick", "Pick", {}, 0, "");
        ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& e) {
        // A programming error, not a bad value from a host.
        EXPECT_TRUE(typeid(e) == typeid(std::logic_error)) << typeid(e).name();
    }
}

}  // namespace
}  // namespace orvanta
