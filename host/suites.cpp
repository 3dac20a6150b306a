// The four suites the test host serves, as C function tables. Every call
// finds its host through its handle; a member the plug-in has no business
// calling is a host error.

#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/detail.hpp"
#include "host/ofx_test_host.hpp"

namespace ofxhost {

namespace {

// Common ending of the suite stubs: the member's name goes to the host as an error and the plug-in
// gets kOfxStatErrUnsupported. The host is null when the stub could not resolve its handle, and
// the report is still made.
OfxStatus unexpected(Host* host, const char* member) {
    detail::hostError(host, std::string("unexpected call of ") + member);
    return kOfxStatErrUnsupported;
}

// ---- handles ------------------------------------------------------------------

template <class T>
T* object(void* handle, std::uint64_t magic) {
    // A null handle, or one whose magic does not match, comes back as null, and callers turn that
    // into kOfxStatErrBadHandle or a report without a host. The null test must stay first, because
    // the second test reads through the pointer. T and magic have to belong to the same type; the
    // four wrappers below fix those pairs so that callers cannot mix them.
    auto* p = static_cast<T*>(handle);
    if (p == nullptr || p->magic != magic) return nullptr;
    return p;
}

Param* paramOf(OfxParamHandle h) { return object<Param>(h, detail::kParamMagic); }
ParamSet* paramSetOf(OfxParamSetHandle h) { return object<ParamSet>(h, detail::kParamSetMagic); }
Clip* clipOf(OfxImageClipHandle h) { return object<Clip>(h, detail::kClipMagic); }
Effect* effectOf(OfxImageEffectHandle h) { return object<Effect>(h, detail::kEffectMagic); }

// The handle did not resolve, so there is no host to charge and the error is reported with a null
// one. Only the pointer's value is printed; nothing is read through it. Returning the status lets
// callers refuse and leave in one statement.
OfxStatus badHandle(const char* member, const void* handle) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%s called with the bad handle %p", member, handle);
    detail::hostError(nullptr, buffer);
    return kOfxStatErrBadHandle;
}

// ---- property suite -----------------------------------------------------------

template <class Fill>
OfxStatus setOne(OfxPropertySetHandle h, const char* name, int index, const char* member, Fill fill) {
    // Shared path of the four single-value setters. Handle, name and index are checked in that
    // order, then fill writes the type and one value into a fresh Property, which pluginSet
    // receives with a count of 1. Because fill runs after the checks, a refused call never builds
    // a value.
    PropertySet* set = PropertySet::from(h);
    if (set == nullptr) return badHandle(member, h);
    if (name == nullptr) {
        detail::hostError(set->host(), std::string(member) + " with a null property name");
        return kOfxStatErrValue;
    }
    // A negative index must not get past this point: setMany passes -1 to pluginSet to mean the
    // whole array, so a plug-in's own -1 would be indistinguishable from that apart from the
    // count.
    if (index < 0) {
        detail::hostError(set->host(), std::string(member) + " of " + name + " at index " + std::to_string(index));
        return kOfxStatErrBadIndex;
    }
    Property value;
    fill(value);
    return set->pluginSet(name, index, 1, value);
}

OfxStatus propSetPointer(OfxPropertySetHandle h, const char* name, int index, void* v) {
    return setOne(h, name, index, "propSetPointer", [&](Property& p) {
        p.type = PropType::Pointer;
        p.pointers = {v};
    });
}

OfxStatus propSetString(OfxPropertySetHandle h, const char* name, int index, const char* v) {
    PropertySet* set = PropertySet::from(h);
    // The null value is refused here, before the lambda below uses v. With a bad handle this test
    // is skipped on purpose of order: setOne then reports the handle, which is the more basic
    // error.
    if (set != nullptr && v == nullptr) {
        detail::hostError(set->host(), std::string("propSetString of ") + (name ? name : "?") + " with a null value");
        return kOfxStatErrValue;
    }
    return setOne(h, name, index, "propSetString", [&](Property& p) {
        p.type = PropType::String;
        p.strings = {v};
    });
}

OfxStatus propSetDouble(OfxPropertySetHandle h, const char* name, int index, double v) {
    return setOne(h, name, index, "propSetDouble", [&](Property& p) {
        p.type = PropType::Double;
        p.doubles = {v};
    });
}

OfxStatus propSetInt(OfxPropertySetHandle h, const char* name, int index, int v) {
    return setOne(h, name, index, "propSetInt", [&](Property& p) {
        p.type = PropType::Int;
        p.ints = {v};
    });
}

// Array counterpart of setOne. The pointer to member picks which vector of the Property is filled,
// so type and field must name the same kind of value; the compiler does not check that pairing.
template <class T>
OfxStatus setMany(OfxPropertySetHandle h, const char* name, int count, const T* values, PropType type,
                  std::vector<T> Property::*field, const char* member) {
    PropertySet* set = PropertySet::from(h);
    if (set == nullptr) return badHandle(member, h);
    // The count has to be positive before assign runs, since values + count would otherwise lie at
    // or before the start of the range. A null name is also caught here, before it reaches
    // pluginSet.
    if (name == nullptr || values == nullptr || count <= 0) {
        detail::hostError(set->host(), std::string(member) + " with a null name or values, or count " +
                                           std::to_string(count));
        return kOfxStatErrValue;
    }
    Property value;
    value.type = type;
    (value.*field).assign(values, values + count);
    // Index -1 marks a write of the whole array rather than of one element. For example,
    // propSetDoubleN with count 2 and values 0.5 and 1.0 arrives as index -1, count 2 and a
    // doubles vector of two elements.
    return set->pluginSet(name, -1, count, value);
}

OfxStatus propSetDoubleN(OfxPropertySetHandle h, const char* name, int count, const double* v) {
    return setMany(h, name, count, v, PropType::Double, &Property::doubles, "propSetDoubleN");
}

OfxStatus propSetIntN(OfxPropertySetHandle h, const char* name, int count, const int* v) {
    return setMany(h, name, count, v, PropType::Int, &Property::ints, "propSetIntN");
}

// The handle is resolved only to find the host that gets the report, and the other arguments are
// ignored. A bad handle therefore also yields kOfxStatErrUnsupported here, not
// kOfxStatErrBadHandle. The other property stubs work the same way.
OfxStatus propSetPointerN(OfxPropertySetHandle h, const char*, int, void* const*) {
    PropertySet* set = PropertySet::from(h);
    return unexpected(set ? set->host() : nullptr, "OfxPropertySuiteV1::propSetPointerN");
}

OfxStatus propSetStringN(OfxPropertySetHandle h, const char*, int, const char* const*) {
    PropertySet* set = PropertySet::from(h);
    return unexpected(set ? set->host() : nullptr, "OfxPropertySuiteV1::propSetStringN");
}

// Shared path of the getters. The output is untyped, so the PropType passed along is what tells
// pluginGet the kind of value wanted; each wrapper must pass the type that matches its own
// pointer. Single getters pass their index with count 1, array getters start at index 0 with the
// plug-in's count. The index, count and output pointer are not checked here but handed on as they
// are.
OfxStatus getSome(OfxPropertySetHandle h, const char* name, PropType type, int index, int count, void* out,
                  const char* member) {
    PropertySet* set = PropertySet::from(h);
    if (set == nullptr) return badHandle(member, h);
    if (name == nullptr) {
        detail::hostError(set->host(), std::string(member) + " with a null property name");
        return kOfxStatErrValue;
    }
    return set->pluginGet(name, type, index, count, out);
}

OfxStatus propGetPointer(OfxPropertySetHandle h, const char* name, int index, void** v) {
    return getSome(h, name, PropType::Pointer, index, 1, v, "propGetPointer");
}

OfxStatus propGetString(OfxPropertySetHandle h, const char* name, int index, char** v) {
    return getSome(h, name, PropType::String, index, 1, v, "propGetString");
}

OfxStatus propGetDouble(OfxPropertySetHandle h, const char* name, int index, double* v) {
    return getSome(h, name, PropType::Double, index, 1, v, "propGetDouble");
}

OfxStatus propGetInt(OfxPropertySetHandle h, const char* name, int index, int* v) {
    return getSome(h, name, PropType::Int, index, 1, v, "propGetInt");
}

OfxStatus propGetDoubleN(OfxPropertySetHandle h, const char* name, int count, double* v) {
    return getSome(h, name, PropType::Double, 0, count, v, "propGetDoubleN");
}

OfxStatus propGetIntN(OfxPropertySetHandle h, const char* name, int count, int* v) {
    return getSome(h, name, PropType::Int, 0, count, v, "propGetIntN");
}

OfxStatus propGetPointerN(OfxPropertySetHandle h, const char*, int, void**) {
    PropertySet* set = PropertySet::from(h);
    return unexpected(set ? set->host() : nullptr, "OfxPropertySuiteV1::propGetPointerN");
}

OfxStatus propGetStringN(OfxPropertySetHandle h, const char*, int, char**) {
    PropertySet* set = PropertySet::from(h);
    return unexpected(set ? set->host() : nullptr, "OfxPropertySuiteV1::propGetStringN");
}

OfxStatus propReset(OfxPropertySetHandle h, const char*) {
    PropertySet* set = PropertySet::from(h);
    return unexpected(set ? set->host() : nullptr, "OfxPropertySuiteV1::propReset");
}

OfxStatus propGetDimension(OfxPropertySetHandle h, const char*, int*) {
    PropertySet* set = PropertySet::from(h);
    return unexpected(set ? set->host() : nullptr, "OfxPropertySuiteV1::propGetDimension");
}

// The entries are positional, so their order must follow the member order of the OFX struct, not
// the order of the functions above.
const OfxPropertySuiteV1 kPropertySuite = {
    propSetPointer,  propSetString, propSetDouble,  propSetInt,     propSetPointerN, propSetStringN,
    propSetDoubleN,  propSetIntN,   propGetPointer, propGetString,  propGetDouble,   propGetInt,
    propGetPointerN, propGetStringN, propGetDoubleN, propGetIntN,   propReset,       propGetDimension,
};

// ---- parameter suite ----------------------------------------------------------

// What a host puts on a parameter of each type before the plug-in describes it.
void predefine(Param& p) {
    PropertySet& s = p.props;
    s.setString(kOfxParamPropType, {p.type});
    s.setString(kOfxPropName, {p.name});
    s.setString(kOfxParamPropHint, {""});
    s.setString(kOfxParamPropParent, {""});
    // Only the types tested below get more than the four common properties above. Others that
    // knownParamType accepts, such as RGBA or String, keep just type, name, hint and parent.
    if (p.type == kOfxParamTypeDouble) {
        // This is the largest finite double. Used with both signs, it gives a new parameter limits
        // that exclude no finite value until the plug-in narrows them.
        const double big = 1.7976931348623157e308;
        s.setDouble(kOfxParamPropDefault, {0.0});
        s.setDouble(kOfxParamPropMin, {-big});
        s.setDouble(kOfxParamPropMax, {big});
        s.setDouble(kOfxParamPropDisplayMin, {-big});
        s.setDouble(kOfxParamPropDisplayMax, {big});
        s.setInt(kOfxParamPropAnimates, {1});
    } else if (p.type == kOfxParamTypeInteger) {
        s.setInt(kOfxParamPropDefault, {0});
        s.setInt(kOfxParamPropMin, {INT_MIN});
        s.setInt(kOfxParamPropMax, {INT_MAX});
        s.setInt(kOfxParamPropDisplayMin, {INT_MIN});
        s.setInt(kOfxParamPropDisplayMax, {INT_MAX});
        s.setInt(kOfxParamPropAnimates, {1});
    } else if (p.type == kOfxParamTypeChoice) {
        s.setInt(kOfxParamPropDefault, {0});
        // A choice starts with no options at all, so its default of 0 points at an option only
        // once the plug-in has added one.
        s.setString(kOfxParamPropChoiceOption, {});
        s.setInt(kOfxParamPropAnimates, {1});
    } else if (p.type == kOfxParamTypeBoolean) {
        s.setInt(kOfxParamPropDefault, {0});
        s.setInt(kOfxParamPropAnimates, {1});
    } else if (p.type == kOfxParamTypeGroup) {
        s.setInt(kOfxParamPropGroupOpen, {1});
    } else if (p.type == kOfxParamTypePage) {
        s.setString(kOfxParamPropPageChild, {});
    }
}

// The comparison is by content, through std::string, because a plug-in's string need not share an
// address with the constants here. The type must not be null; paramDefine tests that first.
bool knownParamType(const char* type) {
    static const char* const kTypes[] = {
        kOfxParamTypeInteger,  kOfxParamTypeDouble,   kOfxParamTypeBoolean,  kOfxParamTypeChoice,
        kOfxParamTypeRGBA,     kOfxParamTypeRGB,      kOfxParamTypeDouble2D, kOfxParamTypeInteger2D,
        kOfxParamTypeDouble3D, kOfxParamTypeInteger3D, kOfxParamTypeString,  kOfxParamTypeCustom,
        kOfxParamTypeGroup,    kOfxParamTypePage,     kOfxParamTypePushButton,
    };
    for (const char* t : kTypes)
        if (std::string(t) == type) return true;
    return false;
}

// Adds a parameter to the set. The checks run from handle to arguments to planned failures to
// duplicates, so a planned failure is returned even for a name that already exists. Until all of
// them have passed, neither the set nor the output handle is touched.
OfxStatus paramDefine(OfxParamSetHandle h, const char* type, const char* name, OfxPropertySetHandle* props) {
    ParamSet* set = paramSetOf(h);
    if (set == nullptr) return badHandle("paramDefine", h);
    if (type == nullptr || name == nullptr || !knownParamType(type)) {
        detail::hostError(set->host, std::string("paramDefine of an unknown type ") + (type ? type : "(null)"));
        return kOfxStatErrUnknown;
    }
    // Planned failures come from two places. The set's own map is asked first and wins; the host's
    // paramDefineFailure is asked only when the map has no entry for the name.
    auto failure = set->failDefine.find(name);
    if (failure != set->failDefine.end()) return failure->second;
    if (set->host != nullptr) {
        if (std::optional<OfxStatus> f = set->host->paramDefineFailure(name)) return *f;
    }
    if (set->find(name) != nullptr) return kOfxStatErrExists;
    auto param = std::make_unique<Param>();
    param->host = set->host;
    param->name = name;
    param->type = type;
    param->props.setLabel("param:" + param->name);
    param->props.setHost(set->host);
    // This must follow the assignments of name and type, because predefine copies both into
    // properties and picks the type's defaults from them.
    predefine(*param);
    // The handle is taken before the move, as param is empty afterwards. It stays good, since
    // moving the smart pointer does not move the Param it owns. A plug-in that does not want the
    // properties may pass null.
    if (props != nullptr) *props = param->props.handle();
    set->params.push_back(std::move(param));
    return kOfxStatOK;
}

// Looks up a parameter defined earlier. The handle given out is the address of the Param itself,
// which paramOf later casts back and checks by its magic. The param output is required, props is
// optional, and both are left untouched when the call fails.
OfxStatus paramGetHandle(OfxParamSetHandle h, const char* name, OfxParamHandle* param, OfxPropertySetHandle* props) {
    ParamSet* set = paramSetOf(h);
    if (set == nullptr) return badHandle("paramGetHandle", h);
    if (name == nullptr || param == nullptr) {
        detail::hostError(set->host, "paramGetHandle with a null name or output");
        return kOfxStatErrValue;
    }
    // Asked before the lookup, so a planned status is returned whether or not the parameter
    // exists.
    auto failure = set->failGetHandle.find(name);
    if (failure != set->failGetHandle.end()) return failure->second;
    Param* p = set->find(name);
    if (p == nullptr) return kOfxStatErrUnknown;
    *param = reinterpret_cast<OfxParamHandle>(p);
    if (props != nullptr) *props = p->props.handle();
    return kOfxStatOK;
}

// Converting a double outside the range of int is undefined behaviour in C++, so such values are
// clamped first. 3e9 becomes INT_MAX, and the cast drops the fraction toward zero: 2.9 gives 2 and
// -2.9 gives -2.
int toInt(double v) {
    // NaN has to be caught first: both comparisons below are false for it, and it would reach the
    // cast.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(v);
}

// Reads one output pointer from the variable arguments and stores the value at time t there. The
// parameter's own type decides whether that pointer is taken as int* or double*, so the plug-in
// must have passed the matching one. The caller keeps charge of va_start and va_end.
OfxStatus readValue(Param* p, OfxTime t, va_list args, const char* member) {
    // A planned failure returns before any argument is read, so the plug-in's variable stays as it
    // was.
    if (p->failValue != kOfxStatOK) return p->failValue;
    if (p->integral()) {
        int* out = va_arg(args, int*);
        if (out == nullptr) return kOfxStatErrValue;
        *out = toInt(p->valueAt(t));
    } else if (p->type == kOfxParamTypeDouble) {
        double* out = va_arg(args, double*);
        if (out == nullptr) return kOfxStatErrValue;
        *out = p->valueAt(t);
    } else {
        // Types that are neither integral nor double have no value this host can deliver, so
        // reading one is reported as a host error naming the calling member.
        detail::hostError(p->host, std::string(member) + " of the " + p->type + " parameter " + p->name);
        return kOfxStatErrUnsupported;
    }
    return kOfxStatOK;
}

// A parameter that is not tied to a clock is read at time 0.
OfxTime currentTimeOf(const Param* p) { return p->now != nullptr ? *p->now : 0.0; }

OfxStatus paramGetValue(OfxParamHandle h, ...) {
    Param* p = paramOf(h);
    if (p == nullptr) return badHandle("paramGetValue", h);
    // Counted before the value is read, so reads that end in a failure count too; calls with a bad
    // handle do not.
    p->valueCalls.fetch_add(1);
    va_list args;
    va_start(args, h);
    // The status is kept in a local so that va_end runs whatever readValue returned. Each va_start
    // must be matched by a va_end in the same function.
    const OfxStatus status = readValue(p, currentTimeOf(p), args, "paramGetValue");
    va_end(args);
    return status;
}

OfxStatus paramGetValueAtTime(OfxParamHandle h, OfxTime t, ...) {
    Param* p = paramOf(h);
    if (p == nullptr) return badHandle("paramGetValueAtTime", h);
    p->valueAtTimeCalls.fetch_add(1);
    va_list args;
    // va_start needs the last named parameter, which is t here and h in paramGetValue.
    va_start(args, t);
    const OfxStatus status = readValue(p, t, args, "paramGetValueAtTime");
    va_end(args);
    return status;
}

// Gives null for a bad handle instead of reporting it, so that the stubs below produce a single
// error, the one about the unexpected call.
Host* hostOfParam(OfxParamHandle h) {
    Param* p = paramOf(h);
    return p ? p->host : nullptr;
}

Host* hostOfParamSet(OfxParamSetHandle h) {
    ParamSet* s = paramSetOf(h);
    return s ? s->host : nullptr;
}

OfxStatus paramSetGetPropertySet(OfxParamSetHandle h, OfxPropertySetHandle*) {
    return unexpected(hostOfParamSet(h), "OfxParameterSuiteV1::paramSetGetPropertySet");
}
OfxStatus paramGetPropertySet(OfxParamHandle h, OfxPropertySetHandle*) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramGetPropertySet");
}
OfxStatus paramGetDerivative(OfxParamHandle h, OfxTime, ...) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramGetDerivative");
}
OfxStatus paramGetIntegral(OfxParamHandle h, OfxTime, OfxTime, ...) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramGetIntegral");
}
OfxStatus paramSetValue(OfxParamHandle h, ...) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramSetValue");
}
OfxStatus paramSetValueAtTime(OfxParamHandle h, OfxTime, ...) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramSetValueAtTime");
}
OfxStatus paramGetNumKeys(OfxParamHandle h, unsigned int*) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramGetNumKeys");
}
OfxStatus paramGetKeyTime(OfxParamHandle h, unsigned int, OfxTime*) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramGetKeyTime");
}
OfxStatus paramGetKeyIndex(OfxParamHandle h, OfxTime, int, int*) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramGetKeyIndex");
}
OfxStatus paramDeleteKey(OfxParamHandle h, OfxTime) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramDeleteKey");
}
OfxStatus paramDeleteAllKeys(OfxParamHandle h) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramDeleteAllKeys");
}
OfxStatus paramCopy(OfxParamHandle h, OfxParamHandle, OfxTime, const OfxRangeD*) {
    return unexpected(hostOfParam(h), "OfxParameterSuiteV1::paramCopy");
}
OfxStatus paramEditBegin(OfxParamSetHandle h, const char*) {
    return unexpected(hostOfParamSet(h), "OfxParameterSuiteV1::paramEditBegin");
}
OfxStatus paramEditEnd(OfxParamSetHandle h) {
    return unexpected(hostOfParamSet(h), "OfxParameterSuiteV1::paramEditEnd");
}

