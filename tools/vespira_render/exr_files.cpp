// OpenEXR files through Debian's OpenEXR library.

#include <IexErrnoExc.h>
#include <ImfChannelList.h>
#include <ImfChromaticities.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/vespira_render/formats.hpp"
#include "tools/vespira_render/image_files.hpp"
#include "tools/vespira_render/output_files.hpp"
#include "tools/vespira_render/row_bands.hpp"

namespace vespira_render {

namespace {

// OpenEXR's messages start with 'Cannot read image file "PATH". ' or the
// like; the command names the file itself, so only what was wrong is kept.
std::string withoutPath(const std::exception& e) {
    // In 'Cannot read image file "a.exr". Bad data.' the search finds the closing quote, stop and
    // space, skips those three characters and drops the last full stop, which leaves 'Bad data'. A
    // message without that mark loses only its final stop.
    std::string text = e.what();
    const std::size_t quote = text.find("\". ");
    if (quote != std::string::npos) text = text.substr(quote + 3);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Where reading had got to when OpenEXR threw: the header and table of
// block offsets are read when the file is opened, the pixel data after.
enum class Stage { opening, pixels };

bool mentions(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// OpenEXR's exception, in words that say what is wrong with the file where
// they can tell.
std::string reason(const std::exception& e, Stage stage) {
    const std::string text = withoutPath(e);
    if (text.rfind("Early end of file", 0) == 0)
        return stage == Stage::opening ? "truncated EXR: the file ends before its pixel data"
                                       : "truncated EXR: its pixel data ends early";
    if (stage == Stage::pixels) {
        // Reading seeks only to the offsets the table gives; one the system
        // refuses is no offset within a file.
        if (dynamic_cast<const Iex::EinvalExc*>(&e) != nullptr)
            return "damaged EXR: its table of pixel-block offsets is damaged";
        if (text == "Unexpected data block y coordinate")
            return "damaged EXR: a block of its pixel data is not where its table of offsets says";
        if (text == "Unexpected data block length") return "damaged EXR: a block of its pixel data has a wrong length";
        if (mentions(text, "decompress") || mentions(text, "uncompress") || mentions(text, "Huffman"))
            return "damaged EXR: its pixel data does not decompress";
    }
    return "damaged EXR: " + text;
}

// The file opens and starts as an OpenEXR file does; OpenEXR itself would
// call a short text file "early end of file".
void checkMagic(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw FileError(path + ": " + std::strerror(errno));
    unsigned char magic[4] = {};
    // A file of fewer than four bytes gives a short count and is refused by that alone, before the
    // bytes are compared.
    const std::size_t got = std::fread(magic, 1, 4, file);
    std::fclose(file);
    const unsigned char want[4] = {0x76, 0x2f, 0x31, 0x01};
    if (got != 4 || std::memcmp(magic, want, 4) != 0) throw FileError(path + ": not an OpenEXR file");
}

// Both rectangles have inclusive corners, so they are copied without adding or taking 1.
Box boxOf(const Imath::Box2i& b) { return Box{b.min.x, b.min.y, b.max.x, b.max.y}; }

// Both exrHeader and readExr come through here, so a file refused when its header is checked is
// refused for the same reason when its pixels are read.
ImageHeader headerOf(const std::string& path, const Imf::Header& header) {
    ImageHeader out;
    out.type = FileType::exr;
    out.windows = Windows{boxOf(header.dataWindow()), boxOf(header.displayWindow())};
    if (out.width() <= 0 || out.height() <= 0) throw FileError(path + ": the image is empty");
    // Reached before readExr takes memory for the pixels. 8192x8192 is exactly the limit and still
    // passes; one more column does not.
    if (out.width() * out.height() > formats::kMostFilePixels)
        throw FileError(path + ": " + std::to_string(out.width()) + "x" + std::to_string(out.height()) +
                        " is more pixels than the command reads (67,108,864)");
    // The names must be exactly R, G and B; channels that carry a layer prefix do not count.
    const Imf::ChannelList& channels = header.channels();
    for (const char* name : {"R", "G", "B"})
        if (channels.findChannel(name) == nullptr)
            throw FileError(path + ": unsupported plate: no R, G and B channels");
    return out;
}

// OpenEXR writes through its own stream interface; this one writes to the
// temporary file and keeps the first failure, since OpenEXR does not throw
// from its destructors.
class ExrStream : public Imf::OStream {
  public:
    explicit ExrStream(OutputFile& file) : Imf::OStream(file.path.c_str()), file_(file) {}

    void write(const char c[], int n) override {
        if (!writeOutput(file_, c, static_cast<std::size_t>(n), at_))
            throw FileError(file_.path + ": " + std::strerror(file_.error));
        at_ += static_cast<unsigned long long>(n);
    }
    uint64_t tellp() override { return at_; }
    void seekp(uint64_t pos) override { at_ = pos; }

  private:
    OutputFile& file_;
    unsigned long long at_ = 0;
};

}  // namespace

namespace formats {

ImageHeader exrHeader(const std::string& path) {
    checkMagic(path);
    try {
        Imf::InputFile file(path.c_str());
        return headerOf(path, file.header());
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(path + ": " + reason(e, Stage::opening));
    }
}

ImageFile readExr(const std::string& path) {
    checkMagic(path);
    Stage stage = Stage::opening;
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header& header = file.header();
        const ImageHeader shape = headerOf(path, header);
        const Imath::Box2i window = header.dataWindow();
        const bool alpha = header.channels().findChannel("A") != nullptr;

        Picture top;  // rows as the file stores them, top first, until turned over
        top.width = static_cast<int>(shape.width());
        top.height = static_cast<int>(shape.height());
        top.channels = alpha ? 4 : 3;
        top.alpha = alpha ? Alpha::premultiplied : Alpha::opaque;
        const std::size_t row = static_cast<std::size_t>(top.width) * static_cast<std::size_t>(top.channels);
        zeroedFloats(top.pixels, row * static_cast<std::size_t>(top.height));
        const std::size_t xStride = sizeof(float) * static_cast<std::size_t>(top.channels);
        Imf::FrameBuffer buffer;
        const char* names[4] = {"R", "G", "B", "A"};
        for (int c = 0; c < top.channels; ++c) {
            char* base = reinterpret_cast<char*>(top.pixels.data() + c);
            buffer.insert(names[c], Imf::Slice::Make(Imf::FLOAT, base, window, xStride, xStride * top.width, 1, 1,
                                                     c == 3 ? 1.0 : 0.0));
        }
        file.setFrameBuffer(buffer);
        stage = Stage::pixels;
        file.readPixels(window.min.y, window.max.y);

        // Bottom row first, turned over in place.
        for (int y = 0, z = top.height - 1; y < z; ++y, --z)
            std::swap_ranges(top.pixels.data() + static_cast<std::size_t>(y) * row,
                             top.pixels.data() + static_cast<std::size_t>(y + 1) * row,
                             top.pixels.data() + static_cast<std::size_t>(z) * row);
        return ImageFile{std::move(top), shape.windows};
    } catch (const FileError&) {
        throw;
    } catch (const std::exception& e) {
        throw FileError(path + ": " + reason(e, stage));
    }
}

}  // namespace formats

void writeExr(const std::string& path, const Picture& picture, const std::optional<Primaries>& primaries,
              const Windows& windows) {
    // RGBA, top row first, as the file stores it.
    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::size_t channels = static_cast<std::size_t>(picture.channels);
    std::vector<float> top;
    zeroedFloats(top, width * static_cast<std::size_t>(picture.height) * 4);
    forRowBands(picture.height, formats::writerThreads(), [&](int, int first, int end) {
        for (int y = first; y < end; ++y) {
            const float* src = picture.pixels.data() + static_cast<std::size_t>(picture.height - 1 - y) * width * channels;
            float* dst = top.data() + static_cast<std::size_t>(y) * width * 4;
            if (channels == 4) {
                std::memcpy(dst, src, width * 4 * sizeof(float));
                continue;
            }
            for (std::size_t x = 0; x < width; ++x) {
                dst[4 * x + 0] = src[3 * x + 0];
                dst[4 * x + 1] = src[3 * x + 1];
                dst[4 * x + 2] = src[3 * x + 2];
                dst[4 * x + 3] = 1.0f;
            }
        }
    });

    OutputFile out = createOutput(path);
    OutputGuard discard{out};
    try {
        ExrStream stream(out);
        const Box& d = windows.data;
        const Box& s = windows.display;
        Imf::Header header(Imath::Box2i({s.x1, s.y1}, {s.x2, s.y2}), Imath::Box2i({d.x1, d.y1}, {d.x2, d.y2}));
        header.compression() = Imf::ZIP_COMPRESSION;
        // zlib's fastest level: float light barely compresses further, and
        // slower levels cost far more time than they save in bytes.
        header.zipCompressionLevel() = 1;
        if (primaries) {
            const Primaries& p = *primaries;
            Imf::addChromaticities(header, Imf::Chromaticities({p.red[0], p.red[1]}, {p.green[0], p.green[1]},
                                                               {p.blue[0], p.blue[1]}, {p.white[0], p.white[1]}));
        }
        const char* names[4] = {"R", "G", "B", "A"};
        for (const char* name : names) header.channels().insert(name, Imf::Channel(Imf::FLOAT));

        // OpenEXR writes the table of block offsets as the file object is
        // destroyed and swallows a failure there: the stream keeps it.
        Imf::OutputFile file(stream, header);
        Imf::FrameBuffer buffer;
        const Imath::Box2i window({d.x1, d.y1}, {d.x2, d.y2});
        for (int c = 0; c < 4; ++c)
            buffer.insert(names[c], Imf::Slice::Make(Imf::FLOAT, top.data() + c, window, 4 * sizeof(float),
                                                     4 * sizeof(float) * width));
        file.setFrameBuffer(buffer);
        file.writePixels(picture.height);
    } catch (const std::exception& e) {
        if (out.error != 0) throw FileError(path + ": " + std::strerror(out.error));
        throw FileError(path + ": " + withoutPath(e));
    }
    if (out.error != 0) throw FileError(path + ": " + std::strerror(out.error));
    commitOutput(out);
}

}  // namespace vespira_render
