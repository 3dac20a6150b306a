// The optional Mask and Protection inputs of the render action through the
// real bundle: leased only when connected, converted as stored values, laid
// into the selection, and refused beyond their pixel budget, at another
// render scale or when they do not cover their region.

#include <cctype>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render_fixture.hpp"

namespace {

using ofxhost::Image;
using ofxhost::Instance;
using ofxrender::Oracle;
using ofxrender::Render;
using ofxrender::windowIs;

// At 32 by 16 pixels the fault table below can miss coverage by a single column, with a region 33
// wide, and the half-size case can use 16 by 8. The pixel (3, 4) that receives a NaN must stay
// inside these bounds if they change.
constexpr OfxRectI kFrame{0, 0, 32, 16};

// The region of definition is passed apart from the image, so a test can make the two disagree.
// The clip is left connected; a test that wants it disconnected has to undo that afterwards.
void attach(Instance& fx, const char* clip, std::shared_ptr<Image> image, OfxRectD rod) {
    ofxhost::Clip& c = fx.clip(clip);
    c.setImage(std::move(image));
    c.rod = rod;
    c.connect(true);
}

OfxRectD rodOf(OfxRectI r) { return {double(r.x1), double(r.y1), double(r.x2), double(r.y2)}; }

// One row of the table. Both inputs share inputBounds, which also becomes their region of
// definition, while the premultiplication applies to the Mask alone. With a component count of 0
// the input is neither attached nor given to the oracle.
struct InputCase {
    const char* what;
    int maskComponents;        // 0: no Mask
    const char* maskPremultiplication;
    int protectionComponents;  // 0: no Protection
    OfxRectI inputBounds;      // of both inputs
    double channel;            // mask_channel
    double view;
};

class Inputs : public Render, public ::testing::WithParamInterface<InputCase> {};

// The oracle reads its settings back from the same instance, so the parameters set here steer both
// the plugin's render and the expected pixels. The comparison is bit for bit, with no tolerance
// for rounding.
TEST_P(Inputs, ShapeTheSelectionLikeTheEngineSays) {
    const InputCase& c = GetParam();
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        fx->setParam("view", c.view);
        fx->setParam("mask_channel", c.channel);
        // The oracle applies this encoding to the source and to the pixels it writes, but decodes
        // both inputs raw. That difference is how the rule that input values are used as stored
        // enters the comparison.
        fx->setParam("encoding", 2.0);
        Oracle oracle;
        std::shared_ptr<Image> mask, protection;
        if (c.maskComponents > 0) {
            mask = ofxrender::frame(c.inputBounds, c.maskComponents, c.maskPremultiplication);
            attach(*fx, "Mask", mask, rodOf(c.inputBounds));
            // The oracle only borrows the image. The shared pointer is declared outside this block
            // so that it outlives the call to expected() further down.
            oracle.mask = mask.get();
        }
        if (c.protectionComponents > 0) {
            protection = ofxrender::frame(c.inputBounds, c.protectionComponents);
            // Protect only part of the frame, fully.
            protection->fill([](int x, int y) {
                // Colour steps from 1 to 0.5 to 0 at x = 6 and x = 12, while alpha is also zero in
                // the first three rows. Pixel (8, 2) is thus 0.5 in colour with alpha 0, and (8,
                // 3) is 0.5 in all four, so using the wrong channel shows up.
                const float v = x < 6 ? 1.0f : (x < 12 ? 0.5f : 0.0f);
                return std::array<float, 4>{v, v, v, y < 3 ? 0.0f : v};
            });
            attach(*fx, "Protection", protection, rodOf(c.inputBounds));
            oracle.protection = protection.get();
        }
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        // A time other than 0 lets the fetch checks below tell the render time from a default.
        ASSERT_EQ(fx->render(2.0, kFrame), kOfxStatOK);
        EXPECT_TRUE(windowIs(*output, kFrame, oracle.expected(*fx, *source, *output, 2.0, kFrame)));
        if (mask) {
            // Comparing the whole list demands exactly one fetch, at the render time; a second
            // fetch at the same time would fail too.
            EXPECT_EQ(fx->clip("Mask").fetchedTimes(), std::vector<OfxTime>{2.0});
        }
        if (protection) {
            EXPECT_EQ(fx->clip("Protection").fetchedTimes(), std::vector<OfxTime>{2.0});
        }
        expectBalanced(*fx);
    }
}

