// Instances through the real bundle: creation and destruction, and the
// actions that sample an instance at a time.

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using ofxhost::Effect;
using ofxhost::Instance;
using ofxhost::PropertySet;
using ofxhost::PropType;
using ofxhost::Write;
using ofxtest::Loaded;

// NaN fails every ordered comparison, so a check written as "below the minimum or above the
// maximum" would let it through. The refused NaN cases below hold the bundle to a check that
// catches it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- create and destroy -------------------------------------------------------

TEST_F(Loaded, CreateInFilterContextAsksForSourceAndOutput) {
    Instance fx(plugin, kOfxImageEffectContextFilter);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    // The comparison covers order and number of calls as well as the names: a clip asked for twice
    // fails here too.
    EXPECT_EQ(fx.effect().clipHandleCalls, (std::vector<std::string>{"Source", "Output"}));
    EXPECT_NE(fx.properties().pointer(kOfxPropInstanceData), nullptr);
}

// Mask and Protection come after the two clips of the filter context. The closing destroy must
// also succeed, which shows that the instance with all four handles is complete.
TEST_F(Loaded, CreateInGeneralContextAsksForTheInputsToo) {
    Instance fx(plugin, kOfxImageEffectContextGeneral);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    EXPECT_EQ(fx.effect().clipHandleCalls, (std::vector<std::string>{"Source", "Output", "Mask", "Protection"}));
    // One handle per parameter of the product, asked for at creation only.
    ASSERT_EQ(fx.destroy(), kOfxStatOK);
}

TEST_F(Loaded, DestroyClearsTheInstanceData) {
    Instance fx(plugin, kOfxImageEffectContextGeneral);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    // Creation writes the instance data too, so its writes are dropped here and the list below
    // holds only what destroy does.
    fx.properties().clearWrites();
    EXPECT_EQ(fx.destroy(), kOfxStatOK);
    const std::vector<Write> writes = fx.properties().writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, kOfxPropInstanceData);
    // The property is cleared by writing one null pointer to it, and that null is what later
    // actions recognise as "no instance".
    EXPECT_EQ(writes[0].value.pointers, std::vector<void*>{nullptr});
    EXPECT_EQ(fx.properties().pointer(kOfxPropInstanceData), nullptr);
    // Every later action on the handle finds no instance.
    EXPECT_EQ(fx.isIdentity(0.0, {0, 0, 4, 4}).status, kOfxStatErrBadHandle);
    // A second destroy finds the null pointer and has no record left to free, so it is refused
    // instead of repeating the release.
    EXPECT_EQ(fx.destroy(), kOfxStatErrBadHandle);
}

// Each pass uses a new instance and makes one of the four clip handles null. The reply must be a
// bad handle whichever clip it is, so each handle has to be checked, not only the first.
TEST_F(Loaded, NullClipHandleFailsCreationWithoutInstanceData) {
    for (const char* clip : {"Source", "Output", "Mask", "Protection"}) {
        SCOPED_TRACE(clip);
        Instance fx(plugin, kOfxImageEffectContextGeneral);
        fx.effect().nullClipHandle.insert(clip);
        EXPECT_EQ(fx.create(), kOfxStatErrBadHandle);
        EXPECT_FALSE(fx.created());
        EXPECT_EQ(fx.properties().pointer(kOfxPropInstanceData), nullptr);
        // This is stricter than the null pointer above: the property set was not written at all.
        // The instance data may therefore be published only after the clip handles have been
        // checked.
        EXPECT_TRUE(fx.properties().writes().empty());
    }
}

// One way for the host to refuse a creation. The injected failure is planted before create runs,
// and reply is the status create must then pass on. inject is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct CreateFailure {
    const char* what;
    void (*inject)(Instance&);
    OfxStatus reply;
};

// Each row runs as a test of its own with a fresh host and a newly loaded plugin, so an injected
// failure cannot reach the next row.
class CreateFailures : public Loaded, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(CreateFailures, AnswerTheHostCodeAndLeaveNoInstance) {
    Instance fx(plugin, kOfxImageEffectContextGeneral);
    GetParam().inject(fx);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around create alone: a refused creation reports through its
    // status and prints nothing, even when the failing step is a property write.
    EXPECT_EQ(fx.create(), GetParam().reply);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fx.properties().pointer(kOfxPropInstanceData), nullptr);
}

