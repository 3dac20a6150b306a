/*
 * Wraps the host's property calls so that callers deal in values and exceptions instead of
 * statuses. A write passes through judgeWrite, which forgives some refusals, and then check, which
 * throws on what remains. These helpers use the suite pointers untested, so load must have
 * succeeded before they run.
 */
#include "ofx/properties.hpp"

#include <cstdio>
#include <cstring>

#include "ofx/plugin.hpp"
#include "ofx/status.hpp"

namespace orvanta::ofx {

// For example, 9 stays 9, while 14, the default reply, becomes 1.
int failureOf(OfxStatus status) {
    // A reply code (yes, no, default) or a code OFX does not define is no
    // answer to a call that must deliver: the call failed, without a reason.
    if (status >= kOfxStatFailed && status <= kOfxStatErrValue) return status;
    return kOfxStatFailed;
}

// Strict: even a yes or default reply throws.
void check(OfxStatus status) {
    if (status != kOfxStatOK) throw Status(failureOf(status));
}

bool optionalParamProperty(const char* name) {
    static constexpr const char* kOptional[] = {
        kOfxParamPropAnimates,   kOfxParamPropPersistant,        kOfxParamPropEvaluateOnChange,
        kOfxParamPropCanUndo,    kOfxParamPropCacheInvalidation, kOfxParamPropUseHostOverlayHandle,
    };
    for (const char* optional : kOptional) {
        if (std::strcmp(name, optional) == 0) return true;
    }
    return false;
}

// With status 5, an optional name yields 0, while another name is logged and keeps 5, which check
// then throws. Status 9 is returned without a log line, even for an optional name.
OfxStatus judgeWrite(const char* name, OfxStatus status) {
    if (status != kOfxStatErrUnknown && status != kOfxStatErrUnsupported) return status;
    // Hosts may lack the optional parameter properties; their refusal is no fault.
    if (optionalParamProperty(name)) return kOfxStatOK;
    std::fprintf(stderr, "OFX property %s returned %d\n", name, status);
    return status;
}

OfxStatus ofWinProperty(StringSetter setter, OfxPropertySetHandle props, const char* name, int index,
                        const char* value) {
    return judgeWrite(name, setter(props, name, index, value));
}

OfxStatus ofWinProperty(IntSetter setter, OfxPropertySetHandle props, const char* name, int value) {
    return judgeWrite(name, setter(props, name, 0, value));
}

void str(OfxPropertySetHandle props, const char* name, const std::string& value, int index) {
    check(ofWinProperty(prop->propSetString, props, name, index, value.c_str()));
}

void num(OfxPropertySetHandle props, const char* name, int value) {
    check(ofWinProperty(prop->propSetInt, props, name, value));
}

// Calls judgeWrite directly, as ofWinProperty has no form for doubles.
void real(OfxPropertySetHandle props, const char* name, double value) {
    check(judgeWrite(name, prop->propSetDouble(props, name, 0, value)));
}

std::string text(OfxPropertySetHandle props, const char* name, const std::string& fallback) {
    char* value = nullptr;
    // An empty string from the host counts as an answer and does not bring in the fallback. The
    // return copies the characters, so the result does not depend on the host's buffer.
    if (prop->propGetString(props, name, 0, &value) != kOfxStatOK || value == nullptr) return fallback;
    return value;
}

OfxPropertySetHandle clipProps(OfxImageClipHandle clip) {
    OfxPropertySetHandle props = nullptr;
    check(fx->clipGetPropertySet(clip, &props));
    return props;
}

// The pointers refer to string literals and outlive the vector.
std::vector<const char*> clipNames(bool general) {
    if (general) return {"Source", "Output", "Mask", "Protection"};
    return {"Source", "Output"};
}

}  // namespace orvanta::ofx
