// Property sets of the test host: typed values, injected statuses and the
// ordered log of the plug-in's writes.

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "host/detail.hpp"
#include "host/ofx_test_host.hpp"

namespace ofxhost {

namespace {

// One row of the table below, which pluginSet() consults when the plug-in writes a property the
// set does not hold yet.
struct KnownType {
    const char* name;
    PropType type;
    bool prefix;  // the name continues with a clip's name
};

// Types of the properties whose type is fixed by the API, checked when the
// plug-in creates one; parameter defaults and ranges are typed per
// parameter when it is defined.
constexpr KnownType kKnown[] = {
    {kOfxPropLabel, PropType::String, false},
    {kOfxPropName, PropType::String, false},
    {kOfxPropVersionLabel, PropType::String, false},
    {kOfxPropPluginDescription, PropType::String, false},
    {kOfxImageEffectPluginPropGrouping, PropType::String, false},
    {kOfxImageEffectPropSupportedContexts, PropType::String, false},
    {kOfxImageEffectPropSupportedPixelDepths, PropType::String, false},
    {kOfxImageEffectPluginRenderThreadSafety, PropType::String, false},
    {kOfxImageEffectPropClipPreferencesSlaveParam, PropType::String, false},
    {kOfxImageEffectPropSupportedComponents, PropType::String, false},
    {kOfxImageClipPropFieldExtraction, PropType::String, false},
    {kOfxImageEffectPropPreMultiplication, PropType::String, false},
    {kOfxImageEffectPropContext, PropType::String, false},
    {kOfxImageEffectPropComponents, PropType::String, false},
    {kOfxImageEffectPropPixelDepth, PropType::String, false},
    {kOfxImagePropField, PropType::String, false},
    {kOfxImageClipPropFieldOrder, PropType::String, false},
    {kOfxParamPropParent, PropType::String, false},
    {kOfxParamPropHint, PropType::String, false},
    {kOfxParamPropChoiceOption, PropType::String, false},
    {kOfxParamPropPageChild, PropType::String, false},
    {kOfxImageClipPropComponents_, PropType::String, true},
    {kOfxImageClipPropDepth_, PropType::String, true},
    {kOfxPropVersion, PropType::Int, false},
    {kOfxImageEffectPluginPropHostFrameThreading, PropType::Int, false},
    {kOfxImageEffectPropSupportsTiles, PropType::Int, false},
    {kOfxImageEffectPropSupportsMultiResolution, PropType::Int, false},
    {kOfxImageEffectPropSupportsMultipleClipDepths, PropType::Int, false},
    {kOfxImageEffectPropSupportsMultipleClipPARs, PropType::Int, false},
    {kOfxImageEffectPropTemporalClipAccess, PropType::Int, false},
    {kOfxImageClipPropOptional, PropType::Int, false},
    {kOfxImageClipPropConnected, PropType::Int, false},
    {kOfxImageEffectFrameVarying, PropType::Int, false},
    {kOfxParamPropAnimates, PropType::Int, false},
    {kOfxParamPropPersistant, PropType::Int, false},
    {kOfxParamPropEvaluateOnChange, PropType::Int, false},
    {kOfxParamPropCanUndo, PropType::Int, false},
    {kOfxParamPropGroupOpen, PropType::Int, false},
    {kOfxImagePropBounds, PropType::Int, false},
    {kOfxImageEffectPropRenderWindow, PropType::Int, false},
    {kOfxImagePropRowBytes, PropType::Int, false},
    {kOfxPropTime, PropType::Double, false},
    {kOfxImageEffectPropRegionOfDefinition, PropType::Double, false},
    {kOfxImageEffectPropRenderScale, PropType::Double, false},
    {kOfxImageEffectPropFrameRange, PropType::Double, false},
    {kOfxImageEffectPropFrameRate, PropType::Double, false},
    {kOfxImagePropPixelAspectRatio, PropType::Double, false},
    {kOfxImageClipPropRoI_, PropType::Double, true},
    {kOfxImageClipPropFrameRange_, PropType::Double, true},
    {kOfxImageClipPropPAR_, PropType::Double, true},
    {kOfxPropInstanceData, PropType::Pointer, false},
    {kOfxImagePropData, PropType::Pointer, false},
};

// Null means the API table fixes no type, and the first write then decides it. An exact row needs
// the whole name, while a prefix row matches whatever follows: the region-of-interest row covers
// that prefix plus "Source" or any other clip name.
const KnownType* knownType(const std::string& name) {
    for (const KnownType& k : kKnown) {
        if (k.prefix ? name.compare(0, std::strlen(k.name), k.name) == 0 : name == k.name) return &k;
    }
    return nullptr;
}

std::string number(double v) {
    char buffer[40];
    // 17 significant digits are enough to read the same double back, at the price of 0.1 showing
    // as 0.10000000000000001. The longest result, with sign, point and exponent, is well under 40
    // characters.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Copies elements [index, index + count) of `from` into `to` at `at`.
void assignElements(Property& to, const Property& from, int at) {
    // Grows the target when needed but does not shrink it. Writing {9} at 4 into {1, 2} gives {1,
    // 2, 0, 0, 9}; writing {7} at 0 gives {7, 2}. The index must not be negative, and both
    // properties must have the same type, which pluginSet() sees to.
    auto put = [at](auto& target, const auto& source, auto empty) {
        const std::size_t need = static_cast<std::size_t>(at) + source.size();
        if (target.size() < need) target.resize(need, empty);
        for (std::size_t i = 0; i < source.size(); ++i) target[static_cast<std::size_t>(at) + i] = source[i];
    };
    switch (from.type) {
        case PropType::String: put(to.strings, from.strings, std::string()); break;
        case PropType::Int: put(to.ints, from.ints, 0); break;
        case PropType::Double: put(to.doubles, from.doubles, 0.0); break;
        case PropType::Pointer: put(to.pointers, from.pointers, static_cast<void*>(nullptr)); break;
    }
}

}  // namespace

const char* typeName(PropType type) {
    switch (type) {
        case PropType::String: return "string";
        case PropType::Int: return "int";
        case PropType::Double: return "double";
        case PropType::Pointer: return "pointer";
    }
    // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
    // when a new type is left out.
    return "?";
}

// Counts only the vector that type selects; the other three play no part.
int Property::dimension() const {
    switch (type) {
        case PropType::String: return static_cast<int>(strings.size());
        case PropType::Int: return static_cast<int>(ints.size());
        case PropType::Double: return static_cast<int>(doubles.size());
        case PropType::Pointer: return static_cast<int>(pointers.size());
    }
    return 0;
}

// Joins the elements with commas, using number() for doubles: {1.0, 2.5} becomes "1,2.5". Strings
// go in as they are, without quotes, and a value with no elements gives an empty text.
std::string Write::text() const {
    std::string out;
    for (int i = 0; i < value.dimension(); ++i) {
        if (i > 0) out += ",";
        switch (value.type) {
            case PropType::String: out += value.strings[static_cast<std::size_t>(i)]; break;
            case PropType::Int: out += std::to_string(value.ints[static_cast<std::size_t>(i)]); break;
            case PropType::Double: out += number(value.doubles[static_cast<std::size_t>(i)]); break;
            case PropType::Pointer: {
                char buffer[32];
                // The form of %p is up to the C library, so compare pointer texts only within one
                // platform.
                std::snprintf(buffer, sizeof buffer, "%p", value.pointers[static_cast<std::size_t>(i)]);
                out += buffer;
                break;
            }
        }
    }
    return out;
}

PropertySet::PropertySet(std::string label, Host* host)
    : magic_(detail::kPropertySetMagic), label_(std::move(label)), host_(host) {}

PropertySet::PropertySet(const PropertySet& other)
    : magic_(detail::kPropertySetMagic), label_(other.label_), host_(other.host_) {
    // Guards against a plug-in thread writing to the source during the copy. The new set gets its
    // own mutex, an empty write log and no injected failures.
    std::lock_guard<std::mutex> lock(other.mutex_);
    props_ = other.props_;
}

PropertySet& PropertySet::operator=(const PropertySet& other) {
    if (this == &other) return *this;
    // The values go through a local map so that the two locks are held one after the other, not
    // together. Two threads assigning a = b and b = a would otherwise be able to deadlock.
    std::map<std::string, Property> copy;
    {
        std::lock_guard<std::mutex> lock(other.mutex_);
        copy = other.props_;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // This set's write log and injected failures are left alone; only values, label and host come
    // from the other one.
    props_ = std::move(copy);
    label_ = other.label_;
    host_ = other.host_;
    return *this;
}

PropertySet::~PropertySet() { magic_ = 0; }

// The handle is the object's address, so a copy has a different handle, and one given to the
// plug-in is good only while this object lives.
OfxPropertySetHandle PropertySet::handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }

PropertySet* PropertySet::from(OfxPropertySetHandle handle) {
    auto* set = reinterpret_cast<PropertySet*>(handle);
    // Null, or an address without the mark, gives null rather than a set. The mark is read through
    // the pointer, so the address must be readable.
    if (set == nullptr || set->magic_ != detail::kPropertySetMagic) return nullptr;
    return set;
}

// The host's side of writing, as are the three setters below: no type check, no injected failure
// and no log entry, so the log holds the plug-in's writes alone. Returns the set so calls can be
// chained.
PropertySet& PropertySet::setString(const std::string& name, std::vector<std::string> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    Property& p = props_[name];
    // Drops the old elements whatever their type, so a property can change type here, which
    // pluginSet() refuses.
    p = Property{};
    p.type = PropType::String;
    p.strings = std::move(values);
    return *this;
}

PropertySet& PropertySet::setInt(const std::string& name, std::vector<int> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    Property& p = props_[name];
    p = Property{};
    p.type = PropType::Int;
    p.ints = std::move(values);
    return *this;
}

PropertySet& PropertySet::setDouble(const std::string& name, std::vector<double> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    Property& p = props_[name];
    p = Property{};
    p.type = PropType::Double;
    p.doubles = std::move(values);
    return *this;
}

PropertySet& PropertySet::setPointer(const std::string& name, std::vector<void*> values) {
    std::lock_guard<std::mutex> lock(mutex_);
    Property& p = props_[name];
    p = Property{};
    p.type = PropType::Pointer;
    // Only the addresses are stored; what they point to stays the caller's to keep alive.
    p.pointers = std::move(values);
    return *this;
}

// Removing a missing name does nothing. Afterwards a plug-in's read gets kOfxStatErrUnknown, while
// failures injected for the name stay in force.
void PropertySet::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    props_.erase(name);
}

// True for a property without elements as well, which dimension() cannot tell from a missing one.
bool PropertySet::has(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return props_.count(name) != 0;
}

// Hands out a copy made under the lock, so the caller can work on it while the plug-in goes on
// writing, but does not see later changes.
std::optional<Property> PropertySet::get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = props_.find(name);
    if (found == props_.end()) return std::nullopt;
    return found->second;
}

