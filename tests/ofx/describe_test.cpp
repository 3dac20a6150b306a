// The describe and describe-in-context actions as the host sees them: the
// effect descriptor, the clips of each context, and every parameter of the
// published product, checked against the catalog.

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "orvanta/catalog.hpp"

namespace {

using ofxhost::Effect;
using ofxhost::PropType;
using ofxhost::Write;
using ofxtest::Loaded;

// One property write the plug-in must make. The value is held as text, so one table can mix
// strings, ints and doubles; type is compared apart, which keeps the string "0" from passing for
// the int 0.
struct Expected {
    const char* name;
    int index;  // -1: one multi-value write
    PropType type;
    std::string text;
};

// Compares the host's log of writes with the expected list, entry by entry and in order, so a
// write that is missing, extra or moved fails even if the final property values would be the same.
void expectWrites(const std::vector<Write>& writes, const std::vector<Expected>& expected, const std::string& what) {
    // A fatal check, because the loop indexes writes by the length of expected. It returns from
    // this helper only, and the calling test carries on.
    ASSERT_EQ(writes.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Labels a failure with its place in the list, for example "descriptor write 15
        // OfxPropVersion".
        SCOPED_TRACE(what + " write " + std::to_string(i) + " " + expected[i].name);
        EXPECT_EQ(writes[i].name, expected[i].name);
        EXPECT_EQ(writes[i].index, expected[i].index);
        EXPECT_EQ(writes[i].value.type, expected[i].type);
        EXPECT_EQ(writes[i].text(), expected[i].text);
    }
}

// The version appears here, in the OfxPropVersion and OfxPropVersionLabel entries of kDescriptor
// and in the ints check of DescriptorPropertiesInOrder; a new version must change all four. This
// string must stay defined above kDescriptor, which copies it during static initialization, and
// that runs in order of definition.
const std::string kDescription =
    "Photograph-informed procedural night sky with stars, Milky Way, galaxies and emissive alpha."
    " Version 1.0.0, CPU renderer in this Windows/Linux candidate.";

// The full list of writes that describe makes, in order. A property with several values written
// one at a time has one entry per index, as the two contexts do, while OfxPropVersion goes out in
// one call and reads as "1,0,0". DescribeRefusal relies on the last entry being
// OfxPropVersionLabel.
const std::vector<Expected> kDescriptor = {
    {"OfxPropLabel", 0, PropType::String, "Quorvane Vespira"},
    {"OfxImageEffectPluginPropGrouping", 0, PropType::String, "Quorvane Dravik"},
    {"OfxPropPluginDescription", 0, PropType::String, kDescription},
    {"OfxImageEffectPropSupportedContexts", 0, PropType::String, "OfxImageEffectContextFilter"},
    {"OfxImageEffectPropSupportedContexts", 1, PropType::String, "OfxImageEffectContextGeneral"},
    {"OfxImageEffectPropSupportedPixelDepths", 0, PropType::String, "OfxBitDepthFloat"},
    {"OfxImageEffectPluginRenderThreadSafety", 0, PropType::String, "OfxImageEffectRenderFullySafe"},
    {"OfxImageEffectPluginPropHostFrameThreading", 0, PropType::Int, "0"},
    {"OfxImageEffectPropSupportsTiles", 0, PropType::Int, "0"},
    {"OfxImageEffectPropSupportsMultiResolution", 0, PropType::Int, "1"},
    {"OfxImageEffectPropMultipleClipDepths", 0, PropType::Int, "0"},
    {"OfxImageEffectPropSupportsMultipleClipPARs", 0, PropType::Int, "0"},
    {"OfxImageEffectPropTemporalClipAccess", 0, PropType::Int, "0"},
    {"OfxImageEffectPropClipPreferencesSlaveParam", 0, PropType::String, "encoding"},
    {"OfxImageEffectPropClipPreferencesSlaveParam", 1, PropType::String, "vespira_output"},
    {"OfxPropVersion", -1, PropType::Int, "1,0,0"},
    {"OfxPropVersionLabel", 0, PropType::String, "1.0.0"},
};

TEST_F(Loaded, DescriptorPropertiesInOrder) {
    ASSERT_EQ(plugin.describe(), kOfxStatOK);
    expectWrites(plugin.descriptor()->props.writes(), kDescriptor, "descriptor");
    // The log above shows the calls; these two checks read back the values the property set holds
    // after them.
    EXPECT_EQ(plugin.descriptor()->props.strings("OfxImageEffectPropSupportedContexts"),
              (std::vector<std::string>{"OfxImageEffectContextFilter", "OfxImageEffectContextGeneral"}));
    EXPECT_EQ(plugin.descriptor()->props.ints("OfxPropVersion"), (std::vector<int>{1, 0, 0}));
}

// One case of a host that refuses a property: answer is the status the host gives for the write,
// reply the status describe must then return.
struct Refusal {
    const char* property;
    OfxStatus answer;
    OfxStatus reply;
    bool line;               // the diagnostic line is written
    const char* lastWritten;  // the last property the plug-in wrote
};

// Loaded supplies the plug-in and host, and WithParamInterface adds GetParam(), so TEST_P can be
// used on a fixture that is not itself parameterized.
class DescribeRefusal : public Loaded, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DescribeRefusal, RepliesAndReportsByTheRule) {
    const Refusal r = GetParam();
    // The refusal has to be set up before describe runs, since the writes happen inside that call.
    host.failWrite(r.property, r.answer);
    ::testing::internal::CaptureStderr();
    const OfxStatus reply = plugin.describe();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, r.answer == 0 ? 0 : r.reply);
    // The whole of stderr is compared, so a second line or other output fails too. For
    // OfxPropLabel refused with 5 the text is "OFX property OfxPropLabel returned 5" and a
    // newline.
    EXPECT_EQ(err, r.line ? "OFX property " + std::string(r.property) + " returned " + std::to_string(r.answer) + "\n"
                          : std::string());
    const std::vector<Write> writes = plugin.descriptor()->props.writes();
    ASSERT_FALSE(writes.empty());
    // The host logs a refused write as well, so when describe stops, the last entry is the refused
    // property itself. When it goes on, the last entry is OfxPropVersionLabel, the end of
    // kDescriptor.
    EXPECT_EQ(writes.back().name, r.lastWritten);
}

