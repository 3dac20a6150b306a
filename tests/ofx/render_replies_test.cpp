// Host calls that answer a reply code or a code OFX does not define where
// the render needs data: the call failed, so the render answers
// kOfxStatFailed and leaves the output alone. And a lens-depth frame the
// deep stars would overwhelm, refused through the host.

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render_fixture.hpp"

namespace {

using ofxhost::Instance;
using ofxhost::PropertySet;
using ofxrender::Render;

constexpr OfxRectI kFrame{0, 0, 16, 8};

// Codes that are not errors, and codes that OFX does not define.
constexpr OfxStatus kNotErrors[] = {kOfxStatReplyYes, kOfxStatReplyNo, kOfxStatReplyDefault, -7, 15, 1000};

struct Injected {
    const char* what;
    // Makes the host answer `code` to one call of the render (host-wide
    // injections last for the test, each code replacing the one before).
    std::function<void(ofxhost::Host&, Instance&, PropertySet& args, OfxStatus code)> inject;
};

class Replies : public Render, public ::testing::WithParamInterface<Injected> {};

TEST_P(Replies, FailTheRenderAndTouchNothing) {
    const Injected& c = GetParam();
    for (const OfxStatus code : kNotErrors) {
        SCOPED_TRACE(code);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        PropertySet args = fx->renderArgs(0.0, kFrame);
        c.inject(host, *fx, args, code);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        EXPECT_EQ(fx->render(args), kOfxStatFailed);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        expectBalanced(*fx);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        Injected{"source fetch",
                 [](ofxhost::Host&, Instance& fx, PropertySet&, OfxStatus code) { fx.clip("Source").failImage = code; }},
        Injected{"output fetch",
                 [](ofxhost::Host&, Instance& fx, PropertySet&, OfxStatus code) { fx.clip("Output").failImage = code; }},
        Injected{"source region",
                 [](ofxhost::Host&, Instance& fx, PropertySet&, OfxStatus code) { fx.clip("Source").failRod = code; }},
        Injected{"parameter value",
                 [](ofxhost::Host&, Instance& fx, PropertySet&, OfxStatus code) { fx.param("vespira_seed").failValue = code; }},
        Injected{"source row bytes",
                 [](ofxhost::Host& host, Instance&, PropertySet&, OfxStatus code) {
                     host.failRead(kOfxImagePropRowBytes, code);
                 }},
        Injected{"source bounds",
                 [](ofxhost::Host& host, Instance&, PropertySet&, OfxStatus code) {
                     host.failRead(kOfxImagePropBounds, code);
                 }},
        Injected{"render window",
                 [](ofxhost::Host&, Instance&, PropertySet& args, OfxStatus code) {
                     args.failRead(kOfxImageEffectPropRenderWindow, code);
                 }},
        Injected{"render scale", [](ofxhost::Host&, Instance&, PropertySet& args, OfxStatus code) {
                     args.failRead(kOfxImageEffectPropRenderScale, code);
                 }}),
    [](const ::testing::TestParamInfo<Injected>& info) {
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// An error code of the host still reaches the host unchanged.
TEST_F(Render, HostErrorCodesPassThrough) {
    for (const OfxStatus code : {kOfxStatErrFatal, kOfxStatErrBadIndex, kOfxStatErrFormat}) {
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setOutput(fx->outputLikeSource());
        fx->clip("Source").failImage = code;
        EXPECT_EQ(fx->render(0.0, kFrame), code);
        expectBalanced(*fx);
    }
}

TEST_F(Render, OverwhelmingLensDepthIsRefusedWithTheWorkBudgetsMessage) {
    const OfxRectI frame{0, 0, 128, 1};
    auto fx = make(ofxrender::frame(frame, 4));
    fx->setParam("algorithm", 2.0);
    fx->setParam("vespira_lens_depth", 1.0);
    fx->setParam("vespira_fov", 5.0);
    fx->setParam("vespira_density", 2.0);
    fx->setParam("vespira_size", 0.5);
    fx->setParam("vespira_seeing", 0.0);
    auto output = fx->outputLikeSource();
    fx->setOutput(output);
    const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
    EXPECT_EQ(fx->render(0.0, frame), kOfxStatFailed);
    EXPECT_EQ(ofxrender::bytesOf(*output), before);
    const std::vector<ofxhost::Message> messages = host.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, "OfxMessageLog");
    EXPECT_EQ(messages[0].id, "orvanta-error");
    EXPECT_EQ(messages[0].text, "Vespira optical footprint exceeds the bounded CPU work budget");
    expectBalanced(*fx);
}

}  // namespace