int PropertySet::dimension(const std::string& name) const {
    std::optional<Property> p = get(name);
    return p ? p->dimension() : 0;
}

namespace {

// Shared check of the four single-value getters: missing, wrong type and bad index all throw
// std::out_of_range, each with its own message. The result refers into the caller's optional,
// which must outlive it.
const Property& typed(const std::optional<Property>& p, const std::string& name, PropType type, int i) {
    if (!p) throw std::out_of_range("no property " + name);
    if (p->type != type) throw std::out_of_range("property " + name + " is not of type " + typeName(type));
    if (i < 0 || i >= p->dimension()) throw std::out_of_range("property " + name + " has no element " + std::to_string(i));
    return *p;
}

}  // namespace

std::string PropertySet::string(const std::string& name, int i) const {
    // Needs a name of its own because typed() returns a reference into it; the element is copied
    // out before p goes.
    std::optional<Property> p = get(name);
    return typed(p, name, PropType::String, i).strings[static_cast<std::size_t>(i)];
}

int PropertySet::integer(const std::string& name, int i) const {
    std::optional<Property> p = get(name);
    return typed(p, name, PropType::Int, i).ints[static_cast<std::size_t>(i)];
}

double PropertySet::real(const std::string& name, int i) const {
    std::optional<Property> p = get(name);
    return typed(p, name, PropType::Double, i).doubles[static_cast<std::size_t>(i)];
}

