/*
 * Works out every frame of a run and checks its files before any rendering. planFrames walks the
 * frame numbers, fills in the file names, takes the frame's size from the plate's header or from
 * the given size, then compares the mattes with it and tries the outputs. Two caches live as long
 * as one call, image headers by path and folder results by folder, so a long range repeats neither
 * reads nor probes. The first problem found ends the call by exception.
 */
#include "tools/vespira_render/checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/vespira_render/parameters.hpp"

namespace vespira_render {

namespace {

std::string sizeText(long long width, long long height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A bare name gives "." and "/a.exr" gives "/", so the result can always be joined with another
// name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A file made and removed in the folder: the one test that holds for every
// user, file system and mount option.
int folderError(const std::string& folder) {
    // mkstemp replaces the six X in place, so the string must be writable, and afterwards it holds
    // the real name that unlink needs.
    std::string probe = folder + "/.vespira-render-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) return errno;
    close(fd);
    unlink(probe.c_str());
    return 0;
}

// A target that exists must be a writable file, although replacing it by rename would need only
// the folder's permission. When stat fails, nothing is decided yet: a missing file is normal, and
// a missing folder is reported by the probe below. `folders` maps each folder to its errno, 0
// meaning writable.
void checkOutput(const std::string& path, std::map<std::string, int>& folders) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw FileError("cannot write " + path + ": " + std::strerror(EISDIR));
        if (access(path.c_str(), W_OK) != 0)
            throw FileError("cannot write " + path + ": " + std::strerror(errno));
    }
    const std::string folder = folderOf(path);
    auto found = folders.find(folder);
    if (found == folders.end()) found = folders.emplace(folder, folderError(folder)).first;
    if (found->second != 0) throw FileError("cannot write " + path + ": " + std::strerror(found->second));
}

// Headers read once a file: a plate without #### serves every frame.
struct Headers {
    std::map<std::string, ImageHeader> read;

    // The reference stays valid while later headers are added, since std::map does not move its
    // elements; planFrames holds the plate's across matte lookups. `role` only words the error.
    const ImageHeader& of(const char* role, const std::string& path) {
        auto found = read.find(path);
        if (found != read.end()) return found->second;
        try {
            return read.emplace(path, readHeader(path)).first->second;
        } catch (const FileError& e) {
            throw FileError(std::string("cannot read the ") + role + " " + e.what());
        }
    }
};

// Both sides are compared with the limit before they are multiplied, so a saturated result of
// scaledSide never reaches the product. `usage` picks the exception: UsageError for a size typed
// by the user, FileError for one read from a file.
void checkFrame(const std::string& what, long long width, long long height, double scale, bool usage) {
    const long long w = scaledSide(width, scale);
    const long long h = scaledSide(height, scale);
    if (w <= kMaxPixels && h <= kMaxPixels && w * h <= kMaxPixels) return;
    std::string message = what + " " + sizeText(width, height);
    if (scale != 1.0) message += " at --scale " + formatNumber(scale) + " makes " + sizeText(w, h);
    message += ": " + std::string(kOverLimit);
    if (usage) throw UsageError(message);
    throw FileError(message);
}

}  // namespace

long long scaledSide(long long side, double scale) {
    const double s = std::ceil(static_cast<double>(side) * scale - 1e-7);
    if (!(s < 9e18)) return 9000000000000000000ll;
    return std::max(1ll, static_cast<long long>(s));
}

std::vector<FramePlan> planFrames(const Options& options) {
    // Without a range the loop runs once, numbered by the rounded time, while f.time keeps the
    // exact value.
    const long long first = options.range ? options.first : std::llround(options.time);
    const long long last = options.range ? options.last : first;

    std::vector<FramePlan> frames;
    Headers headers;
    std::map<std::string, int> folders;
    for (long long number = first; number <= last; ++number) {
        FramePlan f;
        f.number = number;
        f.time = options.range ? static_cast<double>(number) : options.time;
        auto name = [&](const std::string& pattern) { return pattern.empty() ? pattern : frameName(pattern, number); };
        f.plate = name(options.plate);
        f.mask = name(options.mask);
        f.protection = name(options.protection);

        if (f.plate.empty()) {
            f.windows = originWindows(options.width, options.height);
            checkFrame("--size", options.width, options.height, options.scale, true);
        } else {
            const ImageHeader& plate = headers.of("plate", f.plate);
            f.windows = plate.windows;
            checkFrame("the plate " + f.plate + " is", plate.width(), plate.height(), options.scale, false);
        }
        // Mattes are compared at full size, before the render scale, with the data window rather
        // than the display window.
        const long long width = f.windows.data.width();
        const long long height = f.windows.data.height();
        for (auto [role, path] : {std::pair<const char*, const std::string*>{"mask", &f.mask},
                                  std::pair<const char*, const std::string*>{"protection", &f.protection}}) {
            if (path->empty()) continue;
            const ImageHeader& matte = headers.of(role, *path);
            if (matte.width() == width && matte.height() == height) continue;
            if (!options.stretchMattes) {
                // In a range the frame is named, and the plate it takes its size from.
                const std::string frame = options.range ? "frame " + std::to_string(number) + ": " : "";
                const std::string plate = options.range && !f.plate.empty() ? " (the plate " + f.plate + ")" : "";
                throw FileError(frame + "the " + std::string(role) + " " + *path + " is " +
                                sizeText(matte.width(), matte.height()) + ", the frame " + sizeText(width, height) +
                                plate +
                                ": give one of the frame's size, or --stretch-mattes to stretch it over the frame");
            }
            // A matte that will be stretched has a size of its own, so the frame passing the limit
            // says nothing about it.
            checkFrame("the " + std::string(role) + " " + *path + " is", matte.width(), matte.height(),
                       options.scale, false);
        }

        for (const std::string& pattern : options.outputs) {
            f.outputs.push_back(frameName(pattern, number));
            checkOutput(f.outputs.back(), folders);
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

}  // namespace vespira_render