// The order must match the OFX struct. The compiler will not catch every slip: paramGetValue and
// paramSetValue share one signature, as do paramGetValueAtTime, paramGetDerivative and
// paramSetValueAtTime, so swapped entries would still build.
const OfxParameterSuiteV1 kParameterSuite = {
    paramDefine,     paramGetHandle,   paramSetGetPropertySet, paramGetPropertySet, paramGetValue,
    paramGetValueAtTime, paramGetDerivative, paramGetIntegral, paramSetValue,   paramSetValueAtTime,
    paramGetNumKeys, paramGetKeyTime,  paramGetKeyIndex,  paramDeleteKey,   paramDeleteAllKeys,
    paramCopy,       paramEditBegin,   paramEditEnd,
};

// ---- image-effect suite -------------------------------------------------------

OfxStatus getPropertySet(OfxImageEffectHandle h, OfxPropertySetHandle* props) {
    Effect* e = effectOf(h);
    if (e == nullptr) return badHandle("getPropertySet", h);
    // Planned failures come before the check of the output pointer, so a test gets the status it
    // asked for in either case. getParamSet and clipGetPropertySet keep the same order.
    if (e->failProps != kOfxStatOK) return e->failProps;
    if (props == nullptr) return kOfxStatErrValue;
    *props = e->props.handle();
    return kOfxStatOK;
}

