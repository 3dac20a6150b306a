#include <stdexcept>

#include "orvanta/families.hpp"

namespace orvanta {

// Placeholder until the sky render driver lands.
Image vespiraRender(Product product, const Request&, const Settings&) {
    if (product != Vespira) throw std::invalid_argument("Not Vespira");
    throw std::logic_error("Night-sky renderer is not built");
}

}  // namespace orvanta
