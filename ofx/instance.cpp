// Finding, creating and destroying the plug-in's record of an instance.

#include "ofx/instance.hpp"

#include <memory>

#include "ofx/actions.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"
#include "ofx/status.hpp"
#include "orvanta/catalog.hpp"

namespace orvanta::ofx {

Instance& instance(OfxImageEffectHandle effect) {
    OfxPropertySetHandle props = nullptr;
    check(fx->getPropertySet(effect, &props));
    void* data = nullptr;
    check(prop->propGetPointer(props, kOfxPropInstanceData, 0, &data));
    if (data == nullptr) throw Status(kOfxStatErrBadHandle);
    return *static_cast<Instance*>(data);
}

OfxStatus createInstance(OfxImageEffectHandle effect, OfxPropertySetHandle, OfxPropertySetHandle) {
    // Owned here until the host holds it, so every failure frees it.
    auto created = std::make_unique<Instance>();
    created->effect = effect;
    check(fx->getParamSet(effect, &created->paramSet));
    for (const ParamDef& def : spec(Vespira).params) {
        OfxParamHandle& handle = created->params[def.name];
        check(param->paramGetHandle(created->paramSet, def.name.c_str(), &handle, nullptr));
    }

    // Without the property set the context reads as absent: the filter clips.
    OfxPropertySetHandle props = nullptr;
    std::string contextName;
    if (fx->getPropertySet(effect, &props) == kOfxStatOK)
        contextName = text(props, kOfxImageEffectPropContext, "");
    const bool general = contextName == kOfxImageEffectContextGeneral;
    for (const char* name : clipNames(general)) {
        OfxImageClipHandle clip = nullptr;
        check(fx->clipGetHandle(effect, name, &clip, nullptr));
        if (clip == nullptr) throw Status(kOfxStatErrBadHandle);
        created->clips[name] = clip;
    }

    props = nullptr;
    check(fx->getPropertySet(effect, &props));
    check(prop->propSetPointer(props, kOfxPropInstanceData, 0, created.get()));
    created.release();
    return kOfxStatOK;
}

OfxStatus destroyInstance(OfxImageEffectHandle effect, OfxPropertySetHandle, OfxPropertySetHandle) {
    std::unique_ptr<Instance> owned(&instance(effect));
    // The host's pointer is cleared before the record is freed, so a host
    // that refuses the write is never left holding freed memory it could
    // mistake for a live instance; the record is freed either way.
    OfxPropertySetHandle props = nullptr;
    OfxStatus status = fx->getPropertySet(effect, &props);
    if (status == kOfxStatOK) status = prop->propSetPointer(props, kOfxPropInstanceData, 0, nullptr);
    owned.reset();
    check(status);
    return kOfxStatOK;
}

}  // namespace orvanta::ofx
