/*
 * Checks a renderer that multiplies a frame by colour gains blended between two or three
 * positioned zones, in its two models. Most tests start from the default settings, override a few
 * and compare rendered pixels with a second render, the source or a formula written out in the
 * test; the gain functions are also called directly. Rendering through finishingRender lets
 * out-of-range settings reach the pixel code, whereas the public render refuses them, and both
 * behaviours are pinned. Comparisons are bit-exact where the arithmetic can be repeated or shared,
 * and use a tolerance elsewhere. The last test pins whole frames by hash.
 */
#include "products/finishing/zonari.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "orvanta/render.hpp"
#include "products/finishing/finishing.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using finishing::Model;
using finishing::zonari::Gain;
using finishing::luma;
using finishing::zonari::manualGain;
using finishing::zonari::neutralTarget;
using finishing::zonari::sampledGain;
using finishing::zonari::toRec2020;
using finishing::zonari::toRec709;
using finishing::zonari::zones;
using testing::requestFor;
using testing::samePixels;
using testing::textured;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kModels[2] = {0, 1};  // "Orvanta 0.1", "Refined 0.2"

// Overrides are applied after the algorithm is set, so an "algorithm" entry among them would
// replace the argument. A misspelt name is simply added to the map, so a test would then run on
// the default without any error here.
Settings zonari(int algorithm, const std::map<std::string, double>& overrides = {}) {
    Settings s = defaults(Zonari);
    s.values["algorithm"] = algorithm;
    for (const auto& [name, v] : overrides) s.values[name] = v;
    return s;
}

// Maps anything but 0 to Refined 0.2, which is enough for the two entries of kModels; rounding and
// odd values belong to the dispatch test, not to this helper.
Model modelOf(int algorithm) { return algorithm == 0 ? Model::Orvanta01 : Model::Refined02; }

// Goes straight to finishingRender, so a NaN or huge setting reaches the renderer instead of being
// refused as render would do.
Image run(const Image& source, const Settings& settings) {
    return finishingRender(Zonari, requestFor(source), settings);
}

// Rows are stored one after another, so (4, 4) in an 18-wide image is index 4 * 18 + 4 = 76. The
// casts come before the multiplication so that it is done in std::size_t. Neither coordinate is
// checked against the size.
kelvra::Pixel at(const Image& image, int x, int y) {
    return image
        .pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)];
}

// The tolerance is absolute, so callers expecting gains well away from 1 have to scale it
// themselves.
void expectGainNear(const Gain& got, const Gain& expected, float tolerance) {
    EXPECT_NEAR(got.r, expected.r, tolerance);
    EXPECT_NEAR(got.g, expected.g, tolerance);
    EXPECT_NEAR(got.b, expected.b, tolerance);
}

// Exact float equality: an expected value must be computed with the same operations in the same
// order as the tested code, since a mathematically equal rewrite can differ in the last bit.
void expectSameGain(const Gain& got, const Gain& expected) {
    EXPECT_EQ(got.r, expected.r);
    EXPECT_EQ(got.g, expected.g);
    EXPECT_EQ(got.b, expected.b);
}

// Every colour channel within a relative `tolerance` of the source's times
// `factor`, alpha unchanged.
void expectScaledSource(const Image& out, const Image& source, float factor, float tolerance) {
    // The sizes must agree before the loop indexes both images with one counter. A failed ASSERT
    // leaves only this helper, not the calling test, which goes on to its next check.
    ASSERT_EQ(out.pixels.size(), source.pixels.size());
    for (std::size_t i = 0; i < source.pixels.size(); ++i) {
        const kelvra::Pixel& s = source.pixels[i];
        const kelvra::Pixel& o = out.pixels[i];
        // The added 1e-7 keeps the allowance above zero where the source channel is 0, since the
        // relative part vanishes there.
        ASSERT_NEAR(o.r, s.r * factor, tolerance * std::fabs(s.r * factor) + 1e-7f) << i;
        ASSERT_NEAR(o.g, s.g * factor, tolerance * std::fabs(s.g * factor) + 1e-7f) << i;
        ASSERT_NEAR(o.b, s.b * factor, tolerance * std::fabs(s.b * factor) + 1e-7f) << i;
        ASSERT_EQ(o.a, s.a) << i;
    }
}

// Needed because the default trims are not neutral: zone A has warmth 0.2 and zone B -0.15. With
// these zeros the manual gains are 1 only to within rounding, so tests built on them compare with
// a tolerance.
const std::map<std::string, double> kNoTrims = {{"zonari_awarm", 0}, {"zonari_atint", 0}, {"zonari_aexposure", 0},
                                                {"zonari_bwarm", 0}, {"zonari_btint", 0}, {"zonari_bexposure", 0},
                                                {"zonari_cwarm", 0}, {"zonari_ctint", 0}, {"zonari_cexposure", 0}};

// Takes the base by value, so kNoTrims itself stays unchanged, and an entry in `more` replaces one
// of the same name.
std::map<std::string, double> with(std::map<std::string, double> base, const std::map<std::string, double>& more) {
    for (const auto& [name, v] : more) base[name] = v;
    return base;
}

// ---------------------------------------------------------------- dispatch

