// The command's own pieces, in process: frame names, the command line,
// numbers as --list prints them, and the picture conversions between files
// and the plug-in.

#include <gtest/gtest.h>

#include <cmath>

#include "tools/vespira_render/command_line.hpp"
#include "tools/vespira_render/parameters.hpp"
#include "tools/vespira_render/pictures.hpp"

namespace vespira_render {
namespace {

// Four hashes make a field and four is its least width: 7 becomes 0007, 12345 keeps its five
// digits, and the sign of -1 takes one of the places, giving -001. A pattern with three hashes, or
// none, comes back as it was.
TEST(FrameName, ReplacesEveryFieldWithTheZeroPaddedFrame) {
    const struct {
        const char* pattern;
        long long frame;
        const char* name;
    } rows[] = {
        {"sky.####.exr", 7, "sky.0007.exr"},     {"sky.####.exr", 12345, "sky.12345.exr"},
        {"sky.####.exr", -1, "sky.-001.exr"},    {"####/sky.####.png", 3, "0003/sky.0003.png"},
        {"sky.exr", 9, "sky.exr"},               {"sky.###.exr", 9, "sky.###.exr"},
    };
    for (const auto& row : rows) EXPECT_EQ(frameName(row.pattern, row.frame), row.name) << row.pattern;
}

TEST(CommandLine, DefaultsAndBothValueForms) {
    // Even the defaults are read with an output given, because an empty command line throws
    // UsageError, as checked further down.
    const Options o = parseCommandLine({"-o", "a.png"});
    EXPECT_EQ(o.width, 1920);
    EXPECT_EQ(o.height, 1080);
    EXPECT_EQ(o.time, 0.0);
    EXPECT_EQ(o.scale, 1.0);
    EXPECT_FALSE(o.range);

    // The first equals sign ends the option's name and the rest is its value, so
    // --set=algorithm=Photographic sky 0.6 keeps its second equals sign and its spaces.
    const Options p = parseCommandLine({"--output=b.exr", "--size=64x32", "--set=algorithm=Photographic sky 0.6",
                                        "--set", "mix=0.5", "--scale=0.25", "--time=-2.5"});
    EXPECT_EQ(p.outputs, (std::vector<std::string>{"b.exr"}));
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, 32);
    // Both forms of --set add to one list, in the order given, and the text is not yet split into
    // name and value here.
    EXPECT_EQ(p.sets, (std::vector<std::string>{"algorithm=Photographic sky 0.6", "mix=0.5"}));
    EXPECT_EQ(p.scale, 0.25);
    EXPECT_EQ(p.time, -2.5);

