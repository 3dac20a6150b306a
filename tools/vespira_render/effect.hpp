#pragma once

// The plug-in driven as a host drives it: the bundle loaded through the OFX
// test host, one instance of its effect, and one frame rendered at a time.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ofx_test_host.hpp"
#include "tools/vespira_render/pictures.hpp"

namespace vespira_render {

// The bundle or the plug-in failed; the message says what it answered.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Effect {
    ofxhost::Host host;  // declared first: outlives the plug-in and the instance
    std::unique_ptr<ofxhost::Plugin> plugin;
    std::unique_ptr<ofxhost::Instance> instance;
    std::string label;  // the effect's label, as the plug-in describes it
    bool loaded = false;

    Effect() = default;
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;
    ~Effect();  // destroys the instance, then unloads the plug-in
};

// The plug-in binary a --bundle path names: the path itself, or for a
// NAME.ofx.bundle folder its Contents/Linux-x86-64/NAME.ofx. Empty gives
// the bundle this build made.
std::string bundleBinary(const std::string& path);

// Loads the binary, describes the effect and makes (but does not create)
// an instance in the filter context, or the general one with `general`.
void open(Effect& effect, const std::string& binary, bool general);

// "OfxActionCreateInstance".
void create(Effect& effect);

// "kOfxStatFailed" and so on, with what the status means:
// "kOfxStatErrValue: a value it does not accept".
std::string statusText(int status);

// The limits the plug-in sets on a render, as far as the command can see
// them coming.
inline constexpr double kMaxRenderScale = 16.0;
inline constexpr double kMaxTime = 1e9;  // either side of 0

// One input image: its pixels at the render scale and the frame it covers
// in the host's canonical coordinates (its full-size pixels).
struct Input {
    std::shared_ptr<const Picture> picture;
    OfxRectD region{0.0, 0.0, 0.0, 0.0};
    std::string file;  // "the plate NAME" and so on; empty for the black frame
};

struct Frame {
    double time = 0.0;
    double scale = 1.0;  // render scale, x and y
    Input source;
    std::optional<Input> mask;
    std::optional<Input> protection;
};

struct Rendered {
    Picture picture;
    double seconds = 0.0;  // in the plug-in's actions, not in the host's copies
};

// Renders one frame into an output image made as a host makes it (the
// components and premultiplication the plug-in prefers, the region of
// definition it gives) and returns that image's pixels, colour related to
// alpha as the plug-in declared. Throws Failure with the status, what it
// means and the messages the plug-in logged, or when it logged none the
// likely cause the command can see.
Rendered renderFrame(Effect& effect, const Frame& frame);

}  // namespace vespira_render