TEST(ZonariDispatch, ModelByRoundedAlgorithm) {
    const Image source = textured(12, 8);
    const Request request = requestFor(source);
    // Hue protection is Refined 0.2's alone, so the models differ here.
    const Settings base = zonari(1, {{"zonari_hue_protect", 1}, {"zonari_hue", 0}, {"zonari_color_protect", 0}});
    // Both calls get the same settings, with "algorithm" at 1, so the Model argument alone decides
    // which renderer runs here. The two images then serve as references for the dispatch through
    // finishingRender.
    const Image refined = finishing::zonariRender(request, base, Model::Refined02);
    const Image orvanta = finishing::zonariRender(request, base, Model::Orvanta01);
    // Must hold before the rest means anything: if the models agreed on this frame, a wrong
    // dispatch would still pass the comparisons below.
    ASSERT_FALSE(samePixels(refined, orvanta));
    Settings s = base;
    s.values.erase("algorithm");
    EXPECT_TRUE(samePixels(finishingRender(Zonari, request, s), refined));
    // Only a value that rounds to 0 selects Orvanta 0.1. A missing key, other whole numbers, NaN
    // and infinity all end in Refined 0.2.
    for (double a : {1.0, 5.0, 2.0, -1.0, kNaN, kInf}) {
        SCOPED_TRACE(a);
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Zonari, request, s), refined));
    }
    // These round to 0, the negative one included, so a plain comparison with 0.0 in the dispatch
    // would fail here.
    for (double a : {0.0, 0.4, -0.49}) {
        SCOPED_TRACE(a);
        s.values["algorithm"] = a;
        EXPECT_TRUE(samePixels(finishingRender(Zonari, request, s), orvanta));
    }
}

// ---------------------------------------------------------------- gains

TEST(ZonariGains, ManualGainKeepsLumaAndAddsStops) {
    struct Case {
        double warmth;
        double tint;
        double exposure;
        float luma;
    };
    // The expected luma is 2 to the power of the exposure, whatever the warmth and tint: exposure
    // 2 gives 4 and -2 gives 0.25. The extreme trims matter because the colour shift has to be
    // normalised back to luma 1 before the stops are applied. The tolerance is scaled by the
    // expected luma to stay relative.
    for (const Case& c : {Case{0, 0, 0, 1}, Case{0.2, 0, 0, 1}, Case{-0.15, 0, 0, 1}, Case{2, -2, 0, 1},
                          Case{-2, 2, 0, 1}, Case{0, 0, 1, 2}, Case{0, 0, -2, 0.25f}, Case{0.7, 1.3, 2, 4}}) {
        SCOPED_TRACE(::testing::Message() << c.warmth << " " << c.tint << " " << c.exposure);
        const Gain g = manualGain(c.warmth, c.tint, c.exposure);
        EXPECT_NEAR(luma(g.r, g.g, g.b), c.luma, 2e-6f * c.luma);
    }
    expectGainNear(manualGain(0, 0, 0), {1, 1, 1}, 1e-6f);
    expectGainNear(manualGain(0, 0, 1), {2, 2, 2}, 2e-6f);
    // Warmth raises red and lowers blue; tint raises green.
    const Gain warm = manualGain(0.2, 0, 0);
    EXPECT_GT(warm.r, 1.0f);
    EXPECT_LT(warm.b, 1.0f);
    const Gain cool = manualGain(-0.15, 0, 0);
    EXPECT_LT(cool.r, 1.0f);
    EXPECT_GT(cool.b, 1.0f);
    EXPECT_GT(manualGain(0, 1, 0).g, 1.0f);
}

TEST(ZonariGains, NeutralTargetsAtLumaOne) {
    struct Case {
        int option;
        Gain expected;
    };
    // Options 1 and 2 are the warm and cool targets; any other number tried, including negative
    // ones and kNotAnOption, gives unit gains. The expected values carry four decimals, hence the
    // wide 1e-4, while luma is held to 1e-6 so that a target changes colour but not brightness.
    for (const Case& c :
         {Case{0, {1, 1, 1}}, Case{1, {1.0241f, 0.9976f, 0.9207f}}, Case{2, {0.9726f, 1.0065f, 1.0471f}},
          Case{3, {1, 1, 1}}, Case{-1, {1, 1, 1}}, Case{finishing::kNotAnOption, {1, 1, 1}}}) {
        SCOPED_TRACE(c.option);
        const Gain t = neutralTarget(c.option);
        expectGainNear(t, c.expected, 1e-4f);
        EXPECT_NEAR(luma(t.r, t.g, t.b), 1.0f, 1e-6f);
    }
}

TEST(ZonariPatches, GreyAndTintedPatches) {
    const Image grey(40, 30, kelvra::Pixel{0.3f, 0.3f, 0.3f, 1.0f});
    const Image tinted(40, 30, kelvra::Pixel{0.5f, 0.4f, 0.3f, 1.0f});
    // A neutralising gain is the patch's luma divided by each channel, which makes the three
    // channels equal at the patch's own luma. On a uniform patch the mean and the median coincide,
    // so one expectation serves both models.
    const float y = luma(0.5f, 0.4f, 0.3f);
    for (Model model : {Model::Orvanta01, Model::Refined02}) {
        SCOPED_TRACE(finishing::modelName(model));
        expectGainNear(sampledGain(grey, 0.25, 0.5, 0.025, model, {}), {1, 1, 1}, 1e-6f);
        expectGainNear(sampledGain(tinted, 0.25, 0.5, 0.1, model, {}), {y / 0.5f, y / 0.4f, y / 0.3f}, 1e-6f);
    }
    // With target "Neutral gray" a grey patch leaves zone A its manual gain.
    const Request request = requestFor(grey);
    const Gain manual = manualGain(0.2, 0, 0);
    expectGainNear(zones(request, zonari(1, {{"zonari_balance", 1}}), Model::Refined02).zone[0].gain, manual, 1e-6f);
}

