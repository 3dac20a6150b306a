// Image leases through the render action of the real bundle: every check of
// a borrowed Source or Output image with its status and its order, the
// fallbacks to the clip's properties, accepted layouts, and that every image
// fetched goes back exactly once while the output stays untouched.

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render_fixture.hpp"

namespace {

using ofxhost::Image;
using ofxhost::Instance;
using ofxrender::Render;

// Runs altered images through complete renders and checks the reply, the output bytes and that the
// leases balance. A table entry holds a function that spoils or varies a prepared Source and
// Output pair; the parameterised tests build a new instance per backend, apply that function and
// then render the whole frame. Refused entries must leave the output bytes as they were, while
// accepted ones are compared with what the oracle computes for the same images. Setup order
// matters: the output is modelled on the source first, and only then are properties altered.
// Separate tests cover agreement, row direction, exact limits and fetch order.
constexpr OfxRectI kFrame{0, 0, 16, 8};
// Comparisons such as less-than or greater-than are false for NaN, so a range check that only
// rejects values below or above its limits would let it through. The tables list NaN beside the
// ordinary bad numbers for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What a table entry may alter before the render. The image pointers are copies held by this
// struct, so an entry that puts a new image in source must also hand it to fx, and the test must
// then read setup.source rather than its own local pointer.
struct Images {
    std::shared_ptr<Image> source;
    std::shared_ptr<Image> output;
    // Borrowed from the unique instance of the running test, which outlives this struct; entries
    // reach the clips through it to set fallback properties or host failures.
    Instance* fx;
    ofxhost::Host* host;
};

// One refusal: a change that makes the pair unacceptable and the exact status expected. Naming the
// status, not just a failure, is what lets the entries with two faults show which check ran first.
struct LeaseCase {
    // Becomes the test's name once other characters are replaced by underscores, so two entries
    // must still differ after that replacement.
    const char* what;
    std::function<void(Images&)> prepare;
    OfxStatus reply;
};

// Makes an address that is only good for arithmetic and must not be read. For the last-row entry,
// UINTPTR_MAX - 7 * 256 - 100 puts the eighth row 100 bytes below the top, so its 256 bytes of
// pixels would wrap; a render that touched the rows before checking them would crash instead of
// replying.
void* fakeAddress(std::uintptr_t a) { return reinterpret_cast<void*>(a); }

// Builds the refusal table once, on the first call, and returns a reference to it. Its numbers
// rest on the 16 by 8 frame of four floats per pixel: a row needs 16 * 16 = 256 bytes, so 252
// forward or 255 backward is too narrow, and the sign of the row bytes does not excuse a short
// row.
const std::vector<LeaseCase>& leaseCases() {
    static const std::vector<LeaseCase> cases = {
        // Depth.
        {"source depth half", [](Images& s) { s.source->props.setString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthHalf}); }, kOfxStatErrUnsupported},
        {"output depth byte", [](Images& s) { s.output->props.setString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthByte}); }, kOfxStatErrUnsupported},
        {"source depth absent", [](Images& s) { s.source->props.remove(kOfxImageEffectPropPixelDepth); }, kOfxStatErrUnsupported},
        // Components.
        {"source alpha", [](Images& s) { s.source->props.setString(kOfxImageEffectPropComponents, {kOfxImageComponentAlpha}); }, kOfxStatErrValue},
        {"output alpha", [](Images& s) { s.output->props.setString(kOfxImageEffectPropComponents, {kOfxImageComponentAlpha}); }, kOfxStatErrValue},
        {"source none", [](Images& s) { s.source->props.setString(kOfxImageEffectPropComponents, {kOfxImageComponentNone}); }, kOfxStatErrValue},
        {"output components absent", [](Images& s) { s.output->props.remove(kOfxImageEffectPropComponents); }, kOfxStatErrValue},
        // Premultiplication.
        {"source premultiplication unknown", [](Images& s) { s.source->setPremultiplication("OfxImageAlphaSomehow"); }, kOfxStatErrUnsupported},
        {"output premultiplication empty", [](Images& s) { s.output->setPremultiplication(""); }, kOfxStatErrUnsupported},
        // Field.
        {"source lower field", [](Images& s) { s.source->setField(kOfxImageFieldLower); }, kOfxStatErrUnsupported},
        {"output upper field", [](Images& s) { s.output->setField(kOfxImageFieldUpper); }, kOfxStatErrUnsupported},
        {"source single field", [](Images& s) { s.source->setField(kOfxImageFieldSingle); }, kOfxStatErrUnsupported},
        {"empty field takes the clip's order",
         [](Images& s) {
             // Clearing the image's field alone is accepted, as the accepted table shows, so the
             // refusal here can only come from the order read from the clip.
             s.source->setField("");
             s.fx->clip("Source").props.setString(kOfxImageClipPropFieldOrder, {kOfxImageFieldLower});
         },
         kOfxStatErrUnsupported},
        // Row bytes.
        {"rows narrower than the pixels", [](Images& s) { s.source->props.setInt(kOfxImagePropRowBytes, {16 * 16 - 4}); }, kOfxStatErrValue},
        {"negative rows narrower than the pixels", [](Images& s) { s.output->props.setInt(kOfxImagePropRowBytes, {-(16 * 16 - 1)}); }, kOfxStatErrValue},
        {"zero row bytes", [](Images& s) { s.source->props.setInt(kOfxImagePropRowBytes, {0}); }, kOfxStatErrValue},
        // Data and bounds.
        {"null data", [](Images& s) { s.source->props.setPointer(kOfxImagePropData, {nullptr}); }, kOfxStatErrValue},
        {"empty bounds", [](Images& s) { s.source->props.setInt(kOfxImagePropBounds, {0, 0, 0, 8}); }, kOfxStatErrValue},
        {"inverted bounds", [](Images& s) { s.output->props.setInt(kOfxImagePropBounds, {0, 8, 16, 0}); }, kOfxStatErrValue},
        {"side above 2^24",
         [](Images& s) {
             // 16777217 is 2^24 + 1, one pixel past the widest accepted image, which a later test
             // renders. With a height of 1 the area is over the limit too.
             s.output->props.setInt(kOfxImagePropBounds, {0, 0, 16777217, 1});
             // Exactly the bytes such a row needs at three floats per pixel, 201326604, which
             // still fits an int. The row check therefore has nothing to object to and the size
             // has to be what refuses the image.
             s.output->props.setInt(kOfxImagePropRowBytes, {16777217 * 12});
             s.output->props.setString(kOfxImageEffectPropComponents, {kOfxImageComponentRGB});
         },
         kOfxStatErrValue},
        {"area above 2^24",
         [](Images& s) {
             // Each side is far below 2^24, but 4097 * 4097 = 16785409 is above 16777216. Only a
             // check on the product catches this one.
             s.output->props.setInt(kOfxImagePropBounds, {0, 0, 4097, 4097});
             // Matches the declared width, so narrow rows cannot be the reason for the refusal.
             s.output->props.setInt(kOfxImagePropRowBytes, {4097 * 16});
         },
         kOfxStatErrValue},
        {"bounds beyond the int range",
         [](Images& s) { s.output->props.setInt(kOfxImagePropBounds, {-2147483647 - 1, 0, 2147483647, 1}); },
         kOfxStatErrValue},
        {"rows past the top of the address space",
         [](Images& s) { s.source->props.setPointer(kOfxImagePropData, {fakeAddress(UINTPTR_MAX - 1000)}); },
         kOfxStatErrValue},
        {"last row ends past the top of the address space",
         [](Images& s) {
             // The row starts below the top but its pixels would wrap.
             s.source->props.setPointer(kOfxImagePropData, {fakeAddress(UINTPTR_MAX - 7 * 256 - 100)});
         },
         kOfxStatErrValue},
        {"bottom-up rows below address zero",
         [](Images& s) {
             // With rows going down by 256 bytes, row 0 starts at address 256, row 1 at 0 and row
             // 2 would start below zero, so an image of eight rows cannot fit.
             s.source->props.setPointer(kOfxImagePropData, {fakeAddress(0x100)});
             s.source->props.setInt(kOfxImagePropRowBytes, {-256});
         },
         kOfxStatErrValue},
        // Pixel aspect.
        {"pixel aspect 0", [](Images& s) { s.source->setPixelAspect(0.0); }, kOfxStatErrValue},
        {"pixel aspect -1", [](Images& s) { s.output->setPixelAspect(-1.0); }, kOfxStatErrValue},
        {"pixel aspect 100.5", [](Images& s) { s.source->setPixelAspect(100.5); }, kOfxStatErrValue},
        {"pixel aspect NaN", [](Images& s) { s.source->setPixelAspect(kNaN); }, kOfxStatErrValue},
        {"pixel aspect infinite", [](Images& s) { s.output->setPixelAspect(kInf); }, kOfxStatErrValue},
        {"image without pixel aspect takes the clip's",
         [](Images& s) {
             // Without this removal the image's own value would be used and the clip's zero would
             // go unnoticed; the refusal proves the fallback is both read and checked.
             s.source->props.remove(kOfxImagePropPixelAspectRatio);
             s.fx->clip("Source").props.setDouble(kOfxImagePropPixelAspectRatio, {0.0});
         },
         kOfxStatErrValue},
        // Render scale of the image itself.
        {"render scale 0", [](Images& s) { s.source->setRenderScale(0.0, 1.0); }, kOfxStatErrValue},
        {"render scale negative", [](Images& s) { s.output->setRenderScale(1.0, -1.0); }, kOfxStatErrValue},
        {"render scale NaN", [](Images& s) { s.source->setRenderScale(kNaN, 1.0); }, kOfxStatErrValue},
        {"render scale infinite", [](Images& s) { s.source->setRenderScale(1.0, kInf); }, kOfxStatErrValue},
        {"render scale of one value", [](Images& s) { s.source->props.setDouble(kOfxImageEffectPropRenderScale, {1.0}); }, kOfxStatErrBadIndex},
        // Host failures come back with the host's own code.
        {"clipGetImage fails", [](Images& s) { s.fx->clip("Output").failImage = kOfxStatErrMemory; }, kOfxStatErrMemory},
        {"clipGetImage gives nothing", [](Images& s) { s.fx->clip("Source").nullImage = true; }, kOfxStatErrBadHandle},
        {"no source frame", [](Images& s) { s.fx->clip("Source").images = nullptr; }, kOfxStatFailed},
        {"data read fails", [](Images& s) { s.source->props.remove(kOfxImagePropData); }, kOfxStatErrUnknown},
        {"bounds read fails", [](Images& s) { s.output->props.setInt(kOfxImagePropBounds, {0, 0, 16}); }, kOfxStatErrBadIndex},
        {"row bytes read fails", [](Images& s) { s.output->props.remove(kOfxImagePropRowBytes); }, kOfxStatErrUnknown},
        {"render scale read fails", [](Images& s) { s.output->props.remove(kOfxImageEffectPropRenderScale); }, kOfxStatErrUnknown},
        {"clip property set fails", [](Images& s) { s.fx->clip("Output").failProps = kOfxStatErrBadIndex; }, kOfxStatErrBadIndex},
        // The first failing step decides.
        {"depth before components",
         [](Images& s) {
             // Either fault alone is refused, depth as unsupported and alpha components as a value
             // error. The reply therefore names the check that ran first, and the other ordering
             // entries work the same way.
             s.source->props.setString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthShort});
             s.source->props.setString(kOfxImageEffectPropComponents, {kOfxImageComponentAlpha});
         },
         kOfxStatErrUnsupported},
        {"components before premultiplication",
         [](Images& s) {
             // The components fault answers with a value error and the unknown premultiplication
             // with unsupported, so swapping the two checks would change the reply.
             s.source->props.setString(kOfxImageEffectPropComponents, {kOfxImageComponentNone});
             s.source->setPremultiplication("nonsense");
         },
         kOfxStatErrValue},
        {"premultiplication before pixel aspect",
         [](Images& s) {
             // Here the earlier check is the one that answers unsupported; a zero pixel aspect
             // seen first would give a value error.
             s.source->setPremultiplication("nonsense");
             s.source->setPixelAspect(0.0);
         },
         kOfxStatErrUnsupported},
        {"render scale before field",
         [](Images& s) {
             // A value error shows the scale was judged before the field, whose own reply is
             // unsupported.
             s.source->setRenderScale(0.0, 0.0);
             s.source->setField(kOfxImageFieldLower);
         },
         kOfxStatErrValue},
        {"source lease before output lease",
         [](Images& s) {
             // The field comes after the render scale among the source's checks, yet it still wins
             // over the output's bad pixel aspect. The output's fault must not be looked at while
             // the source has one.
             s.source->setField(kOfxImageFieldLower);
             s.output->setPixelAspect(0.0);
         },
         kOfxStatErrUnsupported},
    };
    return cases;
}

