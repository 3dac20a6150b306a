// vespira-render: renders frames of the Quorvane Vespira OFX bundle to EXR or
// PNG files, loading the bundle as a host does.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/vespira_render/checks.hpp"
#include "tools/vespira_render/command_line.hpp"
#include "tools/vespira_render/effect.hpp"
#include "tools/vespira_render/encodings.hpp"
#include "tools/vespira_render/image_files.hpp"
#include "tools/vespira_render/interruption.hpp"
#include "tools/vespira_render/parameters.hpp"
#include "tools/vespira_render/row_bands.hpp"
#include "tools/vespira_render/sky_layer.hpp"

namespace vespira_render {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds on the steady clock, so a change of the system time cannot distort them.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The place of `label` among the options, which is also the parameter's value when it is chosen;
// -1 when it is not offered.
int optionIndex(const ParamInfo& p, const std::string& label) {
    for (std::size_t i = 0; i < p.options.size(); ++i)
        if (p.options[i] == label) return static_cast<int>(i);
    return -1;
}

// The result points into `params`, so it holds only as long as that vector lives unchanged. Null
// when no parameter has the name.
const ParamInfo* findParam(const std::vector<ParamInfo>& params, const std::string& name) {
    for (const ParamInfo& p : params)
        if (p.name == name) return &p;
    return nullptr;
}

// Input images, read once when their name has no frame field, else once a
// frame.
struct InputFiles {
    const char* role;  // "plate", "mask", "protection"
    bool sequence;
    // Stays null for a sequence; otherwise set by the first successful read.
    std::shared_ptr<const Picture> cached;

