#pragma once

// Small builders the pipeline's tests share.

#include <string>
#include <utility>
#include <vector>

#include "orvanta/types.hpp"

namespace orvanta::testing {

// A request over `source` with every other field at its default.
inline Request requestOf(const Image& source) {
    Request r;
    r.source = &source;
    return r;
}

// Settings holding exactly `values`; the catalog fills in the rest.
inline Settings settingsOf(std::vector<std::pair<std::string, double>> values) {
    Settings s;
    for (auto& v : values) s.values[v.first] = v.second;
    return s;
}

}  // namespace orvanta::testing
