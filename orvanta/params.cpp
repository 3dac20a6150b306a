/*
 * Builds the parameter descriptions that the catalog and the product families put in their lists.
 * Defaults are not compared with their ranges here; a default outside its range is refused when
 * render resolves the settings.
 */
#include "orvanta/params.hpp"

#include <stdexcept>
#include <utility>

namespace orvanta {

ParamDef choice(std::string name, std::string label, std::vector<std::string> options,
                int defaultIndex, std::string hint) {
    // With no options the last index would wrap to a huge unsigned maximum.
    if (options.empty()) throw std::logic_error("Choice parameter without options: " + name);
    ParamDef def;
    def.name = std::move(name);
    def.label = std::move(label);
    def.hint = std::move(hint);
    def.defaultValue = static_cast<double>(defaultIndex);
    def.minimum = 0.0;
    // Must be read before `options` is moved from below; three options give a maximum of 2.
    def.maximum = static_cast<double>(options.size() - 1);
    def.options = std::move(options);
    def.isBool = false;
    return def;
}

ParamDef number(std::string name, std::string label, double defaultValue, double minimum,
                double maximum, std::string hint) {
    ParamDef def;
    def.name = std::move(name);
    def.label = std::move(label);
    def.hint = std::move(hint);
    def.defaultValue = defaultValue;
    def.minimum = minimum;
    def.maximum = maximum;
    return def;
}

ParamDef toggle(std::string name, std::string label, double defaultValue, std::string hint) {
    ParamDef def = number(std::move(name), std::move(label), defaultValue, 0.0, 1.0, std::move(hint));
    // Besides the 0 to 1 range, this flag makes render refuse fractions such as 0.5.
    def.isBool = true;
    return def;
}

}  // namespace orvanta