OfxStatus getParamSet(OfxImageEffectHandle h, OfxParamSetHandle* set) {
    Effect* e = effectOf(h);
    if (e == nullptr) return badHandle("getParamSet", h);
    // The handle handed out below is the address of the params member inside the Effect, so it
    // lives exactly as long as the effect does. ParamSet carries its own magic, which paramSetOf
    // checks on the way back.
    if (e->failParamSet != kOfxStatOK) return e->failParamSet;
    if (set == nullptr) return kOfxStatErrValue;
    *set = reinterpret_cast<OfxParamSetHandle>(&e->params);
    return kOfxStatOK;
}

OfxStatus clipDefine(OfxImageEffectHandle h, const char* name, OfxPropertySetHandle* props) {
    Effect* e = effectOf(h);
    if (e == nullptr) return badHandle("clipDefine", h);
    if (name == nullptr) return kOfxStatErrValue;
    // Defining a clip on an instance is reported, but the call carries on, so the clip is still
    // added if the checks below let it through.
    if (!e->descriptor) detail::hostError(e->host, std::string("clipDefine of ") + name + " on an instance");
    auto failure = e->failClipDefine.find(name);
    if (failure != e->failClipDefine.end()) return failure->second;
    // A second definition of a name is refused, and the first clip and its properties stay as they
    // were.
    if (e->clip(name) != nullptr) return kOfxStatErrExists;
    auto clip = std::make_unique<Clip>();
    clip->host = e->host;
    clip->name = name;
    clip->props.setLabel("clip descriptor:" + clip->name);
    clip->props.setHost(e->host);
    clip->props.setString(kOfxPropName, {clip->name});
    // As in paramDefine, the handle is taken while clip still owns the object; the move below
    // leaves the Clip at the same address.
    if (props != nullptr) *props = clip->props.handle();
    e->clips.push_back(std::move(clip));
    return kOfxStatOK;
}