// Two rules are crossed here. Answers 3 and 5 print the line, except for OfxPropVersion, and the
// other answers print nothing. Answers 3 and 5 are forgiven for the description, the version and
// the version label, while other properties pass them on as the reply. OfxPropSupportedContexts is
// written twice, but the first refusal ends describe, so one line is expected.
INSTANTIATE_TEST_SUITE_P(
    Describe, DescribeRefusal,
    ::testing::Values(
        // The description may be refused: the line, and describe goes on.
        Refusal{"OfxPropPluginDescription", 3, 0, true, "OfxPropVersionLabel"},
        Refusal{"OfxPropPluginDescription", 5, 0, true, "OfxPropVersionLabel"},
        Refusal{"OfxPropPluginDescription", 6, 6, false, "OfxPropPluginDescription"},
        // The version is one multi-value write: never the line.
        Refusal{"OfxPropVersion", 5, 0, false, "OfxPropVersionLabel"},
        Refusal{"OfxPropVersion", 3, 0, false, "OfxPropVersionLabel"},
        Refusal{"OfxPropVersion", 1, 1, false, "OfxPropVersion"},
        Refusal{"OfxPropVersionLabel", 3, 0, true, "OfxPropVersionLabel"},
        Refusal{"OfxPropVersionLabel", 9, 9, false, "OfxPropVersionLabel"},
        // Everything else ends the action with the host's code.
        Refusal{"OfxPropLabel", 5, 5, true, "OfxPropLabel"},
        Refusal{"OfxImageEffectPropSupportsTiles", 3, 3, true, "OfxImageEffectPropSupportsTiles"},
        Refusal{"OfxImageEffectPropSupportedContexts", 5, 5, true, "OfxImageEffectPropSupportedContexts"},
        Refusal{"OfxImageEffectPluginPropGrouping", 6, 6, false, "OfxImageEffectPluginPropGrouping"}));