// A transparent 16 x 16 patch with `count` opaque pixels along row 5, reds
// 0.1, 0.2, ...: with radius 3 the 49 samples fall on pixel centres 5 to 11.
Image opaqueRun(int count) {
    Image patch(16, 16, kelvra::Pixel{0.5f, 0.4f, 0.3f, 0.0f});
    // Up to seven pixels stay within the sampled columns 5 to 11. The reds ascend in steps of 0.1,
    // so the sorted element at index n is 0.1 * (n + 1), which lets a test read off which sample
    // was chosen.
    for (int k = 0; k < count; ++k)
        patch.pixels[static_cast<std::size_t>(5 * 16 + 5 + k)] = {0.1f * static_cast<float>(k + 1), 0.3f, 0.3f, 1.0f};
    return patch;
}

TEST(ZonariPatches, MedianNeedsFiveSamplesAndTakesTheUpperMiddle) {
    const double centre = 8.5 / 16.0;
    const double radius = 3.0 / 16.0;
    // Four usable samples are one short, so the patch is ignored and the gains are exactly 1, not
    // a value measured from too little data.
    for (int count : {0, 1, 4}) {
        SCOPED_TRACE(count);
        expectSameGain(sampledGain(opaqueRun(count), centre, centre, radius, Model::Refined02, {}), {1, 1, 1});
    }
    struct Case {
        int count;
        float red;  // the element at index count / 2 in ascending order
    };
    // With 5 samples the index is 2 and the red 0.3; with 6 it is 3 and the red 0.4, where
    // averaging the two middle values would give 0.35; with 7 it is again 3. Green and blue are
    // 0.3 in each opaque sample, so only the red median moves. Transparent samples must not count,
    // or red 0.5 would enter the ordering.
    for (const Case& c : {Case{5, 0.3f}, Case{6, 0.4f}, Case{7, 0.4f}}) {
        SCOPED_TRACE(c.count);
        const Gain g = sampledGain(opaqueRun(c.count), centre, centre, radius, Model::Refined02, {});
        const float y = luma(c.red, 0.3f, 0.3f);
        expectSameGain(g, {y / c.red, y / 0.3f, y / 0.3f});
    }
}

TEST(ZonariPatches, MedianIgnoresWhatTheMeanMixes) {
    // Left of column 16 one tint, from it another; the patch centre sits on
    // column 16, so 21 samples read the left tint and 28 the right one.
    Image split(32, 32, kelvra::Pixel{0.5f, 0.4f, 0.3f, 1.0f});
    for (int y = 0; y < 32; ++y)
        for (int x = 16; x < 32; ++x) split.pixels[static_cast<std::size_t>(y * 32 + x)] = {0.3f, 0.4f, 0.6f, 1.0f};
    // This is the centre of pixel 16, so the seven sampled columns are 13 to 19: three on the left
    // and four on the right, times seven rows. The median is element 24 of 49. For red the 28
    // values of 0.3 sort first, and for blue the 21 values of 0.3 come before the 0.6s, so both
    // channels take the right tint.
    const double zx = 16.5 / 32.0;
    const Gain g = sampledGain(split, zx, 0.5, 3.0 / 32.0, Model::Refined02, {});
    const float y = luma(0.3f, 0.4f, 0.6f);
    expectSameGain(g, {y / 0.3f, y / 0.4f, y / 0.6f});
    const Gain mean = sampledGain(split, zx, 0.5, 3.0 / 32.0, Model::Orvanta01, {});
    // Averaging those 49 samples gives a red of about 0.386 and a blue of about 0.471, between the
    // two tints. A higher red lowers the red gain and a lower blue raises the blue gain, hence the
    // opposite directions of the two checks.
    EXPECT_LT(mean.r, g.r * 0.95f);
    EXPECT_GT(mean.b, g.b * 1.05f);
}