OfxStatus clipGetHandle(OfxImageEffectHandle h, const char* name, OfxImageClipHandle* clip, OfxPropertySetHandle* props) {
    Effect* e = effectOf(h);
    if (e == nullptr) return badHandle("clipGetHandle", h);
    if (name == nullptr || clip == nullptr) return kOfxStatErrValue;
    // Recorded before the outcome is known, so the list also holds names whose lookup failed or
    // gave a null handle, in call order and with repeats.
    e->clipHandleCalls.push_back(name);
    auto failure = e->failClipHandle.find(name);
    if (failure != e->failClipHandle.end()) return failure->second;
    // Simulates a host that reports success yet hands back no clip. The property set output is not
    // written in this case.
    if (e->nullClipHandle.count(name) != 0) {
        *clip = nullptr;
        return kOfxStatOK;
    }
    Clip* c = e->clip(name);
    // An unknown clip gives kOfxStatErrBadIndex, where paramGetHandle answers kOfxStatErrUnknown
    // for an unknown parameter.
    if (c == nullptr) return kOfxStatErrBadIndex;
    *clip = reinterpret_cast<OfxImageClipHandle>(c);
    if (props != nullptr) *props = c->props.handle();
    return kOfxStatOK;
}

OfxStatus clipGetPropertySet(OfxImageClipHandle h, OfxPropertySetHandle* props) {
    Clip* c = clipOf(h);
    if (c == nullptr) return badHandle("clipGetPropertySet", h);
    if (c->failProps != kOfxStatOK) return c->failProps;
    if (props == nullptr) return kOfxStatErrValue;
    *props = c->props.handle();
    return kOfxStatOK;
}

