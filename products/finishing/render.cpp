/*
 * Routes a render request to the renderer of one finishing product, choosing among three Corvel
 * renderers by the algorithm setting and handing Mirell, Glissa and Zonari the model found by
 * laterModel.
 */
#include <stdexcept>

#include "orvanta/families.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta {

Image finishingRender(Product product, const Request& request, const Settings& settings) {
    // Before anything else is read: products below 3 wrap round to large
    // unsigned values.
    if (static_cast<unsigned>(product) - 3u >= 6u) throw std::invalid_argument("Not a finishing product");
    using namespace finishing;
    switch (product) {
    case Corvel:
        // Without an algorithm setting the fallback 2 selects the reference renderer. Below, 0
        // selects the first model and every other value, such as 1 or 5, the refined one.
        if (rounded(settings, "algorithm", 2) == 2) return corvelReference03(request, settings);
        return rounded(settings, "algorithm", 1) == 0 ? corvelOrvanta01(request, settings)
                                                      : corvelRefined02(request, settings);
    case Mirell:
        return mirellRender(request, settings, laterModel(settings));
    case Glissa:
        return glissaRender(request, settings, laterModel(settings));
    case Zonari:
        return zonariRender(request, settings, laterModel(settings));
    case Tessory:
        return tessoryRender(request, settings);
    case Nestrel:
        return nestrelRender(request, settings);
    default:
        break;
    }
    throw std::invalid_argument("Not a finishing product");
}

}  // namespace orvanta
