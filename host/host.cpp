// The test host's own objects: the host record and logs, images, parameters,
// clips and effects.

#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "host/detail.hpp"
#include "host/ofx_test_host.hpp"

namespace ofxhost {

namespace {

// The mutex and the list below are built on first use, inside the first Host constructor. A Host
// with static storage can therefore use them whatever the order of initialization, and they are
// destroyed after it.
std::mutex& liveMutex() {
    static std::mutex m;
    return m;
}

// Living hosts in order of construction, newest last; Host::current relies on this order. Touch it
// only with liveMutex held.
std::vector<Host*>& liveHosts() {
    static std::vector<Host*> hosts;
    return hosts;
}

// Any other count, 2 included, maps to the None component string rather than failing, so an image
// with an unusual layout can still be described.
const char* componentsName(int components) {
    switch (components) {
        case 1: return kOfxImageComponentAlpha;
        case 3: return kOfxImageComponentRGB;
        case 4: return kOfxImageComponentRGBA;
        default: return kOfxImageComponentNone;
    }
}

// Shared by all hosts and atomic, so identifiers don't repeat even when several threads make
// images. The first image gets "image-1".
std::atomic<long long> imageCounter{0};

// Which host holds each image handed out, across all hosts.
std::mutex& heldMutex() {
    static std::mutex m;
    return m;
}

// Guarded by heldMutex. It repeats the keys of each host's held_, so hold, release and the Host
// destructor must keep the two in step.
std::map<OfxPropertySetHandle, Host*>& heldImages() {
    static std::map<OfxPropertySetHandle, Host*> images;
    return images;
}

}  // namespace

namespace detail {

// With a null host the newest living one takes the error. Only when none lives does the text go
// straight to standard error, where no handler or error log sees it.
void hostError(Host* host, const std::string& what) {
    if (host == nullptr) host = Host::current();
    if (host != nullptr) {
        host->error(what);
        return;
    }
    std::fprintf(stderr, "ofx test host error: %s\n", what.c_str());
}

}  // namespace detail

// ---- Host -------------------------------------------------------------------

Host::Host() : props_("host", this) {
    // The record points into this object's own property set, so it is good only while this Host
    // lives. Copying is deleted, which keeps that address from ending up in a second host.
    record_.host = props_.handle();
    offered_ = {kOfxPropertySuite, kOfxParameterSuite, kOfxImageEffectSuite, kOfxMessageSuite};
    props_.setString(kOfxPropName, {"ofxhost"});
    props_.setString(kOfxPropLabel, {"orvanta test host"});
    props_.setInt(kOfxImageEffectPropSupportsMultiResolution, {1});
    props_.setInt(kOfxImageEffectPropSupportsTiles, {1});
    props_.setInt(kOfxImageEffectPropTemporalClipAccess, {1});
    props_.setString(kOfxImageEffectPropSupportedContexts, {kOfxImageEffectContextFilter, kOfxImageEffectContextGeneral});
    props_.setString(kOfxImageEffectPropSupportedPixelDepths, {kOfxBitDepthFloat});
    props_.setString(kOfxImageEffectPropSupportedComponents,
                     {kOfxImageComponentRGBA, kOfxImageComponentRGB, kOfxImageComponentAlpha});
    record_.fetchSuite = detail::fetchSuiteEntry;
    // Registration comes last, so that another thread calling current() can't be given a host
    // whose record and properties are still being filled.
    std::lock_guard<std::mutex> lock(liveMutex());
    liveHosts().push_back(this);
}

// Both shared tables must forget this host, or holderOf and current would return a dangling
// pointer. Images still held are dropped without counting as releases on their clips. held_ is
// read without mutex_, so no other thread may still be using the host.
Host::~Host() {
    {
        std::lock_guard<std::mutex> lock(heldMutex());
        for (const auto& [image, held] : held_) heldImages().erase(image);
    }
    std::lock_guard<std::mutex> lock(liveMutex());
    auto& hosts = liveHosts();
    // Hosts may be destroyed in any order, so the entry is searched for rather than popped from
    // the back.
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
        if (*it == this) {
            hosts.erase(it);
            break;
        }
    }
}

