// The instance actions other than create, destroy and render: identity,
// regions, frames needed, clip preferences and instance changed.

#include <string>
#include <vector>

#include "ofx/actions.hpp"
#include "ofx/instance.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"

namespace orvanta::ofx {

// Lets the host pass Source through without a render when the settings would only reproduce its
// stored pixels.
OfxStatus isIdentity(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    const double t = timeArg(inArgs);
    Instance& inst = instance(effect);
    const Settings values = settings(inst, t);
    // The default reply means "not an identity", so the host goes on to render.
    if (!rawBypass(values)) return kOfxStatReplyDefault;
    str(outArgs, kOfxPropName, "Source");
    // An identity may point at another frame, so the time is given too; here it is the same t.
    real(outArgs, kOfxPropTime, t);
    return kOfxStatOK;
}

OfxStatus regionOfDefinition(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                             OfxPropertySetHandle outArgs) {
    Instance& inst = instance(effect);
    OfxImageClipHandle source = inst.clips.at("Source");
    const double t = timeArg(inArgs);
    // The output covers what the source covers, in either output mode.
    OfxRectD rod = {0.0, 0.0, 0.0, 0.0};
    // The region is in canonical coordinates and is passed on unscaled; fullPixels applies render
    // scale and pixel aspect later.
    check(fx->clipGetRegionOfDefinition(source, t, &rod));
    const double values[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
    check(prop->propSetDoubleN(outArgs, kOfxImageEffectPropRegionOfDefinition, 4, values));
    return kOfxStatOK;
}

// The region the host wants rendered is not consulted; each input's answer is its own full region
// at t.
OfxStatus regionsOfInterest(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs,
                            OfxPropertySetHandle outArgs) {
    Instance& inst = instance(effect);
    const double t = timeArg(inArgs);
    // The engine renders whole frames, so every connected input is asked for whole.
    for (const auto& [name, clip] : inst.clips) {
        // Output is no input, and an unconnected clip has no image to ask for.
        if (name == "Output" || !connected(inst, name.c_str())) continue;
        OfxRectD rod = {0.0, 0.0, 0.0, 0.0};
        check(fx->clipGetRegionOfDefinition(clip, t, &rod));
        const double values[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
        // The host expects one property per clip, named by the prefix followed by the clip's name.
        const std::string property = std::string(kOfxImageClipPropRoI_) + name;
        check(prop->propSetDoubleN(outArgs, property.c_str(), 4, values));
    }
    return kOfxStatOK;
}

// Only Source is given frame ranges; for the other inputs the host keeps its default, the current
// frame.
OfxStatus framesNeeded(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs) {
    Instance& inst = instance(effect);
    const double t = timeArg(inArgs);
    const Settings values = settings(inst, t);
    // The current frame is requested in every case and comes first.
    std::vector<double> times = {t};
    const double mix = values.get("mix", 0.0);
    // With mix at exactly 0, or view at 1, the current frame is enough, so the neighbours are not
    // fetched.
    if (!(mix == 0.0) && values.integer("view", 0) != 1) {
        const std::vector<double> more = requiredTimes(inst, values, t);
        times.insert(times.end(), more.begin(), more.end());
    }
    std::vector<double> ranges;
    ranges.reserve(times.size() * 2);
    // Each frame becomes a range whose first and last time are equal, so times 10, 9, 11 turn into
    // 10, 10, 9, 9, 11, 11 and nothing between them is requested.
    for (double u : times) {
        ranges.push_back(u);
        ranges.push_back(u);
    }
    const std::string property = std::string(kOfxImageClipPropFrameRange_) + "Source";
    // The count passed is the number of doubles, twice the number of ranges.
    check(prop->propSetDoubleN(outArgs, property.c_str(), static_cast<int>(ranges.size()), ranges.data()));
    return kOfxStatOK;
}

OfxStatus clipPreferences(OfxImageEffectHandle effect, OfxPropertySetHandle, OfxPropertySetHandle outArgs) {
    Instance& inst = instance(effect);
    OfxPropertySetHandle source = clipProps(inst.clips.at("Source"));
    int output = 0;
    // This action carries no time, so the value is read without one.
    check(param->paramGetValue(inst.params.at("vespira_output"), &output));
    const std::string components = std::string(kOfxImageClipPropComponents_) + "Output";
    const std::string depth = std::string(kOfxImageClipPropDepth_) + "Output";
    if (output == 1) {
        // The sky layer is emissive light with its own alpha, whatever the source.
        str(outArgs, kOfxImageEffectPropPreMultiplication, kOfxImageUnPreMultiplied);
        str(outArgs, components.c_str(), kOfxImageComponentRGBA);
    } else {
        // Otherwise the output keeps the source's alpha state, unpremultiplied when the clip gives
        // none, and the components stay at the host's default.
        str(outArgs, kOfxImageEffectPropPreMultiplication,
            text(source, kOfxImageEffectPropPreMultiplication, kOfxImageUnPreMultiplied));
    }
    // Tells the host that frames can differ even when inputs and parameters do not, so it must not
    // reuse one frame for the whole clip.
    num(outArgs, kOfxImageEffectFrameVarying, 1);
    str(outArgs, depth.c_str(), kOfxBitDepthFloat);
    return kOfxStatOK;
}

// Instance holds handles and no values derived from parameters, so a change leaves nothing to
// refresh.
OfxStatus instanceChanged(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle) {
    return kOfxStatOK;
}

}  // namespace orvanta::ofx
