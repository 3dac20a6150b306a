// Loading a plug-in binary and driving its effect: descriptors, instances
// and the arguments of each action, as a host prepares them.

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "host/detail.hpp"
#include "host/ofx_test_host.hpp"

#ifndef ORVANTA_OFX_BUNDLE_PATH
#error "ORVANTA_OFX_BUNDLE_PATH must name the built bundle"
#endif

namespace ofxhost {

// ORVANTA_OFX_BUNDLE names another build of the bundle to load instead
// (the portable one, which scripts/test runs these tests against).
std::string defaultBundlePath() {
    // A variable that is set but empty counts as unset, so ORVANTA_OFX_BUNDLE="" still loads the
    // built bundle.
    const char* other = std::getenv("ORVANTA_OFX_BUNDLE");
    return other != nullptr && *other != '\0' ? other : ORVANTA_OFX_BUNDLE_PATH;
}

namespace {

// A private copy of the binary, so the loader maps it afresh.
std::string freshCopy(const std::string& path) {
    // mkdtemp writes the unique name over the X's, so this must be a writable array. The new path
    // matters: dlopen of a file that is already mapped returns the existing library along with its
    // static state.
    char dir[] = "/tmp/ofxhost-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make a folder for a fresh plug-in copy");
    // The name after the last slash. Without a slash, find_last_of gives npos, and npos + 1 wraps
    // to 0, so the whole path is the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    const std::string copy = std::string(dir) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    // Inserting a stream buffer that yields no characters sets failbit on out, so an empty source
    // file ends in the throw below, as an unreadable one does. The last buffered bytes are written
    // when out is destroyed on return, before the caller reaches dlopen.
    out << in.rdbuf();
    if (!in || !out) throw std::runtime_error("cannot copy " + path);
    return copy;
}

// Undoes freshCopy. The file goes first because rmdir removes only an empty folder.
void removeCopy(const std::string& copy) {
    std::remove(copy.c_str());
    const std::string dir = copy.substr(0, copy.find_last_of('/'));
    rmdir(dir.c_str());
}

// The host pointer goes to the effect, its parameter set and both property sets. The labels tell
// the sets apart in the write log: "descriptor" also yields "descriptor parameters".
std::unique_ptr<Effect> makeEffect(Host& host, const std::string& label, bool descriptor) {
    auto e = std::make_unique<Effect>();
    e->host = &host;
    e->descriptor = descriptor;
    e->props.setLabel(label);
    e->props.setHost(&host);
    e->params.host = &host;
    e->params.props.setLabel(label + " parameters");
    e->params.props.setHost(&host);
    return e;
}

}  // namespace

// ---- Plugin ---------------------------------------------------------------------

Plugin::Plugin(Host& host, const std::string& path, Fresh fresh) : host_(host) {
    std::string file = path;
    if (fresh == Fresh::yes) file = freshCopy(path);
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of an action.
    // RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded later.
    library_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Read straight after the failure, since dlerror reports only the latest loader error and a
    // later loader call may replace it.
    const char* problem = library_ == nullptr ? dlerror() : nullptr;
    // The copy can go as soon as dlopen returns, whether it worked or not: a mapped file stays
    // usable after its name is removed.
    if (fresh == Fresh::yes) removeCopy(file);
    if (library_ == nullptr) throw std::runtime_error("dlopen " + path + ": " + (problem ? problem : "?"));
    count_ = reinterpret_cast<OfxGetNumberOfPluginsFunction>(dlsym(library_, "OfxGetNumberOfPlugins"));
    get_ = reinterpret_cast<OfxGetPluginFunction>(dlsym(library_, "OfxGetPlugin"));
    if (count_ == nullptr || get_ == nullptr) {
        // A constructor that throws never reaches the destructor, so the library has to be closed
        // by hand here.
        dlclose(library_);
        throw std::runtime_error(path + " does not export OfxGetNumberOfPlugins and OfxGetPlugin");
    }
}

// Released as a host releases a plug-in it is done with: "OfxActionUnload"
// when a load succeeded, then the library is closed. Whether the binary
// leaves the process is the loader's and the plug-in's affair.
Plugin::~Plugin() {
    // The action runs code in the binary, so it must come before dlclose. The descriptors are
    // still alive while the plug-in handles it.
    if (loaded_) (void)action(kOfxActionUnload, nullptr, nullptr, nullptr);
    descriptor_.reset();
    contexts_.clear();
    dlclose(library_);
}

