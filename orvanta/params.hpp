#pragma once

#include <string>
#include <vector>

namespace orvanta {

// Catalog indices. The numbering is the catalog's and never changes.
enum Product : int {
    Brasque = 0,
    Lumaveil = 1,
    Vitrane = 2,
    Corvel = 3,
    Mirell = 4,
    Glissa = 5,
    Zonari = 6,
    Tessory = 7,
    Nestrel = 8,
    Lingora = 9,
    Pulsane = 10,
    Threnna = 11,
    Calvane = 12,
    Horavel = 13,
    Tramell = 14,
    Vespira = 15,
};

// One parameter. A choice when `options` is non-empty (value = option
// index), a boolean when `isBool`, a number otherwise; values travel as doubles.
struct ParamDef {
    std::string name;
    std::string label;
    std::string hint;
    double defaultValue = 0.0;
    double minimum = 0.0;
    double maximum = 0.0;
    std::vector<std::string> options;
    bool isBool = false;
};

// Builds a plain number parameter.
ParamDef number(std::string name, std::string label, double defaultValue, double minimum,
                double maximum, std::string hint = std::string());

// Builds a boolean toggle: value 0 or 1.
ParamDef toggle(std::string name, std::string label, double defaultValue, std::string hint);

// Builds a choice parameter: minimum 0, maximum the last option index.
// An empty option list is a programming error (std::logic_error).
ParamDef choice(std::string name, std::string label, std::vector<std::string> options,
                int defaultIndex, std::string hint);

}  // namespace orvanta
