// PNG files through libpng; the image data of a written file is deflated in
// bands on several threads.
//
// libpng reports errors by longjmp. The functions that call it hold only
// trivially destructible locals, so the jump skips no destructor; buffers
// are owned by their callers.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/vespira_render/formats.hpp"
#include "tools/vespira_render/image_files.hpp"
#include "tools/vespira_render/output_files.hpp"
#include "tools/vespira_render/row_bands.hpp"

namespace vespira_render {

namespace {

// What a libpng call left behind when it failed.
struct PngStream {
    std::FILE* file = nullptr;     // read from
    OutputFile* output = nullptr;  // written to
    unsigned long long bytes = 0;  // read or written so far
    bool truncated = false;        // a read found the end of the file
    int error = 0;                 // errno of a failed write
    char message[256] = {};
};

[[noreturn]] void pngError(png_structp png, png_const_charp text) {
    auto* stream = static_cast<PngStream*>(png_get_error_ptr(png));
    std::snprintf(stream->message, sizeof stream->message, "%s", text ? text : "libpng error");
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* stream = static_cast<PngStream*>(png_get_io_ptr(png));
    const std::size_t got = std::fread(data, 1, length, stream->file);
    stream->bytes += got;
    if (got != length) {
        stream->truncated = true;
        png_error(png, "the file ends early");
    }
}

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* stream = static_cast<PngStream*>(png_get_io_ptr(png));
    if (!writeOutput(*stream->output, data, length, stream->bytes)) {
        stream->error = stream->output->error;
        png_error(png, "write failed");
    }
    stream->bytes += length;
}

void flushBytes(png_structp) {}

// What went wrong, in the words of someone who has the file in front of them.
std::string readFailure(const PngStream& stream) {
    if (stream.truncated) return "truncated PNG: the file ends after " + std::to_string(stream.bytes) + " bytes";
    if (std::strcmp(stream.message, "Not enough image data") == 0)
        return "truncated PNG: its image data ends before the last row";
    return std::string("damaged PNG: ") + stream.message;
}

struct PngShape {
    png_uint_32 width;
    png_uint_32 height;
    int channels;  // after the transforms: 3 or 4
    int depth;     // 8 or 16
};

// Reads the header with the transforms that leave 8 or 16-bit RGB or RGBA
// samples. Returns 0, or -1 with the stream's message set.
int pngBegin(png_structp png, png_infop info, PngShape* shape) {
    if (setjmp(png_jmpbuf(png))) return -1;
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
    PngStream stream;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngRead() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        if (stream.file != nullptr) std::fclose(stream.file);
    }
};

// Opens the file and reads its header into `shape`.
void openPng(const std::string& path, PngRead& r, PngShape& shape) {
    r.stream.file = std::fopen(path.c_str(), "rb");
    if (r.stream.file == nullptr) throw FileError(path + ": " + std::strerror(errno));
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, 8, r.stream.file) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        throw FileError(path + ": not a PNG file");
    r.stream.bytes = 8;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.stream, pngError, pngWarning);
    if (r.png == nullptr) throw FileError(path + ": libpng could not start");
    r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) throw FileError(path + ": libpng could not start");
    png_set_read_fn(r.png, &r.stream, readBytes);
    if (pngBegin(r.png, r.info, &shape) != 0) throw FileError(path + ": " + readFailure(r.stream));
    if ((shape.channels != 3 && shape.channels != 4) || (shape.depth != 8 && shape.depth != 16))
        throw FileError(path + ": unsupported PNG layout");
    if (static_cast<long long>(shape.width) * shape.height > formats::kMostFilePixels)
        throw FileError(path + ": " + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                        " is more pixels than the command reads (67,108,864)");
}

// ---- writing ----------------------------------------------------------------