int Plugin::count() const { return count_(); }

OfxPlugin* Plugin::record(int nth) const { return get_(nth); }

// Null when the binary exports no such name. The address is good only while this Plugin lives.
void* Plugin::symbol(const char* name) const { return dlsym(library_, name); }

OfxStatus Plugin::load() { return load(host_.record()); }

// Calls setHost before the load action, so that the plug-in has its host by the time it loads. The
// record is passed on unchecked, which lets a test hand over a null or altered one.
OfxStatus Plugin::load(OfxHost* hostRecord) {
    OfxPlugin* plugin = record(0);
    if (plugin == nullptr || plugin->setHost == nullptr || plugin->mainEntry == nullptr) {
        host_.error("the plug-in offers no record to load");
        return kOfxStatFailed;
    }
    plugin->setHost(hostRecord);
    const OfxStatus status = plugin->mainEntry(kOfxActionLoad, nullptr, nullptr, nullptr);
    // Once one load has answered kOfxStatOK the flag stays set, even if a later load fails, and
    // the destructor sends a single unload however many loads succeeded.
    loaded_ = loaded_ || status == kOfxStatOK;
    return status;
}

// The single way into the plug-in for every action but load. It drives the binary's first record,
// fetched anew on each call, and passes null property sets on as null handles.
OfxStatus Plugin::action(const char* name, const void* handle, PropertySet* inArgs, PropertySet* outArgs) {
    OfxPlugin* plugin = record(0);
    if (plugin == nullptr || plugin->mainEntry == nullptr) {
        host_.error(std::string("no plug-in record for the action ") + (name ? name : "(null)"));
        return kOfxStatFailed;
    }
    return plugin->mainEntry(name, handle, inArgs ? inArgs->handle() : nullptr,
                             outArgs ? outArgs->handle() : nullptr);
}

// Replaces the earlier descriptor, so pointers taken from descriptor() before this call dangle
// afterwards. The new one is kept even when the plug-in refuses. `prepare` runs after the type is
// set, so it can override that too.
OfxStatus Plugin::describe(const std::function<void(Effect&)>& prepare) {
    descriptor_ = makeEffect(host_, "descriptor", true);
    descriptor_->props.setString(kOfxPropType, {"OfxTypeImageEffect"});
    if (prepare) prepare(*descriptor_);
    return action(kOfxActionDescribe, descriptor_->handle(), nullptr, nullptr);
}

OfxStatus Plugin::describeInContext(const std::optional<std::string>& context,
                                    const std::function<void(Effect&)>& prepare) {
    // A missing context and an empty one share the key "", so describing one replaces the other.
    const std::string key = context.value_or("");
    auto e = makeEffect(host_, "descriptor:" + key, true);
    e->context = key;
    // Only properties come over from the first descriptor; parameters and clips start empty for
    // the plug-in to define. Without an earlier describe() the properties start empty too.
    if (descriptor_) {
        PropertySet copy = descriptor_->props;
        e->props = copy;
    }
    e->props.setLabel("descriptor:" + key);
    e->props.setHost(&host_);
    if (context) e->props.setString(kOfxImageEffectPropContext, {*context});
    PropertySet in("inArgs:describeInContext", &host_);
    if (context) in.setString(kOfxImageEffectPropContext, {*context});
    if (prepare) prepare(*e);
    Effect* raw = e.get();
    // Stored before the action, so contextDescriptor() finds it even when the plug-in refuses.
    // `raw` is taken first because the move leaves `e` null. An earlier descriptor of the same
    // context is freed here.
    contexts_[key] = std::move(e);
    return action(kOfxImageEffectActionDescribeInContext, raw->handle(), &in, nullptr);
}

// Null until describeInContext() has run for this context. The pointer lasts until that context is
// described again or the Plugin goes.
Effect* Plugin::contextDescriptor(const std::string& context) {
    auto found = contexts_.find(context);
    return found == contexts_.end() ? nullptr : found->second.get();
}