// The five rows use five different codes, so a creation that answered every failure with one fixed
// status would fail at least four of them.
INSTANTIATE_TEST_SUITE_P(
    Create, CreateFailures,
    ::testing::Values(
        CreateFailure{"parameter set", [](Instance& fx) { fx.effect().failParamSet = kOfxStatErrBadHandle; },
                      kOfxStatErrBadHandle},
        CreateFailure{"parameter handle",
                      [](Instance& fx) { fx.effect().params.failGetHandle["vespira_galaxy"] = kOfxStatErrUnknown; },
                      kOfxStatErrUnknown},
        CreateFailure{"clip handle", [](Instance& fx) { fx.effect().failClipHandle["Output"] = kOfxStatErrBadIndex; },
                      kOfxStatErrBadIndex},
        CreateFailure{"property set", [](Instance& fx) { fx.effect().failProps = kOfxStatFailed; }, kOfxStatFailed},
        CreateFailure{"instance data",
                      [](Instance& fx) { fx.properties().failWrite(kOfxPropInstanceData, kOfxStatErrUnsupported); },
                      kOfxStatErrUnsupported}),
    [](const ::testing::TestParamInfo<CreateFailure>& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameterised test name, so
        // "parameter set" becomes "parameter_set". The texts must stay distinct, since they name
        // the tests.
        std::string name = info.param.what;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    });

TEST_F(Loaded, DestroyFreesTheInstanceEvenWhenTheHostRefusesTheClear) {
    Instance fx(plugin, kOfxImageEffectContextFilter);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    // The refusal is planted after create, because creation writes the same property and would
    // itself fail with this status.
    fx.properties().failWrite(kOfxPropInstanceData, kOfxStatErrUnsupported);
    // The record is freed either way (the leak checker would see it) and the
    // host hears its own status.
    EXPECT_EQ(fx.destroy(), kOfxStatErrUnsupported);
}

// create is not called here, so the instance data was never set. Each action has to look for the
// instance before it uses its other arguments; the source is set so that a missing image cannot be
// the reason for the refusal.
TEST_F(Loaded, ActionsWithoutAnInstanceAnswerBadHandle) {
    Instance fx(plugin, kOfxImageEffectContextGeneral);
    fx.setSource(ofxhost::Image::make({0, 0, 4, 4}, 4));
    EXPECT_EQ(fx.destroy(), kOfxStatErrBadHandle);
    EXPECT_EQ(fx.isIdentity(0.0, {0, 0, 4, 4}).status, kOfxStatErrBadHandle);
    OfxRectD rod{};
    EXPECT_EQ(fx.regionOfDefinition(0.0, {1, 1}, rod), kOfxStatErrBadHandle);
    PropertySet roi;
    EXPECT_EQ(fx.regionsOfInterest(0.0, {1, 1}, {0, 0, 4, 4}, roi), kOfxStatErrBadHandle);
    std::vector<double> ranges;
    EXPECT_EQ(fx.framesNeeded(0.0, ranges), kOfxStatErrBadHandle);
    PropertySet prefs;
    EXPECT_EQ(fx.clipPreferences(prefs), kOfxStatErrBadHandle);
    EXPECT_EQ(fx.render(0.0, {0, 0, 4, 4}), kOfxStatErrBadHandle);
    // Even the refused render leaves no message with the host; the status is the whole answer.
    EXPECT_TRUE(host.messages().empty());
}

// ---- sampling at a time ---------------------------------------------------------

class Created : public Loaded {
protected:
    // The base set-up comes first because an instance can only be created from a loaded plugin.
    // The general context is used so that the tests also have the Mask and Protection clips.
    void SetUp() override {
        Loaded::SetUp();
        fx = std::make_unique<Instance>(plugin, kOfxImageEffectContextGeneral);
        ASSERT_EQ(fx->create(), kOfxStatOK);
        fx->setSource(ofxhost::Image::make({0, 0, 8, 6}, 4));
    }
    // This also runs after a failed test or set-up, so fx may still be null or never created;
    // destroying it then would add a second, misleading failure.
    void TearDown() override {
        if (fx && fx->created()) {
            EXPECT_EQ(fx->destroy(), kOfxStatOK);
        }
        // Checked after destroy, so that whatever the instance took from the host during the test
        // must have been given back by now.
        EXPECT_EQ(host.held(), 0);
    }
    // As a member of the derived class it is destroyed before the plugin and the host it refers
    // to, which belong to the base.
    std::unique_ptr<Instance> fx;
};