void* PropertySet::pointer(const std::string& name, int i) const {
    std::optional<Property> p = get(name);
    return typed(p, name, PropType::Pointer, i).pointers[static_cast<std::size_t>(i)];
}

// Returns the whole list and accepts an empty one, but throws for a missing property or another
// type, as do the two getters below.
std::vector<std::string> PropertySet::strings(const std::string& name) const {
    std::optional<Property> p = get(name);
    if (!p || p->type != PropType::String) throw std::out_of_range("no string property " + name);
    return p->strings;
}

std::vector<int> PropertySet::ints(const std::string& name) const {
    std::optional<Property> p = get(name);
    if (!p || p->type != PropType::Int) throw std::out_of_range("no int property " + name);
    return p->ints;
}

std::vector<double> PropertySet::doubles(const std::string& name) const {
    std::optional<Property> p = get(name);
    if (!p || p->type != PropType::Double) throw std::out_of_range("no double property " + name);
    return p->doubles;
}

// From now on pluginSet() answers this name with the given status and leaves the value unchanged.
// The host's own setters are not affected. A second call for the same name replaces the status.
void PropertySet::failWrite(const std::string& name, OfxStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeFailures_[name] = status;
}

// The counterpart for pluginGet(); has(), get() and the typed getters still see the stored value.
void PropertySet::failRead(const std::string& name, OfxStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    readFailures_[name] = status;
}