// ---- Instance -------------------------------------------------------------------

Instance::Instance(Plugin& plugin, const std::string& context) : plugin_(plugin) {
    Host& host = plugin.host();
    Effect* described = plugin.contextDescriptor(context);
    // Describes only what is still lacking. A context descriptor kept from an earlier call is used
    // whatever the plug-in answered then, while a refusal here throws.
    if (described == nullptr) {
        if (plugin.descriptor() == nullptr && plugin.describe() != kOfxStatOK)
            throw std::runtime_error("the plug-in refused to describe itself");
        if (plugin.describeInContext(context) != kOfxStatOK)
            throw std::runtime_error("the plug-in refused to describe the context " + context);
        described = plugin.contextDescriptor(context);
    }

    effect_ = makeEffect(host, "instance", false);
    effect_->context = context;
    // Everything is copied from the descriptor, so changes to this instance reach neither the
    // descriptor nor other instances.
    effect_->props = described->props;
    effect_->props.setLabel("instance");
    effect_->props.setHost(&host);
    effect_->props.setString(kOfxImageEffectPropContext, {context});
    // The plug-in keeps the pointer to its own instance record here. It starts as null so that a
    // read before the first write finds a property.
    effect_->props.setPointer(kOfxPropInstanceData, {nullptr});
    effect_->props.setDouble(kOfxImageEffectPropFrameRate, {24.0});
    effect_->props.setDouble(kOfxImageEffectPropFrameRange, {0.0, 1000.0});
    effect_->props.setInt(kOfxPropIsInteractive, {0});

    // The value function and injected status are not copied, so each parameter starts at its
    // default with its call counters at zero.
    for (const auto& p : described->params.params) {
        auto copy = std::make_unique<Param>();
        copy->host = &host;
        copy->name = p->name;
        copy->type = p->type;
        copy->props = p->props;
        copy->props.setHost(&host);
        // Points into this Instance, so paramGetValue follows later changes to currentTime. This
        // is also a reason why an Instance must stay at one address; it can be neither copied nor
        // moved.
        copy->now = &currentTime;
        effect_->params.params.push_back(std::move(copy));
    }

    for (const auto& c : described->clips) {
        auto clip = std::make_unique<Clip>();
        clip->host = &host;
        clip->name = c->name;
        clip->props = c->props;
        clip->props.setLabel("clip:" + c->name);
        clip->props.setHost(&host);
        // The count and type are tested first because integer() throws when the property is absent
        // or not an int. A clip with Optional {1} starts disconnected with alpha components; one
        // without the property starts connected with RGBA.
        const bool optional = c->props.dimension(kOfxImageClipPropOptional) > 0 &&
                              c->props.get(kOfxImageClipPropOptional)->type == PropType::Int &&
                              c->props.integer(kOfxImageClipPropOptional) != 0;
        clip->props.setInt(kOfxImageClipPropConnected, {optional ? 0 : 1});
        clip->props.setString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
        clip->props.setString(kOfxImageEffectPropComponents,
                              {optional ? kOfxImageComponentAlpha : kOfxImageComponentRGBA});
        clip->props.setString(kOfxImageEffectPropPreMultiplication, {kOfxImageUnPreMultiplied});
        clip->props.setString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
        clip->props.setDouble(kOfxImagePropPixelAspectRatio, {1.0});
        clip->props.setDouble(kOfxImageEffectPropFrameRate, {24.0});
        clip->props.setDouble(kOfxImageEffectPropFrameRange, {0.0, 1000.0});
        effect_->clips.push_back(std::move(clip));
    }
}

// Sends the destroy action through plugin_, so the Plugin must outlive its instances.
Instance::~Instance() {
    if (created_) destroy();
}

OfxStatus Instance::create() {
    const OfxStatus status = plugin_.action(kOfxActionCreateInstance, handle(), nullptr, nullptr);
    // With any answer but kOfxStatOK the instance counts as not created, and the destructor sends
    // no destroy action.
    created_ = status == kOfxStatOK;
    return status;
}

// Sends the action even if create() never succeeded. Clearing the flag first keeps the destructor
// from sending it a second time.
OfxStatus Instance::destroy() {
    // The plug-in frees its record whatever it answers.
    created_ = false;
    return plugin_.action(kOfxActionDestroyInstance, handle(), nullptr, nullptr);
}