TEST_F(Loaded, DescribeWithoutTheDescriptorPropertiesAnswersTheHostCode) {
    // The lambda changes the effect before the action uses it, so that fetching its property set
    // fails. The host's code must come back unchanged, with no property written.
    EXPECT_EQ(plugin.describe([](Effect& e) { e.failProps = kOfxStatErrBadHandle; }), kOfxStatErrBadHandle);
    EXPECT_TRUE(plugin.descriptor()->props.writes().empty());
}

// ---- describe in context ------------------------------------------------------

std::vector<Expected> clipWrites(bool input) {
    // input is true for Mask and Protection, which take alpha as their second component and are
    // optional. Source and Output take RGB instead and are required. The other writes are the same
    // for all four clips.
    return {
        {"OfxImageEffectPropSupportedComponents", 0, PropType::String, "OfxImageComponentRGBA"},
        {"OfxImageEffectPropSupportedComponents", 1, PropType::String,
         input ? "OfxImageComponentAlpha" : "OfxImageComponentRGB"},
        {"OfxImageClipPropOptional", 0, PropType::Int, input ? "1" : "0"},
        {"OfxImageEffectPropTemporalClipAccess", 0, PropType::Int, "0"},
        {"OfxImageClipPropFieldExtraction", 0, PropType::String, "OfxFieldBoth"},
    };
}

// A context to describe and whether it must get the general clips. An empty optional stands for a
// call that gives no context.
struct ContextCase {
    std::optional<std::string> context;
    bool general;
};

class ContextClips : public Loaded, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(ContextClips, DefinesTheClipsOfTheContext) {
    ASSERT_EQ(plugin.describe(), kOfxStatOK);
    const ContextCase c = GetParam();
    ASSERT_EQ(plugin.describeInContext(c.context), kOfxStatOK);
    // A call without a context is looked up under the empty name.
    Effect* d = plugin.contextDescriptor(c.context.value_or(""));
    ASSERT_NE(d, nullptr);
    const std::vector<std::string> expected =
        c.general ? std::vector<std::string>{"Source", "Output", "Mask", "Protection"}
                  : std::vector<std::string>{"Source", "Output"};
    // The order of definition counts, not just the set of names.
    EXPECT_EQ(d->clipNames(), expected);
    for (const std::string& name : expected) {
        const bool input = name == "Mask" || name == "Protection";
        expectWrites(d->clip(name)->props.writes(), clipWrites(input), "clip " + name);
    }
}

// Only the exact general name brings Mask and Protection. A missing or unknown context, or the
// general name with a trailing space, gets the two clips of the filter context and still answers
// OK.
INSTANTIATE_TEST_SUITE_P(
    Contexts, ContextClips,
    ::testing::Values(ContextCase{std::string(kOfxImageEffectContextGeneral), true},
                      ContextCase{std::string(kOfxImageEffectContextFilter), false},
                      ContextCase{std::nullopt, false}, ContextCase{std::string(""), false},
                      ContextCase{std::string("OfxImageEffectContextGenerator"), false},
                      ContextCase{std::string("OfxImageEffectContextGeneral "), false}));

// The group of each parameter, written out from the product's layout.
std::string expectedGroup(const std::string& name) {
    // rfind with position 0 can match only at the start, so this is a prefix test: "mask_x" gives
    // selection. Of the rest, "view" is in the set and gives processing, and "vespira_seed" falls
    // through to effect. A new parameter with neither the prefix nor an entry in the set is
    // expected in effect.
    if (name.rfind("mask_", 0) == 0) return "selection";
    static const std::set<std::string> processing = {"algorithm", "encoding", "view", "render_backend"};
    return processing.count(name) ? "processing" : "effect";
}

