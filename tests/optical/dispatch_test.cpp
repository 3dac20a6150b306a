/*
 * Checks how the optical group turns a product and its settings into a model, and that a render
 * really runs that model. One table of product, algorithm, geometry and expected model feeds two
 * tests: the first asks the model lookup directly, the second renders through the public entry and
 * compares the pixels with a direct call to the expected model. Further tests make sure that the
 * three Brasque models give different pictures and fix the order of the refusals: product first,
 * then source image. The table is shared read-only, and each row gets fresh settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "optical_fixture.hpp"
#include "orvanta/families.hpp"
#include "products/optical/glass.hpp"
#include "products/optical/lumaveil.hpp"
#include "products/optical/optical.hpp"

namespace orvanta {
namespace {

using optical::Model;
using testing::attempt;
using testing::Kind;

// Stored in the map like a number, so it tests how a present NaN is handled, which differs from a
// missing key: for Brasque, NaN picks the first model while a missing algorithm picks Refined.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Compared with != in settingsOf, so the marker has to be an ordinary number: NaN differs from
// itself and would never be recognised as absent. No row may use this value as a real setting.
constexpr double kAbsent = -12345.0;  // marks a setting left out of the map

// One expected choice. The settings are doubles, not integers, because the rounding is under test:
// for Brasque 0.49 still means 0, 0.5 already means 1, and -0.5 goes to -1 and so to Refined.
struct Row {
    Product product;
    double algorithm;  // kAbsent: not in the map
    double geometry;   // kAbsent: not in the map
    Model model;
};

// Built once on the first call and handed out by reference, so both table tests walk the same
// rows. A row added here is checked by the lookup test and by the render test.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // Brasque: 0 is the first model, 2 and above production, anything else Refined.
        {Brasque, kAbsent, kAbsent, Model::BrasqueRefined},
        {Brasque, 0, kAbsent, Model::BrasqueOrvanta},
        {Brasque, 1, kAbsent, Model::BrasqueRefined},
        {Brasque, 2, kAbsent, Model::BrasqueProduction},
        {Brasque, 7, kAbsent, Model::BrasqueProduction},
        {Brasque, -1, kAbsent, Model::BrasqueRefined},
        {Brasque, 0.49, kAbsent, Model::BrasqueOrvanta},
        {Brasque, 0.5, kAbsent, Model::BrasqueRefined},
        {Brasque, 1.5, kAbsent, Model::BrasqueProduction},
        {Brasque, -0.5, kAbsent, Model::BrasqueRefined},
        {Brasque, kNaN, kAbsent, Model::BrasqueOrvanta},
        {Brasque, 1e300, kAbsent, Model::BrasqueProduction},
        {Brasque, -1e300, kAbsent, Model::BrasqueRefined},
        // Lumaveil: fallback 2; everything but 0 and 1 is the reference model.
        {Lumaveil, kAbsent, kAbsent, Model::LumaveilReference},
        {Lumaveil, 0, kAbsent, Model::LumaveilRidge},
        {Lumaveil, 1, kAbsent, Model::LumaveilRefined},
        {Lumaveil, 2, kAbsent, Model::LumaveilReference},
        {Lumaveil, 3, kAbsent, Model::LumaveilReference},
        {Lumaveil, 7, kAbsent, Model::LumaveilReference},
        {Lumaveil, -1, kAbsent, Model::LumaveilReference},
        {Lumaveil, 1.4, kAbsent, Model::LumaveilRefined},
        // Vitrane: fallback 2; "Refined 0.2" hands Kaleidoscope to the first model.
        {Vitrane, kAbsent, kAbsent, Model::VitraneReference},
        {Vitrane, 0, kAbsent, Model::VitranePrism},
        {Vitrane, 0, 3, Model::VitranePrism},
        {Vitrane, 1, kAbsent, Model::VitraneRefined},
        {Vitrane, 1, 0, Model::VitraneRefined},
        {Vitrane, 1, 2, Model::VitraneRefined},
        {Vitrane, 1, 3, Model::VitranePrism},
        {Vitrane, 1, 2.5, Model::VitranePrism},
        {Vitrane, 2, 3, Model::VitraneReference},
        {Vitrane, 3, kAbsent, Model::VitraneReference},
        {Vitrane, 7, kAbsent, Model::VitraneReference},
        {Vitrane, -1, kAbsent, Model::VitraneReference},
        // Geometries outside the table are the Kaleidoscope in every model.
        {Vitrane, 1, 4, Model::VitranePrism},
        {Vitrane, 1, -1, Model::VitranePrism},
        {Vitrane, 1, 1e300, Model::VitranePrism},
        {Vitrane, 1, kNaN, Model::VitraneRefined},
        {Vitrane, 2, 4, Model::VitraneReference},
        {Vitrane, 3, 3, Model::VitraneReference},
        {Vitrane, 3, -1, Model::VitraneReference},
        {Vitrane, 3, 0, Model::VitraneReference},
    };
    return table;
}

// Starts from the fixture's settings for the product and changes just the keys that decide the
// model. The row {Vitrane, 1, 3}, for example, yields algorithm 1 and geometry 3, with the other
// settings as the fixture gave them.
Settings settingsOf(const Row& row) {
    Settings s = testing::opticalSettings(row.product);
    // Erased first, so that a kAbsent row really lacks the key and reaches the fallback instead of
    // a value supplied by the fixture.
    s.values.erase("algorithm");
    if (row.algorithm != kAbsent) s.values["algorithm"] = row.algorithm;
    // The geometry matters to the choice for Vitrane alone; rows of the other products carry
    // kAbsent there, and their settings are left without this step.
    if (row.product == Vitrane) {
        s.values.erase("vitrane_geometry");
        if (row.geometry != kAbsent) s.values["vitrane_geometry"] = row.geometry;
    }
    return s;
}

TEST(OpticalDispatch, ModelOfEveryProductAndAlgorithm) {
    for (const Row& row : rows()) {
        // An absent setting shows up in the trace as -12345.000000.
        SCOPED_TRACE("product " + std::to_string(row.product) + " algorithm " + std::to_string(row.algorithm) +
                     " geometry " + std::to_string(row.geometry));
        EXPECT_EQ(optical::opticalModel(row.product, settingsOf(row)), row.model);
    }
}

// Compares whole pictures, since the right answer from opticalModel does not prove that the render
// acts on it. Both sides get the same request and the same settings, so a difference in pixels
// points to a different model or changed arguments.
TEST(OpticalDispatch, RenderRunsTheChosenModel) {
    const Image source = testing::mixedSource(19, 11);
    const Request request = testing::requestFor(source);
    for (const Row& row : rows()) {
        SCOPED_TRACE("product " + std::to_string(row.product) + " algorithm " + std::to_string(row.algorithm));
        const Settings s = settingsOf(row);
        // The outcome carries a kind and a message, so a refusal is reported with its text by the
        // assertions below instead of ending the test as a stray exception.
        const testing::Outcome o = attempt([&] { return opticalRender(row.product, request, s); });
        // There is no default branch: a model newly used in the table needs its own case here, or
        // its rows are rendered without being compared.
        switch (row.model) {
        // Also reached from algorithm 1 with geometry 3, where the first model must receive the
        // settings unchanged, algorithm 1 included.
        case Model::VitranePrism:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::vitrane(request, s)));
            break;
        case Model::VitraneRefined:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::vitraneRefined(request, s)));
            break;
        case Model::VitraneReference:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::vitraneReference(request, s)));
            break;
        case Model::BrasqueOrvanta:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::brasqueOrvanta(request, s)));
            break;
        // Refined and production share one function; the last argument alone tells them apart,
        // false here and true for production.
        case Model::BrasqueRefined:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::brasqueFirelight(request, s, false)));
            break;
        case Model::BrasqueProduction:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::brasqueFirelight(request, s, true)));
            break;
        case Model::LumaveilRidge:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::lumaveilRidge(request, s)));
            break;
        case Model::LumaveilRefined:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::lumaveilRefined(request, s)));
            break;
        case Model::LumaveilReference:
            ASSERT_EQ(o.kind, Kind::Image) << o.message;
            EXPECT_TRUE(testing::samePixels(o.image, optical::lumaveilReference(request, s)));
            break;
        }
    }
}

// Supports the render test above: if two Brasque models drew the same picture, comparing pixels
// could not show which of them had run. All three pairs are checked.
TEST(OpticalDispatch, RefinedAndProductionDiffer) {
    const Image source = testing::mixedSource(19, 11);
    const Request request = testing::requestFor(source);
    const Image refined = opticalRender(Brasque, request, testing::opticalSettings(Brasque, {{"algorithm", 1}}));
    const Image production = opticalRender(Brasque, request, testing::opticalSettings(Brasque, {{"algorithm", 2}}));
    const Image first = opticalRender(Brasque, request, testing::opticalSettings(Brasque, {{"algorithm", 0}}));
    EXPECT_FALSE(testing::samePixels(refined, production));
    EXPECT_FALSE(testing::samePixels(refined, first));
    EXPECT_FALSE(testing::samePixels(production, first));
}

// Every call breaks two rules at once, a foreign product and a null source. Expecting the product
// message proves that the product is checked before the source.
TEST(OpticalDispatch, OtherProductsRefusedBeforeAnythingIsRead) {
    const Request empty;  // null source
    for (int p : {3, 8, 9, 14, 15, 16, -1}) {
        SCOPED_TRACE(p);
        const testing::Outcome o = attempt([&] { return opticalRender(static_cast<Product>(p), empty, Settings{}); });
        EXPECT_EQ(o.kind, Kind::Invalid);
        EXPECT_EQ(o.message, "Product is not in the optical orvanta group");
        // The lookup must refuse by itself as well, since it can be called without a render around
        // it.
        EXPECT_THROW(optical::opticalModel(static_cast<Product>(p), Settings{}), std::invalid_argument);
    }
}

// With a valid product the missing source is what gets reported, and as a logic error, not as the
// invalid input used for a foreign product.
TEST(OpticalDispatch, NullSourceIsAContractBreach) {
    const Request empty;
    // One value per Brasque model: first, refined, production.
    for (double m : {0.0, 1.0, 2.0}) {
        const testing::Outcome o =
            attempt([&] { return opticalRender(Brasque, empty, testing::opticalSettings(Brasque, {{"algorithm", m}})); });
        EXPECT_EQ(o.kind, Kind::Logic);
        EXPECT_EQ(o.message, "Optical render needs a source image");
    }
}

}  // namespace
}  // namespace orvanta