    // Either bound of a range may be negative.
    const struct {
        const char* range;
        long long first, last;
    } ranges[] = {{"1-3", 1, 3}, {"-5-3", -5, 3}, {"-5--1", -5, -1}, {"4-4", 4, 4}};
    // A leading minus belongs to the number, so the separator is the first dash after a digit:
    // -5--1 reads as -5 and -1. Splitting at the very first dash would leave the first bound
    // empty.
    for (const auto& r : ranges) {
        const Options q = parseCommandLine({"--frames", r.range, "-o", "a.####.png"});
        EXPECT_EQ(q.first, r.first) << r.range;
        EXPECT_EQ(q.last, r.last) << r.range;
    }
    // Several outputs from one render; a range needs #### in every one.
    const Options two = parseCommandLine({"-o", "a.####.exr", "--output", "b.####.png", "--threads", "3",
                                          "--stretch-mattes", "--frames", "1-2"});
    // The order of the outputs is kept whichever spelling names them.
    EXPECT_EQ(two.outputs, (std::vector<std::string>{"a.####.exr", "b.####.png"}));
    EXPECT_EQ(two.threads, 3);
    EXPECT_TRUE(two.stretchMattes);
    EXPECT_EQ(parseCommandLine({"-o", "a.png"}).threads, 0);
    // Here b.png has no field, so frames 1 and 2 would both go to the same file.
    EXPECT_THROW(parseCommandLine({"--frames", "1-2", "-o", "a.####.exr", "-o", "b.png"}), UsageError);
    // One frame needs no frame field; --list and --help need no output.
    EXPECT_NO_THROW(parseCommandLine({"--frames", "4-4", "-o", "a.png"}));
    EXPECT_TRUE(parseCommandLine({"--list"}).list);
    EXPECT_TRUE(parseCommandLine({"-h"}).help);
    EXPECT_THROW(parseCommandLine({}), UsageError);
    // A lone number is not a range; one frame is written with both bounds, as 4-4.
    EXPECT_THROW(parseCommandLine({"--frames", "3", "-o", "a.png"}), UsageError);
    // Number parsers commonly accept inf and nan as valid text, so being finite is a condition of
    // its own.
    EXPECT_THROW(parseCommandLine({"--scale", "inf", "-o", "a.png"}), UsageError);
    EXPECT_THROW(parseCommandLine({"--time", "nan", "-o", "a.png"}), UsageError);
}

// The text must read back as the same double with no digits to spare: 0.8 stays short, while 0.1 +
// 0.2 needs 17 digits to differ from 0.3. Negative zero loses its sign, and a million is written
// out in full where 1e-9 takes an exponent.
TEST(FormatNumber, ShortestTextThatReadsBack) {
    const struct {
        double value;
        const char* text;
    } rows[] = {{0.0, "0"},       {-0.0, "0"},      {1.0, "1"},     {0.8, "0.8"},       {-89.9, "-89.9"},
                {1000000, "1000000"}, {0.001, "0.001"}, {0.14, "0.14"}, {1e-9, "1e-09"}, {0.1 + 0.2, "0.30000000000000004"}};
    for (const auto& row : rows) EXPECT_EQ(formatNumber(row.value), row.text) << row.value;
}

// Just the name and the kind are filled in, which is what these lookups are tested on; the other
// members keep their defaults.
std::vector<ParamInfo> someParams() {
    std::vector<ParamInfo> params(5);
    params[0].name = "vespira_density";
    params[0].kind = ParamKind::number;
    params[1].name = "vespira_seed";
    params[1].kind = ParamKind::number;
    params[2].name = "vespira_twinkle_speed";
    params[2].kind = ParamKind::number;
    params[3].name = "effect";
    // The one group among four numbers, named so that an exact match for it can be asked for
    // below.
    params[3].kind = ParamKind::group;
    params[4].name = "mix";
    params[4].kind = ParamKind::number;
    return params;
}

TEST(ClosestNames, TyposAndFragmentsFindTheirParameter) {
    const std::vector<ParamInfo> params = someParams();
    // The best match comes first, so index 0 is the suggestion under test. Reading it needs a list
    // that is not empty.
    EXPECT_EQ(closestNames(params, "vespira_densty")[0], "vespira_density");
    EXPECT_EQ(closestNames(params, "VESPIRA_SEED")[0], "vespira_seed");
    // Plain edit distance would prefer mix, at most 7 edits away, to the 14 letters missing from
    // the full name, so a name that contains the typed text has to rank higher.
    EXPECT_EQ(closestNames(params, "twinkle")[0], "vespira_twinkle_speed");
    EXPECT_EQ(closestNames(params, "mixx")[0], "mix");
    // Groups are not values, so never offered.
    for (const std::string& n : closestNames(params, "effect", 10)) EXPECT_NE(n, "effect");
    // The last argument caps the list, and the cap is reached even though mix is the one name with
    // an x in it.
    EXPECT_EQ(closestNames(params, "x", 2).size(), 2u);
}

// The values are four to a pixel, so the list must hold w * h * 4 floats; the helper does not
// check that.
Picture rgba(int w, int h, Alpha alpha, std::vector<float> values) {
    Picture p;
    p.width = w;
    p.height = h;
    p.channels = 4;
    p.alpha = alpha;
    p.pixels = std::move(values);
    return p;
}

TEST(Pictures, AlphaConversions) {
    // Three pixels for three cases: half covered with a value above 1, colour under zero coverage,
    // and fully covered.
    const Picture straight = rgba(3, 1, Alpha::straight, {0.5f, 1.0f, 2.0f, 0.5f, 0.3f, 0.3f, 0.3f, 0.0f,
                                                          0.25f, 0.5f, 0.75f, 1.0f});
    const Picture pre = withAlpha(straight, Alpha::premultiplied);
    EXPECT_EQ(pre.alpha, Alpha::premultiplied);
    // Exact comparison works because the factors are 0.5, 0 and 1: the 2.0 becomes 1.0, the hidden
    // 0.3 becomes 0, and the last pixel is unchanged.
    EXPECT_EQ(pre.pixels, (std::vector<float>{0.25f, 0.5f, 1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f, 0.5f, 0.75f,
                                              1.0f}));
    // Back again: light without coverage cannot be straight, so it goes.
    const Picture back = withAlpha(rgba(1, 1, Alpha::premultiplied, {0.2f, 0.1f, 0.0f, 0.0f}), Alpha::straight);
    // Going to straight divides by alpha, and 0.2 / 0 has no finite answer, so zero coverage needs
    // a branch of its own.
    EXPECT_EQ(back.pixels, (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
    // The first pixel survives the round trip, 0.25 / 0.5 = 0.5.
    EXPECT_EQ(withAlpha(pre, Alpha::straight).pixels[0], 0.5f);
    // Opaque pictures keep their values either way.
    const Picture opaque = rgba(1, 1, Alpha::opaque, {0.4f, 0.5f, 0.6f, 0.5f});
    // The pixel stores an alpha of 0.5 on purpose: the opaque tag decides, not the stored value,
    // so nothing is multiplied or divided by it.
    EXPECT_EQ(withAlpha(opaque, Alpha::premultiplied).pixels, opaque.pixels);
    EXPECT_EQ(withAlpha(opaque, Alpha::straight).pixels, opaque.pixels);
}

TEST(Pictures, SrgbCurveBothWays) {
    Picture p;
    p.width = 6;
    p.height = 1;
    p.channels = 3;
    // The values include the curve's join at 0.0031308, some on its straight part, two above 1 and
    // one below 0, so neither direction may clip.
    p.pixels = {0.0f, 0.0031308f, 0.18f, 0.5f, 1.0f, 4.0f, -0.18f, 0.001f, 0.04f, 0.2f, 0.7f, 0.9f,
                0.01f, 0.02f, 0.03f, 0.6f, 0.8f, 1.5f};
    const Picture encoded = linearToSrgb(p);
    EXPECT_NEAR(encoded.pixels[2], 0.4613561, 1e-6);  // 18% grey
    EXPECT_NEAR(encoded.pixels[3], 0.7353570, 1e-6);
    EXPECT_FLOAT_EQ(encoded.pixels[4], 1.0f);
    EXPECT_NEAR(encoded.pixels[6], -0.4613561, 1e-6);  // odd: negative values keep their size
    const Picture decoded = srgbToLinear(encoded);
    // The tolerance grows with the value, from 2e-6 near zero to 1e-5 at 4.0, because float error
    // grows in the same way.
    for (std::size_t i = 0; i < p.pixels.size(); ++i) EXPECT_NEAR(decoded.pixels[i], p.pixels[i], 2e-6 * (1 + std::fabs(p.pixels[i]))) << i;
}

TEST(Pictures, ScaledIsTheAreaMean) {
    // Half size: each new pixel is the mean of a 2 x 2 block.
    Picture grid;
    grid.width = 4;
    grid.height = 2;
    grid.channels = 3;
    grid.alpha = Alpha::opaque;
    // Pixel i holds i, 2i and 1, so the rows of the first channel are 0 1 2 3 and 4 5 6 7.
    for (int i = 0; i < 8; ++i) grid.pixels.insert(grid.pixels.end(), {float(i), float(2 * i), 1.0f});
    const Picture half = scaled(grid, 0.5);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    // The left block holds 0, 1, 4 and 5, with a mean of 2.5. The constant third channel, checked
    // last, shows that the weights add up to 1.
    EXPECT_FLOAT_EQ(half.at(0, 0)[0], (0 + 1 + 4 + 5) / 4.0f);
    EXPECT_FLOAT_EQ(half.at(1, 0)[1], 2 * (2 + 3 + 6 + 7) / 4.0f);
    EXPECT_FLOAT_EQ(half.at(1, 0)[2], 1.0f);

    // A third: 3 pixels become 1 (ceil), covering all three equally.
    Picture row;
    row.width = 3;
    row.height = 1;
    row.channels = 3;
    row.pixels = {3, 0, 0, 6, 0, 0, 9, 0, 0};
    const Picture third = scaled(row, 1.0 / 3.0);
    ASSERT_EQ(third.width, 1);
    // A weight of one third is not exact in binary, hence a tolerance around (3 + 6 + 9) / 3.
    EXPECT_NEAR(third.at(0, 0)[0], 6.0, 1e-5);

    // Straight colour is weighted by its coverage: a transparent pixel adds
    // no colour to its neighbour.
    const Picture straight = rgba(2, 1, Alpha::straight, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f});
    const Picture one = scaled(straight, 0.5);
    ASSERT_EQ(one.width, 1);
    EXPECT_EQ(one.alpha, Alpha::straight);
    // Red is (1 * 1 + 0 * 0) / (1 + 0) = 1, where a plain mean would darken it to 0.5. Alpha
    // itself is the plain mean, 0.5.
    EXPECT_FLOAT_EQ(one.at(0, 0)[0], 1.0f);
    EXPECT_FLOAT_EQ(one.at(0, 0)[1], 0.0f);
    EXPECT_FLOAT_EQ(one.at(0, 0)[3], 0.5f);

    // Enlarging repeats pixels; scale 1 changes nothing.
    const Picture twice = scaled(row, 2.0);
    // New pixels 0 and 1 come from source pixel 0 and the next two from source pixel 1, so the
    // step from 3 to 6 falls between 1 and 2.
    ASSERT_EQ(twice.width, 6);
    EXPECT_EQ(twice.at(1, 0)[0], 3.0f);
    EXPECT_EQ(twice.at(2, 0)[0], 6.0f);
    EXPECT_EQ(scaled(row, 1.0).pixels, row.pixels);
}

TEST(Pictures, RgbGainsAnOpaqueAlpha) {
    Picture p;
    p.width = 1;
    p.height = 2;
    p.channels = 3;
    p.pixels = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    const Picture q = withAlphaChannel(p);
    EXPECT_EQ(q.channels, 4);
    // With this tag withAlpha leaves the values alone, so an RGB picture can go to either alpha
    // form unchanged.
    EXPECT_EQ(q.alpha, Alpha::opaque);
    EXPECT_EQ(q.pixels, (std::vector<float>{0.1f, 0.2f, 0.3f, 1.0f, 0.4f, 0.5f, 0.6f, 1.0f}));
}

}  // namespace
}  // namespace vespira_render