// identity is true only where all three values are exactly zero.
struct IdentityCase {
    double mix, view, output;
    bool identity;
};

class IsIdentity : public Created, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IsIdentity, OnlyAnExactBypassIsTheSource) {
    const IdentityCase c = GetParam();
    fx->setParam("mix", c.mix);
    fx->setParam("view", c.view);
    fx->setParam("vespira_output", c.output);
    Instance::Identity id = fx->isIdentity(7.5, {0, 0, 8, 6});
    if (!c.identity) {
        // Without a bypass the action leaves the out arguments untouched and lets the default
        // reply speak for itself.
        EXPECT_EQ(id.status, kOfxStatReplyDefault);
        EXPECT_TRUE(id.out.writes().empty());
        return;
    }
    EXPECT_EQ(id.status, kOfxStatOK);
    EXPECT_EQ(id.clip, "Source");
    // The source is wanted at the very time of the call; the half frame in 7.5 would show any
    // rounding.
    EXPECT_EQ(id.time, 7.5);
    const std::vector<Write> writes = id.out.writes();
    // Clip name and time are both written, in that order, and nothing else is.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].name, kOfxPropName);
    EXPECT_EQ(writes[1].name, kOfxPropTime);
    EXPECT_EQ(writes[1].value.type, PropType::Double);
}

// Any single non-zero value is enough to end the bypass. The 1e-300 row rules out a tolerance and
// also a detour through float, where that value would become 0 and pass as an exact bypass.
INSTANTIATE_TEST_SUITE_P(Cases, IsIdentity,
                         ::testing::Values(IdentityCase{0, 0, 0, true}, IdentityCase{0, 1, 0, false},
                                           IdentityCase{0, 2, 0, false}, IdentityCase{0, 0, 1, false},
                                           IdentityCase{0.5, 0, 0, false}, IdentityCase{1, 0, 0, false},
                                           IdentityCase{1e-300, 0, 0, false}, IdentityCase{1, 1, 1, false}));

TEST_F(Created, ParametersAreReadAtTheActionsTime) {
    // The value changes at frame 10, so the same instance is an identity at 5 and not at 15. A
    // value cached from the first call would give the wrong second answer.
    fx->setParam("mix", [](OfxTime t) { return t < 10.0 ? 0.0 : 1.0; });
    EXPECT_EQ(fx->isIdentity(5.0, {0, 0, 8, 6}).status, kOfxStatOK);
    EXPECT_EQ(fx->isIdentity(15.0, {0, 0, 8, 6}).status, kOfxStatReplyDefault);
    EXPECT_EQ(fx->param("mix").valueCalls.load(), 0);
    // Two actions make two reads: mix is sampled once per action, always with the action's time
    // and never as the current value.
    EXPECT_EQ(fx->param("mix").valueAtTimeCalls.load(), 2);
}

struct TimeCase {
    double time;
    bool accepted;
};

// The four sampling actions must agree on which times they take, so each row puts the same time
// through all of them.
class ActionTime : public Created, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ActionTime, FiniteAndWithinAThousandMillionFrames) {
    const TimeCase c = GetParam();
    fx->setParam("mix", 0.0);
    Instance::Identity id = fx->isIdentity(c.time, {0, 0, 8, 6});
    EXPECT_EQ(id.status, c.accepted ? kOfxStatOK : kOfxStatErrValue);
    std::vector<double> ranges;
    EXPECT_EQ(fx->framesNeeded(c.time, ranges), c.accepted ? kOfxStatOK : kOfxStatErrValue);
    OfxRectD rod{};
    EXPECT_EQ(fx->regionOfDefinition(c.time, {1, 1}, rod), c.accepted ? kOfxStatOK : kOfxStatErrValue);
    PropertySet roi;
    EXPECT_EQ(fx->regionsOfInterest(c.time, {1, 1}, {0, 0, 8, 6}, roi), c.accepted ? kOfxStatOK : kOfxStatErrValue);
    // algorithm is read even when mix is refused, as a later test shows, so a count of zero here
    // means that sampling never began.
    if (!c.accepted) {
        // Refused before any parameter is read.
        EXPECT_EQ(fx->param("algorithm").valueAtTimeCalls.load(), 0);
    }
}