struct PngWrite {
    PngStream stream;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWrite() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

// The zlib stream of the image data, in pieces to be written one after the
// other: a header, one raw deflate stream per band of rows (each but the
// last ended by a sync flush, so they join into one stream) and the Adler-32
// of all the data.
struct Deflated {
    std::vector<std::vector<unsigned char>> pieces;
};

// Each row is its filter byte (1, "Sub": every byte less the byte of the
// pixel before, which suits smooth 16-bit light) and its samples, big
// endian. Deflated at zlib's fastest level with run-length matches only:
// nearly the size of the best setting at a tenth of its time.
Deflated filterAndDeflate(const Picture& picture, int threads, bool& failed) {
    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::size_t channels = static_cast<std::size_t>(picture.channels);
    const std::size_t rowBytes = 1 + width * 8;
    const int bands = rowBandCount(picture.height, threads);
    std::vector<std::vector<unsigned char>> out(static_cast<std::size_t>(bands));
    std::vector<uLong> adlers(static_cast<std::size_t>(bands));
    std::vector<std::size_t> lengths(static_cast<std::size_t>(bands));
    std::vector<int> failures(static_cast<std::size_t>(bands), 0);

    forRowBands(picture.height, threads, [&](int band, int first, int end) {
        const std::size_t rows = static_cast<std::size_t>(end - first);
        std::vector<unsigned char> raw(rows * rowBytes);
        std::vector<unsigned char> row(width * 8);
        for (int y = first; y < end; ++y) {
            // The file's row y is the picture's row height - 1 - y.
            const float* src = picture.pixels.data() + static_cast<std::size_t>(picture.height - 1 - y) * width * channels;
            for (std::size_t x = 0; x < width; ++x) {
                for (std::size_t c = 0; c < 4; ++c) {
                    const float v = c < channels ? src[x * channels + c] : 1.0f;
                    std::uint16_t q = 0;
                    if (v >= 1.0f) {
                        q = 65535;
                    } else if (v > 0.0f) {  // NaN and everything at or below 0 stay 0
                        q = static_cast<std::uint16_t>(std::lround(static_cast<double>(v) * 65535.0));
                    }
                    row[8 * x + 2 * c] = static_cast<unsigned char>(q >> 8);
                    row[8 * x + 2 * c + 1] = static_cast<unsigned char>(q & 0xff);
                }
            }
            unsigned char* dst = raw.data() + static_cast<std::size_t>(y - first) * rowBytes;
            dst[0] = 1;
            for (std::size_t i = 0; i < 8 && i < row.size(); ++i) dst[1 + i] = row[i];
            for (std::size_t i = 8; i < row.size(); ++i) dst[1 + i] = static_cast<unsigned char>(row[i] - row[i - 8]);
        }

        const std::size_t b = static_cast<std::size_t>(band);
        lengths[b] = raw.size();
        adlers[b] = adler32(adler32(0L, Z_NULL, 0), raw.data(), static_cast<uInt>(raw.size()));
        z_stream z{};
        if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) {
            failures[b] = 1;
            return;
        }
        std::vector<unsigned char>& packed = out[b];
        packed.resize(deflateBound(&z, static_cast<uLong>(raw.size())) + 64);
        z.next_in = raw.data();
        z.avail_in = static_cast<uInt>(raw.size());
        const int flush = band + 1 == bands ? Z_FINISH : Z_SYNC_FLUSH;
        int status = Z_OK;
        for (;;) {
            z.next_out = packed.data() + z.total_out;
            z.avail_out = static_cast<uInt>(packed.size() - z.total_out);
            status = deflate(&z, flush);
            if (status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && status == Z_OK && z.avail_out > 0)) break;
            if (status != Z_OK && status != Z_BUF_ERROR) break;
            packed.resize(packed.size() * 2);
        }
        const bool done = status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && status == Z_OK);
        packed.resize(z.total_out);
        deflateEnd(&z);
        if (!done) failures[b] = 1;
    });

    Deflated d;
    failed = std::any_of(failures.begin(), failures.end(), [](int f) { return f != 0; });
    d.pieces.push_back({0x78, 0x01});  // deflate, 32 KiB window, fastest level
    uLong adler = adlers[0];
    for (std::size_t b = 1; b < adlers.size(); ++b)
        adler = adler32_combine(adler, adlers[b], static_cast<z_off_t>(lengths[b]));
    for (std::vector<unsigned char>& piece : out) d.pieces.push_back(std::move(piece));
    d.pieces.push_back({static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                        static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)});
    return d;
}

