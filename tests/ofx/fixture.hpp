#pragma once

// Shared setup of the end-to-end OFX tests: a test host that turns every
// host error into a test failure, and the bundle loaded against it.

#include <gtest/gtest.h>

#include <string>

#include "host/ofx_test_host.hpp"

namespace ofxtest {

inline void failOnHostErrors(ofxhost::Host& host) {
    host.onError([](const std::string& what) { ADD_FAILURE() << "host error: " << what; });
}

// The shared bundle, loaded against a fresh host offering every suite.
class Loaded : public ::testing::Test {
protected:
    void SetUp() override {
        failOnHostErrors(host);
        ASSERT_EQ(plugin.load(), kOfxStatOK);
    }

    ofxhost::Host host;
    ofxhost::Plugin plugin{host};
};

}  // namespace ofxtest