TEST(ZonariPatches, TooFewSamplesGiveUnitGains) {
    struct Case {
        const char* what;
        kelvra::Pixel pixel;
        Model model;
    };
    // The patches are uniform, so one rejected pixel means that no sample is left. In the infinity
    // and NaN cases a single bad channel is enough to reject the pixel. The limits differ by
    // model: the mean drops values above 4, while the bright case for the median lies above 8.
    for (const Case& c :
         {Case{"alpha below 0.5", {0.5f, 0.4f, 0.3f, 0.49f}, Model::Refined02},
          Case{"too dark", {0.001f, 0.0015f, 0.002f, 1.0f}, Model::Refined02},
          Case{"too bright", {9.0f, 8.5f, 8.2f, 1.0f}, Model::Refined02},
          Case{"not finite", {std::numeric_limits<float>::infinity(), 0.4f, 0.3f, 1.0f}, Model::Refined02},
          Case{"zero alpha", {0.5f, 0.4f, 0.3f, 0.0f}, Model::Orvanta01},
          Case{"above 4 for the mean", {5.0f, 4.5f, 4.2f, 1.0f}, Model::Orvanta01},
          Case{"NaN for the mean", {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.3f, 1.0f}, Model::Orvanta01}}) {
        SCOPED_TRACE(c.what);
        const Image patch(16, 16, c.pixel);
        expectSameGain(sampledGain(patch, 0.5, 0.5, 0.1, c.model, {}), {1, 1, 1});
    }
    // Refined 0.2: the target still multiplies the unit gains.
    const Image transparent(16, 16, kelvra::Pixel{0.5f, 0.4f, 0.3f, 0.4f});
    const Request request = requestFor(transparent);
    const Gain t = neutralTarget(1);
    const Gain m = manualGain(0.2, 0, 0);
    const Gain z =
        zones(request, zonari(1, {{"zonari_balance", 1}, {"zonari_target", 1}}), Model::Refined02).zone[0].gain;
    // The form 1 + (t - 1) is kept because the comparison is exact: it is the strength
    // interpolation at full strength, and in float it can differ from plain t in the last bit.
    expectSameGain(z, {m.r * (1.0f + (t.r - 1.0f)), m.g * (1.0f + (t.g - 1.0f)), m.b * (1.0f + (t.b - 1.0f))});
    // Orvanta 0.1 on a zero-alpha patch keeps the manual gain exactly.
    const Image clear(16, 16, kelvra::Pixel{0.5f, 0.4f, 0.3f, 0.0f});
    expectSameGain(zones(requestFor(clear), zonari(0, {{"zonari_balance", 1}}), Model::Orvanta01).zone[0].gain, m);
}

TEST(ZonariPatches, NeutralStrength) {
    const Image tinted(24, 16, kelvra::Pixel{0.5f, 0.4f, 0.3f, 1.0f});
    const Request request = requestFor(tinted);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const Model model = modelOf(algorithm);
        const Gain m = manualGain(0.2, 0, 0);
        // 0: the sampled balance has no effect, in either sampling mode.
        for (int balance : {1, 2}) {
            const Settings s = zonari(algorithm, {{"zonari_balance", balance}, {"zonari_neutral_strength", 0}});
            // Exact equality is possible because at strength 0 the interpolated factor is exactly
            // 1, so the manual gain is multiplied by nothing else.
            expectSameGain(zones(request, s, model).zone[0].gain, m);
            EXPECT_TRUE(samePixels(run(tinted, s), run(tinted, zonari(algorithm))));
        }
        // 0.5: half way in gain, not in stops.
        const Gain s = sampledGain(tinted, 0.25, 0.5, 0.025, model, {});
        const Gain half =
            zones(request, zonari(algorithm, {{"zonari_balance", 1}, {"zonari_neutral_strength", 0.5}}), model)
                .zone[0]
                .gain;
        // The interpolation runs from 1 to the sampled gain linearly. A sampled gain of 4 at
        // strength 0.5 gives 2.5, whereas half way in stops would give 2.
        expectGainNear(half, {m.r * (1 + s.r) / 2, m.g * (1 + s.g) / 2, m.b * (1 + s.b) / 2}, 1e-6f);
    }
}

TEST(ZonariPatches, ReferenceBalancePerModel) {
    const Image source = textured(24, 16);
    // Left half one tint, right half another, at another size and aspect.
    Image reference(64, 20, kelvra::Pixel{0.5f, 0.4f, 0.3f, 1.0f});
    for (int y = 0; y < 20; ++y)
        for (int x = 32; x < 64; ++x) reference.pixels[static_cast<std::size_t>(y * 64 + x)] = {0.3f, 0.4f, 0.6f, 1.0f};
    Request request = requestFor(source);
    const Image manual = run(source, zonari(1));
    const Image manual01 = run(source, zonari(0));

    // Without a Reference, and in Orvanta 0.1, balance 2 is balance 0.
    EXPECT_TRUE(samePixels(finishingRender(Zonari, request, zonari(1, {{"zonari_balance", 2}})), manual));
    // The request holds only a pointer, so `reference` has to stay alive through the renders that
    // follow.
    request.reference = &reference;
    EXPECT_TRUE(samePixels(finishingRender(Zonari, request, zonari(0, {{"zonari_balance", 2}})), manual01));
    EXPECT_FALSE(samePixels(finishingRender(Zonari, request, zonari(1, {{"zonari_balance", 2}})), manual));

    // The same normalised points are measured in the Reference's own pixels.
    const finishing::zonari::Zones z = zones(request, zonari(1, {{"zonari_balance", 2}}), Model::Refined02);
    const Gain ma = manualGain(0.2, 0, 0);
    const Gain mb = manualGain(-0.15, 0, 0);
    const float ya = luma(0.5f, 0.4f, 0.3f);
    const float yb = luma(0.3f, 0.4f, 0.6f);
    expectGainNear(z.zone[0].gain, {ma.r * ya / 0.5f, ma.g * ya / 0.4f, ma.b * ya / 0.3f}, 1e-6f);
    expectGainNear(z.zone[1].gain, {mb.r * yb / 0.3f, mb.g * yb / 0.4f, mb.b * yb / 0.6f}, 1e-6f);
}

// ---------------------------------------------------------------- pixel pass