// The limit itself is included on both sides. 1e9 + 1 is exact in double, but float would round it
// back to 1e9 and accept it.
INSTANTIATE_TEST_SUITE_P(Times, ActionTime,
                         ::testing::Values(TimeCase{0.0, true}, TimeCase{1e9, true}, TimeCase{-1e9, true},
                                           TimeCase{1e9 + 1.0, false}, TimeCase{1.5e9, false},
                                           TimeCase{-1.5e9, false}, TimeCase{kNaN, false}, TimeCase{kInf, false},
                                           TimeCase{-kInf, false}));

TEST_F(Created, TimeThatCannotBeReadAnswersTheHostCode) {
    PropertySet in("inArgs", &host);
    // The in arguments hold no time yet, so the read fails with the host's unknown-property code.
    // The out arguments are null, which is allowed here only because the time is read first.
    EXPECT_EQ(fx->action(kOfxImageEffectActionIsIdentity, &in, nullptr), kOfxStatErrUnknown);
    // Now the time exists but reading it fails, and the answer changes to the code planted for
    // that read.
    in.setDouble(kOfxPropTime, {1.0});
    in.failRead(kOfxPropTime, kOfxStatErrBadIndex);
    PropertySet out("outArgs", &host);
    EXPECT_EQ(fx->action(kOfxImageEffectActionGetFramesNeeded, &in, &out), kOfxStatErrBadIndex);
}

// A parameter, the one value it is given, and whether sampling must accept it. Parameters the row
// does not name keep their defaults.
struct ValueCase {
    const char* name;
    double value;
    bool accepted;
};

class ParameterRange : public Created, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ParameterRange, ValuesOutsideTheirRangeAreRefused) {
    const ValueCase c = GetParam();
    fx->setParam(c.name, c.value);
    const OfxStatus expected = c.accepted ? kOfxStatReplyDefault : kOfxStatErrValue;
    // mix is 1 unless the case sets it, so an accepted value renders.
    if (std::string(c.name) == "mix" && c.accepted && c.value == 0.0) {
        EXPECT_EQ(fx->isIdentity(2.0, {0, 0, 8, 6}).status, kOfxStatOK);
    } else {
        EXPECT_EQ(fx->isIdentity(2.0, {0, 0, 8, 6}).status, expected);
    }
    // The frame range does not depend on any parameter, yet a refused value fails this action too,
    // because it samples the whole instance first.
    std::vector<double> ranges;
    EXPECT_EQ(fx->framesNeeded(2.0, ranges), c.accepted ? kOfxStatOK : kOfxStatErrValue);
}

// The rows sit at or just beyond the limits: a seed of 1000000 passes and 1000000.5 does not, a
// pitch of 89.9 passes and 90 does not. Choices are refused one past their last entry, as view is
// at 3. The booleans get values of 1e300 in size, which do not fit an int, so they must be checked
// before any conversion.
INSTANTIATE_TEST_SUITE_P(
    Values, ParameterRange,
    ::testing::Values(ValueCase{"mix", 1.0, true}, ValueCase{"mix", 0.0, true}, ValueCase{"mix", 1.5, false},
                      ValueCase{"mix", -0.1, false}, ValueCase{"mix", kNaN, false}, ValueCase{"mix", kInf, false},
                      ValueCase{"vespira_exposure", -8.0, true}, ValueCase{"vespira_exposure", 8.5, false},
                      ValueCase{"vespira_density", -kInf, false}, ValueCase{"vespira_seed", 1000000.0, true},
                      ValueCase{"vespira_seed", 1000000.5, false}, ValueCase{"vespira_pitch", 89.9, true},
                      ValueCase{"vespira_pitch", 90.0, false}, ValueCase{"view", 2.0, true},
                      ValueCase{"view", 3.0, false}, ValueCase{"vespira_output", -1.0, false},
                      ValueCase{"vespira_lens_depth", 2.0, false}, ValueCase{"algorithm", 3.0, false},
                      ValueCase{"mask_width", 0.01, true}, ValueCase{"mask_width", 0.0, false},
                      ValueCase{"vespira_galaxy_rotation", -180.0, true},
                      ValueCase{"vespira_lens_coupled", 0.0, true}, ValueCase{"vespira_lens_coupled", -1e300, false},
                      ValueCase{"vespira_dust_filaments", 1e300, false}));

