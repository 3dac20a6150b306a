#pragma once

// The plug-in's parameters as it defined them through the parameter suite,
// and the command's --set values checked against them.

#include <stdexcept>
#include <string>
#include <vector>

#include "host/ofx_test_host.hpp"

namespace vespira_render {

enum class ParamKind { number, integer, choice, boolean, group, page, other };

struct ParamInfo {
    std::string name;
    ParamKind kind = ParamKind::other;
    std::string label;
    std::string hint;
    std::string parent;  // the group it sits in; empty when none
    double defaultValue = 0.0;
    bool ranged = false;  // minimum and maximum were given
    double minimum = 0.0;
    double maximum = 0.0;
    std::vector<std::string> options;  // a choice's option labels, in index order
};

// Every parameter of the parameter set, in definition order.
std::vector<ParamInfo> describeParams(const ofxhost::ParamSet& params);

// A --set that names no parameter or gives a value the parameter cannot take.
struct ParamError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct Assignment {
    std::string name;
    double value = 0.0;
};

// "name=value" checked against the parameter of that name: a number within
// its range, a choice by option label or index, a boolean as 0, 1, true or
// false. Throws ParamError with a message for the user.
Assignment resolve(const std::vector<ParamInfo>& params, const std::string& setting);

// Up to `count` parameter names closest to `name`, nearest first.
std::vector<std::string> closestNames(const std::vector<ParamInfo>& params, const std::string& name,
                                      std::size_t count = 3);

// The --list text: the parameters under their groups, each with its label,
// kind, default, range or options and hint.
std::string listing(const std::string& effectLabel, const std::vector<ParamInfo>& params);

// A number as short as it can be written and still read back the same.
std::string formatNumber(double value);

}  // namespace vespira_render
