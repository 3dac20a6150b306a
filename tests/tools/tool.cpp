/*
 * Runs the built command as a child process, reads and writes PNG and OpenEXR images, and drives
 * an OFX plugin inside the test process. The two launchers build an argument list, fork and exec,
 * collect output through scratch logs or a pipe, and turn the wait status into an Outcome. Most
 * failures are recorded as test failures on the spot, after which the function returns a default
 * or partly filled result, so callers need no error handling of their own for those. The direct
 * calls share one host and one plugin, loaded on first use and kept until the process ends.
 */
#include "tool.hpp"

#include <png.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VESPIRA_RENDER_COMMAND
#error "VESPIRA_RENDER_COMMAND must name the built command"
#endif

extern char** environ;

namespace tooltest {

namespace {

// The command line: the command's path, then `args`.
std::vector<std::string> commandLine(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VESPIRA_RENDER_COMMAND};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The result points into the strings of `all`, so `all` must outlive it and must not be changed
// while it is in use. The closing null is the terminator that execve requires.
std::vector<char*> argvOf(std::vector<std::string>& all) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// ---- libpng, C style: the jump skips no destructor ------------------------------

struct PngBuffers {
    std::vector<unsigned char> bytes;
    std::vector<png_bytep> rows;
};

// Returns 0, or -1 after any libpng error. No transformations are requested, so the bytes keep the
// file's own layout: 16-bit samples arrive high byte first, and readPng assembles them.
int readPngInto(FILE* file, Png* out, PngBuffers* buffers) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return -1;
    png_infop info = png_create_info_struct(png);
    // Every libpng error below jumps back to this test with a nonzero value. A null `info`
    // short-circuits the setjmp, and the cleanup must then pass no info pointer.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return -1;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    out->width = static_cast<int>(png_get_image_width(png, info));
    out->height = static_cast<int>(png_get_image_height(png, info));
    out->channels = png_get_channels(png, info);
    out->depth = png_get_bit_depth(png, info);
    int intent = 0;
    // True only when the file carries an sRGB chunk; the rendering intent itself is discarded.
    out->srgb = png_get_sRGB(png, info, &intent) != 0;
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    buffers->bytes.resize(rowBytes * static_cast<std::size_t>(out->height));
    buffers->rows.resize(static_cast<std::size_t>(out->height));
    for (int y = 0; y < out->height; ++y) buffers->rows[static_cast<std::size_t>(y)] = buffers->bytes.data() + rowBytes * static_cast<std::size_t>(y);
    png_read_image(png, buffers->rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

// Expects `rows` to be filled already, with 16-bit samples high byte first, as PNG stores them.
// Returns 0, or -1 after a libpng error.
int writePngFrom(FILE* file, const Png* in, PngBuffers* buffers) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return -1;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return -1;
    }
    png_init_io(png, file);
    // Four channels are written as RGBA and any other count as RGB, so the rows must hold three
    // samples per pixel in that second case.
    png_set_IHDR(png, info, static_cast<png_uint_32>(in->width), static_cast<png_uint_32>(in->height), in->depth,
                 in->channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, buffers->rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// ---- a child that drops root's privileges before it runs the command ------------

struct Credentials {
    uid_t uid = 65534;
    gid_t gid = 65534;
    // Stay root but without the capabilities that override file
    // permissions: for a build tree the unprivileged user cannot reach.
    bool rootWithoutOverrides = false;
};

// Looks up the account's ids and keeps the defaults of 65534 when the system has no such entry.
Credentials nobody() {
    Credentials c;
    if (const passwd* p = getpwnam("nobody")) {
        c.uid = p->pw_uid;
        c.gid = p->pw_gid;
    }
    return c;
}

// Between fork and exec, in this order.
enum Step { kNone = -1, kLogs, kGroups, kGroup, kUser, kCapabilities, kExec };

// kNone has no case of its own: it stands for a failure in the parent, before any child ran.
std::string stepName(int step) {
    switch (step) {
        case kLogs: return "opening the logs";
        case kGroups: return "setgroups";
        case kGroup: return "setgid";
        case kUser: return "setuid";
        case kCapabilities: return "dropping the file-permission capabilities";
        case kExec: return "exec";
        default: return "fork";
    }
}

// The step a child stopped at and its errno, sent up a close-on-exec pipe:
// nothing arrives when the exec succeeds.
struct Stopped {
    int step = kNone;
    int error = 0;
};

// Runs only in the child. errno is copied before write can change it, and _exit skips the exit
// handlers and stdio buffers inherited from the parent. The record is far smaller than PIPE_BUF,
// so the parent gets it whole or not at all.
[[noreturn]] void stop(int pipe, int step) {
    const Stopped s{step, errno};
    const ssize_t sent = write(pipe, &s, sizeof s);
    _exit(sent == static_cast<ssize_t>(sizeof s) ? 127 : 126);
}

// The command started with standard output and error in `out` and `err`,
// opened while still root, then without any supplementary group and as
// `who`. Only async-signal-safe calls come after the fork. Returns the pid,
// or -1 with `stopped` saying where it failed.
pid_t startAs(const Credentials& who, char* const argv[], const std::string& out, const std::string& err,
              Stopped& stopped) {
    int report[2];
    // Close-on-exec is what signals success: a successful exec closes the child's write end, and
    // the parent's read then returns 0.
    if (pipe2(report, O_CLOEXEC) != 0) {
        stopped = Stopped{kNone, errno};
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // The log folder made by mkdtemp is open to its owner alone, so these files have to be
        // created before the user changes. The dup2 copies on 1 and 2 do not inherit O_CLOEXEC and
        // survive the exec, while `o` and `e` themselves are closed by it.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) stop(report[1], kLogs);
        if (who.rootWithoutOverrides) {
            // Out of the bounding set, they are gone from what the exec grants.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
                if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) stop(report[1], kCapabilities);
        } else {
            // Groups first, then the group, then the user: once setuid has given up root, the
            // process may no longer change its groups.
            if (setgroups(0, nullptr) != 0) stop(report[1], kGroups);
            if (setgid(who.gid) != 0) stop(report[1], kGroup);
            if (setuid(who.uid) != 0) stop(report[1], kUser);
        }
        // Returns only on failure, so reaching the next line means that errno describes the exec.
        execve(argv[0], argv, environ);
        stop(report[1], kExec);
    }
    // The parent's copy of the write end must go before the read below; while it stayed open, the
    // read would never see end of file.
    close(report[1]);
    if (pid < 0) {
        stopped = Stopped{kNone, errno};
        close(report[0]);
        return -1;
    }
    // Blocks until the child has either exec'd or reported a failed step, so the caller learns of
    // an exec error here and not from an exit code.
    ssize_t got = 0;
    do {
        got = read(report[0], &stopped, sizeof stopped);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof stopped)) {
        // The child has already failed and is exiting; waiting for it here leaves no zombie, since
        // the caller gets no pid.
        waitpid(pid, nullptr, 0);
        return -1;
    }
    stopped = Stopped{};
    return pid;
}

// Function-local statics load the plugin once per process, on the first call. The error handler is
// installed before load so that problems during loading are reported too. The status is checked on
// every call, so each test that uses a plugin that failed to load fails, not just the first.
std::pair<ofxhost::Host*, ofxhost::Plugin*> loadedBundle() {
    static ofxhost::Host host;
    static ofxhost::Plugin plugin(host);
    static const OfxStatus loaded = [] {
        host.onError([](const std::string& what) { ADD_FAILURE() << "host error: " << what; });
        return plugin.load();
    }();
    EXPECT_EQ(loaded, kOfxStatOK);
    return {&host, &plugin};
}

}  // namespace

