// The test host itself, so that the OFX tests can trust what it reports:
// image layouts, typed properties, injected statuses, variadic value reads,
// image leases, abort scripting and the calls it treats as errors.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ofx_test_host.hpp"

namespace {

using ofxhost::Host;
using ofxhost::Image;
using ofxhost::PropertySet;

// The bounds give 4 pixels by 3 rows. With 3 float components a packed row takes 4 * 3 * 4 = 48
// bytes, so a stride of 64 also leaves 16 bytes of padding per row.
TEST(TestHost, ImagesWithNegativeRowBytesRunBottomUp) {
    auto up = Image::make({-2, 3, 2, 6}, 3);
    EXPECT_EQ(up->rowBytes, 4 * 3 * 4);
    auto down = Image::make({-2, 3, 2, 6}, 3, -64);
    EXPECT_EQ(down->rowBytes, -64);
    EXPECT_EQ(down->props.integer(kOfxImagePropRowBytes), -64);
    // The row above lies 64 bytes lower; the first row is the highest in memory.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(down->at(-2, 4)), down->data - 64);
    // Three rows at -64 bytes each: row 3 starts at offset 128, row 4 at 64 and row 5 at 0, so the
    // whole image stays inside the storage.
    EXPECT_EQ(down->data, down->storage.data() + 2 * 64);
    EXPECT_EQ(down->props.pointer(kOfxImagePropData), static_cast<void*>(down->data));
    down->set(1, 5, {1.0f, 2.0f, 3.0f, 4.0f});
    // A three-component image has nowhere to keep the fourth value, so 4.0 is dropped and get
    // fills in 0.
    EXPECT_EQ(down->get(1, 5), (std::array<float, 4>{1.0f, 2.0f, 3.0f, 0.0f}));
    auto alpha = Image::make({0, 0, 2, 2}, 1);
    // An alpha image takes the fourth value of the array, not the first, as its single component.
    alpha->set(1, 1, {9.0f, 9.0f, 9.0f, 0.25f});
    EXPECT_EQ(alpha->at(1, 1)[0], 0.25f);
    EXPECT_EQ(alpha->props.string(kOfxImageEffectPropComponents), kOfxImageComponentAlpha);
    EXPECT_EQ(up->props.ints(kOfxImagePropBounds), (std::vector<int>{-2, 3, 2, 6}));
    EXPECT_TRUE(std::isnan(up->at(0, 4)[1]));  // unwritten pixels stand out
}

// The last argument turns off the allocation, so a very wide frame can be described without its
// 16777216 * 16 bytes, 256 MiB.
TEST(TestHost, ImagesWithoutPixelMemory) {
    auto huge = Image::make({0, 0, 16777216, 1}, 4, 0, false);
    EXPECT_EQ(huge->data, nullptr);
    EXPECT_TRUE(huge->storage.empty());
    // Four float components make 16 bytes a pixel, so this row would need 16,000,000,000 bytes
    // against an int limit of 2147483647. The width is refused with invalid_argument, not with a
    // failed allocation.
    EXPECT_THROW(Image::make({0, 0, 1000000000, 1}, 4), std::invalid_argument);  // row bytes beyond an int
}

// The steps share one set and one error list, so the expected counts build on each other and a
// step added in the middle shifts them.
TEST(TestHost, PropertiesAreTypedAndLogged) {
    Host host;
    std::vector<std::string> errors;
    host.onError([&](const std::string& e) { errors.push_back(e); });
    const OfxPropertySuiteV1* p = Host::propertySuite();
    PropertySet set("set", &host);
    EXPECT_EQ(p->propSetInt(set.handle(), "OfxImageClipPropOptional", 0, 1), kOfxStatOK);
    // The write above made this property an int, so a string is both refused and reported. The
    // next line shows that a property never written to this set can have a fixed type too.
    EXPECT_EQ(p->propSetString(set.handle(), "OfxImageClipPropOptional", 0, "x"), kOfxStatErrValue);
    EXPECT_EQ(p->propSetDouble(set.handle(), "OfxParamPropGroupOpen", 0, 1.0), kOfxStatErrValue);  // a known int
    EXPECT_EQ(errors.size(), 2u);
    int i = 0;
    EXPECT_EQ(p->propGetInt(set.handle(), "OfxImageClipPropOptional", 0, &i), kOfxStatOK);
    EXPECT_EQ(i, 1);
    // A bad index and an absent name are ordinary answers and are not reported. The error count
    // therefore rises only from 2 to 3, through the read of an int as a double.
    EXPECT_EQ(p->propGetInt(set.handle(), "OfxImageClipPropOptional", 1, &i), kOfxStatErrBadIndex);
    EXPECT_EQ(p->propGetInt(set.handle(), "Absent", 0, &i), kOfxStatErrUnknown);
    double d = 0;
    EXPECT_EQ(p->propGetDouble(set.handle(), "OfxImageClipPropOptional", 0, &d), kOfxStatErrValue);
    EXPECT_EQ(errors.size(), 3u);

    const double rod[4] = {1, 2, 3, 4};
    EXPECT_EQ(p->propSetDoubleN(set.handle(), "OfxImageEffectPropRegionOfDefinition", 4, rod), kOfxStatOK);
    double back[4] = {};
    EXPECT_EQ(p->propGetDoubleN(set.handle(), "OfxImageEffectPropRegionOfDefinition", 4, back), kOfxStatOK);
    EXPECT_EQ(back[3], 4.0);
    // Four values are stored, so asking for five fails as a whole.
    EXPECT_EQ(p->propGetDoubleN(set.handle(), "OfxImageEffectPropRegionOfDefinition", 5, back), kOfxStatErrBadIndex);

    // An injected refusal stores nothing, which is why has answers false afterwards.
    set.failWrite("OfxPropLabel", kOfxStatErrUnsupported);
    EXPECT_EQ(p->propSetString(set.handle(), "OfxPropLabel", 0, "x"), kOfxStatErrUnsupported);
    EXPECT_FALSE(set.has("OfxPropLabel"));
    // Injected on the host, not on the set, and it wins over the value 1 that is stored.
    host.failRead("OfxImageClipPropOptional", kOfxStatErrMemory);
    EXPECT_EQ(p->propGetInt(set.handle(), "OfxImageClipPropOptional", 0, &i), kOfxStatErrMemory);

    // The log keeps attempts, refused ones included: the int property appears twice, once for the
    // string that was turned down. Reads leave no entry.
    const std::vector<std::string> names = set.writtenNames();
    EXPECT_EQ(names, (std::vector<std::string>{"OfxImageClipPropOptional", "OfxImageClipPropOptional",
                                               "OfxParamPropGroupOpen", "OfxImageEffectPropRegionOfDefinition",
                                               "OfxPropLabel"}));
    // A write of several values at once is a single entry with index -1, and its text joins the
    // values with commas.
    EXPECT_EQ(set.writes()[3].index, -1);
    EXPECT_EQ(set.writes()[3].text(), "1,2,3,4");
    EXPECT_EQ(set.writes()[4].status, kOfxStatErrUnsupported);
    EXPECT_EQ(host.writes().size(), 5u);
}

// These suite calls are ones the host does not serve. Each is refused and also reported, so a
// plugin that starts to use one is noticed.
TEST(TestHost, UnusedSuiteMembersAreErrors) {
    Host host;
    std::vector<std::string> errors;
    host.onError([&](const std::string& e) { errors.push_back(e); });
    PropertySet set("set", &host);
    int n = 0;
    EXPECT_EQ(Host::propertySuite()->propGetDimension(set.handle(), "x", &n), kOfxStatErrUnsupported);
    EXPECT_EQ(Host::propertySuite()->propReset(set.handle(), "x"), kOfxStatErrUnsupported);
    ofxhost::Effect effect;
    effect.host = &host;
    OfxImageMemoryHandle memory = nullptr;
    EXPECT_EQ(Host::imageEffectSuite()->imageMemoryAlloc(effect.handle(), 16, &memory), kOfxStatErrUnsupported);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], "unexpected call of OfxPropertySuiteV1::propGetDimension");
    // A handle of the wrong kind is reported, not misread.
    OfxPropertySetHandle props = nullptr;
    // A property set handle is passed off as an effect handle. The host must recognise the wrong
    // kind, and that makes the fourth error.
    EXPECT_EQ(Host::imageEffectSuite()->getPropertySet(reinterpret_cast<OfxImageEffectHandle>(set.handle()), &props),
              kOfxStatErrBadHandle);
    EXPECT_EQ(errors.size(), 4u);
}

