// The exported entry points, the plug-in record, the load action and the
// dispatch of actions, through the real bundle.

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using ofxhost::Host;
using ofxhost::Plugin;
using ofxtest::Loaded;

// Calls the bundle's entry points against a scripted host and compares the replies and the log of
// suites fetched with fixed expectations. The bundle keeps the record and the fetched suites
// between calls, so tests that depend on a first call ask for Plugin::Fresh::yes, while the Loaded
// tests begin after a load. The order of calls is the subject: actions before load, a good load, a
// failed load after it and a mending one get different replies. This list is the log of one load,
// as suite name and version, and the log grows with each further load.
const std::vector<std::string> kFetchOrder = {"OfxPropertySuite/1", "OfxParameterSuite/1",
                                              "OfxImageEffectSuite/1", "OfxMessageSuite/1"};

// The fixed identity a host reads before it loads the plug-in, here version 0.9; the function
// pointers only have to be present.
TEST(PluginRecord, OnePluginWithItsRecord) {
    Host host;
    ofxtest::failOnHostErrors(host);
    Plugin plugin(host);
    EXPECT_EQ(plugin.count(), 1);
    OfxPlugin* record = plugin.record(0);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->pluginApi, "OfxImageEffectPluginAPI");
    EXPECT_EQ(record->apiVersion, 1);
    EXPECT_STREQ(record->pluginIdentifier, "com.quorvane.orvanta.vespira");
    EXPECT_EQ(record->pluginVersionMajor, 0u);
    EXPECT_EQ(record->pluginVersionMinor, 9u);
    EXPECT_NE(record->setHost, nullptr);
    EXPECT_NE(record->mainEntry, nullptr);
}

TEST(PluginRecord, RepeatedCallsGiveTheSameRecordAndText) {
    Host host;
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    OfxPlugin* first = plugin.record(0);
    ASSERT_NE(first, nullptr);
    const char* id = first->pluginIdentifier;
    for (int i = 0; i < 3; ++i) {
        OfxPlugin* again = plugin.record(0);
        EXPECT_EQ(again, first);
        // Compares the addresses, not the characters: the text must stay in the same storage,
        // since a host may keep the pointer.
        EXPECT_EQ(again->pluginIdentifier, id);
    }
    const std::string text = id;
    // Takes as many characters from the end as the suffix has. The text must be at least that
    // long, or the unsigned subtraction wraps and substr throws.
    EXPECT_EQ(text.substr(text.size() - std::strlen("orvanta.vespira")), "orvanta.vespira");
}

TEST(PluginRecord, NoRecordBeyondTheFirst) {
    Host host;
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    // Asked before the first record is built, and after.
    EXPECT_EQ(plugin.record(1), nullptr);
    EXPECT_EQ(plugin.record(-1), nullptr);
    ASSERT_NE(plugin.record(0), nullptr);
    // The extreme ints catch an index check that narrows or offsets the number before comparing
    // it.
    for (int nth : {1, -1, 2, INT_MAX, INT_MIN}) EXPECT_EQ(plugin.record(nth), nullptr) << nth;
}

