#include <stdexcept>

#include "orvanta/families.hpp"
#include "products/temporal/calvane.hpp"
#include "products/temporal/frames.hpp"
#include "products/temporal/gate.hpp"
#include "products/temporal/horavel.hpp"
#include "products/temporal/lingora.hpp"
#include "products/temporal/pulsane.hpp"
#include "products/temporal/threnna.hpp"
#include "products/temporal/tramell.hpp"

namespace orvanta {

// The family's order: poll cancel, read the model, refuse outsiders, then
// one branch per product and model. Each branch starts from the source and
// returns a new image of its size.
Image temporalRender(Product product, const Request& request, const Settings& settings) {
    poll(request.cancel);
    const temporal::Model model = temporal::model(settings);
    if (product < Lingora || product > Tramell) throw std::invalid_argument("Not a temporal/repair orvanta product");
    // Checked once here so that no branch reads past a short pixel vector.
    temporal::requirePixels(*request.source);
    const bool refined = model == temporal::Model::Refined02;

    switch (product) {
    case Lingora:
        return refined ? temporal::lingoraRefined(request, settings) : temporal::lingoraClassic(request, settings);

    case Pulsane:
        return refined ? temporal::pulsaneRefined(request, settings) : temporal::pulsane(request, settings);

    case Threnna:
        return refined ? temporal::thrennaRefined(request, settings) : temporal::threnna(request, settings, nullptr);

    case Calvane:
        return refined ? temporal::calvaneRefined(request, settings) : temporal::calvaneClassic(request, settings);

    case Horavel:
        return refined ? temporal::horavelRefined(request, settings) : temporal::horavelClassic(request, settings);

    case Tramell:
        return refined ? temporal::tramellRefined(request, settings) : temporal::tramellClassic(request, settings);

    default:
        break;
    }
    throw std::invalid_argument("Not a temporal/repair orvanta product");
}

}  // namespace orvanta
