#pragma once

// Settings of the finishing products after Corvel, for their tests.

#include <map>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/types.hpp"

namespace orvanta::testing {

// The product's resolved defaults with `algorithm` and the given overrides.
inline Settings laterSettings(Product product, int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(product);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

}  // namespace orvanta::testing
