/*
 * Picks one of nine optical models from the product and its rounded algorithm setting, then hands
 * the request to that model's renderer. opticalModel makes the choice and opticalRender dispatches
 * on the result, so a new model needs a case in both. Nothing is kept between calls, and the
 * settings are passed on unchanged.
 */
#include <stdexcept>

#include "orvanta/families.hpp"
#include "products/optical/glass.hpp"
#include "products/optical/lumaveil.hpp"
#include "products/optical/optical.hpp"

namespace orvanta {

namespace optical {

Model opticalModel(Product product, const Settings& settings) {
    // The fallbacks of `algorithm` are the renderers' own, not the catalog
    // defaults: 1 for Brasque, 2 for the others.
    switch (product) {
    case Brasque: {
        // Rounding comes before the comparisons, so a setting of 0.2 selects the same model as 0.
        const int m = rounded<int>(setting(settings, "algorithm", 1.0));
        if (m == 0) return Model::BrasqueOrvanta;
        // A negative value falls through to the refined model, because the test is for 2 and
        // above.
        return m >= 2 ? Model::BrasqueProduction : Model::BrasqueRefined;
    }
    case Lumaveil: {
        const int m = rounded<int>(setting(settings, "algorithm", 2.0));
        if (m == 0) return Model::LumaveilRidge;
        if (m == 1) return Model::LumaveilRefined;
        // Takes every value but 0 and 1, negative ones included.
        return Model::LumaveilReference;
    }
    case Vitrane: {
        const int m = rounded<int>(setting(settings, "algorithm", 2.0));
        if (m == 0) return Model::VitranePrism;
        // vitraneRefined makes the same redirect itself; the two tests have to agree.
        if (m == 1) {
            // "Kaleidoscope" belongs to the first model in every version.
            return glassGeometry(settings) == kKaleidoscope ? Model::VitranePrism : Model::VitraneRefined;
        }
        return Model::VitraneReference;
    }
    default:
        break;
    }
    throw std::invalid_argument("Product is not in the optical orvanta group");
}

}  // namespace optical

Image opticalRender(Product product, const Request& request, const Settings& settings) {
    using optical::Model;
    switch (optical::opticalModel(product, settings)) {
    case Model::BrasqueOrvanta:
        return optical::brasqueOrvanta(request, settings);
    case Model::BrasqueRefined:
        return optical::brasqueFirelight(request, settings, false);
    case Model::BrasqueProduction:
        return optical::brasqueFirelight(request, settings, true);
    case Model::LumaveilRidge:
        return optical::lumaveilRidge(request, settings);
    case Model::LumaveilRefined:
        return optical::lumaveilRefined(request, settings);
    case Model::LumaveilReference:
        return optical::lumaveilReference(request, settings);
    case Model::VitranePrism:
        return optical::vitrane(request, settings);
    case Model::VitraneRefined:
        return optical::vitraneRefined(request, settings);
    case Model::VitraneReference:
        return optical::vitraneReference(request, settings);
    }
    // Reached only by a Model value without a case above.
    throw std::logic_error("Unknown optical model");
}

}  // namespace orvanta
