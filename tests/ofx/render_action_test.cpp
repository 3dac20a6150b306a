// The render action through the real bundle: its argument checks, the
// agreement of the Source and Output images, the render window, the raw
// bypass, the frame rate handed to the engine and what a render never asks
// the host for.

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "render_fixture.hpp"

namespace {

using ofxhost::Image;
using ofxhost::Instance;
using ofxhost::PropertySet;
using ofxrender::Oracle;
using ofxrender::Render;
using ofxrender::windowIs;

// Renders small generated frames through the bundle and compares the output with an oracle given
// the same instance, images, time and window. Bad arguments must be refused before either image is
// fetched; faults that need the images, such as disagreement or a window outside the source, are
// found later, so those tests check that the leases balance instead. Refusals are also held to
// unchanged output bytes. Most tests repeat for both backend values, and setup order counts: a
// property set on the source before the output is modelled on it applies to both, one set
// afterwards makes them differ.
constexpr OfxRectI kFrame{0, 0, 16, 8};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// A render that must fail before any image is fetched.
void expectRefusedUnfetched(Instance& fx, PropertySet& args, OfxStatus reply) {
    // Reads the instance's output, so callers must attach one first. The instance must also be
    // new, because the fetch counters below are expected to be zero in total and not just
    // unchanged.
    const std::vector<unsigned char> before = ofxrender::bytesOf(*fx.output());
    EXPECT_EQ(fx.render(args), reply);
    EXPECT_EQ(ofxrender::bytesOf(*fx.output()), before);
    EXPECT_EQ(fx.clip("Source").fetches.load(), 0);
    EXPECT_EQ(fx.clip("Output").fetches.load(), 0);
}

// ---- time, parameters and render scale -------------------------------------------

TEST_F(Render, TimesUpToAMagnitudeOf1e9AreAccepted) {
    // Includes both exact limits, so the check has to be inclusive, and the fetched time must
    // equal the given one exactly.
    for (double t : {1e9, -1e9, 0.0, 12.5}) {
        auto fx = make(ofxrender::frame(kFrame, 4));
        EXPECT_EQ(fx->render(t, kFrame), kOfxStatOK) << t;
        EXPECT_EQ(fx->clip("Source").fetchedTimes(), std::vector<OfxTime>{t});
    }
}

TEST_F(Render, BadTimesAreRefusedWithValueErrorBeforeAnyFetch) {
    // The second value is only 100 past the limit of 1e9 in magnitude, and NaN and the infinities
    // have to be caught by the same check.
    for (double t : {1.5e9, -1.0000001e9, kNaN, kInf, -kInf}) {
        SCOPED_TRACE(t);
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setOutput(fx->outputLikeSource());
        PropertySet args = fx->renderArgs(t, kFrame);
        expectRefusedUnfetched(*fx, args, kOfxStatErrValue);
    }
}

TEST_F(Render, MissingArgumentsAnswerTheHostsReadStatus) {
    // The reply is the host's own read status, not a common value error: an absent property gives
    // unknown, and one value where two are read gives a bad index.
    struct Case {
        const char* what;
        std::function<void(PropertySet&)> change;
        OfxStatus reply;
    };
    const std::vector<Case> cases = {
        {"no time", [](PropertySet& a) { a.remove(kOfxPropTime); }, kOfxStatErrUnknown},
        {"no render scale", [](PropertySet& a) { a.remove(kOfxImageEffectPropRenderScale); }, kOfxStatErrUnknown},
        {"one render scale value", [](PropertySet& a) { a.setDouble(kOfxImageEffectPropRenderScale, {1.0}); },
         kOfxStatErrBadIndex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setOutput(fx->outputLikeSource());
        PropertySet args = fx->renderArgs(0.0, kFrame);
        c.change(args);
        expectRefusedUnfetched(*fx, args, c.reply);
    }
}

TEST_F(Render, AParameterOutOfItsRangeIsRefusedBeforeAnyFetch) {
    auto fx = make(ofxrender::frame(kFrame, 4));
    fx->setOutput(fx->outputLikeSource());
    // Shows that parameters are checked before images are leased: a value out of range costs no
    // fetch at all.
    fx->setParam("vespira_strength", 4.5);
    PropertySet args = fx->renderArgs(0.0, kFrame);
    expectRefusedUnfetched(*fx, args, kOfxStatErrValue);
}

TEST_F(Render, BadRenderScalesAreRefusedWithValueError) {
    // Faults sit in x or in y alone, so both axes need the check. 16.0000001 is just past the
    // limit that the next test accepts.
    for (OfxPointD scale : {OfxPointD{16.5, 1.0}, OfxPointD{1.0, 16.0000001}, OfxPointD{0.0, 1.0},
                            OfxPointD{1.0, -0.5}, OfxPointD{kNaN, 1.0}, OfxPointD{1.0, kInf}}) {
        SCOPED_TRACE(std::to_string(scale.x) + " " + std::to_string(scale.y));
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setOutput(fx->outputLikeSource());
        PropertySet args = fx->renderArgs(0.0, kFrame, scale);
        expectRefusedUnfetched(*fx, args, kOfxStatErrValue);
    }
}

TEST_F(Render, RenderScalesUpTo16AndUnequalScalesAreAccepted) {
    for (OfxPointD scale : {OfxPointD{16.0, 16.0}, OfxPointD{0.5, 0.25}, OfxPointD{0.0625, 1.0}}) {
        SCOPED_TRACE(std::to_string(scale.x) + " " + std::to_string(scale.y));
        auto source = ofxrender::frame(kFrame, 4);
        // The image must declare the scale the action asks for, or the render is unsupported;
        // setting it before the output is modelled gives both images the same scale.
        source->setRenderScale(scale.x, scale.y);
        auto fx = make(source);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        ASSERT_EQ(fx->render(0.0, kFrame, scale), kOfxStatOK);
        EXPECT_TRUE(windowIs(*output, kFrame, Oracle{}.expected(*fx, *source, *output, 0.0, kFrame, scale)));
        expectBalanced(*fx);
    }
}

TEST_F(Render, ImagesAtAnotherRenderScaleThanTheActionAreUnsupported) {
    // One image at a time is put at another scale. The value 0.5 is itself acceptable, so the
    // refusal comes from comparing it with the action's scale of 1.
    for (const char* which : {"Source", "Output"}) {
        SCOPED_TRACE(which);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        (std::string(which) == "Source" ? source : output)->setRenderScale(0.5, 1.0);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatErrUnsupported);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        expectBalanced(*fx);
    }
}

TEST_F(Render, AnAbortBeforeTheRenderStartsFetchesNothing) {
    auto fx = make(ofxrender::frame(kFrame, 4));
    fx->setOutput(fx->outputLikeSource());
    // Makes the host report an abort from the first poll onwards.
    fx->abortFrom(1);
    PropertySet args = fx->renderArgs(0.0, kFrame);
    // An abort is not an error: the reply is OK although nothing was fetched or written.
    expectRefusedUnfetched(*fx, args, kOfxStatOK);
    // A single poll means the first answer was obeyed without asking again.
    EXPECT_EQ(fx->abortCalls(), 1);
}

// ---- agreement of the two images ------------------------------------------------------

struct Pairing {
    // A combination of source and output layouts with the reply it must get. The layouts are given
    // separately because most of the interest lies in pairs that differ.
    const char* what;
    int sourceComponents;
    const char* sourcePremultiplication;
    int outputComponents;
    const char* outputPremultiplication;
    // Decides which rules apply: at 0 the two images have to match, at 1 the output alone has to
    // be able to hold a layer with alpha.
    double output;  // vespira_output
    OfxStatus reply;
};

class Pairings : public Render, public ::testing::WithParamInterface<Pairing> {};

TEST_P(Pairings, DecideWhetherTheRenderRuns) {
    const Pairing& p = GetParam();
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, p.sourceComponents, p.sourcePremultiplication);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        fx->setParam("vespira_output", p.output);
        // Built from the table and not modelled on the source, since the output's components and
        // premultiplication may differ from the source's.
        auto output = Image::make(kFrame, p.outputComponents);
        output->setPremultiplication(p.outputPremultiplication);
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        ASSERT_EQ(fx->render(0.0, kFrame), p.reply);
        if (p.reply == kOfxStatOK) {
            EXPECT_TRUE(windowIs(*output, kFrame, Oracle{}.expected(*fx, *source, *output, 0.0, kFrame)));
        } else {
            // A refused pair must be noticed before the first write, so the bytes stay as they
            // were.
            EXPECT_EQ(ofxrender::bytesOf(*output), before);
        }
        expectBalanced(*fx);
    }
}