// Seventeen significant digits tell any two different doubles apart, so comparing texts is as
// strict as comparing values: 0.1 becomes "0.10000000000000001" and 1000000 stays "1000000". The
// longest finite result has 24 characters, well within the buffer.
std::string number(double v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Describes the plug-in and then its general context before each test, so the tests can read the
// parameters straight from d.
class Parameters : public Loaded {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, so it must call it first; plugin is used right
        // after. A fatal failure in SetUp keeps the test body from running, which is why the tests
        // use d without checking it.
        Loaded::SetUp();
        ASSERT_EQ(plugin.describe(), kOfxStatOK);
        ASSERT_EQ(plugin.describeInContext(std::string(kOfxImageEffectContextGeneral)), kOfxStatOK);
        d = plugin.contextDescriptor(kOfxImageEffectContextGeneral);
        ASSERT_NE(d, nullptr);
    }
    // Borrowed from plugin and not freed here.
    Effect* d = nullptr;
};

// The three groups come before the parameters that name them as parent, and the page comes last.
// With the 48 parameters counted in GroupingOfTheNightSky, that makes 52 names.
TEST_F(Parameters, DefinedInOrderGroupsThenCatalogThenPage) {
    std::vector<std::string> expected = {"effect", "selection", "processing"};
    for (const orvanta::ParamDef& def : orvanta::spec(orvanta::Vespira).params) expected.push_back(def.name);
    expected.push_back("controls");
    EXPECT_EQ(d->params.names(), expected);
}

TEST_F(Parameters, GroupsAndPage) {
    struct Group {
        const char* name;
        const char* label;
        int open;
    };
    // Only the effect group starts open.
    for (const Group& g : {Group{"effect", "Effect", 1}, Group{"selection", "Selection and protection", 0},
                           Group{"processing", "Processing and color", 0}}) {
        ofxhost::Param* p = d->params.find(g.name);
        ASSERT_NE(p, nullptr) << g.name;
        EXPECT_EQ(p->type, kOfxParamTypeGroup);
        expectWrites(p->props.writes(),
                     {{"OfxPropLabel", 0, PropType::String, g.label},
                      {"OfxParamPropGroupOpen", 0, PropType::Int, std::to_string(g.open)}},
                     g.name);
    }
    ofxhost::Param* page = d->params.find("controls");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->type, kOfxParamTypePage);
    // The page lists the three groups, one indexed write each, and no single parameter.
    expectWrites(page->props.writes(),
                 {{"OfxPropLabel", 0, PropType::String, "Vespira"},
                  {"OfxParamPropPageChild", 0, PropType::String, "effect"},
                  {"OfxParamPropPageChild", 1, PropType::String, "selection"},
                  {"OfxParamPropPageChild", 2, PropType::String, "processing"}},
                 "page");
}

// Builds the expected writes from the catalog entry itself, so this checks how the plug-in passes
// the catalog on, not whether the catalog is right. The tests below pin some of its contents with
// literal values.
TEST_F(Parameters, EveryCatalogParameterAsTheHostSeesIt) {
    const orvanta::Spec& product = orvanta::spec(orvanta::Vespira);
    for (const orvanta::ParamDef& def : product.params) {
        SCOPED_TRACE(def.name);
        ofxhost::Param* p = d->params.find(def.name);
        ASSERT_NE(p, nullptr);
        std::vector<Expected> expected = {
            {"OfxPropLabel", 0, PropType::String, def.label},
            {"OfxParamPropParent", 0, PropType::String, expectedGroup(def.name)},
        };
        // An empty hint means no write at all, not a write of an empty string, and the later
        // entries move up by one.
        if (!def.hint.empty()) expected.push_back({"OfxParamPropHint", 0, PropType::String, def.hint});
        // The order of these tests decides the kind: a boolean first, then a double if there are
        // no options, otherwise a choice. Each branch adds its writes in the order the plug-in
        // must make them.
        if (def.isBool) {
            EXPECT_EQ(p->type, kOfxParamTypeBoolean);
            expected.push_back({"OfxParamPropDefault", 0, PropType::Int, std::to_string(int(def.defaultValue))});
            expected.push_back({"OfxParamPropAnimates", 0, PropType::Int, "0"});
        } else if (def.options.empty()) {
            EXPECT_EQ(p->type, kOfxParamTypeDouble);
            expected.push_back({"OfxParamPropDefault", 0, PropType::Double, number(def.defaultValue)});
            expected.push_back({"OfxParamPropMin", 0, PropType::Double, number(def.minimum)});
            expected.push_back({"OfxParamPropMax", 0, PropType::Double, number(def.maximum)});
            // The display range is the same as the hard range.
            expected.push_back({"OfxParamPropDisplayMin", 0, PropType::Double, number(def.minimum)});
            expected.push_back({"OfxParamPropDisplayMax", 0, PropType::Double, number(def.maximum)});
            // Reads the stored doubles back as well, so the limits are checked as numbers and not
            // only through their text.
            EXPECT_EQ(p->props.real("OfxParamPropDefault"), def.defaultValue);
            EXPECT_EQ(p->props.real("OfxParamPropMin"), def.minimum);
            EXPECT_EQ(p->props.real("OfxParamPropMax"), def.maximum);
        } else {
            EXPECT_EQ(p->type, kOfxParamTypeChoice);
            // The catalog keeps each default as a double, but a choice's default is written as an
            // int.
            expected.push_back({"OfxParamPropDefault", 0, PropType::Int, std::to_string(int(def.defaultValue))});
            expected.push_back({"OfxParamPropAnimates", 0, PropType::Int, "0"});
            // Each option is a separate write whose index is its position in the catalog's list.
            for (std::size_t i = 0; i < def.options.size(); ++i)
                expected.push_back({"OfxParamPropChoiceOption", int(i), PropType::String, def.options[i]});
            EXPECT_EQ(p->props.strings("OfxParamPropChoiceOption"), def.options);
        }
        expectWrites(p->props.writes(), expected, def.name);
        // Without a value of its own, the host reads the declared default.
        EXPECT_EQ(p->valueAt(0.0), def.isBool || !def.options.empty() ? double(int(def.defaultValue)) : def.defaultValue);
    }
}

