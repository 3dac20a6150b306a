// SIGINT and SIGTERM while a range renders and writes: the command ends by
// the signal with a line saying where it stopped, every file under a frame's
// name is whole and the same as a full run writes, and no temporary file is
// left. The signals land at times spread over the frames; where one lands in
// a run varies, what must hold does not.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tool.hpp"

namespace tooltest {
namespace {

constexpr int kFrames = 3;

// Under ThreadSanitizer the plug-in's render takes most of a frame at any
// size, and a full-size PNG sweep would take minutes for no more phases.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// One compressing thread, so that writing takes most of a frame.
std::vector<std::string> rangeArgs(const std::string& size, const std::string& pattern) {
    return {"--size", size, "--frames", "1-3", "--threads", "1", "--set", "algorithm=1",
            "--set", "vespira_twinkle=1", "-o", pattern};
}

std::string frameFile(const std::string& stem, int frame, const std::string& ext) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%04d.%s", stem.c_str(), frame, ext.c_str());
    return name;
}

// The file's pixels, exactly as they read back.
std::vector<std::uint32_t> pixelBits(const std::string& path, const std::string& ext) {
    std::vector<std::uint32_t> bits;
    if (ext == "exr") {
        for (float v : readExr(path).pixels.values) {
            std::uint32_t b = 0;
            std::memcpy(&b, &v, sizeof b);
            bits.push_back(b);
        }
    } else {
        for (std::uint16_t v : readPng(path).samples) bits.push_back(v);
    }
    return bits;
}

// The seconds a frame spends in the plug-in and in writing, from its
// progress line: "frame 2 (2/3, 960x540): render 0.025 s, write 0.121 s -> ...".
struct Phases {
    double render = 0.05;
    double write = 0.1;
};

Phases phasesOf(const std::string& line) {
    Phases p;
    const std::size_t at = line.find("render ");
    if (at != std::string::npos) std::sscanf(line.c_str() + at, "render %lf s, write %lf s", &p.render, &p.write);
    return p;
}

// What the command says when a signal stops it, and the first frame that
// may be missing then (kFrames + 1: none).
struct Stop {
    std::string where;
    int firstMissing;
};

std::vector<Stop> stops() {
    std::vector<Stop> out = {{"before the first frame", 1}, {"at frame 1", 1}, {"at frame 2; frame 1 is complete", 2}};
    for (int n = 3; n <= kFrames; ++n)
        out.push_back(
            {"at frame " + std::to_string(n) + "; frames 1 to " + std::to_string(n - 1) + " are complete", n});
    out.push_back({"after frame " + std::to_string(kFrames) + ", the last; every frame is complete", kFrames + 1});
    return out;
}

// When a signal is sent: after so many progress lines, then the next
// frame's time in the plug-in and a part of its writing time.
struct When {
    int signal;
    int afterLines;
    double part;
};

void sweep(const std::string& ext, const std::string& size, const std::vector<When>& cases) {
    Scratch full;
    const Outcome reference = run(rangeArgs(size, full.path("ref.####." + ext)));
    ASSERT_EQ(reference.exit, 0) << reference.err;
    std::vector<std::vector<std::uint32_t>> frames;
    for (int f = 1; f <= kFrames; ++f) frames.push_back(pixelBits(full.path(frameFile("ref", f, ext)), ext));
    std::istringstream lines(reference.out);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    const Phases frame = phasesOf(line);

    int interrupted = 0;
    for (const When& c : cases) {
        SCOPED_TRACE(std::string(c.signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " + std::to_string(c.afterLines) +
                     " lines and " + std::to_string(c.part) + " of the writing");
        Scratch dir;
        Launch launch;
        launch.signal = c.signal;
        launch.afterLines = c.afterLines;
        const double seconds = c.afterLines == 0 ? c.part * frame.render : frame.render + c.part * frame.write;
        launch.delay = std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
        const Outcome r = runStarted(rangeArgs(size, dir.path("s.####." + ext)), launch);

        int firstMissing = kFrames + 1;
        bool known = r.exit == 0;
        if (known) {
            EXPECT_EQ(r.err, "");  // the range ended before the signal came
        } else {
            ++interrupted;
            EXPECT_EQ(r.signal, c.signal) << r.err;
            EXPECT_EQ(r.exit, 128 + c.signal);
            const std::string head =
                std::string("vespira-render: interrupted by ") + (c.signal == SIGINT ? "SIGINT " : "SIGTERM ");
            // Sent at once, the signal may come before the command has
            // started to catch it: nothing is written yet then.
            known = c.afterLines == 0 && r.err.empty();
            if (known) firstMissing = 1;
            for (const Stop& s : stops())
                if (r.err == head + s.where + "\n") {
                    known = true;
                    firstMissing = s.firstMissing;
                }
            EXPECT_TRUE(known) << r.err;
        }
        // A frame's line comes once its files are in place.
        const long long printed = std::count(r.out.begin(), r.out.end(), '\n');
        if (!known) firstMissing = static_cast<int>(printed) + 1;  // the files still have something to say
        EXPECT_GE(printed, firstMissing - 1) << r.out;
        EXPECT_LE(printed, std::min(firstMissing, kFrames)) << r.out;

        for (const std::string& name : filesIn(dir.dir)) {
            bool frameName = false;
            for (int f = 1; f <= kFrames; ++f) frameName = frameName || name == frameFile("s", f, ext);
            EXPECT_TRUE(frameName) << name << " left in the folder";
        }
        for (int f = 1; f <= kFrames; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            const std::string path = dir.path(frameFile("s", f, ext));
            if (f < firstMissing) {
                EXPECT_TRUE(exists(path));
            } else if (f > firstMissing) {
                EXPECT_FALSE(exists(path));
            }
            // The stopped frame's file may have been renamed into place just
            // before the signal came; whatever is there is whole.
            if (exists(path)) {
                EXPECT_EQ(pixelBits(path, ext), frames[static_cast<std::size_t>(f - 1)]);
            }
        }
    }
    std::printf("%d of %zu runs interrupted\n", interrupted, cases.size());
}

// OpenEXR compresses and writes block by block: the file is open through
// all of the writing.
TEST(InterruptMt, SignalsDuringAnExrRangeLeaveOnlyWholeFrames) {
    sweep("exr", "960x540",
          {{SIGINT, 0, 0.5},
           {SIGTERM, 1, 0.0},
           {SIGINT, 1, 0.3},
           {SIGTERM, 1, 0.6},
           {SIGINT, 1, 0.9},
           {SIGTERM, 2, 0.5},
           {SIGINT, 2, 1.0},
           {SIGTERM, 3, 0.0}});
}

// A PNG is compressed first and written at the end of its writing time, in
// a few milliseconds even at this size: the signals crowd there.
TEST(InterruptMt, SignalsDuringAPngRangeLeaveOnlyWholeFrames) {
    sweep("png", kThreadSanitizer ? "960x540" : "1920x1080",
          {{SIGTERM, 0, 0.5},
           {SIGINT, 1, 0.5},
           {SIGTERM, 1, 0.85},
           {SIGINT, 1, 0.9},
           {SIGTERM, 1, 0.95},
           {SIGINT, 1, 1.0},
           {SIGTERM, 2, 0.95},
           {SIGINT, 3, 0.0}});
}

}  // namespace
}  // namespace tooltest