// At output 0 the component counts must be equal and premultiplied does not mix with
// unpremultiplied, while an opaque source goes with an unpremultiplied output. At output 1 the
// source's layout does not matter: RGB to RGBA is refused at 0 and runs at 1. The output must then
// be RGBA and not declared opaque.
INSTANTIATE_TEST_SUITE_P(
    Table, Pairings,
    ::testing::Values(
        Pairing{"RGBA to RGBA", 4, kOfxImageUnPreMultiplied, 4, kOfxImageUnPreMultiplied, 0, kOfxStatOK},
        Pairing{"premultiplied to premultiplied", 4, kOfxImagePreMultiplied, 4, kOfxImagePreMultiplied, 0, kOfxStatOK},
        Pairing{"RGB to RGB", 3, kOfxImageOpaque, 3, kOfxImageOpaque, 0, kOfxStatOK},
        Pairing{"opaque RGBA to unpremultiplied RGBA", 4, kOfxImageOpaque, 4, kOfxImageUnPreMultiplied, 0, kOfxStatOK},
        Pairing{"RGBA to RGB", 4, kOfxImageUnPreMultiplied, 3, kOfxImageOpaque, 0, kOfxStatErrUnsupported},
        Pairing{"RGB to RGBA", 3, kOfxImageOpaque, 4, kOfxImageUnPreMultiplied, 0, kOfxStatErrUnsupported},
        Pairing{"premultiplied to unpremultiplied", 4, kOfxImagePreMultiplied, 4, kOfxImageUnPreMultiplied, 0,
                kOfxStatErrUnsupported},
        Pairing{"unpremultiplied to premultiplied", 4, kOfxImageUnPreMultiplied, 4, kOfxImagePreMultiplied, 0,
                kOfxStatErrUnsupported},
        Pairing{"sky layer from RGB", 3, kOfxImageOpaque, 4, kOfxImageUnPreMultiplied, 1, kOfxStatOK},
        Pairing{"sky layer from premultiplied RGBA", 4, kOfxImagePreMultiplied, 4, kOfxImageUnPreMultiplied, 1,
                kOfxStatOK},
        Pairing{"sky layer premultiplied", 3, kOfxImageOpaque, 4, kOfxImagePreMultiplied, 1, kOfxStatOK},
        Pairing{"sky layer into RGB", 3, kOfxImageOpaque, 3, kOfxImageOpaque, 1, kOfxStatErrUnsupported},
        Pairing{"sky layer into opaque RGBA", 4, kOfxImageUnPreMultiplied, 4, kOfxImageOpaque, 1,
                kOfxStatErrUnsupported}),
    [](const ::testing::TestParamInfo<Pairing>& info) {
        // Spaces become underscores because test names may hold only letters, digits and
        // underscores; the texts must remain distinct afterwards.
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(Render, DifferentPixelAspectsAreUnsupported) {
    auto source = ofxrender::frame(kFrame, 4);
    auto fx = make(source);
    auto output = fx->outputLikeSource();
    // Set after modelling, so only the output changes. An aspect of 2 is valid by itself, which is
    // why the reply is unsupported and not a value error.
    output->setPixelAspect(2.0);
    fx->setOutput(output);
    const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
    EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatErrUnsupported);
    EXPECT_EQ(ofxrender::bytesOf(*output), before);
    expectBalanced(*fx);
}

// ---- the render window ---------------------------------------------------------------

TEST_F(Render, AWindowSmallerThanTheFrameWritesOnlyItself) {
    // The upper edges are exclusive: 8 by 5 pixels, 40 of the frame's 128, with a margin on all
    // four sides where a stray write would show.
    constexpr OfxRectI kWindow{3, 2, 11, 7};
    for (int backend : {0, 1}) {
        for (int components : {3, 4}) {
            SCOPED_TRACE(std::to_string(backend) + " " + std::to_string(components));
            auto source = ofxrender::frame(kFrame, components);
            auto fx = make(source);
            fx->setParam("render_backend", backend);
            auto output = fx->outputLikeSource();
            fx->setOutput(output);
            const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
            ASSERT_EQ(fx->render(0.0, kWindow), kOfxStatOK);
            EXPECT_TRUE(windowIs(*output, kWindow, Oracle{}.expected(*fx, *source, *output, 0.0, kWindow)));
            // Every pixel outside the window keeps the bytes it had.
            for (int y = kFrame.y1; y < kFrame.y2; ++y) {
                for (int x = kFrame.x1; x < kFrame.x2; ++x) {
                    if (x >= kWindow.x1 && x < kWindow.x2 && y >= kWindow.y1 && y < kWindow.y2) continue;
                    // Subtracting the two pointers counts floats, so the factor 4 turns the
                    // distance into bytes for the saved copy. Pixel (2, 0) of an RGBA image is 8
                    // floats, or 32 bytes, from the start. This relies on at(0, 0) being the first
                    // byte of the buffer, which holds for top-down rows.
                    EXPECT_EQ(std::memcmp(output->at(x, y), before.data() + (output->at(x, y) - output->at(0, 0)) * 4,
                                          static_cast<std::size_t>(components) * 4),
                              0)
                        << x << "," << y;
                }
            }
            expectBalanced(*fx);
        }
    }
}

TEST_F(Render, TheWindowIsCutToTheOutputBounds) {
    // Starts at (4, 2) and not at the origin, so pixel addresses must be worked out relative to
    // the bounds; using raw coordinates would land outside the 8 by 4 pixels.
    constexpr OfxRectI kOutputBounds{4, 2, 12, 6};
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        auto output = Image::make(kOutputBounds, 4);
        fx->setOutput(output);
        // Reaches far beyond the output on all sides, yet the oracle is given just the output's
        // bounds, because the cut has to happen before the window is judged or written.
        ASSERT_EQ(fx->render(0.0, {-100, -100, 100, 100}), kOfxStatOK);
        EXPECT_TRUE(windowIs(*output, kOutputBounds, Oracle{}.expected(*fx, *source, *output, 0.0, kOutputBounds)));
        expectBalanced(*fx);
    }
}