// Joins the Render fixture, which supplies the host and make(), with a table value read through
// GetParam().
class LeaseChecks : public Render, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseChecks, RefuseWithTheirStatusAndGiveEveryImageBack) {
    // The same entry runs once per backend value with new images and a new instance, so nothing
    // altered in the first pass carries into the second. The trace tells which pass failed.
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        Images setup{source, output, fx.get(), &host};
        // Applied last in the setup: the output was modelled on the intact source and both images
        // are already attached, so the fault stays where the entry put it.
        GetParam().prepare(setup);
        // Taken after prepare, so that nothing the entry did to the image can be mistaken for a
        // write by the render.
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        EXPECT_EQ(fx->render(0.0, kFrame), GetParam().reply);
        EXPECT_EQ(ofxrender::bytesOf(*output), before);
        expectBalanced(*fx);
        // No Mask was asked for: a refusal ends the render before the inputs.
        EXPECT_EQ(fx->clip("Mask").fetches.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LeaseChecks, ::testing::ValuesIn(leaseCases()),
                         [](const ::testing::TestParamInfo<LeaseCase>& info) {
                             // Googletest accepts only letters, digits and underscores in these
                             // names, so "pixel aspect -1" becomes pixel_aspect__1 and "side above
                             // 2^24" becomes side_above_2_24.
                             std::string name;
                             for (const char* c = info.param.what; *c != '\0'; ++c) {
                                 // The cast is needed because isalnum is undefined for a negative
                                 // char other than EOF.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

// ---- accepted images -------------------------------------------------------------

struct Accepted {
    // Carries no status, since the test demands kOfxStatOK from each entry; the pixels are then
    // checked against the oracle.
    const char* what;
    std::function<void(Images&)> prepare;
};

class AcceptedImages : public Render, public ::testing::WithParamInterface<Accepted> {};

// Accepting an image is not enough: the output must also hold the values the oracle expects, so a
// layout that is let through but read wrongly still fails.
TEST_P(AcceptedImages, RenderLikeThePlainImage) {
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto source = ofxrender::frame(kFrame, 4);
        auto fx = make(source);
        fx->setParam("render_backend", backend);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        Images setup{source, output, fx.get(), &host};
        GetParam().prepare(setup);
        // Stops the test on a refusal, as comparing pixels would then only add noise.
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        // Uses setup.source because the padded-rows entry replaces the image; the local source
        // would then no longer be the one that was rendered.
        EXPECT_TRUE(ofxrender::windowIs(*output, kFrame,
                                        ofxrender::Oracle{}.expected(*fx, *setup.source, *output, 0.0, kFrame)));
        expectBalanced(*fx);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedImages,
    ::testing::Values(
        Accepted{"field both", [](Images& s) { s.source->setField(kOfxImageFieldBoth); s.output->setField(kOfxImageFieldBoth); }},
        Accepted{"empty field over a clip without field order",
                 [](Images& s) {
                     // With the image's field empty and the clip's order removed, no field is
                     // declared anywhere, and that must count as acceptable rather than as an
                     // unknown field.
                     s.source->setField("");
                     s.fx->clip("Source").props.remove(kOfxImageClipPropFieldOrder);
                 }},
        Accepted{"empty field over a clip of both fields",
                 [](Images& s) {
                     // Tries the same fallback on the output, where the clip's answer of both
                     // fields must be accepted just as if the image had said so.
                     s.output->setField("");
                     s.fx->clip("Output").props.setString(kOfxImageClipPropFieldOrder, {kOfxImageFieldBoth});
                 }},
        Accepted{"image without premultiplication over the clip's",
                 [](Images& s) {
                     s.source->props.remove(kOfxImageEffectPropPreMultiplication);
                     s.fx->clip("Source").props.setString(kOfxImageEffectPropPreMultiplication, {kOfxImageUnPreMultiplied});
                 }},
        Accepted{"neither image nor clip declares premultiplication",
                 [](Images& s) {
                     // Removes the declaration from both images and both clips. Silence in all
                     // four places must render, unlike an unknown text on an image, which the
                     // refusal table expects to be unsupported.
                     s.source->props.remove(kOfxImageEffectPropPreMultiplication);
                     s.fx->clip("Source").props.remove(kOfxImageEffectPropPreMultiplication);
                     s.output->props.remove(kOfxImageEffectPropPreMultiplication);
                     s.fx->clip("Output").props.remove(kOfxImageEffectPropPreMultiplication);
                 }},
        Accepted{"pixel aspect from the clip",
                 [](Images& s) {
                     // The source gets 1.0 from its clip, while the output has no value on image
                     // or clip. The render can only run if the undeclared aspect is taken to agree
                     // with 1.0, since images with different aspects are refused.
                     s.source->props.remove(kOfxImagePropPixelAspectRatio);
                     s.fx->clip("Source").props.setDouble(kOfxImagePropPixelAspectRatio, {1.0});
                     s.output->props.remove(kOfxImagePropPixelAspectRatio);
                     s.fx->clip("Output").props.remove(kOfxImagePropPixelAspectRatio);
                 }},
        Accepted{"padded rows",
                 [](Images& s) {
                     // Rows of 296 bytes: 256 of pixels and 40 of padding. Code that steps by the
                     // width instead of the row bytes would read the second row 40 bytes too
                     // early.
                     s.source = ofxrender::frame(kFrame, 4, "", 16 * 16 + 40);
                     s.fx->setSource(s.source);
                 }}),
    [](const ::testing::TestParamInfo<Accepted>& info) {
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(Render, PremultiplicationFallsBackToTheClipForAgreement) {
    // The source image says nothing; its clip says premultiplied; the output
    // is premultiplied: they agree. With an unpremultiplied clip they do not.
    for (const char* clipValue : {kOfxImagePreMultiplied, kOfxImageUnPreMultiplied}) {
        SCOPED_TRACE(clipValue);
        auto source = ofxrender::frame(kFrame, 4, kOfxImagePreMultiplied);
        auto fx = make(source);
        // Must come before the source's declaration is removed, so that the output keeps its own
        // premultiplied declaration.
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        source->props.remove(kOfxImageEffectPropPreMultiplication);
        fx->clip("Source").props.setString(kOfxImageEffectPropPreMultiplication, {clipValue});
        const std::vector<unsigned char> before = ofxrender::bytesOf(*output);
        const bool agree = std::string(clipValue) == kOfxImagePreMultiplied;
        EXPECT_EQ(fx->render(0.0, kFrame), agree ? kOfxStatOK : kOfxStatErrUnsupported);
        // Only the refused pass can promise untouched bytes; the agreeing pass writes its result.
        if (!agree) {
            EXPECT_EQ(ofxrender::bytesOf(*output), before);
        }
        expectBalanced(*fx);
    }
}

TEST_F(Render, BottomUpRowsGiveTheSameOutputAsTopDownRows) {
    for (int backend : {0, 1}) {
        SCOPED_TRACE(backend);
        auto topDown = ofxrender::frame(kFrame, 4);
        auto fx = make(topDown);
        fx->setParam("render_backend", backend);
        fx->setParam("mask_mode", 1.0);  // an ellipse: some pixels pass through, some are encoded
        auto expectedOut = fx->outputLikeSource();
        fx->setOutput(expectedOut);
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);

        // The same pixels stored bottom-up, with padding, into a bottom-up output.
        auto bottomUp = ofxrender::frame(kFrame, 4, "", -(16 * 16 + 8));
        // Guards the test itself: if the helper did not lay the rows out downwards in memory, the
        // comparison below would set two top-down renders side by side and prove nothing.
        ASSERT_LT(bottomUp->at(0, 1), bottomUp->at(0, 0));
        fx->setSource(bottomUp);
        // Rows of -256 bytes against -264 in the source, so using one image's row step for the
        // other would shift the pixels.
        auto out = Image::make(kFrame, 4, -(16 * 16));
        fx->setOutput(out);
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        // The reference is the first render's stored output, not the oracle, so this checks that
        // memory layout alone does not change the result.
        EXPECT_TRUE(ofxrender::windowIs(*out, kFrame, ofxrender::storedWindow(*expectedOut, kFrame)));
        expectBalanced(*fx);
    }
}

TEST_F(Render, AnRgbImageDeclaredPremultipliedIsNotPremultiplied) {
    auto source = ofxrender::frame(kFrame, 3, kOfxImagePreMultiplied);
    auto fx = make(source);
    auto output = fx->outputLikeSource();  // RGB, declared premultiplied too
    fx->setOutput(output);
    ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
    // Decoded without division and encoded without multiplication: as if unpremultiplied.
    auto plain = ofxrender::frame(kFrame, 3, kOfxImageUnPreMultiplied);
    // Serves only to describe an unpremultiplied RGB output to the oracle; no render writes to it.
    auto plainOut = Image::make(kFrame, 3);
    plainOut->setPremultiplication(kOfxImageUnPreMultiplied);
    EXPECT_TRUE(ofxrender::windowIs(*output, kFrame, ofxrender::Oracle{}.expected(*fx, *plain, *plainOut, 0.0, kFrame)));
    expectBalanced(*fx);
}

TEST_F(Render, PixelAspectsOf100And001AreAccepted) {
    // The two ends of the accepted range. The refusal table holds 100.5, just beyond the upper
    // one.
    for (double par : {100.0, 0.01}) {
        SCOPED_TRACE(par);
        auto source = ofxrender::frame(kFrame, 4);
        // Set before the output is modelled on the source, so both images carry the same aspect
        // and the agreement check passes.
        source->setPixelAspect(par);
        auto fx = make(source);
        auto output = fx->outputLikeSource();
        fx->setOutput(output);
        ASSERT_EQ(fx->render(0.0, kFrame), kOfxStatOK);
        EXPECT_TRUE(ofxrender::windowIs(*output, kFrame, ofxrender::Oracle{}.expected(*fx, *source, *output, 0.0, kFrame)));
        expectBalanced(*fx);
    }
}

TEST_F(Render, AnOutput16777216PixelsWideAndOneHighIsAccepted) {
    constexpr OfxRectI kRow{0, 0, 16, 1};
    auto source = ofxrender::frame(kRow, 4);
    auto fx = make(source);
    // Real memory for the 16 pixels the window covers; the image declares
    // itself 2^24 pixels wide.
    auto output = Image::make(kRow, 4, 16777216LL * 16, false);
    // 16 pixels of four floats are 256 bytes. The window is the only part written, so the
    // remaining declared width needs no memory behind it.
    output->storage.assign(16 * 16, 0);
    // The pointer has to be taken after assign, which may move the storage, and the property must
    // then be set from it, because the plug-in sees the property and not this member.
    output->data = output->storage.data();
    output->props.setPointer(kOfxImagePropData, {output->data});
    // Side and area are both exactly 2^24 here, the last accepted size; the refusal table has one
    // pixel more.
    output->props.setInt(kOfxImagePropBounds, {0, 0, 16777216, 1});
    fx->setOutput(output);
    ASSERT_EQ(fx->render(0.0, kRow), kOfxStatOK);
    EXPECT_TRUE(ofxrender::windowIs(*output, kRow, ofxrender::Oracle{}.expected(*fx, *source, *output, 0.0, kRow)));
    expectBalanced(*fx);
}

TEST_F(Render, ReleasesBalanceOverManyRenders) {
    auto fx = make(ofxrender::frame(kFrame, 4));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(fx->render(i, kFrame), kOfxStatOK);
    // One fetch per clip and render: more would mean an image is leased twice, fewer that one was
    // kept from an earlier render.
    EXPECT_EQ(fx->clip("Source").fetches.load(), 5);
    EXPECT_EQ(fx->clip("Output").fetches.load(), 5);
    expectBalanced(*fx);
}

TEST_F(Render, SourceAndOutputAreFetchedAtTheRenderTimeSourceFirst) {
    auto fx = make(ofxrender::frame(kFrame, 4));
    // A fractional time shows that it reaches the host as given, without rounding to a whole
    // frame.
    ASSERT_EQ(fx->render(7.5, kFrame), kOfxStatOK);
    EXPECT_EQ(fx->clip("Source").fetchedTimes(), std::vector<OfxTime>{7.5});
    EXPECT_EQ(fx->clip("Output").fetchedTimes(), std::vector<OfxTime>{7.5});
    // A source that fails leaves the output unasked.
    fx->clip("Source").failImage = kOfxStatErrUnknown;
    // The host's code must come back unchanged from the failed fetch.
    EXPECT_EQ(fx->render(8.0, kFrame), kOfxStatErrUnknown);
    // Still the single fetch of the first render, which proves the order: had the output been
    // asked for first, the count would be 2.
    EXPECT_EQ(fx->clip("Output").fetches.load(), 1);
    expectBalanced(*fx);
}

}  // namespace
