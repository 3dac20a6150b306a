#include "tools/vespira_render/effect.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vespira_render {

namespace {

const char* premultiplication(Alpha alpha) {
    switch (alpha) {
        case Alpha::straight: return kOfxImageUnPreMultiplied;
        case Alpha::premultiplied: return kOfxImagePreMultiplied;
        case Alpha::opaque: break;
    }
    return kOfxImageOpaque;
}

Alpha alphaOf(const std::string& premultiplication) {
    if (premultiplication == kOfxImagePreMultiplied) return Alpha::premultiplied;
    if (premultiplication == kOfxImageUnPreMultiplied) return Alpha::straight;
    return Alpha::opaque;
}

const char* componentsOf(int channels) { return channels == 3 ? kOfxImageComponentRGB : kOfxImageComponentRGBA; }

std::string text(const ofxhost::PropertySet& props, const std::string& name) {
    const std::optional<ofxhost::Property> p = props.get(name);
    if (!p || p->type != ofxhost::PropType::String || p->strings.empty()) return "";
    return p->strings[0];
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

std::shared_ptr<ofxhost::Image> hostImage(const Picture& picture, double scale) {
    auto image = ofxhost::Image::make({0, 0, picture.width, picture.height}, picture.channels);
    const std::size_t row = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.channels);
    for (int y = 0; y < picture.height; ++y)
        std::memcpy(image->at(0, y), picture.pixels.data() + row * static_cast<std::size_t>(y), row * sizeof(float));
    image->setPremultiplication(premultiplication(picture.alpha));
    image->setRenderScale(scale, scale);
    return image;
}

// The clip shows the image's layout, as a host describes a connected input.
void attach(ofxhost::Clip& clip, const std::shared_ptr<ofxhost::Image>& image, const OfxRectD& region) {
    clip.props.setString(kOfxImageEffectPropComponents, {componentsOf(image->components)});
    clip.props.setString(kOfxImageEffectPropPreMultiplication,
                         {image->props.string(kOfxImageEffectPropPreMultiplication)});
    clip.rod = region;
    clip.setImage(image);
    clip.connect(true);
}

void detach(ofxhost::Clip& clip) {
    clip.images = nullptr;
    clip.connect(false);
}

// Whole pixels covering a canonical region at a render scale (pixel aspect 1).
OfxRectI pixelsOf(const OfxRectD& r, double scale) {
    return OfxRectI{static_cast<int>(std::floor(r.x1 * scale + 1e-7)), static_cast<int>(std::floor(r.y1 * scale + 1e-7)),
                    static_cast<int>(std::ceil(r.x2 * scale - 1e-7)), static_cast<int>(std::ceil(r.y2 * scale - 1e-7))};
}

std::string refusal(const std::string& what, int status, const std::vector<ofxhost::Message>& messages) {
    std::string out = what + ": the plug-in answered status " + std::to_string(status) + " (" + statusName(status) + ")";
    for (std::size_t i = 0; i < messages.size(); ++i) out += (i == 0 ? ": " : "; ") + messages[i].text;
    return out;
}

void check(Effect& effect, const std::string& what, int status) {
    if (status != kOfxStatOK) throw Failure(refusal(what, status, effect.host.messages()));
}

}  // namespace

Effect::~Effect() {
    instance.reset();
    if (loaded && plugin) plugin->action(kOfxActionUnload, nullptr, nullptr, nullptr);
}

std::string statusName(int status) {
    static const char* const names[] = {
        "kOfxStatOK",          "kOfxStatFailed",       "kOfxStatErrFatal",    "kOfxStatErrUnknown",
        "kOfxStatErrMissingHostFeature", "kOfxStatErrUnsupported", "kOfxStatErrExists", "kOfxStatErrFormat",
        "kOfxStatErrMemory",   "kOfxStatErrBadHandle", "kOfxStatErrBadIndex", "kOfxStatErrValue",
        "kOfxStatReplyYes",    "kOfxStatReplyNo",      "kOfxStatReplyDefault",
    };
    if (status >= 0 && status < static_cast<int>(sizeof names / sizeof names[0])) return names[status];
    return "an unknown status";
}