TEST_F(Render, AWindowOutsideTheOutputWritesNothingAndSucceeds) {
    // The first lies to the right of the output, the second ends at y = 0, which is exclusive and
    // so touches no row, and the third has no width. An empty window is a success, in contrast to
    // an inverted one, which is a value error.
    for (OfxRectI window : {OfxRectI{20, 0, 30, 8}, OfxRectI{0, -5, 16, 0}, OfxRectI{5, 5, 5, 8}}) {
        auto fx = make(ofxrender::frame(kFrame, 4));
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        EXPECT_EQ(fx->render(0.0, window), kOfxStatOK);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        // The source was fetched once, so the emptiness is found after the lease and the images
        // still have to be given back.
        EXPECT_EQ(fx->clip("Source").fetches.load(), 1);
        expectBalanced(*fx);
    }
}

TEST_F(Render, WindowFaults) {
    struct Case {
        const char* what;
        OfxRectI outputBounds;
        // Lets the clip claim a larger region than its image has pixels for, which separates a
        // window outside the region from an image too small for it.
        std::optional<OfxRectD> rod;  // of the source, when not its bounds
        OfxRectI window;
        OfxStatus reply;
    };
    const std::vector<Case> cases = {
        {"inverted in x", kFrame, std::nullopt, {8, 0, 4, 8}, kOfxStatErrValue},
        {"inverted in y", kFrame, std::nullopt, {0, 8, 16, 0}, kOfxStatErrValue},
        {"beyond the source region", {0, 0, 32, 8}, std::nullopt, {0, 0, 32, 8}, kOfxStatErrUnsupported},
        {"beyond the source image", {0, 0, 20, 8}, OfxRectD{0, 0, 20, 8}, {0, 0, 20, 8}, kOfxStatErrUnsupported},
        // The window is inside the image, but the whole frame is decoded.
        {"source image short of its region", kFrame, OfxRectD{0, 0, 20, 8}, kFrame, kOfxStatErrUnsupported},
    };
    for (const Case& c : cases) {
        for (int backend : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(backend));
            auto source = ofxrender::frame(kFrame, 4);
            auto fx = make();
            // Done after make() without a source, so that the region from the table can be passed
            // along with the image.
            fx->setSource(source, c.rod);
            fx->setParam("render_backend", backend);
            auto output = Image::make(c.outputBounds, 4);
            fx->setOutput(output);
            const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
            EXPECT_EQ(fx->render(0.0, c.window), c.reply);
            EXPECT_EQ(ofxrender::bytesOf(*output), before);
            expectBalanced(*fx);
        }
    }
    // A window the host cannot give.
    auto fx = make(ofxrender::frame(kFrame, 4));
    fx->setOutput(fx->outputLikeSource());
    PropertySet args = fx->renderArgs(0.0, kFrame);
    // Three values where four are read: the host's bad index must be the reply, with any images
    // already leased given back.
    args.setInt(kOfxImageEffectPropRenderWindow, {0, 0, 16});
    EXPECT_EQ(fx->render(args), kOfxStatErrBadIndex);
    expectBalanced(*fx);
}

