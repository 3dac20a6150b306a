#pragma once

// The failures of the entry-point fuzz target: what a failed check prints,
// the calls the host can be made to fail and with which codes, and the
// replies each action may give besides the codes the host answered.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "host/ofx_test_host.hpp"
#include "ofx_fuzz_images.hpp"

namespace ofxfuzz {

using ofxhost::Host;
using ofxhost::Instance;

// The host of the input being played, for the report of a failed check.
inline Host* playing = nullptr;

[[noreturn]] inline void fail(const std::string& what) {
    std::fprintf(stderr, "ofx_fuzz: %s\n", what.c_str());
    if (playing != nullptr) {
        for (const ofxhost::Message& m : playing->messages())
            std::fprintf(stderr, "  logged %s %s: %s\n", m.type.c_str(), m.id.c_str(), m.text.c_str());
        for (const std::string& e : playing->errors()) std::fprintf(stderr, "  host error: %s\n", e.c_str());
    }
    std::abort();
}

// What a host may answer in place of a suite call, the odd code included.
constexpr OfxStatus kHostCodes[] = {kOfxStatFailed,       kOfxStatErrFatal,   kOfxStatErrUnknown,
                                    kOfxStatErrUnsupported, kOfxStatErrMemory, kOfxStatErrBadHandle,
                                    kOfxStatErrBadIndex,  kOfxStatErrValue,   kOfxStatReplyDefault,
                                    1234};

const char* const kReadNames[] = {
    kOfxPropTime,
    kOfxImageEffectPropRenderWindow,
    kOfxImageEffectPropRenderScale,
    kOfxImagePropData,
    kOfxImagePropBounds,
    kOfxImagePropRowBytes,
    kOfxImageEffectPropPixelDepth,
    kOfxImageEffectPropComponents,
    kOfxImageEffectPropPreMultiplication,
    kOfxImagePropPixelAspectRatio,
    kOfxImagePropField,
    kOfxImageClipPropFieldOrder,
    kOfxImageClipPropConnected,
    kOfxImageEffectPropFrameRate,
    kOfxImageEffectPropFrameRange,
    kOfxImageEffectPropContext,
    kOfxImageEffectPropTemporalClipAccess,
};

const char* const kWriteNames[] = {
    kOfxPropLabel,
    kOfxPropPluginDescription,
    kOfxPropVersion,
    kOfxPropVersionLabel,
    kOfxImageEffectPropSupportedContexts,
    kOfxImageEffectPropSupportedComponents,
    kOfxImageClipPropOptional,
    kOfxParamPropAnimates,
    kOfxParamPropDefault,
    kOfxParamPropDisplayMin,
    kOfxParamPropHint,
    kOfxParamPropChoiceOption,
    kOfxParamPropPageChild,
    kOfxPropInstanceData,
    kOfxPropName,
    kOfxImageEffectPropRegionOfDefinition,
    kOfxImageEffectPropPreMultiplication,
    kOfxImageEffectFrameVarying,
};

const char* const kParamNames[] = {"effect", "controls", "mix", "algorithm", "vespira_output", "vespira_seed",
                                   "mask_geometry"};

const char* const kValueNames[] = {"mix", "vespira_output", "algorithm", "view", "vespira_seed"};

// The statuses of one input: what the host was made to answer anywhere,
// and whether it was made to answer 3 or 10 by leaving properties out.
struct Replies {
    std::set<OfxStatus> host;
    bool loaded = true;

    // A code for the host to answer; the plug-in passes an error code on
    // and answers a reply code or an unknown one with 1.
    OfxStatus code(Reader& in) {
        const OfxStatus s = pick(in, kHostCodes);
        host.insert(s >= kOfxStatFailed && s <= kOfxStatErrValue ? s : kOfxStatFailed);
        return s;
    }

    void expect(const char* action, OfxStatus got, std::initializer_list<OfxStatus> own) const {
        // OFX_FUZZ_TRACE=1 prints every reply, to see what an input does.
        static const bool trace = std::getenv("OFX_FUZZ_TRACE") != nullptr;
        if (trace) std::fprintf(stderr, "  %s: %d\n", action, got);
        if (!loaded) {
            if (got != kOfxStatErrMissingHostFeature)
                fail(std::string(action) + " before a load replied " + std::to_string(got));
            return;
        }
        for (OfxStatus s : own)
            if (s == got) return;
        if (host.count(got) != 0) return;
        std::string made;
        for (OfxStatus s : host) made += " " + std::to_string(s);
        fail(std::string(action) + " replied " + std::to_string(got) + " (the host answered:" + made + ")");
    }
};

// Failures the host answers during describe and describe-in-context.
inline void injectDescribe(Reader& in, Host& host, Replies& replies, bool& descriptorProps, OfxStatus& descriptorCode,
                    std::string& clipDefine, OfxStatus& clipCode) {
    const int count = rare(in, 6) ? in.between(1, 3) : 0;
    for (int i = 0; i < count; ++i) {
        switch (in.below(5)) {
            case 0: {
                const char* name = pick(in, kWriteNames);
                host.failWrite(name, replies.code(in));
                break;
            }
            case 1: {
                const char* name = pick(in, kReadNames);
                host.failRead(name, replies.code(in));
                break;
            }
            case 2: {
                const char* name = pick(in, kParamNames);
                host.failParamDefine(name, replies.code(in));
                break;
            }
            case 3: descriptorProps = true; descriptorCode = replies.code(in); break;
            default: clipDefine = in.flag() ? "Mask" : "Output"; clipCode = replies.code(in); break;
        }
    }
}

// Failures the host answers to the instance's own calls.
inline void injectInstance(Reader& in, Instance& fx, Replies& replies) {
    const int count = rare(in, 5) ? in.between(1, 3) : 0;
    ofxhost::Effect& e = fx.effect();
    const std::vector<std::string> clips = e.clipNames();
    for (int i = 0; i < count; ++i) {
        const std::string clip = clips[static_cast<std::size_t>(in.below(static_cast<int>(clips.size())))];
        switch (in.below(9)) {
            case 0: e.failProps = replies.code(in); break;
            case 1: e.failParamSet = replies.code(in); break;
            case 2: e.failClipHandle[clip] = replies.code(in); break;
            case 3: e.nullClipHandle.insert(clip); replies.host.insert(kOfxStatErrBadHandle); break;
            case 4: {
                const char* name = pick(in, kParamNames);
                e.params.failGetHandle[name] = replies.code(in);
                break;
            }
            case 5: {
                const char* name = pick(in, kValueNames);
                fx.param(name).failValue = replies.code(in);
                break;
            }
            case 6: fx.clip(clip).failImage = replies.code(in); break;
            case 7: fx.clip(clip).failRod = replies.code(in); break;
            default:
                if (in.flag()) {
                    fx.clip(clip).nullImage = true;
                    replies.host.insert(kOfxStatErrBadHandle);
                } else {
                    fx.clip(clip).failProps = replies.code(in);
                }
                break;
        }
    }
}

}  // namespace ofxfuzz