// With User::same, or when the tests do not run as root, the command runs under the current user.
// Otherwise it is started with root's privileges reduced, and its output is read back from log
// files.
Outcome run(const std::vector<std::string>& args, User user) {
    Outcome r;
    if (user == User::same || geteuid() != 0) {
        const orvanta::test::ChildOutcome child = orvanta::test::runChild(commandLine(args));
        if (!child.started) ADD_FAILURE() << "cannot start " << VESPIRA_RENDER_COMMAND;
        r.exit = child.exit;
        // An exit above 128 is read as 128 plus a signal number, so 143 gives signal 15. The fork
        // path below produces the same encoding.
        r.signal = child.exit > 128 ? child.exit - 128 : 0;
        r.out = child.out;
        r.err = child.err;
        return r;
    }
    // The folder is deleted when this object goes out of scope, so both logs have to be read
    // before the function returns.
    Scratch logs;
    const std::string out = logs.path("stdout");
    const std::string err = logs.path("stderr");
    std::vector<std::string> all = commandLine(args);
    std::vector<char*> argv = argvOf(all);
    pid_t pid = 0;
    {
        Stopped stopped;
        pid = startAs(nobody(), argv.data(), out, err, stopped);
        // EACCES from the exec means the unprivileged user may not reach or execute the command.
        // The second attempt stays root but loses the capabilities that bypass file permissions,
        // so permission checks still apply to the command.
        if (pid < 0 && stopped.step == kExec && stopped.error == EACCES) {
            Credentials root;
            root.rootWithoutOverrides = true;
            pid = startAs(root, argv.data(), out, err, stopped);
        }
        // Being unable to drop privileges is handed back in `cannotDrop` and is not recorded as a
        // test failure, which leaves the decision to the caller. After a successful start the step
        // is kNone and neither branch is taken.
        if (stopped.step == kGroups || stopped.step == kGroup || stopped.step == kUser ||
            stopped.step == kCapabilities) {
            r.cannotDrop = stepName(stopped.step) + ": " + std::strerror(stopped.error);
            return r;
        }
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << all[0] << " as an unprivileged user: " << stepName(stopped.step)
                          << ": " << std::strerror(stopped.error);
            return r;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = fileBytes(out);
    r.err = fileBytes(err);
    return r;
}

// Reads standard output while the command runs so that a signal can be timed by the number of
// lines printed. Standard error goes to a file, so only one pipe has to be drained and the child
// cannot block on a second full one.
Outcome runStarted(const std::vector<std::string>& args, const Launch& launch) {
    Outcome r;
    Scratch logs;
    const std::string err = logs.path("stderr");
    std::vector<std::string> all = commandLine(args);
    std::vector<char*> argv = argvOf(all);
    int out[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec.
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (errFd < 0 || dup2(out[1], 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
        // An ignored signal stays ignored across exec and the signal mask is inherited as well.
        // Restoring the defaults and clearing the mask lets SIGINT and SIGTERM reach the command
        // whatever the test runner had set up.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(SIGINT, &fallback, nullptr);
        sigaction(SIGTERM, &fallback, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A negative limit means none. The limit survives the exec and applies to regular files,
        // which includes the stderr log but not the stdout pipe.
        if (launch.fileSizeLimit >= 0) {
            const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit), static_cast<rlim_t>(launch.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        execve(all[0].c_str(), argv.data(), environ);
        _exit(127);
    }
    // Without this the parent would hold a write end itself, and the read loop would not see end
    // of file after the child exits.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "cannot start " << all[0];
        return r;
    }
    // Signal 0 means no interruption, and the delay is then skipped too. The child has not been
    // waited for yet, so its pid cannot have been reused even if it has already exited.
    auto interrupt = [&] {
        if (launch.signal == 0) return;
        std::this_thread::sleep_for(launch.delay);
        kill(pid, launch.signal);
    };
    int lines = 0;
    bool sent = false;
    // With no lines to wait for, the delay counts from just after the fork and the signal goes out
    // before any output is read.
    if (launch.afterLines == 0) {
        interrupt();
        sent = true;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buffer, static_cast<std::size_t>(n));
        // Lines are counted per chunk, so the signal may follow more than `afterLines` lines: with
        // a threshold of 2, a first read holding 5 newlines triggers it at 5. If the output ends
        // before the threshold, no signal is sent.
        lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
        if (!sent && lines >= launch.afterLines) {
            interrupt();
            sent = true;
        }
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // A command killed by SIGTERM gives signal 15 and exit 143; one that returns 2 gives signal 0
    // and exit 2.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = fileBytes(err);
    return r;
}

Scratch::Scratch() {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vespira-render-test-XXXXXX";
    if (mkdtemp(name) == nullptr) ADD_FAILURE() << "cannot make a scratch folder";
    dir = name;
}

Scratch::~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// stat follows symbolic links, so a dangling link counts as absent, as does any path that cannot
// be examined.
bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Lists bare names, one level deep. Directory order is unspecified, so the names are sorted to
// make comparisons stable. A folder that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the position of the first byte after the header, or npos when the bytes end before the
// header does.
std::size_t exrOffsetTable(const std::string& bytes) {
    // Magic and version, then attributes: name, type, 4-byte size, value;
    // an empty name ends the header.
    std::size_t at = 8;
    while (at < bytes.size() && bytes[at] != '\0') {
        const std::size_t name = bytes.find('\0', at);
        const std::size_t type = name == std::string::npos ? name : bytes.find('\0', name + 1);
        // Guarantees that the type's terminator and the four size bytes lie inside the buffer
        // before they are read.
        if (type == std::string::npos || type + 5 > bytes.size()) return std::string::npos;
        std::uint32_t size = 0;
        // The size is little-endian, so the loop goes from the highest byte down: bytes 04 01 00
        // 00 give 0x104, or 260.
        for (std::size_t i = 4; i-- > 0;) size = size << 8 | static_cast<unsigned char>(bytes[type + 1 + i]);
        // Skips the type's terminator, the size and the value. A name "a" at 8 and type "int" at
        // 10 put `type` at 13 and the value at 18; with size 4 the next attribute starts at 22.
        at = type + 5 + size;
    }
    return at < bytes.size() ? at + 1 : std::string::npos;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// An exception from OpenEXR becomes a test failure, and the result keeps whatever had been filled
// in by then.
Exr readExr(const std::string& path) {
    Exr exr;
    try {
        Imf::InputFile file(path.c_str());
        const Imf::Header& header = file.header();
        const Imath::Box2i window = header.dataWindow();
        exr.dataWindow = {window.min.x, window.min.y, window.max.x, window.max.y};
        const Imath::Box2i display = header.displayWindow();
        exr.displayWindow = {display.min.x, display.min.y, display.max.x, display.max.y};
        // Both corners of an OpenEXR window are inclusive, hence the +1: x from 2 to 5 is 4 pixels
        // wide.
        exr.pixels.width = window.max.x - window.min.x + 1;
        exr.pixels.height = window.max.y - window.min.y + 1;
        exr.allFloat = true;
        for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
            exr.channels.push_back(c.name());
            // Records the type stored in the file. The pixels below are requested as FLOAT
            // whatever that type is, so the conversion would otherwise hide it.
            exr.allFloat = exr.allFloat && c.channel().type == Imf::FLOAT;
        }
        exr.chromaticities = Imf::hasChromaticities(header);
        if (exr.chromaticities) {
            const Imf::Chromaticities& c = Imf::chromaticities(header);
            exr.primaries = {c.red.x, c.red.y, c.green.x, c.green.y, c.blue.x, c.blue.y, c.white.x, c.white.y};
        }
        const bool alpha = header.channels().findChannel("A") != nullptr;
        Pixels& p = exr.pixels;
        p.channels = alpha ? 4 : 3;
        p.values.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) *
                            static_cast<std::size_t>(p.channels), 0.0f);
        // Pixels are interleaved: each channel starts one float after the previous one and steps
        // over the whole pixel. Slice::Make shifts the base pointer by the window's origin, so a
        // data window that does not start at 0,0 still lands at the start of `values`. OpenEXR
        // fills a requested channel that the file lacks with 0.
        Imf::FrameBuffer buffer;
        const char* names[4] = {"R", "G", "B", "A"};
        const std::size_t xs = sizeof(float) * static_cast<std::size_t>(p.channels);
        for (int c = 0; c < p.channels; ++c)
            buffer.insert(names[c], Imf::Slice::Make(Imf::FLOAT, p.values.data() + c, window, xs,
                                                     xs * static_cast<std::size_t>(p.width)));
        file.setFrameBuffer(buffer);
        file.readPixels(window.min.y, window.max.y);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot read " << path << ": " << e.what();
    }
    return exr;
}

void writeExr(const std::string& path, const Pixels& p, std::array<int, 2> origin, const Window* display) {
    // Inclusive corners again: origin 10,20 with 4 by 2 pixels ends at 13,21. A null `display`
    // makes the display window equal to the data window.
    const Imath::Box2i data({origin[0], origin[1]}, {origin[0] + p.width - 1, origin[1] + p.height - 1});
    const Imath::Box2i shown = display ? Imath::Box2i({(*display)[0], (*display)[1]}, {(*display)[2], (*display)[3]}) : data;
    Imf::Header header(shown, data);
    const char* names[4] = {"R", "G", "B", "A"};
    // A single channel is stored as "Y"; otherwise the first `channels` names of R, G, B, A are
    // used, so the count must not exceed 4. The frame buffer below has to use the same names as
    // the header.
    if (p.channels == 1) {
        header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
    } else {
        for (int c = 0; c < p.channels; ++c) header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
    }
    Imf::OutputFile file(path.c_str(), header);
    Imf::FrameBuffer buffer;
    std::vector<float> copy = p.values;
    const std::size_t xs = sizeof(float) * static_cast<std::size_t>(p.channels);
    for (int c = 0; c < p.channels; ++c)
        buffer.insert(p.channels == 1 ? "Y" : names[c],
                      Imf::Slice::Make(Imf::FLOAT, copy.data() + c, data, xs, xs * static_cast<std::size_t>(p.width)));
    file.setFrameBuffer(buffer);
    file.writePixels(p.height);
}

// Writes the same value to R, G and B of every pixel while holding just one row in memory, so
// large images stay cheap to make.
void writeFlatExr(const std::string& path, int width, int height, float value) {
    Imf::Header header(width, height);
    header.compression() = Imf::RLE_COMPRESSION;
    Imf::FrameBuffer buffer;
    // One row, read again for every row (a y stride of 0).
    std::vector<float> row(static_cast<std::size_t>(width) * 3, value);
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c) {
        header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
        // The window starts at 0,0, so the base pointer needs no shift. The x stride is 12 bytes,
        // one RGB pixel of floats.
        buffer.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(row.data() + c), 3 * sizeof(float), 0));
    }
    // The file takes its header at construction, so all channels must have been inserted by this
    // point.
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(buffer);
    file.writePixels(height);
}

