#pragma once

// Shared pieces of the render command's tests: running the command as a
// process, a scratch folder, EXR and PNG files read and written with the
// libraries directly (not through the command's own code), and the frame the
// test host renders from the bundle for comparison.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/ofx_test_host.hpp"
#include "support/child_process.hpp"

namespace tooltest {

struct Outcome {
    int exit = -1;  // the exit status, or 128 + signal
    int signal = 0;  // the signal that ended it; 0 when it exited
    std::string out;
    std::string err;
    // Why root could not give up its privileges for User::unprivileged;
    // the command did not run. Empty otherwise.
    std::string cannotDrop;
};

enum class User {
    same,          // the test's own
    // When the test runs as root: "nobody" (uid 65534 without one) with no
    // other groups; where nobody cannot reach the build, root without the
    // capabilities that override file permissions.
    unprivileged,
};

// vespira-render with these arguments (the program name is added). As root,
// User::unprivileged is how a test sees the permission checks a user meets.
Outcome run(const std::vector<std::string>& args, User user = User::same);

// How runStarted treats the command while it runs.
struct Launch {
    int signal = 0;  // sent once `afterLines` lines of standard output have come, and `delay` after
    int afterLines = 0;
    std::chrono::microseconds delay{0};
    long long fileSizeLimit = -1;  // RLIMIT_FSIZE of the command, in bytes; -1 for none
};

// vespira-render with SIGINT and SIGTERM at their defaults and unblocked,
// whatever the test inherited, treated as `launch` says. The signal is not
// sent if the command ends first.
Outcome runStarted(const std::vector<std::string>& args, const Launch& launch);

// A fresh folder, removed with everything in it at the end of the test.
struct Scratch {
    Scratch();
    ~Scratch();
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

bool exists(const std::string& path);
using orvanta::test::fileBytes;  // a file's bytes, empty when unreadable
// The names in the folder, sorted.
std::vector<std::string> filesIn(const std::string& dir);
void writeText(const std::string& path, const std::string& text);

// Float pixels with the top row first, as the files hold them.
struct Pixels {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::vector<float> values;
    float at(int x, int row, int c) const {
        return values[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                          static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    }
};

// An EXR window: x1, y1, x2, y2, corners inclusive, y down.
using Window = std::array<int, 4>;

struct Exr {
    Pixels pixels;
    std::vector<std::string> channels;  // names, as the file lists them
    bool allFloat = false;              // every channel 32-bit float
    bool chromaticities = false;
    std::array<float, 8> primaries{};   // red, green, blue, white (x, y)
    Window dataWindow{};
    Window displayWindow{};
};
Exr readExr(const std::string& path);  // fails the test on error
// Where the table of block offsets of a single-part EXR file starts: after
// the header's last attribute. std::string::npos when the bytes end first.
std::size_t exrOffsetTable(const std::string& bytes);
// R, G, B (and A when channels is 4) 32-bit float; only Y when channels is 1.
// The data window is the pixels' size at `origin` (x, y); the display
// window `display`, or the data window when not given.
void writeExr(const std::string& path, const Pixels& pixels, std::array<int, 2> origin = {0, 0},
              const Window* display = nullptr);
// A width x height RGB file of one grey value, made without a frame of
// memory: for sizes beyond the plug-in's limit.
void writeFlatExr(const std::string& path, int width, int height, float value);

struct Png {
    int width = 0;
    int height = 0;
    int channels = 0;  // 3 or 4
    int depth = 0;
    bool srgb = false;
    std::vector<std::uint16_t> samples;  // top row first
    std::uint16_t at(int x, int row, int c) const {
        return samples[(static_cast<std::size_t>(row) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) *
                           static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    }
};
Png readPng(const std::string& path);  // fails the test on error
void writePng(const std::string& path, const Png& png);  // 8 or 16 bits

// What the test host renders: the bundle in the filter context with these
// parameter values, over a black opaque RGBA frame of width x height (at the
// render scale: ceil(side x scale)) or over `source` (bottom row first, as
// OFX images), output made as the clip preferences ask.
struct Direct {
    std::shared_ptr<ofxhost::Image> image;
    std::string premultiplication;
};
Direct renderDirect(const std::map<std::string, double>& params, int width, int height, double time = 0.0,
                    double scale = 1.0, std::shared_ptr<ofxhost::Image> source = nullptr);

// A render the test host expects the plug-in to refuse: its status and the
// texts it logged through the message suite.
struct Refusal {
    OfxStatus status = kOfxStatOK;
    std::vector<std::string> messages;
};
Refusal refuseDirect(const std::map<std::string, double>& params, int width, int height, double time = 0.0);

// Encoding option indices, by label, as the plug-in defines them.
int encodingIndex(const std::string& label);

// The sample a 16-bit PNG holds for a value: clamped to [0, 1], NaN as 0.
std::uint16_t quantise(float v);

}  // namespace tooltest