std::string bundleBinary(const std::string& path) {
    if (path.empty()) return ofxhost::defaultBundlePath();
    if (!isDirectory(path)) {
        if (!exists(path)) throw Failure("no plug-in at " + path);
        return path;
    }
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string base = folder.substr(folder.find_last_of('/') + 1);
    const std::string suffix = ".ofx.bundle";
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        throw Failure(path + " is a folder but not a NAME.ofx.bundle");
    const std::string name = base.substr(0, base.size() - std::strlen(".bundle"));  // NAME.ofx
    const std::string binary = folder + "/Contents/Linux-x86-64/" + name;
    if (!exists(binary)) throw Failure("the bundle " + path + " holds no " + binary);
    return binary;
}

void open(Effect& effect, const std::string& binary, bool general) {
    // Calls a host would refuse are the plug-in's faults; say so and go on.
    effect.host.onError([](const std::string& what) {
        std::fprintf(stderr, "vespira-render: warning: the plug-in made a call a host refuses: %s\n", what.c_str());
    });
    try {
        effect.plugin = std::make_unique<ofxhost::Plugin>(effect.host, binary);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot load the plug-in: ") + e.what());
    }
    if (effect.plugin->count() < 1 || effect.plugin->record(0) == nullptr)
        throw Failure(binary + " offers no plug-in");
    check(effect, "loading " + binary, effect.plugin->load());
    effect.loaded = true;
    check(effect, "describing the effect", effect.plugin->describe());
    const char* context = general ? kOfxImageEffectContextGeneral : kOfxImageEffectContextFilter;
    check(effect, std::string("describing the effect in the context ") + context,
          effect.plugin->describeInContext(std::string(context)));
    effect.label = text(effect.plugin->descriptor()->props, kOfxPropLabel);
    effect.instance = std::make_unique<ofxhost::Instance>(*effect.plugin, context);
}

void create(Effect& effect) { check(effect, "creating the instance", effect.instance->create()); }

Picture renderFrame(Effect& effect, const Frame& frame) {
    ofxhost::Instance& fx = *effect.instance;
    const std::string at = "frame " + [&] {
        char t[64];
        std::snprintf(t, sizeof t, "%.17g", frame.time);
        return std::string(t);
    }();

    fx.setSource(hostImage(frame.source.picture, frame.scale), frame.source.region);
    for (auto [name, input] : {std::pair<const char*, const std::optional<Input>*>{"Mask", &frame.mask},
                               std::pair<const char*, const std::optional<Input>*>{"Protection", &frame.protection}}) {
        ofxhost::Clip* clip = fx.effect().clip(name);
        if (clip == nullptr) continue;
        if (*input) {
            // The clips take RGBA or Alpha; an RGB image gains an opaque alpha.
            attach(*clip, hostImage(withAlphaChannel((*input)->picture), frame.scale), (*input)->region);
        } else {
            detach(*clip);
        }
    }
    fx.currentTime = frame.time;

    // The output as the plug-in prefers it; components it leaves to the
    // host follow the source.
    ofxhost::Clip& output = fx.clip("Output");
    output.props.setString(kOfxImageEffectPropComponents, {componentsOf(frame.source.picture.channels)});
    ofxhost::PropertySet preferences;
    effect.host.clearMessages();
    check(effect, at + ": clip preferences", fx.clipPreferences(preferences));
    std::string premult = text(preferences, kOfxImageEffectPropPreMultiplication);
    if (premult.empty()) premult = kOfxImageUnPreMultiplied;
    const std::string components =
        text(preferences, std::string(kOfxImageClipPropComponents_) + "Output");

    OfxRectD rod{0.0, 0.0, 0.0, 0.0};
    check(effect, at + ": region of definition", fx.regionOfDefinition(frame.time, {frame.scale, frame.scale}, rod));
    const OfxRectI bounds = pixelsOf(rod, frame.scale);
    if (bounds.x2 <= bounds.x1 || bounds.y2 <= bounds.y1)
        throw Failure(at + ": the plug-in gives an empty region of definition");

    auto image = ofxhost::Image::make(bounds, components == kOfxImageComponentRGB ? 3 : 4);
    image->setPremultiplication(premult);
    image->setRenderScale(frame.scale, frame.scale);
    fx.setOutput(image);

    check(effect, at, fx.render(frame.time, bounds, {frame.scale, frame.scale}));

    Picture out;
    out.width = image->width();
    out.height = image->height();
    out.channels = image->components;
    out.alpha = out.channels == 4 ? alphaOf(premult) : Alpha::opaque;
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) *
                      static_cast<std::size_t>(out.channels));
    const std::size_t row = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.channels);
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + row * static_cast<std::size_t>(y), image->at(bounds.x1, bounds.y1 + y),
                    row * sizeof(float));
    return out;
}

}  // namespace vespira_render
