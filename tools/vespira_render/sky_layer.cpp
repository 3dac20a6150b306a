/*
 * Compares the chosen option by its label, not its index, so reordering the options leaves the
 * answer right.
 */
#include "tools/vespira_render/sky_layer.hpp"

#include <cmath>

#include "tools/vespira_render/image_files.hpp"

namespace vespira_render {

namespace {

// The option label the choice has, or nothing for a value outside its options.
std::string chosenLabel(const ParamInfo& p, double value) {
    const long long index = std::llround(value);
    // With 3 options, 2.4 rounds to 2 and is accepted; 2.5 rounds to 3 and gives the empty label,
    // which cannot equal kSkyLayerOption.
    if (index < 0 || static_cast<std::size_t>(index) >= p.options.size()) return "";
    return p.options[static_cast<std::size_t>(index)];
}

}  // namespace

bool skyLayerInPng(const std::vector<ParamInfo>& params, const std::map<std::string, double>& values,
                   const std::vector<std::string>& outputs) {
    bool png = false;
    for (const std::string& output : outputs) png = png || fileTypeOf(output) == FileType::png;
    // An empty output list also ends here.
    if (!png) return false;
    for (const ParamInfo& p : params) {
        if (p.name != "vespira_output" || p.kind != ParamKind::choice) continue;
        const auto set = values.find(p.name);
        // The first match settles the answer.
        return chosenLabel(p, set != values.end() ? set->second : p.defaultValue) == kSkyLayerOption;
    }
    return false;
}

}  // namespace vespira_render