// Hands out a new image for time t. The region argument is unnamed and has no effect: the plug-in
// gets the properties of the source image whatever area it asked for.
OfxStatus clipGetImage(OfxImageClipHandle h, OfxTime t, const OfxRectD*, OfxPropertySetHandle* image) {
    Clip* c = clipOf(h);
    if (c == nullptr) return badHandle("clipGetImage", h);
    if (image == nullptr) return kOfxStatErrValue;
    // Both the count and the time are recorded before the planned outcomes below, so failed and
    // null fetches are included. A fetch with a null output pointer is not.
    c->fetches.fetch_add(1);
    {
        // Fetches may overlap, and a push_back can reallocate the vector, so it needs the lock.
        // The block ends the lock early, which keeps it from being held while the images callback
        // runs.
        std::lock_guard<std::mutex> lock(c->mutex);
        c->fetchTimes.push_back(t);
    }
    if (c->failImage != kOfxStatOK) return c->failImage;
    // Success with a null image is a separate case from having no image: the latter, with no
    // callback or an empty result from it, gives kOfxStatFailed further down.
    if (c->nullImage) {
        *image = nullptr;
        return kOfxStatOK;
    }
    std::shared_ptr<Image> source = c->images ? c->images(t) : nullptr;
    if (!source) return kOfxStatFailed;
    // Each fetch gets its own property set, as hosts hand out one image per fetch.
    auto props = std::make_shared<PropertySet>(source->props);
    char label[64];
    std::snprintf(label, sizeof label, "image:%s@%g", c->name.c_str(), t);
    props->setLabel(label);
    props->setHost(c->host);
    *image = props->handle();
    // Registers the handle so that clipReleaseImage can find its host later. The local shared
    // pointers end with this function, so both the property set and its source image are passed
    // along with the handle.
    if (c->host != nullptr) c->host->hold(*image, props, source, c);
    return kOfxStatOK;
}

