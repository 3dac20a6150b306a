#pragma once

// Stand-in families for the catalog's build tests: every family list is
// empty unless a test asks for a failing build.

#include <atomic>
#include <initializer_list>

namespace orvanta::standin {

enum class Failure {
    None,
    FamilyThrows,     // the finishing list throws std::runtime_error
    SharedDuplicate,  // a temporal list repeats the shared `mix`
    OwnDuplicate,     // a temporal list names one of its rows twice
};

// Build attempts so far: counted when the first family list is asked for.
std::atomic<int>& attempts();

// The failure of the next build attempts, one per attempt, then None.
void failNextBuilds(std::initializer_list<Failure> failures);

// Makes every build attempt take at least this long, so that concurrent
// first callers surely meet while the catalog is being built.
std::atomic<int>& buildDelayMs();

}  // namespace orvanta::standin
