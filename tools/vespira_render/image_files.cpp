/*
 * Picks the EXR or PNG code by the ending of a file's name, and works out the windows that place a
 * picture. readHeader and readImage take the same path: the type from the name, a check of the
 * file on disk, then the format's own function. setWriterThreads keeps the count that
 * writerThreads hands out and passes it to OpenEXR as well.
 */
#include "tools/vespira_render/image_files.hpp"

#include <ImfThreading.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "tools/vespira_render/formats.hpp"

namespace vespira_render {

namespace {

// `suffix` must be in lower case, since only `text` is lowered. The cast keeps tolower defined for
// bytes above 127, which a plain char may hold as negative numbers.
bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    return true;
}

int threadCount = 1;

// What the format readers would misname: "not a PNG file" for a folder or
// an empty file.
void checkReadable(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) throw FileError(path + ": " + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw FileError(path + ": it is a folder");
    if (S_ISREG(info.st_mode) && info.st_size == 0) throw FileError(path + ": the file is empty");
}

// Converting a double outside the range of int is undefined, so it is clamped first.
int clampToInt(double v) {
    return static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, v)));
}

}  // namespace

namespace formats {
int writerThreads() { return threadCount; }
}  // namespace formats

std::optional<FileType> fileTypeOf(const std::string& path) {
    if (endsWith(path, ".exr")) return FileType::exr;
    if (endsWith(path, ".png")) return FileType::png;
    return std::nullopt;
}

Windows originWindows(long long width, long long height) {
    const Box box{0, 0, static_cast<int>(width - 1), static_cast<int>(height - 1)};
    return Windows{box, box};
}

Windows scaledWindows(const Windows& windows, double scale, int width, int height) {
    // As a proxy frame covers its full-size pixels: corners rounded outwards
    // (exact at scale 1).
    auto scaledBox = [&](const Box& b) {
        // At scale 0.5, columns 0 to 1919 become 0 to 959: 1920 * 0.5 is 960, less 1 for the
        // inclusive corner. The 1e-7 keeps a rounding error just past a whole number from adding a
        // pixel.
        return Box{clampToInt(std::floor(b.x1 * scale + 1e-7)), clampToInt(std::floor(b.y1 * scale + 1e-7)),
                   clampToInt(std::ceil((b.x2 + 1.0) * scale - 1e-7) - 1.0),
                   clampToInt(std::ceil((b.y2 + 1.0) * scale - 1e-7) - 1.0)};
    };
    Windows out{scaledBox(windows.data), scaledBox(windows.display)};
    // The rounded size may differ from the picture's, so the far corner is set again from the real
    // one.
    out.data.x2 = out.data.x1 + width - 1;
    out.data.y2 = out.data.y1 + height - 1;
    return out;
}

ImageHeader readHeader(const std::string& path) {
    const std::optional<FileType> type = fileTypeOf(path);
    if (!type) throw FileError(path + ": unsupported file type (the name must end in .exr or .png)");
    checkReadable(path);
    return *type == FileType::exr ? formats::exrHeader(path) : formats::pngHeader(path);
}

ImageFile readImage(const std::string& path) {
    const std::optional<FileType> type = fileTypeOf(path);
    if (!type) throw FileError(path + ": unsupported file type (the name must end in .exr or .png)");
    checkReadable(path);
    return *type == FileType::exr ? formats::readExr(path) : formats::readPng(path);
}

void setWriterThreads(int threads) {
    // hardware_concurrency may return 0 when the count is unknown; the max keeps it at 1 or more.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threadCount = threads;
    // OpenEXR compresses blocks of scan lines on its own worker threads.
    Imf::setGlobalThreadCount(threads);
}

}  // namespace vespira_render