// For one-component masks the oracle copies the value to all four channels and ignores the
// declared premultiplication, so an opaque alpha mask does not become 1 everywhere. A
// premultiplied RGBA mask is divided by its alpha first: stored 0.3 at alpha 0.5 counts as 0.6.
INSTANTIATE_TEST_SUITE_P(
    Table, Inputs,
    ::testing::Values(
        InputCase{"alpha mask in the mask view", 1, kOfxImageUnPreMultiplied, 0, kFrame, 0, 1},
        InputCase{"alpha mask in the result", 1, kOfxImageUnPreMultiplied, 0, kFrame, 0, 0},
        InputCase{"opaque alpha mask keeps its values", 1, kOfxImageOpaque, 0, kFrame, 0, 1},
        InputCase{"alpha mask of any premultiplication", 1, "not checked for alpha", 0, kFrame, 0, 1},
        InputCase{"premultiplied RGBA mask by luminance", 4, kOfxImagePreMultiplied, 0, kFrame, 1, 1},
        InputCase{"RGB mask by red", 3, kOfxImageOpaque, 0, kFrame, 2, 1},
        InputCase{"protection alone", 0, "", 1, kFrame, 0, 1},
        InputCase{"mask and protection in the difference view", 1, kOfxImageUnPreMultiplied, 4, kFrame, 0, 2},
        InputCase{"half-size inputs are sampled", 1, kOfxImageUnPreMultiplied, 1, OfxRectI{0, 0, 16, 8}, 0, 1}),
    [](const ::testing::TestParamInfo<InputCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
        // two descriptions must still differ once other characters are replaced: "half-size
        // inputs" becomes half_size_inputs.
        std::string name;
        // The cast matters because isalnum is undefined for negative char values.
        for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(Render, AnInputThatIsNotConnectedIsNeverFetched) {
    auto source = ofxrender::frame(kFrame, 4);
    auto fx = make(source);
    attach(*fx, "Mask", ofxrender::frame(kFrame, 1), rodOf(kFrame));
    // The image and region stay in place, so the connected flag is what has to keep the plugin
    // from fetching.
    fx->clip("Mask").connect(false);
    fx->clip("Protection").setImage(ofxrender::frame(kFrame, 1));  // connected stays 0
    auto output = fx->outputLikeSource();
    fx->setOutput(output);
    ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
    EXPECT_EQ(fx->clip("Mask").fetches.load(), 0);
    EXPECT_EQ(fx->clip("Protection").fetches.load(), 0);
    // A default Oracle has neither input, so the output must equal a render without any selection
    // inputs.
    EXPECT_TRUE(windowIs(*output, kFrame, Oracle{}.expected(*fx, *source, *output, 0.0, kFrame)));
    // A host that cannot say whether a clip is connected: not connected.
    fx->clip("Mask").props.remove(kOfxImageClipPropConnected);
    ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
    // The counter runs on from the first render, so 0 here covers both.
    EXPECT_EQ(fx->clip("Mask").fetches.load(), 0);
}

struct InputFault {
    const char* what;
    const char* clip;
    std::function<void(Instance&, Image&)> prepare;  // the input image is kFrame-sized Alpha
    OfxStatus reply;
};

class InputFaults : public Render, public ::testing::WithParamInterface<InputFault> {};

// Each fault starts from a valid one-component input and spoils one thing. The render must return
// the row's status, leave every output byte alone and still give back the images it fetched.
TEST_P(InputFaults, FailTheRenderWithTheirStatusAndTouchNothing) {
    const InputFault& f = GetParam();
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setParam("render_backend", backend);
        auto input = ofxrender::frame(kFrame, 1);
        attach(*fx, f.clip, input, rodOf(kFrame));
        // This has to follow attach, which would otherwise overwrite a region set by the fault.
        f.prepare(*fx, *input);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        // Taken before the render and including row padding, so a stray write outside the window
        // is caught as well.
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        EXPECT_EQ(fx->render(0.0, kFrame), f.reply);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        expectBalanced(*fx);
    }
}

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The budget is 2^24 = 16777216 pixels, inclusive. 4097 x 4096 = 16781312 exceeds it by one
// column, and 16777216 x 2 is twice the limit although only two rows high. When the host's own
// fetch or region call fails, its status is expected back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, InputFaults,
    ::testing::Values(
        InputFault{"mask region above 2^24 pixels", "Mask",
                   [](Instance& fx, Image&) { fx.clip("Mask").rod = {0, 0, 4097, 4096}; }, kOfxStatErrMemory},
        InputFault{"protection region above 2^24 pixels", "Protection",
                   [](Instance& fx, Image&) { fx.clip("Protection").rod = {0, 0, 16777216, 2}; }, kOfxStatErrMemory},
        // Exactly 2^24 pixels pass the budget; the small image then does not cover them.
        InputFault{"mask region of 2^24 pixels not covered", "Mask",
                   [](Instance& fx, Image&) { fx.clip("Mask").rod = {0, 0, 4096, 4096}; }, kOfxStatErrUnsupported},
        InputFault{"mask image short of its region", "Mask",
                   [](Instance& fx, Image&) { fx.clip("Mask").rod = {0, 0, 33, 16}; }, kOfxStatErrUnsupported},
        InputFault{"mask at another render scale", "Mask",
                   [](Instance&, Image& image) { image.setRenderScale(1.0, 0.5); }, kOfxStatErrUnsupported},
        InputFault{"protection region not finite", "Protection",
                   [](Instance& fx, Image&) {
                       // An infinite width would also exceed the budget, so expecting a value
                       // error instead of a memory error fixes which of the two checks decides.
                       fx.clip("Protection").rod = {0, 0, std::numeric_limits<double>::infinity(), 16};
                   },
                   kOfxStatErrValue},
        InputFault{"empty mask region", "Mask", [](Instance& fx, Image&) { fx.clip("Mask").rod = {0, 0, 0, 16}; },
                   kOfxStatErrValue},
        InputFault{"NaN in the mask", "Mask", [](Instance&, Image& image) { image.set(3, 4, {0, 0, 0, kNaNf}); },
                   kOfxStatErrValue},
        InputFault{"mask of no known components", "Mask",
                   [](Instance&, Image& image) { image.props.setString(kOfxImageEffectPropComponents, {"OfxImageComponentYUVA"}); },
                   kOfxStatErrValue},
        InputFault{"mask fetch fails", "Mask", [](Instance& fx, Image&) { fx.clip("Mask").failImage = kOfxStatErrUnknown; },
                   kOfxStatErrUnknown},
        InputFault{"mask region fails", "Mask", [](Instance& fx, Image&) { fx.clip("Mask").failRod = kOfxStatErrBadIndex; },
                   kOfxStatErrBadIndex},
        InputFault{"protection of half depth", "Protection",
                   [](Instance&, Image& image) { image.props.setString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthHalf}); },
                   kOfxStatErrUnsupported}),
    [](const ::testing::TestParamInfo<InputFault>& info) {
        // Names need to be unique only within this suite. Both instantiations can be called Table
        // because their fixture classes differ.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(Render, AProtectionBudgetRefusalComesAfterTheMaskIsConverted) {
    // The Mask is leased and converted first; the Protection's refusal then
    // ends the render and both images go back.
    auto fx = make(ofxrender::frame(kFrame, 4));
    attach(*fx, "Mask", ofxrender::frame(kFrame, 1), rodOf(kFrame));
    // 4097 x 4097 = 16785409 pixels is over the budget, and the 32 by 16 image does not cover the
    // region either. The expected memory error therefore also fixes that the budget is judged
    // before coverage.
    attach(*fx, "Protection", ofxrender::frame(kFrame, 1), {0, 0, 4097, 4097});
    fx->setOutput(fx->outputLikeSource());
    EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatErrMemory);
    EXPECT_EQ(fx->clip("Mask").fetches.load(), 1);
    // The Protection image is fetched even though its region is refused, so the error path has two
    // images to release.
    EXPECT_EQ(fx->clip("Protection").fetches.load(), 1);
    expectBalanced(*fx);
}

}  // namespace
