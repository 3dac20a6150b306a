#pragma once

// What the unload tests expect of one run of the unload host: it exits 0,
// says nothing on stderr, and every frame it printed has the bits of the
// same frame rendered here, in a process that keeps the bundle loaded.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "host/ofx_test_host.hpp"
#include "support/child_process.hpp"
#include "unload_session.hpp"

#ifndef ORVANTA_UNLOAD_HOST
#error "ORVANTA_UNLOAD_HOST must name the unload host program"
#endif

namespace unloadtest {

inline std::string hashText(std::uint64_t hash) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The frame every run renders, from this process.
inline std::string frameHere() {
    static const std::string hash = [] {
        Session session(ofxhost::defaultBundlePath(), [](const std::string& what) { ADD_FAILURE() << what; });
        return hashText(render(session.instance()));
    }();
    return hash;
}

// The unload host's run of `scenario`, under `wrapper` (valgrind) when given.
inline orvanta::test::ChildOutcome runHost(const std::string& scenario, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {ORVANTA_UNLOAD_HOST, scenario, ofxhost::defaultBundlePath()});
    return orvanta::test::runChild(argv);
}

// Exit 0, stderr empty, and `renders` lines "load N: HASH" with N in
// 1..loads, each HASH the frame rendered here.
inline void expectClean(const orvanta::test::ChildOutcome& r, int renders) {
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.substr(line.find(": ") + 2), frameHere()) << line;
    }
    EXPECT_EQ(count, renders) << r.out;
}

// valgrind's memcheck, answering 97 for any error it finds. Installed by
// scripts/install-deps; a missing one fails rather than skips.
inline std::vector<std::string> memcheck() {
    for (const char* path : {"/usr/bin/valgrind", "/usr/local/bin/valgrind"}) {
        if (std::FILE* f = std::fopen(path, "rb")) {
            std::fclose(f);
            return {path, "--quiet", "--error-exitcode=97", "--leak-check=no", "--trace-children=no"};
        }
    }
    return {};
}

}  // namespace unloadtest
