#include "ofx/render_action.hpp"

#include <stdexcept>

namespace orvanta::ofx {

void doRender(Instance&, OfxPropertySetHandle) {
    throw std::logic_error("Render action is not built");
}

}  // namespace orvanta::ofx
