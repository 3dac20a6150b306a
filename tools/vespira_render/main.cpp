// vespira-render: renders frames of the Quorvane Vespira OFX bundle to EXR or
// PNG files, loading the bundle as a host does.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/vespira_render/command_line.hpp"
#include "tools/vespira_render/effect.hpp"
#include "tools/vespira_render/image_files.hpp"
#include "tools/vespira_render/parameters.hpp"

namespace vespira_render {

namespace {

// The encoding each file type holds when none is set by hand.
const char* naturalEncoding(FileType type) { return type == FileType::exr ? "Linear Rec.709" : "sRGB / Rec.709"; }

int optionIndex(const ParamInfo& p, const std::string& label) {
    for (std::size_t i = 0; i < p.options.size(); ++i)
        if (p.options[i] == label) return static_cast<int>(i);
    return -1;
}

const ParamInfo* findParam(const std::vector<ParamInfo>& params, const std::string& name) {
    for (const ParamInfo& p : params)
        if (p.name == name) return &p;
    return nullptr;
}

// Input images, read once when their name has no frame field, else once a
// frame.
struct InputFiles {
    const char* role;  // "plate", "mask", "protection"
    std::string pattern;
    std::optional<Picture> cached;

    std::optional<Picture> at(long long frame) {
        if (pattern.empty()) return std::nullopt;
        try {
            if (!hasFrameField(pattern)) {
                if (!cached) cached = readPicture(pattern);
                return cached;
            }
            return readPicture(frameName(pattern, frame));
        } catch (const FileError& e) {
            throw FileError(std::string("cannot read the ") + role + " " + e.what());
        }
    }
};

// The image at the render scale, covering its full-size pixels.
Input input(const Picture& picture, double scale) {
    return Input{scaled(picture, scale),
                 OfxRectD{0.0, 0.0, static_cast<double>(picture.width), static_cast<double>(picture.height)}};
}

std::string timeText(double t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", t);
    return text;
}

int run(const std::vector<std::string>& args) {
    const Options options = parseCommandLine(args);
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }

    Effect effect;
    open(effect, bundleBinary(options.bundle), !options.mask.empty() || !options.protection.empty());
    const std::vector<ParamInfo> params = describeParams(effect.instance->effect().params);
    if (options.list) {
        std::fputs(listing(effect.label, params).c_str(), stdout);
        return 0;
    }

    std::map<std::string, double> values;
    for (const std::string& setting : options.sets) {
        const Assignment a = resolve(params, setting);
        values[a.name] = a.value;
    }

    const FileType outType = *fileTypeOf(options.output);
    const ParamInfo* encoding = findParam(params, "encoding");
    if (encoding == nullptr) throw Failure("the plug-in defines no encoding parameter");
    const int linear709 = optionIndex(*encoding, naturalEncoding(FileType::exr));
    const int srgb709 = optionIndex(*encoding, naturalEncoding(FileType::png));
    const bool encodingByHand = values.count("encoding") != 0;
    if (!encodingByHand) {
        const int natural = outType == FileType::exr ? linear709 : srgb709;
        if (natural < 0)
            throw Failure(std::string("the plug-in offers no \"") + naturalEncoding(outType) + "\" encoding");
        values["encoding"] = natural;
    }
    const int chosen = static_cast<int>(values["encoding"]);
    for (const auto& [name, value] : values) effect.instance->setParam(name, value);
    create(effect);

    InputFiles plate{"plate", options.plate, std::nullopt};
    InputFiles mask{"mask", options.mask, std::nullopt};
    InputFiles protection{"protection", options.protection, std::nullopt};
    const std::optional<FileType> plateType =
        options.plate.empty() ? std::nullopt : fileTypeOf(options.plate);

    const long long first = options.range ? options.first : std::llround(options.time);
    const long long last = options.range ? options.last : first;
    const long long count = last - first + 1;
    for (long long frameNumber = first; frameNumber <= last; ++frameNumber) {
        const auto start = std::chrono::steady_clock::now();
        Frame frame;
        frame.time = options.range ? static_cast<double>(frameNumber) : options.time;
        frame.scale = options.scale;
        if (std::optional<Picture> picture = plate.at(frameNumber)) {
            // A plate of the other file type holds the other encoding.
            if (!encodingByHand && *plateType != outType)
                *picture = outType == FileType::png ? linearToSrgb(*picture) : srgbToLinear(*picture);
            frame.source = input(*picture, options.scale);
        } else {
            const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
            const int w = std::max(1, static_cast<int>(std::ceil(options.width * options.scale - 1e-7)));
            const int h = std::max(1, static_cast<int>(std::ceil(options.height * options.scale - 1e-7)));
            frame.source = Input{makePicture(w, h, 4, Alpha::opaque, black),
                                 OfxRectD{0.0, 0.0, static_cast<double>(options.width),
                                          static_cast<double>(options.height)}};
        }
        if (std::optional<Picture> picture = mask.at(frameNumber)) frame.mask = input(*picture, options.scale);
        if (std::optional<Picture> picture = protection.at(frameNumber))
            frame.protection = input(*picture, options.scale);

        const Picture result = renderFrame(effect, frame);
        const std::string path = frameName(options.output, frameNumber);
        try {
            if (outType == FileType::exr) {
                writeExr(path, withAlpha(result, Alpha::premultiplied), chosen == linear709);
            } else {
                writePng(path, withAlpha(result, Alpha::straight), chosen == srgb709);
            }
        } catch (const FileError& e) {
            throw FileError(std::string("cannot write ") + e.what());
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (count > 1) {
            std::printf("frame %lld (%lld/%lld, %dx%d): %.3f s -> %s\n", frameNumber, frameNumber - first + 1, count,
                        result.width, result.height, seconds, path.c_str());
        } else {
            std::printf("frame %s (%dx%d): %.3f s -> %s\n", timeText(frame.time).c_str(), result.width,
                        result.height, seconds, path.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

}  // namespace vespira_render

int main(int argc, char** argv) {
    using namespace vespira_render;
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vespira-render: %s\n", e.what());
        return 2;
    } catch (const ParamError& e) {
        std::fprintf(stderr, "vespira-render: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vespira-render: %s\n", e.what());
        return 1;
    }
}
