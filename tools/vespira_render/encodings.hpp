#pragma once

// What the command knows of the plug-in's input encodings beyond their
// labels: the file type each one suits and the primaries an EXR header
// declares for it.

#include <optional>
#include <string>

#include "tools/vespira_render/image_files.hpp"

namespace vespira_render {

// The encoding each file type holds when none is set by hand.
const char* naturalEncoding(FileType type);

// The primaries and white point of the encoding an option label names
// (Rec.709, DaVinci Wide Gamut, ACES AP1 or Rec.2020); nothing for a label
// this command does not know.
std::optional<Primaries> primariesOf(const std::string& encodingLabel);

}  // namespace vespira_render
