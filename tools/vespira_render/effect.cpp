/*
 * Drives the loaded plug-in through the OFX actions for one effect and turns each refusal into a
 * Failure that says what was answered. The calls build on each other: bundleBinary gives the path
 * that open loads and describes, create then brings the instance to life, and renderFrame can run
 * after that for one frame after another. They share the Effect, whose host collects the plug-in's
 * messages for the error texts. Within a frame the inputs are attached to clips first, then
 * preferences and region of definition decide the shape of the output image, and the render fills
 * it.
 */
#include "tools/vespira_render/effect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>

#include "tools/vespira_render/command_line.hpp"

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

// The reverse of premultiplication(); a string that is neither of the two named here, an empty one
// included, counts as opaque.
Alpha alphaOf(const std::string& premultiplication) {
    if (premultiplication == kOfxImagePreMultiplied) return Alpha::premultiplied;
    if (premultiplication == kOfxImageUnPreMultiplied) return Alpha::straight;
    return Alpha::opaque;
}

const char* componentsOf(int channels) { return channels == 3 ? kOfxImageComponentRGB : kOfxImageComponentRGBA; }

// A property that is missing, of another type or without values gives "", so callers can test for
// emptiness to learn that the plug-in left the choice open.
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

// A host image over the picture's own pixels, which outlive the render: no
// copy of a whole frame on the way in or out. The plug-in reads inputs only.
std::shared_ptr<ofxhost::Image> hostImage(OfxRectI bounds, int components, float* pixels, Alpha alpha, double scale) {
    auto image = ofxhost::Image::make(bounds, components, 0, false);
    // The data member and the property must name the same memory, since the host side and the
    // plug-in each find the pixels through their own one.
    image->data = reinterpret_cast<unsigned char*>(pixels);
    image->props.setPointer(kOfxImagePropData, {pixels});
    image->setPremultiplication(premultiplication(alpha));
    image->setRenderScale(scale, scale);
    return image;
}

// Places the picture's first pixel at 0,0. The image only borrows the pixels, so the picture must
// stay alive and its pixel vector must not be resized while a clip holds the image.
std::shared_ptr<ofxhost::Image> hostImage(const Picture& picture, double scale) {
    return hostImage({0, 0, picture.width, picture.height}, picture.channels,
                     const_cast<float*>(picture.pixels.data()), picture.alpha, scale);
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
    // The small offsets absorb rounding error in the product. For x2 = 100 at scale 1.1 the
    // product is 110.00000000000001, which ceil alone would turn into 111 columns; less 1e-7 it
    // gives 110.
    return OfxRectI{static_cast<int>(std::floor(r.x1 * scale + 1e-7)), static_cast<int>(std::floor(r.y1 * scale + 1e-7)),
                    static_cast<int>(std::ceil(r.x2 * scale - 1e-7)), static_cast<int>(std::ceil(r.y2 * scale - 1e-7))};
}

// The first message follows a colon and later ones a semicolon: "frame 5: the plug-in answered
// status 1 (kOfxStatFailed: the action failed): first; second".
std::string refusal(const std::string& what, int status, const std::vector<ofxhost::Message>& messages) {
    std::string out = what + ": the plug-in answered status " + std::to_string(status) + " (" + statusText(status) + ")";
    for (std::size_t i = 0; i < messages.size(); ++i) out += (i == 0 ? ": " : "; ") + messages[i].text;
    return out;
}

void check(Effect& effect, const std::string& what, int status) {
    if (status != kOfxStatOK) throw Failure(refusal(what, status, effect.host.messages()));
}

