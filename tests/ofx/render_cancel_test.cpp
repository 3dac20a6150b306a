// Cancellation of the render action through the real bundle: the host's
// abort answering true from its Nth call, for every N a small render asks
// it, always ends in a successful reply that left the output untouched and
// gave every image back; an abort that comes too late changes nothing.

#include <memory>
#include <string>
#include <vector>

#include "render_fixture.hpp"

namespace {

using ofxhost::Image;
using ofxhost::Instance;
using ofxrender::Render;

constexpr OfxRectI kFrame{0, 0, 24, 12};
constexpr OfxRectI kWindow{2, 1, 22, 11};

struct Scenario {
    const char* what;
    double backend;
    double mix;
    double output;  // vespira_output
    bool withMask;
};

class CancelSweep : public Render, public ::testing::WithParamInterface<Scenario> {
protected:
    std::unique_ptr<Instance> prepared() {
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setParam("render_backend", GetParam().backend);
        fx->setParam("mix", GetParam().mix);
        fx->setParam("vespira_output", GetParam().output);
        fx->setParam("encoding", 1.0);
        if (GetParam().withMask) {
            fx->clip("Mask").setImage(ofxrender::frame(kFrame, 1));
            fx->clip("Mask").rod = {0, 0, 24, 12};
            fx->clip("Mask").connect(true);
        }
        return fx;
    }
};

TEST_P(CancelSweep, EveryAbortPointEndsCleanly) {
    // The calls of a render that nobody aborts.
    auto clean = prepared();
    auto reference = clean->outputLikeSource();
    clean->setOutput(reference);
    ASSERT_EQ(clean->render(4.0, kWindow), kOfxStatOK);
    const long long calls = clean->abortCalls();
    ASSERT_GT(calls, 2);

    for (long long n = 1; n <= calls + 1; ++n) {
        SCOPED_TRACE(n);
        auto fx = prepared();
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        fx->abortFrom(n);
        ASSERT_EQ(fx->render(4.0, kWindow), kOfxStatOK);
        if (fx->abortCalls() >= n) {
            // The host said abort at least once: nothing may have been written.
            EXPECT_EQ(ofxrender::bytesOf(*output), before);
        } else {
            EXPECT_EQ(ofxrender::bytesOf(*output), ofxrender::bytesOf(*reference));
        }
        EXPECT_TRUE(host.messages().empty());
        expectBalanced(*fx);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CancelSweep,
    ::testing::Values(Scenario{"parallel", 0, 1, 0, false}, Scenario{"reference", 1, 1, 0, false},
                      Scenario{"parallel_with_mask", 0, 0.5, 0, true}, Scenario{"reference_with_mask", 1, 0.5, 0, true},
                      Scenario{"parallel_sky_layer", 0, 1, 1, false}, Scenario{"reference_sky_layer", 1, 1, 1, true},
                      Scenario{"parallel_bypass", 0, 0, 0, true}, Scenario{"reference_bypass", 1, 0, 0, false}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.what); });

TEST_F(Render, TheBypassAsksTheHostOncePerRowAndEvery1024Columns) {
    // Columns counted in image coordinates: a window from -1030 to 1030
    // crosses -1024, 0 and 1024.
    constexpr OfxRectI kWide{-1030, 0, 1030, 2};
    auto source = ofxrender::frame(kWide, 4);
    auto fx = make(source);
    fx->setParam("mix", 0.0);
    fx->setParam("render_backend", 1.0);
    auto output = fx->outputLikeSource();
    fx->setOutput(output);
    ASSERT_EQ(fx->render(0.0, kWide), kOfxStatOK);
    // The first and last abort points, then per row one plus three columns.
    EXPECT_EQ(fx->abortCalls(), 2 + 2 * (1 + 3));
    EXPECT_TRUE(ofxrender::windowIs(*output, kWide, ofxrender::storedWindow(*source, kWide)));
}

TEST_F(Render, AnAbortAtTheLastPointWritesNothing) {
    // A zero-strength sky runs no parallel step of its own, so the number of
    // abort questions does not depend on how long the workers take.
    for (double backend : {0.0, 1.0}) {
        SCOPED_TRACE(backend);
        auto prepared = [&] {
            auto fx = make(ofxrender::frame(kFrame, 4));
            fx->setParam("render_backend", backend);
            fx->setParam("vespira_strength", 0.0);
            fx->setParam("mask_mode", 1.0);
            fx->setParam("mix", 0.5);
            return fx;
        };
        auto clean = prepared();
        ASSERT_EQ(clean->render(0.0, kFrame), kOfxStatOK);
        const long long calls = clean->abortCalls();

        auto fx = prepared();
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        // Only the very last question is answered with abort.
        fx->setAbort([calls](long long call) { return call == calls ? 1 : 0; });
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        ASSERT_EQ(fx->abortCalls(), calls);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        expectBalanced(*fx);
    }
}

}  // namespace