OfxStatus clipReleaseImage(OfxPropertySetHandle image) {
    // Found through the registry, never through the handle: a handle
    // released before points to freed memory.
    Host* host = Host::holderOf(image);
    // Two cases end here: no host holds the handle, or the holder refuses the release. The message
    // formats the pointer's value only, in keeping with the rule above.
    if (host == nullptr || !host->release(image)) {
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "clipReleaseImage of %p, which is not held", static_cast<void*>(image));
        detail::hostError(host, buffer);
        return kOfxStatErrBadHandle;
    }
    return kOfxStatOK;
}

OfxStatus clipGetRegionOfDefinition(OfxImageClipHandle h, OfxTime t, OfxRectD* rod) {
    Clip* c = clipOf(h);
    if (c == nullptr) return badHandle("clipGetRegionOfDefinition", h);
    // After a planned failure and the null check, the region comes from rodAt when that is set,
    // evaluated at t; otherwise the fixed rod is returned for every time.
    if (c->failRod != kOfxStatOK) return c->failRod;
    if (rod == nullptr) return kOfxStatErrValue;
    *rod = c->rodAt ? c->rodAt(t) : c->rod;
    return kOfxStatOK;
}

// The result is a flag, not an OfxStatus, so a bad handle cannot be returned as an error: it is
// reported, and the answer is 0, meaning carry on.
int abortEffect(OfxImageEffectHandle h) {
    Effect* e = effectOf(h);
    if (e == nullptr) {
        badHandle("abort", h);
        return 0;
    }
    // fetch_add returns the count before the addition, so adding 1 numbers the calls from 1, and
    // calls that overlap still get different numbers. A script that returns nonzero from call 3 on
    // lets two polls pass and aborts at the third.
    const long long call = e->abortCalls.fetch_add(1) + 1;
    return e->abortScript ? e->abortScript(call) : 0;
}

