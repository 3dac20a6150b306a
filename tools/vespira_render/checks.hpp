#pragma once

// Everything the command can find wrong before it renders anything: every
// output folder writable, every input file of the range there and readable,
// every frame within the plug-in's pixel limit and every matte the frame's
// size. A whole render is never spent to find a bad file afterwards.

#include <string>
#include <vector>

#include "tools/vespira_render/command_line.hpp"
#include "tools/vespira_render/image_files.hpp"

namespace vespira_render {

struct FramePlan {
    long long number = 0;
    double time = 0.0;
    std::string plate;  // file names for this frame; empty when not given
    std::string mask;
    std::string protection;
    std::vector<std::string> outputs;
    Windows windows;  // the frame's full-size windows: the plate's, or the origin's
};

// The frames to render, in order, checked. Throws UsageError for a --size
// that --scale takes beyond the pixel limit and FileError for everything
// else, each with a message naming the file or the frame.
std::vector<FramePlan> planFrames(const Options& options);

// Pixels of one side at a render scale, as the plug-in's frame has them.
long long scaledSide(long long side, double scale);

}  // namespace vespira_render
