// No exception reaches the host from OfxGetPlugin: while the catalog cannot
// be built the record is not offered, and a later call builds it.

#include <gtest/gtest.h>

#include "host/ofx_test_host.hpp"
#include "ofx/plugin.hpp"
#include "standin/control.hpp"

namespace {

using orvanta::standin::Failure;

TEST(PluginRecordRetry, NoRecordWhileTheCatalogFailsThenTheRecord) {
    ofxhost::Host host;
    host.onError([](const std::string& what) { ADD_FAILURE() << "host error: " << what; });
    orvanta::standin::failNextBuilds({Failure::FamilyThrows, Failure::FamilyThrows});

    EXPECT_EQ(OfxGetPlugin(0), nullptr);
    EXPECT_EQ(orvanta::standin::attempts().load(), 1);

    // An action that needs the catalog meanwhile is answered, and logged.
    orvanta::ofx::setHost(host.record());
    ASSERT_EQ(orvanta::ofx::entry(kOfxActionLoad, nullptr, nullptr, nullptr), kOfxStatOK);
    ofxhost::Effect descriptor;
    descriptor.host = &host;
    EXPECT_EQ(orvanta::ofx::entry(kOfxActionDescribe, descriptor.handle(), nullptr, nullptr), kOfxStatFailed);
    EXPECT_EQ(orvanta::standin::attempts().load(), 2);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, "stand-in family failed");

    OfxPlugin* record = OfxGetPlugin(0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(orvanta::standin::attempts().load(), 3);
    EXPECT_STREQ(record->pluginIdentifier, "com.quorvane.orvanta.vespira");
    EXPECT_EQ(OfxGetPlugin(0), record);
    EXPECT_EQ(orvanta::standin::attempts().load(), 3);
}

}  // namespace