// A bypass does not excuse a refused value: every parameter is read first.
TEST_F(Created, BypassWithARefusedBooleanIsRefused) {
    fx->setParam("mix", 0.0);
    // This first call proves that the set-up really is a bypass, so the refusal below can come
    // only from the boolean.
    ASSERT_EQ(fx->isIdentity(0.0, {0, 0, 8, 6}).status, kOfxStatOK);
    fx->setParam("vespira_lens_coupled", -1e300);
    EXPECT_EQ(fx->isIdentity(0.0, {0, 0, 8, 6}).status, kOfxStatErrValue);
}

TEST_F(Created, ParametersAfterARefusedOneAreNotRead) {
    fx->setParam("mix", kNaN);
    EXPECT_EQ(fx->isIdentity(0.0, {0, 0, 8, 6}).status, kOfxStatErrValue);
    // The counts pin the reading order. algorithm and encoding come before mix, so each was read
    // once; view and the galaxy rotation come after it and stay at zero. Moving a parameter across
    // mix changes these numbers.
    EXPECT_EQ(fx->param("algorithm").valueAtTimeCalls.load(), 1);
    EXPECT_EQ(fx->param("encoding").valueAtTimeCalls.load(), 1);
    EXPECT_EQ(fx->param("mix").valueAtTimeCalls.load(), 1);
    EXPECT_EQ(fx->param("view").valueAtTimeCalls.load(), 0);
    EXPECT_EQ(fx->param("vespira_galaxy_rotation").valueAtTimeCalls.load(), 0);
}

TEST_F(Created, ParameterReadFailureAnswersTheHostCode) {
    // A failed read is not a value out of range: the host's own status comes back instead of
    // kOfxStatErrValue, from both actions.
    fx->param("vespira_seed").failValue = kOfxStatErrExists;
    EXPECT_EQ(fx->isIdentity(0.0, {0, 0, 8, 6}).status, kOfxStatErrExists);
    std::vector<double> ranges;
    EXPECT_EQ(fx->framesNeeded(0.0, ranges), kOfxStatErrExists);
}

// ---- regions ------------------------------------------------------------------

TEST_F(Created, RegionOfDefinitionIsTheSourcesInBothOutputs) {
    // The region moves with time and is far larger than the 8 by 6 image, so the answer must come
    // from the clip at the action's time: at 3 the left edge is 10 + 3 = 13. The fractions must
    // survive.
    fx->clip("Source").rodAt = [](OfxTime t) { return OfxRectD{10.0 + t, 20.0, 110.5, 220.25}; };
    for (double output : {0.0, 1.0}) {
        fx->setParam("vespira_output", output);
        OfxRectD rod{};
        PropertySet out;
        // The render scale of one half changes nothing, since OFX gives regions of definition in
        // canonical coordinates.
        ASSERT_EQ(fx->regionOfDefinition(3.0, {0.5, 0.5}, rod, &out), kOfxStatOK);
        EXPECT_EQ(rod.x1, 13.0);
        EXPECT_EQ(rod.y1, 20.0);
        EXPECT_EQ(rod.x2, 110.5);
        EXPECT_EQ(rod.y2, 220.25);
        const std::vector<Write> writes = out.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].name, kOfxImageEffectPropRegionOfDefinition);
        // An index of -1 marks one write of all four values together, not four writes by index.
        EXPECT_EQ(writes[0].index, -1);
    }
}

