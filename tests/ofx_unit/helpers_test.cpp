// The OFX layer's helpers in-process: the exception-to-status table of the
// entry's guard, the property write rules, and the sampling rules that need
// no host.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/ofx_test_host.hpp"
#include "ofx/instance.hpp"
#include "ofx/plugin.hpp"
#include "ofx/properties.hpp"
#include "ofx/status.hpp"
#include "orvanta/types.hpp"

namespace {

namespace ofx = orvanta::ofx;
using ofxhost::Host;
using ofxhost::PropertySet;

// Serves the layer's suite pointers from a test host for one test.
class InProcess : public ::testing::Test {
protected:
    // The suite pointers are globals in the ofx namespace, not members, so they have to be set
    // before a test body calls a helper that goes through them. An error the test host reports
    // fails the running test, so a case here cannot provoke one unnoticed.
    void SetUp() override {
        host.onError([](const std::string& what) { ADD_FAILURE() << "host error: " << what; });
        ofx::prop = Host::propertySuite();
        ofx::param = Host::parameterSuite();
        ofx::fx = Host::imageEffectSuite();
        ofx::messages = Host::messageSuite();
        effect.host = &host;
    }
    // The pointers outlive the fixture. Clearing them means the plain Helpers tests, which set up
    // no host, do not run against suites left over from an earlier test.
    void TearDown() override {
        ofx::prop = nullptr;
        ofx::param = nullptr;
        ofx::fx = nullptr;
        ofx::messages = nullptr;
    }

    // The host comes first because props takes its address while the members are being
    // initialised. Members are destroyed in reverse order, so the host also outlives the effect
    // and the property set that point to it.
    Host host;
    ofxhost::Effect effect;
    PropertySet props{"props", &host};
};

// One row of the guard's table: raise throws, reply is the status the guard must turn that into,
// and logged is the exact text the host must receive.
struct Thrown {
    const char* what;
    std::function<void()> raise;
    OfxStatus reply;
    const char* logged;  // null: nothing logged
};

// Has no std::exception base, so a handler for that class does not see it. The row using it, like
// the one throwing an int, needs a catch-all in the guard.
struct NotAnException {};

// Several rows pin the order of the guard's handlers. std::invalid_argument and std::length_error
// both derive from std::logic_error, yet the first must give kOfxStatErrValue and the second
// kOfxStatFailed, so a handler for the base must not come before the one for invalid_argument. The
// percent row requires the text to reach the log as data: used as a format string, its %s and %d
// would read arguments that do not exist.
const std::vector<Thrown>& thrownCases() {
    static const std::vector<Thrown> cases = {
        {"cancelled", [] { throw orvanta::Cancelled{}; }, kOfxStatOK, nullptr},
        {"status", [] { throw orvanta::Status(kOfxStatErrExists); }, kOfxStatErrExists, nullptr},
        {"status ok", [] { throw orvanta::Status(kOfxStatOK); }, kOfxStatOK, nullptr},
        {"invalid pixel", [] { throw orvanta::adapter_color::InvalidPixel{}; }, kOfxStatErrValue, nullptr},
        {"bad alloc", [] { throw std::bad_alloc(); }, kOfxStatErrMemory, nullptr},
        {"bad array length", [] { throw std::bad_array_new_length(); }, kOfxStatErrMemory, nullptr},
        {"invalid argument", [] { throw std::invalid_argument("Unknown product"); }, kOfxStatErrValue,
         "Unknown product"},
        {"length error", [] { throw std::length_error("Sky work budget exceeded"); }, kOfxStatFailed,
         "Sky work budget exceeded"},
        {"runtime error", [] { throw std::runtime_error("Metal GPU is not available"); }, kOfxStatFailed,
         "Metal GPU is not available"},
        {"logic error", [] { throw std::logic_error("Render action is not built"); }, kOfxStatFailed,
         "Render action is not built"},
        {"out of range", [] { throw std::out_of_range("map::at"); }, kOfxStatFailed, "map::at"},
        {"percent text", [] { throw std::runtime_error("100% %s %d"); }, kOfxStatFailed, "100% %s %d"},
        {"int", [] { throw 42; }, kOfxStatFailed, nullptr},
        {"other type", [] { throw NotAnException{}; }, kOfxStatFailed, nullptr},
    };
    // The list is built on the first call and shared by the tests with and without the message
    // suite, so a new row is checked both ways.
    return cases;
}

TEST_F(InProcess, ExceptionsBecomeStatusesAndMessagesAreLogged) {
    for (const Thrown& c : thrownCases()) {
        SCOPED_TRACE(c.what);
        // Empties the list left by the previous row, so that the count of one below refers to this
        // row alone.
        host.clearMessages();
        // The return after raise is reached only when nothing was thrown. No row expects
        // kOfxStatReplyDefault, so a row that fails to throw shows up as a wrong reply.
        const OfxStatus reply = ofx::guard(effect.handle(), [&]() -> OfxStatus {
            c.raise();
            return kOfxStatReplyDefault;
        });
        EXPECT_EQ(reply, c.reply);
        const std::vector<ofxhost::Message> messages = host.messages();
        // Cancellation, a thrown Status, an invalid pixel, the allocation failures and the types
        // outside std::exception must leave the log empty; the status alone tells the host.
        if (c.logged == nullptr) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        // An assertion rather than an expectation, because the lines below index the first message
        // and must not run on an empty list.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].handle, effect.handle());
        EXPECT_EQ(messages[0].type, "OfxMessageLog");
        EXPECT_EQ(messages[0].id, "orvanta-error");
        EXPECT_EQ(messages[0].text, c.logged);
    }
}

// Clears the pointer that SetUp filled. The guard has to cope with a null suite and still give the
// same status for each row; only the text is lost.
TEST_F(InProcess, WithoutTheMessageSuiteNothingIsLogged) {
    ofx::messages = nullptr;
    for (const Thrown& c : thrownCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ofx::guard(effect.handle(), [&]() -> OfxStatus {
                      c.raise();
                      return kOfxStatReplyDefault;
                  }),
                  c.reply);
    }
    // The list is not cleared between rows, so this one check covers the whole table.
    EXPECT_TRUE(host.messages().empty());
}

