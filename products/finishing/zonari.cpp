#include <stdexcept>
#include <string>

#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

// Not built yet: refuse plainly, naming the product and the model.
Image zonariRender(const Request&, const Settings&, Model model) {
    throw std::logic_error(std::string("Zonari ") + modelName(model) + " is not built yet");
}

}  // namespace orvanta::finishing
