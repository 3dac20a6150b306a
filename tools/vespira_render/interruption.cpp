#include "tools/vespira_render/interruption.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "tools/vespira_render/output_files.hpp"

namespace vespira_render {

namespace {

struct Point {
    std::mutex lock;
    std::string where = "before the first frame";
    std::string done;
};

// Never destroyed: a signal may come while the program exits.
Point& point() {
    static Point* p = new Point;
    return *p;
}

void writeAll(int fd, const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n < 0) return;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

void waitForSignals(sigset_t signals) {
    int caught = 0;
    while (sigwait(&signals, &caught) != 0) {
    }
    // From here no writer can rename a file into place or make another.
    removeTemporariesForGood();
    std::string line = std::string("vespira-render: interrupted by ") + (caught == SIGINT ? "SIGINT" : "SIGTERM");
    {
        Point& p = point();
        std::lock_guard<std::mutex> hold(p.lock);
        line += " " + p.where + (p.done.empty() ? "" : "; " + p.done) + "\n";
    }
    writeAll(2, line);
    // Ended by the signal itself, so that a calling shell or script sees an
    // interrupted command and stops too.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(caught, &fallback, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, caught);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(caught);
    _exit(128 + caught);
}

}  // namespace

void catchInterruptions() {
    signal(SIGXFSZ, SIG_IGN);

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM}) {
        // One ignored from the start (nohup, a background job) stays so.
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, s);
    }
    if (sigismember(&signals, SIGINT) != 1 && sigismember(&signals, SIGTERM) != 1) return;
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        std::thread(waitForSignals, signals).detach();
    } catch (const std::system_error&) {
        // No thread to wait: the signals end the command as they would
        // have, leaving at most a temporary dot-file.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

void stoppingPoint(const std::string& where, const std::string& done) {
    Point& p = point();
    std::lock_guard<std::mutex> hold(p.lock);
    p.where = where;
    p.done = done;
}

}  // namespace vespira_render