Clip& Instance::clip(const std::string& name) {
    Clip* c = effect_->clip(name);
    if (c == nullptr) throw std::out_of_range("no clip " + name);
    return *c;
}

Param& Instance::param(const std::string& name) {
    Param* p = effect_->params.find(name);
    if (p == nullptr) throw std::out_of_range("no parameter " + name);
    return *p;
}

void Instance::setParam(const std::string& name, double value) {
    param(name).value = [value](OfxTime) { return value; };
}

void Instance::setParam(const std::string& name, std::function<double(OfxTime)> value) {
    param(name).value = std::move(value);
}

namespace {

// Element i of a double property, or the fallback when it is absent, of another type or too short:
// a render scale holding only {0.5} gives 0.5 for i = 0 and the fallback for i = 1.
double firstDouble(const PropertySet& props, const char* name, int i, double fallback) {
    std::optional<Property> p = props.get(name);
    if (!p || p->type != PropType::Double || p->dimension() <= i) return fallback;
    return p->doubles[static_cast<std::size_t>(i)];
}

// Makes the clip agree with the image it will serve. Components and premultiplication stay as they
// were if the image lacks them, but the pixel aspect is written regardless, as 1.0 by default.
void describeClipImage(Clip& clip, const Image& image) {
    if (std::optional<Property> c = image.props.get(kOfxImageEffectPropComponents)) clip.props.setString(kOfxImageEffectPropComponents, c->strings);
    if (std::optional<Property> p = image.props.get(kOfxImageEffectPropPreMultiplication))
        clip.props.setString(kOfxImageEffectPropPreMultiplication, p->strings);
    clip.props.setDouble(kOfxImagePropPixelAspectRatio, {firstDouble(image.props, kOfxImagePropPixelAspectRatio, 0, 1.0)});
}

}  // namespace

void Instance::setSource(std::shared_ptr<Image> image, std::optional<OfxRectD> rod) {
    Clip& source = clip("Source");
    if (image) {
        const double par = firstDouble(image->props, kOfxImagePropPixelAspectRatio, 0, 1.0);
        const double sx = firstDouble(image->props, kOfxImageEffectPropRenderScale, 0, 1.0);
        const double sy = firstDouble(image->props, kOfxImageEffectPropRenderScale, 1, 1.0);
        // Pixels to canonical: x is multiplied by the pixel aspect and divided by the scale, y
        // only divided. Bounds {0, 0, 64, 32} with aspect 2 and scale 0.5 give {0, 0, 256, 64}.
        source.rod = rod.value_or(OfxRectD{image->bounds.x1 * par / sx, image->bounds.y1 / sy,
                                           image->bounds.x2 * par / sx, image->bounds.y2 / sy});
        describeClipImage(source, *image);
    } else if (rod) {
        source.rod = *rod;
    }
    // Also done for a null image, in which case the clip keeps its earlier properties. The move
    // comes last because the image is read above.
    source.setImage(std::move(image));
}

void Instance::setOutput(std::shared_ptr<Image> image) {
    Clip& out = clip("Output");
    if (image) describeClipImage(out, *image);
    // Shared with the clip so that output() can be read after the render. A null image clears it,
    // and the next render makes a new one.
    output_ = image;
    out.setImage(std::move(image));
}

std::shared_ptr<Image> Instance::outputLikeSource() const {
    Clip* source = effect_->clip("Source");
    // Asks for the frame at time 0 whatever time will be rendered, so a source whose size changes
    // over time needs setOutput(). With no frame there, the result is null.
    std::shared_ptr<Image> like = source != nullptr && source->images ? source->images(0.0) : nullptr;
    if (!like) return nullptr;
    // The source's row bytes are not carried over: the output's rows are packed even if the
    // source's are padded or run downwards.
    auto out = Image::make(like->bounds, like->components);
    for (const char* name : {kOfxImageEffectPropPreMultiplication, kOfxImagePropPixelAspectRatio,
                             kOfxImageEffectPropRenderScale, kOfxImagePropField}) {
        if (std::optional<Property> p = like->props.get(name)) {
            if (p->type == PropType::String) out->props.setString(name, p->strings);
            if (p->type == PropType::Double) out->props.setDouble(name, p->doubles);
        }
    }
    return out;
}