Host* hostOfEffect(OfxImageEffectHandle h) {
    Effect* e = effectOf(h);
    return e ? e->host : nullptr;
}

OfxStatus imageMemoryAlloc(OfxImageEffectHandle h, size_t, OfxImageMemoryHandle*) {
    return unexpected(hostOfEffect(h), "OfxImageEffectSuiteV1::imageMemoryAlloc");
}
// This member receives no effect handle, only a memory handle that is not resolved here, so the
// report names no host. The same holds for lock and unlock.
OfxStatus imageMemoryFree(OfxImageMemoryHandle) {
    return unexpected(nullptr, "OfxImageEffectSuiteV1::imageMemoryFree");
}
OfxStatus imageMemoryLock(OfxImageMemoryHandle, void**) {
    return unexpected(nullptr, "OfxImageEffectSuiteV1::imageMemoryLock");
}
OfxStatus imageMemoryUnlock(OfxImageMemoryHandle) {
    return unexpected(nullptr, "OfxImageEffectSuiteV1::imageMemoryUnlock");
}

// The order must match the OFX struct. imageMemoryFree and imageMemoryUnlock have the same
// signature, so the compiler would not notice if they were swapped.
const OfxImageEffectSuiteV1 kImageEffectSuite = {
    getPropertySet,  getParamSet,      clipDefine,       clipGetHandle,
    clipGetPropertySet, clipGetImage,  clipReleaseImage, clipGetRegionOfDefinition,
    abortEffect,     imageMemoryAlloc, imageMemoryFree,  imageMemoryLock,
    imageMemoryUnlock,
};

