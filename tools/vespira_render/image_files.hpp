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

// A file that cannot be read or written; the message names the file and
// says what was wrong with it.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A rectangle of pixels as OpenEXR counts them: corners inclusive, y down.
struct Box {
    int x1 = 0;
    int y1 = 0;
    int x2 = -1;
    int y2 = -1;
    long long width() const { return static_cast<long long>(x2) - x1 + 1; }
    long long height() const { return static_cast<long long>(y2) - y1 + 1; }
};

// Where a picture sits: an EXR's data window (the pixels it holds) and its
// display window (the frame they belong to). PNG files and black frames
// sit at the origin with both windows their own size.
struct Windows {
    Box data;
    Box display;
};

Windows originWindows(long long width, long long height);

// The windows of a proxy: each corner at `scale` times its place, the data
// window `width` x `height` (the proxy's own size).
Windows scaledWindows(const Windows& windows, double scale, int width, int height);

// What a file's header says, without reading its pixels.
struct ImageHeader {
    FileType type = FileType::exr;
    Windows windows;
    long long width() const { return windows.data.width(); }
    long long height() const { return windows.data.height(); }
};

// Opens the file and reads its header (an EXR's table of block offsets
// too, so a file cut short before its pixel data is refused here); damage
// within the pixel data is found only by readImage. Throws FileError.
ImageHeader readHeader(const std::string& path);

struct ImageFile {
    Picture picture;
    Windows windows;
};

// An EXR with R, G and B channels (any sample type; A optional, read as
// premultiplied) or any PNG (8 or 16 bits, grey or colour, palette, with or
// without alpha, read as straight alpha). Values as stored: EXR floats as
// they are, PNG samples divided by 255 or 65535. Without alpha the picture is
// RGB and opaque. Throws FileError.
ImageFile readImage(const std::string& path);

// The chromaticities of a colour space: red, green, blue and white, CIE x, y.
struct Primaries {
    float red[2];
    float green[2];
    float blue[2];
    float white[2];
};

// The threads that compress files: OpenEXR's workers and the PNG writer's.
// 0 or less: one per processor.
void setWriterThreads(int threads);

// 32-bit float R, G, B and A channels, ZIP compressed; the picture's colour
// is written as it stands (premultiplied for an EXR reader), an RGB picture
// with alpha 1. The header carries `primaries` when given, and the windows.
void writeExr(const std::string& path, const Picture& picture, const std::optional<Primaries>& primaries,
              const Windows& windows);

// 16 bits per sample, RGBA (an RGB picture with alpha 1); values clamped to
// [0, 1] (NaN as 0) and rounded to the nearest of 65536 levels. With `srgb`
// the file declares the sRGB colour space.
void writePng(const std::string& path, const Picture& picture, bool srgb);

}  // namespace vespira_render
