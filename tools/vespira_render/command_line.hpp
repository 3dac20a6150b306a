#pragma once

// The options of vespira-render.

#include <stdexcept>
#include <string>
#include <vector>

namespace vespira_render {

struct Options {
    bool help = false;
    bool list = false;
    std::string bundle;  // empty: the bundle this build made
    std::vector<std::string> outputs;  // every file written from each render, in order
    std::vector<std::string> sets;  // "name=value", in order; a later one wins
    std::string plate;
    std::string mask;
    std::string protection;
    bool sizeGiven = false;
    int width = 1920;
    int height = 1080;
    bool timeGiven = false;
    double time = 0.0;
    bool range = false;
    long long first = 0;
    long long last = 0;
    double scale = 1.0;
    int threads = 0;  // for compressing files; 0: one per processor
    bool stretchMattes = false;  // a Mask or Protection of another size is stretched, not refused
};

// A command line the command cannot follow; the message says why.
struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The arguments after the program name. Throws UsageError.
Options parseCommandLine(const std::vector<std::string>& args);

std::string usage();

// `pattern` with "####" replaced by the frame number, zero-padded to four
// digits ("-001" for -1).
std::string frameName(const std::string& pattern, long long frame);

bool hasFrameField(const std::string& pattern);

// The most pixels the plug-in takes in one image.
inline constexpr long long kMaxPixels = 16777216;

// What the command says of a frame beyond kMaxPixels, after naming it.
inline constexpr const char* kOverLimit = "more than 16,777,216 pixels, the plug-in's image limit";

}  // namespace vespira_render
