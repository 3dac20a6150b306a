#pragma once

// A small OFX host for tests and tools. It loads a plug-in binary with
// dlopen exactly as a host does and serves it the property, parameter,
// image-effect and message suites, version 1, while recording what the
// plug-in does.
//
// Typical use:
//
//   ofxhost::Host host;                          // all four suites offered
//   ofxhost::Plugin plugin(host);                // dlopen the built bundle
//   ASSERT_EQ(plugin.load(), kOfxStatOK);        // setHost + "OfxActionLoad"
//   ofxhost::Instance fx(plugin, kOfxImageEffectContextGeneral);
//   ASSERT_EQ(fx.create(), kOfxStatOK);          // describe (once), describe in
//                                                // context, "OfxActionCreateInstance"
//   fx.setParam("vespira_output", 1);            // a constant, or a function of time
//   fx.setSource(ofxhost::Image::make({0, 0, 64, 32}, 4));
//   OfxStatus s = fx.render(0.0, {0, 0, 64, 32});  // the output image is made to
//                                                  // match the source unless set
//   const float* px = fx.output()->at(3, 5);
//
// Everything the plug-in writes is logged in order (Host::writes, and per
// property set); statuses can be injected for any property read or write,
// parameter definition, handle lookup, clip call or image fetch; the host's
// abort can be scripted; messages are recorded. A call the plug-in should
// never make (suite members it does not use, bad handles, a property read
// with the wrong type, an image released twice) is a host error: it goes to
// Host::onError (tests route it to ADD_FAILURE) and is kept in Host::errors.
//
// Releasing a Plugin unloads it as a host does: "OfxActionUnload" when its
// load succeeded, then dlclose. Plugin with Fresh::yes maps a private copy
// of the binary, so its process-wide state (host pointer, suites, record)
// starts empty.
//
// Threads: the suites may be called from any number of threads at once
// (logs, counters and property sets are guarded). Set up instances, images
// and parameter values on one thread before actions run on several; give
// each concurrent render its own output image.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ofx/api/ofx_api.h"

namespace ofxhost {

class Host;

// The path of the bundle this build made, or of the one ORVANTA_OFX_BUNDLE names.
std::string defaultBundlePath();

enum class PropType { String, Int, Double, Pointer };
const char* typeName(PropType type);

// One property: a type and its values (the dimension is their count).
struct Property {
    PropType type = PropType::String;
    std::vector<std::string> strings;
    std::vector<int> ints;
    std::vector<double> doubles;
    std::vector<void*> pointers;

    int dimension() const;
};

// One write of the plug-in, in call order. `index` is the element written,
// or -1 for a multi-value write of all `value`'s elements.
struct Write {
    std::string set;  // label of the property set
    std::string name;
    int index = 0;
    Property value;
    OfxStatus status = kOfxStatOK;  // what the host answered

    // The written value as text, for compact expectations: strings as they
    // are, numbers with "%.17g", elements joined by ",".
    std::string text() const;
};

// A property set as the host keeps it. The host-side accessors (set*, get*)
// neither log nor fail; the plug-in reaches it only through the suite.
class PropertySet {
public:
    explicit PropertySet(std::string label = "", Host* host = nullptr);
    PropertySet(const PropertySet& other);             // copies properties only
    PropertySet& operator=(const PropertySet& other);  // the same
    ~PropertySet();

    OfxPropertySetHandle handle();
    static PropertySet* from(OfxPropertySetHandle handle);  // null for a foreign handle

    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    Host* host() const { return host_; }
    void setHost(Host* host) { host_ = host; }

    PropertySet& setString(const std::string& name, std::vector<std::string> values);
    PropertySet& setInt(const std::string& name, std::vector<int> values);
    PropertySet& setDouble(const std::string& name, std::vector<double> values);
    PropertySet& setPointer(const std::string& name, std::vector<void*> values);
    void remove(const std::string& name);
    bool has(const std::string& name) const;
    std::optional<Property> get(const std::string& name) const;
    int dimension(const std::string& name) const;  // 0 when absent

    // Element i; throws std::out_of_range when absent, of another type or too short.
    std::string string(const std::string& name, int i = 0) const;
    int integer(const std::string& name, int i = 0) const;
    double real(const std::string& name, int i = 0) const;
    void* pointer(const std::string& name, int i = 0) const;
    std::vector<std::string> strings(const std::string& name) const;
    std::vector<int> ints(const std::string& name) const;
    std::vector<double> doubles(const std::string& name) const;

    // The status this set answers for the plug-in's writes or reads of a
    // property (before the host-wide ones of Host::failWrite / failRead).
    void failWrite(const std::string& name, OfxStatus status);
    void failRead(const std::string& name, OfxStatus status);

