// A host process that uses the bundle and unloads it before it exits, as
// hosts with a plug-in cache do: they load every binary to describe it,
// unload it, and load it again to render. What is checked is the process
// itself: the unload test runs it and wants exit status 0, with nothing
// from the plug-in left to run once the library is closed.
//
//   ofx_unload_host describe|render|threads|abort [BUNDLE]
//
// Each render prints "load N: HASH" (a hash of the output's bytes), so the
// caller can compare the bits with a render of its own.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unload_session.hpp"

namespace {

using ofxhost::Instance;
using unloadtest::expect;
using unloadtest::hashOf;
using unloadtest::kFrame;
using unloadtest::render;
using unloadtest::Session;

constexpr int kThreads = 4;
std::atomic<int> hostErrors{0};

void countError(const std::string& what) {
    hostErrors.fetch_add(1);
    std::fprintf(stderr, "host error: %s\n", what.c_str());
}

// A gate the rendering threads wait at until the library is closed.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;

    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitFor(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return arrived >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

void print(int load, std::uint64_t hash) {
    std::printf("load %d: %016llx\n", load, static_cast<unsigned long long>(hash));
}

void describeOnly(const std::string& bundle) { Session session(bundle, countError); }

// Render, unload, load again and render the same bits.
void renderTwice(const std::string& bundle) {
    std::uint64_t first = 0;
    for (int load = 1; load <= 2; ++load) {
        Session session(bundle, countError);
        const std::uint64_t hash = render(session.instance());
        print(load, hash);
        if (load == 1) first = hash;
        expect(hash == first, "the second load renders other bits");
    }
}

// Renders on host threads that live on after the unload, and exit only
// once the library is closed: whatever they keep per thread must not call
// into it then.
void renderOnThreads(const std::string& bundle, const std::function<void(Instance&, std::uint64_t&)>& work,
                     int loads, bool printHashes) {
    std::uint64_t first = 0;
    for (int load = 1; load <= loads; ++load) {
        Gate gate;
        std::vector<std::thread> threads;
        std::vector<std::uint64_t> hashes(kThreads, 0);
        std::vector<std::exception_ptr> failures(kThreads);
        {
            Session session(bundle, countError);
            std::vector<Instance*> fx;
            for (int i = 0; i < kThreads; ++i) fx.push_back(&session.instance());
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    try {
                        work(*fx[static_cast<std::size_t>(i)], hashes[static_cast<std::size_t>(i)]);
                    } catch (...) {
                        failures[static_cast<std::size_t>(i)] = std::current_exception();
                    }
                    gate.arriveAndWait();
                });
            }
            gate.waitFor(kThreads);
        }
        gate.release();
        for (std::thread& t : threads) t.join();
        for (const std::exception_ptr& f : failures)
            if (f) std::rethrow_exception(f);
        for (std::uint64_t hash : hashes) {
            if (printHashes) print(load, hash);
            if (load == 1 && first == 0) first = hash;
            expect(hash == first, "renders on several threads or loads differ");
        }
    }
}

void threads(const std::string& bundle) {
    renderOnThreads(bundle, [](Instance& fx, std::uint64_t& hash) { hash = render(fx); }, 2, true);
}

// Renders the host aborts from its first poll on: the plug-in stops early,
// with the output as the host made it.
void abortEarly(const std::string& bundle) {
    renderOnThreads(
        bundle,
        [](Instance& fx, std::uint64_t& hash) {
            fx.abortFrom(1);
            expect(fx.render(0.0, kFrame) == kOfxStatOK, "the aborted render did not answer OK");
            hash = hashOf(fx.output()->storage);
        },
        1, false);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: ofx_unload_host describe|render|threads|abort [BUNDLE]\n");
        return 2;
    }
    const std::string scenario = argv[1];
    const std::string bundle = argc == 3 ? argv[2] : ofxhost::defaultBundlePath();
    try {
        if (scenario == "describe") {
            describeOnly(bundle);
        } else if (scenario == "render") {
            renderTwice(bundle);
        } else if (scenario == "threads") {
            threads(bundle);
        } else if (scenario == "abort") {
            abortEarly(bundle);
        } else {
            std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ofx_unload_host %s: %s\n", scenario.c_str(), e.what());
        return 1;
    }
    std::fflush(stdout);
    return hostErrors.load() == 0 ? 0 : 1;
}
