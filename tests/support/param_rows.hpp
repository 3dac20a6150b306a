#pragma once

// Expected parameter rows, written out by hand in the tests, and the check
// that compares them field by field with what the code builds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanta/params.hpp"

namespace orvanta::testing {

enum class Kind { Number, Choice, Bool };

struct Row {
    const char* name;
    const char* label;
    Kind kind;
    double defaultValue;
    double minimum;
    double maximum;
    std::vector<std::string> options;
    const char* hint;
};

inline Kind kindOf(const ParamDef& def) {
    if (!def.options.empty()) return Kind::Choice;
    return def.isBool ? Kind::Bool : Kind::Number;
}

inline void expectRow(const ParamDef& actual, const Row& expected) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.label, expected.label);
    EXPECT_EQ(kindOf(actual), expected.kind);
    // A choice is never also flagged boolean.
    EXPECT_EQ(actual.isBool, expected.kind == Kind::Bool);
    EXPECT_EQ(actual.defaultValue, expected.defaultValue);
    EXPECT_EQ(actual.minimum, expected.minimum);
    EXPECT_EQ(actual.maximum, expected.maximum);
    EXPECT_EQ(actual.options, expected.options);
    EXPECT_EQ(actual.hint, expected.hint);
}

// `actual` must hold exactly `expected`, in order.
inline void expectRows(const std::vector<ParamDef>& actual, const std::vector<Row>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        expectRow(actual[i], expected[i]);
    }
}

inline void expectSameParam(const ParamDef& actual, const ParamDef& expected) {
    SCOPED_TRACE(expected.name);
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.label, expected.label);
    EXPECT_EQ(actual.hint, expected.hint);
    EXPECT_EQ(actual.defaultValue, expected.defaultValue);
    EXPECT_EQ(actual.minimum, expected.minimum);
    EXPECT_EQ(actual.maximum, expected.maximum);
    EXPECT_EQ(actual.options, expected.options);
    EXPECT_EQ(actual.isBool, expected.isBool);
}

}  // namespace orvanta::testing