// The header chunks, the image data as IDAT chunks of at most 1 MiB, and
// the end. Returns 0, or -1 with the stream's message set.
int pngWrite(png_structp png, png_infop info, png_uint_32 width, png_uint_32 height, int srgb,
             const Deflated* data, std::vector<unsigned char>* chunk) {
    if (setjmp(png_jmpbuf(png))) return -1;
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (srgb) png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    constexpr std::size_t kChunk = 1 << 20;
    static const png_byte idat[5] = {'I', 'D', 'A', 'T', '\0'};
    static const png_byte iend[5] = {'I', 'E', 'N', 'D', '\0'};
    chunk->clear();
    for (const std::vector<unsigned char>& piece : data->pieces) {
        std::size_t at = 0;
        while (at < piece.size()) {
            const std::size_t take = std::min(piece.size() - at, kChunk - chunk->size());
            chunk->insert(chunk->end(), piece.begin() + static_cast<std::ptrdiff_t>(at),
                          piece.begin() + static_cast<std::ptrdiff_t>(at + take));
            at += take;
            if (chunk->size() == kChunk) {
                png_write_chunk(png, idat, chunk->data(), chunk->size());
                chunk->clear();
            }
        }
    }
    if (!chunk->empty()) png_write_chunk(png, idat, chunk->data(), chunk->size());
    png_write_chunk(png, iend, nullptr, 0);
    return 0;
}

}  // namespace

namespace formats {

ImageHeader pngHeader(const std::string& path) {
    PngRead r;
    PngShape shape{};
    openPng(path, r, shape);
    ImageHeader out;
    out.type = FileType::png;
    out.windows = originWindows(shape.width, shape.height);
    return out;
}

ImageFile readPng(const std::string& path) {
    PngRead r;
    PngShape shape{};
    openPng(path, r, shape);

    const std::size_t rowBytes = static_cast<std::size_t>(shape.width) * static_cast<std::size_t>(shape.channels) *
                                 static_cast<std::size_t>(shape.depth / 8);
    std::vector<unsigned char> data(rowBytes * shape.height);
    std::vector<png_bytep> rows(shape.height);
    for (png_uint_32 y = 0; y < shape.height; ++y) rows[y] = data.data() + rowBytes * y;
    if (pngRows(r.png, rows.data()) != 0) throw FileError(path + ": " + readFailure(r.stream));

    ImageFile file;
    file.windows = originWindows(shape.width, shape.height);
    Picture& out = file.picture;
    out.width = static_cast<int>(shape.width);
    out.height = static_cast<int>(shape.height);
    out.channels = shape.channels;
    out.alpha = shape.channels == 4 ? Alpha::straight : Alpha::opaque;
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) *
                      static_cast<std::size_t>(out.channels));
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
    return file;
}

}  // namespace formats

void writePng(const std::string& path, const Picture& picture, bool srgb) {
    bool failed = false;
    const Deflated data = filterAndDeflate(picture, formats::writerThreads(), failed);
    if (failed) throw FileError(path + ": zlib could not compress the image");

    OutputFile out = createOutput(path);
    OutputGuard discard{out};
    PngWrite w;
    w.stream.output = &out;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.stream, pngError, pngWarning);
    if (w.png == nullptr) throw FileError(path + ": libpng could not start");
    w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) throw FileError(path + ": libpng could not start");
    png_set_write_fn(w.png, &w.stream, writeBytes, flushBytes);
    std::vector<unsigned char> chunk;
    chunk.reserve(1 << 20);
    if (pngWrite(w.png, w.info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height),
                 srgb ? 1 : 0, &data, &chunk) != 0)
        throw FileError(path + ": " + (w.stream.error != 0 ? std::strerror(w.stream.error) : w.stream.message));
    commitOutput(out);
}

}  // namespace vespira_render