Png readPng(const std::string& path) {
    Png png;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return png;
    }
    PngBuffers buffers;
    const int status = readPngInto(file, &png, &buffers);
    std::fclose(file);
    if (status != 0) {
        ADD_FAILURE() << "cannot read " << path;
        return png;
    }
    const std::size_t count = static_cast<std::size_t>(png.width) * static_cast<std::size_t>(png.height) *
                              static_cast<std::size_t>(png.channels);
    png.samples.resize(count);
    // At depth 16 each sample joins two bytes, high byte first: 0x12 and 0x34 give 0x1234. At
    // depth 8 the byte is kept as it is, so samples run to 255 and are not scaled up to 16 bits.
    for (std::size_t i = 0; i < count; ++i)
        png.samples[i] = png.depth == 16
                             ? static_cast<std::uint16_t>((buffers.bytes[2 * i] << 8) | buffers.bytes[2 * i + 1])
                             : buffers.bytes[i];
    return png;
}

// The inverse of readPng: samples are in the range of `depth`, and 16-bit ones are split high byte
// first. `samples` must hold no more than width * height * channels entries, since its size drives
// the loop that fills the buffer.
void writePng(const std::string& path, const Png& png) {
    const std::size_t bytes = static_cast<std::size_t>(png.depth / 8);
    const std::size_t rowBytes = static_cast<std::size_t>(png.width) * static_cast<std::size_t>(png.channels) * bytes;
    PngBuffers buffers;
    buffers.bytes.resize(rowBytes * static_cast<std::size_t>(png.height));
    for (std::size_t i = 0; i < png.samples.size(); ++i) {
        if (bytes == 2) {
            buffers.bytes[2 * i] = static_cast<unsigned char>(png.samples[i] >> 8);
            buffers.bytes[2 * i + 1] = static_cast<unsigned char>(png.samples[i] & 0xff);
        } else {
            buffers.bytes[i] = static_cast<unsigned char>(png.samples[i]);
        }
    }
    for (int y = 0; y < png.height; ++y) buffers.rows.push_back(buffers.bytes.data() + rowBytes * static_cast<std::size_t>(y));
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    // A non-fatal check, so the file is closed even when writing fails.
    EXPECT_EQ(writePngFrom(file, &png, &buffers), 0);
    std::fclose(file);
}

