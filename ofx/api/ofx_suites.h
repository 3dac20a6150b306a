/*
 * Declares the function tables through which the plug-in calls its host for properties,
 * parameters, clips, images, scratch memory and user messages. A table is obtained by passing one
 * of the suite names and a version to fetchSuite in OfxHost, which answers with an untyped pointer
 * to be cast to the matching struct. The tables work together through handles: the effect suite
 * hands out parameter sets, clips and images, and details of these are then read as properties
 * through the property suite. The assertions at the end stop the build if a member moves.
 */
#ifndef ORVANTA_OFX_API_SUITES_H
#define ORVANTA_OFX_API_SUITES_H

/* The four host suites, version 1, with every member in the order of the
 * public binary interface. Members the plug-in never calls are declared all
 * the same: a suite is a table the host fills, so each slot must sit where
 * the host puts it. */

#include "ofx/api/ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* fetchSuite returns const void*, so the compiler cannot check that a name is paired with the
   right struct. A mismatched cast compiles and then calls whichever function happens to sit in
   that slot. */
#define kOfxPropertySuite "OfxPropertySuite"
#define kOfxParameterSuite "OfxParameterSuite"
#define kOfxImageEffectSuite "OfxImageEffectSuite"
#define kOfxMessageSuite "OfxMessageSuite"

/* The first sixteen slots form four groups of four: set one, set N, get one, get N, each in the
   order pointer, string, double, int. The third member of the third group, propGetDouble, is
   therefore slot 2 * 4 + 3 = 11. Indices count from 0. */
typedef struct OfxPropertySuiteV1 {
    OfxStatus (*propSetPointer)(OfxPropertySetHandle properties, const char* property, int index,
                                void* value);
    OfxStatus (*propSetString)(OfxPropertySetHandle properties, const char* property, int index,
                               const char* value);
    OfxStatus (*propSetDouble)(OfxPropertySetHandle properties, const char* property, int index,
                               double value);
    OfxStatus (*propSetInt)(OfxPropertySetHandle properties, const char* property, int index,
                            int value);
    OfxStatus (*propSetPointerN)(OfxPropertySetHandle properties, const char* property, int count,
                                 void* const* value);
    OfxStatus (*propSetStringN)(OfxPropertySetHandle properties, const char* property, int count,
                                const char* const* value);
    OfxStatus (*propSetDoubleN)(OfxPropertySetHandle properties, const char* property, int count,
                                const double* value);
    OfxStatus (*propSetIntN)(OfxPropertySetHandle properties, const char* property, int count,
                             const int* value);
    /* The getters deliver through the last argument and use the return value only for the status,
       so the output is meaningful only after kOfxStatOK. */
    OfxStatus (*propGetPointer)(OfxPropertySetHandle properties, const char* property, int index,
                                void** value);
    /* The caller receives a pointer to text the host owns and must neither free it nor write
       through it, although the type is not const. */
    OfxStatus (*propGetString)(OfxPropertySetHandle properties, const char* property, int index,
                               char** value);
    OfxStatus (*propGetDouble)(OfxPropertySetHandle properties, const char* property, int index,
                               double* value);
    OfxStatus (*propGetInt)(OfxPropertySetHandle properties, const char* property, int index,
                            int* value);
    /* The N getters fill an array supplied by the caller, which must have room for count elements;
       propGetDimension tells how many values the property holds. */
    OfxStatus (*propGetPointerN)(OfxPropertySetHandle properties, const char* property, int count,
                                 void** value);
    OfxStatus (*propGetStringN)(OfxPropertySetHandle properties, const char* property, int count,
                                char** value);
    OfxStatus (*propGetDoubleN)(OfxPropertySetHandle properties, const char* property, int count,
                                double* value);
    OfxStatus (*propGetIntN)(OfxPropertySetHandle properties, const char* property, int count,
                             int* value);
    OfxStatus (*propReset)(OfxPropertySetHandle properties, const char* property);
    OfxStatus (*propGetDimension)(OfxPropertySetHandle properties, const char* property,
                                  int* count);
} OfxPropertySuiteV1;

/* The value calls are C variadic: after the handle (and times) come one
 * pointer per dimension, double* for double parameters, int* for integer,
 * choice and boolean parameters. */