// ---- the raw bypass --------------------------------------------------------------------

// Stored values no decode would accept or reproduce.
void fillAwkward(Image& image) {
    image.fill([](int x, int y) {
        // Holds values that break under arithmetic or an equality test: NaN differs from itself,
        // -0.0 equals 0.0, and 1e-40 is subnormal and is lost when small values are flushed to
        // zero. Only a copy of the bits preserves them all.
        const float special[] = {kNaNf, kInff, -kInff, -0.0f, 7.5f, -3.25f, 1e30f, 1e-40f};
        // Rotates the values over the frame. At (3, 2), i is 9 % 8 = 1, so the pixel is +inf,
        // -inf, 3/7 and 1e30.
        const int i = (x + 3 * y) % 8;
        return std::array<float, 4>{special[i], special[(i + 1) % 8], static_cast<float>(x) / 7.0f, special[(i + 5) % 8]};
    });
}

TEST_F(Render, TheRawBypassCopiesTheStoredBitsWithoutTheEngine) {
    constexpr OfxRectI kWindow{1, 1, 15, 7};
    for (int components : {3, 4}) {
        for (const char* premultiplication : {kOfxImageUnPreMultiplied, kOfxImagePreMultiplied, kOfxImageOpaque}) {
            for (int backend : {0, 1}) {
                SCOPED_TRACE(std::to_string(components) + " " + premultiplication + " " + std::to_string(backend));
                auto source = Image::make(kFrame, components);
                source->setPremultiplication(premultiplication);
                fillAwkward(*source);
                auto fx = make(source);
                fx->setParam("render_backend", backend);
                // A mix of exactly zero, with the view and output left at their defaults, is what
                // selects the bypass.
                fx->setParam("mix", 0.0);
                // Parameters the bypass does not read may be anything in range.
                fx->setParam("encoding", 4.0);
                fx->setParam("mask_mode", 1.0);
                // A mask is connected and its mode switched on, so a render that took the normal
                // route would have reason to fetch it; the zero count further down then means
                // something.
                fx->clip("Mask").setImage(Image::make(kFrame, 1));
                fx->clip("Mask").rod = {0, 0, 16, 8};
                fx->clip("Mask").connect(true);
                auto output = fx->outputLikeSource();
                fx->setOutput(output);
                ASSERT_EQ(fx->render(0.0, kWindow), kOfxStatOK);
                // The expectation is the source's own stored window, so no oracle is involved, and
                // premultiplied or opaque pixels must arrive as unchanged as the others.
                EXPECT_TRUE(windowIs(*output, kWindow, ofxrender::storedWindow(*source, kWindow)));
                // Nothing else was leased.
                EXPECT_EQ(fx->clip("Mask").fetches.load(), 0);
                expectBalanced(*fx);
            }
        }
    }
}