// Sorts the catalog's parameters by the parent they were given and compares the groups with
// literal lists. A parameter added to or taken from the catalog fails here, even though the tests
// built from the catalog still pass.
TEST_F(Parameters, GroupingOfTheNightSky) {
    std::vector<std::string> processing, selection, effect;
    for (const orvanta::ParamDef& def : orvanta::spec(orvanta::Vespira).params) {
        // An unknown parent lands in effect, so the next check is needed to report it by name.
        const std::string parent = d->params.find(def.name)->props.string("OfxParamPropParent");
        (parent == "processing" ? processing : parent == "selection" ? selection : effect).push_back(def.name);
        EXPECT_TRUE(parent == "processing" || parent == "selection" || parent == "effect") << parent;
    }
    EXPECT_EQ(processing, (std::vector<std::string>{"algorithm", "encoding", "view", "render_backend"}));
    EXPECT_EQ(selection, (std::vector<std::string>{"mask_mode", "mask_x", "mask_y", "mask_width", "mask_height",
                                                   "mask_feather", "mask_rotation", "mask_invert", "mask_channel",
                                                   "mask_geometry"}));
    ASSERT_FALSE(effect.empty());
    EXPECT_EQ(effect.front(), "mix");
    // Starts at 1 because the first entry, "mix", is the one without the prefix.
    for (std::size_t i = 1; i < effect.size(); ++i) EXPECT_EQ(effect[i].rfind("vespira_", 0), 0u) << effect[i];
    EXPECT_EQ(effect.size(), 34u);  // mix and the 33 night-sky parameters
}

TEST_F(Parameters, KindsOfSomeNamedParameters) {
    // A boolean with default 1 reads as the int 1; the output choice has its two options.
    ofxhost::Param* lens = d->params.find("vespira_lens_coupled");
    ASSERT_NE(lens, nullptr);
    EXPECT_EQ(lens->type, kOfxParamTypeBoolean);
    EXPECT_EQ(lens->props.ints("OfxParamPropDefault"), std::vector<int>{1});
    ofxhost::Param* output = d->params.find("vespira_output");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->type, kOfxParamTypeChoice);
    EXPECT_EQ(output->props.strings("OfxParamPropChoiceOption"),
              (std::vector<std::string>{"Composite", "Sky layer (RGBA)"}));
    ofxhost::Param* seed = d->params.find("vespira_seed");
    ASSERT_NE(seed, nullptr);
    EXPECT_EQ(seed->type, kOfxParamTypeDouble);
    EXPECT_EQ(seed->props.doubles("OfxParamPropDisplayMax"), std::vector<double>{1000000.0});
    // Doubles say nothing about animation.
    for (const Write& w : seed->props.writes()) EXPECT_NE(w.name, "OfxParamPropAnimates");
}

