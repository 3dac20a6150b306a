/*
 * Supplies the family functions the catalog calls, giving empty, one-row or deliberately failing
 * parameter lists, so a test can steer the catalog's build. Asking opticalParams for Brasque opens
 * an attempt: it is counted, takes the next queued failure into `current` and may then sleep.
 * finishingParams and temporalParams read `current` later in the same attempt, so Brasque has to
 * be asked for before Corvel and Lingora.
 */
#include "orvanta/families.hpp"

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "standin/control.hpp"

namespace orvanta {
namespace standin {
namespace {

// Guards queue and current together, since a test may refill the queue while a build on another
// thread reads them.
std::mutex queueMutex;
std::vector<Failure> queue;
Failure current = Failure::None;

ParamDef row(const char* name) {
    ParamDef def;
    def.name = name;
    def.label = name;
    def.maximum = 1.0;
    return def;
}

}  // namespace

std::atomic<int>& attempts() {
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& buildDelayMs() {
    static std::atomic<int> ms{0};
    return ms;
}

void failNextBuilds(std::initializer_list<Failure> failures) {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.assign(failures.begin(), failures.end());
}

// The catalog asks product 0 first: that starts a new attempt.
void startAttempt() {
    attempts().fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // Without this reset the last queued failure would repeat for good; after four queued
        // failures the fifth attempt must run with None.
        current = Failure::None;
        if (!queue.empty()) {
            current = queue.front();
            queue.erase(queue.begin());
        }
    }
    // The lock is already released here, so the delay does not block currentFailure or
    // failNextBuilds.
    const int delay = buildDelayMs().load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

Failure currentFailure() {
    std::lock_guard<std::mutex> lock(queueMutex);
    return current;
}

}  // namespace standin

std::vector<ParamDef> opticalParams(Product product) {
    if (product == Brasque) standin::startAttempt();
    return {};
}

std::vector<ParamDef> finishingParams(Product product) {
    if (product == Corvel && standin::currentFailure() == standin::Failure::FamilyThrows) {
        throw std::runtime_error("stand-in family failed");
    }
    return {};
}

std::vector<ParamDef> temporalParams(Product product) {
    if (product != Lingora) return {};
    switch (standin::currentFailure()) {
        case standin::Failure::SharedDuplicate:
            return {standin::row("lingora_a"), standin::row("mix")};
        case standin::Failure::OwnDuplicate:
            // lingora_b sits between the two equal names, so a check of neighbours alone would
            // miss the repeat.
            return {standin::row("lingora_a"), standin::row("lingora_b"),
                    standin::row("lingora_a")};
        default: return {standin::row("lingora_a")};
    }
}

std::vector<ParamDef> vespiraParams(Product) {
    return {};
}

Image vespiraRender(Product, const Request&, const Settings&) {
    throw std::logic_error("stand-in family does not render");
}
Image finishingRender(Product, const Request&, const Settings&) {
    throw std::logic_error("stand-in family does not render");
}
Image opticalRender(Product, const Request&, const Settings&) {
    throw std::logic_error("stand-in family does not render");
}
Image temporalRender(Product, const Request&, const Settings&) {
    throw std::logic_error("stand-in family does not render");
}
std::vector<double> frameTimes(Product, const Settings&, double) {
    return {};
}

}  // namespace orvanta