TEST(ZonariPixels, DefaultBlendAtZoneACentre) {
    // Pixel (4, 4) of 18 x 9 has its centre at (0.25, 0.5): zone A's.
    const Image source(18, 9, kelvra::Pixel{0.4f, 0.4f, 0.4f, 0.7f});
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const kelvra::Pixel p = at(run(source, zonari(algorithm)), 4, 4);
        const Gain a = manualGain(0.2, 0, 0);
        const Gain b = manualGain(-0.15, 0, 0);
        // Gaussian weight of zone B at zone A's centre: the centres are 0.5 apart and the default
        // blend is 0.28, so the exponent is -0.25 / 0.1568, about -1.59, and the weight about
        // 0.203. Zone A's own weight is 1 at distance 0, so after normalising A contributes about
        // 83% and B 17%.
        const double wb = std::exp(-(0.5 * 0.5) / (2 * 0.28 * 0.28));
        const float inv = static_cast<float>(1.0 / (1.0 + wb));
        // The weights stay in double and are cast to float only at these points. Moving a cast
        // could change the last bit and break the exact comparisons below.
        const float gr = (a.r + static_cast<float>(wb * b.r)) * inv;
        const float gg = (a.g + static_cast<float>(wb * b.g)) * inv;
        const float gb = (a.b + static_cast<float>(wb * b.b)) * inv;
        // Written as the source plus a difference, not shortened to 0.4f * gr, because the two can
        // round differently. Grey has saturation 0, so colour protection takes nothing off the
        // difference.
        EXPECT_EQ(p.r, 0.4f + (0.4f * gr - 0.4f));
        EXPECT_EQ(p.g, 0.4f + (0.4f * gg - 0.4f));
        EXPECT_EQ(p.b, 0.4f + (0.4f * gb - 0.4f));
        EXPECT_EQ(p.a, 0.7f);
        EXPECT_GT(p.r, 0.4f);  // zone A warms
        EXPECT_LT(p.b, 0.4f);
    }
}

TEST(ZonariPixels, ZeroTrimsAndExposure) {
    const Image source = textured(24, 16);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        expectScaledSource(run(source, zonari(algorithm, kNoTrims)), source, 1.0f, 2e-6f);
        // Exposure 1 in both zones doubles the light everywhere.
        expectScaledSource(run(source, zonari(algorithm, with(kNoTrims, {{"zonari_aexposure", 1},
                                                                         {"zonari_bexposure", 1},
                                                                         {"zonari_color_protect", 0}}))),
                           source, 2.0f, 3e-6f);
    }
    // Exposure 1 in zone A alone about doubles the light at its centre.
    const Image grey(18, 9, kelvra::Pixel{0.25f, 0.25f, 0.25f, 1.0f});
    // With a blend of 0.03 the other zone's weight at a centre is exp(-0.25 / 0.0018), roughly
    // exp(-139), so each centre shows its own zone alone. Pixel 13 has its centre at 13.5 / 18 =
    // 0.75, zone B's, and keeps its 0.25.
    const Image out = run(grey, zonari(1, with(kNoTrims, {{"zonari_aexposure", 1}, {"zonari_blend", 0.03}})));
    EXPECT_NEAR(at(out, 4, 4).g, 0.5f, 1e-6f);
    EXPECT_NEAR(at(out, 13, 4).g, 0.25f, 1e-6f);
}

TEST(ZonariPixels, ColourProtectionBounds) {
    // Saturation 0.96 and 1 are held back fully with protection 1; 0.375 and
    // 0 are corrected fully.
    const kelvra::Pixel held[2] = {{1.0f, 0.04f, 0.04f, 1.0f}, {0.0f, 0.8f, 0.0f, 0.5f}};
    const kelvra::Pixel free[2] = {{0.4f, 0.3f, 0.25f, 1.0f}, {0.6f, 0.6f, 0.6f, 0.9f}};
    Image source(4, 1, kelvra::Pixel{0, 0, 0, 1});
    source.pixels = {held[0], held[1], free[0], free[1]};
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        const Image protect = run(source, zonari(algorithm, {{"zonari_color_protect", 1}}));
        const Image none = run(source, zonari(algorithm, {{"zonari_color_protect", 0}}));
        for (int x : {0, 1}) EXPECT_TRUE(testing::samePixel(protect.pixels[static_cast<std::size_t>(x)], held[x]));
        for (int x : {2, 3}) {
            EXPECT_TRUE(testing::samePixel(protect.pixels[static_cast<std::size_t>(x)],
                                           none.pixels[static_cast<std::size_t>(x)]));
            // Guards the comparison before it: if the gains left these pixels alone, protected and
            // unprotected output would agree without proving anything.
            EXPECT_FALSE(testing::samePixel(none.pixels[static_cast<std::size_t>(x)],
                                            source.pixels[static_cast<std::size_t>(x)]));
        }
    }
}

TEST(ZonariPixels, ZoneCIgnoredWithTwoZones) {
    const Image source = textured(24, 16);
    const std::map<std::string, double> moved = {
        {"zonari_cx", 0.1}, {"zonari_cy", 0.1}, {"zonari_cwarm", 2}, {"zonari_ctint", -2}, {"zonari_cexposure", 2}};
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        EXPECT_TRUE(samePixels(run(source, zonari(algorithm, moved)), run(source, zonari(algorithm))));
        // Shows that the same overrides do change the frame once "zonari_zones" is 1, so the
        // equality above comes from zone C being skipped and not from overrides without effect.
        EXPECT_FALSE(samePixels(run(source, zonari(algorithm, with(moved, {{"zonari_zones", 1}}))),
                                run(source, zonari(algorithm, {{"zonari_zones", 1}}))));
        // Zone C at its defaults: top centre, neutral gain.
        const finishing::zonari::Zones z =
            zones(requestFor(source), zonari(algorithm, {{"zonari_zones", 1}}), modelOf(algorithm));
        ASSERT_EQ(z.count, 3);
        EXPECT_EQ(z.zone[2].x, 0.5);
        EXPECT_EQ(z.zone[2].y, 0.85);
        expectGainNear(z.zone[2].gain, {1, 1, 1}, 1e-6f);
        EXPECT_EQ(zones(requestFor(source), zonari(algorithm), modelOf(algorithm)).count, 2);
    }
}

