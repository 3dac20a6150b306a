#ifndef ORVANTA_OFX_API_CORE_H
#define ORVANTA_OFX_API_CORE_H

/* The core of the OFX 1.x C interface as this plug-in and its test hosts use
 * it: status codes, handles, geometry records, the host record and the
 * plug-in record. Written to match the public binary interface member for
 * member; the layouts are pinned by the static assertions at the end. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int OfxStatus;
typedef double OfxTime;

#define kOfxStatOK 0
#define kOfxStatFailed ((int)1)
#define kOfxStatErrFatal ((int)2)
#define kOfxStatErrUnknown ((int)3)
#define kOfxStatErrMissingHostFeature ((int)4)
#define kOfxStatErrUnsupported ((int)5)
#define kOfxStatErrExists ((int)6)
#define kOfxStatErrFormat ((int)7)
#define kOfxStatErrMemory ((int)8)
#define kOfxStatErrBadHandle ((int)9)
#define kOfxStatErrBadIndex ((int)10)
#define kOfxStatErrValue ((int)11)
#define kOfxStatReplyYes ((int)12)
#define kOfxStatReplyNo ((int)13)
#define kOfxStatReplyDefault ((int)14)

/* Handles are pointers to structs that only their owner defines. */
typedef struct OfxPropertySetStruct* OfxPropertySetHandle;
typedef struct OfxImageEffectStruct* OfxImageEffectHandle;
typedef struct OfxImageClipStruct* OfxImageClipHandle;
typedef struct OfxParamSetStruct* OfxParamSetHandle;
typedef struct OfxParamStruct* OfxParamHandle;
typedef struct OfxImageMemoryStruct* OfxImageMemoryHandle;

typedef struct OfxRectI {
    int x1, y1, x2, y2;
} OfxRectI;

typedef struct OfxRectD {
    double x1, y1, x2, y2;
} OfxRectD;

typedef struct OfxPointD {
    double x, y;
} OfxPointD;

typedef struct OfxRangeD {
    double min, max;
} OfxRangeD;

typedef struct OfxHost {
    OfxPropertySetHandle host;
    const void* (*fetchSuite)(OfxPropertySetHandle host, const char* suiteName, int suiteVersion);
} OfxHost;

typedef OfxStatus(OfxPluginEntryPoint)(const char* action, const void* handle,
                                       OfxPropertySetHandle inArgs, OfxPropertySetHandle outArgs);

typedef struct OfxPlugin {
    const char* pluginApi;
    int apiVersion;
    const char* pluginIdentifier;
    unsigned int pluginVersionMajor;
    unsigned int pluginVersionMinor;
    void (*setHost)(OfxHost* host);
    OfxPluginEntryPoint* mainEntry;
} OfxPlugin;

/* The two functions a plug-in binary exports. */
typedef int (*OfxGetNumberOfPluginsFunction)(void);
typedef OfxPlugin* (*OfxGetPluginFunction)(int nth);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define ORVANTA_OFX_LAYOUT(cond, what) static_assert(cond, what)
#else
#define ORVANTA_OFX_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

/* A host compiled for another data model could not load this binary. */
ORVANTA_OFX_LAYOUT(sizeof(void*) == 8 && sizeof(int) == 4 && sizeof(double) == 8,
                   "the OFX records below are laid out for LP64");

ORVANTA_OFX_LAYOUT(sizeof(OfxRectI) == 16, "OfxRectI size");
ORVANTA_OFX_LAYOUT(offsetof(OfxRectI, x1) == 0 && offsetof(OfxRectI, y1) == 4 &&
                       offsetof(OfxRectI, x2) == 8 && offsetof(OfxRectI, y2) == 12,
                   "OfxRectI members");
ORVANTA_OFX_LAYOUT(sizeof(OfxRectD) == 32, "OfxRectD size");
ORVANTA_OFX_LAYOUT(offsetof(OfxRectD, x1) == 0 && offsetof(OfxRectD, y1) == 8 &&
                       offsetof(OfxRectD, x2) == 16 && offsetof(OfxRectD, y2) == 24,
                   "OfxRectD members");
ORVANTA_OFX_LAYOUT(sizeof(OfxPointD) == 16 && offsetof(OfxPointD, y) == 8, "OfxPointD layout");
ORVANTA_OFX_LAYOUT(sizeof(OfxRangeD) == 16 && offsetof(OfxRangeD, max) == 8, "OfxRangeD layout");

ORVANTA_OFX_LAYOUT(sizeof(OfxHost) == 16, "OfxHost size");
ORVANTA_OFX_LAYOUT(offsetof(OfxHost, host) == 0 && offsetof(OfxHost, fetchSuite) == 8,
                   "OfxHost members");

ORVANTA_OFX_LAYOUT(sizeof(OfxPlugin) == 48, "OfxPlugin size");
ORVANTA_OFX_LAYOUT(offsetof(OfxPlugin, pluginApi) == 0 && offsetof(OfxPlugin, apiVersion) == 8 &&
                       offsetof(OfxPlugin, pluginIdentifier) == 16 &&
                       offsetof(OfxPlugin, pluginVersionMajor) == 24 &&
                       offsetof(OfxPlugin, pluginVersionMinor) == 28 &&
                       offsetof(OfxPlugin, setHost) == 32 && offsetof(OfxPlugin, mainEntry) == 40,
                   "OfxPlugin members");

#endif
