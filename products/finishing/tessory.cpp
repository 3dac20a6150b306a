#include <stdexcept>
#include <string>

#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

// Not built yet: refuse plainly, naming the product and the model.
Image tessoryRender(const Request&, const Settings& settings) {
    throw std::logic_error(std::string("Tessory ") + modelName(laterModel(settings)) + " is not built yet");
}

}  // namespace orvanta::finishing
