#pragma once

// The render action for one instance: returns normally when the render is
// done (or has nothing to do) and throws for every refusal; `entry` turns
// the exception into the reply.

#include "ofx/api/ofx_api.h"
#include "ofx/instance.hpp"

namespace orvanta::ofx {

void doRender(Instance& instance, OfxPropertySetHandle inArgs);

}  // namespace orvanta::ofx