// The newest living host wins: with A then B built, this gives B, and A again once B is gone. The
// lock covers only the lookup, so the caller must see to it that the host outlives its use of the
// pointer.
Host* Host::current() {
    std::lock_guard<std::mutex> lock(liveMutex());
    return liveHosts().empty() ? nullptr : liveHosts().back();
}

void Host::offer(const std::string& suite, bool offered) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offered) {
        offered_.insert(suite);
    } else {
        offered_.erase(suite);
    }
}

// Like the other log getters, this returns a copy made under the lock, so callers can walk it
// while other threads keep appending.
std::vector<std::string> Host::fetched() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fetched_;
}

// A second call for the same name replaces the status. The entry then stays for the host's
// lifetime, since nothing here removes one.
void Host::failWrite(const std::string& name, OfxStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFailures_[name] = status;
}

void Host::failRead(const std::string& name, OfxStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    readFailures_[name] = status;
}

void Host::failParamDefine(const std::string& name, OfxStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    defineFailures_[name] = status;
}

// Empty means that no status was injected for the name, which differs from an injected kOfxStatOK:
// that one comes back as a value.
std::optional<OfxStatus> Host::writeFailure(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = writeFailures_.find(name);
    if (found == writeFailures_.end()) return std::nullopt;
    return found->second;
}

std::optional<OfxStatus> Host::readFailure(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = readFailures_.find(name);
    if (found == readFailures_.end()) return std::nullopt;
    return found->second;
}

std::optional<OfxStatus> Host::paramDefineFailure(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = defineFailures_.find(name);
    if (found == defineFailures_.end()) return std::nullopt;
    return found->second;
}

std::vector<Write> Host::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void Host::clearWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
}

void Host::logWrite(const Write& write) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(write);
}

std::vector<Message> Host::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void Host::clearMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

void Host::logMessage(Message message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
}

void Host::onError(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    errorHandler_ = std::move(handler);
}

// The error is logged before the handler runs, so a handler that calls errors() already finds it
// there.
void Host::error(const std::string& what) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(what);
        // The handler is copied out and called after the lock is dropped. mutex_ is not recursive,
        // so a handler calling errors() or onError() under the lock would deadlock.
        handler = errorHandler_;
    }
    if (handler) {
        handler(what);
    } else {
        std::fprintf(stderr, "ofx test host error: %s\n", what.c_str());
    }
}

std::vector<std::string> Host::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

// The shared pointers keep the property set and the pixels alive until release, even if the clip
// is given another image meanwhile. The clip is a plain pointer, may be null, and must outlive the
// hold because release counts on it. The two mutexes are taken one after the other, never nested,
// so no lock order has to be kept.
void Host::hold(OfxPropertySetHandle image, std::shared_ptr<PropertySet> props, std::shared_ptr<Image> owner,
                Clip* clip) {
    {
        std::lock_guard<std::mutex> lock(heldMutex());
        heldImages()[image] = this;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    held_[image] = Held{std::move(props), std::move(owner), clip};
}

// The handle is only compared as a key and never dereferenced, so a foreign or already released
// one can be asked about and gives null.
Host* Host::holderOf(OfxPropertySetHandle image) {
    std::lock_guard<std::mutex> lock(heldMutex());
    auto found = heldImages().find(image);
    return found == heldImages().end() ? nullptr : found->second;
}

// Returns false when this host doesn't hold the image, which is how a second release of the same
// handle shows up. Only a successful removal is counted on the clip.
bool Host::release(OfxPropertySetHandle image) {
    // Declared outside the locked blocks so that the last references to the properties and pixels
    // are dropped after both mutexes are free.
    Held gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = held_.find(image);
        if (found == held_.end()) return false;
        gone = std::move(found->second);
        held_.erase(found);
    }
    {
        std::lock_guard<std::mutex> lock(heldMutex());
        heldImages().erase(image);
    }
    if (gone.clip != nullptr) gone.clip->releases.fetch_add(1);
    return true;
}

int Host::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(held_.size());
}

// ---- Image ------------------------------------------------------------------

