#pragma once

// One load of the bundle as a host with a plug-in cache makes it, for the
// unload tests: its own host, load, describe, instances over a small black
// frame, and on release the instances destroyed and the bundle unloaded.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ofx_test_host.hpp"

namespace unloadtest {

constexpr OfxRectI kFrame{0, 0, 96, 54};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline void expect(bool holds, const std::string& what) {
    if (!holds) throw Failure(what);
}

inline std::uint64_t hashOf(const std::vector<unsigned char>& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

struct Session {
    ofxhost::Host host;
    std::unique_ptr<ofxhost::Plugin> plugin;
    std::vector<std::unique_ptr<ofxhost::Instance>> instances;

    Session(const std::string& bundle, std::function<void(const std::string&)> onError) {
        host.onError(std::move(onError));
        plugin = std::make_unique<ofxhost::Plugin>(host, bundle);
        expect(plugin->load() == kOfxStatOK, "the load action failed");
        expect(plugin->describe() == kOfxStatOK, "describe failed");
        expect(plugin->describeInContext(std::string(kOfxImageEffectContextFilter)) == kOfxStatOK,
               "describe in context failed");
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ofxhost::Instance& instance() {
        instances.push_back(std::make_unique<ofxhost::Instance>(*plugin, kOfxImageEffectContextFilter));
        ofxhost::Instance& fx = *instances.back();
        expect(fx.create() == kOfxStatOK, "create instance failed");
        auto source = ofxhost::Image::make(kFrame, 4);
        source->fill([](int, int) { return std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}; });
        fx.setSource(source);
        fx.setOutput(ofxhost::Image::make(kFrame, 4));
        return fx;
    }

    ~Session() {
        for (auto& fx : instances) fx->destroy();
        instances.clear();
        plugin.reset();  // "OfxActionUnload", then dlclose
    }
};

inline std::uint64_t render(ofxhost::Instance& fx) {
    expect(fx.render(0.0, kFrame) == kOfxStatOK, "the render failed");
    return hashOf(fx.output()->storage);
}

}  // namespace unloadtest