    std::vector<Write> writes() const;
    std::vector<std::string> writtenNames() const;  // names of writes(), in order
    void clearWrites();

    // Suite side: what the property suite calls.
    OfxStatus pluginSet(const char* name, int index, int count, const Property& values);
    OfxStatus pluginGet(const char* name, PropType type, int index, int count, void* out);

private:
    std::uint64_t magic_;
    std::string label_;
    Host* host_ = nullptr;
    mutable std::mutex mutex_;
    std::map<std::string, Property> props_;
    std::map<std::string, OfxStatus> writeFailures_;
    std::map<std::string, OfxStatus> readFailures_;
    std::vector<Write> writes_;
};

// A 32-bit float image of any bounds, components and row bytes. `props`
// is what clipGetImage hands out (a copy per fetch); change it to describe
// the image otherwise (depth, premultiplication, field, pixel aspect,
// render scale, even the data pointer).
struct Image {
    OfxRectI bounds{0, 0, 0, 0};
    int components = 4;
    std::int64_t rowBytes = 0;
    std::vector<unsigned char> storage;
    unsigned char* data = nullptr;  // pixel (bounds.x1, bounds.y1)
    PropertySet props;

    // rowBytes 0 packs the rows; a negative value puts the row above at a
    // lower address. allocate false gives no pixel memory (data stays null
    // unless set): for images the plug-in must refuse before reading them.
    // Pixels start as NaN so that unwritten output stands out.
    static std::shared_ptr<Image> make(OfxRectI bounds, int components, std::int64_t rowBytes = 0,
                                       bool allocate = true);

    int width() const { return bounds.x2 - bounds.x1; }
    int height() const { return bounds.y2 - bounds.y1; }
    float* at(int x, int y);
    const float* at(int x, int y) const;
    // Channels by name: RGBA stores all four, RGB stores v[0..2], Alpha
    // stores v[3]; get reads the channels the image lacks as 0.
    void set(int x, int y, std::array<float, 4> v);
    std::array<float, 4> get(int x, int y) const;
    void fill(const std::function<std::array<float, 4>(int x, int y)>& value);

    void setPremultiplication(const std::string& value);
    void setPixelAspect(double par);
    void setRenderScale(double x, double y);
    void setField(const std::string& field);
};

// A parameter: its type, its properties (as the plug-in defined them) and
// its value as a function of time; without one it reads its default.
struct Param {
    std::uint64_t magic;
    Host* host = nullptr;
    std::string name;
    std::string type;
    PropertySet props;
    std::function<double(OfxTime)> value;
    const OfxTime* now = nullptr;      // the time of the current value (paramGetValue); 0 when null
    OfxStatus failValue = kOfxStatOK;  // answered to every value read
    std::atomic<int> valueCalls{0};        // paramGetValue
    std::atomic<int> valueAtTimeCalls{0};  // paramGetValueAtTime

    Param();
    ~Param();
    double valueAt(OfxTime t) const;
    bool integral() const;  // read through int* (integer, choice, boolean)
};

struct ParamSet {
    std::uint64_t magic;
    Host* host = nullptr;
    PropertySet props;
    std::vector<std::unique_ptr<Param>> params;  // in definition order
    std::map<std::string, OfxStatus> failDefine;
    std::map<std::string, OfxStatus> failGetHandle;

    ParamSet();
    ~ParamSet();
    Param* find(const std::string& name);
    const Param* find(const std::string& name) const;
    std::vector<std::string> names() const;
};

struct Clip {
    std::uint64_t magic;
    Host* host = nullptr;
    std::string name;
    PropertySet props;
    // Canonical region of definition, or a function of time when set.
    OfxRectD rod{0.0, 0.0, 0.0, 0.0};
    std::function<OfxRectD(OfxTime)> rodAt;
    OfxStatus failRod = kOfxStatOK;
    OfxStatus failProps = kOfxStatOK;  // clipGetPropertySet
    // The image at a time; null answers kOfxStatFailed (no frame there).
    std::function<std::shared_ptr<Image>(OfxTime)> images;
    OfxStatus failImage = kOfxStatOK;  // clipGetImage answers this
    bool nullImage = false;            // clipGetImage answers OK with no image
    std::atomic<int> fetches{0};
    std::atomic<int> releases{0};
    mutable std::mutex mutex;
    std::vector<OfxTime> fetchTimes;

