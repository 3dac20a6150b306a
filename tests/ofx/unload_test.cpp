// A host unloads the bundle and exits, as hosts with a plug-in cache do
// after describing it: each case is a host process of its own, and its exit
// status is what counts. Nothing of the plug-in's may be left to run once
// the library is closed, and a second load renders the same bits.

#include "support/sanitizers.hpp"
#include "unload_checks.hpp"

namespace {

using unloadtest::expectClean;
using unloadtest::runHost;

TEST(Unload, DescribedOnlyThenExit) { expectClean(runHost("describe"), 0); }

TEST(Unload, RenderUnloadLoadAgainTheSameBits) { expectClean(runHost("render"), 2); }

// What a crash at exit would leave unseen: a read, write or jump into
// memory that is no longer the plug-in's. The sanitizer builds check the
// same runs with their own runtime.
TEST(Unload, MemcheckFindsNothingAtExit) {
#if defined(ORVANTA_TEST_ASAN) || defined(ORVANTA_TEST_TSAN)
    GTEST_SKIP() << "this build's sanitizer checks the same runs";
#else
    const std::vector<std::string> valgrind = unloadtest::memcheck();
    ASSERT_FALSE(valgrind.empty()) << "valgrind is not installed (scripts/install-deps installs it)";
    struct Row {
        const char* scenario;
        int renders;
    };
    for (const Row& row : {Row{"describe", 0}, Row{"render", 2}}) {
        SCOPED_TRACE(row.scenario);
        expectClean(runHost(row.scenario, valgrind), row.renders);
    }
#endif
}

}  // namespace
