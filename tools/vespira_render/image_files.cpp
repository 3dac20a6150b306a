#include "tools/vespira_render/image_files.hpp"

#include <png.h>

#include <ImfChannelList.h>
#include <ImfChromaticities.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vespira_render {

namespace {

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    return true;
}

std::size_t pixelCount(const Picture& p) {
    return static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
}

// ---- OpenEXR ------------------------------------------------------------------

Picture readExr(const std::string& path) {
    Imf::InputFile file(path.c_str());
    const Imf::Header& header = file.header();
    const Imath::Box2i window = header.dataWindow();
    const long long width = static_cast<long long>(window.max.x) - window.min.x + 1;
    const long long height = static_cast<long long>(window.max.y) - window.min.y + 1;
    if (width <= 0 || height <= 0) throw FileError(path + ": the image is empty");
    // Beyond this the plug-in refuses the frame anyway; stop before allocating.
    if (width * height > (1ll << 26)) throw FileError(path + ": the image is too large");
    const Imf::ChannelList& channels = header.channels();
    for (const char* name : {"R", "G", "B"})
        if (channels.findChannel(name) == nullptr)
            throw FileError(path + ": unsupported plate: no R, G and B channels");
    const bool alpha = channels.findChannel("A") != nullptr;

    Picture top;  // rows as the file stores them, top first
    top.width = static_cast<int>(width);
    top.height = static_cast<int>(height);
    top.channels = alpha ? 4 : 3;
    top.alpha = alpha ? Alpha::premultiplied : Alpha::opaque;
    top.pixels.assign(pixelCount(top) * static_cast<std::size_t>(top.channels), 0.0f);
    const std::size_t xStride = sizeof(float) * static_cast<std::size_t>(top.channels);
    const std::size_t yStride = xStride * static_cast<std::size_t>(top.width);
    Imf::FrameBuffer buffer;
    const char* names[4] = {"R", "G", "B", "A"};
    for (int c = 0; c < top.channels; ++c) {
        char* base = reinterpret_cast<char*>(top.pixels.data() + c);
        buffer.insert(names[c], Imf::Slice::Make(Imf::FLOAT, base, window, xStride, yStride, 1, 1,
                                                 c == 3 ? 1.0 : 0.0));
    }
    file.setFrameBuffer(buffer);
    file.readPixels(window.min.y, window.max.y);

    Picture out = top;
    const std::size_t row = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.channels);
    for (int y = 0; y < out.height; ++y)
        std::copy_n(top.pixels.data() + static_cast<std::size_t>(out.height - 1 - y) * row, row,
                    out.pixels.data() + static_cast<std::size_t>(y) * row);
    return out;
}

// ---- libpng -------------------------------------------------------------------
//
// libpng reports errors by longjmp. The functions that call it hold only
// trivially destructible locals, so the jump skips no destructor; buffers
// are owned by their callers.

struct PngErrors {
    char message[256];
};

[[noreturn]] void pngError(png_structp png, png_const_charp text) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", text ? text : "libpng error");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

struct PngShape {
    png_uint_32 width;
    png_uint_32 height;
    int channels;  // after the transforms: 3 or 4
    int depth;     // 8 or 16
};

// Opens the file and reads its header with the transforms that leave 8 or
// 16-bit RGB or RGBA samples. Returns 0, or -1 with the message set.
int pngBegin(FILE* file, png_structp png, png_infop info, PngShape* shape) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_init_io(png, file);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    const int colour = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    shape->width = png_get_image_width(png, info);
    shape->height = png_get_image_height(png, info);
    shape->channels = png_get_channels(png, info);
    shape->depth = png_get_bit_depth(png, info);
    return 0;
}

int pngRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return 0;
}

struct PngRead {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrors errors{};
    ~PngRead() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

Picture readPng(const std::string& path) {
    PngRead r;
    r.file = std::fopen(path.c_str(), "rb");
    if (r.file == nullptr) throw FileError(path + ": " + std::strerror(errno));
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, 8, r.file) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        throw FileError(path + ": not a PNG file");
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.errors, pngError, pngWarning);
    if (r.png == nullptr) throw FileError(path + ": libpng could not start");
    r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) throw FileError(path + ": libpng could not start");
    PngShape shape{};
    if (pngBegin(r.file, r.png, r.info, &shape) != 0) throw FileError(path + ": " + r.errors.message);
    if ((shape.channels != 3 && shape.channels != 4) || (shape.depth != 8 && shape.depth != 16))
        throw FileError(path + ": unsupported PNG layout");
    if (static_cast<unsigned long long>(shape.width) * shape.height > (1ull << 26))
        throw FileError(path + ": the image is too large");

    const std::size_t rowBytes = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.channels) *
                                 static_cast<std::size_t>(shape.depth / 8);
    std::vector<unsigned char> data(rowBytes * shape.height);
    std::vector<png_bytep> rows(shape.height);
    for (png_uint_32 y = 0; y < shape.height; ++y) rows[y] = data.data() + rowBytes * y;
    if (pngRows(r.png, rows.data()) != 0) throw FileError(path + ": " + r.errors.message);

    Picture out;
    out.width = static_cast<int>(shape.width);
    out.height = static_cast<int>(shape.height);
    out.channels = shape.channels;
    out.alpha = shape.channels == 4 ? Alpha::straight : Alpha::opaque;
    out.pixels.resize(pixelCount(out) * static_cast<std::size_t>(out.channels));
    const std::size_t samples = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.channels);
    for (int y = 0; y < out.height; ++y) {
        const unsigned char* src = data.data() + rowBytes * static_cast<std::size_t>(out.height - 1 - y);
        float* dst = out.pixels.data() + samples * static_cast<std::size_t>(y);
        for (std::size_t i = 0; i < samples; ++i) {
            if (shape.depth == 16) {
                const unsigned v = (static_cast<unsigned>(src[2 * i]) << 8) | src[2 * i + 1];
                dst[i] = static_cast<float>(v) / 65535.0f;
            } else {
                dst[i] = static_cast<float>(src[i]) / 255.0f;
            }
        }
    }
    return out;
}

