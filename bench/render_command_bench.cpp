// vespira-render as a user runs it: a fresh process per iteration, from
// start to exit, writing a 1920 x 1080 or 3840 x 2160 frame to EXR, PNG or
// both. The command's own progress line gives the seconds spent in the
// plug-in's actions and in writing the files, so every figure is a ratio to
// the plug-in's render of the same frame in the same run. A first frame in
// a fresh process is a cold one for the sky (its field and star population
// are made anew); the range runs show the frames after it, warm.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef VESPIRA_RENDER_COMMAND
#error "VESPIRA_RENDER_COMMAND must name the built command"
#endif

extern char** environ;

namespace {

struct Frame {
    double render = 0.0;
    double write = 0.0;
};

struct Run {
    bool ok = false;
    double whole = 0.0;
    std::vector<Frame> frames;
};

std::string folder() {
    static const std::string dir = [] {
        char name[] = "/tmp/vespira-render-bench-XXXXXX";
        return std::string(mkdtemp(name) != nullptr ? name : "/tmp");
    }();
    return dir;
}

Run command(std::vector<std::string> args) {
    const std::string log = folder() + "/stdout";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    args.insert(args.begin(), VESPIRA_RENDER_COMMAND);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;

    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
        const std::size_t at = text.find("render ");
        Frame f;
        if (at != std::string::npos && std::sscanf(text.c_str() + at, "render %lf s, write %lf s", &f.render, &f.write) == 2)
            run.frames.push_back(f);
    }
    run.ok = !run.frames.empty();
    return run;
}

std::vector<std::string> outputs(const std::string& kinds, bool range) {
    std::vector<std::string> args;
    const std::string name = folder() + (range ? "/frame.####" : "/frame");
    if (kinds.find("exr") != std::string::npos) args.insert(args.end(), {"-o", name + ".exr"});
    if (kinds.find("png") != std::string::npos) args.insert(args.end(), {"-o", name + ".png"});
    return args;
}

// One frame in a fresh process: the whole command against its render.
void oneFrame(benchmark::State& state, const std::string& kinds, int width, int height) {
    double whole = 0.0, render = 0.0, write = 0.0;
    for (auto _ : state) {
        std::vector<std::string> args = {"--size", std::to_string(width) + "x" + std::to_string(height)};
        for (const std::string& a : outputs(kinds, false)) args.push_back(a);
        const Run r = command(args);
        if (!r.ok) {
            state.SkipWithError("the command failed");
            return;
        }
        state.SetIterationTime(r.whole);
        whole += r.whole;
        render += r.frames[0].render;
        write += r.frames[0].write;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["render_s"] = render / n;
    state.counters["write_s"] = write / n;
    state.counters["whole_per_render"] = whole / render;
    state.counters["write_per_render"] = write / render;
}

// Five frames in one process; the four after the first are warm.
void warmFrames(benchmark::State& state, const std::string& kinds, int width, int height) {
    double render = 0.0, write = 0.0;
    for (auto _ : state) {
        std::vector<std::string> args = {"--size", std::to_string(width) + "x" + std::to_string(height), "--frames",
                                         "1-5"};
        for (const std::string& a : outputs(kinds, true)) args.push_back(a);
        const Run r = command(args);
        if (!r.ok || r.frames.size() != 5) {
            state.SkipWithError("the command failed");
            return;
        }
        state.SetIterationTime(r.whole);
        for (std::size_t i = 1; i < r.frames.size(); ++i) {
            render += r.frames[i].render;
            write += r.frames[i].write;
        }
    }
    const double frames = 4.0 * static_cast<double>(state.iterations());
    state.counters["render_s"] = render / frames;
    state.counters["write_s"] = write / frames;
    state.counters["frame_per_render"] = (render + write) / render;
    state.counters["write_per_render"] = write / render;
}

}  // namespace

BENCHMARK_CAPTURE(oneFrame, exr_1920x1080, "exr", 1920, 1080)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oneFrame, png_1920x1080, "png", 1920, 1080)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oneFrame, exr_png_1920x1080, "exr+png", 1920, 1080)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oneFrame, exr_3840x2160, "exr", 3840, 2160)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oneFrame, png_3840x2160, "png", 3840, 2160)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oneFrame, exr_png_3840x2160, "exr+png", 3840, 2160)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(warmFrames, exr_1920x1080, "exr", 1920, 1080)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(warmFrames, png_1920x1080, "png", 1920, 1080)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(warmFrames, exr_3840x2160, "exr", 3840, 2160)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(warmFrames, png_3840x2160, "png", 3840, 2160)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (folder() != "/tmp") std::filesystem::remove_all(folder(), ignored);
    return 0;
}
