// The entry-point fuzz target. One input plays a hostile host through the
// built bundle's whole life: load, describe, describe in a context, create an
// instance, a few actions in any order, destroy. The input chooses every
// parameter value, the images (bounds anywhere in the int range, row bytes,
// components, premultiplication, pixel values), the regions of definition,
// the optional inputs, the host calls that fail and when the host aborts.
//
// After each action: the reply is one the plug-in may give (or the code the
// host itself answered), no image is left held, the inputs' bytes are
// unchanged, a failed or aborted render left the output untouched and a
// successful one wrote every window pixel and nothing else, row padding
// included.

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "host/ofx_test_host.hpp"
#include "ofx_fuzz_failures.hpp"
#include "ofx_fuzz_images.hpp"

namespace {

using ofxhost::Host;
using ofxhost::Image;
using ofxhost::Instance;
using ofxhost::Param;
using ofxhost::Plugin;
using ofxhost::PropertySet;
using orvanta::fuzz::Reader;
using ofxfuzz::Picture;
using ofxfuzz::Replies;
using ofxfuzz::fail;
using ofxfuzz::injectDescribe;
using ofxfuzz::injectInstance;
using ofxfuzz::kParamNames;
using ofxfuzz::playing;
using ofxfuzz::bytesOf;
using ofxfuzz::describeClip;
using ofxfuzz::fillSentinel;
using ofxfuzz::isSentinel;
using ofxfuzz::kPremultiplications;
using ofxfuzz::makeImage;
using ofxfuzz::pick;
using ofxfuzz::rare;
using ofxfuzz::regionOf;

// The scene of one input: the instance and every image it was given.
struct Scene {
    Instance* fx = nullptr;
    Picture source;
    Picture mask;
    Picture protection;
    std::shared_ptr<Image> output;
    double scale = 1.0;  // the images' render scale
    std::map<std::string, double> values;  // what the host answers for each parameter
};

int hostInt(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// Whether the plug-in takes the value the host answers for v: integral
// parameters are read through the host's int conversion (NaN arrives as 0,
// infinities as the int limits), and a boolean, whose descriptor carries no
// range, still accepts only 0 and 1.
bool inRange(const Param& p, double v) {
    if (p.integral()) v = hostInt(v);
    if (!std::isfinite(v)) return false;
    if (p.type == kOfxParamTypeDouble)
        return v >= p.props.real(kOfxParamPropMin) && v <= p.props.real(kOfxParamPropMax);
    if (p.type == kOfxParamTypeChoice) return v >= 0 && v < p.props.dimension(kOfxParamPropChoiceOption);
    if (p.type == kOfxParamTypeBoolean) return v == 0 || v == 1;
    return true;
}

// Whether the window must receive the source's stored values unchanged.
bool bypass(const Scene& s) {
    auto value = [&](const char* name) { return s.values.at(name); };
    return value("mix") == 0.0 && hostInt(value("view")) == 0 && hostInt(value("vespira_output")) != 1;
}

// Every parameter valid, so an action that samples them may succeed.
bool allValid(Scene& s) {
    for (const auto& p : s.fx->effect().params.params) {
        if (p->type != kOfxParamTypeDouble && !p->integral()) continue;
        if (!inRange(*p, s.values.at(p->name))) return false;
    }
    return true;
}

void setValue(Scene& s, Reader& in, Param& p) {
    double v = 0.0;
    if (p.type == kOfxParamTypeDouble) {
        v = in.around(p.props.real(kOfxParamPropMin), p.props.real(kOfxParamPropMax), p.props.real(kOfxParamPropDefault));
    } else {
        const int options = p.type == kOfxParamTypeChoice ? p.props.dimension(kOfxParamPropChoiceOption) : 2;
        const double def = p.props.integer(kOfxParamPropDefault);
        switch (in.below(4)) {
            case 0: v = in.below(options); break;
            case 1: v = in.around(0.0, options - 1.0, def); break;
            case 2: v = in.below(options) + 0.5; break;
            default: v = in.real(); break;
        }
    }
    s.values[p.name] = v;
    s.fx->setParam(p.name, v);
}

std::vector<Param*> valueParams(Instance& fx) {
    std::vector<Param*> out;
    for (const auto& p : fx.effect().params.params)
        if (p->type == kOfxParamTypeDouble || p->integral()) out.push_back(p.get());
    return out;
}

// A thin sky unless the input asks for a full one: the sky's work grows with
// its star population whatever the frame's size (a third of a second per
// render at the default), far more than the milliseconds an input may take.
// Under the address sanitizer a full sky takes seconds: about one input in a
// thousand asks for one, and the replay grants it, libFuzzer only with
// ORVANTA_FUZZ_SLOW set (it would keep every such input for its new values
// and slow to a crawl).
bool exploring = false;

void tameSlowSky(Scene& s, Reader& in) {
    static const bool slow = std::getenv("ORVANTA_FUZZ_SLOW") != nullptr;
    const bool full = rare(in, 32);
    if (full && rare(in, 32) && (!exploring || slow)) return;
    const double density = s.values.at("vespira_density");
    if (density > 0.01 && density <= 2.0) {
        s.values["vespira_density"] = density * 0.005;
        s.fx->setParam("vespira_density", density * 0.005);
    }
}

void expectBalanced(Scene& s, Host& host, const char* action) {
    if (host.held() != 0) fail(std::string(action) + " left " + std::to_string(host.held()) + " image(s) held");
    for (const std::string& name : s.fx->effect().clipNames()) {
        ofxhost::Clip& clip = s.fx->clip(name);
        if (clip.releases.load() > clip.fetches.load()) fail(std::string(action) + " released more than fetched");
    }
    for (const Picture* p : {&s.source, &s.mask, &s.protection}) {
        if (p->image && p->image->storage != p->bytes) fail(std::string(action) + " changed an input image");
    }
}

OfxRectI windowOf(Reader& in, const Image& source) {
    const OfxRectI b = source.bounds;
    switch (in.below(10)) {
        case 6: {
            // A part of the bounds, which may reach past them (kept in the int range).
            const int w = std::max(b.x2 - b.x1, 0), h = std::max(b.y2 - b.y1, 0);
            const int x1 = b.x1 + in.below(w > 0 ? w : 1), y1 = b.y1 + in.below(h > 0 ? h : 1);
            const std::int64_t x2 = static_cast<std::int64_t>(x1) + in.between(0, w);
            const std::int64_t y2 = static_cast<std::int64_t>(y1) + in.between(0, h);
            return OfxRectI{x1, y1, static_cast<int>(std::min<std::int64_t>(x2, INT_MAX)),
                            static_cast<int>(std::min<std::int64_t>(y2, INT_MAX))};
        }
        case 7: return OfxRectI{INT_MIN, INT_MIN, INT_MAX, INT_MAX};
        case 8: return OfxRectI{b.x2, b.y1, b.x1, b.y2};
        case 9: return OfxRectI{static_cast<int>(in.u32()), static_cast<int>(in.u32()), static_cast<int>(in.u32()),
                                static_cast<int>(in.u32())};
        default: return b;
    }
}

double timeOf(Reader& in) { return rare(in, 4) ? in.around(-1e9, 1e9, 0.0) : 0.0; }

OfxPointD scaleOf(Reader& in, const Scene& s) {
    if (!rare(in, 8)) return {s.scale, s.scale};
    return {in.around(0.0, 16.0, s.scale), in.around(0.0, 16.0, s.scale)};
}

// Leaves out or shortens a property of the action's arguments, now and then.
void damage(Reader& in, Replies& replies, PropertySet& args) {
    if (!rare(in, 16)) return;
    static const char* const names[] = {kOfxPropTime, kOfxImageEffectPropRenderWindow, kOfxImageEffectPropRenderScale};
    const char* name = pick(in, names);
    if (in.flag()) {
        args.remove(name);
        replies.host.insert(kOfxStatErrUnknown);
    } else {
        if (std::string(name) == kOfxPropTime) args.setDouble(name, {});
        if (std::string(name) == kOfxImageEffectPropRenderWindow) args.setInt(name, {0, 0});
        if (std::string(name) == kOfxImageEffectPropRenderScale) args.setDouble(name, {1.0});
        replies.host.insert(kOfxStatErrBadIndex);
    }
}

void render(Reader& in, Scene& s, Host& host, Replies& replies) {
    Instance& fx = *s.fx;
    const OfxTime t = timeOf(in);
    const OfxRectI window = windowOf(in, *s.source.image);
    const OfxPointD scale = scaleOf(in, s);
    long long abortAt = 0;
    switch (in.below(8)) {
        case 6: abortAt = in.between(1, 4); break;
        case 7: abortAt = in.between(1, 300); break;
        default: break;
    }
    fx.effect().abortCalls = 0;
    fx.abortFrom(abortAt);
    PropertySet args = fx.renderArgs(t, window, scale);
    damage(in, replies, args);
    if (s.output) fillSentinel(*s.output);

    const OfxStatus status = fx.render(args);
    replies.expect("render", status,
                   {kOfxStatOK, kOfxStatFailed, kOfxStatErrUnsupported, kOfxStatErrMemory, kOfxStatErrBadHandle,
                    kOfxStatErrValue});
    expectBalanced(s, host, "render");
    const bool aborted = abortAt > 0 && fx.abortCalls() >= abortAt;
    fx.abortFrom(0);
    if (!s.output || s.output->storage.empty()) return;
    Image& out = *s.output;

    if (status != kOfxStatOK || aborted) {
        for (std::size_t i = 0; i + 4 <= out.storage.size(); i += 4) {
            if (!isSentinel(&out.storage[i]))
                fail(aborted ? "an aborted render wrote its output" : "a failed render wrote its output");
        }
        return;
    }

    // The window as the plug-in cuts it to the output's bounds.
    const OfxRectI w{std::max(window.x1, out.bounds.x1), std::max(window.y1, out.bounds.y1),
                     std::min(window.x2, out.bounds.x2), std::min(window.y2, out.bounds.y2)};
    std::vector<bool> inWindow(out.storage.size() / 4, false);
    const bool copy = bypass(s);
    for (int y = w.y1; y < w.y2; ++y) {
        for (int x = w.x1; x < w.x2; ++x) {
            const std::size_t at = static_cast<std::size_t>(reinterpret_cast<unsigned char*>(out.at(x, y)) -
                                                            out.storage.data());
            for (int c = 0; c < out.components; ++c) {
                const unsigned char* p = &out.storage[at + 4 * static_cast<std::size_t>(c)];
                if (isSentinel(p)) fail("a successful render left a window pixel unwritten");
                inWindow[at / 4 + static_cast<std::size_t>(c)] = true;
                if (copy && std::memcmp(p, s.source.image->at(x, y) + c, 4) != 0)
                    fail("the bypass did not copy the source's stored value");
            }
        }
    }
    for (std::size_t i = 0; i < inWindow.size(); ++i) {
        if (!inWindow[i] && !isSentinel(&out.storage[4 * i])) fail("a render wrote outside its window");
    }
}

void identity(Reader& in, Scene& s, Host& host, Replies& replies) {
    const OfxTime t = timeOf(in);
    const OfxRectI window = windowOf(in, *s.source.image);
    const OfxPointD scale = scaleOf(in, s);
    const Instance::Identity r = s.fx->isIdentity(t, window, scale);
    replies.expect("is-identity", r.status, {kOfxStatOK, kOfxStatReplyDefault, kOfxStatErrBadHandle, kOfxStatErrValue});
    expectBalanced(s, host, "is-identity");
    if (replies.host.empty() && std::isfinite(t) && std::fabs(t) <= 1e9 && allValid(s)) {
        const bool same = bypass(s);
        if (same != (r.status == kOfxStatOK)) fail("is-identity disagrees with the bypass rule");
        if (same && (r.clip != "Source" || std::memcmp(&r.time, &t, sizeof t) != 0))
            fail("is-identity named another clip or time");
    }
}

void regions(Reader& in, Scene& s, Host& host, Replies& replies) {
    const OfxTime t = timeOf(in);
    const OfxPointD scale = scaleOf(in, s);
    if (in.flag()) {
        OfxRectD rod{0, 0, 0, 0};
        const OfxStatus status = s.fx->regionOfDefinition(t, scale, rod);
        replies.expect("region of definition", status, {kOfxStatOK, kOfxStatErrBadHandle, kOfxStatErrValue});
        const OfxRectD want = s.fx->clip("Source").rod;
        if (status == kOfxStatOK && std::memcmp(&rod, &want, sizeof rod) != 0)
            fail("the region of definition is not the source's");
    } else {
        PropertySet out;
        const OfxRectD asked{0.0, 0.0, 16.0, 16.0};
        const OfxStatus status = s.fx->regionsOfInterest(t, scale, asked, out);
        replies.expect("regions of interest", status, {kOfxStatOK, kOfxStatErrBadHandle, kOfxStatErrValue});
        if (status == kOfxStatOK && replies.host.empty()) {
            for (const std::string& name : s.fx->effect().clipNames()) {
                if (name == "Output") continue;
                ofxhost::Clip& clip = s.fx->clip(name);
                const std::vector<double> roi = out.doubles(kOfxImageClipPropRoI_ + name);
                const bool on = clip.props.integer(kOfxImageClipPropConnected) != 0;
                const OfxRectD want = on ? clip.rod : asked;
                if (roi.size() != 4 || std::memcmp(roi.data(), &want, sizeof want) != 0)
                    fail("the region of interest of " + name + " is not its region of definition");
            }
        }
    }
    expectBalanced(s, host, "regions");
}

void otherAction(Reader& in, Scene& s, Host& host, Replies& replies) {
    Instance& fx = *s.fx;
    switch (in.below(6)) {
        case 0: {
            std::vector<double> ranges;
            const OfxTime t = timeOf(in);
            const OfxStatus status = fx.framesNeeded(t, ranges);
            replies.expect("frames needed", status, {kOfxStatOK, kOfxStatErrBadHandle, kOfxStatErrValue});
            if (status == kOfxStatOK && (ranges.size() != 2 || std::memcmp(&ranges[0], &t, sizeof t) != 0 ||
                                         std::memcmp(&ranges[1], &t, sizeof t) != 0))
                fail("frames needed asked for other frames than its own");
            break;
        }
        case 1: {
            PropertySet out;
            const OfxStatus status = fx.clipPreferences(out);
            replies.expect("clip preferences", status, {kOfxStatOK, kOfxStatErrBadHandle});
            if (status == kOfxStatOK && replies.host.empty()) {
                // The sky layer is RGBA with straight alpha; a composite keeps the source's alpha.
                const bool layer = hostInt(s.values.at("vespira_output")) == 1;
                const std::string premult = out.string(kOfxImageEffectPropPreMultiplication);
                const std::string want = layer ? kOfxImageUnPreMultiplied
                                               : fx.clip("Source").props.string(kOfxImageEffectPropPreMultiplication);
                if (premult != want) fail("clip preferences declared " + premult + " for " + want);
                if (layer && out.string(std::string(kOfxImageClipPropComponents_) + "Output") != kOfxImageComponentRGBA)
                    fail("clip preferences did not make the sky layer RGBA");
                if (out.integer(kOfxImageEffectFrameVarying) != 1) fail("clip preferences did not vary by frame");
            }
            break;
        }
        case 2: {
            const char* name = pick(in, kParamNames);
            const OfxStatus status = fx.instanceChanged(name, timeOf(in));
            replies.expect("instance changed", status, {kOfxStatOK});
            break;
        }
        case 3: {
            const char* action = in.flag() ? kOfxImageEffectActionBeginSequenceRender
                                           : kOfxImageEffectActionEndSequenceRender;
            PropertySet args("inArgs:sequence", &host);
            args.setDouble(kOfxImageEffectPropFrameRange, {0.0, 10.0});
            args.setDouble(kOfxImageEffectPropFrameStep, {1.0});
            args.setInt(kOfxPropIsInteractive, {0});
            args.setDouble(kOfxImageEffectPropRenderScale, {s.scale, s.scale});
            replies.expect("sequence render", fx.action(action, &args, nullptr), {kOfxStatOK});
            break;
        }
        case 4: replies.expect("sync private data", fx.action(kOfxActionSyncPrivateData, nullptr, nullptr), {kOfxStatOK}); break;
        default: replies.expect("an unknown action", fx.action("OfxActionNoSuchThing", nullptr, nullptr), {kOfxStatReplyDefault}); break;
    }
    expectBalanced(s, host, "an action");
}

// An optional input: connected or not, of any components and geometry.
void optionalInput(Reader& in, Scene& s, const char* name, Picture& picture) {
    ofxhost::Clip* clip = s.fx->effect().clip(name);
    if (clip == nullptr || !rare(in, 4)) return;
    static const int components[] = {1, 4, 3, 2};
    auto image = makeImage(in, s.source.image.get(), pick(in, components), s.scale, false);
    clip->connect(true);
    describeClip(*clip, *image);
    clip->rod = regionOf(in, *image);
    clip->setImage(image);
    picture.image = image;
    picture.bytes = bytesOf(*image);
}

void play(Reader& in) {
    static const std::string bundle = ofxhost::defaultBundlePath();
    Host host;
    playing = &host;
    struct Forget {
        ~Forget() { playing = nullptr; }
    } forget;
    Replies replies;
    std::vector<std::string> errors;
    host.onError([&](const std::string& what) { errors.push_back(what); });
    auto noErrors = [&](const char* when) {
        if (!errors.empty()) fail(std::string("host error ") + when + ": " + errors.front());
    };

    if (rare(in, 32)) host.offer(in.flag() ? kOfxParameterSuite : kOfxImageEffectSuite, false);
    if (rare(in, 16)) host.offer(kOfxMessageSuite, false);
    if (rare(in, 16)) host.properties().setInt(kOfxImageEffectPropTemporalClipAccess, {0});
    Plugin plugin(host, bundle);
    const OfxStatus loaded = plugin.load();
    if (loaded != kOfxStatOK) {
        if (loaded != kOfxStatErrMissingHostFeature) fail("load replied " + std::to_string(loaded));
        replies.loaded = false;
        replies.expect("describe", plugin.describe(), {});
        replies.expect("unload", plugin.action(kOfxActionUnload, nullptr, nullptr, nullptr), {});
        return;
    }

    bool descriptorProps = false;
    OfxStatus descriptorCode = kOfxStatOK;
    std::string clipDefine;
    OfxStatus clipCode = kOfxStatOK;
    injectDescribe(in, host, replies, descriptorProps, descriptorCode, clipDefine, clipCode);
    const OfxStatus described = plugin.describe([&](ofxhost::Effect& e) {
        if (descriptorProps) e.failProps = descriptorCode;
    });
    replies.expect("describe", described, {kOfxStatOK});
    noErrors("in describe");
    if (described != kOfxStatOK) return;
    static const char* const contexts[] = {kOfxImageEffectContextGeneral, kOfxImageEffectContextFilter,
                                           "OfxImageEffectContextPaint"};
    const std::string context = pick(in, contexts);
    const OfxStatus inContext = plugin.describeInContext(context, [&](ofxhost::Effect& e) {
        if (!clipDefine.empty()) e.failClipDefine[clipDefine] = clipCode;
    });
    replies.expect("describe in context", inContext, {kOfxStatOK});
    noErrors("in describe in context");
    if (inContext != kOfxStatOK) return;

    Instance fx(plugin, context);
    Scene s;
    s.fx = &fx;
    for (Param* p : valueParams(fx)) s.values[p->name] = p->valueAt(0.0);
    const int changes = in.below(6);
    const std::vector<Param*> params = valueParams(fx);
    for (int i = 0; i < changes; ++i) setValue(s, in, *params[static_cast<std::size_t>(in.below(static_cast<int>(params.size())))]);
    tameSlowSky(s, in);

    if (rare(in, 8)) s.scale = in.flag() ? 0.5 : 0.25;
    static const int sourceComponents[] = {4, 3, 1, 2};
    const int components = rare(in, 3) ? pick(in, sourceComponents) : 4;
    s.source.image = makeImage(in, nullptr, components, s.scale, true);
    s.source.bytes = bytesOf(*s.source.image);
    fx.setSource(s.source.image);
    ofxhost::Clip& sourceClip = fx.clip("Source");
    sourceClip.rod = regionOf(in, *s.source.image);
    if (rare(in, 8)) {
        static const double rates[] = {0.0, -1.0, 23.976, std::numeric_limits<double>::quiet_NaN(), 1e300};
        sourceClip.props.setDouble(kOfxImageEffectPropFrameRate, {pick(in, rates)});
    }
    if (rare(in, 8)) sourceClip.props.setDouble(kOfxImageEffectPropFrameRange, {in.real(), in.real()});

    // The output: like the source, or another geometry or description.
    int outComponents = components;
    if (hostInt(s.values.at("vespira_output")) == 1 && !rare(in, 4)) outComponents = 4;
    if (rare(in, 8)) outComponents = pick(in, sourceComponents);
    const bool sameGeometry = !rare(in, 6);
    s.output = makeImage(in, sameGeometry ? s.source.image.get() : nullptr, outComponents, s.scale, true);
    if (std::optional<ofxhost::Property> premult = s.source.image->props.get(kOfxImageEffectPropPreMultiplication)) {
        if (outComponents == components && !rare(in, 6)) s.output->setPremultiplication(premult->strings.at(0));
    }
    fx.setOutput(s.output);

    optionalInput(in, s, "Mask", s.mask);
    optionalInput(in, s, "Protection", s.protection);
    injectInstance(in, fx, replies);

    const OfxStatus created = fx.create();
    replies.expect("create instance", created, {kOfxStatOK, kOfxStatErrBadHandle});
    noErrors("in create instance");
    if (created != kOfxStatOK) {
        if (fx.properties().pointer(kOfxPropInstanceData) != nullptr) fail("a failed create left instance data");
        // The host may still ask; the plug-in must find no instance.
        replies.expect("render without an instance", fx.render(0.0, s.source.image->bounds), {kOfxStatErrBadHandle});
        noErrors("after a failed create");
        return;
    }

    const int actions = 1 + in.below(6);
    for (int i = 0; i < actions; ++i) {
        switch (in.below(8)) {
            case 0: case 1: case 2: render(in, s, host, replies); break;
            case 3: identity(in, s, host, replies); break;
            case 4: regions(in, s, host, replies); break;
            case 5: otherAction(in, s, host, replies); break;
            case 6: {
                // The user edits a parameter between actions.
                setValue(s, in, *params[static_cast<std::size_t>(in.below(static_cast<int>(params.size())))]);
                tameSlowSky(s, in);
                break;
            }
            default: {
                // The host swaps the output's description.
                if (s.output && rare(in, 2)) s.output->setPremultiplication(pick(in, kPremultiplications));
                break;
            }
        }
        noErrors("during the actions");
    }

    // The host recovers before it destroys the instance: a host that cannot
    // hand the instance back would only make the plug-in's record leak.
    fx.effect().failProps = kOfxStatOK;
    const OfxStatus destroyed = fx.destroy();
    replies.expect("destroy instance", destroyed, {kOfxStatOK, kOfxStatErrBadHandle});
    noErrors("in destroy instance");
    if (destroyed == kOfxStatOK && fx.properties().pointer(kOfxPropInstanceData) != nullptr)
        fail("destroy left instance data");
    if (destroyed == kOfxStatOK && rare(in, 4)) {
        replies.expect("render after destroy", fx.render(0.0, s.source.image->bounds), {kOfxStatErrBadHandle});
        noErrors("after destroy");
    }
}

}  // namespace

// libFuzzer only: map the bundle before the first input, so that its
// coverage counters are known from the start; the replay never calls it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    exploring = true;
    Host host;
    Plugin plugin(host, ofxhost::defaultBundlePath());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    play(in);
    return 0;
}