// A copy, so the caller can go through it while other threads add to the log.
std::vector<Write> PropertySet::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// Names come in the order written and repeat when a property was written more than once; refused
// writes are included.
std::vector<std::string> PropertySet::writtenNames() const {
    std::vector<std::string> names;
    for (const Write& w : writes()) names.push_back(w.name);
    return names;
}

// Empties this set's log only; the writes were also passed to the host, and those are not touched
// here.
void PropertySet::clearWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
}

// The plug-in's way in. An injected failure decides first, then the type check, and only then is
// the value stored. The number of elements comes from values, and a negative index means the whole
// property is written.
OfxStatus PropertySet::pluginSet(const char* name, int index, int count, const Property& values) {
    (void)count;
    // Filled before the outcome is known, so the log also shows the value of a write that gets
    // refused.
    Write write;
    write.set = label_;
    write.name = name;
    write.index = index;
    write.value = values;
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A failure set on this property set wins over a host-wide one. Either skips the type
        // check and the store, and raises no host error, since the test asked for it.
        auto failure = writeFailures_.find(name);
        if (failure != writeFailures_.end()) {
            write.status = failure->second;
        } else if (std::optional<OfxStatus> hostWide = host_ ? host_->writeFailure(name) : std::nullopt) {
            // The host was asked with mutex_ held, and that mutex is not recursive, so
            // writeFailure() must not call back into this set.
            write.status = *hostWide;
        } else {
            auto found = props_.find(name);
            if (found != props_.end() && found->second.type != values.type) {
                // A property that exists keeps its type: a double written to an int is refused,
                // not converted. The text is only collected here and reported once the lock is
                // released.
                problem = "write of " + std::string(typeName(values.type)) + " to the " +
                          typeName(found->second.type) + " property " + name + " of " + label_;
                write.status = kOfxStatErrValue;
            } else if (found == props_.end() && knownType(name) && knownType(name)->type != values.type) {
                // For a name the set does not hold yet, the API's table stands in for the stored
                // type. Names outside the table pass, whatever their type.
                problem = "write of " + std::string(typeName(values.type)) + " to the " +
                          typeName(knownType(name)->type) + " property " + name + " of " + label_;
                write.status = kOfxStatErrValue;
            } else {
                Property& p = props_[name];
                // found still holds the result from before the insertion, so this is true just for
                // a property created on the line above.
                if (found == props_.end()) p.type = values.type;
                if (index < 0) {
                    // A multi-value write replaces every element.
                    Property whole;
                    // With {1, 2, 3} stored, a whole write of {9} leaves {9}, while writing {9} at
                    // index 1 leaves {1, 9, 3}. Without the fresh property the old tail would
                    // survive, as assignElements() does not shrink.
                    whole.type = values.type;
                    p = whole;
                    assignElements(p, values, 0);
                } else {
                    assignElements(p, values, index);
                }
            }
        }
        // Logged under the same lock as the store, so the log's order is the order in which the
        // values took effect. Refused writes are there too, with their status.
        writes_.push_back(write);
    }
    // Host calls wait until the lock is released, so the host can read this set while it handles
    // them.
    if (host_ != nullptr) host_->logWrite(write);
    if (!problem.empty()) detail::hostError(host_, problem);
    return write.status;
}