// A returned status is not judged: even kOfxStatErrValue comes back as it is, because the table
// applies to exceptions. The null handle does no harm when nothing is thrown.
TEST_F(InProcess, GuardPassesANormalReplyThrough) {
    for (OfxStatus s : {kOfxStatOK, kOfxStatReplyDefault, kOfxStatErrValue})
        EXPECT_EQ(ofx::guard(nullptr, [s] { return s; }), s);
}

TEST_F(InProcess, TheLogHasTheHandleTheEntryReceived) {
    // The load action has no handle; the log then names none.
    EXPECT_EQ(ofx::guard(nullptr, []() -> OfxStatus { throw std::invalid_argument("x"); }), kOfxStatErrValue);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].handle, nullptr);
}

// ---- property writes ----------------------------------------------------------

const char* const kOptional[] = {"OfxParamPropAnimates",   "OfxParamPropPersistant",
                                 "OfxParamPropEvaluateOnChange", "OfxParamPropCanUndo",
                                 "OfxParamPropCacheInvalidation", "OfxParamPropUseHostOverlayHandle"};

// Runs each name with both refusals. A host may lack these properties, so kOfxStatErrUnknown and
// kOfxStatErrUnsupported count as success for them: no throw, and nothing on stderr.
TEST_F(InProcess, TheSixOptionalParameterPropertiesAreRefusedSilently) {
    for (const char* name : kOptional) {
        for (OfxStatus refusal : {kOfxStatErrUnknown, kOfxStatErrUnsupported}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(refusal));
            EXPECT_TRUE(ofx::optionalParamProperty(name));
            props.failWrite(name, refusal);
            ::testing::internal::CaptureStderr();
            // ofWinProperty takes the suite function and its arguments and returns the judged
            // status, whereas num, str and real throw when that status is a failure. Both routes
            // must forgive the refusal.
            EXPECT_EQ(ofx::ofWinProperty(ofx::prop->propSetInt, props.handle(), name, 0), kOfxStatOK);
            EXPECT_EQ(ofx::ofWinProperty(ofx::prop->propSetString, props.handle(), name, 1, "x"), kOfxStatOK);
            EXPECT_NO_THROW(ofx::num(props.handle(), name, 0));
            EXPECT_NO_THROW(ofx::str(props.handle(), name, "x"));
            EXPECT_NO_THROW(ofx::real(props.handle(), name, 1.0));
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        }
        // Other refusals of them are failures like any other, without the line.
        props.failWrite(name, kOfxStatFailed);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ofx::ofWinProperty(ofx::prop->propSetInt, props.handle(), name, 0), kOfxStatFailed);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// For a property outside the optional six, the same two refusals are real failures and also leave