int pngWrite(FILE* file, png_structp png, png_infop info, const PngShape* shape, int srgb, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_init_io(png, file);
    png_set_IHDR(png, info, shape->width, shape->height, 16,
                 shape->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (srgb) png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

struct PngWrite {
    FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngErrors errors{};
    ~PngWrite() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

std::uint16_t quantise(float v) {
    if (!(v > 0.0f)) return 0;  // NaN and everything at or below 0
    if (v >= 1.0f) return 65535;
    return static_cast<std::uint16_t>(std::lround(static_cast<double>(v) * 65535.0));
}

}  // namespace

std::optional<FileType> fileTypeOf(const std::string& path) {
    if (endsWith(path, ".exr")) return FileType::exr;
    if (endsWith(path, ".png")) return FileType::png;
    return std::nullopt;
}

Picture readPicture(const std::string& path) {
    const std::optional<FileType> type = fileTypeOf(path);
    if (!type) throw FileError(path + ": unsupported file type (the name must end in .exr or .png)");
    if (*type == FileType::png) return readPng(path);
    try {
        return readExr(path);
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(path + ": " + e.what());
    }
}

void writeExr(const std::string& path, const Picture& picture, bool rec709) {
    try {
        Imf::Header header(picture.width, picture.height);
        header.compression() = Imf::ZIP_COMPRESSION;
        if (rec709) Imf::addChromaticities(header, Imf::Chromaticities());
        const char* names[4] = {"R", "G", "B", "A"};
        for (int c = 0; c < picture.channels; ++c) header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));

        std::vector<float> top(picture.pixels.size());
        const std::size_t row = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.channels);
        for (int y = 0; y < picture.height; ++y)
            std::copy_n(picture.pixels.data() + static_cast<std::size_t>(picture.height - 1 - y) * row, row,
                        top.data() + static_cast<std::size_t>(y) * row);

        Imf::OutputFile file(path.c_str(), header);
        Imf::FrameBuffer buffer;
        const std::size_t xStride = sizeof(float) * static_cast<std::size_t>(picture.channels);
        for (int c = 0; c < picture.channels; ++c)
            buffer.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(top.data() + c), xStride,
                                               xStride * static_cast<std::size_t>(picture.width)));
        file.setFrameBuffer(buffer);
        file.writePixels(picture.height);
    } catch (const std::exception& e) {
        throw FileError(path + ": " + e.what());
    }
}

void writePng(const std::string& path, const Picture& picture, bool srgb) {
    const std::size_t samples = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.channels);
    std::vector<unsigned char> data(samples * 2 * static_cast<std::size_t>(picture.height));
    std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y) {
        unsigned char* dst = data.data() + samples * 2 * static_cast<std::size_t>(y);
        rows[static_cast<std::size_t>(y)] = dst;
        const float* src = picture.pixels.data() + samples * static_cast<std::size_t>(picture.height - 1 - y);
        for (std::size_t i = 0; i < samples; ++i) {
            const std::uint16_t v = quantise(src[i]);
            dst[2 * i] = static_cast<unsigned char>(v >> 8);
            dst[2 * i + 1] = static_cast<unsigned char>(v & 0xff);
        }
    }

    PngWrite w;
    w.file = std::fopen(path.c_str(), "wb");
    if (w.file == nullptr) throw FileError(path + ": " + std::strerror(errno));
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.errors, pngError, pngWarning);
    if (w.png == nullptr) throw FileError(path + ": libpng could not start");
    w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) throw FileError(path + ": libpng could not start");
    const PngShape shape{static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
                         picture.channels, 16};
    if (pngWrite(w.file, w.png, w.info, &shape, srgb ? 1 : 0, rows.data()) != 0)
        throw FileError(path + ": " + w.errors.message);
    FILE* file = w.file;
    w.file = nullptr;
    if (std::fclose(file) != 0) throw FileError(path + ": " + std::strerror(errno));
}

}  // namespace vespira_render
