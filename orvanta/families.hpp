#pragma once

// The only door from the engine core to the product families: their
// parameter lists and renderers. Each family is its own library; the core
// never includes a family's internals.

#include <vector>

#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta {

// Night sky (products/sky): product 15 only, else std::invalid_argument "Not Vespira".
std::vector<ParamDef> vespiraParams(Product product);
Image vespiraRender(Product product, const Request& request, const Settings& settings);

// Finishing (products/finishing): products 3..8, else "Not a finishing product".
std::vector<ParamDef> finishingParams(Product product);
Image finishingRender(Product product, const Request& request, const Settings& settings);

// Optical (products/optical): products 0..2, else
// "Product is not in the optical orvanta group".
std::vector<ParamDef> opticalParams(Product product);
Image opticalRender(Product product, const Request& request, const Settings& settings);

// Temporal (products/temporal): products 9..14; temporalParams gives an
// empty list for any other product, temporalRender refuses it with
// "Not a temporal/repair orvanta product".
std::vector<ParamDef> temporalParams(Product product);
Image temporalRender(Product product, const Request& request, const Settings& settings);

// Host frame times of the history frames a render at t needs (never t itself).
std::vector<double> frameTimes(Product product, const Settings& settings, double t);

}  // namespace orvanta
