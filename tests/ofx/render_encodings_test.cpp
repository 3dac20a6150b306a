// Decoding and encoding in the render action of the real bundle: all seven
// encodings for RGB, RGBA and premultiplied RGBA on both processing paths,
// bit for bit against the engine run in this process; the pass-through of
// pixels the engine left unchanged; the sky layer's encoding.

#include <cmath>
#include <cstring>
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

constexpr OfxRectI kFrame{0, 0, 40, 24};

struct Layout {
    const char* what;
    int components;
    const char* premultiplication;
};

constexpr Layout kLayouts[] = {
    {"RGB", 3, kOfxImageOpaque},
    {"RGBA", 4, kOfxImageUnPreMultiplied},
    {"premultiplied RGBA", 4, kOfxImagePreMultiplied},
};

class Encodings : public Render, public ::testing::WithParamInterface<int> {};

TEST_P(Encodings, BothPathsWriteWhatTheEngineGivesForEveryLayout) {
    const int encoding = GetParam();
    for (const Layout& layout : kLayouts) {
        // An ellipse with a soft edge: pixels outside it pass through,
        // inside and on the edge they are mixed and encoded.
        std::vector<std::vector<unsigned char>> outputs;
        for (int backend : {0, 1}) {
            SCOPED_TRACE(std::string(layout.what) + ", backend " + std::to_string(backend));
            auto source = ofxrender::frame(kFrame, layout.components, layout.premultiplication);
            auto fx = make(source);
            fx->setParam("encoding", encoding);
            fx->setParam("render_backend", backend);
            fx->setParam("mask_mode", 1.0);
            fx->setParam("mix", 0.75);
            auto output = fx->outputLikeSource();
            fx->setOutput(output);
            ASSERT_EQ(fx->render(3.0, kFrame), kOfxStatOK);
            EXPECT_TRUE(windowIs(*output, kFrame, Oracle{}.expected(*fx, *source, *output, 3.0, kFrame)));
            outputs.push_back(ofxrender::bytesOf(*output));
            expectBalanced(*fx);
        }
        EXPECT_EQ(outputs[0], outputs[1]) << layout.what;
    }
}

TEST_P(Encodings, UnchangedPixelsGoBackAsStoredThoughARoundTripWouldChangeThem) {
    const int encoding = GetParam();
    // Values chosen so that decode-then-encode is not the identity in most
    // encodings; a zero-strength sky returns the source itself.
    for (const Layout& layout : kLayouts) {
        for (int backend : {0, 1}) {
            SCOPED_TRACE(std::string(layout.what) + ", backend " + std::to_string(backend));
            auto source = Image::make(kFrame, layout.components);
            source->setPremultiplication(layout.premultiplication);
            source->fill([](int x, int y) {
                const float v = 0.0001f + 0.0137f * static_cast<float>(x + 40 * y);
                return std::array<float, 4>{v, v * 0.5f + 0.001f, 1.7f - v, 0.3f + 0.01f * static_cast<float>(x)};
            });
            auto fx = make(source);
            fx->setParam("encoding", encoding);
            fx->setParam("render_backend", backend);
            fx->setParam("vespira_strength", 0.0);
            auto output = fx->outputLikeSource();
            fx->setOutput(output);
            ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
            EXPECT_TRUE(windowIs(*output, kFrame, ofxrender::storedWindow(*source, kFrame)));
            expectBalanced(*fx);
        }
    }
}