// As Refusal, but for describe in context and without the last write; the test looks for the page
// instead.
struct ContextRefusal {
    const char* property;
    OfxStatus answer;
    OfxStatus reply;
    bool line;
};

class ContextRefusals : public Loaded, public ::testing::WithParamInterface<ContextRefusal> {};

TEST_P(ContextRefusals, RepliesAndReportsByTheRule) {
    const ContextRefusal r = GetParam();
    ASSERT_EQ(plugin.describe(), kOfxStatOK);
    // Set up after describe has succeeded, so the refusal meets only the writes of describe in
    // context.
    host.failWrite(r.property, r.answer);
    ::testing::internal::CaptureStderr();
    const OfxStatus reply = plugin.describeInContext(std::string(kOfxImageEffectContextGeneral));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply, r.reply);
    EXPECT_EQ(err, r.line ? "OFX property " + std::string(r.property) + " returned " + std::to_string(r.answer) + "\n"
                          : std::string());
    if (r.reply == kOfxStatOK) {
        // Nothing was cut short: the page came last.
        EXPECT_NE(plugin.contextDescriptor(kOfxImageEffectContextGeneral)->params.find("controls"), nullptr);
    }
}

// Here only OfxParamPropAnimates is forgiven, for answers 3 and 5 and without a line; its answer 1
// still ends the action. Other properties return the host's code, and again 3 and 5 print the line
// while 6 and 8 do not.
INSTANTIATE_TEST_SUITE_P(
    Context, ContextRefusals,
    ::testing::Values(ContextRefusal{"OfxParamPropAnimates", 5, 0, false},
                      ContextRefusal{"OfxParamPropAnimates", 3, 0, false},
                      ContextRefusal{"OfxParamPropAnimates", 1, 1, false},
                      ContextRefusal{"OfxParamPropDisplayMin", 5, 5, true},
                      ContextRefusal{"OfxParamPropDefault", 3, 3, true},
                      ContextRefusal{"OfxParamPropHint", 6, 6, false},
                      ContextRefusal{"OfxParamPropGroupOpen", 5, 5, true},
                      ContextRefusal{"OfxParamPropPageChild", 3, 3, true},
                      ContextRefusal{"OfxImageClipPropFieldExtraction", 5, 5, true},
                      ContextRefusal{"OfxImageClipPropOptional", 8, 8, false}));

TEST_F(Loaded, ContextAnswersHostFailuresOfDefinitions) {
    ASSERT_EQ(plugin.describe(), kOfxStatOK);
    // Mask is defined only in the general context, so this refusal has to be tried there; the two
    // below use the filter context.
    EXPECT_EQ(plugin.describeInContext(std::string(kOfxImageEffectContextGeneral),
                                       [](Effect& e) { e.failClipDefine["Mask"] = kOfxStatErrExists; }),
              kOfxStatErrExists);
    EXPECT_EQ(plugin.describeInContext(std::string(kOfxImageEffectContextFilter),
                                       [](Effect& e) { e.failParamSet = kOfxStatErrBadHandle; }),
              kOfxStatErrBadHandle);
    host.failParamDefine("vespira_seed", kOfxStatErrMemory);
    EXPECT_EQ(plugin.describeInContext(std::string(kOfxImageEffectContextFilter)), kOfxStatErrMemory);
    // Defined up to the refused one, nothing after it.
    Effect* d = plugin.contextDescriptor(kOfxImageEffectContextFilter);
    // These names rest on the catalog's order: vespira_density comes before vespira_seed and
    // vespira_size after it. Reordering the catalog means choosing new neighbours.
    EXPECT_NE(d->params.find("vespira_density"), nullptr);
    EXPECT_EQ(d->params.find("vespira_size"), nullptr);
}

}  // namespace