TEST_F(Created, RegionFailuresAnswerTheHostCode) {
    // Both region actions ask for the source's region of definition, so one planted failure
    // reaches both.
    fx->clip("Source").failRod = kOfxStatErrMemory;
    OfxRectD rod{};
    EXPECT_EQ(fx->regionOfDefinition(0.0, {1, 1}, rod), kOfxStatErrMemory);
    PropertySet roi;
    EXPECT_EQ(fx->regionsOfInterest(0.0, {1, 1}, {0, 0, 8, 6}, roi), kOfxStatErrMemory);
    // The clip is put right again, so the next failure can come only from writing the answer.
    fx->clip("Source").failRod = kOfxStatOK;
    PropertySet out("outArgs", &host);
    out.failWrite(kOfxImageEffectPropRegionOfDefinition, kOfxStatErrUnsupported);
    ::testing::internal::CaptureStderr();
    PropertySet in("inArgs", &host);
    // Without a time the action would stop at kOfxStatErrUnknown and never reach the failing
    // write.
    in.setDouble(kOfxPropTime, {0.0});
    EXPECT_EQ(fx->action(kOfxImageEffectActionGetRegionOfDefinition, &in, &out), kOfxStatErrUnsupported);
    // A multi-value write never writes the diagnostic line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Created, RegionsOfInterestAskForEveryConnectedInputWhole) {
    fx->clip("Source").rod = {0, 0, 8, 6};
    fx->clip("Mask").rod = {-5, -5, 50, 40};
    fx->clip("Protection").rod = {1, 2, 3, 4};
    // The requested region differs from each clip's own region, so passing it on unchanged would
    // be noticed.
    const OfxRectD region{2, 2, 4, 4};

    // Mask and Protection have regions but are not connected yet, so only the source may be asked
    // for.
    PropertySet none;
    ASSERT_EQ(fx->regionsOfInterest(0.0, {1, 1}, region, none), kOfxStatOK);
    std::vector<Write> writes = none.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].name, "OfxImageClipPropRoI_Source");
    EXPECT_EQ(writes[0].text(), "0,0,8,6");
    EXPECT_EQ(none.doubles("OfxImageClipPropRoI_Mask"), (std::vector<double>{2, 2, 4, 4}));  // untouched

    fx->clip("Mask").connect(true);
    fx->clip("Protection").connect(true);
    PropertySet both;
    ASSERT_EQ(fx->regionsOfInterest(0.0, {1, 1}, region, both), kOfxStatOK);
    writes = both.writes();
    // Connected inputs are written as Mask, Protection, Source, each with its whole region; the
    // mask's negative corner is kept and not clipped to the source.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].name, "OfxImageClipPropRoI_Mask");
    EXPECT_EQ(writes[0].text(), "-5,-5,50,40");
    EXPECT_EQ(writes[1].name, "OfxImageClipPropRoI_Protection");
    EXPECT_EQ(writes[1].text(), "1,2,3,4");
    EXPECT_EQ(writes[2].name, "OfxImageClipPropRoI_Source");

    // A connected flag the host cannot give counts as not connected.
    fx->clip("Mask").props.failRead(kOfxImageClipPropConnected, kOfxStatErrUnknown);
    // Protection is still connected, so only the mask drops out and the action itself succeeds.
    PropertySet unread;
    ASSERT_EQ(fx->regionsOfInterest(0.0, {1, 1}, region, unread), kOfxStatOK);
    EXPECT_EQ(unread.writtenNames(),
              (std::vector<std::string>{"OfxImageClipPropRoI_Protection", "OfxImageClipPropRoI_Source"}));

    // Without the clip's property set the action fails with the host's code.
    fx->clip("Protection").failProps = kOfxStatErrBadHandle;
    PropertySet failed;
    EXPECT_EQ(fx->regionsOfInterest(0.0, {1, 1}, region, failed), kOfxStatErrBadHandle);
}

// The filter context has no Mask or Protection clip, so the action must not look for them; the
// source is still asked for whole and is the only write.
TEST_F(Loaded, RegionsOfInterestInTheFilterContext) {
    Instance fx(plugin, kOfxImageEffectContextFilter);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    fx.clip("Source").rod = {0, 0, 16, 9};
    PropertySet out;
    ASSERT_EQ(fx.regionsOfInterest(0.0, {1, 1}, {1, 1, 2, 2}, out), kOfxStatOK);
    EXPECT_EQ(out.writtenNames(), std::vector<std::string>{"OfxImageClipPropRoI_Source"});
}

// ---- frames needed ------------------------------------------------------------