TEST(ZonariViews, ZoneWeights) {
    const Image source = textured(20, 20);
    for (int zoneCount : {0, 1}) {
        SCOPED_TRACE(zoneCount);
        const Image out =
            run(source, zonari(1, {{"zonari_diagnostic", 1}, {"zonari_zones", zoneCount}, {"zonari_blend", 0.1}}));
        // The largest blue weight over the frame is enough to show that zone C dominates
        // somewhere, without tying the check to a particular pixel.
        float bluest = 0.0f;
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            const kelvra::Pixel& o = out.pixels[i];
            // The view stores the zone weights as Rec.709 red, green and blue converted to
            // Rec.2020, so the conversion has to be undone before they can be read. The round trip
            // leaves small errors, hence tolerances even for the unused blue weight with two
            // zones.
            const Gain w = toRec709(o.r, o.g, o.b);
            ASSERT_NEAR(w.r + w.g + w.b, 1.0f, 2e-6f) << i;
            if (zoneCount == 0) {
                ASSERT_NEAR(w.b, 0.0f, 1e-6f) << i;
            }
            bluest = std::max(bluest, w.b);
            ASSERT_EQ(o.a, source.pixels[i].a);
        }
        if (zoneCount == 1) {
            EXPECT_GT(bluest, 0.9f);
        }
        // Zone A shows red at its centre, zone B green.
        const Gain a = toRec709(at(out, 4, 9).r, at(out, 4, 9).g, at(out, 4, 9).b);
        const Gain b = toRec709(at(out, 15, 9).r, at(out, 15, 9).g, at(out, 15, 9).b);
        EXPECT_GT(a.r, 0.9f);
        EXPECT_GT(b.g, 0.9f);
    }
    // Orvanta 0.1 reads no view.
    EXPECT_TRUE(samePixels(run(source, zonari(0, {{"zonari_diagnostic", 1}})), run(source, zonari(0))));
}

TEST(ZonariViews, AppliedCorrection) {
    const Image source = textured(20, 12);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        // The view paints the correction onto a grey of 0.18, so a gain of 1 leaves 0.18 in the
        // three channels while alpha still comes from the source.
        const Image out = run(source, zonari(algorithm, with(kNoTrims, {{"zonari_diagnostic", 2}})));
        if (algorithm == 0) {
            EXPECT_TRUE(samePixels(out, run(source, zonari(0, kNoTrims))));
            continue;
        }
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            ASSERT_NEAR(out.pixels[i].r, 0.18f, 1e-6f) << i;
            ASSERT_NEAR(out.pixels[i].g, 0.18f, 1e-6f) << i;
            ASSERT_NEAR(out.pixels[i].b, 0.18f, 1e-6f) << i;
            ASSERT_EQ(out.pixels[i].a, source.pixels[i].a);
        }
    }
    // Fully protected pixels show exactly 0.18 whatever the gains.
    const Image saturated(6, 4, kelvra::Pixel{1.0f, 0.0f, 0.0f, 0.3f});
    // Looping over a data member of the returned Image keeps the whole temporary alive until the
    // loop ends. An accessor returning a reference would not do so before C++23.
    for (const kelvra::Pixel& p :
         run(saturated, zonari(1, {{"zonari_diagnostic", 2}, {"zonari_color_protect", 1}})).pixels) {
        EXPECT_TRUE(testing::samePixel(p, {0.18f, 0.18f, 0.18f, 0.3f}));
    }
}

TEST(ZonariPixels, HueProtection) {
    // Rec.709 colours: red (hue 0), yellow (60 degrees), a blue-ish green
    // (about 150 degrees) and grey.
    const Gain red = toRec2020(1.0f, 0.2f, 0.2f);
    const Gain yellow = toRec2020(1.0f, 1.0f, 0.2f);
    const Gain teal = toRec2020(0.1f, 0.8f, 0.5f);
    Image source(4, 1, kelvra::Pixel{0, 0, 0, 1});
    source.pixels = {{red.r, red.g, red.b, 1.0f},
                     {yellow.r, yellow.g, yellow.b, 1.0f},
                     {teal.r, teal.g, teal.b, 0.6f},
                     {0.3f, 0.3f, 0.3f, 1.0f}};
    // With a width of 45 degrees around hue 0, yellow at 60 lies outside the protected range.
    // Colour protection is off so that only hue protection can hold back the saturated red.
    const std::map<std::string, double> base = {
        {"zonari_hue", 0}, {"zonari_hue_width", 45}, {"zonari_color_protect", 0}};
    const Image off = run(source, zonari(1, base));
    const Image on = run(source, zonari(1, with(base, {{"zonari_hue_protect", 1}})));
    EXPECT_TRUE(testing::samePixel(on.pixels[0], source.pixels[0]));  // hue 0 keeps its colour
    // Without this the red pixel might be unchanged simply because the gains do nothing to it.
    EXPECT_FALSE(testing::samePixel(off.pixels[0], source.pixels[0]));
    for (std::size_t i : {1, 2, 3}) EXPECT_TRUE(testing::samePixel(on.pixels[i], off.pixels[i])) << i;
    // Half protection halves the correction at the protected hue.
    const Image half = run(source, zonari(1, with(base, {{"zonari_hue_protect", 0.5}})));
    EXPECT_NEAR(half.pixels[0].r - source.pixels[0].r, 0.5f * (off.pixels[0].r - source.pixels[0].r), 1e-6f);
    // A protected hue of 360 is hue 0.
    EXPECT_TRUE(samePixels(run(source, zonari(1, with(base, {{"zonari_hue_protect", 1}, {"zonari_hue", 360}}))), on));
    // Orvanta 0.1 reads no hue protection.
    EXPECT_TRUE(
        samePixels(run(source, zonari(0, with(base, {{"zonari_hue_protect", 1}}))), run(source, zonari(0, base))));
}