TEST_P(Encodings, TheSkyLayerEncodesEveryPixelEvenWhereNothingShines) {
    const int encoding = GetParam();
    // Zero strength: the layer is transparent black everywhere, so every
    // pixel is the encoding of black with alpha 0, never the source.
    for (const char* premultiplication : {kOfxImageUnPreMultiplied, kOfxImagePreMultiplied}) {
        for (int backend : {0, 1}) {
            SCOPED_TRACE(std::string(premultiplication) + ", backend " + std::to_string(backend));
            auto source = ofxrender::frame(kFrame, 3);
            auto fx = make(source);
            fx->setParam("encoding", encoding);
            fx->setParam("render_backend", backend);
            fx->setParam("vespira_output", 1.0);
            fx->setParam("vespira_strength", 0.0);
            auto output = Image::make(kFrame, 4);
            output->setPremultiplication(premultiplication);
            fx->setOutput(output);
            ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
            const kelvra::V3 black = kelvra::fromLinear({0.0f, 0.0f, 0.0f}, encoding);
            const bool premultiplied = std::string(premultiplication) == kOfxImagePreMultiplied;
            const std::array<float, 4> expected = premultiplied ? std::array<float, 4>{black.r * 0.0f, black.g * 0.0f, black.b * 0.0f, 0.0f}
                                                                : std::array<float, 4>{black.r, black.g, black.b, 0.0f};
            EXPECT_TRUE(windowIs(*output, kFrame, std::vector<ofxrender::Px>(40 * 24, expected)));
            expectBalanced(*fx);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSeven, Encodings, ::testing::Range(0, 7));

TEST_F(Render, APixelTheEngineChangesIsEncodedAndOneItLeavesIsNot) {
    // Selection mask view with an ellipse: inside, the selection is 1 and
    // the pixel becomes {1, 1, 1, alpha}; far outside, {0, 0, 0, alpha}.
    auto source = ofxrender::frame(kFrame, 4);
    auto fx = make(source);
    fx->setParam("view", 1.0);
    fx->setParam("mask_mode", 1.0);
    fx->setParam("encoding", 1.0);
    auto output = fx->outputLikeSource();
    fx->setOutput(output);
    ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
    const kelvra::V3 white = kelvra::fromLinear({1.0f, 1.0f, 1.0f}, 1);
    const float* centre = output->at(20, 12);
    EXPECT_TRUE(ofxrender::sameBits(centre[0], white.r));
    EXPECT_TRUE(ofxrender::sameBits(centre[1], white.g));
    EXPECT_TRUE(ofxrender::sameBits(centre[2], white.b));
    EXPECT_TRUE(ofxrender::sameBits(centre[3], source->at(20, 12)[3]));
    const float* corner = output->at(0, 0);
    EXPECT_EQ(corner[0], 0.0f);
    EXPECT_TRUE(ofxrender::sameBits(corner[3], source->at(0, 0)[3]));
}

TEST_F(Render, NoPassThroughBetweenImagesThatDisagreeOnOpacity) {
    // An opaque RGBA source into an unpremultiplied RGBA output: even a
    // pixel the engine leaves unchanged is re-encoded, with alpha 1.
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, 4, kOfxImageOpaque);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        fx->setParam("vespira_strength", 0.0);
        fx->setParam("encoding", 0.0);
        auto output = Image::make(kFrame, 4);
        output->setPremultiplication(kOfxImageUnPreMultiplied);
        fx->setOutput(output);
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        const std::vector<ofxrender::Px> expected = Oracle{}.expected(*fx, *source, *output, 0.0, kFrame);
        EXPECT_TRUE(windowIs(*output, kFrame, expected));
        // The stored alpha (below 1) was not passed through.
        EXPECT_EQ(output->at(5, 5)[3], 1.0f);
        EXPECT_LT(source->at(5, 5)[3], 1.0f);
    }
}

TEST_F(Render, APremultipliedOutputGetsStoredValuesAsStoredAndEncodedColourTimesAlpha) {
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, 4, kOfxImagePreMultiplied);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        fx->setParam("mask_mode", 1.0);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        EXPECT_TRUE(windowIs(*output, kFrame, Oracle{}.expected(*fx, *source, *output, 0.0, kFrame)));
        // The corner lies outside the ellipse: back exactly as stored.
        EXPECT_EQ(std::memcmp(output->at(0, 0), source->at(0, 0), 16), 0);
    }
}

TEST_F(Render, BothPathsAgreeOnALargerFrameAcrossManyChunks) {
    // Several chunks of the parallel adapters and a window off the frame's edges.
    constexpr OfxRectI kLarge{0, 0, 320, 180};
    constexpr OfxRectI kWindow{7, 3, 301, 170};
    std::vector<std::vector<unsigned char>> outputs;
    for (int backend : {0, 1}) {
        auto source = ofxrender::frame(kLarge, 4, kOfxImagePreMultiplied);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        fx->setParam("encoding", 4.0);
        fx->setParam("mask_mode", 2.0);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        ASSERT_EQ(fx->render(1.0, kWindow), kOfxStatOK);
        if (backend == 0) {
            EXPECT_TRUE(windowIs(*output, kWindow, Oracle{}.expected(*fx, *source, *output, 1.0, kWindow)));
        }
        outputs.push_back(ofxrender::bytesOf(*output));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

}  // namespace