std::shared_ptr<Image> Image::make(OfxRectI bounds, int components, std::int64_t rowBytes, bool allocate) {
    auto image = std::make_shared<Image>();
    image->bounds = bounds;
    image->components = components;
    // Widened before subtracting, because bounds far apart would overflow an int: x1 = -2000000000
    // and x2 = 2000000000 give a width of 4000000000.
    const std::int64_t width = static_cast<std::int64_t>(bounds.x2) - bounds.x1;
    const std::int64_t height = static_cast<std::int64_t>(bounds.y2) - bounds.y1;
    // Bytes of pixels in one row, without padding: 64 pixels of 4 components take 64 * 4 * 4 =
    // 1024.
    const std::int64_t packed = width * components * static_cast<std::int64_t>(sizeof(float));
    image->rowBytes = rowBytes != 0 ? rowBytes : packed;
    // The row bytes property holds an int, so larger strides are refused here instead of being cut
    // short by the cast below. This applies even when no pixels are allocated.
    if (image->rowBytes > INT_MAX || image->rowBytes < INT_MIN)
        throw std::invalid_argument("row bytes beyond an int: set OfxImagePropRowBytes yourself");
    // Empty or inverted bounds skip allocation without an error, leaving storage empty and data
    // null.
    if (allocate && width > 0 && height > 0) {
        // The sign only gives the direction of the rows; sizes use the magnitude. For 32 rows at
        // -1024, storage is 32768 bytes, data starts at offset 31 * 1024 = 31744, and the next row
        // lies at 30720.
        const std::int64_t stride = image->rowBytes < 0 ? -image->rowBytes : image->rowBytes;
        if (stride < packed) throw std::invalid_argument("rows narrower than the pixels: allocate false");
        image->storage.assign(static_cast<std::size_t>(stride * height), 0);
        image->data = image->storage.data();
        // Bottom-up: the first row sits at the highest address.
        if (image->rowBytes < 0) image->data += (height - 1) * stride;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Only the pixels become NaN; padding between wider rows keeps the zero bytes from the
        // assignment above. Going through at() makes this work for both row directions.
        for (int y = bounds.y1; y < bounds.y2; ++y) {
            float* row = image->at(bounds.x1, y);
            for (std::int64_t i = 0; i < width * components; ++i) row[i] = nan;
        }
    }
    PropertySet& p = image->props;
    p.setLabel("image");
    // The property gets the pointer's present value. Changing data later doesn't change it, so
    // whoever supplies other memory must set both.
    p.setPointer(kOfxImagePropData, {image->data});
    p.setInt(kOfxImagePropBounds, {bounds.x1, bounds.y1, bounds.x2, bounds.y2});
    p.setInt(kOfxImagePropRegionOfDefinition, {bounds.x1, bounds.y1, bounds.x2, bounds.y2});
    p.setInt(kOfxImagePropRowBytes, {static_cast<int>(image->rowBytes)});
    p.setString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthFloat});
    p.setString(kOfxImageEffectPropComponents, {componentsName(components)});
    p.setString(kOfxImageEffectPropPreMultiplication,
                {components == 3 ? kOfxImageOpaque : kOfxImageUnPreMultiplied});
    p.setString(kOfxImagePropField, {kOfxImageFieldNone});
    p.setDouble(kOfxImagePropPixelAspectRatio, {1.0});
    p.setDouble(kOfxImageEffectPropRenderScale, {1.0, 1.0});
    p.setString(kOfxImagePropUniqueIdentifier, {"image-" + std::to_string(++imageCounter)});
    return image;
}

// Coordinates are absolute, not counted from the corner. With bounds starting at (10, 20), 4
// components and 1024 row bytes, at(12, 21) is 1024 + 2 * 16 = 1056 bytes past data. Nothing is
// range-checked: the pixel must lie inside the bounds and data must be set.
float* Image::at(int x, int y) {
    return reinterpret_cast<float*>(data + (static_cast<std::int64_t>(y) - bounds.y1) * rowBytes +
                                    (static_cast<std::int64_t>(x) - bounds.x1) * components *
                                        static_cast<std::int64_t>(sizeof(float)));
}

const float* Image::at(int x, int y) const { return const_cast<Image*>(this)->at(x, y); }

// Alpha-only images take the fourth value, not the first: {0.1, 0.2, 0.3, 0.8} stores 0.8.
// Otherwise components must not exceed 4, the size of v.
void Image::set(int x, int y, std::array<float, 4> v) {
    float* p = at(x, y);
    if (components == 1) {
        p[0] = v[3];
        return;
    }
    for (int c = 0; c < components; ++c) p[c] = v[static_cast<std::size_t>(c)];
}