// Renders one frame through the plugin without the command line. Without a `source` it supplies an
// opaque black one of the scaled size; the output takes its bounds from the source.
Direct renderDirect(const std::map<std::string, double>& params, int width, int height, double time, double scale,
                    std::shared_ptr<ofxhost::Image> source) {
    Direct d;
    auto [host, plugin] = loadedBundle();
    ofxhost::Instance fx(*plugin, kOfxImageEffectContextFilter);
    // Parameters are set before create, so the instance already sees them when it is created.
    for (const auto& [name, value] : params) fx.setParam(name, value);
    EXPECT_EQ(fx.create(), kOfxStatOK);
    if (!source) {
        // Partial pixels round up: width 5 at scale 0.5 gives 2.5 and so 3 pixels. The small
        // subtraction keeps rounding noise from adding one, so a product of 50.00000000001 still
        // gives 50.
        const int w = static_cast<int>(std::ceil(width * scale - 1e-7));
        const int h = static_cast<int>(std::ceil(height * scale - 1e-7));
        source = ofxhost::Image::make({0, 0, w, h}, 4);
        source->fill([](int, int) { return std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}; });
        source->setPremultiplication(kOfxImageOpaque);
    }
    source->setRenderScale(scale, scale);
    // The region is given at full size, unlike the image bounds, which are already scaled.
    fx.setSource(source, OfxRectD{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)});
    fx.currentTime = time;
    ofxhost::PropertySet preferences;
    // Asked before the output image is made, because the answer decides whether it has 3 or 4
    // channels and how it is marked for premultiplication.
    EXPECT_EQ(fx.clipPreferences(preferences), kOfxStatOK);
    d.premultiplication = preferences.string(kOfxImageEffectPropPreMultiplication);
    const std::string components = preferences.string(std::string(kOfxImageClipPropComponents_) + "Output");
    d.image = ofxhost::Image::make(source->bounds, components == kOfxImageComponentRGB ? 3 : 4);
    d.image->setPremultiplication(d.premultiplication);
    d.image->setRenderScale(scale, scale);
    fx.setOutput(d.image);
    EXPECT_EQ(fx.render(time, source->bounds, {scale, scale}), kOfxStatOK);
    (void)host;
    return d;
}