TEST(ZonariPixels, RenderScaleAndPixelAspectChangeNothing) {
    const Image source = textured(24, 16);
    for (int algorithm : kModels) {
        SCOPED_TRACE(algorithm);
        // Patch sampling and hue protection are switched on so that positions, sample radius and
        // colour measurement are all covered: zones are placed in normalised frame coordinates,
        // which the scale and aspect must not alter.
        const Settings s = zonari(algorithm, {{"zonari_balance", 1}, {"zonari_hue_protect", 1}});
        const Image plain = run(source, s);
        Request request = requestFor(source);
        request.renderScaleX = 0.5;
        request.renderScaleY = 0.25;
        request.pixelAspect = 2.0;
        EXPECT_TRUE(samePixels(finishingRender(Zonari, request, s), plain));
    }
}

// ---------------------------------------------------------------- cancel and hostile settings

TEST(ZonariCancel, SweepEveryPoll) {
    const Image source = textured(10, 6);
    struct Case {
        int algorithm;
        int balance;
        int zoneCount;
        int polls;  // one per row, seven per sampled patch
    };
    // The frame has 6 rows, so 6 polls without sampling. Two sampled zones add 2 * 7 = 14 and
    // three add 21. Balance 2 adds none, because this request carries no Reference to sample.
    for (const Case& c : {Case{0, 0, 0, 6}, Case{1, 0, 1, 6}, Case{0, 1, 0, 6 + 14}, Case{1, 1, 1, 6 + 21},
                          Case{0, 2, 0, 6}, Case{1, 2, 0, 6}}) {
        SCOPED_TRACE(::testing::Message() << c.algorithm << " " << c.balance << " " << c.zoneCount);
        const Settings s = zonari(c.algorithm, {{"zonari_balance", c.balance}, {"zonari_zones", c.zoneCount}});
        testing::PollCounter counter;
        Request request = requestFor(source);
        request.cancel = counter.callback();
        const Image full = finishingRender(Zonari, request, s);
        EXPECT_EQ(counter.polls, c.polls);
        // Stops the render at each poll in turn. Besides the exception, the count must equal
        // `from`, which shows that nothing polls again once the callback has answered true.
        for (int from = 1; from <= c.polls; ++from) {
            testing::PollCounter stop{0, from};
            request.cancel = stop.callback();
            EXPECT_THROW(finishingRender(Zonari, request, s), Cancelled) << from;
            EXPECT_EQ(stop.polls, from);
        }
        // This callback would answer true one poll after the last, so the render has to finish,
        // with the same bits as the uninterrupted one.
        testing::PollCounter late{0, c.polls + 1};
        request.cancel = late.callback();
        EXPECT_TRUE(samePixels(finishingRender(Zonari, request, s), full));
    }
}