TEST_F(Render, TheBypassNeedsResultViewAndCompositeOutput) {
    // The same parameters with another view or output run the engine, whose
    // decode refuses the NaN the bypass would have copied.
    for (auto change : std::vector<std::function<void(Instance&)>>{
             [](Instance& fx) { fx.setParam("view", 2.0); },
             [](Instance& fx) { fx.setParam("view", 1.0); },
             [](Instance& fx) { fx.setParam("vespira_output", 1.0); },
             [](Instance& fx) { fx.setParam("mix", 1e-9); }}) {
        auto source = ofxrender::frame(kFrame, 4);
        // One NaN in the frame is enough to tell the routes apart, since a decode refuses it and a
        // copy does not.
        source->set(3, 3, {kNaNf, 0.0f, 0.0f, 1.0f});
        auto fx = make(source);
        fx->setParam("mix", 0.0);
        // Applied after mix is set to 0, so that the last entry can override it.
        change(*fx);
        fx->setOutput(fx->outputLikeSource());
        EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatErrValue);
        expectBalanced(*fx);
    }
}

TEST_F(Render, EffectDifferenceAtZeroMixRendersGreyThroughTheEngine) {
    for (int encoding = 0; encoding < 7; ++encoding) {
        SCOPED_TRACE(encoding);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        fx->setParam("mix", 0.0);
        fx->setParam("view", 2.0);
        fx->setParam("encoding", encoding);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        // With no effect mixed in, the difference is zero everywhere and the view shows it as
        // linear 0.18 grey. The expected pixel is that grey put into the encoding under test, the
        // same for the whole frame whatever the source holds.
        const kelvra::V3 grey = kelvra::fromLinear({0.18f, 0.18f, 0.18f}, encoding);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) {
                const float* p = output->at(x, y);
                ASSERT_TRUE(ofxrender::sameBits(p[0], grey.r) && ofxrender::sameBits(p[1], grey.g) &&
                            ofxrender::sameBits(p[2], grey.b))
                    << x << "," << y;
                // Alpha is not replaced by the grey; it has to match the source bit for bit.
                EXPECT_TRUE(ofxrender::sameBits(p[3], source->at(x, y)[3]));
            }
        }
    }
}