    Clip();
    ~Clip();
    void setImage(std::shared_ptr<Image> image);  // at every time
    void connect(bool connected);
    std::vector<OfxTime> fetchedTimes() const;
};

// An effect descriptor or instance.
struct Effect {
    std::uint64_t magic;
    Host* host = nullptr;
    std::string context;  // empty for the plug-in's first descriptor
    bool descriptor = true;
    PropertySet props;
    ParamSet params;
    std::vector<std::unique_ptr<Clip>> clips;  // in definition order
    OfxStatus failProps = kOfxStatOK;         // getPropertySet
    OfxStatus failParamSet = kOfxStatOK;      // getParamSet
    std::map<std::string, OfxStatus> failClipDefine;
    std::map<std::string, OfxStatus> failClipHandle;
    std::set<std::string> nullClipHandle;  // clipGetHandle answers OK with null
    std::vector<std::string> clipHandleCalls;  // names asked of clipGetHandle, in order
    // Abort: call n (from 1) answers script(n); without a script, 0.
    std::function<int(long long)> abortScript;
    std::atomic<long long> abortCalls{0};

    Effect();
    ~Effect();
    OfxImageEffectHandle handle();
    Clip* clip(const std::string& name);
    std::vector<std::string> clipNames() const;
};

// What the message suite received.
struct Message {
    const void* handle = nullptr;
    std::string type;
    std::string id;
    std::string text;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The host record handed to setHost, and the host's own property set.
    OfxHost* record() { return &record_; }
    PropertySet& properties() { return props_; }

    // Suites fetchSuite answers; all four, version 1, at first.
    void offer(const std::string& suite, bool offered);
    std::vector<std::string> fetched() const;  // "name/version" in call order

    // The suite tables themselves, for in-process tests.
    static const OfxPropertySuiteV1* propertySuite();
    static const OfxParameterSuiteV1* parameterSuite();
    static const OfxImageEffectSuiteV1* imageEffectSuite();
    static const OfxMessageSuiteV1* messageSuite();

    // Host-wide statuses for the plug-in's writes or reads of a property
    // name, and for defining a parameter of a name, in every set.
    void failWrite(const std::string& name, OfxStatus status);
    void failRead(const std::string& name, OfxStatus status);
    void failParamDefine(const std::string& name, OfxStatus status);
    std::optional<OfxStatus> writeFailure(const std::string& name) const;
    std::optional<OfxStatus> readFailure(const std::string& name) const;
    std::optional<OfxStatus> paramDefineFailure(const std::string& name) const;

    // Every write of the plug-in to any set, in call order.
    std::vector<Write> writes() const;
    void clearWrites();
    void logWrite(const Write& write);

    std::vector<Message> messages() const;
    void clearMessages();
    OfxStatus messageReply = kOfxStatOK;  // what message() answers
    void logMessage(Message message);

    // Host errors: calls the plug-in should never make.
    void onError(std::function<void(const std::string&)> handler);
    void error(const std::string& what);
    std::vector<std::string> errors() const;

    // Images handed out and not yet released.
    void hold(OfxPropertySetHandle image, std::shared_ptr<PropertySet> props, std::shared_ptr<Image> owner,
              Clip* clip);
    bool release(OfxPropertySetHandle image);
    int held() const;
    static Host* holderOf(OfxPropertySetHandle image);  // null when no host holds it

    // The host that answers calls whose handle names none (a null handle).
    static Host* current();

private:
    OfxHost record_;
    PropertySet props_;
    mutable std::mutex mutex_;
    std::set<std::string> offered_;
    std::vector<std::string> fetched_;
    std::map<std::string, OfxStatus> writeFailures_;
    std::map<std::string, OfxStatus> readFailures_;
    std::map<std::string, OfxStatus> defineFailures_;
    std::vector<Write> writes_;
    std::vector<Message> messages_;
    std::vector<std::string> errors_;
    std::function<void(const std::string&)> errorHandler_;
    struct Held {
        std::shared_ptr<PropertySet> props;
        std::shared_ptr<Image> image;
        Clip* clip;
    };
    std::map<OfxPropertySetHandle, Held> held_;

    friend const void* fetchSuiteFor(Host*, const char*, int);
};

// A plug-in binary mapped into the process, bound to a host.
class Plugin {
public:
    enum class Fresh { no, yes };
    explicit Plugin(Host& host, const std::string& path = defaultBundlePath(), Fresh fresh = Fresh::no);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    Host& host() { return host_; }
    int count() const;                   // OfxGetNumberOfPlugins
    OfxPlugin* record(int nth = 0) const;  // OfxGetPlugin
    void* symbol(const char* name) const;

    // setHost with the host's record (or the one given), then "OfxActionLoad".
    OfxStatus load();
    OfxStatus load(OfxHost* record);
    // Any action through the record's main entry.
    OfxStatus action(const char* name, const void* handle, PropertySet* inArgs, PropertySet* outArgs);