    // `prepare` turns the file's picture into what the plug-in is given.
    std::shared_ptr<const Picture> at(const std::string& path, Picture (*prepare)(const Picture&) = nullptr) {
        // Once something is cached, `path` and `prepare` are ignored. That holds because a name
        // without a frame field is the same file, with the same conversion, for every frame.
        if (cached) return cached;
        ImageFile file;
        try {
            file = readImage(path);
        } catch (const FileError& e) {
            // With the frame label that `run` puts in front, an empty file reads: "frame 12:
            // cannot read the plate a.png: the file is empty".
            throw FileError(std::string("cannot read the ") + role + " " + e.what());
        }
        auto picture = std::make_shared<const Picture>(prepare ? prepare(file.picture) : std::move(file.picture));
        if (!sequence) cached = picture;
        return picture;
    }
};

// The image at the render scale, covering its full-size pixels.
Input input(std::shared_ptr<const Picture> picture, double scale, const std::string& file) {
    // Taken before the picture is scaled, so it stays in full-size pixels: a 1920 x 1080 plate
    // keeps a region of 1920 x 1080 at scale 0.5, though the picture passed on is smaller.
    const OfxRectD region{0.0, 0.0, static_cast<double>(picture->width), static_cast<double>(picture->height)};
    if (scale != 1.0) picture = std::make_shared<const Picture>(scaled(*picture, scale));
    return Input{std::move(picture), region, file};
}

// 17 significant digits tell any two doubles apart, and %g drops trailing zeros: 12.0 prints as
// "12", 12.5 as "12.5".
std::string timeText(double t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", t);
    return text;
}

// What the plug-in rendered, as one output file holds it.
struct Encodings {
    std::vector<std::string> labels;  // the `encoding` options
    int rendered = 0;                 // the one the plug-in renders in
    // True when a setting on the command line chose the encoding; then neither plates nor outputs
    // are converted.
    bool byHand = false;
};

// Turns the shared render into what one file holds, encoding first and alpha second, then writes
// it. The render itself is never changed, because several threads may be reading it at once.
// `path` must have a known extension, as the type is used unchecked.
void write(const std::string& path, const Picture& result, const Encodings& encodings, const Windows& windows) {
    const FileType type = *fileTypeOf(path);
    const std::string& renderedLabel = encodings.labels[static_cast<std::size_t>(encodings.rendered)];
    // A file of the other type than the render holds its own encoding.
    const std::string held = encodings.byHand ? renderedLabel : naturalEncoding(type);
    // Holds a changed copy when one is needed; `picture` points to it or to the untouched render.
    std::optional<Picture> converted;
    // Labels differ only without a chosen encoding, when the render is in the first output's
    // natural one. With a.exr and a.png in that order, the EXR takes the render as it is and the
    // PNG goes through linearToSrgb.
    if (held != renderedLabel) converted = type == FileType::png ? linearToSrgb(result) : srgbToLinear(result);
    const Picture* picture = converted ? &*converted : &result;
    const Alpha wanted = type == FileType::exr ? Alpha::premultiplied : Alpha::straight;
    if (picture->channels == 4 && picture->alpha != Alpha::opaque && picture->alpha != wanted) {
        // `picture` may already point into `converted`. That works because withAlpha finishes its
        // new picture before the assignment replaces the old one; the pointer is then set for the
        // case where it still pointed to the render.
        converted = withAlpha(*picture, wanted);
        picture = &*converted;
    }
    try {
        if (type == FileType::exr) {
            writeExr(path, *picture, primariesOf(held), windows);
        } else {
            writePng(path, *picture, held == naturalEncoding(FileType::png));
        }
    } catch (const FileError& e) {
        throw FileError(std::string("cannot write ") + e.what());
    }
}

// Every file of the frame at once: each writer waits on its own file at
// times, and the other's compression fills the gap. The first failure, in
// the order of the outputs, is the one reported.
void writeAll(const std::vector<std::string>& paths, const Picture& result, const Encodings& encodings,
              const Windows& windows) {
    // An exception leaving a thread's function would end the program, so each is kept here. Every
    // file has its own slot, so the threads need no lock, and the slots are read after the joins.
    std::vector<std::exception_ptr> failures(paths.size());
    auto one = [&](std::size_t i) {
        try {
            write(paths[i], result, encodings, windows);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    };
    std::vector<std::thread> others;
    // File 0 is kept for the calling thread, so a single output starts no thread. With three files
    // and no thread to be had for the last, `started` stops at 2: file 1 runs on its thread, and
    // files 0 and 2 are written here in turn.
    std::size_t started = 1;
    for (; started < paths.size(); ++started) {
        try {
            others.emplace_back(one, started);
        } catch (const std::system_error&) {
            break;  // no thread to spare: written after the first
        }
    }
    one(0);
    for (std::size_t i = started; i < paths.size(); ++i) one(i);
    // All are joined before anything is rethrown: the threads use this function's locals, and
    // destroying a thread that is still joinable ends the program.
    for (std::thread& t : others) t.join();
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

// Black opaque RGBA.
Picture blackFrame(int width, int height) {
    Picture p = blankPicture(width, height, 4, Alpha::opaque);
    forRowBands(height, static_cast<int>(std::thread::hardware_concurrency()), [&](int, int first, int end) {
        float* px = p.at(0, first);
        // Counts pixels over the whole band, not row by row, which relies on rows lying next to
        // each other without padding. Only alpha is set here.
        for (std::size_t i = 0, n = static_cast<std::size_t>(end - first) * static_cast<std::size_t>(width); i < n; ++i)
            px[4 * i + 3] = 1.0f;
    });
    return p;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Settles the settings and the encoding, plans all the frames, then reads, renders and writes them
// one at a time. Failures leave as exceptions, which main turns into exit codes; 0 is the only
// value returned.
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

    // A name set twice keeps its last value.
    std::map<std::string, double> values;
    for (const std::string& setting : options.sets) {
        const Assignment a = resolve(params, setting);
        values[a.name] = a.value;
    }

    const ParamInfo* encoding = findParam(params, "encoding");
    if (encoding == nullptr) throw Failure("the plug-in defines no encoding parameter");
    Encodings encodings;
    encodings.labels = encoding->options;
    // Must be read before the default is stored below, or every run would look as if the encoding
    // had been chosen by hand.
    encodings.byHand = values.count("encoding") != 0;
    // One render serves every output: it is made in the first file's encoding.
    const FileType firstType = *fileTypeOf(options.outputs.front());
    if (!encodings.byHand) {
        const int natural = optionIndex(*encoding, naturalEncoding(firstType));
        if (natural < 0)
            throw Failure(std::string("the plug-in offers no \"") + naturalEncoding(firstType) + "\" encoding");
        // The other outputs' encodings are checked too, although the render is not made in them,
        // so a missing one is reported before any frame is rendered.
        for (const std::string& output : options.outputs)
            if (optionIndex(*encoding, naturalEncoding(*fileTypeOf(output))) < 0)
                throw Failure(std::string("the plug-in offers no \"") + naturalEncoding(*fileTypeOf(output)) +
                              "\" encoding");
        values["encoding"] = natural;
    }
    // An index into `labels`, which both `run` and `write` use without a range check.
    encodings.rendered = static_cast<int>(values["encoding"]);

    // Every file, folder and frame size is checked before the first render.
    const std::vector<FramePlan> frames = planFrames(options);
    // The count is a plain int without a lock, so it is set before any writer thread exists.
    setWriterThreads(options.threads);

    for (const auto& [name, value] : values) effect.instance->setParam(name, value);
    create(effect);

    InputFiles plate{"plate", hasFrameField(options.plate), nullptr};
    InputFiles mask{"mask", hasFrameField(options.mask), nullptr};
    InputFiles protection{"protection", hasFrameField(options.protection), nullptr};
    const std::string& renderedLabel = encodings.labels[static_cast<std::size_t>(encodings.rendered)];

    // Once a run, not once a file: the reason is the same for every frame.
    if (skyLayerInPng(params, values, options.outputs))
        std::fprintf(stderr, "vespira-render: warning: %s\n", kSkyLayerInPng);

    // Made at the first frame without a plate, so a run that has plates throughout never takes the
    // memory.
    std::shared_ptr<const Picture> black;  // the same for every frame
    const long long count = static_cast<long long>(frames.size());
    // Needs at least one planned frame, as does the use of back() after the loop.
    const long long first = frames.front().number;
    for (const FramePlan& plan : frames) {
        // As the progress line and the plug-in's messages name the frame.
        const std::string label = "frame " + timeText(plan.time);
        // Says what is finished if a signal comes during this frame. Starting at 10, frame 11
        // reports "frame 10 is complete" and frame 13 "frames 10 to 12 are complete", which counts
        // on the numbers rising by one.
        if (plan.number == first) {
            stoppingPoint("at " + label, "");
        } else if (plan.number == first + 1) {
            stoppingPoint("at " + label, "frame " + std::to_string(first) + " is complete");
        } else {
            stoppingPoint("at " + label, "frames " + std::to_string(first) + " to " +
                                             std::to_string(plan.number - 1) + " are complete");
        }
        try {
            const auto start = Clock::now();
            Frame frame;
            frame.time = plan.time;
            frame.scale = options.scale;
            if (!plan.plate.empty()) {
                // A plate of the other file type holds the other encoding.
                const FileType type = *fileTypeOf(plan.plate);
                // Stays null when the plate is already in the render's encoding, or when the
                // encoding was set by hand; the plate is then used as read.
                Picture (*convert)(const Picture&) = nullptr;
                if (!encodings.byHand && renderedLabel != naturalEncoding(type))
                    convert = type == FileType::exr ? linearToSrgb : srgbToLinear;
                frame.source = input(plate.at(plan.plate, convert), options.scale, "the plate " + plan.plate);
            } else {
                if (!black)
                    black = std::make_shared<const Picture>(
                        blackFrame(static_cast<int>(scaledSide(options.width, options.scale)),
                                   static_cast<int>(scaledSide(options.height, options.scale))));
                // The pixels are at the render scale but the region is full size, the same pairing
                // that `input` makes for files.
                frame.source = Input{black, OfxRectD{0.0, 0.0, static_cast<double>(options.width),
                                                     static_cast<double>(options.height)},
                                 ""};
            }
            // Masks and protections are given no conversion, whatever their file type: their
            // values go in as stored.
            if (!plan.mask.empty()) frame.mask = input(mask.at(plan.mask), options.scale, "the mask " + plan.mask);
            if (!plan.protection.empty())
                frame.protection =
                    input(protection.at(plan.protection), options.scale, "the protection " + plan.protection);
            // Covers conversion and scaling as well as the read itself; near zero when the files
            // are cached and the scale is 1.
            const double reading = since(start);

            const Rendered rendered = renderFrame(effect, frame);
            const Picture& result = rendered.picture;
            const Windows windows = scaledWindows(plan.windows, options.scale, result.width, result.height);
            const auto writing = Clock::now();
            // Returns once every output is finished, so the time below is that of the whole set,
            // conversions included, not a sum over the files.
            writeAll(plan.outputs, result, encodings, windows);
            const double written = since(writing);

            std::string head = label + " (";
            // The position counts from 1: number 12 in a run of five that starts at 10 shows
            // "3/5". A single frame shows none.
            if (count > 1) head += std::to_string(plan.number - first + 1) + "/" + std::to_string(count) + ", ";
            head += std::to_string(result.width) + "x" + std::to_string(result.height) + "): ";
            char times[128];
            // Without an input file the first time would only measure the black frame, so it is
            // left out.
            if (!plan.plate.empty() || !plan.mask.empty() || !plan.protection.empty()) {
                std::snprintf(times, sizeof times, "read %.3f s, render %.3f s, write %.3f s", reading,
                              rendered.seconds, written);
            } else {
                std::snprintf(times, sizeof times, "render %.3f s, write %.3f s", rendered.seconds, written);
            }
            std::printf("%s%s -> %s\n", head.c_str(), times, joined(plan.outputs).c_str());
            // Output to a pipe or file is buffered in blocks; flushing shows each frame as it is
            // done.
            std::fflush(stdout);
        } catch (const FileError& e) {
            // Only file errors gain the frame's name here; other exceptions reach main as they
            // were thrown.
            throw FileError(label + ": " + e.what());
        }
    }
    // A signal between here and the exit then reports a finished run, not one stopped at the last
    // frame.
    stoppingPoint("after frame " + timeText(frames.back().time) + ", the last", "every frame is complete");
    return 0;
}

}  // namespace

}  // namespace vespira_render

// Exits with 2 for a mistake in the command line or a parameter and with 1 for any other standard
// exception, such as a FileError. Handlers are tried in order, so the general one stands last.
int main(int argc, char** argv) {
    using namespace vespira_render;
    catchInterruptions();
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
