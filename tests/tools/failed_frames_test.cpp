// What can still stop a range after its checks: a write that fails, an
// input damaged in its pixel data or holding values the plug-in refuses.
// The command stops at that frame with exit 1 and a message naming the frame
// and the file; the frames before it are whole, the stopped frame has no
// file, an older file under its name is kept, and no temporary file is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "tool.hpp"

namespace tooltest {
namespace {

std::vector<std::uint32_t> exrBits(const std::string& path) {
    std::vector<std::uint32_t> bits;
    for (float v : readExr(path).pixels.values) {
        std::uint32_t b = 0;
        std::memcpy(&b, &v, sizeof b);
        bits.push_back(b);
    }
    return bits;
}

TEST(FailedFrames, AFailedWriteLeavesNoPartAndKeepsTheOlderFile) {
    // A file size limit makes the write fail as a full disk would, on the
    // command's real path. The files of a 480x270 frame are far beyond it.
    const struct {
        const char* name;
        std::vector<std::string> outputs;  // the first is the one reported
        bool older;                        // a complete file of another render is there first
    } cases[] = {
        {"exr, nothing there before", {"sky.exr"}, false},
        {"exr over an older file", {"sky.exr"}, true},
        {"png, nothing there before", {"sky.png"}, false},
        {"png over an older file", {"sky.png"}, true},
        {"both types at once over older files", {"sky.exr", "sky.png"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        std::vector<std::string> outputs;
        for (const std::string& o : c.outputs) outputs.insert(outputs.end(), {"-o", dir.path(o)});
        auto args = [&](const char* algorithm) {
            std::vector<std::string> a = {"--size", "480x270", "--set", algorithm};
            a.insert(a.end(), outputs.begin(), outputs.end());
            return a;
        };
        std::vector<std::string> before;
        if (c.older) {
            const Outcome first = run(args("algorithm=1"));
            ASSERT_EQ(first.exit, 0) << first.err;
            for (const std::string& o : c.outputs) before.push_back(fileBytes(dir.path(o)));
        }
        Launch limited;
        limited.fileSizeLimit = 4096;
        const Outcome r = runStarted(args("algorithm=0"), limited);
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "vespira-render: frame 0: cannot write " + dir.path(c.outputs[0]) + ": File too large\n");
        EXPECT_EQ(r.out, "");
        if (c.older) {
            EXPECT_EQ(filesIn(dir.dir).size(), c.outputs.size());
            for (std::size_t i = 0; i < c.outputs.size(); ++i)
                EXPECT_TRUE(fileBytes(dir.path(c.outputs[i])) == before[i]) << c.outputs[i] << " changed";
        } else {
            EXPECT_EQ(filesIn(dir.dir), std::vector<std::string>{});
        }
    }
}

// A plate with light in every pixel, different in each of the three frames.
Pixels plate(int frame) {
    Pixels p;
    p.width = 48;
    p.height = 28;
    p.channels = 4;
    for (int i = 0; i < p.width * p.height; ++i) {
        const float v = 0.02f * static_cast<float>(frame) + 0.001f * static_cast<float>(i % 97);
        p.values.insert(p.values.end(), {v, 0.5f * v, 0.25f + v, 1.0f});
    }
    return p;
}

// Cut short inside the last block of pixel data (or the last PNG image
// chunk): the header and the EXR's table of offsets are whole.
void cut(const std::string& path, std::size_t keep) { writeText(path, fileBytes(path).substr(0, keep)); }

TEST(FailedFrames, AnInputDamagedInItsPixelsStopsTheRangeAtItsFrame) {
    struct Case {
        const char* name;
        const char* role;  // "--plate", "--mask", "--protection"
        const char* ext;
        // Damages the frame 2 file at `path`; returns what the command says after "vespira-render: frame 2: ".
        std::function<std::string(const std::string& path)> damage;
    };
    const std::vector<Case> cases = {
        {"an EXR plate cut short", "--plate", "exr",
         [](const std::string& path) {
             cut(path, fileBytes(path).size() - 16);
             return "cannot read the plate " + path + ": truncated EXR: its pixel data ends early";
         }},
        {"a PNG plate cut short", "--plate", "png",
         [](const std::string& path) {
             const std::size_t keep = fileBytes(path).size() - 40;
             cut(path, keep);
             return "cannot read the plate " + path + ": truncated PNG: the file ends after " + std::to_string(keep) +
                    " bytes";
         }},
        {"an EXR plate whose table of offsets is damaged", "--plate", "exr",
         [](const std::string& path) {
             std::string bytes = fileBytes(path);
             const std::size_t table = exrOffsetTable(bytes);
             EXPECT_NE(table, std::string::npos);
             bytes.replace(table, 8, std::string(8, '\xff'));
             writeText(path, bytes);
             return "cannot read the plate " + path + ": damaged EXR: its table of pixel-block offsets is damaged";
         }},
        {"an EXR plate holding NaN", "--plate", "exr",
         [](const std::string& path) {
             Pixels p = plate(2);
             p.values[123] = std::nanf("");
             writeExr(path, p);
             return "the plug-in answered status 11 (kOfxStatErrValue: a value it does not accept); it logged "
                    "nothing; likely cause: the Source image, from the plate " +
                    path + ", holds NaN or infinite values";
         }},
        {"an EXR mask holding infinity", "--mask", "exr",
         [](const std::string& path) {
             Pixels p = plate(2);
             p.values[7] = INFINITY;
             writeExr(path, p);
             return "the plug-in answered status 11 (kOfxStatErrValue: a value it does not accept); it logged "
                    "nothing; likely cause: the Mask image, from the mask " +
                    path + ", holds NaN or infinite values";
         }},
        {"a PNG protection cut short", "--protection", "png",
         [](const std::string& path) {
             const std::size_t keep = fileBytes(path).size() / 2;
             cut(path, keep);
             return "cannot read the protection " + path + ": truncated PNG: the file ends after " +
                    std::to_string(keep) + " bytes";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch dir;
        const std::string input = dir.path(std::string("in.####.") + c.ext);
        for (int frame = 1; frame <= 3; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "in.%04d.%s", frame, c.ext);
            if (std::strcmp(c.ext, "exr") == 0) {
                writeExr(dir.path(name), plate(frame));
            } else {
                Png png{48, 28, 4, 16, false, {}};
                for (float v : plate(frame).values) png.samples.push_back(quantise(v));
                writePng(dir.path(name), png);
            }
        }
        std::vector<std::string> args = {c.role, input, "--frames", "1-3", "--set", "algorithm=1"};
        if (std::strcmp(c.role, "--plate") != 0) args.insert(args.end(), {"--size", "48x28"});
        auto into = [&](const std::string& pattern) {
            std::vector<std::string> a = args;
            a.insert(a.end(), {"-o", pattern});
            return a;
        };
        // The frame a full run writes first.
        const Outcome whole = run(into(dir.path("whole.####.exr")));
        ASSERT_EQ(whole.exit, 0) << whole.err;
        const std::vector<std::uint32_t> first = exrBits(dir.path("whole.0001.exr"));
        for (const char* name : {"whole.0001.exr", "whole.0002.exr", "whole.0003.exr"})
            ASSERT_EQ(std::remove(dir.path(name).c_str()), 0);
        char second[32];
        std::snprintf(second, sizeof second, "in.0002.%s", c.ext);
        const std::string said = c.damage(dir.path(second));
        const std::vector<std::string> inputs = filesIn(dir.dir);

        const Outcome r = run(into(dir.path("sky.####.exr")));
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.err, "vespira-render: frame 2: " + said + "\n");
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        EXPECT_EQ(r.out.rfind("frame 1 (1/3, 48x28): ", 0), 0u) << r.out;
        std::vector<std::string> after = inputs;
        after.push_back("sky.0001.exr");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(filesIn(dir.dir), after);
        EXPECT_EQ(exrBits(dir.path("sky.0001.exr")), first);
    }
}

}  // namespace
}  // namespace tooltest
