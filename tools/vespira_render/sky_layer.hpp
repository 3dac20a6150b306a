#pragma once

// The sky layer is emissive light: its premultiplied colour is the light
// itself, with an alpha that only says how much it covers. A file with
// straight alpha cannot hold that, so the command warns when one is asked
// for.

#include <map>
#include <string>
#include <vector>

#include "tools/vespira_render/parameters.hpp"

namespace vespira_render {

// The `vespira_output` option that renders the layer.
inline constexpr const char* kSkyLayerOption = "Sky layer (RGBA)";

// What the command prints after "warning: " when the sky layer goes to a PNG.
inline constexpr const char* kSkyLayerInPng =
    "a PNG holds straight alpha, which cannot carry the sky layer's emissive light: colour above its alpha "
    "clamps and light where alpha is 0 is lost; an EXR keeps it (premultiplied)";

// Whether the values as resolved (a parameter not among them keeps its
// default) render the sky layer and any of the outputs is a PNG.
bool skyLayerInPng(const std::vector<ParamInfo>& params, const std::map<std::string, double>& values,
                   const std::vector<std::string>& outputs);

}  // namespace vespira_render