// The value calls are variadic, so the compiler cannot check the pointer type: a double parameter
// needs a double pointer and a choice an int pointer. The refusals for a repeated and an unknown
// name are not reported as errors, since a report would fail this test.
TEST(TestHost, ValuesAreReadThroughTheVariadicCalls) {
    Host host;
    host.onError([](const std::string& e) { ADD_FAILURE() << e; });
    ofxhost::ParamSet set;
    set.host = &host;
    const OfxParameterSuiteV1* s = Host::parameterSuite();
    OfxPropertySetHandle props = nullptr;
    ASSERT_EQ(s->paramDefine(reinterpret_cast<OfxParamSetHandle>(&set), kOfxParamTypeDouble, "d", &props), kOfxStatOK);
    ASSERT_EQ(s->paramDefine(reinterpret_cast<OfxParamSetHandle>(&set), kOfxParamTypeChoice, "c", nullptr), kOfxStatOK);
    EXPECT_EQ(s->paramDefine(reinterpret_cast<OfxParamSetHandle>(&set), kOfxParamTypeChoice, "c", nullptr),
              kOfxStatErrExists);
    // The default goes in through the property handle that paramDefine returned, and the parameter
    // serves it until a value function is set.
    Host::propertySuite()->propSetDouble(props, kOfxParamPropDefault, 0, 2.5);
    OfxParamHandle d = nullptr, c = nullptr;
    ASSERT_EQ(s->paramGetHandle(reinterpret_cast<OfxParamSetHandle>(&set), "d", &d, nullptr), kOfxStatOK);
    ASSERT_EQ(s->paramGetHandle(reinterpret_cast<OfxParamSetHandle>(&set), "c", &c, nullptr), kOfxStatOK);
    EXPECT_EQ(s->paramGetHandle(reinterpret_cast<OfxParamSetHandle>(&set), "e", &c, nullptr), kOfxStatErrUnknown);
    double dv = 0;
    EXPECT_EQ(s->paramGetValueAtTime(d, 4.0, &dv), kOfxStatOK);
    EXPECT_EQ(dv, 2.5);  // the default
    set.find("d")->value = [](OfxTime t) { return t * 2; };
    set.find("c")->value = [](OfxTime t) { return t + 0.75; };
    EXPECT_EQ(s->paramGetValueAtTime(d, 4.0, &dv), kOfxStatOK);
    EXPECT_EQ(dv, 8.0);
    // At time 4 the function gives 4.75 and the choice reads 4, so the fraction is cut off and not
    // rounded. At time 0, 0.75 becomes 0 in the same way.
    int cv = -1;
    EXPECT_EQ(s->paramGetValueAtTime(c, 4.0, &cv), kOfxStatOK);
    EXPECT_EQ(cv, 4);
    EXPECT_EQ(s->paramGetValue(c, &cv), kOfxStatOK);  // current time 0 without an instance
    EXPECT_EQ(cv, 0);
    // The two kinds of read are counted separately, so a test can tell whether a plugin asked for
    // a value at a given time.
    EXPECT_EQ(set.find("c")->valueCalls.load(), 1);
    EXPECT_EQ(set.find("c")->valueAtTimeCalls.load(), 1);
}

