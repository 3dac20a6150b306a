#pragma once

#include <string>
#include <vector>

#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta {

// One catalog entry.
struct Spec {
    Product product = Brasque;
    std::string slug;
    std::string label;
    std::string description;
    std::vector<ParamDef> params;
    bool temporal = false;
};

// The catalog entry of a product; the whole catalog is built once, on first
// use, from any thread. Outside 0..15: std::invalid_argument "Unknown product".
const Spec& spec(Product product);

// Every parameter name of the product mapped to its default.
Settings defaults(Product product);

}  // namespace orvanta
