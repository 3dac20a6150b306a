// The describe and describe-in-context actions: the effect descriptor, its
// clips, and one OFX parameter for every parameter of the product.

#include <cstring>
#include <string>

#include "ofx/actions.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"
#include "ofx/status.hpp"
#include "orvanta/catalog.hpp"

namespace orvanta::ofx {

namespace {

// Results a host may give for a property it does not keep, where the
// descriptor is whole without it.
void tolerate(OfxStatus status) {
    // Only these two refusals pass. Another failure, such as a bad handle, still ends the action
    // by exception.
    if (status != kOfxStatOK && status != kOfxStatErrUnknown && status != kOfxStatErrUnsupported)
        throw Status(failureOf(status));
}

// compare cuts the count to the text's own length, so a text shorter than the prefix, even an
// empty one, is just unequal.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Each result has to be a name in kGroups, because it is written as the parameter's parent. Names
// matching neither test fall through: "view" gives "processing", "vespira_output" gives "effect".
const char* groupOf(const std::string& name) {
    if (startsWith(name, "mask_")) return "selection";
    if (name == "view" || name == "encoding" || name == "algorithm" || name == "render_backend")
        return "processing";
    return "effect";
}

// The kind follows from the definition: isBool wins, then a non-empty option list makes a choice,
// and the rest are doubles. The branches below test in the same order, so both must change
// together.
void defineParam(OfxParamSetHandle paramSet, const ParamDef& def) {
    const char* type = def.isBool            ? kOfxParamTypeBoolean
                       : def.options.empty() ? kOfxParamTypeDouble
                                             : kOfxParamTypeChoice;
    OfxPropertySetHandle props = nullptr;
    // createInstance looks its handles up by this same def.name.
    check(param->paramDefine(paramSet, type, def.name.c_str(), &props));
    str(props, kOfxPropLabel, def.label);
    str(props, kOfxParamPropParent, groupOf(def.name));
    if (!def.hint.empty()) str(props, kOfxParamPropHint, def.hint);
    if (def.isBool) {
        num(props, kOfxParamPropDefault, static_cast<int>(def.defaultValue));
        // A fixed value over time lets clipPreferences read "vespira_output" without giving a
        // time.
        num(props, kOfxParamPropAnimates, 0);
    } else if (def.options.empty()) {
        real(props, kOfxParamPropDefault, def.defaultValue);
        real(props, kOfxParamPropMin, def.minimum);
        real(props, kOfxParamPropMax, def.maximum);
        // The display range equals the hard range, so a slider reaches every permitted value.
        real(props, kOfxParamPropDisplayMin, def.minimum);
        real(props, kOfxParamPropDisplayMax, def.maximum);
    } else {
        // A choice's default is a zero-based index into options: 1.0 becomes 1, the second option.
        num(props, kOfxParamPropDefault, static_cast<int>(def.defaultValue));
        num(props, kOfxParamPropAnimates, 0);
        // The index is the parameter's value, so reordering options changes what code such as the
        // view test in framesNeeded matches.
        for (std::size_t i = 0; i < def.options.size(); ++i)
            str(props, kOfxParamPropChoiceOption, def.options[i], static_cast<int>(i));
    }
}

struct Group {
    const char* name;
    const char* label;
    int open;
};

// The order here is the order on the controls page. The page loop in context counts to 3 and must
// follow any change in length.
constexpr Group kGroups[] = {
    {"effect", "Effect", 1},
    {"selection", "Selection and protection", 0},
    {"processing", "Processing and color", 0},
};

}  // namespace

// Sets only what holds for the effect in every context; clips and parameters are defined by
// context.
OfxStatus describe(OfxImageEffectHandle effect, OfxPropertySetHandle, OfxPropertySetHandle) {
    const Spec& product = spec(Vespira);
    OfxPropertySetHandle props = nullptr;
    check(fx->getPropertySet(effect, &props));

    str(props, kOfxPropLabel, "Quorvane " + product.label);
    str(props, kOfxImageEffectPluginPropGrouping, "Quorvane Dravik");
    const std::string description =
        product.description + " Version 1.0.0, CPU renderer in this Windows/Linux candidate.";
    tolerate(ofWinProperty(prop->propSetString, props, kOfxPropPluginDescription, 0, description.c_str()));
    str(props, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextFilter, 0);
    str(props, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextGeneral, 1);
    // Lease::validate refuses any other depth, so offering more here would only move the failure
    // to render time.
    str(props, kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthFloat);
    // The host may render several frames of one instance at once, which is why the Instance maps
    // must stay unchanged after creation.
    str(props, kOfxImageEffectPluginRenderThreadSafety, kOfxImageEffectRenderFullySafe);
    // Zero keeps the host from splitting one frame among its own threads.
    num(props, kOfxImageEffectPluginPropHostFrameThreading, 0);
    num(props, kOfxImageEffectPropSupportsTiles, 0);
    num(props, kOfxImageEffectPropSupportsMultiResolution, 1);
    num(props, kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    num(props, kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    // Without this a host need not serve the neighbouring source frames that framesNeeded asks
    // for.
    num(props, kOfxImageEffectPropTemporalClipAccess, product.temporal ? 1 : 0);
    // A change to a parameter listed here makes the host ask for clip preferences again;
    // clipPreferences reads "vespira_output" and would otherwise go stale.
    str(props, kOfxImageEffectPropClipPreferencesSlaveParam, "encoding", 0);
    str(props, kOfxImageEffectPropClipPreferencesSlaveParam, "vespira_output", 1);
    // One multi-value write, judged without the diagnostic line.
    const int version[3] = {1, 0, 0};
    tolerate(prop->propSetIntN(props, kOfxPropVersion, 3, version));
    tolerate(ofWinProperty(prop->propSetString, props, kOfxPropVersionLabel, 0, "1.0.0"));
    return kOfxStatOK;
}

// Defines clips, then groups, parameters and the page, so that a group exists before a parameter
// or the page refers to it.
OfxStatus context(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle) {
    const Spec& product = spec(Vespira);
    // A missing context reads as empty and is treated as the filter context, as in createInstance.
    const bool general = text(inArgs, kOfxImageEffectPropContext, "") == kOfxImageEffectContextGeneral;

    // createInstance walks the same list, so each clip it asks for was defined here.
    for (const char* name : clipNames(general)) {
        OfxPropertySetHandle clip = nullptr;
        check(fx->clipDefine(effect, name, &clip));
        // True for "Mask" and "Protection" only, not for "Source": these two are optional and may
        // arrive as a single Alpha channel.
        const bool input = std::strcmp(name, "Mask") == 0 || std::strcmp(name, "Protection") == 0;
        const bool source = std::strcmp(name, "Source") == 0;
        str(clip, kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGBA, 0);
        str(clip, kOfxImageEffectPropSupportedComponents,
            input ? kOfxImageComponentAlpha : kOfxImageComponentRGB, 1);
        num(clip, kOfxImageClipPropOptional, input ? 1 : 0);
        // Source alone gets temporal access, matching framesNeeded, which names no other clip.
        num(clip, kOfxImageEffectPropTemporalClipAccess, source && product.temporal ? 1 : 0);
        // Whole frames are requested because Lease::validate refuses a single field.
        str(clip, kOfxImageClipPropFieldExtraction, kOfxImageFieldBoth);
    }

    OfxParamSetHandle paramSet = nullptr;
    check(fx->getParamSet(effect, &paramSet));

    for (const Group& group : kGroups) {
        OfxPropertySetHandle props = nullptr;
        check(param->paramDefine(paramSet, kOfxParamTypeGroup, group.name, &props));
        str(props, kOfxPropLabel, group.label);
        num(props, kOfxParamPropGroupOpen, group.open);
    }

    for (const ParamDef& def : product.params) defineParam(paramSet, def);

    OfxPropertySetHandle page = nullptr;
    check(param->paramDefine(paramSet, kOfxParamTypePage, "controls", &page));
    str(page, kOfxPropLabel, product.label);
    // The page lists the groups, and the parameters come along through their parent.
    for (int i = 0; i < 3; ++i) str(page, kOfxParamPropPageChild, kGroups[i].name, i);
    return kOfxStatOK;
}

}  // namespace orvanta::ofx