// With n = 3, calls 1 and 2 answer 0 and call 3 onwards answers 1. abortCalls is not reset here.
void Instance::abortFrom(long long n) {
    if (n <= 0) {
        effect_->abortScript = nullptr;
        return;
    }
    effect_->abortScript = [n](long long call) { return call >= n ? 1 : 0; };
}

// Returned by value so that a test can alter or remove arguments and pass the set to
// render(PropertySet&).
PropertySet Instance::renderArgs(OfxTime time, OfxRectI window, OfxPointD scale) const {
    PropertySet in("inArgs:render", &plugin_.host());
    in.setDouble(kOfxPropTime, {time});
    in.setString(kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
    in.setInt(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
    in.setDouble(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    in.setInt(kOfxImageEffectPropSequentialRenderStatus, {0});
    in.setInt(kOfxImageEffectPropInteractiveRenderStatus, {0});
    in.setInt(kOfxImageEffectPropRenderQualityDraft, {0});
    return in;
}

OfxStatus Instance::render(OfxTime time, OfxRectI window, OfxPointD scale) {
    PropertySet in = renderArgs(time, window, scale);
    return render(in);
}

OfxStatus Instance::render(PropertySet& inArgs) {
    // The image made here stays set, so a second render writes over the first one's pixels instead
    // of fresh NaN. If none can be made, the action is sent all the same.
    if (!output_) {
        if (std::shared_ptr<Image> out = outputLikeSource()) setOutput(out);
    }
    return plugin_.action(kOfxImageEffectActionRender, handle(), &inArgs, nullptr);
}

Instance::Identity Instance::isIdentity(OfxTime time, OfxRectI window, OfxPointD scale) {
    Identity result;
    PropertySet in("inArgs:isIdentity", &plugin_.host());
    in.setDouble(kOfxPropTime, {time});
    in.setString(kOfxImageEffectPropFieldToRender, {kOfxImageFieldNone});
    in.setInt(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
    in.setDouble(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    result.out = PropertySet("outArgs:isIdentity", &plugin_.host());
    // The assignment above copies only properties, so the host is set separately.
    result.out.setHost(&plugin_.host());
    // Both values are set beforehand because string() and real() below throw on an absent
    // property. If the plug-in names a clip but writes no time, result.time is 0.0, not the time
    // asked about.
    result.out.setString(kOfxPropName, {""});
    result.out.setDouble(kOfxPropTime, {0.0});
    result.status = plugin_.action(kOfxImageEffectActionIsIdentity, handle(), &in, &result.out);
    result.clip = result.out.string(kOfxPropName);
    result.time = result.out.real(kOfxPropTime);
    return result;
}

OfxStatus Instance::regionOfDefinition(OfxTime time, OfxPointD scale, OfxRectD& rod, PropertySet* out) {
    PropertySet in("inArgs:regionOfDefinition", &plugin_.host());
    in.setDouble(kOfxPropTime, {time});
    in.setDouble(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    PropertySet local("outArgs:regionOfDefinition", &plugin_.host());
    PropertySet& o = out != nullptr ? *out : local;
    if (out != nullptr) o.setLabel("outArgs:regionOfDefinition");
    o.setHost(&plugin_.host());
    // Starts as zeros, so if the plug-in writes nothing, `rod` becomes an empty region rather than
    // keeping the caller's value. It is filled whatever the status, so check that first.
    o.setDouble(kOfxImageEffectPropRegionOfDefinition, {0.0, 0.0, 0.0, 0.0});
    const OfxStatus status = plugin_.action(kOfxImageEffectActionGetRegionOfDefinition, handle(), &in, &o);
    const std::vector<double> v = o.doubles(kOfxImageEffectPropRegionOfDefinition);
    if (v.size() == 4) rod = OfxRectD{v[0], v[1], v[2], v[3]};
    return status;
}

OfxStatus Instance::regionsOfInterest(OfxTime time, OfxPointD scale, OfxRectD region, PropertySet& out) {
    PropertySet in("inArgs:regionsOfInterest", &plugin_.host());
    in.setDouble(kOfxPropTime, {time});
    in.setDouble(kOfxImageEffectPropRenderScale, {scale.x, scale.y});
    in.setDouble(kOfxImageEffectPropRegionOfInterest, {region.x1, region.y1, region.x2, region.y2});
    out.setLabel("outArgs:regionsOfInterest");
    out.setHost(&plugin_.host());
    for (const auto& c : effect_->clips) {
        if (c->name == "Output") continue;
        out.setDouble(kOfxImageClipPropRoI_ + c->name, {region.x1, region.y1, region.x2, region.y2});
    }
    return plugin_.action(kOfxImageEffectActionGetRegionsOfInterest, handle(), &in, &out);
}

OfxStatus Instance::framesNeeded(OfxTime time, std::vector<double>& ranges, PropertySet* out) {
    PropertySet in("inArgs:framesNeeded", &plugin_.host());
    in.setDouble(kOfxPropTime, {time});
    PropertySet local;
    PropertySet& o = out != nullptr ? *out : local;
    o.setLabel("outArgs:framesNeeded");
    o.setHost(&plugin_.host());
    for (const auto& c : effect_->clips) {
        if (c->name == "Output") continue;
        // The default is the current frame alone. At time 12, Source starts as {12, 12}; a plug-in
        // that needs frames 10 to 14 and 20 writes {10, 14, 20, 20}, which is what `ranges` then
        // holds.
        o.setDouble(kOfxImageClipPropFrameRange_ + c->name, {time, time});
    }
    const OfxStatus status = plugin_.action(kOfxImageEffectActionGetFramesNeeded, handle(), &in, &o);
    ranges = o.doubles(std::string(kOfxImageClipPropFrameRange_) + "Source");
    return status;
}

// Fills `out` with the host's defaults for the plug-in to override. The answer stays in `out`;
// nothing is applied back to the clips.
OfxStatus Instance::clipPreferences(PropertySet& out) {
    out.setLabel("outArgs:clipPreferences");
    out.setHost(&plugin_.host());
    for (const auto& c : effect_->clips) {
        std::optional<Property> comps = c->props.get(kOfxImageEffectPropComponents);
        out.setString(kOfxImageClipPropComponents_ + c->name,
                      comps && comps->type == PropType::String ? comps->strings
                                                              : std::vector<std::string>{kOfxImageComponentRGBA});
        out.setString(kOfxImageClipPropDepth_ + c->name, {kOfxBitDepthFloat});
        out.setDouble(kOfxImageClipPropPAR_ + c->name, {1.0});
    }
    Clip* source = effect_->clip("Source");
    // After setSource() this is the source image's own premultiplication, if it has one, as
    // describeClipImage copied it to the clip. Without a Source clip or a string value it is
    // opaque.
    std::optional<Property> premult =
        source != nullptr ? source->props.get(kOfxImageEffectPropPreMultiplication) : std::nullopt;
    out.setString(kOfxImageEffectPropPreMultiplication,
                  premult && premult->type == PropType::String ? premult->strings
                                                              : std::vector<std::string>{kOfxImageOpaque});
    out.setInt(kOfxImageEffectFrameVarying, {0});
    return plugin_.action(kOfxImageEffectActionGetClipPreferences, handle(), nullptr, &out);
}

// Only reports the change; call setParam() first if the plug-in is to read a new value.
OfxStatus Instance::instanceChanged(const std::string& name, OfxTime time, const std::string& reason) {
    PropertySet in("inArgs:instanceChanged", &plugin_.host());
    in.setString(kOfxPropType, {"OfxTypeParameter"});
    in.setString(kOfxPropName, {name});
    in.setString(kOfxPropChangeReason, {reason});
    in.setDouble(kOfxPropTime, {time});
    in.setDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    return plugin_.action(kOfxActionInstanceChanged, handle(), &in, nullptr);
}

// For actions without a method of their own, or with unusual arguments. Sending create or destroy
// this way leaves created_ untouched, so the destructor would not know of it.
OfxStatus Instance::action(const char* name, PropertySet* inArgs, PropertySet* outArgs) {
    return plugin_.action(name, handle(), inArgs, outArgs);
}

}  // namespace ofxhost