TEST(ZonariHostile, DirectCallsStayInBounds) {
    const Image source = textured(12, 8);
    Image reference = textured(5, 3);
    Request request = requestFor(source);
    request.reference = &reference;
    const std::vector<std::string> keys = {"zonari_zones",
                                           "zonari_balance",
                                           "zonari_blend",
                                           "zonari_sample_radius",
                                           "zonari_neutral_strength",
                                           "zonari_color_protect",
                                           "zonari_ax",
                                           "zonari_ay",
                                           "zonari_awarm",
                                           "zonari_atint",
                                           "zonari_aexposure",
                                           "zonari_cx",
                                           "zonari_cexposure",
                                           "zonari_target",
                                           "zonari_hue_protect",
                                           "zonari_hue",
                                           "zonari_hue_width",
                                           "zonari_diagnostic",
                                           "algorithm"};
    for (const std::string& key : keys) {
        // Covers non-finite values, finite ones too large for an int, and small whole numbers
        // beyond the option ranges. A conversion to int without a guard would be undefined for the
        // first two kinds.
        for (double v : {kNaN, kInf, -kInf, 1e300, -1e300, 7.0, -7.0}) {
            SCOPED_TRACE(::testing::Message() << key << " = " << v);
            for (int algorithm : kModels) {
                // Starts with the Reference, the third zone, hue protection and the correction
                // view switched on, so that a bad value reaches the code that reads it. The key
                // under test is written afterwards and replaces its entry here; for "algorithm" it
                // also replaces the loop's model.
                Settings s = zonari(
                    algorithm,
                    {{"zonari_balance", 2}, {"zonari_zones", 1}, {"zonari_hue_protect", 1}, {"zonari_diagnostic", 2}});
                s.values[key] = v;
                const Image out = finishingRender(Zonari, request, s);
                ASSERT_EQ(out.width, source.width);
                ASSERT_EQ(out.height, source.height);
                // Colours are not checked, since extreme gains may make them meaningless; size and
                // alpha must hold whatever the settings.
                for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i].a, source.pixels[i].a);
            }
        }
    }
    // Choices outside their options take their first (or "any other") branch.
    for (double v : {kNaN, 7.0, -1.0}) {
        SCOPED_TRACE(v);
        EXPECT_TRUE(samePixels(run(source, zonari(1, {{"zonari_zones", v}})), run(source, zonari(1))));
        EXPECT_TRUE(samePixels(run(source, zonari(1, {{"zonari_balance", v}})), run(source, zonari(1))));
        EXPECT_TRUE(samePixels(run(source, zonari(1, {{"zonari_diagnostic", v}})), run(source, zonari(1))));
        // Goes through rounded(), which turns the stored double into an option number, so NaN is
        // covered as well as 7 and -1. Each has to give the same unit gains as option 0.
        expectSameGain(neutralTarget(finishing::rounded(Settings{{{"t", v}}}, "t", 0)), neutralTarget(0));
    }
}

TEST(ZonariHostile, RenderRefusesOutOfRangeValues) {
    const Image source = textured(8, 8);
    for (const char* key : {"zonari_blend", "zonari_hue", "zonari_zones", "zonari_ax"}) {
        for (double v : {kNaN, kInf, 1e300, -1e300}) {
            SCOPED_TRACE(::testing::Message() << key << " = " << v);
            // Unlike finishingRender, render has to throw and name the offending parameter in the
            // message. The joined string is a temporary, but it lives until the full call ends, so
            // the pointer from c_str() stays valid inside it.
            testing::expectThrows<std::invalid_argument>(
                [&] {
                    render(Zonari, requestFor(source), zonari(1, {{key, v}}));
                },
                (std::string("Invalid parameter ") + key).c_str());
        }
    }
}

// ---------------------------------------------------------------- pinned bits

// Golden bits of small frames from this machine's Release build (x86-64,
// glibc's libm, no contraction) of the first, untuned renderer; they pin that
// speed work keeps every output bit. Another C library may round exp, exp2 or
// atan2 differently in the last place: re-take them there from this code.
TEST(ZonariBits, SmallFramesKeepTheirHashes) {
    struct Case {
        const char* what;
        int algorithm;
        std::map<std::string, double> overrides;
        std::uint64_t expected;
    };
    // The two default cases share one hash because the models give identical bits at the default
    // settings. A change that moves only one of them has made the models diverge there.
    const std::vector<Case> cases = {
        {"0.1 defaults", 0, {}, 0xb3cfb680773ab7a9ull},
        {"0.1 sampled, three zones",
         0,
         {{"zonari_balance", 1}, {"zonari_zones", 1}, {"zonari_blend", 0.5}},
         0xd29ba66d81eafbcfull},
        {"0.2 defaults", 1, {}, 0xb3cfb680773ab7a9ull},
        {"0.2 sampled, warm target, half strength",
         1,
         {{"zonari_balance", 1}, {"zonari_target", 1}, {"zonari_neutral_strength", 0.5}, {"zonari_sample_radius", 0.1}},
         0x9ce3209465f4ba83ull},
        {"0.2 three zones, hue protection",
         1,
         {{"zonari_zones", 1},
          {"zonari_hue_protect", 0.8},
          {"zonari_hue", 20},
          {"zonari_cwarm", -1},
          {"zonari_cexposure", 0.5},
          {"zonari_color_protect", 0.7}},
         0x93c4c02f616b7dbbull},
        {"0.2 zone weights", 1, {{"zonari_zones", 1}, {"zonari_diagnostic", 1}}, 0x1ac661a5661c8151ull},
        {"0.2 applied correction", 1, {{"zonari_diagnostic", 2}, {"zonari_atint", 1.5}}, 0xf993019c62ab9a75ull},
        {"0.2 supplied reference, cool target",
         1,
         {{"zonari_balance", 2}, {"zonari_target", 2}},
         0x447bfdfcd780b78aull},
    };
    // The hashes depend on this generated frame and its size as well as on the renderer, so
    // changing either means taking the hashes again.
    const Image source = textured(36, 20);
    // Read only in balance mode 2 of Refined 0.2: another size and its own
    // colours.
    Image reference = textured(27, 31);
    // The right-hand side is built in full before the assignment, so blue receives the old red and
    // not the value just written.
    for (kelvra::Pixel& p : reference.pixels) p = {p.b + 0.1f, p.g + 0.2f, p.r, 1.0f};
    Request request = requestFor(source);
    request.reference = &reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t got =
            testing::frameHash(finishingRender(Zonari, request, zonari(c.algorithm, c.overrides)));
        // Printed in the form of the table's literals, ready to be copied there. The EXPECT below
        // does not stop the loop, so one run reports each case that differs.
        if (got != c.expected) std::printf("%s: 0x%016llxull\n", c.what, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace orvanta
