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
    std::string output;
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

}  // namespace vespira_render