TEST(TestHost, ImagesAreLeasedAndReleased) {
    Host host;
    std::vector<std::string> errors;
    host.onError([&](const std::string& e) { errors.push_back(e); });
    ofxhost::Clip clip;
    clip.host = &host;
    clip.name = "Source";
    auto image = Image::make({0, 0, 2, 2}, 4);
    // Before time 5 the clip serves the image, from then on none. The fetch at 9 must therefore
    // fail and hand out no lease.
    clip.images = [image](OfxTime t) { return t < 5 ? image : nullptr; };
    const OfxImageEffectSuiteV1* fx = Host::imageEffectSuite();
    OfxImageClipHandle h = reinterpret_cast<OfxImageClipHandle>(&clip);
    OfxPropertySetHandle a = nullptr, b = nullptr, none = nullptr;
    ASSERT_EQ(fx->clipGetImage(h, 1.0, nullptr, &a), kOfxStatOK);
    ASSERT_EQ(fx->clipGetImage(h, 2.0, nullptr, &b), kOfxStatOK);
    EXPECT_NE(a, b);  // one property set per fetch
    EXPECT_EQ(fx->clipGetImage(h, 9.0, nullptr, &none), kOfxStatFailed);
    EXPECT_EQ(host.held(), 2);
    EXPECT_EQ(fx->clipReleaseImage(a), kOfxStatOK);
    // The second release is the only error of this test. It must not lower the held count again,
    // or b would look released before its turn.
    EXPECT_EQ(fx->clipReleaseImage(a), kOfxStatErrBadHandle);  // twice
    EXPECT_EQ(fx->clipReleaseImage(b), kOfxStatOK);
    EXPECT_EQ(host.held(), 0);
    // The fetch count includes the failed one at time 9, while the release count leaves out the
    // refused second release.
    EXPECT_EQ(clip.fetches.load(), 3);
    EXPECT_EQ(clip.releases.load(), 2);
    EXPECT_EQ(clip.fetchedTimes(), (std::vector<OfxTime>{1.0, 2.0, 9.0}));
    EXPECT_EQ(errors.size(), 1u);
}

