// Failures of a render through the real bundle: non-finite source pixels,
// the engine's refusals with their log lines, and every row of the
// exception-to-status table that a render can reach.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render_fixture.hpp"
#include "support/sanitizers.hpp"

namespace {

using ofxhost::Image;
using ofxhost::Instance;
using ofxrender::Render;

constexpr OfxRectI kFrame{0, 0, 16, 8};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---- non-finite source pixels ----------------------------------------------------------

struct BadPixel {
    // Also becomes the test's name once every character that is not a letter or digit is an
    // underscore, so two rows must not differ in punctuation alone.
    const char* what;
    int components;
    const char* premultiplication;
    int encoding;
    std::array<float, 4> value;
    // Expected from both backends. Anything but kOfxStatOK also demands that the output keep its
    // old bytes.
    OfxStatus reply;
};

class SourcePixels : public Render, public ::testing::WithParamInterface<BadPixel> {};

TEST_P(SourcePixels, AreRefusedOrAcceptedOnBothPaths) {
    const BadPixel& p = GetParam();
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, p.components, p.premultiplication);
        // Pixel (9, 5) lies inside the 16 by 8 frame and the whole frame is rendered, so the
        // render window covers it.
        source->set(9, 5, p.value);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        fx->setParam("encoding", p.encoding);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        EXPECT_EQ(fx->render(0.0, kFrame), p.reply);
        // An accepted render may write its output, so the bytes are compared only after a refusal.
        if (p.reply != kOfxStatOK) {
            EXPECT_EQ(ofxrender::bytesOf(*output), before);
        }
        // A refused pixel is no error message.
        EXPECT_TRUE(host.messages().empty());
        expectBalanced(*fx);
    }
}

// In the overflow rows every stored value is finite and only the decoded one is not: 1e35 divided
// by alpha 1e-7 is 1e42, far above the largest float of about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Table, SourcePixels,
    ::testing::Values(
        BadPixel{"NaN red", 4, kOfxImageUnPreMultiplied, 6, {kNaN, 0.5f, 0.5f, 1.0f}, kOfxStatErrValue},
        BadPixel{"infinite green", 3, kOfxImageOpaque, 2, {0.5f, kInf, 0.5f, 1.0f}, kOfxStatErrValue},
        BadPixel{"negative infinite blue", 4, kOfxImagePreMultiplied, 1, {0.1f, 0.1f, -kInf, 0.5f}, kOfxStatErrValue},
        BadPixel{"NaN alpha", 4, kOfxImageUnPreMultiplied, 0, {0.1f, 0.1f, 0.1f, kNaN}, kOfxStatErrValue},
        BadPixel{"infinite alpha", 4, kOfxImagePreMultiplied, 0, {0.1f, 0.1f, 0.1f, kInf}, kOfxStatErrValue},
        // An opaque image's stored alpha is never looked at.
        BadPixel{"NaN alpha of an opaque RGBA image", 4, kOfxImageOpaque, 0, {0.1f, 0.1f, 0.1f, kNaN}, kOfxStatOK},
        BadPixel{"infinite alpha of an opaque RGBA image", 4, kOfxImageOpaque, 3, {0.1f, 0.1f, 0.1f, kInf}, kOfxStatOK},
        // Finite stored values whose conversion overflows.
        BadPixel{"un-premultiplied colour overflows", 4, kOfxImagePreMultiplied, 6, {1e35f, 0.0f, 0.0f, 1e-7f},
                 kOfxStatErrValue},
        BadPixel{"gamma decode overflows", 3, kOfxImageOpaque, 0, {2e16f, 0.0f, 0.0f, 1.0f}, kOfxStatErrValue},
        BadPixel{"matrix overflows", 4, kOfxImageUnPreMultiplied, 5, {3.35e38f, 0.0f, 0.0f, 1.0f}, kOfxStatErrValue},
        // Capped, not overflowing.
        BadPixel{"huge log code value", 4, kOfxImageUnPreMultiplied, 4, {100.0f, 0.0f, 0.0f, 1.0f}, kOfxStatOK},
        // A premultiplied colour over zero alpha is black, whatever it was.
        BadPixel{"colour over zero alpha", 4, kOfxImagePreMultiplied, 0, {1e38f, 5.0f, -5.0f, 0.0f}, kOfxStatOK}),
    [](const ::testing::TestParamInfo<BadPixel>& info) {
        std::string name;
        // GoogleTest takes only letters, digits and underscores in these names, so "NaN red"
        // becomes "NaN_red". The cast matters because isalnum is undefined for a negative char.
        for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// ---- engine refusals and their log -------------------------------------------------

TEST_F(Render, AnEngineRuntimeErrorIsLoggedAndAnsweredFailed) {
    for (int encoding : {0, 5}) {
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setParam("render_backend", 2.0);  // "Metal GPU"
        fx->setParam("encoding", encoding);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        // The host outlives each pass of the loop, so a message from the first encoding would
        // otherwise be counted in the second.
        host.clearMessages();
        EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatFailed);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        const std::vector<ofxhost::Message> messages = host.messages();
        // Stops the test here on a wrong count, since the lines below index the first message and
        // an empty list has none.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].handle, fx->handle());
        EXPECT_EQ(messages[0].type, "OfxMessageLog");
        EXPECT_EQ(messages[0].id, "orvanta-error");
        EXPECT_EQ(messages[0].text, "This build does not include Metal acceleration");
        expectBalanced(*fx);
    }
}

