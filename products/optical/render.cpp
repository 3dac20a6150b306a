#include <stdexcept>

#include "orvanta/families.hpp"

namespace orvanta {

// The optical renderers are not built yet: refuse outsiders as the family
// does, and say plainly that the family's own products cannot render.
Image opticalRender(Product product, const Request&, const Settings&) {
    if (product < Brasque || product > Vitrane)
        throw std::invalid_argument("Product is not in the optical orvanta group");
    throw std::logic_error("Optical renderers are not built");
}

}  // namespace orvanta