    // "OfxActionDescribe" on a fresh descriptor (kept as descriptor()).
    // `prepare` may set up the new descriptor (injected statuses) first.
    OfxStatus describe(const std::function<void(Effect&)>& prepare = nullptr);
    // "OfxImageEffectActionDescribeInContext" on a fresh copy of the
    // descriptor, kept as contextDescriptor(context). The context string is
    // passed as given; std::nullopt leaves the property out of inArgs.
    OfxStatus describeInContext(const std::optional<std::string>& context,
                                const std::function<void(Effect&)>& prepare = nullptr);
    Effect* descriptor() { return descriptor_.get(); }
    Effect* contextDescriptor(const std::string& context);

private:
    Host& host_;
    void* library_ = nullptr;
    bool loaded_ = false;  // a load answered OK: unloaded when released
    OfxGetNumberOfPluginsFunction count_ = nullptr;
    OfxGetPluginFunction get_ = nullptr;
    std::unique_ptr<Effect> descriptor_;
    std::map<std::string, std::unique_ptr<Effect>> contexts_;
};

// One instance of the plug-in's effect in a context. The host-side instance
// (properties, parameters, clips) is built from the context's descriptor
// when the Instance is made, running describe and describe-in-context first
// if the plugin has not; tweak it before create().
class Instance {
public:
    Instance(Plugin& plugin, const std::string& context);
    ~Instance();  // destroys the plug-in's instance if it still lives
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    OfxStatus create();   // "OfxActionCreateInstance"
    OfxStatus destroy();  // "OfxActionDestroyInstance"
    bool created() const { return created_; }

    Effect& effect() { return *effect_; }
    OfxImageEffectHandle handle() { return effect_->handle(); }
    PropertySet& properties() { return effect_->props; }
    Clip& clip(const std::string& name);  // throws std::out_of_range
    Param& param(const std::string& name);  // throws std::out_of_range

    void setParam(const std::string& name, double value);
    void setParam(const std::string& name, std::function<double(OfxTime)> value);
    // The time paramGetValue (the current value) reads at.
    OfxTime currentTime = 0.0;

    // The Source image at every time; its region of definition becomes the
    // image's bounds in canonical coordinates (times its pixel aspect,
    // divided by its render scale) unless one is given.
    void setSource(std::shared_ptr<Image> image, std::optional<OfxRectD> rod = std::nullopt);
    void setOutput(std::shared_ptr<Image> image);
    std::shared_ptr<Image> output() const { return output_; }
    // An Output image like the source (bounds, components, premultiplication,
    // pixel aspect, render scale), filled with NaN.
    std::shared_ptr<Image> outputLikeSource() const;

    // The host's abort answers 1 from call n on (n from 1; 0 never aborts).
    void abortFrom(long long n);
    void setAbort(std::function<int(long long)> script) { effect_->abortScript = std::move(script); }
    long long abortCalls() const { return effect_->abortCalls.load(); }

    // The render action; makes the output with outputLikeSource() when none is set.
    OfxStatus render(OfxTime time, OfxRectI window, OfxPointD scale = {1.0, 1.0});
    OfxStatus render(PropertySet& inArgs);
    PropertySet renderArgs(OfxTime time, OfxRectI window, OfxPointD scale = {1.0, 1.0}) const;

    struct Identity {
        OfxStatus status = kOfxStatOK;
        std::string clip;
        OfxTime time = 0.0;
        PropertySet out;
    };
    Identity isIdentity(OfxTime time, OfxRectI window, OfxPointD scale = {1.0, 1.0});
    OfxStatus regionOfDefinition(OfxTime time, OfxPointD scale, OfxRectD& rod, PropertySet* out = nullptr);
    // outArgs starts with every input clip's RoI set to the region asked for.
    OfxStatus regionsOfInterest(OfxTime time, OfxPointD scale, OfxRectD region, PropertySet& out);
    // The "OfxImageClipPropFrameRange_Source" pairs written, flattened.
    OfxStatus framesNeeded(OfxTime time, std::vector<double>& ranges, PropertySet* out = nullptr);
    OfxStatus clipPreferences(PropertySet& out);
    OfxStatus instanceChanged(const std::string& name, OfxTime time,
                              const std::string& reason = kOfxChangeUserEdited);
    OfxStatus action(const char* name, PropertySet* inArgs, PropertySet* outArgs);

private:
    Plugin& plugin_;
    std::unique_ptr<Effect> effect_;
    std::shared_ptr<Image> output_;
    bool created_ = false;
};

}  // namespace ofxhost
