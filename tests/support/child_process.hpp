#pragma once

// Runs a program as a child process and waits for it: for tests whose
// subject is a whole process (its exit status, what it printed).

#include <string>
#include <vector>

namespace orvanta::test {

struct ChildOutcome {
    int exit = -1;      // the exit status, or 128 + the signal that ended it
    bool started = false;
    std::string out;
    std::string err;
};

// argv[0] is the program's path; the child inherits the environment.
ChildOutcome runChild(const std::vector<std::string>& argv);

// What a file holds, byte for byte; empty when it cannot be read.
std::string fileBytes(const std::string& path);

}  // namespace orvanta::test