// a line on stderr naming the property and the status. The three writes go through ofWinProperty,
// real and num, so both the returned and the thrown form are covered.
TEST_F(InProcess, OtherRefusalsWriteTheDiagnosticLine) {
    for (OfxStatus refusal : {kOfxStatErrUnknown, kOfxStatErrUnsupported}) {
        props.failWrite("OfxPropLabel", refusal);
        props.failWrite("OfxParamPropMin", refusal);
        props.failWrite("OfxImageEffectFrameVarying", refusal);
        // The line carries the status as a decimal number: kOfxStatErrUnknown is 3, so the first
        // line ends in "returned 3".
        const std::string n = std::to_string(refusal);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ofx::ofWinProperty(ofx::prop->propSetString, props.handle(), "OfxPropLabel", 0, "x"), refusal);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OFX property OfxPropLabel returned " + n + "\n");

        ::testing::internal::CaptureStderr();
        // A try block instead of EXPECT_THROW, because the code inside the Status matters as well
        // as its type. The ADD_FAILURE after the call catches a write that did not throw.
        try {
            ofx::real(props.handle(), "OfxParamPropMin", 0.5);
            ADD_FAILURE() << "no Status";
        } catch (const orvanta::Status& s) {
            EXPECT_EQ(s.code, refusal);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OFX property OfxParamPropMin returned " + n + "\n");

        ::testing::internal::CaptureStderr();
        try {
            ofx::num(props.handle(), "OfxImageEffectFrameVarying", 1);
            ADD_FAILURE() << "no Status";
        } catch (const orvanta::Status& s) {
            EXPECT_EQ(s.code, refusal);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "OFX property OfxImageEffectFrameVarying returned " + n + "\n");
    }
}

