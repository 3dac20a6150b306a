// Host threads that rendered live on after the host unloads the bundle and
// exit only then, in a host process of their own: whatever the plug-in or
// its C++ runtime keeps per thread must not call into the closed library.

#include "unload_checks.hpp"

namespace {

using unloadtest::expectClean;
using unloadtest::runHost;

// Four threads render, the bundle is unloaded, the threads exit; twice.
TEST(UnloadThreads, HostThreadsExitAfterTheUnload) { expectClean(runHost("threads"), 8); }

// Renders the host aborts at its first poll, then the unload.
TEST(UnloadThreads, AbortedRendersThenUnload) { expectClean(runHost("abort"), 0); }

}  // namespace
