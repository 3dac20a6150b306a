#include <stdexcept>
#include <string>

#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

// Not built yet: refuse plainly, naming the product and the model.
Image nestrelRender(const Request&, const Settings& settings) {
    throw std::logic_error(std::string("Nestrel ") + modelName(laterModel(settings)) + " is not built yet");
}

}  // namespace orvanta::finishing