// Seventeen significant digits identify a double exactly, while whole values stay short: 5.0 gives
// "5", but 0.1 gives "0.10000000000000001".
std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// What the command can see of a frame the plug-in refused without a word.
std::string likelyCause(const Frame& frame) {
    // Widened to long long so that the product w * h below is not computed in int.
    const long long w = frame.source.picture->width;
    const long long h = frame.source.picture->height;
    const std::string seen = " (frame " + std::to_string(w) + "x" + std::to_string(h) + " at render scale " +
                             number(frame.scale) + ", time " + number(frame.time) + ")";
    std::string cause;
    // Written as a negated comparison so that NaN, for which every ordering test is false, lands
    // in this branch too; the time test below does the same.
    if (!(frame.scale <= kMaxRenderScale))
        cause = "the render scale " + number(frame.scale) + " is above " + number(kMaxRenderScale) +
                ", the most the plug-in takes";
    else if (!(std::fabs(frame.time) <= kMaxTime))
        cause = "the time " + number(frame.time) + " is beyond " + number(kMaxTime) + " either side of 0, the plug-in's range";
    else if (w * h > kMaxPixels)
        cause = "the frame " + std::to_string(w) + "x" + std::to_string(h) + " has " + kOverLimit;
    else {
        // Reached only when the cheap checks find nothing, because it may read every float of
        // every input. An absent matte is a null pointer and is skipped; the first input with a
        // bad value is the one named.
        for (auto [name, input] : {std::pair<const char*, const Input*>{"Source", &frame.source},
                                   {"Mask", frame.mask ? &*frame.mask : nullptr},
                                   {"Protection", frame.protection ? &*frame.protection : nullptr}}) {
            if (input == nullptr) continue;
            const std::vector<float>& v = input->picture->pixels;
            if (std::any_of(v.begin(), v.end(), [](float f) { return !std::isfinite(f); })) {
                const std::string from = input->file.empty() ? "" : ", from " + input->file + ",";
                cause = std::string("the ") + name + " image" + from + " holds NaN or infinite values";
                break;
            }
        }
    }
    // The frame's size, scale and time are added only when no cause was found.
    if (cause.empty()) return "; it logged nothing" + seen;
    return "; it logged nothing; likely cause: " + cause;
}

}  // namespace

Effect::~Effect() {
    // The instance has to go while the plug-in is still loaded. Left to the members' own
    // destruction it would go after this body, and so after the unload action.
    instance.reset();
    if (loaded && plugin) plugin->action(kOfxActionUnload, nullptr, nullptr, nullptr);
}

std::string statusText(int status) {
    // Indexed by the status value itself, so the rows must stay in the numeric order of the OFX
    // codes, from kOfxStatOK = 0 to kOfxStatReplyDefault = 14.
    static const char* const names[][2] = {
        {"kOfxStatOK", "done"},
        {"kOfxStatFailed", "the action failed"},
        {"kOfxStatErrFatal", "a fatal error"},
        {"kOfxStatErrUnknown", "an unknown error"},
        {"kOfxStatErrMissingHostFeature", "the host lacks a feature the plug-in needs"},
        {"kOfxStatErrUnsupported", "something the plug-in does not support"},
        {"kOfxStatErrExists", "something that exists already"},
        {"kOfxStatErrFormat", "a format the plug-in does not support"},
        {"kOfxStatErrMemory", "not enough memory, or more pixels than it takes"},
        {"kOfxStatErrBadHandle", "a bad handle"},
        {"kOfxStatErrBadIndex", "an index out of range"},
        {"kOfxStatErrValue", "a value it does not accept"},
        {"kOfxStatReplyYes", "yes"},
        {"kOfxStatReplyNo", "no"},
        {"kOfxStatReplyDefault", "the default"},
    };
    if (status >= 0 && status < static_cast<int>(sizeof names / sizeof names[0]))
        return std::string(names[status][0]) + ": " + names[status][1];
    return "an unknown status";
}

std::string bundleBinary(const std::string& path) {
    if (path.empty()) return ofxhost::defaultBundlePath();
    if (!isDirectory(path)) {
        if (!exists(path)) throw Failure("no plug-in at " + path);
        return path;
    }
    // Trailing slashes would leave the base name empty: "/x/Foo.ofx.bundle/" has to be read as
    // "/x/Foo.ofx.bundle". The size test keeps a lone "/" whole.
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Without a slash, find_last_of gives npos and adding 1 wraps to 0, so the whole string is the
    // base name.
    const std::string base = folder.substr(folder.find_last_of('/') + 1);
    const std::string suffix = ".ofx.bundle";
    // The length test uses <= so that a folder called just ".ofx.bundle", with no name before the
    // suffix, is refused; it also keeps the subtraction from wrapping.
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        throw Failure(path + " is a folder but not a NAME.ofx.bundle");
    // Only ".bundle" is cut: "Foo.ofx.bundle" gives "Foo.ofx", looked for as
    // Contents/Linux-x86-64/Foo.ofx.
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
    // Set as soon as the load action succeeds, so that a failure in a later step still leads to
    // the unload action in the destructor, and a failed load does not.
    effect.loaded = true;
    check(effect, "describing the effect", effect.plugin->describe());
    const char* context = general ? kOfxImageEffectContextGeneral : kOfxImageEffectContextFilter;
    check(effect, std::string("describing the effect in the context ") + context,
          effect.plugin->describeInContext(std::string(context)));
    effect.label = text(effect.plugin->descriptor()->props, kOfxPropLabel);
    effect.instance = std::make_unique<ofxhost::Instance>(*effect.plugin, context);
}

