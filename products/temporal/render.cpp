#include <stdexcept>

#include "orvanta/families.hpp"

namespace orvanta {

// The temporal renderers are not built yet. The family's own order holds:
// poll cancel, then refuse outsiders, then say the renderer is missing.
Image temporalRender(Product product, const Request& request, const Settings& settings) {
    poll(request.cancel);
    (void)settings.integer("algorithm", 0);
    if (product < Lingora || product > Tramell)
        throw std::invalid_argument("Not a temporal/repair orvanta product");
    throw std::logic_error("Temporal renderers are not built");
}

}  // namespace orvanta