// ---- message suite ------------------------------------------------------------

OfxStatus message(void* handle, const char* type, const char* id, const char* format, ...) {
    Host* host = nullptr;
    // A handle that is not an effect is no error here: the message then goes to the current host,
    // which can be null as well and is dealt with at the end.
    if (Effect* e = effectOf(static_cast<OfxImageEffectHandle>(handle))) host = e->host;
    if (host == nullptr) host = Host::current();
    Message m;
    m.handle = handle;
    m.type = type ? type : "";
    m.id = id ? id : "";
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // The text is formatted twice, once to measure and once to write. The first vsnprintf uses
        // up args, so the copy for the second pass has to be made before it.
        va_list again;
        va_copy(again, args);
        // The size leaves out the terminating zero, hence the extra byte below: "frame 42"
        // measures 8 and needs a buffer of 9. A size of 0, or a negative one on a formatting
        // error, leaves the text empty.
        const int size = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (size > 0) {
            std::vector<char> buffer(static_cast<std::size_t>(size) + 1);
            std::vsnprintf(buffer.data(), buffer.size(), format, again);
            m.text = buffer.data();
        }
        va_end(again);
    }
    // With no host to log to, the text still shows up on stderr, and the plug-in is told
    // kOfxStatOK.
    if (host == nullptr) {
        std::fprintf(stderr, "ofx test host message without a host: %s\n", m.text.c_str());
        return kOfxStatOK;
    }
    // The reply is read before logging, so the plug-in gets the answer that was set when its
    // message came in.
    const OfxStatus reply = host->messageReply;
    host->logMessage(std::move(m));
    return reply;
}

const OfxMessageSuiteV1 kMessageSuite = {message};

}  // namespace

// ---- the host record's fetch ----------------------------------------------------

const void* fetchSuiteFor(Host* host, const char* name, int version) {
    if (name == nullptr) {
        detail::hostError(host, "fetchSuite with a null suite name");
        return nullptr;
    }
    const std::string suite = name;
    {
        // The lock covers the request list and the set of offered suites. It is not needed for
        // choosing a table below, as the tables are constants.
        std::lock_guard<std::mutex> lock(host->mutex_);
        // Every named request is noted as name/version, including those refused on the next line,
        // so a test can see what the plug-in asked for.
        host->fetched_.push_back(suite + "/" + std::to_string(version));
        // Only version 1 is served, and only for suites this host offers. A suite left out of
        // offered_ is refused although its table exists, which lets a test see how a plug-in copes
        // without it.
        if (version != 1 || host->offered_.count(suite) == 0) return nullptr;
    }
    if (suite == kOfxPropertySuite) return &kPropertySuite;
    if (suite == kOfxParameterSuite) return &kParameterSuite;
    if (suite == kOfxImageEffectSuite) return &kImageEffectSuite;
    if (suite == kOfxMessageSuite) return &kMessageSuite;
    return nullptr;
}

namespace detail {

// Entry that starts from a property set handle instead of a Host. The set leads to its host; a
// handle that does not resolve and a set without a host are both reported and give null.
const void* fetchSuiteEntry(OfxPropertySetHandle hostProps, const char* name, int version) {
    PropertySet* set = PropertySet::from(hostProps);
    Host* host = set != nullptr ? set->host() : nullptr;
    if (host == nullptr) {
        hostError(nullptr, "fetchSuite with a handle that is not a host's property set");
        return nullptr;
    }
    return fetchSuiteFor(host, name, version);
}

}  // namespace detail

// These four give direct access to the same tables that a fetch returns, but without a request
// being recorded and without regard to which suites the host offers.
const OfxPropertySuiteV1* Host::propertySuite() { return &kPropertySuite; }
const OfxParameterSuiteV1* Host::parameterSuite() { return &kParameterSuite; }
const OfxImageEffectSuiteV1* Host::imageEffectSuite() { return &kImageEffectSuite; }
const OfxMessageSuiteV1* Host::messageSuite() { return &kMessageSuite; }

}  // namespace ofxhost
