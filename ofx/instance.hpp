#pragma once

// One effect instance as the plug-in keeps it, and the functions that
// sample an instance at a time.

#include <map>
#include <string>
#include <vector>

#include "ofx/api/ofx_api.h"
#include "orvanta/types.hpp"

namespace orvanta::ofx {

// Created by the create-instance action and held by the host in the
// instance's "OfxPropInstanceData"; the maps are written only while the
// instance is created and read-only afterwards.
struct Instance {
    OfxImageEffectStruct* effect = nullptr;
    OfxParamSetHandle paramSet = nullptr;
    std::map<std::string, OfxImageClipStruct*> clips;
    std::map<std::string, OfxParamStruct*> params;
};

// The Instance of an effect handle; Status(9) when the host holds none.
Instance& instance(OfxImageEffectHandle effect);

// The action's "OfxPropTime"; Status(11) when not finite or beyond 1e9.
double timeArg(OfxPropertySetHandle inArgs);

// Every parameter of the product read at t; Status(11) for a value that is
// not finite or lies outside its range.
Settings settings(Instance& instance, double t);

// The output is the source's stored pixels: mix 0, view "Result" and an
// output other than "Sky layer (RGBA)".
bool rawBypass(const Settings& settings);

// Whether the named input clip exists and the host reports it connected.
bool connected(Instance& instance, const char* clip);

// The source frames besides t that a render at t needs, kept within the
// Source clip's frame range when the host gives one.
std::vector<double> requiredTimes(Instance& instance, const Settings& settings, double t);

namespace detail {

// The times within [first, last], in their order.
std::vector<double> keepInRange(const std::vector<double>& times, double first, double last);

}  // namespace detail

}  // namespace orvanta::ofx
