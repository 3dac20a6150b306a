#pragma once

// The plug-in's boundary with its host: the exported entry points, the
// host's suites kept from the load action, the action dispatcher and the
// one place where exceptions become OFX statuses.

#include <exception>

#include "ofx/api/ofx_api.h"

#define ORVANTA_OFX_EXPORT extern "C" __attribute__((visibility("default")))

ORVANTA_OFX_EXPORT int OfxGetNumberOfPlugins(void);
// The record for index 0, built on the first call; null for any other index,
// and null (never an exception) when the record cannot be built yet.
ORVANTA_OFX_EXPORT OfxPlugin* OfxGetPlugin(int nth);

namespace orvanta::ofx {

// Process-wide host state. Written only by setHost and the load action,
// which a host runs before any other action; read-only afterwards.
extern OfxHost* host;
extern const OfxPropertySuiteV1* prop;
extern const OfxParameterSuiteV1* param;
extern const OfxImageEffectSuiteV1* fx;
extern const OfxMessageSuiteV1* messages;  // optional: null when the host has none

// The identifier of the published effect: maker prefix, "orvanta." and the
// product's slug. Builds the catalog on first use.
const char* pluginIdentifier();

void setHost(OfxHost* record);

// The record's main entry: dispatches one action, never throws.
OfxStatus entry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                OfxPropertySetHandle outArgs);

// The reply for the exception being handled; call only inside a catch block.
// Logs the message of a std::exception (other than std::bad_alloc) through
// the message suite under "orvanta-error" with the given handle.
OfxStatus failureReply(const void* handle) noexcept;

// Runs one handler inside the exception guard of `entry`.
template <class Handler>
OfxStatus guard(const void* handle, Handler&& handler) noexcept {
    try {
        return handler();
    } catch (...) {
        return failureReply(handle);
    }
}

}  // namespace orvanta::ofx