// Returns the render status without checking it, along with the messages posted, so a test can
// examine a render that is meant to fail.
Refusal refuseDirect(const std::map<std::string, double>& params, int width, int height, double time) {
    auto [host, plugin] = loadedBundle();
    ofxhost::Instance fx(*plugin, kOfxImageEffectContextFilter);
    for (const auto& [name, value] : params) fx.setParam(name, value);
    EXPECT_EQ(fx.create(), kOfxStatOK);
    auto source = ofxhost::Image::make({0, 0, width, height}, 4);
    source->fill([](int, int) { return std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}; });
    source->setPremultiplication(kOfxImageOpaque);
    fx.setSource(source);
    fx.currentTime = time;
    // The host is shared between calls, so old messages are dropped here, after create; what is
    // collected below comes from the render alone.
    host->clearMessages();
    Refusal r;
    r.status = fx.render(time, source->bounds);
    for (const ofxhost::Message& m : host->messages()) r.messages.push_back(m.text);
    return r;
}

// The index is the option's position in the plugin's own list, so tests can name an encoding
// without fixing its number. An unknown label records a failure and returns -1.
int encodingIndex(const std::string& label) {
    auto [host, plugin] = loadedBundle();
    (void)host;
    ofxhost::Instance fx(*plugin, kOfxImageEffectContextFilter);
    const std::vector<std::string> options = fx.param("encoding").props.strings(kOfxParamPropChoiceOption);
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i] == label) return static_cast<int>(i);
    ADD_FAILURE() << "no encoding " << label;
    return -1;
}

std::uint16_t quantise(float v) {
    // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 65535;
    // Rounds to nearest with halves away from zero: 0.25 gives 16383.75 and so 16384, and 0.5
    // gives 32767.5 and so 32768.
    return static_cast<std::uint16_t>(std::lround(static_cast<double>(v) * 65535.0));
}

}  // namespace tooltest
