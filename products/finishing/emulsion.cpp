#include <stdexcept>
#include <string>

#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

// Not built yet: refuse plainly, naming the product and the model.
Image corvelReference03(const Request&, const Settings&) {
    throw std::logic_error(std::string("Corvel ") + modelName(Model::Reference03) + " is not built yet");
}

}  // namespace orvanta::finishing
