#pragma once

// Small property and suite helpers shared by every action. Host failures
// become `Status` exceptions carrying the host's own code.

#include <string>
#include <vector>

#include "ofx/api/ofx_api.h"

namespace orvanta::ofx {

using StringSetter = OfxStatus (*)(OfxPropertySetHandle, const char*, int, const char*);
using IntSetter = OfxStatus (*)(OfxPropertySetHandle, const char*, int, int);

// The status a failed host call is answered with: its own error code (1 to
// 11), else kOfxStatFailed, for a reply code or one OFX does not define.
int failureOf(OfxStatus status);

// Throws Status(failureOf(status)) unless status is 0.
void check(OfxStatus status);

// The six parameter properties a host may refuse without harm.
bool optionalParamProperty(const char* name);

// The verdict on one single-value write: 0 passes; 3 or 5 become 0 for an
// optional parameter property and are returned after the diagnostic line on
// standard error for any other; other codes come back unchanged.
OfxStatus judgeWrite(const char* name, OfxStatus status);

// Calls the setter for element `index` (element 0 in the int form) and
// returns its result as judged by judgeWrite.
OfxStatus ofWinProperty(StringSetter setter, OfxPropertySetHandle props, const char* name, int index,
                        const char* value);
OfxStatus ofWinProperty(IntSetter setter, OfxPropertySetHandle props, const char* name, int value);

// Single-value writes that throw Status on any result ofWinProperty's rule
// does not pass.
void str(OfxPropertySetHandle props, const char* name, const std::string& value, int index = 0);
void num(OfxPropertySetHandle props, const char* name, int value);
void real(OfxPropertySetHandle props, const char* name, double value);

// String element 0, or the fallback when the read fails or gives null.
std::string text(OfxPropertySetHandle props, const char* name, const std::string& fallback);

// A clip's property set.
OfxPropertySetHandle clipProps(OfxImageClipHandle clip);

// The clips of a context: "Source", "Output", and for the general context
// "Mask" and "Protection" after them.
std::vector<const char*> clipNames(bool general);

}  // namespace orvanta::ofx