TEST_F(Created, FramesNeededIsTheOneFrame) {
    struct Case {
        double mix, view;
    };
    // The pairs cover a plain render, a bypass, another view and a partial mix. None of them may
    // widen the range or drop it.
    for (Case c : {Case{1, 0}, Case{0, 0}, Case{1, 1}, Case{0.5, 2}}) {
        SCOPED_TRACE(std::to_string(c.mix) + " " + std::to_string(c.view));
        fx->setParam("mix", c.mix);
        fx->setParam("view", c.view);
        std::vector<double> ranges;
        PropertySet out;
        ASSERT_EQ(fx->framesNeeded(12.25, ranges, &out), kOfxStatOK);
        // First and last frame are the same, and 12.25 is passed on without rounding to a whole
        // frame.
        EXPECT_EQ(ranges, (std::vector<double>{12.25, 12.25}));
        const std::vector<Write> writes = out.writes();
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].name, "OfxImageClipPropFrameRange_Source");
        EXPECT_EQ(writes[0].index, -1);
        EXPECT_EQ(writes[0].value.doubles.size(), 2u);
    }
    // Without a frame range on the source clip nothing changes.
    fx->clip("Source").props.remove(kOfxImageEffectPropFrameRange);
    // The clip's own frame range is gone now, so neither a failed read of it nor clamping to it
    // may affect the answer, even at a negative time.
    std::vector<double> ranges;
    ASSERT_EQ(fx->framesNeeded(-3.0, ranges), kOfxStatOK);
    EXPECT_EQ(ranges, (std::vector<double>{-3.0, -3.0}));
}

// ---- clip preferences -----------------------------------------------------------

TEST_F(Created, ClipPreferencesOfTheSkyLayer) {
    fx->setSource(ofxhost::Image::make({0, 0, 8, 6}, 3));  // an opaque RGB source
    fx->setParam("vespira_output", 1.0);
    PropertySet out;
    ASSERT_EQ(fx->clipPreferences(out), kOfxStatOK);
    const std::vector<Write> writes = out.writes();
    // The sky layer needs an alpha channel of its own, so RGBA and unpremultiplied are requested
    // although the source is opaque RGB.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[0].name, kOfxImageEffectPropPreMultiplication);
    EXPECT_EQ(writes[0].text(), kOfxImageUnPreMultiplied);
    EXPECT_EQ(writes[1].name, "OfxImageClipPropComponents_Output");
    EXPECT_EQ(writes[1].text(), kOfxImageComponentRGBA);
    EXPECT_EQ(writes[2].name, kOfxImageEffectFrameVarying);
    EXPECT_EQ(writes[2].value.type, PropType::Int);
    EXPECT_EQ(writes[2].text(), "1");
    EXPECT_EQ(writes[3].name, "OfxImageClipPropDepth_Output");
    EXPECT_EQ(writes[3].text(), kOfxBitDepthFloat);
}

TEST_F(Created, ClipPreferencesOfTheCompositeFollowTheSource) {
    fx->setParam("vespira_output", 0.0);
    // The composite hands on the source's premultiplication, whichever of the three it is, and
    // requests no components: three writes where the sky layer makes four.
    for (const char* premult : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied, kOfxImageOpaque}) {
        fx->clip("Source").props.setString(kOfxImageEffectPropPreMultiplication, {premult});
        PropertySet out;
        ASSERT_EQ(fx->clipPreferences(out), kOfxStatOK);
        EXPECT_EQ(out.writtenNames(),
                  (std::vector<std::string>{kOfxImageEffectPropPreMultiplication, kOfxImageEffectFrameVarying,
                                            "OfxImageClipPropDepth_Output"}));
        EXPECT_EQ(out.string(kOfxImageEffectPropPreMultiplication), premult);
    }
    // A source clip without the property counts as unpremultiplied.
    fx->clip("Source").props.remove(kOfxImageEffectPropPreMultiplication);
    PropertySet out;
    ASSERT_EQ(fx->clipPreferences(out), kOfxStatOK);
    // Index 0 is the premultiplication, the first property the action writes.
    EXPECT_EQ(out.writes()[0].text(), kOfxImageUnPreMultiplied);
}

