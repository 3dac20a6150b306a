#pragma once

// Parameter rows of the finishing family (products 3 to 8). The complete
// list, finishingParams, is declared in orvanta/families.hpp.

#include <vector>

#include "orvanta/params.hpp"

namespace orvanta {

// The rows of the first processing model, "Orvanta 0.1", before the later
// models widened and extended them. Outside 3..8: std::invalid_argument
// "Not a finishing product".
std::vector<ParamDef> baseFinishingParams(Product product);

}  // namespace orvanta
