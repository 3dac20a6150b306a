/*
 * Presents one effect to an OFX host and carries each action from the host to its handler. The
 * host takes the plug-in record, passes its own record to setHost, then sends actions to entry.
 * Load must succeed first, because it fills the suite pointers that the handlers share; until the
 * three required ones are set, other actions are refused. Handlers report trouble by throwing, and
 * guard turns what they throw into a status before control returns to the host.
 */
#include "ofx/plugin.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "ofx/actions.hpp"
#include "ofx/instance.hpp"
#include "ofx/render_action.hpp"
#include "ofx/status.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/types.hpp"

namespace orvanta::ofx {

OfxHost* host = nullptr;
const OfxPropertySuiteV1* prop = nullptr;
const OfxParameterSuiteV1* param = nullptr;
const OfxImageEffectSuiteV1* fx = nullptr;
const OfxMessageSuiteV1* messages = nullptr;

namespace {

// The maker's reverse domain, in front of every identifier it publishes.
constexpr const char* kMakerPrefix = "com.quorvane.";

// Text goes through a "%s" format, so a percent sign in an exception message is printed and not
// read as a conversion. Without a message suite the text is dropped.
void logError(const void* handle, const char* text) noexcept {
    if (messages == nullptr || messages->message == nullptr) return;
    // The host's answer changes nothing: the action's reply is already decided.
    (void)messages->message(const_cast<void*>(handle), kOfxMessageLog, "orvanta-error", "%s", text);
}

OfxStatus load() {
    if (host == nullptr || host->fetchSuite == nullptr) return kOfxStatErrMissingHostFeature;
    // All four are fetched and stored even when one is missing, so a second
    // load against a better host replaces every pointer.
    prop = static_cast<const OfxPropertySuiteV1*>(host->fetchSuite(host->host, kOfxPropertySuite, 1));
    param = static_cast<const OfxParameterSuiteV1*>(host->fetchSuite(host->host, kOfxParameterSuite, 1));
    fx = static_cast<const OfxImageEffectSuiteV1*>(host->fetchSuite(host->host, kOfxImageEffectSuite, 1));
    messages = static_cast<const OfxMessageSuiteV1*>(host->fetchSuite(host->host, kOfxMessageSuite, 1));
    // The message suite is left out of this test because logError copes without it.
    if (prop == nullptr || param == nullptr || fx == nullptr) return kOfxStatErrMissingHostFeature;
    return kOfxStatOK;
}

// Accepts an action that needs no work. Unload comes here too, so the suite pointers keep their
// values after it.
OfxStatus nothing(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle) {
    return kOfxStatOK;
}

// doRender has no return value: a refusal leaves as an exception, so reaching the return means the
// window was written, was empty, or the host aborted.
OfxStatus render(OfxImageEffectHandle effect, OfxPropertySetHandle inArgs, OfxPropertySetHandle) {
    doRender(instance(effect), inArgs);
    return kOfxStatOK;
}

using Handler = OfxStatus (*)(OfxImageEffectHandle, OfxPropertySetHandle, OfxPropertySetHandle);

struct ActionRow {
    const char* action;
    Handler handler;
};

// Searched from the top by string content. Load has no row because it must run while the suites
// are still null.
constexpr ActionRow kActions[] = {
    {kOfxActionDescribe, describe},
    {kOfxImageEffectActionDescribeInContext, context},
    {kOfxActionCreateInstance, createInstance},
    {kOfxActionDestroyInstance, destroyInstance},
    {kOfxImageEffectActionRender, render},
    {kOfxImageEffectActionIsIdentity, isIdentity},
    {kOfxImageEffectActionGetRegionOfDefinition, regionOfDefinition},
    {kOfxImageEffectActionGetRegionsOfInterest, regionsOfInterest},
    {kOfxImageEffectActionGetFramesNeeded, framesNeeded},
    {kOfxImageEffectActionGetClipPreferences, clipPreferences},
    {kOfxActionInstanceChanged, instanceChanged},
    {kOfxActionUnload, nothing},
    {kOfxActionSyncPrivateData, nothing},
    {kOfxImageEffectActionBeginSequenceRender, nothing},
    {kOfxImageEffectActionEndSequenceRender, nothing},
};

OfxStatus dispatch(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                   OfxPropertySetHandle outArgs) {
    // A null action names nothing: it is answered like any unknown one.
    if (action != nullptr && std::strcmp(action, kOfxActionLoad) == 0) return load();
    // Handlers use these pointers without testing them. If load found no parameter suite, for
    // example, a later describe stops here with the same status that load gave.
    if (prop == nullptr || param == nullptr || fx == nullptr) return kOfxStatErrMissingHostFeature;
    if (action == nullptr) return kOfxStatReplyDefault;
    auto* effect = static_cast<OfxImageEffectHandle>(const_cast<void*>(handle));
    for (const ActionRow& row : kActions) {
        if (std::strcmp(action, row.action) == 0) return row.handler(effect, inArgs, outArgs);
    }
    return kOfxStatReplyDefault;
}

}  // namespace

// The pointer refers to a static string, so it stays valid after the return and the plug-in record
// can keep it.
const char* pluginIdentifier() {
    // A failed build leaves the static uninitialised, so the next call tries again.
    static const std::string id = std::string(kMakerPrefix) + "orvanta." + spec(Vespira).slug;
    return id.c_str();
}

// Only stores the pointer. The suites change at the next load, not here.
void setHost(OfxHost* record) { host = record; }

// Order matters: std::bad_alloc and std::invalid_argument derive from std::exception, so their
// clauses must come before the general one or they would be logged and answered as plain failures.
OfxStatus failureReply(const void* handle) noexcept {
    try {
        // Rethrows the exception that guard caught as "..." to recover its type. With no exception
        // in flight this would end the process through std::terminate.
        throw;
    } catch (const Cancelled&) {
        // A render stopped at the host's request is not an error.
        return kOfxStatOK;
    } catch (const Status& status) {
        return status.code;
    } catch (const adapter_color::InvalidPixel&) {
        return kOfxStatErrValue;
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    } catch (const std::invalid_argument& error) {
        logError(handle, error.what());
        return kOfxStatErrValue;
    } catch (const std::exception& error) {
        logError(handle, error.what());
        return kOfxStatFailed;
    } catch (...) {
        return kOfxStatFailed;
    }
}

OfxStatus entry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                OfxPropertySetHandle outArgs) {
    // Load runs inside the guard as well. Capturing by reference is sound because guard calls the
    // lambda before entry returns.
    return guard(handle, [&] { return dispatch(action, handle, inArgs, outArgs); });
}

}  // namespace orvanta::ofx

ORVANTA_OFX_EXPORT int OfxGetNumberOfPlugins(void) { return 1; }

ORVANTA_OFX_EXPORT OfxPlugin* OfxGetPlugin(int nth) {
    if (nth != 0) return nullptr;
    // No exception may reach the host: a record that cannot be built now
    // (the catalog refused) is answered with null and built on a later call.
    try {
        // Fetched before the static record is initialised, so a throw here leaves the record
        // unbuilt. After success, each call returns the same address.
        const char* id = orvanta::ofx::pluginIdentifier();
        static OfxPlugin plugin = {kOfxImageEffectPluginApi,
                                   kOfxImageEffectPluginApiVersion,
                                   id,
                                   0,
                                   9,
                                   orvanta::ofx::setHost,
                                   orvanta::ofx::entry};
        return &plugin;
    } catch (...) {
        return nullptr;
    }
}
