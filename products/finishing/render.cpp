#include <stdexcept>

#include "orvanta/families.hpp"

namespace orvanta {

// The finishing renderers are not built yet: refuse outsiders as the family
// does, and say plainly that the family's own products cannot render.
Image finishingRender(Product product, const Request&, const Settings&) {
    if (product < Corvel || product > Nestrel) throw std::invalid_argument("Not a finishing product");
    throw std::logic_error("Finishing renderers are not built");
}

}  // namespace orvanta