// Needs open() to have succeeded, since it uses the instance made there.
void create(Effect& effect) { check(effect, "creating the instance", effect.instance->create()); }

Rendered renderFrame(Effect& effect, const Frame& frame) {
    ofxhost::Instance& fx = *effect.instance;
    const std::string at = "frame " + number(frame.time);

    // The images point into pictures this call does not keep: they leave the
    // clips however the call ends.
    struct Release {
        ofxhost::Instance& fx;
        ~Release() {
            fx.setOutput(nullptr);
            fx.setSource(nullptr);
            for (const char* name : {"Mask", "Protection"})
                if (ofxhost::Clip* clip = fx.effect().clip(name)) detach(*clip);
        }
    } release{fx};
    fx.setSource(hostImage((*frame.source.picture), frame.scale), frame.source.region);
    // A list never relocates its elements, so adding the Protection picture leaves the pixel
    // pointer already handed out for Mask valid.
    std::list<Picture> rgba;  // mattes given an alpha channel, alive through the render
    for (auto [name, input] : {std::pair<const char*, const std::optional<Input>*>{"Mask", &frame.mask},
                               std::pair<const char*, const std::optional<Input>*>{"Protection", &frame.protection}}) {
        ofxhost::Clip* clip = fx.effect().clip(name);
        // An input for a clip the effect does not define is passed over without an error.
        if (clip == nullptr) continue;
        if (*input) {
            // The clips take RGBA or Alpha; an RGB image gains an opaque alpha.
            const Picture& picture = *(*input)->picture;
            if (picture.channels != 4) rgba.push_back(withAlphaChannel(picture));
            attach(*clip, hostImage(picture.channels == 4 ? picture : rgba.back(), frame.scale), (*input)->region);
        } else {
            detach(*clip);
        }
    }
    fx.currentTime = frame.time;

    // The output as the plug-in prefers it; components it leaves to the
    // host follow the source.
    ofxhost::Clip& output = fx.clip("Output");
    output.props.setString(kOfxImageEffectPropComponents, {componentsOf((*frame.source.picture).channels)});
    // A refusal without a message gets what the command can see of the frame.
    auto check = [&](const std::string& what, OfxStatus status) {
        if (status == kOfxStatOK) return;
        const std::vector<ofxhost::Message> messages = effect.host.messages();
        throw Failure(refusal(what, status, messages) + (messages.empty() ? likelyCause(frame) : ""));
    };
    ofxhost::PropertySet preferences;
    // Messages gather in the host across calls; clearing them here makes a refusal quote only what
    // was logged for this frame.
    effect.host.clearMessages();
    // The time runs from here to the end of the render action, including the making of the output
    // picture but not the preparation of the inputs above.
    const auto start = std::chrono::steady_clock::now();
    check(at + ": clip preferences", fx.clipPreferences(preferences));
    std::string premult = text(preferences, kOfxImageEffectPropPreMultiplication);
    // An unanswered premultiplication is taken as straight alpha.
    if (premult.empty()) premult = kOfxImageUnPreMultiplied;
    const std::string components =
        text(preferences, std::string(kOfxImageClipPropComponents_) + "Output");

    OfxRectD rod{0.0, 0.0, 0.0, 0.0};
    check(at + ": region of definition", fx.regionOfDefinition(frame.time, {frame.scale, frame.scale}, rod));
    // The region comes back in canonical coordinates: 1920x1080 at scale 0.5 becomes 960x540
    // pixels. Its corner need not be 0,0, so the output picture is sized from differences.
    const OfxRectI bounds = pixelsOf(rod, frame.scale);
    if (bounds.x2 <= bounds.x1 || bounds.y2 <= bounds.y1)
        throw Failure(at + ": the plug-in gives an empty region of definition");

    Rendered rendered;
    // Any answer other than RGB, an empty one included, gives four channels.
    const int channels = components == kOfxImageComponentRGB ? 3 : 4;
    rendered.picture = blankPicture(bounds.x2 - bounds.x1, bounds.y2 - bounds.y1, channels,
                                    channels == 4 ? alphaOf(premult) : Alpha::opaque);
    Picture& out = rendered.picture;
    auto image = hostImage(bounds, out.channels, out.pixels.data(), out.alpha, frame.scale);
    // hostImage derived its string from out.alpha, which is opaque for three channels; this puts
    // back the plug-in's own answer.
    image->setPremultiplication(premult);
    fx.setOutput(image);

    const OfxStatus status = fx.render(frame.time, bounds, {frame.scale, frame.scale});
    // Read before the status check, so building an error text is never timed.
    rendered.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    check(at, status);

    return rendered;
}

}  // namespace vespira_render