TEST_F(Created, ClipPreferencesReadTheCurrentValue) {
    fx->setParam("vespira_output", [](OfxTime t) { return t < 5.0 ? 0.0 : 1.0; });
    // This action carries no time, so the parameter's current value decides: at frame 7 it is 1,
    // which selects the sky layer and its RGBA request.
    fx->currentTime = 7.0;
    PropertySet out;
    ASSERT_EQ(fx->clipPreferences(out), kOfxStatOK);
    EXPECT_EQ(out.string("OfxImageClipPropComponents_Output"), kOfxImageComponentRGBA);
    EXPECT_EQ(fx->param("vespira_output").valueCalls.load(), 1);
    EXPECT_EQ(fx->param("vespira_output").valueAtTimeCalls.load(), 0);
    // Not a sampling action: other parameters are not read, nor ranges checked.
    EXPECT_EQ(fx->param("mix").valueAtTimeCalls.load() + fx->param("mix").valueCalls.load(), 0);
    // Any value but 1 is the composite, unchecked here.
    fx->setParam("vespira_output", 7.0);
    PropertySet other;
    EXPECT_EQ(fx->clipPreferences(other), kOfxStatOK);
    // Three writes mean the composite, so 7 was neither refused nor taken for the sky layer. The
    // sampling actions do refuse values outside the range.
    EXPECT_EQ(other.writtenNames().size(), 3u);
}

TEST_F(Created, ClipPreferenceFailuresAnswerTheHostCode) {
    fx->param("vespira_output").failValue = kOfxStatErrUnknown;
    PropertySet out;
    EXPECT_EQ(fx->clipPreferences(out), kOfxStatErrUnknown);
    // Each failure is lifted before the next is planted, so every status below has a single cause.
    fx->param("vespira_output").failValue = kOfxStatOK;
    fx->clip("Source").failProps = kOfxStatErrBadHandle;
    EXPECT_EQ(fx->clipPreferences(out), kOfxStatErrBadHandle);
    fx->clip("Source").failProps = kOfxStatOK;
    host.failWrite(kOfxImageEffectFrameVarying, kOfxStatErrUnsupported);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(fx->clipPreferences(out), kOfxStatErrUnsupported);
    // Unlike the multi-value region write, this write of a single int does print a line when it
    // fails. The 5 is the numeric value of kOfxStatErrUnsupported.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OFX property OfxImageEffectFrameVarying returned 5\n");
}

// ---- the rest -------------------------------------------------------------------

TEST_F(Created, InstanceChangedDoesNothing) {
    // The parameter is not read back on a change; actions sample it when they run, so there is
    // nothing to update here.
    EXPECT_EQ(fx->instanceChanged("vespira_output", 3.0), kOfxStatOK);
    EXPECT_EQ(fx->param("vespira_output").valueCalls.load() + fx->param("vespira_output").valueAtTimeCalls.load(), 0);
    // An action name the effect does not know gets the default reply, even with both argument sets
    // null.
    EXPECT_EQ(fx->action("OfxImageEffectActionNoSuch", nullptr, nullptr), kOfxStatReplyDefault);
}

TEST_F(Created, RenderIsDispatchedToTheInstance) {
    // The test host's source starts as NaN: the adapters refuse it with 11,
    // which is a status of its own and never logged.
    EXPECT_EQ(fx->render(0.0, {0, 0, 8, 6}), kOfxStatErrValue);
    EXPECT_TRUE(host.messages().empty());
    // A time the instance cannot sample is refused before any image is read.
    EXPECT_EQ(fx->render(std::nan(""), {0, 0, 8, 6}), kOfxStatErrValue);
    // The refused renders must have released any image they fetched.
    EXPECT_EQ(host.held(), 0);
    // An exact bypass renders: the output is the source's stored pixels.
    auto source = ofxhost::Image::make({0, 0, 8, 6}, 4);
    // Red grows with x and blue with y, so a shifted or flipped copy is noticed. The steps are
    // exact in binary, which allows an exact comparison.
    source->fill([](int x, int y) {
        return std::array<float, 4>{0.25f * static_cast<float>(x), 0.5f, 0.125f * static_cast<float>(y), 1.0f};
    });
    fx->setSource(source);
    fx->setParam("mix", 0.0);
    EXPECT_EQ(fx->render(0.0, {0, 0, 8, 6}), kOfxStatOK);
    ASSERT_NE(fx->output(), nullptr);
    // At (3, 2) red is 3 * 0.25 = 0.75 and blue is 2 * 0.125 = 0.25.
    EXPECT_EQ(fx->output()->get(3, 2), (std::array<float, 4>{0.75f, 0.5f, 0.25f, 1.0f}));
    EXPECT_TRUE(host.messages().empty());
}

}  // namespace
