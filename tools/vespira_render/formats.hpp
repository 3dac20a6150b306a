#pragma once

// What image_files.cpp shares with the two formats' own files.

#include <optional>
#include <string>

#include "tools/vespira_render/image_files.hpp"

namespace vespira_render::formats {

// Set by setWriterThreads; at least 1.
int writerThreads();

ImageHeader exrHeader(const std::string& path);
ImageFile readExr(const std::string& path);

ImageHeader pngHeader(const std::string& path);
ImageFile readPng(const std::string& path);

// The most pixels the command reads from one file (1 GB of RGBA floats),
// checked before any pixel memory is taken.
inline constexpr long long kMostFilePixels = 1ll << 26;

}  // namespace vespira_render::formats