TEST(TestHost, AbortCanBeScripted) {
    Host host;
    ofxhost::Effect effect;
    effect.host = &host;
    const OfxImageEffectSuiteV1* fx = Host::imageEffectSuite();
    EXPECT_EQ(fx->abort(effect.handle()), 0);
    // The script gets the call number, counted from 1, and the unscripted call above already used
    // number 1. The loop therefore starts at 2 and sees 0 once before the answers turn to 1.
    effect.abortScript = [](long long call) { return call >= 3 ? 1 : 0; };
    std::vector<int> answers;
    for (int i = 0; i < 4; ++i) answers.push_back(fx->abort(effect.handle()));
    EXPECT_EQ(answers, (std::vector<int>{0, 1, 1, 1}));  // calls 2 to 5
    EXPECT_EQ(effect.abortCalls.load(), 5);
}

// The message call formats as printf does, and the host keeps the finished text, so tests compare
// against the result and not the format.
TEST(TestHost, MessagesAreFormatted) {
    Host host;
    ofxhost::Effect effect;
    effect.host = &host;
    EXPECT_EQ(Host::messageSuite()->message(effect.handle(), kOfxMessageLog, "id", "%s %d", "text", 7), kOfxStatOK);
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0].text, "text 7");
    EXPECT_EQ(host.messages()[0].handle, effect.handle());
}

TEST(TestHost, SuitesAreOfferedByNameAndVersion) {
    Host host;
    OfxHost* record = host.record();
    EXPECT_NE(record->fetchSuite(record->host, kOfxPropertySuite, 1), nullptr);
    EXPECT_EQ(record->fetchSuite(record->host, kOfxPropertySuite, 2), nullptr);
    // Withdrawing a suite makes its fetch return null, which lets a test run a plugin against a
    // host without it.
    host.offer(kOfxMessageSuite, false);
    EXPECT_EQ(record->fetchSuite(record->host, kOfxMessageSuite, 1), nullptr);
    // Refused requests are recorded as well, each as name and version, in the order they were
    // made.
    EXPECT_EQ(host.fetched(),
              (std::vector<std::string>{"OfxPropertySuite/1", "OfxPropertySuite/2", "OfxMessageSuite/1"}));
}

}  // namespace