// Copies count elements from index on into out, which must have room for that many of the given
// type. Nothing is copied unless the status is kOfxStatOK. Unlike writes, reads leave no log
// entry.
OfxStatus PropertySet::pluginGet(const char* name, PropType type, int index, int count, void* out) {
    std::string problem;
    OfxStatus status = kOfxStatOK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto failure = readFailures_.find(name);
        std::optional<OfxStatus> hostWide;
        // The host is asked only when this set has no failure of its own for the name, which gives
        // the same precedence as in pluginSet().
        if (failure == readFailures_.end() && host_ != nullptr) hostWide = host_->readFailure(name);
        auto found = props_.find(name);
        if (failure != readFailures_.end()) {
            status = failure->second;
        } else if (hostWide) {
            status = *hostWide;
        } else if (out == nullptr) {
            // Tested after the injected failures, so a test that asked for a status gets it even
            // with a null pointer.
            problem = std::string("read of ") + name + " into a null pointer";
            status = kOfxStatErrValue;
        } else if (found == props_.end()) {
            // Probing for a missing property is ordinary behaviour, so this is a status only, as
            // is a bad index below. A null pointer or a wrong type is also reported to the host as
            // an error.
            status = kOfxStatErrUnknown;
        } else if (found->second.type != type) {
            problem = "read of " + std::string(typeName(type)) + " from the " + typeName(found->second.type) +
                      " property " + name + " of " + label_;
            status = kOfxStatErrValue;
        } else if (index < 0 || count < 0 || index + count > found->second.dimension()) {
            // With four elements, index 2 and count 2 ends at 4 and passes, while index 3 and
            // count 2 ends at 5 and is refused. A count of 0 passes and copies nothing.
            status = kOfxStatErrBadIndex;
        } else {
            Property& p = found->second;
            for (int i = 0; i < count; ++i) {
                const auto at = static_cast<std::size_t>(index + i);
                switch (type) {
                    case PropType::String:
                        // Strings are lent, not copied: the pointer leads into the stored value
                        // and holds only until that property is rewritten or removed, or the set
                        // is destroyed. The cast is there because the API hands out char*.
                        static_cast<char**>(out)[i] = const_cast<char*>(p.strings[at].c_str());
                        break;
                    case PropType::Int: static_cast<int*>(out)[i] = p.ints[at]; break;
                    case PropType::Double: static_cast<double*>(out)[i] = p.doubles[at]; break;
                    case PropType::Pointer: static_cast<void**>(out)[i] = p.pointers[at]; break;
                }
            }
        }
    }
    // Reported after the lock is released, for the same reason as in pluginSet().
    if (!problem.empty()) detail::hostError(host_, problem);
    return status;
}

}  // namespace ofxhost