TEST(PluginRecord, ActionsBeforeLoadAnswerMissingHostFeature) {
    Host host;
    ofxtest::failOnHostErrors(host);
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    // The unknown action is listed on purpose: after a load it would reply default, so the missing
    // suites must be noticed before the action's name is looked at.
    for (const char* action : {kOfxActionUnload, kOfxActionDescribe, kOfxActionCreateInstance,
                               kOfxImageEffectActionRender, "NoSuchAction"}) {
        EXPECT_EQ(plugin.action(action, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature) << action;
    }
    EXPECT_EQ(plugin.action(nullptr, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);
    // Only load may fetch; none of the refused actions may have tried to catch up on it.
    EXPECT_TRUE(host.fetched().empty());
}

TEST(PluginRecord, LoadFetchesTheFourSuitesInOrder) {
    Host host;
    ofxtest::failOnHostErrors(host);
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    EXPECT_EQ(plugin.load(), kOfxStatOK);
    EXPECT_EQ(host.fetched(), kFetchOrder);
    // A second load fetches and stores them again.
    EXPECT_EQ(plugin.load(), kOfxStatOK);
    std::vector<std::string> twice = kFetchOrder;
    twice.insert(twice.end(), kFetchOrder.begin(), kFetchOrder.end());
    EXPECT_EQ(host.fetched(), twice);
}

TEST(PluginRecord, LoadWithoutAHostOrFetchFunctionKeepsTheSuites) {
    Host host;
    ofxtest::failOnHostErrors(host);
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    // Before any good load: no host, then a record without a fetch function.
    EXPECT_EQ(plugin.load(nullptr), kOfxStatErrMissingHostFeature);
    // Has a valid property handle but a null fetch function, so just the second half of the host
    // check can refuse it.
    OfxHost broken = {host.properties().handle(), nullptr};
    EXPECT_EQ(plugin.load(&broken), kOfxStatErrMissingHostFeature);
    EXPECT_EQ(plugin.action(kOfxActionUnload, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);

    ASSERT_EQ(plugin.load(), kOfxStatOK);
    // A load that has no usable host must report failure and yet leave the stored suites alone,
    // unlike a load whose host lacks a suite.
    EXPECT_EQ(plugin.load(nullptr), kOfxStatErrMissingHostFeature);
    EXPECT_EQ(plugin.load(&broken), kOfxStatErrMissingHostFeature);
    // The suites of the good load are still in place.
    EXPECT_EQ(plugin.action(kOfxActionUnload, nullptr, nullptr, nullptr), kOfxStatOK);
    EXPECT_EQ(plugin.describe(), kOfxStatOK);
    // Four entries in all, so neither bad load asked this host for anything.
    EXPECT_EQ(host.fetched(), kFetchOrder);
}

class MissingSuite : public ::testing::TestWithParam<const char*> {};

// Contrasts with the bad-host test: here the fetch itself takes place, and its incomplete result
// replaces the good suites, which makes later actions fail until another load succeeds.
TEST_P(MissingSuite, RequiredSuiteMissingFailsLoadAndEveryLaterAction) {
    Host host;
    ofxtest::failOnHostErrors(host);
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    // A good load first, so a later missing suite must replace what it stored.
    ASSERT_EQ(plugin.load(), kOfxStatOK);
    host.offer(GetParam(), false);
    EXPECT_EQ(plugin.load(), kOfxStatErrMissingHostFeature);
    std::vector<std::string> twice = kFetchOrder;
    twice.insert(twice.end(), kFetchOrder.begin(), kFetchOrder.end());
    EXPECT_EQ(host.fetched(), twice);  // all four asked for even when one is missing
    for (const char* action : {kOfxActionUnload, kOfxActionDescribe, kOfxActionSyncPrivateData,
                               kOfxImageEffectActionBeginSequenceRender, "NoSuchAction"}) {
        EXPECT_EQ(plugin.action(action, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature) << action;
    }
    // Offered again, a load mends it.
    host.offer(GetParam(), true);
    EXPECT_EQ(plugin.load(), kOfxStatOK);
    // An unknown action works as a probe, because it replies default only once the required suites
    // are present again.
    EXPECT_EQ(plugin.action("NoSuchAction", nullptr, nullptr, nullptr), kOfxStatReplyDefault);
}

// The message suite is left out here since a load succeeds without it, as the next test shows.
INSTANTIATE_TEST_SUITE_P(Suites, MissingSuite,
                         ::testing::Values(kOfxPropertySuite, kOfxParameterSuite, kOfxImageEffectSuite));

TEST(PluginRecord, MessageSuiteIsOptional) {
    Host host;
    ofxtest::failOnHostErrors(host);
    host.offer(kOfxMessageSuite, false);
    Plugin plugin(host, ofxhost::defaultBundlePath(), Plugin::Fresh::yes);
    EXPECT_EQ(plugin.load(), kOfxStatOK);
    EXPECT_EQ(host.fetched(), kFetchOrder);
    // A failure that would be logged is answered all the same, with no log call.
    ofxhost::Instance fx(plugin, kOfxImageEffectContextFilter);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    // No image was given to the instance, so the render fails; the status must reach the host even
    // though there is no suite to report it through.
    EXPECT_EQ(fx.render(0.0, {0, 0, 4, 4}), kOfxStatFailed);
    EXPECT_TRUE(host.messages().empty());
}

// Includes the empty name and the load action's name with one letter in the wrong case, so
// matching must be exact. A null action gets the same reply once loaded, where before load it
// reported the missing feature.
TEST_F(Loaded, UnknownActionsReplyDefault) {
    for (const char* action : {"NoSuchAction", "", kOfxActionPurgeCaches, kOfxActionBeginInstanceChanged,
                               kOfxActionEndInstanceChanged, kOfxActionBeginInstanceEdit,
                               kOfxActionEndInstanceEdit, kOfxImageEffectActionGetTimeDomain,
                               "OfxActionload"}) {
        EXPECT_EQ(plugin.action(action, nullptr, nullptr, nullptr), kOfxStatReplyDefault) << action;
    }
    EXPECT_EQ(plugin.action(nullptr, nullptr, nullptr, nullptr), kOfxStatReplyDefault);
}

// Null handles and property sets are passed throughout, so these actions must reply without
// reading their arguments.
TEST_F(Loaded, ActionsWithNothingToDoReplyOk) {
    for (const char* action : {kOfxActionUnload, kOfxActionSyncPrivateData,
                               kOfxImageEffectActionBeginSequenceRender, kOfxImageEffectActionEndSequenceRender}) {
        EXPECT_EQ(plugin.action(action, nullptr, nullptr, nullptr), kOfxStatOK) << action;
    }
    // Unload leaves the suites in place.
    EXPECT_EQ(plugin.describe(), kOfxStatOK);
}

}  // namespace
