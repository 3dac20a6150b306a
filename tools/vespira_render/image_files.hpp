#pragma once

// Reading and writing OpenEXR and PNG files, with Debian's OpenEXR library
// and libpng. Files store their top row first; pictures hold the bottom row
// first, so every read and write flips the rows.

#include <optional>
#include <stdexcept>
#include <string>

#include "tools/vespira_render/pictures.hpp"

namespace vespira_render {

enum class FileType { exr, png };

// By the name's extension, in any letter case; nothing for other names.
std::optional<FileType> fileTypeOf(const std::string& path);

// A file that cannot be read or written; the message names the file.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An EXR with R, G and B channels (any sample type; A optional, read as
// premultiplied) or any PNG (8 or 16 bits, grey or colour, palette, with or
// without alpha, read as straight alpha). Values as stored: EXR floats as
// they are, PNG samples divided by 255 or 65535. Without alpha the picture is
// RGB and opaque.
Picture readPicture(const std::string& path);

// 32-bit float R, G, B (and A) channels, ZIP compressed; the picture's
// colour is written as it stands (premultiplied for an EXR reader). With
// `rec709` the header carries the Rec.709 primaries and D65 white.
void writeExr(const std::string& path, const Picture& picture, bool rec709);

// 16 bits per sample, RGB or RGBA as the picture; values clamped to [0, 1]
// (NaN as 0) and rounded to the nearest of 65536 levels. With `srgb` the
// file declares the sRGB colour space.
void writePng(const std::string& path, const Picture& picture, bool srgb);

}  // namespace vespira_render
