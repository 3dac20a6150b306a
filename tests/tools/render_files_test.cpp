// The command's files, read back with OpenEXR and libpng, against the pixels
// the test host renders directly from the same bundle.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "tool.hpp"

namespace tooltest {
namespace {

// Floats are compared by their bit pattern, not by value: 0.0 and -0.0 count as different, and a
// NaN equals another NaN with the same bits. The copy through memcpy keeps the conversion free of
// aliasing trouble.
std::uint32_t bits(float v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Pixels with light in them: the comparisons are not between two black frames.
int litPixels(const ofxhost::Image& image) {
    // Only the first component is looked at, so a pixel lit in the others alone is not counted.
    // The bounds are half open: column x2 and row y2 lie outside the image.
    int lit = 0;
    for (int y = image.bounds.y1; y < image.bounds.y2; ++y)
        for (int x = image.bounds.x1; x < image.bounds.x2; ++x)
            if (image.get(x, y)[0] > 0.0f) ++lit;
    return lit;
}

// "S.SSS s" at `at` in `text`, a number of seconds with three decimals;
// moves `at` past it.
bool seconds(const std::string& text, std::size_t& at) {
    // The first '.' from `at` on fixes where everything else must be. In "0.025 s" read from 0 the
    // dot is at 1, " s" must start at 5, and `at` ends at 7.
    const std::size_t dot = text.find('.', at);
    // `dot == at` refuses a number without a digit before its point. On every refusal `at` stays
    // where it was.
    if (dot == std::string::npos || dot == at || text.compare(dot + 4, 2, " s") != 0) return false;
    // The dot found may belong to later text, so each character from `at` to the third decimal has
    // to be a digit. A sign, a space or a word in between fails here.
    for (std::size_t i = at; i < dot + 4; ++i)
        if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
    at = dot + 6;
    return true;
}

// Takes the literal `w` if it stands exactly at `at`. A failed try does not move `at`, which lets
// progressLine test for an optional part and then go on from the same place.
bool word(const std::string& text, std::size_t& at, const std::string& w) {
    if (text.compare(at, w.size(), w) != 0) return false;
    at += w.size();
    return true;
}

// "HEAD: [read S.SSS s, ]render S.SSS s, write S.SSS s -> PATHS": the
// progress line of one frame, with the seconds spent reading its inputs,
// in the plug-in and writing its files apart.
bool progressLine(const std::string& line, const std::string& head, const std::string& paths) {
    std::size_t at = 0;
    if (!word(line, at, head + ": ")) return false;
    // Without "read " the condition stops at its first term with `at` unmoved, and the parse goes
    // on at "render ". Once "read " is there, its time and the comma after it are required.
    if (word(line, at, "read ") && !(seconds(line, at) && word(line, at, ", "))) return false;
    // The terms run from left to right, each starting where the one before it stopped. The last
    // one refuses anything after the paths, a newline included, so callers pass the line without
    // its end.
    return word(line, at, "render ") && seconds(line, at) && word(line, at, ", write ") && seconds(line, at) &&
           word(line, at, " -> " + paths) && at == line.size();
}

// The file holds the top row first; the host image the bottom row first.
void expectExrMatches(const Exr& exr, const ofxhost::Image& image, bool premultiply) {
    // The sizes have to agree before pixels are looked up by index. A failed ASSERT leaves only
    // this helper; the test that called it carries on.
    ASSERT_EQ(exr.pixels.width, image.width());
    ASSERT_EQ(exr.pixels.height, image.height());
    ASSERT_EQ(exr.pixels.channels, image.components);
    // Every mismatch is counted but only the first five are printed, so an image that is wrong all
    // over does not flood the log. The count is raised only after the bits were found to differ.
    int differences = 0;
    for (int row = 0; row < image.height(); ++row)
        for (int x = 0; x < image.width(); ++x) {
            // Row 0 of the file is y2 - 1 in the host image: with bounds 0 to 54 in y, file row 0
            // reads y = 53 and row 53 reads y = 0. Adding x1 keeps this right for bounds that do
            // not start at 0.
            const std::array<float, 4> v = image.get(image.bounds.x1 + x, image.bounds.y2 - 1 - row);
            for (int c = 0; c < image.components; ++c) {
                // Only the three colour channels are multiplied by alpha; alpha itself is compared
                // as rendered. A colour of 0.5 at alpha 0.5 is expected as 0.25. The comparison is
                // bit for bit, so the file's product has to round exactly as this one does.
                const float want = premultiply && c < 3 ? v[static_cast<std::size_t>(c)] * v[3]
                                                        : v[static_cast<std::size_t>(c)];
                if (bits(exr.pixels.at(x, row, c)) != bits(want) && ++differences <= 5)
                    ADD_FAILURE() << "pixel " << x << ", file row " << row << ", channel " << c << ": "
                                  << exr.pixels.at(x, row, c) << " in the file, " << want << " rendered";
            }
        }
    EXPECT_EQ(differences, 0);
}

// The PNG counterpart of expectExrMatches, with the same row flip. The rendered floats go through
// quantise first and must then match exactly, with no tolerance. Alpha is never multiplied in: a
// PNG holds straight colour.
void expectPngMatches(const Png& png, const ofxhost::Image& image) {
    ASSERT_EQ(png.width, image.width());
    ASSERT_EQ(png.height, image.height());
    ASSERT_EQ(png.channels, image.components);
    int differences = 0;
    for (int row = 0; row < image.height(); ++row)
        for (int x = 0; x < image.width(); ++x) {
            const std::array<float, 4> v = image.get(image.bounds.x1 + x, image.bounds.y2 - 1 - row);
            for (int c = 0; c < image.components; ++c) {
                // The expected sample is a 16-bit value, so the PNG under test has to be a 16-bit
                // one too.
                const std::uint16_t want = quantise(v[static_cast<std::size_t>(c)]);
                if (png.at(x, row, c) != want && ++differences <= 5)
                    ADD_FAILURE() << "pixel " << x << ", file row " << row << ", channel " << c << ": "
                                  << png.at(x, row, c) << " in the file, " << want << " rendered";
            }
        }
    EXPECT_EQ(differences, 0);
}

// One set of settings written twice, for the two sides being compared. `sets` and `params` must
// mean the same thing; nothing here checks that, and changing only one of them makes the two
// renders differ.
struct Case {
    const char* name;
    std::vector<std::string> sets;  // for the command
    std::map<std::string, double> params;  // the same, for the test host
    // Tells the EXR test whether the host's image needs its alpha multiplied in before the
    // comparison. The PNG test does not read it.
    bool skyLayer;
};

// No case names an encoding: the command has to choose it from the file type, while each test adds
// the one it expects to `params`. The command often gets a choice by its label and the host gets
// the index, so finding the index for a label is tested as well.
std::vector<Case> cases() {
    return {
        {"Photographic sky 0.6, composite", {"algorithm=Photographic sky 0.6"}, {{"algorithm", 1}}, false},
        {"Physical sky 0.5 by index, composite", {"algorithm=0"}, {{"algorithm", 0}}, false},
        {"default model, composite", {}, {}, false},
        {"default model, sky layer", {"vespira_output=Sky layer (RGBA)"}, {{"vespira_output", 1}}, true},
        {"lens depth with a long lens",
         {"vespira_fov=12", "vespira_lens_depth=true", "vespira_density=1.4"},
         {{"vespira_fov", 12}, {"vespira_lens_depth", 1}, {"vespira_density", 1.4}},
         false},
    };
}

// `args` is a copy, so the caller's list is left alone. The settings keep their order, which
// matters where one parameter is set twice: {"a=1", "a=0"} becomes --set a=1 --set a=0.
std::vector<std::string> withSets(std::vector<std::string> args, const std::vector<std::string>& sets) {
    for (const std::string& s : sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    return args;
}

// Declared here because ExrDeclaresThePrimariesOfItsEncoding needs it before its definition
// further down.
Pixels platePixels(int width, int height, int channels);

TEST(RenderFiles, ExrHoldsTheLinearRec709FramePremultiplied) {
    // The encoding goes only to the direct render. If the command chose another one for an EXR,
    // the pixels would not match.
    const int linear = encodingIndex("Linear Rec.709");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const Outcome r = run(withSets({"--size", "96x54", "-o", dir.path("sky.exr")}, c.sets));
        ASSERT_EQ(r.exit, 0) << r.err;
        // A successful run must also be silent on stderr, so a stray warning fails the test even
        // when the file is right.
        EXPECT_EQ(r.err, "");
        const Exr exr = readExr(dir.path("sky.exr"));
        // OpenEXR keeps channels sorted by name, hence alpha first and red last.
        EXPECT_EQ(exr.channels, (std::vector<std::string>{"A", "B", "G", "R"}));
        EXPECT_TRUE(exr.allFloat);
        ASSERT_TRUE(exr.chromaticities);
        EXPECT_EQ(exr.primaries, (std::array<float, 8>{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f}));

        std::map<std::string, double> params = c.params;
        params["encoding"] = linear;
        const Direct direct = renderDirect(params, 96, 54);
        EXPECT_GT(litPixels(*direct.image), 20);
        // The multiplication in expectExrMatches is right only if the sky layer really comes back
        // unpremultiplied; otherwise alpha would be applied twice to the expected colour.
        EXPECT_EQ(direct.premultiplication, c.skyLayer ? kOfxImageUnPreMultiplied : kOfxImageOpaque);
        // A sky layer comes back unpremultiplied; EXR readers expect premultiplied colour.
        expectExrMatches(exr, *direct.image, c.skyLayer);
    }
}

TEST(RenderFiles, PngHoldsTheSrgbFrameIn16BitsStraight) {
    const int srgb = encodingIndex("sRGB / Rec.709");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        // The long spelling --output is used here and -o in the EXR test, so both get exercised.
        const Outcome r = run(withSets({"--size", "96x54", "--output", dir.path("sky.png")}, c.sets));
        ASSERT_EQ(r.exit, 0) << r.err;
        const Png png = readPng(dir.path("sky.png"));
        EXPECT_EQ(png.depth, 16);
        EXPECT_TRUE(png.srgb);

        std::map<std::string, double> params = c.params;
        params["encoding"] = srgb;
        const Direct direct = renderDirect(params, 96, 54);
        EXPECT_GT(litPixels(*direct.image), 20);
        // The same comparison serves composite and sky layer, because neither has alpha multiplied
        // in for a PNG.
        expectPngMatches(png, *direct.image);
    }
}

TEST(RenderFiles, AnEncodingSetByHandIsWhatTheFileHolds) {
    const int acescg = encodingIndex("ACEScg");
    Scratch dir;
    // The setting must reach both the render and the header. Changing only the header would fail
    // the pixel comparison below, and changing only the pixels would fail the primaries.
    const Outcome r = run({"--size", "48x27", "--set", "algorithm=1", "--set", "encoding=ACEScg", "-o", dir.path("a.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Exr exr = readExr(dir.path("a.exr"));
    ASSERT_TRUE(exr.chromaticities);
    EXPECT_EQ(exr.primaries, (std::array<float, 8>{0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}));
    const Direct direct = renderDirect({{"algorithm", 1}, {"encoding", acescg}}, 48, 27);
    expectExrMatches(exr, *direct.image, false);
}

TEST(RenderFiles, ExrDeclaresThePrimariesOfItsEncoding) {
    // Four x, y pairs in the order red, green, blue, white. Encodings that differ only in their
    // transfer curve share one set, as the three Rec.709 rows do and the two ACES rows with `ap1`.
    const std::array<float, 8> rec709{0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
    const std::array<float, 8> ap1{0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f};
    const struct {
        const char* encoding;
        std::array<float, 8> primaries;
    } rows[] = {
        {"Gamma 2.4 / Rec.709", rec709},
        {"sRGB / Rec.709", rec709},
        {"Linear Rec.709", rec709},
        {"DaVinci Wide Gamut / Intermediate", {0.8f, 0.313f, 0.1682f, 0.9877f, 0.079f, -0.1155f, 0.3127f, 0.3290f}},
        {"ACEScct", ap1},
        {"ACEScg", ap1},
        {"Linear Rec.2020", {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f}},
    };
    // Mix 0 hands the plate back unrendered: only the header is under test.
    Scratch dir;
    writeExr(dir.path("plate.exr"), platePixels(8, 4, 4));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.encoding);
        const Outcome r = run({"--plate", dir.path("plate.exr"), "--set", "mix=0", "--set",
                               std::string("encoding=") + row.encoding, "-o", dir.path("out.exr")});
        // Every row writes the same out.exr, so a run that failed must end the test here; reading
        // on could pick up the file of the row before.
        ASSERT_EQ(r.exit, 0) << r.err;
        const Exr exr = readExr(dir.path("out.exr"));
        ASSERT_TRUE(exr.chromaticities);
        EXPECT_EQ(exr.primaries, row.primaries);
    }
}

TEST(RenderFiles, RenderScaleMakesAProxyOfTheFrame) {
    Scratch dir;
    // Both sides are odd on purpose: half of 65x37 is 32.5x18.5, and the proxy must round up to
    // 33x19.
    const Outcome r = run({"--size", "65x37", "--scale", "0.5", "--set", "algorithm=1", "-o", dir.path("proxy.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("(33x19)"), std::string::npos) << r.out;
    // The host gets the full size and the scale, not the proxy's size, so both sides start from
    // the same frame. The 0.0 is the time.
    const Direct direct = renderDirect({{"algorithm", 1}, {"encoding", encodingIndex("Linear Rec.709")}}, 65, 37, 0.0, 0.5);
    ASSERT_EQ(direct.image->width(), 33);
    expectExrMatches(readExr(dir.path("proxy.exr")), *direct.image, false);
}

TEST(RenderFiles, FrameRangeWritesOneFilePerFrameAtItsTime) {
    Scratch dir;
    const Outcome r = run({"--size", "48x27", "--frames", "2-4", "--set", "vespira_twinkle=1", "--set", "algorithm=1", "-o",
                       dir.path("sky.####.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    // The frames next to both ends must be missing: the range 2-4 includes its ends and nothing
    // beyond them.
    EXPECT_FALSE(exists(dir.path("sky.0001.exr")));
    EXPECT_FALSE(exists(dir.path("sky.0005.exr")));

    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // The loop below indexes `lines` by frame, so a wrong number of lines has to end the test
    // here.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const int linear = encodingIndex("Linear Rec.709");
    // Holds on to the images after each `direct` is gone, for the comparison of the first and last
    // frame after the loop.
    std::vector<std::shared_ptr<ofxhost::Image>> rendered;
    for (int frame = 2; frame <= 4; ++frame) {
        SCOPED_TRACE(frame);
        char name[32];
        std::snprintf(name, sizeof name, "sky.%04d.exr", frame);
        // The head has both the frame number and its place in the range: frame 2 is "1/3" and
        // frame 4 is "3/3".
        const std::string head = "frame " + std::to_string(frame) + " (" + std::to_string(frame - 1) + "/3, 48x27)";
        EXPECT_TRUE(progressLine(lines[static_cast<std::size_t>(frame - 2)], head, dir.path(name)))
            << lines[static_cast<std::size_t>(frame - 2)];
        const Direct direct =
            renderDirect({{"vespira_twinkle", 1}, {"algorithm", 1}, {"encoding", linear}}, 48, 27, frame);
        expectExrMatches(readExr(dir.path(name)), *direct.image, false);
        rendered.push_back(direct.image);
    }
    // Twinkle makes the frames differ, so each file shows its own time.
    EXPECT_NE(std::memcmp(rendered[0]->data, rendered[2]->data, rendered[0]->storage.size()), 0);
}

TEST(RenderFiles, SingleFrameAtATimeNamesItsFrameNumber) {
    Scratch dir;
    // Without --frames the time alone fills the "####", giving 0007, and the progress line has no
    // "1/1" count.
    const Outcome r = run({"--size", "32x18", "--time", "7", "--set", "algorithm=1", "-o", dir.path("sky.####.png")});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(exists(dir.path("sky.0007.png")));
    // back() must not be called on an empty string, so this check has to come first and end the
    // test.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_TRUE(progressLine(r.out.substr(0, r.out.size() - 1), "frame 7 (32x18)", dir.path("sky.0007.png"))) << r.out;
}

// A plate with a different value in every pixel, alpha below 1, values
// outside [0, 1]: top row first, as in the file.
Pixels platePixels(int width, int height, int channels) {
    Pixels p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            // Alpha rises from 0.25 at the left edge and stays below 1: at width 40 the last
            // column has 0.25 + 0.75 * 39 / 40 = 0.98125.
            const float a = 0.25f + 0.75f * static_cast<float>(x) / static_cast<float>(width);
            // The colours already have alpha multiplied in, as EXR expects. Red grows with the
            // row, and only the top row has the bright blue, 1.5 * a, so a flipped image or one
            // clamped to 1 cannot pass unnoticed.
            const float v[4] = {0.01f * static_cast<float>(row) * a, 0.3f * a, (row == 0 ? 1.5f : 0.02f) * a, a};
            // `channels` may be at most 4, the length of `v`. With 3, alpha is left out but the
            // colours keep their factor.
            for (int c = 0; c < channels; ++c) p.values.push_back(v[c]);
        }
    return p;
}

// The host image of a plate: the bottom row first.
std::shared_ptr<ofxhost::Image> hostPlate(const Pixels& p, const char* premultiplication) {
    auto image = ofxhost::Image::make({0, 0, p.width, p.height}, p.channels);
    image->fill([&](int x, int y) {
        // A plate without alpha is opaque: with three channels the fourth value stays 1.
        std::array<float, 4> v = {0.0f, 0.0f, 0.0f, 1.0f};
        // The host's y counts from the bottom and the plate's rows from the top, so y = 0 reads
        // the last row.
        for (int c = 0; c < p.channels; ++c) v[static_cast<std::size_t>(c)] = p.at(x, p.height - 1 - y, c);
        return v;
    });
    // The label has to fit the pixels. Plates from platePixels have alpha multiplied in, so both
    // callers pass kOfxImagePreMultiplied.
    image->setPremultiplication(premultiplication);
    return image;
}

TEST(RenderFiles, ExrPlateIsTheSourceTheRightWayUp) {
    Scratch dir;
    const Pixels plate = platePixels(40, 24, 4);
    writeExr(dir.path("plate.exr"), plate);
    // No --size is given: the frame must take its 40x24 from the plate, which the progress line
    // then confirms.
    const Outcome r = run({"--plate", dir.path("plate.exr"), "--set", "algorithm=1", "-o", dir.path("out.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(progressLine(r.out.substr(0, r.out.size() - 1), "frame 0 (40x24)", dir.path("out.exr"))) << r.out;
    // progressLine also accepts a line without the reading time, so that part is looked for
    // separately when there is an input to read.
    EXPECT_NE(r.out.find(": read "), std::string::npos) << r.out;
    const Direct direct = renderDirect({{"algorithm", 1}, {"encoding", encodingIndex("Linear Rec.709")}}, 40, 24, 0.0,
                                       1.0, hostPlate(plate, kOfxImagePreMultiplied));
    // With a premultiplied source the result is premultiplied already, so the comparison below
    // must not multiply by alpha again.
    EXPECT_EQ(direct.premultiplication, kOfxImagePreMultiplied);
    expectExrMatches(readExr(dir.path("out.exr")), *direct.image, false);
}

TEST(RenderFiles, ZeroMixGivesThePlateBackBitForBit) {
    Scratch dir;
    const Pixels plate = platePixels(20, 12, 4);
    writeExr(dir.path("plate.exr"), plate);
    const Outcome r = run({"--plate", dir.path("plate.exr"), "--set", "mix=0", "-o", dir.path("out.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Exr out = readExr(dir.path("out.exr"));
    // The loop runs over the plate's values and indexes the output with the same number, so the
    // sizes must agree first.
    ASSERT_EQ(out.pixels.values.size(), plate.values.size());
    for (std::size_t i = 0; i < plate.values.size(); ++i) ASSERT_EQ(bits(out.pixels.values[i]), bits(plate.values[i])) << i;

    // The same for PNG: 16-bit straight RGBA and 8-bit RGB plates.
    Png png16{5, 3, 4, 16, false, {}};
    // The samples spread over the whole 16-bit range and wrap: i = 15 gives 61485, i = 16 gives
    // 65584 - 65536 = 48. Low bytes vary too, so a pass through 8 bits would show, and alpha is
    // rarely full, so a pass through premultiplied colour would risk changing samples.
    for (int i = 0; i < 5 * 3 * 4; ++i) png16.samples.push_back(static_cast<std::uint16_t>(i * 4099 % 65536));
    writePng(dir.path("plate16.png"), png16);
    const Outcome r16 = run({"--plate", dir.path("plate16.png"), "--set", "mix=0", "-o", dir.path("out16.png")});
    ASSERT_EQ(r16.exit, 0) << r16.err;
    EXPECT_EQ(readPng(dir.path("out16.png")).samples, png16.samples);

    Png png8{4, 2, 3, 8, false, {}};
    // The largest sample is 23 * 11 = 253, which still fits in 8 bits.
    for (int i = 0; i < 4 * 2 * 3; ++i) png8.samples.push_back(static_cast<std::uint16_t>(i * 11));
    writePng(dir.path("plate8.png"), png8);
    const Outcome r8 = run({"--plate", dir.path("plate8.png"), "--set", "mix=0", "-o", dir.path("out8.png")});
    ASSERT_EQ(r8.exit, 0) << r8.err;
    // An RGB plate gives an RGBA file, opaque.
    const Png out8 = readPng(dir.path("out8.png"));
    ASSERT_EQ(out8.channels, 4);
    // Each RGB pixel gains an alpha: 24 samples in, 32 out.
    ASSERT_EQ(out8.samples.size(), png8.samples.size() / 3 * 4);
    // An 8-bit sample times 257 is its exact 16-bit equal: 255 becomes 65535 and 253 becomes
    // 65021. The added alpha has to be 65535.
    for (std::size_t i = 0; i < png8.samples.size() / 3; ++i)
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_EQ(out8.samples[4 * i + c], c < 3 ? png8.samples[3 * i + c] * 257 : 65535) << i << ", " << c;

    // And an RGB EXR plate an RGBA EXR, alpha 1.
    const Pixels rgb = platePixels(6, 3, 3);
    writeExr(dir.path("rgb.exr"), rgb);
    const Outcome rgbRun = run({"--plate", dir.path("rgb.exr"), "--set", "mix=0", "-o", dir.path("rgb-out.exr")});
    ASSERT_EQ(rgbRun.exit, 0) << rgbRun.err;
    const Exr rgbOut = readExr(dir.path("rgb-out.exr"));
    EXPECT_EQ(rgbOut.channels, (std::vector<std::string>{"A", "B", "G", "R"}));
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < 6; ++x) {
            // The colours must come through bit for bit although the pixel gains a channel; the
            // alpha that is added must not scale them.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(bits(rgbOut.pixels.at(x, row, c)), bits(rgb.at(x, row, c)));
            EXPECT_EQ(rgbOut.pixels.at(x, row, 3), 1.0f);
        }
}

TEST(RenderFiles, PlateOfTheOtherFileTypeIsConvertedToTheOutputEncoding) {
    Scratch dir;
    Pixels plate;
    plate.width = 4;
    plate.height = 1;
    plate.channels = 3;
    // The values lie on both sides of the point where the sRGB curve turns from a straight line
    // into a power, so both branches of the formula below are used.
    plate.values = {0.0f, 0.0031308f, 0.18f, 0.5f, 1.0f, 0.02f, 0.7f, 0.001f, 0.25f, 0.9f, 0.04f, 0.6f};
    writeExr(dir.path("plate.exr"), plate);
    const Outcome r = run({"--plate", dir.path("plate.exr"), "--set", "mix=0", "-o", dir.path("out.png")});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Png out = readPng(dir.path("out.png"));
    ASSERT_EQ(out.samples.size(), plate.values.size() / 3 * 4);
    for (std::size_t i = 0; i < plate.values.size(); ++i) {
        const double v = plate.values[i];
        // The curve is written out here rather than taken from the command, so the expected values
        // are independent. For 0.001 the straight part gives 0.01292, a sample of about 846.7.
        const double srgb = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
        // Maps an index in the RGB plate to the RGBA file: i = 4 is pixel 1, green, and so sample
        // 5. The tolerance is one 16-bit step; the added alpha is not looked at here.
        EXPECT_NEAR(out.samples[i / 3 * 4 + i % 3], srgb * 65535.0, 1.0) << i;
    }
}

TEST(RenderFiles, ProxyPlateIsTheAreaMeanOfTheFullPlate) {
    Scratch dir;
    Pixels plate;
    plate.width = 4;
    plate.height = 2;
    plate.channels = 3;
    plate.values = {0.1f, 0.2f, 0.3f, 0.3f, 0.2f, 0.1f, 0.5f, 0.5f, 0.5f, 0.7f, 0.9f, 1.1f,
                    0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.0f, 0.0f};
    writeExr(dir.path("plate.exr"), plate);
    const Outcome r = run({"--plate", dir.path("plate.exr"), "--scale", "0.5", "--set", "mix=0", "-o", dir.path("out.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Exr out = readExr(dir.path("out.exr"));
    ASSERT_EQ(out.pixels.width, 2);
    ASSERT_EQ(out.pixels.height, 1);
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 3; ++c) {
            // Each proxy pixel covers a 2x2 block. For x = 0 and red that is (0.1 + 0.3 + 0.0 +
            // 0.1) / 4 = 0.125. The sum is made in double, hence a small tolerance instead of
            // equal bits.
            double sum = 0.0;
            for (int row = 0; row < 2; ++row)
                for (int dx = 0; dx < 2; ++dx) sum += plate.at(2 * x + dx, row, c);
            EXPECT_NEAR(out.pixels.at(x, 0, c), sum / 4.0, 1e-6) << x << ", " << c;
        }
}

TEST(RenderFiles, PlateWindowsComeBackWithTheFrame) {
    Scratch dir;
    const Pixels plate = platePixels(20, 12, 4);
    const Window display{-4, -2, 39, 29};
    // The pair is the data window's upper left corner, which lies inside a display window that
    // starts at negative coordinates.
    writeExr(dir.path("plate.exr"), plate, {5, 3}, &display);

    // Handed back unrendered: the same pixels at the same place.
    const Outcome bypass = run({"--plate", dir.path("plate.exr"), "--set", "mix=0", "-o", dir.path("same.exr")});
    ASSERT_EQ(bypass.exit, 0) << bypass.err;
    const Exr same = readExr(dir.path("same.exr"));
    // Windows include their last row and column: 20 columns from 5 end at 24, and 12 rows from 3
    // end at 14.
    EXPECT_EQ(same.dataWindow, (Window{5, 3, 24, 14}));
    EXPECT_EQ(same.displayWindow, display);
    ASSERT_EQ(same.pixels.values.size(), plate.values.size());
    for (std::size_t i = 0; i < plate.values.size(); ++i) ASSERT_EQ(bits(same.pixels.values[i]), bits(plate.values[i])) << i;

    // Rendered: the frame is the data window.
    const Outcome r = run({"--plate", dir.path("plate.exr"), "--set", "algorithm=1", "-o", dir.path("sky.exr")});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Exr sky = readExr(dir.path("sky.exr"));
    EXPECT_EQ(sky.dataWindow, (Window{5, 3, 24, 14}));
    EXPECT_EQ(sky.displayWindow, display);
    // The host's plate starts at 0, 0 and knows nothing of the windows. The match below therefore
    // also shows that the plate's place in its display window does not change the render.
    const Direct direct = renderDirect({{"algorithm", 1}, {"encoding", encodingIndex("Linear Rec.709")}}, 20, 12, 0.0,
                                       1.0, hostPlate(plate, kOfxImagePreMultiplied));
    expectExrMatches(sky, *direct.image, false);

    // A proxy: both windows at half their place and size, rounded outwards.
    const Outcome half = run({"--plate", dir.path("plate.exr"), "--set", "mix=0", "--scale", "0.5", "-o",
                              dir.path("half.exr")});
    ASSERT_EQ(half.exit, 0) << half.err;
    const Exr proxy = readExr(dir.path("half.exr"));
    // The corner 2.5, 1.5 goes down to 2, 1 and the size halves to 10x6, so the last column is 2 +
    // 10 - 1 = 11 and the last row 1 + 6 - 1 = 6.
    EXPECT_EQ(proxy.dataWindow, (Window{2, 1, 11, 6}));
    // The 44x32 display window becomes 22x16 from -2, -1, so it ends at 19, 14.
    EXPECT_EQ(proxy.displayWindow, (Window{-2, -1, 19, 14}));
}

TEST(RenderFiles, OneRenderWritesEveryOutput) {
    Scratch dir;
    // The order of the outputs matters: the first one decides the encoding of the render, and the
    // progress line lists the paths in the same order.
    const Outcome r = run({"--size", "48x27", "--set", "algorithm=1", "--set", "vespira_output=Sky layer (RGBA)", "-o",
                           dir.path("sky.exr"), "-o", dir.path("sky.png")});
    ASSERT_EQ(r.exit, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(progressLine(r.out.substr(0, r.out.size() - 1), "frame 0 (48x27)",
                             dir.path("sky.exr") + ", " + dir.path("sky.png")))
        << r.out;
    // Rendered once in the first file's encoding; the PNG converted to its own.
    const Direct linear =
        renderDirect({{"algorithm", 1}, {"vespira_output", 1}, {"encoding", encodingIndex("Linear Rec.709")}}, 48, 27);
    EXPECT_GT(litPixels(*linear.image), 20);
    // This is the sky layer, so the EXR has alpha multiplied in while the PNG from the same render
    // stays straight.
    expectExrMatches(readExr(dir.path("sky.exr")), *linear.image, true);
    // The converted PNG is held against a render made in sRGB from the start. After quantising,
    // the two must agree in every sample, so the conversion may not cost even one 16-bit step.
    const Direct srgb =
        renderDirect({{"algorithm", 1}, {"vespira_output", 1}, {"encoding", encodingIndex("sRGB / Rec.709")}}, 48, 27);
    const Png png = readPng(dir.path("sky.png"));
    EXPECT_TRUE(png.srgb);
    expectPngMatches(png, *srgb.image);
}

// `pattern` with its "####" replaced by the frame number, as the command names files.
std::string numbered(const std::string& pattern, long long frame) {
    char digits[32];
    // Pads to at least four digits, and longer numbers simply grow: frame 2 gives 0002 and frame
    // 12345 stays 12345.
    std::snprintf(digits, sizeof digits, "%04lld", frame);
    // `pattern` must contain "####"; the first one found is replaced.
    const std::size_t at = pattern.find("####");
    return pattern.substr(0, at) + digits + pattern.substr(at + 4);
}

// The progress lines of a two-frame range, frames 1 and 2, each file named
// by its pattern with the frame number.
void expectTwoFrameLines(const std::string& out, const std::vector<std::string>& patterns) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << out;
    // getline hides whether the last line was ended, so the final newline is checked on its own.
    // With two lines found, `out` cannot be empty here.
    EXPECT_EQ(out.back(), '\n');
    for (long long frame = 1; frame <= 2; ++frame) {
        std::string paths;
        // Several files of one frame share a line, joined by ", " in the order they were given to
        // the command.
        for (const std::string& p : patterns) paths += (paths.empty() ? "" : ", ") + numbered(p, frame);
        const std::string head = "frame " + std::to_string(frame) + " (" + std::to_string(frame) + "/2, 48x27)";
        EXPECT_TRUE(progressLine(lines[static_cast<std::size_t>(frame - 1)], head, paths))
            << lines[static_cast<std::size_t>(frame - 1)];
    }
}

// Frames 1-2 of a 48x27 sky with `sets`, into each of `files` in `dir`;
// the progress lines are checked. Gives the outcome and the full patterns.
std::pair<Outcome, std::vector<std::string>> twoFrames(const Scratch& dir, const std::vector<std::string>& sets,
                                                       const std::vector<std::string>& files) {
    std::vector<std::string> args = withSets({"--size", "48x27", "--frames", "1-2", "--set", "algorithm=1"}, sets);
    std::vector<std::string> patterns;
    for (const std::string& f : files) {
        patterns.push_back(dir.path(f));
        args.insert(args.end(), {"-o", patterns.back()});
    }
    Outcome r = run(args);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded and the function goes on to its return.
    EXPECT_EQ(r.exit, 0);
    expectTwoFrameLines(r.out, patterns);
    return {std::move(r), std::move(patterns)};
}

const char* const kSkyLayerInPngWarning =
    "vespira-render: warning: a PNG holds straight alpha, which cannot carry the sky layer's emissive light: colour "
    "above its alpha clamps and light where alpha is 0 is lost; an EXR keeps it (premultiplied)\n";

TEST(RenderFiles, SkyLayerInPngIsWarnedOfOnceAndStillWritten) {
    struct Warned {
        const char* name;
        const char* output;  // the value of vespira_output
        std::vector<std::string> files;
    };
    const Warned cases[] = {
        {"by label, PNG only", "Sky layer (RGBA)", {"sky.####.png"}},
        {"by index, PNG after an EXR", "1", {"sky.####.exr", "sky.####.png"}},
    };
    for (const Warned& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        // The binding names the pair from twoFrames, which has already checked the exit status and
        // the progress lines.
        const auto [r, patterns] = twoFrames(dir, {std::string("vespira_output=") + c.output}, c.files);
        // The whole of stderr is compared, so a second copy of the warning, one per frame say,
        // would fail just as a missing one does.
        EXPECT_EQ(r.err, kSkyLayerInPngWarning);
        for (const std::string& p : patterns)
            for (long long frame = 1; frame <= 2; ++frame) EXPECT_TRUE(exists(numbered(p, frame))) << p << frame;
    }
    // The PNG holds what the plug-in rendered, the warning notwithstanding.
    Scratch dir;
    // The warning is not tied to a range: a single frame must give it too.
    const Outcome r = run({"--size", "48x27", "--set", "algorithm=1", "--set", "vespira_output=1", "-o",
                           dir.path("sky.png")});
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, kSkyLayerInPngWarning);
    const Direct srgb =
        renderDirect({{"algorithm", 1}, {"vespira_output", 1}, {"encoding", encodingIndex("sRGB / Rec.709")}}, 48, 27);
    EXPECT_GT(litPixels(*srgb.image), 20);
    expectPngMatches(readPng(dir.path("sky.png")), *srgb.image);
}

TEST(RenderFiles, NoWarningForTheSkyLayerInExrOrTheCompositeInPng) {
    struct Quiet {
        const char* name;
        std::vector<std::string> sets;
        std::vector<std::string> files;
    };
    // The last case sets the parameter twice. The later value has to win, so a warning raised by
    // the first --set alone would be caught.
    const Quiet cases[] = {
        {"sky layer, EXR only", {"vespira_output=Sky layer (RGBA)"}, {"sky.####.exr"}},
        {"sky layer by index, EXR only", {"vespira_output=1"}, {"a.####.exr", "b.####.exr"}},
        {"composite by default, PNG", {}, {"sky.####.png"}},
        {"composite by label, PNG and EXR", {"vespira_output=Composite"}, {"sky.####.png", "sky.####.exr"}},
        {"composite by index after the sky layer, PNG", {"vespira_output=1", "vespira_output=0"}, {"sky.####.png"}},
    };
    for (const Quiet& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        // The rest of the outcome is checked inside twoFrames; only the silence on stderr is left
        // to test here.
        EXPECT_EQ(twoFrames(dir, c.sets, c.files).first.err, "");
    }
}

// Each file is made under a temporary name and renamed into place: the
// file still gets the mode a new file gets, an older file is replaced, and
// a name that is a symbolic link is written through to its file.
TEST(RenderFiles, OutputsReplaceOlderFilesWithTheUsualModeAndThroughLinks) {
    Scratch dir;
    Scratch elsewhere;
    // umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
    // the whole process, so the old value must be back before any file is written.
    const mode_t mask = umask(0);
    umask(mask);
    // The old content is plain text and not an EXR, so reading the file back below works only if
    // it was replaced.
    writeText(dir.path("old.exr"), "an older file\n");
    writeText(elsewhere.path("target.png"), "the link's file\n");
    // The target lies in another folder, which tells apart writing through the link and replacing
    // the link by a file in `dir`.
    ASSERT_EQ(symlink(elsewhere.path("target.png").c_str(), dir.path("link.png").c_str()), 0);
    const Outcome r = run({"--size", "32x18", "--set", "algorithm=1", "-o", dir.path("old.exr"), "-o", dir.path("new.png"),
                           "-o", dir.path("link.png")});
    ASSERT_EQ(r.exit, 0) << r.err;
    // Both listings are exact, so a temporary file left beside the output or beside the link's
    // target would show.
    EXPECT_EQ(filesIn(dir.dir), (std::vector<std::string>{"link.png", "new.png", "old.exr"}));
    EXPECT_EQ(filesIn(elsewhere.dir), std::vector<std::string>{"target.png"});
    EXPECT_EQ(readExr(dir.path("old.exr")).pixels.width, 32);
    // Both PNGs come from one render, so equal samples show that the link's target got the new
    // image.
    EXPECT_EQ(readPng(elsewhere.path("target.png")).samples, readPng(dir.path("new.png")).samples);
    struct stat info {};
    // lstat looks at the link itself, where stat would follow it to the target; the link must
    // still be a link after the run.
    ASSERT_EQ(lstat(dir.path("link.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    for (const std::string& path : {dir.path("old.exr"), dir.path("new.png"), elsewhere.path("target.png")}) {
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // A new file normally gets 0666 without the bits in the umask, for instance 0644 under
        // 022. A temporary file made with a private mode and renamed as it is would fail here.
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << path;
    }
}

// All four channels hold the same value, colour included, so the tests that use it as a mask do
// not depend on which channel the command reads.
Png flatPng(int width, int height, std::uint16_t alpha) {
    Png p{width, height, 4, 16, false, {}};
    for (int i = 0; i < width * height; ++i) p.samples.insert(p.samples.end(), {alpha, alpha, alpha, alpha});
    return p;
}

// Sums the colour samples of rows fromRow up to but not including toRow, counted from the top as
// in the file. Alpha is left out, since an opaque black frame would otherwise not sum to 0.
long long light(const Png& png, int fromRow, int toRow) {
    long long sum = 0;
    for (int row = fromRow; row < toRow; ++row)
        for (int x = 0; x < png.width; ++x)
            for (int c = 0; c < 3; ++c) sum += png.at(x, row, c);
    return sum;
}

TEST(RenderFiles, MaskAndProtectionLimitTheSky) {
    Scratch dir;
    const std::vector<std::string> base = {"--size", "48x28", "--set", "algorithm=1"};
    // Each call starts from a fresh copy of `base`, so options from one render do not leak into
    // the next. Exit is only EXPECTed, because a lambda that returns a value cannot use ASSERT.
    auto render = [&](std::vector<std::string> extra, const std::string& out) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("-o");
        args.push_back(dir.path(out));
        const Outcome r = run(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        return readPng(dir.path(out));
    };
    const Png plain = render({}, "plain.png");
    // Without light in the plain render, the checks for 0 below would hold whatever the mask did.
    ASSERT_GT(light(plain, 0, 28), 0);

    writePng(dir.path("none.png"), flatPng(48, 28, 0));
    writePng(dir.path("full.png"), flatPng(48, 28, 65535));
    // Mask and protection work in opposite ways: an all-zero mask and a full protection both
    // remove the sky entirely.
    EXPECT_EQ(light(render({"--mask", dir.path("none.png")}, "a.png"), 0, 28), 0);
    // A fully open mask must change nothing at all, so every sample is compared and not just the
    // sum of light. The same goes for an all-zero protection.
    EXPECT_EQ(render({"--mask", dir.path("full.png")}, "b.png").samples, plain.samples);
    EXPECT_EQ(light(render({"--protection", dir.path("full.png")}, "c.png"), 0, 28), 0);
    EXPECT_EQ(render({"--protection", dir.path("none.png")}, "d.png").samples, plain.samples);

    // A mask open in its top half only (as the file shows it) lets the sky
    // into the top half of the output only.
    Png top = flatPng(48, 28, 0);
    // Samples are stored from the top row down, so the first half, 2688 of 5376, is exactly rows 0
    // to 13.
    for (std::size_t i = 0; i < top.samples.size() / 2; ++i) top.samples[i] = 65535;
    writePng(dir.path("top.png"), top);
    const Png masked = render({"--mask", dir.path("top.png")}, "e.png");
    // Checks the direction as well as the effect: a mask read upside down would put the light into
    // rows 14 to 27.
    EXPECT_EQ(light(masked, 14, 28), 0);
    // The open half must hold as much light as without a mask, so the mask's edge may not dim the
    // row next to it.
    EXPECT_EQ(light(masked, 0, 14), light(plain, 0, 14));
}

}  // namespace
}  // namespace tooltest