std::array<float, 4> Image::get(int x, int y) const {
    const float* p = at(x, y);
    std::array<float, 4> v = {0.0f, 0.0f, 0.0f, 0.0f};
    if (components == 1) {
        v[3] = p[0];
        return v;
    }
    for (int c = 0; c < components; ++c) v[static_cast<std::size_t>(c)] = p[c];
    return v;
}

// Calls the function once per pixel, row by row from y1, with absolute coordinates. Empty bounds
// call it not at all.
void Image::fill(const std::function<std::array<float, 4>(int x, int y)>& value) {
    for (int y = bounds.y1; y < bounds.y2; ++y)
        for (int x = bounds.x1; x < bounds.x2; ++x) set(x, y, value(x, y));
}

// This and the setters below change only the description in props. Pixels and bounds stay as they
// are, so a new render scale, for instance, doesn't resize the image.
void Image::setPremultiplication(const std::string& value) {
    props.setString(kOfxImageEffectPropPreMultiplication, {value});
}

void Image::setPixelAspect(double par) { props.setDouble(kOfxImagePropPixelAspectRatio, {par}); }

void Image::setRenderScale(double x, double y) { props.setDouble(kOfxImageEffectPropRenderScale, {x, y}); }

void Image::setField(const std::string& field) { props.setString(kOfxImagePropField, {field}); }

// ---- Parameters ---------------------------------------------------------------

Param::Param() : magic(detail::kParamMagic) {}
// Clears the tag so that the object stops carrying the mark of a live parameter; the parameter
// set, clip and effect do the same.
Param::~Param() { magic = 0; }

bool Param::integral() const {
    return type == kOfxParamTypeInteger || type == kOfxParamTypeChoice || type == kOfxParamTypeBoolean;
}

// The value function wins; otherwise the first element of the default is used at every time, so an
// Int default of 3 reads as 3.0. A missing, empty or non-numeric default reads as 0.
double Param::valueAt(OfxTime t) const {
    if (value) return value(t);
    std::optional<Property> d = props.get(kOfxParamPropDefault);
    if (!d || d->dimension() == 0) return 0.0;
    if (d->type == PropType::Int) return d->ints[0];
    if (d->type == PropType::Double) return d->doubles[0];
    return 0.0;
}

ParamSet::ParamSet() : magic(detail::kParamSetMagic) {}
ParamSet::~ParamSet() { magic = 0; }

// Returns the first match in definition order, so a later parameter of the same name can't be
// reached this way. The set keeps ownership; adding parameters doesn't move the existing ones, so
// the pointer stays good.
Param* ParamSet::find(const std::string& name) {
    for (auto& p : params)
        if (p->name == name) return p.get();
    return nullptr;
}

const Param* ParamSet::find(const std::string& name) const {
    return const_cast<ParamSet*>(this)->find(name);
}

std::vector<std::string> ParamSet::names() const {
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p->name);
    return out;
}

// ---- Clips and effects --------------------------------------------------------

Clip::Clip() : magic(detail::kClipMagic) {}
Clip::~Clip() { magic = 0; }

// Replaces any earlier function of time. The stored function shares ownership of the image, and a
// null image means no frame at any time.
void Clip::setImage(std::shared_ptr<Image> image) {
    images = [image](OfxTime) { return image; };
}

// Sets only the property; the clip's images stay in place either way.
void Clip::connect(bool connected) { props.setInt(kOfxImageClipPropConnected, {connected ? 1 : 0}); }

std::vector<OfxTime> Clip::fetchedTimes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return fetchTimes;
}

Effect::Effect() : magic(detail::kEffectMagic) {}
Effect::~Effect() { magic = 0; }

// The handle is the effect's own address and carries no ownership, so it must not be used after
// the effect is destroyed.
OfxImageEffectHandle Effect::handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }

// Names match exactly, and null means no such clip. The effect keeps ownership of the result.
Clip* Effect::clip(const std::string& name) {
    for (auto& c : clips)
        if (c->name == name) return c.get();
    return nullptr;
}

std::vector<std::string> Effect::clipNames() const {
    std::vector<std::string> out;
    for (const auto& c : clips) out.push_back(c->name);
    return out;
}

}  // namespace ofxhost