TEST_F(Render, AnEngineInvalidArgumentIsLoggedAndAnsweredValueError) {
    // 101 x 1 pixels of aspect 100: a frame aspect the sky refuses.
    constexpr OfxRectI kStrip{0, 0, 101, 1};
    // With the pixel aspect counted in, the frame is 101 * 100 / 1 = 10100 times as wide as it is
    // high, and both backends must refuse it.
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kStrip, 4);
        source->setPixelAspect(100.0);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        host.clearMessages();
        // The same status as for a non-finite source pixel, but here a log line goes with it. The
        // message list is what tells the two apart.
        EXPECT_EQ(fx->render(0.0, kStrip), kOfxStatErrValue);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        const std::vector<ofxhost::Message> messages = host.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type, "OfxMessageLog");
        EXPECT_EQ(messages[0].id, "orvanta-error");
        EXPECT_EQ(messages[0].text, "Vespira frame aspect exceeds supported geometry");
        expectBalanced(*fx);
    }
}

TEST_F(Render, TheHostsAnswerToTheLogChangesNothing) {
    // The host now answers the log call itself with an error. The render must still reply with its
    // own status, and a single message shows that the log was not tried again.
    host.messageReply = kOfxStatErrUnknown;
    auto fx = make(ofxrender::frame(kFrame, 4));
    fx->setParam("render_backend", 2.0);
    EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatFailed);
    EXPECT_EQ(host.messages().size(), 1u);
}

TEST(RenderWithoutMessages, EngineErrorsAreAnsweredWithoutALog) {
    // Declared before the plugin and the instance, so it is destroyed after both of them.
    ofxhost::Host quiet;
    ofxtest::failOnHostErrors(quiet);
    // Has to come before load, so that the plugin finds no message suite from its first action on.
    quiet.offer(kOfxMessageSuite, false);
    ofxhost::Plugin plugin(quiet, ofxhost::defaultBundlePath(), ofxhost::Plugin::Fresh::yes);
    ASSERT_EQ(plugin.load(), kOfxStatOK);
    Instance fx(plugin, kOfxImageEffectContextGeneral);
    ASSERT_EQ(fx.create(), kOfxStatOK);
    fx.setParam("algorithm", 0.0);
    fx.setParam("render_backend", 2.0);
    fx.setSource(ofxrender::frame(kFrame, 4));
    EXPECT_EQ(fx.render(0.0, kFrame), kOfxStatFailed);
    EXPECT_TRUE(quiet.messages().empty());
    EXPECT_EQ(quiet.held(), 0);
}

// ---- the exception-to-status rows a render reaches ------------------------------------

TEST_F(Render, ACancelledRenderIsASuccessThatWritesNothing) {
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto fx = make(ofxrender::frame(kFrame, 4));
        fx->setParam("render_backend", backend);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        fx->abortFrom(3);  // after the first abort point, inside the decode
        EXPECT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        // Shows that the abort was really answered. It is a lower bound because the host keeps
        // saying abort from the third call on and may be asked again.
        EXPECT_GE(fx->abortCalls(), 3);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        EXPECT_TRUE(host.messages().empty());
        expectBalanced(*fx);
    }
}

TEST_F(Render, OutOfMemoryIsAnsweredWithTheMemoryStatusAndNoLog) {
#if defined(ORVANTA_TEST_ASAN) || defined(ORVANTA_TEST_TSAN)
    GTEST_SKIP() << "the sanitizers' allocators abort instead of throwing on an address-space limit";
#else
    // In a child process whose address space leaves no room for the frame's
    // working buffers, so the first of them fails to allocate. Each is above
    // 64 MB, more than any of the C library's thread arenas can hold, so the
    // allocation cannot be served from space those arenas reserved earlier.
    constexpr OfxRectI kBig{0, 0, 2100, 2048};
    // One buffer of four floats per pixel takes 2100 * 2048 * 16 = 68,812,800 bytes, just over the
    // 67,108,864 of 64 MB. A smaller frame could drop below that.
    auto fx = make(ofxrender::frame(kBig, 4));
    // The reference path. A forked child has only the thread that called fork, so workers started
    // earlier in the parent would not exist there.
    fx->setParam("render_backend", 1.0);
    // Source and output are both allocated before the fork, so the limit set in the child does not
    // hit them.
    fx->setOutput(fx->outputLikeSource());
    // Empties the stdio buffers, so the child does not inherit pending text that could be printed
    // twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // The child leaves only through _exit, so it never returns into the test runner or runs the
    // parent's exit handlers.
    if (child == 0) {
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            // The first field is the total virtual size in pages, the same quantity RLIMIT_AS
            // caps. An unreadable file leaves 0 and ends in exit code 255.
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages <= 0) _exit(255);
        // Measured from the current size, so it fits however much is already mapped. The extra 8
        // MB serves small allocations but no frame buffer.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (8u << 20);
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(254);
        const OfxStatus status = fx->render(0.0, kBig);
        // Capped at 15 to fit the low four bits of the exit code.
        const int logged = static_cast<int>(std::min<std::size_t>(host.messages().size(), 15));
        // Status and message count share the one byte a parent gets back: status 8 with no message
        // is 128, with one message 129. The setup failures 254 and 255 lie above any OFX status
        // packed this way.
        _exit(status * 16 + logged);
    }
    int wait = 0;
    ASSERT_EQ(waitpid(child, &wait, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal, as by an
    // uncaught exception, fails here.
    ASSERT_TRUE(WIFEXITED(wait));
    // One comparison checks both halves: the memory status in the upper bits and zero messages in
    // the lower four.
    EXPECT_EQ(WEXITSTATUS(wait), kOfxStatErrMemory * 16) << "status " << WEXITSTATUS(wait) / 16 << ", "
                                                         << WEXITSTATUS(wait) % 16 << " messages";
#endif
}

}  // namespace