// The stderr line is kept for the two refusals that mean the host does not know or support a
// property. Other failures are carried by the status or the exception alone.
TEST_F(InProcess, OtherStatusesComeBackWithoutTheLine) {
    for (OfxStatus code : {kOfxStatFailed, kOfxStatErrMemory, kOfxStatErrBadIndex, kOfxStatErrValue}) {
        props.failWrite("OfxPropName", code);
        ::testing::internal::CaptureStderr();
        // judgeWrite is the rule by itself: it takes a name and a status and needs no write, so it
        // can be checked apart from the suite call.
        EXPECT_EQ(ofx::judgeWrite("OfxPropName", code), code);
        EXPECT_EQ(ofx::ofWinProperty(ofx::prop->propSetString, props.handle(), "OfxPropName", 0, "x"), code);
        EXPECT_THROW(ofx::str(props.handle(), "OfxPropName", "x"), orvanta::Status);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(ofx::judgeWrite("OfxPropName", kOfxStatOK), kOfxStatOK);
}

// Index 1 is written before index 0, so the expected order a, b shows that the index decides the
// place, not the order of the calls.
TEST_F(InProcess, WritesLandAtTheirIndex) {
    ofx::str(props.handle(), "OfxImageEffectPropSupportedContexts", "b", 1);
    ofx::str(props.handle(), "OfxImageEffectPropSupportedContexts", "a", 0);
    ofx::num(props.handle(), "OfxImageClipPropOptional", 1);
    ofx::real(props.handle(), "OfxPropTime", -2.5);
    EXPECT_EQ(props.strings("OfxImageEffectPropSupportedContexts"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(props.integer("OfxImageClipPropOptional"), 1);
    EXPECT_EQ(props.real("OfxPropTime"), -2.5);
}

// The fallback answers for a property that was never set and for a read that fails.
TEST_F(InProcess, TextFallsBackWhenTheHostCannotAnswer) {
    EXPECT_EQ(ofx::text(props.handle(), "OfxImageEffectPropContext", "fallback"), "fallback");
    props.setString("OfxImageEffectPropContext", {"OfxImageEffectContextGeneral"});
    EXPECT_EQ(ofx::text(props.handle(), "OfxImageEffectPropContext", "fallback"), "OfxImageEffectContextGeneral");
    props.setString("OfxImageEffectPropContext", {""});
    EXPECT_EQ(ofx::text(props.handle(), "OfxImageEffectPropContext", "fallback"), "");
    // A value is stored by now, but the injected failure hides it, so the fallback must come back
    // instead.
    props.failRead("OfxImageEffectPropContext", kOfxStatErrBadHandle);
    EXPECT_EQ(ofx::text(props.handle(), "OfxImageEffectPropContext", "fallback"), "fallback");
}

TEST_F(InProcess, CheckThrowsTheCode) {
    EXPECT_NO_THROW(ofx::check(kOfxStatOK));
    // Error codes pass as they are; a reply code or an unknown one where
    // the call had to deliver is a plain failure.
    const std::pair<OfxStatus, OfxStatus> cases[] = {
        {kOfxStatFailed, kOfxStatFailed},          {kOfxStatErrFatal, kOfxStatErrFatal},
        {kOfxStatErrBadHandle, kOfxStatErrBadHandle}, {kOfxStatErrValue, kOfxStatErrValue},
        {kOfxStatReplyYes, kOfxStatFailed},        {kOfxStatReplyNo, kOfxStatFailed},
        {kOfxStatReplyDefault, kOfxStatFailed},    {-7, kOfxStatFailed},
        {15, kOfxStatFailed},                      {2147483647, kOfxStatFailed},
    };
    // The left code goes in and the right one must come out in the Status. The value 15 lies just
    // above kOfxStatReplyDefault, which is 14, and 2147483647 is the largest 32-bit int, so codes
    // past the defined range are tried both near and far.
    for (const auto& [code, thrown] : cases) {
        try {
            ofx::check(code);
            ADD_FAILURE() << "no Status for " << code;
        } catch (const orvanta::Status& s) {
            EXPECT_EQ(s.code, thrown) << code;
        }
    }
}

// The flag picks the general context, which adds Mask and Protection behind the two clips both
// contexts share. The comparison covers the order as well as the names.
TEST(Helpers, ClipNamesOfTheContexts) {
    auto names = [](bool general) {
        std::vector<std::string> out;
        // Copied into std::string because comparing the char pointers themselves would compare
        // addresses, not text.
        for (const char* name : ofx::clipNames(general)) out.push_back(name);
        return out;
    };
    EXPECT_EQ(names(false), (std::vector<std::string>{"Source", "Output"}));
    EXPECT_EQ(names(true), (std::vector<std::string>{"Source", "Output", "Mask", "Protection"}));
}

// ---- sampling rules -------------------------------------------------------------

TEST_F(InProcess, TimeArgument) {
    // The upper limit itself is accepted. The next double above it, about 1.2e-7 higher, is
    // refused, so the bound is inclusive and has no tolerance.
    props.setDouble("OfxPropTime", {1e9});
    EXPECT_EQ(ofx::timeArg(props.handle()), 1e9);
    props.setDouble("OfxPropTime", {-0.0});
    EXPECT_EQ(ofx::timeArg(props.handle()), 0.0);
    props.setDouble("OfxPropTime", {std::nextafter(1e9, 2e9)});
    EXPECT_THROW(ofx::timeArg(props.handle()), orvanta::Status);
    // A failed read must surface with the host's own code and not as some default time.
    props.failRead("OfxPropTime", kOfxStatErrUnknown);
    try {
        ofx::timeArg(props.handle());
        ADD_FAILURE() << "no Status";
    } catch (const orvanta::Status& s) {
        EXPECT_EQ(s.code, kOfxStatErrUnknown);
    }
}

// Settings not listed in values stay absent from the map, so a row also tests how the rule treats
// a missing key.
struct BypassCase {
    std::vector<std::pair<const char*, double>> values;
    bool bypass;
};

// The rows allow bypass when mix is zero or absent, view rounds to 0 and vespira_output does not
// round to 1. Halves round away from zero: view 0.5 and -0.5 both block it, and vespira_output
// blocks it from 0.5 up to 1.49 but not at 1.5. NaN in mix or view blocks it too. A view of
// 4294967296 is 2 to the 32nd, which would become 0 if cut to 32 bits, so it must not be narrowed
// that way.
TEST(Helpers, RawBypassRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<BypassCase> cases = {
        {{}, true},
        {{{"mix", 0.0}}, true},
        {{{"mix", -0.0}}, true},
        {{{"mix", 1.0}}, false},
        {{{"mix", 1e-300}}, false},
        {{{"mix", nan}}, false},
        {{{"mix", 0.0}, {"view", 0.49}}, true},
        {{{"mix", 0.0}, {"view", -0.49}}, true},
        {{{"mix", 0.0}, {"view", 0.5}}, false},
        {{{"mix", 0.0}, {"view", -0.5}}, false},
        {{{"mix", 0.0}, {"view", 1.0}}, false},
        {{{"mix", 0.0}, {"view", nan}}, false},
        {{{"mix", 0.0}, {"view", 4294967296.0}}, false},
        {{{"mix", 0.0}, {"vespira_output", 1.0}}, false},
        {{{"mix", 0.0}, {"vespira_output", 0.5}}, false},
        {{{"mix", 0.0}, {"vespira_output", 1.49}}, false},
        {{{"mix", 0.0}, {"vespira_output", 1.5}}, true},
        {{{"mix", 0.0}, {"vespira_output", 0.49}}, true},
        {{{"mix", 0.0}, {"vespira_output", -1.0}}, true},
        {{{"view", 0.0}, {"vespira_output", 0.0}}, true},
    };
    for (const BypassCase& c : cases) {
        // Fresh settings for each row, since a key left from the row before would change what a
        // missing key means.
        orvanta::Settings s;
        std::string label;
        for (const auto& [name, value] : c.values) {
            s.values[name] = value;
            // std::to_string shows six decimals, so the row with mix 1e-300 is labelled like the
            // one with 0.0.
            label += std::string(name) + "=" + std::to_string(value) + " ";
        }
        EXPECT_EQ(ofx::rawBypass(s), c.bypass) << label;
    }
}

// Both ends belong to the range: 10 and 20 stay while 9.999 and 20.001 go. The survivors are not
// sorted, so 12 remains last.
TEST(Helpers, FrameRangeKeepsTheTimesInsideInOrder) {
    EXPECT_EQ(ofx::detail::keepInRange({25, 5, 10, 15, 20, 9.999, 20.001, 12}, 10, 20),
              (std::vector<double>{10, 15, 20, 12}));
    EXPECT_TRUE(ofx::detail::keepInRange({}, 10, 20).empty());
    // With the bounds reversed no time can be both at least 3 and at most 2, so the result is
    // empty and not an error.
    EXPECT_TRUE(ofx::detail::keepInRange({1, 2}, 3, 2).empty());
}

// Walks one clip through its states: unknown to the instance, known without a flag, connected,
// disconnected and failing.
TEST_F(InProcess, ConnectedOnlyForKnownClipsTheHostReportsConnected) {
    ofx::Instance inst;
    EXPECT_FALSE(ofx::connected(inst, "Mask"));  // not asked of the host at all
    ofxhost::Clip mask;
    mask.host = &host;
    // The clip and its property set each keep a host pointer of their own, so both are set.
    mask.props.setHost(&host);
    inst.clips["Mask"] = reinterpret_cast<OfxImageClipHandle>(&mask);
    EXPECT_FALSE(ofx::connected(inst, "Mask"));  // no flag
    mask.connect(true);
    EXPECT_TRUE(ofx::connected(inst, "Mask"));
    // Any nonzero flag counts as connected, even a negative one; a comparison with 1 would fail
    // here.
    mask.props.setInt(kOfxImageClipPropConnected, {-3});
    EXPECT_TRUE(ofx::connected(inst, "Mask"));
    mask.connect(false);
    EXPECT_FALSE(ofx::connected(inst, "Mask"));
    // A host failure must not pass for an unconnected clip, so it is thrown, although the last
    // flag read would have given false.
    mask.failProps = kOfxStatErrMemory;
    EXPECT_THROW(ofx::connected(inst, "Mask"), orvanta::Status);
}

// The empty answer still depends on the Source entry, which is looked up first, so a caller must
// have filled the clip map.
TEST_F(InProcess, RequiredTimesOfTheNightSkyAreNone) {
    ofx::Instance inst;
    orvanta::Settings s;
    // Without a Source clip the map lookup refuses.
    EXPECT_THROW(ofx::requiredTimes(inst, s, 3.0), std::out_of_range);
    ofxhost::Clip source;
    source.host = &host;
    source.props.setHost(&host);
    inst.clips["Source"] = reinterpret_cast<OfxImageClipHandle>(&source);
    EXPECT_TRUE(ofx::requiredTimes(inst, s, 3.0).empty());
    // The range contains the asked time 3.0, and the answer must stay empty all the same.
    source.props.setDouble(kOfxImageEffectPropFrameRange, {0.0, 10.0});
    EXPECT_TRUE(ofx::requiredTimes(inst, s, 3.0).empty());
}

}  // namespace
