/*
 * Sends a child's stdout and stderr to files in a fresh temporary directory, waits for it to end,
 * then reads both files back and deletes them. With files instead of pipes the parent can wait
 * first and read later: a talkative child never blocks on a full pipe.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace orvanta::test {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ChildOutcome runChild(const std::vector<std::string>& argv) {
    ChildOutcome r;
    char dir[] = "/tmp/orvanta-child-XXXXXX";
    if (argv.empty() || mkdtemp(dir) == nullptr) return r;
    const std::string out = std::string(dir) + "/stdout";
    const std::string err = std::string(dir) + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all = argv;
    std::vector<char*> args;
    // These pointers reach into `all`, so it must stay unchanged until the spawn.
    for (std::string& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, all[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        // A signal can interrupt the wait, which is then retried.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.started = true;
        // A child killed by signal 9 gives 137.
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = fileBytes(out);
        r.err = fileBytes(err);
    }
    // rmdir only removes an empty directory, so the files go first.
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir);
    return r;
}

}  // namespace orvanta::test
