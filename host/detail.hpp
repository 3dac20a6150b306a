#pragma once

// Internals shared by the test host's source files.

#include <cstdint>
#include <string>

#include "ofx/api/ofx_api.h"

namespace ofxhost {

class Host;

namespace detail {

// Tags at the start of every object a handle points to, so that a handle of
// the wrong kind is reported instead of misread.
inline constexpr std::uint64_t kPropertySetMagic = 0x5345545052505846ull;
inline constexpr std::uint64_t kParamSetMagic = 0x5445534d52505846ull;
inline constexpr std::uint64_t kParamMagic = 0x4d41524150585846ull;
inline constexpr std::uint64_t kClipMagic = 0x50494c4358584f46ull;
inline constexpr std::uint64_t kEffectMagic = 0x5443454646455846ull;

// Reports a host error to the host, or to the current host when none is
// known, or to standard error when there is no host at all.
void hostError(Host* host, const std::string& what);

// The host record's suite-fetch function.
const void* fetchSuiteEntry(OfxPropertySetHandle host, const char* suiteName, int suiteVersion);

}  // namespace detail

}  // namespace ofxhost