// ---- what the engine is given ---------------------------------------------------------

TEST_F(Render, TheFrameRateIsTheSourceClipsWhenItMeansSomething) {
    // Twinkle makes the sky depend on the time in seconds.
    struct Case {
        const char* what;
        std::function<void(ofxhost::Clip&)> set;
        // The rate the oracle is given: the clip's own when it is finite and above zero, otherwise
        // 24.
        double engineRate;
    };
    const std::vector<Case> cases = {
        {"23.976", [](ofxhost::Clip& c) { c.props.setDouble(kOfxImageEffectPropFrameRate, {23.976}); }, 23.976},
        {"50", [](ofxhost::Clip& c) { c.props.setDouble(kOfxImageEffectPropFrameRate, {50.0}); }, 50.0},
        {"absent", [](ofxhost::Clip& c) { c.props.remove(kOfxImageEffectPropFrameRate); }, 24.0},
        {"zero", [](ofxhost::Clip& c) { c.props.setDouble(kOfxImageEffectPropFrameRate, {0.0}); }, 24.0},
        {"negative", [](ofxhost::Clip& c) { c.props.setDouble(kOfxImageEffectPropFrameRate, {-25.0}); }, 24.0},
        {"NaN", [](ofxhost::Clip& c) { c.props.setDouble(kOfxImageEffectPropFrameRate, {kNaN}); }, 24.0},
        {"infinite", [](ofxhost::Clip& c) { c.props.setDouble(kOfxImageEffectPropFrameRate, {kInf}); }, 24.0},
    };
    // Larger than the other frames, to leave room for enough sky that a changed rate shows up in
    // the pixels.
    constexpr OfxRectI kSky{0, 0, 48, 32};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = ofxrender::frame(kSky, 4);
        auto fx = make(source);
        fx->setParam("vespira_twinkle", 1.0);
        fx->setParam("vespira_twinkle_speed", 5.0);
        fx->setParam("vespira_density", 2.0);
        c.set(fx->clip("Source"));
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        // Frame 37 lies at about 1.5432 seconds at 23.976 and 1.5417 at 24. The gap is small, so
        // the high twinkle speed helps to make it visible.
        ASSERT_EQ(fx->render(37.0, kSky), kOfxStatOK);
        Oracle oracle;
        oracle.frameRate = c.engineRate;
        EXPECT_TRUE(windowIs(*output, kSky, oracle.expected(*fx, *source, *output, 37.0, kSky)));
        // Entries that fall back to 24 have no second result to differ from, so they are left out
        // of the counter-check.
        if (c.engineRate != 24.0) {
            // The rate matters for this sky: at 24 it would differ.
            Oracle at24;
            // Keeps the test from passing for nothing: if the sky ignored the rate, the comparison
            // above would succeed with any value.
            EXPECT_FALSE(windowIs(*output, kSky, at24.expected(*fx, *source, *output, 37.0, kSky)));
        }
    }
}

TEST_F(Render, ThePublishedProductFetchesOneFrameAndNeverAsksForTemporalAccess) {
    // A host without temporal clip access would fail a render that asked.
    host.properties().remove(kOfxImageEffectPropTemporalClipAccess);
    auto fx = make(ofxrender::frame(kFrame, 4));
    ASSERT_EQ(fx->render(5.0, kFrame), kOfxStatOK);
    // The list holds a single time, so a request for a neighbouring frame would show up here as an
    // extra entry.
    EXPECT_EQ(fx->clip("Source").fetchedTimes(), std::vector<OfxTime>{5.0});
    expectBalanced(*fx);
}

TEST_F(Render, AFilterContextInstanceRendersWithoutTheOptionalClips) {
    auto source = ofxrender::frame(kFrame, 4);
    // The filter context works with Source and Output alone, so a render that insisted on an
    // optional clip such as Mask would fail here.
    auto fx = make(source, kOfxImageEffectContextFilter);
    auto output = fx->outputLikeSource();
    fx->setOutput(output);
    ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
    EXPECT_TRUE(windowIs(*output, kFrame, Oracle{}.expected(*fx, *source, *output, 0.0, kFrame)));
    expectBalanced(*fx);
}

}  // namespace