typedef struct OfxParameterSuiteV1 {
    OfxStatus (*paramDefine)(OfxParamSetHandle paramSet, const char* paramType, const char* name,
                             OfxPropertySetHandle* propertySet);
    OfxStatus (*paramGetHandle)(OfxParamSetHandle paramSet, const char* name, OfxParamHandle* param,
                                OfxPropertySetHandle* propertySet);
    OfxStatus (*paramSetGetPropertySet)(OfxParamSetHandle paramSet,
                                        OfxPropertySetHandle* propHandle);
    OfxStatus (*paramGetPropertySet)(OfxParamHandle param, OfxPropertySetHandle* propHandle);
    /* Nothing checks the variadic pointers against the parameter's type. An RGBA parameter needs
       four double* arguments; a float* or a missing pointer compiles and lets the host write to
       the wrong memory. */
    OfxStatus (*paramGetValue)(OfxParamHandle paramHandle, ...);
    /* The time is a named argument, so an int passed here is converted to double. The arguments
       after it get no such conversion. */
    OfxStatus (*paramGetValueAtTime)(OfxParamHandle paramHandle, OfxTime time, ...);
    OfxStatus (*paramGetDerivative)(OfxParamHandle paramHandle, OfxTime time, ...);
    OfxStatus (*paramGetIntegral)(OfxParamHandle paramHandle, OfxTime time1, OfxTime time2, ...);
    OfxStatus (*paramSetValue)(OfxParamHandle paramHandle, ...);
    OfxStatus (*paramSetValueAtTime)(OfxParamHandle paramHandle, OfxTime time, ...);
    OfxStatus (*paramGetNumKeys)(OfxParamHandle paramHandle, unsigned int* numberOfKeys);
    /* nthKey counts from 0, so valid keys run from 0 to the paramGetNumKeys result minus 1; a
       parameter without keys has no valid index. */
    OfxStatus (*paramGetKeyTime)(OfxParamHandle paramHandle, unsigned int nthKey, OfxTime* time);
    OfxStatus (*paramGetKeyIndex)(OfxParamHandle paramHandle, OfxTime time, int direction,
                                  int* index);
    OfxStatus (*paramDeleteKey)(OfxParamHandle paramHandle, OfxTime time);
    OfxStatus (*paramDeleteAllKeys)(OfxParamHandle paramHandle);
    /* The destination comes first, as in memcpy. Both handles have the same type, so swapped
       arguments compile and overwrite the source. */
    OfxStatus (*paramCopy)(OfxParamHandle paramTo, OfxParamHandle paramFrom, OfxTime dstOffset,
                           const OfxRangeD* frameRange);
    /* Each begin needs its paramEditEnd on the same parameter set, on failure paths too, since the
       pair brackets one group of edits. */
    OfxStatus (*paramEditBegin)(OfxParamSetHandle paramSet, const char* name);
    OfxStatus (*paramEditEnd)(OfxParamSetHandle paramSet);
} OfxParameterSuiteV1;

typedef struct OfxImageEffectSuiteV1 {
    OfxStatus (*getPropertySet)(OfxImageEffectHandle imageEffect, OfxPropertySetHandle* propHandle);
    OfxStatus (*getParamSet)(OfxImageEffectHandle imageEffect, OfxParamSetHandle* paramSet);
    OfxStatus (*clipDefine)(OfxImageEffectHandle imageEffect, const char* name,
                            OfxPropertySetHandle* propertySet);
    OfxStatus (*clipGetHandle)(OfxImageEffectHandle imageEffect, const char* name,
                               OfxImageClipHandle* clip, OfxPropertySetHandle* propertySet);
    OfxStatus (*clipGetPropertySet)(OfxImageClipHandle clip, OfxPropertySetHandle* propHandle);
    /* The image arrives as a property set, not as pixels: its data address, bounds and row bytes
       are read through the property suite. Every successful call must be balanced by one
       clipReleaseImage, after the last use of the pixels. */
    OfxStatus (*clipGetImage)(OfxImageClipHandle clip, OfxTime time, const OfxRectD* region,
                              OfxPropertySetHandle* imageHandle);
    OfxStatus (*clipReleaseImage)(OfxPropertySetHandle imageHandle);
    OfxStatus (*clipGetRegionOfDefinition)(OfxImageClipHandle clip, OfxTime time,
                                           OfxRectD* bounds);
    /* This returns a truth value and not an OfxStatus: 0 means carry on and nonzero means stop
       rendering. Testing it as a status would confuse 1 with kOfxStatFailed. */
    int (*abort)(OfxImageEffectHandle imageEffect);
    /* Allocation yields only a handle. The address comes from imageMemoryLock and is to be used
       only until imageMemoryUnlock; imageMemoryFree ends the handle's life. */
    OfxStatus (*imageMemoryAlloc)(OfxImageEffectHandle instanceHandle, size_t nBytes,
                                  OfxImageMemoryHandle* memoryHandle);
    OfxStatus (*imageMemoryFree)(OfxImageMemoryHandle memoryHandle);
    OfxStatus (*imageMemoryLock)(OfxImageMemoryHandle memoryHandle, void** returnedPtr);
    OfxStatus (*imageMemoryUnlock)(OfxImageMemoryHandle memoryHandle);
} OfxImageEffectSuiteV1;

