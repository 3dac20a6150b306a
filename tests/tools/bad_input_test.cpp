// Bad input is reported plainly, with a non-zero exit and no output file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "tool.hpp"

namespace tooltest {
namespace {

// One row of a test table: a command line and what it must lead to. Rows are filled by position,
// so a new field belongs at the end, and a row that leaves off the last value keeps `part` false
// and is compared with the whole of standard error.
struct Case {
    const char* name;
    std::vector<std::string> args;  // "DIR/" is replaced by the scratch folder
    // In these tables 2 goes with a refusal that the arguments alone decide, and 1 with one that
    // depends on files, folders or the plug-in.
    int exit;
    std::string message;  // the whole of standard error, or a part when `part`
    bool part = false;
};

// Fills the scratch folder into a row's arguments. The list is taken by value, so the const table
// row stays as written. A bare "DIR" becomes the folder itself and a leading "DIR/" a path within
// it; the word further inside an argument is left alone, so a row must give a path as an argument
// of its own, not as --plate=DIR/p.png.
std::vector<std::string> inDir(const Scratch& dir, std::vector<std::string> args) {
    for (std::string& a : args)
        if (a == "DIR") {
            a = dir.dir;
        } else if (a.rfind("DIR/", 0) == 0) {
            // rfind with position 0 can match at the start and nowhere else. Dropping the four
            // characters of "DIR/" leaves the relative name: "DIR/no/such/out.png" gives
            // path("no/such/out.png").
            a = dir.path(a.substr(4));
        }
    return args;
}

// Runs the command once per row and compares exit code and message. The files the rows name are
// not created, so these refusals have to come from the arguments themselves, for instance from the
// ending of p.tif.
TEST(BadInput, ParametersAndOptionsAreRefusedWithTheirReason) {
    // Rows that set `part` leave out text that is not fixed here, such as the scratch path in
    // front of "out.png is given twice", or skip the rest of a longer message. The others pin
    // standard error to the last character, including its newline.
    const std::vector<Case> cases = {
        {"unknown name", {"--set", "vespira_densty=1"}, 2,
         "vespira-render: unknown parameter \"vespira_densty\"; closest: vespira_density", true},
        {"unknown name without prefix", {"--set", "twinkle=0.5"}, 2, "closest: vespira_twinkle", true},
        {"number above its range", {"--set", "vespira_density=2.5"}, 2,
         "vespira-render: vespira_density=2.5: out of range; \"Star population\" takes 0 to 2\n"},
        {"number below its range", {"--set", "vespira_pitch=-90"}, 2,
         "vespira-render: vespira_pitch=-90: out of range; \"Camera pitch\" takes -89.9 to 89.9\n"},
        {"not a number", {"--set", "vespira_seed=lots"}, 2,
         "vespira-render: vespira_seed=lots: not a number; \"Sky seed\" takes 0 to 1000000\n"},
        {"not finite", {"--set", "mix=nan"}, 2, "vespira-render: mix=nan: not a number; \"Mix\" takes 0 to 1\n"},
        {"unknown option label", {"--set", "algorithm=Photographic sky 9"}, 2,
         "vespira-render: algorithm=Photographic sky 9: not an option of \"Processing model\"; options: 0 "
         "\"Physical sky 0.5\", 1 \"Photographic sky 0.6\", 2 \"Photographic sky 1.0\"\n"},
        {"option index out of range", {"--set", "vespira_output=2"}, 2,
         "vespira-render: vespira_output=2: out of range; \"Output\" takes an option label or 0 to 1 (0 "
         "\"Composite\", 1 \"Sky layer (RGBA)\")\n"},
        {"not a boolean", {"--set", "vespira_lens_depth=maybe"}, 2,
         "vespira-render: vespira_lens_depth=maybe: not a boolean; \"Fainter stars with longer lenses\" takes 0, 1, "
         "true or false\n"},
        {"a group", {"--set", "effect=1"}, 2, "vespira-render: \"effect\" is a group, not a value to set\n"},
        {"no value", {"--set", "vespira_density"}, 2, "vespira-render: --set vespira_density: expected NAME=VALUE\n"},
        {"unknown option", {"--colour", "red"}, 2, "vespira-render: unknown option --colour (--help lists the options)\n"},
        {"option without value", {"-o", "DIR/out.png", "--size"}, 2, "vespira-render: --size needs a value\n"},
        {"bad size", {"--size", "0x10"}, 2, "vespira-render: --size 0x10: expected WIDTHxHEIGHT", true},
        {"size beyond the image limit", {"--size", "5000x5000"}, 2,
         "vespira-render: --size 5000x5000: more than 16,777,216 pixels, the plug-in's image limit\n"},
        {"bad scale", {"--scale", "0"}, 2, "vespira-render: --scale 0: expected a number above 0, e.g. 0.5\n"},
        {"bad frames", {"--frames", "5-2", "-o", "DIR/a.####.png"}, 2, "vespira-render: --frames 5-2: expected", true},
        {"time and frames", {"--time", "1", "--frames", "1-2"}, 2,
         "vespira-render: --time and --frames both choose the frames: give one\n"},
        {"range into one file", {"--frames", "1-3", "-o", "DIR/a.png"}, 2,
         "a frame range needs #### in the name, one file per frame\n", true},
        {"size and plate", {"--size", "8x8", "--plate", "DIR/p.png"}, 2,
         "vespira-render: --size and --plate both give the frame size: give one\n"},
        {"unsupported output", {"-o", "DIR/a.jpg"}, 2, "the name must end in .exr or .png\n", true},
        {"no threads", {"--threads", "0"}, 2, "vespira-render: --threads 0: expected a whole number from 1 to 1024\n"},
        {"an output twice", {"-o", "DIR/out.png", "-o", "DIR/out.png"}, 2, "out.png is given twice\n", true},
        {"unsupported plate type", {"--plate", "DIR/p.tif"}, 2, "p.tif: unsupported image (the name must end in .exr or .png)\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, so that a file written by one cannot affect the check of the
        // next.
        Scratch dir;
        std::vector<std::string> args = inDir(dir, c.args);
        // A row without "-o" gets out.png appended, which gives the check at the end a file to
        // look for. The arguments go last, so the row that tests --size without a value has to
        // name its own output first: otherwise "-o" would follow --size and could be taken as its
        // value.
        bool hasOutput = false;
        for (const std::string& a : args) hasOutput = hasOutput || a == "-o";
        if (!hasOutput) args.insert(args.end(), {"-o", dir.path("out.png")});
        const Outcome r = run(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        if (c.part) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.message);
        }
        // The reason belongs on standard error, so standard output has to stay empty.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(dir.path("out.png")));
    }
}

// Prepares one folder of bad inputs, each wrong in a single way, then runs the command on them.
// The files have to exist before the table is built, because its messages use the measured size of
// the cut PNG as well as the scratch paths.
TEST(BadInput, UnreadableOrUnsupportedInputFilesAreNamed) {
    Scratch dir;
    // The names end in .png and .exr, so the check of the ending lets them through and the content
    // is what gets refused.
    writeText(dir.path("text.png"), "not an image\n");
    writeText(dir.path("text.exr"), "not an image either\n");
    // A valid EXR of 4 by 2 pixels with a single channel, hence 8 values. It can be read, but has
    // no R, G and B to serve as a plate.
    Pixels grey;
    grey.width = 4;
    grey.height = 2;
    grey.channels = 1;
    grey.values.assign(8, 0.5f);
    writeExr(dir.path("grey.exr"), grey);
    // A complete image when written, despite the variable's name: 8 by 8 pixels of 4 channels take
    // 256 values. The cut is made below, on the bytes of the file.
    Png truncated{8, 8, 4, 16, false, std::vector<std::uint16_t>(8 * 8 * 4, 1000)};
    // Declared outside the block because the expected message for cut.png states this number of
    // bytes.
    std::size_t cutSize = 0;
    writePng(dir.path("whole.png"), truncated);
    {
        std::string bytes;
        std::FILE* f = std::fopen(dir.path("whole.png").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buffer[4096];
        // fread returns 0 at the end of the file, which ends the loop. The last piece is usually
        // shorter than the buffer, so n bytes are appended and not all 4096.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
        // The first half still begins with the PNG signature, so the file is recognised as a PNG
        // and reported as truncated, not as "not a PNG file".
        writeText(dir.path("cut.png"), bytes.substr(0, bytes.size() / 2));
        cutSize = bytes.size() / 2;
    }
    // Folders whose names end like images pass the check of the ending, so the command has to
    // notice by itself that there is no file to read.
    ASSERT_EQ(mkdir(dir.path("folder.png").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.path("folder.exr").c_str(), 0755), 0);
    writeText(dir.path("empty.png"), "");
    writeText(dir.path("empty.exr"), "");
    // An EXR of three blocks of 16 rows, damaged in one place each: its
    // table of block offsets, then the second block's row, length and data.
    Pixels smooth;
    // 40 rows in blocks of 16 make three blocks, of 16, 16 and 8 rows. The table of offsets then
    // has three entries of 8 bytes, 24 bytes in all.
    smooth.width = 40;
    smooth.height = 40;
    smooth.channels = 4;
    // Red climbs by 0.001 per pixel, from 0 to 1.599, while the other three channels stay
    // constant.
    for (int i = 0; i < 40 * 40; ++i)
        smooth.values.insert(smooth.values.end(), {0.001f * static_cast<float>(i), 0.2f, 0.3f, 1.0f});
    writeExr(dir.path("smooth.exr"), smooth);
    const std::string exr = fileBytes(dir.path("smooth.exr"));
    const std::size_t table = exrOffsetTable(exr);
    // Stops the test if the table was not found: npos + 8 would wrap round to a small number and
    // the wrong bytes would be read and changed.
    ASSERT_NE(table, std::string::npos);
    std::size_t second = 0;  // the second block: its row (4 bytes), its length (4) and its data
    // Reads the table's second entry, which starts 8 bytes in, as a little-endian number. i runs
    // from 7 down to 0, so the highest byte is taken first and shifted up by those after it: bytes
    // 10 02 followed by six zeros (hex) give 0x210, or 528. Without the cast a byte of 0x80 or
    // more could be negative where char is signed, and would set all the higher bits.
    for (std::size_t i = 8; i-- > 0;) second = second << 8 | static_cast<unsigned char>(exr[table + 8 + i]);
    // The furthest change below covers 8 bytes from second + 8, so it ends at second + 16. This
    // keeps it inside the file, where replacing bytes cannot lengthen the copy.
    ASSERT_LT(second + 16, exr.size());
    // Writes a copy of the good file with some bytes overwritten. As many bytes are removed as put
    // in, so the rest stays in place and each file has just the one fault. The good bytes in `exr`
    // are never changed.
    auto damaged = [&](const char* name, std::size_t at, const std::string& bytes) {
        std::string copy = exr;
        copy.replace(at, bytes.size(), bytes);
        writeText(dir.path(name), copy);
    };
    // Sets the first block's offset to all ones, a position far beyond the end of the file.
    damaged("offsets.exr", table, std::string(8, '\xff'));
    // Hex 39 30 00 00 is little-endian for 0x3039, which is 12345, while the image has 40 rows.
    // The length 4 has to be given, since a string built from the literal alone would end at its
    // first zero byte.
    damaged("row.exr", second, std::string("\x39\x30\x00\x00", 4));  // row 12345
    // Little-endian 0x7fffffff, the largest signed 32-bit number: a length of 2147483647 bytes
    // that this small file cannot hold.
    damaged("length.exr", second + 4, "\xff\xff\xff\x7f");
    // Leaves the block's row and length as they were and spoils the first 8 bytes of its data, so
    // the fault shows when the data is decompressed.
    damaged("data.exr", second + 8, std::string(8, '\x55'));
    // Keeps 12 of the table's 24 bytes: the first entry and half of the second. The header before
    // it is whole, so the file is still known as an EXR.
    writeText(dir.path("in-table.exr"), exr.substr(0, table + 12));

    // Messages with "frame 0:" come from faults met while rendering, and those without it from
    // checks made earlier. A change that moves a check from one stage to the other therefore
    // changes the expected text.
    const std::vector<Case> cases = {
        {"missing plate", {"--plate", "DIR/missing.exr"}, 1,
         "vespira-render: cannot read the plate " + dir.path("missing.exr") + ": ", true},
        {"missing png plate", {"--plate", "DIR/missing.png"}, 1,
         "vespira-render: cannot read the plate " + dir.path("missing.png") + ": No such file or directory\n"},
        {"not a png", {"--plate", "DIR/text.png"}, 1,
         "vespira-render: cannot read the plate " + dir.path("text.png") + ": not a PNG file\n"},
        {"cut short", {"--plate", "DIR/cut.png"}, 1,
         "vespira-render: cannot read the plate " + dir.path("cut.png") + ": truncated PNG: the file ends after " +
             std::to_string(cutSize) + " bytes\n"},
        {"not an exr", {"--plate", "DIR/text.exr"}, 1,
         "vespira-render: cannot read the plate " + dir.path("text.exr") + ": not an OpenEXR file\n"},
        {"no colour channels", {"--plate", "DIR/grey.exr"}, 1,
         "vespira-render: cannot read the plate " + dir.path("grey.exr") +
             ": unsupported plate: no R, G and B channels\n"},
        {"a folder as a png plate", {"--plate", "DIR/folder.png"}, 1,
         "vespira-render: cannot read the plate " + dir.path("folder.png") + ": it is a folder\n"},
        {"a folder as an exr plate", {"--plate", "DIR/folder.exr"}, 1,
         "vespira-render: cannot read the plate " + dir.path("folder.exr") + ": it is a folder\n"},
        {"a folder as a mask", {"--size", "8x8", "--mask", "DIR/folder.png", "-o", "DIR/out.png"}, 1,
         "vespira-render: cannot read the mask " + dir.path("folder.png") + ": it is a folder\n"},
        {"an empty png", {"--plate", "DIR/empty.png"}, 1,
         "vespira-render: cannot read the plate " + dir.path("empty.png") + ": the file is empty\n"},
        {"an empty exr", {"--plate", "DIR/empty.exr"}, 1,
         "vespira-render: cannot read the plate " + dir.path("empty.exr") + ": the file is empty\n"},
        {"an exr cut in its table of offsets", {"--plate", "DIR/in-table.exr"}, 1,
         "vespira-render: cannot read the plate " + dir.path("in-table.exr") +
             ": truncated EXR: the file ends before its pixel data\n"},
        // Found only when the pixels are read, in the frame.
        {"a damaged table of offsets", {"--plate", "DIR/offsets.exr"}, 1,
         "vespira-render: frame 0: cannot read the plate " + dir.path("offsets.exr") +
             ": damaged EXR: its table of pixel-block offsets is damaged\n"},
        {"a block with another row", {"--plate", "DIR/row.exr"}, 1,
         "vespira-render: frame 0: cannot read the plate " + dir.path("row.exr") +
             ": damaged EXR: a block of its pixel data is not where its table of offsets says\n"},
        {"a block of an impossible length", {"--plate", "DIR/length.exr"}, 1,
         "vespira-render: frame 0: cannot read the plate " + dir.path("length.exr") +
             ": damaged EXR: a block of its pixel data has a wrong length\n"},
        {"a block that does not decompress", {"--plate", "DIR/data.exr"}, 1,
         "vespira-render: frame 0: cannot read the plate " + dir.path("data.exr") +
             ": damaged EXR: its pixel data does not decompress\n"},
        {"missing mask", {"--mask", "DIR/missing.png"}, 1,
         "vespira-render: cannot read the mask " + dir.path("missing.png") + ": No such file or directory\n"},
        {"missing protection", {"--protection", "DIR/missing.png"}, 1,
         "vespira-render: cannot read the protection " + dir.path("missing.png") + ": No such file or directory\n"},
        {"output folder missing", {"--size", "8x8", "-o", "DIR/no/such/out.png"}, 1,
         "vespira-render: cannot write " + dir.path("no/such/out.png") + ": No such file or directory\n"},
        {"no bundle", {"--bundle", "DIR/nothing.ofx"}, 1, "vespira-render: no plug-in at " + dir.path("nothing.ofx") + "\n"},
        {"folder that is no bundle", {"--bundle", "DIR"}, 1, "is a folder but not a NAME.ofx.bundle\n", true},
        {"a file that is no plug-in", {"--bundle", "DIR/text.png"}, 1, "vespira-render: cannot load the plug-in: dlopen",
         true},
    };
    // All rows share the one prepared folder, which they only read from. Should one of them write
    // out.png, the rows after it would fail their last check as well.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = inDir(dir, c.args);
        bool hasOutput = false;
        for (const std::string& a : args) hasOutput = hasOutput || a == "-o";
        if (!hasOutput) args.insert(args.end(), {"-o", dir.path("out.png")});
        const Outcome r = run(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        if (c.part) {
            // A partial message may come from the middle of the text, as "is a folder but not a
            // NAME.ofx.bundle" does, so the start of standard error is checked separately for the
            // command's name.
            EXPECT_EQ(r.err.rfind("vespira-render: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.message);
        }
        EXPECT_FALSE(exists(dir.path("out.png")));
    }
}

// First gets the plug-in's own refusal through a direct call, then expects the command to pass on
// the same text after the status. The wording is thus not repeated here and may change in the
// plug-in without breaking the test.
TEST(BadInput, PluginStatusIsReportedWithWhatItLogged) {
    // The plug-in refuses a device this build lacks and logs why.
    const Refusal metal = refuseDirect({{"render_backend", 2}, {"encoding", 1}}, 16, 9);
    ASSERT_EQ(metal.status, kOfxStatFailed);
    // messages[0] is used in the expected text below, so the test has to stop here if nothing was
    // logged.
    ASSERT_EQ(metal.messages.size(), 1u);
    Scratch dir;
    // The option is set by its label here and by its index, 2, in the direct call, with the same
    // 16 by 9 frame, so both are expected to end in the same refusal.
    const Outcome r = run({"--size", "16x9", "--set", "render_backend=Metal GPU", "-o", dir.path("out.png")});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "vespira-render: frame 0: the plug-in answered status 1 (kOfxStatFailed: the action failed): " +
                         metal.messages[0] + "\n");
    EXPECT_FALSE(exists(dir.path("out.png")));

    // Refusals without a message get the likely cause the command can see.
    Pixels nan;
    nan.width = 6;
    nan.height = 4;
    nan.channels = 3;
    nan.values.assign(6 * 4 * 3, 0.1f);
    // A single NaN among the 72 values is enough for the plug-in to refuse the image.
    nan.values[7] = std::nanf("");
    writeExr(dir.path("nan.exr"), nan);
    // The sizes are chosen so that the plug-in is reached: 4x4 at scale 17 makes 68x68, far below
    // the pixel limit, so the command's own size check does not answer first. The paths are
    // already complete, so these rows do not go through inDir.
    const Case cases[] = {
        {"a plate holding a NaN", {"--plate", dir.path("nan.exr")}, 1,
         "vespira-render: frame 0: the plug-in answered status 11 (kOfxStatErrValue: a value it does not accept); it "
         "logged nothing; likely cause: the Source image, from the plate " + dir.path("nan.exr") +
             ", holds NaN or infinite values\n"},
        {"a time beyond the plug-in's range", {"--size", "16x9", "--time", "2e9"}, 1,
         "vespira-render: frame 2000000000: region of definition: the plug-in answered status 11 (kOfxStatErrValue: "
         "a value it does not accept); it logged nothing; likely cause: the time 2000000000 is beyond 1000000000 "
         "either side of 0, the plug-in's range\n"},
        {"a render scale above the plug-in's limit", {"--size", "4x4", "--scale", "17"}, 1,
         "vespira-render: frame 0: the plug-in answered status 11 (kOfxStatErrValue: a value it does not accept); it "
         "logged nothing; likely cause: the render scale 17 is above 16, the most the plug-in takes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", dir.path("out.png")});
        const Outcome refused = run(args);
        EXPECT_EQ(refused.exit, c.exit);
        EXPECT_EQ(refused.err, c.message);
        EXPECT_EQ(refused.out, "");
        EXPECT_FALSE(exists(dir.path("out.png")));
    }
}

// Everything a render needs is checked before the first one: nothing is
// written, nothing printed but the reason.
TEST(BadInput, RefusedBeforeAnyRender) {
    Scratch dir;
    // The lambda is called on the spot, which lets the filled image be const. At 48 by 28 it sets
    // the frame size that the mattes below match or miss.
    const Pixels plate = [] {
        Pixels p;
        p.width = 48;
        p.height = 28;
        p.channels = 4;
        p.values.assign(48 * 28 * 4, 0.25f);
        return p;
    }();
    writeExr(dir.path("plate.0001.exr"), plate);
    writeExr(dir.path("plate.0003.exr"), plate);  // 0002 is missing
    // Half the frame's width and height. It is refused as a matte in the table and accepted with
    // --stretch-mattes at the end of the test.
    Png matte{24, 14, 4, 16, false, std::vector<std::uint16_t>(24 * 14 * 4, 65535)};
    writePng(dir.path("small.png"), matte);
    // The limit of 16,777,216 pixels is 4096 x 4096. One more column makes 16,781,312, so this is
    // refused at scale 1.
    writeFlatExr(dir.path("huge.exr"), 4097, 4096, 0.5f);
    // 9,000,000 pixels are within the limit, but at scale 1.5 they become 4500x4500, or
    // 20,250,000, which is not.
    writeFlatExr(dir.path("big.exr"), 3000, 3000, 0.5f);
    writeText(dir.path("file.txt"), "a file, not a folder\n");
    ASSERT_EQ(mkdir(dir.path("folder.exr").c_str(), 0755), 0);
    // The matte of frame 1 fits the frame and that of frame 2 does not. The refusal has to name
    // frame 2, and frame 1 must not have been rendered by then.
    writePng(dir.path("matte.0001.png"), Png{48, 28, 4, 16, false, std::vector<std::uint16_t>(48 * 28 * 4, 65535)});
    writePng(dir.path("matte.0002.png"), matte);
    // Taken after the last input is written, since the listing after each run has to equal it.
    const std::vector<std::string> before = filesIn(dir.dir);

    // Several rows start with something that would work, such as a first output that can be
    // written or a first plate that exists. They fail if the command begins to render before it
    // has checked the rest.
    const std::vector<Case> cases = {
        {"output folder missing in a range", {"--size", "8x8", "--frames", "1-2", "-o", "DIR/missing/sky.####.exr"}, 1,
         "vespira-render: cannot write " + dir.path("missing/sky.0001.exr") + ": No such file or directory\n"},
        {"output folder is a file", {"--size", "8x8", "-o", "DIR/file.txt/sky.exr"}, 1,
         "vespira-render: cannot write " + dir.path("file.txt/sky.exr") + ": Not a directory\n"},
        {"output is a folder", {"--size", "8x8", "-o", "DIR/out.png", "-o", "DIR/folder.exr"}, 1,
         "vespira-render: cannot write " + dir.path("folder.exr") + ": Is a directory\n"},
        {"missing middle frame of a plate range", {"--plate", "DIR/plate.####.exr", "--frames", "1-3", "-o", "DIR/sky.####.exr"},
         1, "vespira-render: cannot read the plate " + dir.path("plate.0002.exr") + ": No such file or directory\n"},
        {"missing middle frame of a mask range",
         {"--plate", "DIR/plate.0001.exr", "--mask", "DIR/plate.####.exr", "--frames", "1-3", "-o", "DIR/sky.####.exr"}, 1,
         "vespira-render: cannot read the mask " + dir.path("plate.0002.exr") + ": No such file or directory\n"},
        {"plate over the pixel limit", {"--plate", "DIR/huge.exr", "-o", "DIR/sky.exr"}, 1,
         "vespira-render: the plate " + dir.path("huge.exr") +
             " is 4097x4096: more than 16,777,216 pixels, the plug-in's image limit\n"},
        {"plate over the pixel limit at its scale", {"--plate", "DIR/big.exr", "--scale", "1.5", "-o", "DIR/sky.exr"}, 1,
         "vespira-render: the plate " + dir.path("big.exr") +
             " is 3000x3000 at --scale 1.5 makes 4500x4500: more than 16,777,216 pixels, the plug-in's image limit\n"},
        {"size over the pixel limit at its scale", {"--size", "4096x4096", "--scale", "2", "-o", "DIR/sky.exr"}, 2,
         "vespira-render: --size 4096x4096 at --scale 2 makes 8192x8192: more than 16,777,216 pixels, the plug-in's "
         "image limit\n"},
        {"mask of another size", {"--size", "48x28", "--mask", "DIR/small.png", "-o", "DIR/sky.exr"}, 1,
         "vespira-render: the mask " + dir.path("small.png") +
             " is 24x14, the frame 48x28: give one of the frame's size, or --stretch-mattes to stretch it over the "
             "frame\n"},
        {"protection of another size", {"--plate", "DIR/plate.0001.exr", "--protection", "DIR/small.png", "-o", "DIR/sky.exr"},
         1,
         "vespira-render: the protection " + dir.path("small.png") +
             " is 24x14, the frame 48x28: give one of the frame's size, or --stretch-mattes to stretch it over the "
             "frame\n"},
        // In a range, the frame and the plate it takes its size from are named.
        {"mask of another size in a range",
         {"--size", "48x28", "--mask", "DIR/matte.####.png", "--frames", "1-2", "-o", "DIR/sky.####.exr"}, 1,
         "vespira-render: frame 2: the mask " + dir.path("matte.0002.png") +
             " is 24x14, the frame 48x28: give one of the frame's size, or --stretch-mattes to stretch it over the "
             "frame\n"},
        {"protection of another size in a range",
         {"--plate", "DIR/plate.####.exr", "--protection", "DIR/small.png", "--frames", "3-3", "-o", "DIR/sky.####.exr"},
         1,
         "vespira-render: frame 3: the protection " + dir.path("small.png") + " is 24x14, the frame 48x28 (the plate " +
             dir.path("plate.0003.exr") +
             "): give one of the frame's size, or --stretch-mattes to stretch it over the frame\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(inDir(dir, c.args));
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        // Comparing the whole listing catches a new file under any name, such as sky.0001.exr from
        // a range, where looking for one output would miss it.
        EXPECT_EQ(filesIn(dir.dir), before);
    }

    // Asked for, a matte of another size is stretched over the frame.
    const Outcome stretched = run({"--size", "48x28", "--mask", dir.path("small.png"), "--stretch-mattes", "--set",
                                   "algorithm=1", "-o", dir.path("sky.exr")});
    // This run comes after the loop because it does write sky.exr, which would make the listing
    // differ from `before`.
    EXPECT_EQ(stretched.exit, 0) << stretched.err;
    EXPECT_TRUE(exists(dir.path("sky.exr")));
}

// A fractional time would be numbered as the rounded frame, whose own
// render would then write over the file or read the same input.
TEST(BadInput, AFractionalTimeIsRefusedWhenANameIsNumberedByFrame) {
    Scratch dir;
    // The rows put the numbered name in turn in the output, in a second output after a plain one,
    // in the plate and in the mask. None of these inputs exists, so the time has to be refused
    // before a file is looked for.
    const struct {
        std::vector<std::string> args;
        // The time as typed: the message has to repeat "3.50" and not shorten it to 3.5.
        const char* time;
        const char* name;  // the numbered name the message gives
    } refused[] = {
        {{"--time", "1.5", "-o", "DIR/o.####.png"}, "1.5", "o.####.png"},
        {{"--time", "2.5", "-o", "DIR/a.png", "-o", "DIR/b.####.exr"}, "2.5", "b.####.exr"},
        {{"--time", "-0.25", "--plate", "DIR/p.####.exr", "-o", "DIR/a.exr"}, "-0.25", "p.####.exr"},
        {{"--time=3.50", "--size", "8x8", "--mask", "DIR/m.####.png", "-o", "DIR/a.exr"}, "3.50", "m.####.png"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(inDir(dir, c.args));
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.err, std::string("vespira-render: --time ") + c.time + " is not a whole frame, and " +
                             dir.path(c.name) + " numbers files by frame: give a whole --time or a name without ####\n");
        EXPECT_EQ(r.out, "");
        // The scratch folder starts empty and is shared by the rows, so it has to be empty after
        // each of them.
        EXPECT_EQ(filesIn(dir.dir), std::vector<std::string>{});
    }

    // Whole times, and fractional ones into a name without ####, render.
    const struct {
        const char* time;
        const char* output;
        // The number is padded with zeros to the four places of ####, so time 2 writes o.0002.png.
        // "3.0" counts as whole despite its decimal point. The three names differ, so no row can
        // pass on a file left by another.
        const char* written;
    } rendered[] = {{"2", "o.####.png", "o.0002.png"}, {"3.0", "o.####.png", "o.0003.png"}, {"1.5", "o.png", "o.png"}};
    for (const auto& c : rendered) {
        SCOPED_TRACE(c.written);
        const Outcome r = run({"--time", c.time, "--size", "16x9", "--set", "algorithm=1", "-o", dir.path(c.output)});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_TRUE(exists(dir.path(c.written)));
    }
}

// Root writes into any folder, so as root the command runs as an
// unprivileged user, who must reach the scratch folder to be refused there.
TEST(BadInput, FolderWithoutWritePermissionIsRefusedFirst) {
    Scratch dir;
    ASSERT_EQ(chmod(dir.dir.c_str(), 0755), 0);
    const std::string locked = dir.path("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);  // whatever the umask
    const Outcome r = run({"--size", "8x8", "-o", locked + "/sky.exr"}, User::unprivileged);
    // Has to come before the checks: without the change of user there is no refusal to compare,
    // and the test is skipped instead of failing.
    if (!r.cannotDrop.empty()) GTEST_SKIP() << "root cannot become an unprivileged user here: " << r.cannotDrop;
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "vespira-render: cannot write " + locked + "/sky.exr: Permission denied\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(filesIn(locked), std::vector<std::string>{});
    // The listing includes folders, so the locked one is expected and anything beside it would be
    // a leftover of the run.
    EXPECT_EQ(filesIn(dir.dir), std::vector<std::string>{"locked"});
    chmod(locked.c_str(), 0755);
}

TEST(BadInput, BundleFolderOrFileMayBeNamed) {
    const std::string binary = ofxhost::defaultBundlePath();
    std::string folder = binary;
    // Each step cuts the last part of the path together with its slash. In the usual layout of an
    // OFX bundle, /x/N.ofx.bundle/Contents/ARCH/N.ofx becomes /x/N.ofx.bundle after three steps.
    for (int i = 0; i < 3; ++i) folder = folder.substr(0, folder.find_last_of('/'));
    // ".ofx.bundle" has 11 characters. This confirms that three steps up did end at the bundle,
    // before the folder is given to the command.
    ASSERT_EQ(folder.substr(folder.size() - 11), ".ofx.bundle");
    // The same plug-in named in three ways: by its binary, by its bundle folder, and by that
    // folder with a trailing slash. Each has to render into a new scratch folder.
    for (const std::string& bundle : {binary, folder, folder + "/"}) {
        SCOPED_TRACE(bundle);
        Scratch dir;
        const Outcome r = run({"--bundle", bundle, "--size", "8x8", "--set", "algorithm=1", "-o", dir.path("out.exr")});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_TRUE(exists(dir.path("out.exr")));
    }
}

}  // namespace
}  // namespace tooltest