typedef struct OfxMessageSuiteV1 {
    /* format is a printf-style string, so text that may contain a percent sign belongs in an
       argument behind "%s". */
    OfxStatus (*message)(void* handle, const char* messageType, const char* messageId,
                         const char* format, ...);
} OfxMessageSuiteV1;

#ifdef __cplusplus
}
#endif

/* Slot n (counted from 1) of a suite table lies n - 1 pointers in. */
#define ORVANTA_OFX_SLOT(suite, member, n) \
    ORVANTA_OFX_LAYOUT(offsetof(suite, member) == ((n)-1) * sizeof(void*), #suite "." #member)

/* The size check catches a member appended after the last slot, which the offset checks alone
   would miss. With 8-byte pointers the table takes 18 * 8 = 144 bytes. */
ORVANTA_OFX_LAYOUT(sizeof(OfxPropertySuiteV1) == 18 * sizeof(void*), "OfxPropertySuiteV1 size");
/* Many members share a shape, so two swapped declarations could still compile. These checks pin
   each by name: propSetDouble, slot 3, must lie at (3 - 1) * 8 = 16 bytes, and a failure prints
   "OfxPropertySuiteV1.propSetDouble". */
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetPointer, 1);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetString, 2);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetDouble, 3);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetInt, 4);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetPointerN, 5);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetStringN, 6);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetDoubleN, 7);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propSetIntN, 8);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetPointer, 9);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetString, 10);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetDouble, 11);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetInt, 12);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetPointerN, 13);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetStringN, 14);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetDoubleN, 15);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetIntN, 16);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propReset, 17);
ORVANTA_OFX_SLOT(OfxPropertySuiteV1, propGetDimension, 18);

/* This table also has 18 slots, so size cannot tell it from the property suite; only the member
   offsets can. */
ORVANTA_OFX_LAYOUT(sizeof(OfxParameterSuiteV1) == 18 * sizeof(void*), "OfxParameterSuiteV1 size");
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramDefine, 1);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetHandle, 2);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramSetGetPropertySet, 3);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetPropertySet, 4);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetValue, 5);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetValueAtTime, 6);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetDerivative, 7);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetIntegral, 8);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramSetValue, 9);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramSetValueAtTime, 10);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetNumKeys, 11);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetKeyTime, 12);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramGetKeyIndex, 13);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramDeleteKey, 14);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramDeleteAllKeys, 15);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramCopy, 16);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramEditBegin, 17);
ORVANTA_OFX_SLOT(OfxParameterSuiteV1, paramEditEnd, 18);

/* Thirteen slots make 104 bytes; abort, slot 9, lies at 64. */
ORVANTA_OFX_LAYOUT(sizeof(OfxImageEffectSuiteV1) == 13 * sizeof(void*),
                   "OfxImageEffectSuiteV1 size");
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, getPropertySet, 1);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, getParamSet, 2);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, clipDefine, 3);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, clipGetHandle, 4);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, clipGetPropertySet, 5);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, clipGetImage, 6);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, clipReleaseImage, 7);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, clipGetRegionOfDefinition, 8);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, abort, 9);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, imageMemoryAlloc, 10);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, imageMemoryFree, 11);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, imageMemoryLock, 12);
ORVANTA_OFX_SLOT(OfxImageEffectSuiteV1, imageMemoryUnlock, 13);

ORVANTA_OFX_LAYOUT(sizeof(OfxMessageSuiteV1) == sizeof(void*), "OfxMessageSuiteV1 size");
ORVANTA_OFX_SLOT(OfxMessageSuiteV1, message, 1);

#endif
