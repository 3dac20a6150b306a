/*
 * Replaces the four family renderers with one shared routine that records a call and then answers
 * it. A process-wide record guarded by a mutex holds the calls and the responder, so a test calls
 * reset first, renders, and then reads the calls back as copies.
 */
#include "fake_families.hpp"

#include <mutex>
#include <utility>

#include "orvanta/families.hpp"

namespace orvanta::fake {

namespace {

struct Record {
    std::mutex mutex;
    Responder responder;
    std::vector<Call> calls;
};

Record& record() {
    static Record r;
    return r;
}

Image answer(const char* family, Product product, const Request& request, const Settings& settings) {
    Responder responder;
    {
        Record& r = record();
        std::lock_guard<std::mutex> lock(r.mutex);
        // The request is kept as a copy, readable after the render, and as an address, which is
        // for comparison only because the original may be gone.
        r.calls.push_back(Call{family, product, settings, request, &request});
        // The responder is copied out so that it runs without the lock; concurrent renders then do
        // not wait for each other's answer.
        responder = r.responder;
    }
    if (responder) return responder(product, request, settings);
    return *request.source;
}

}  // namespace

void reset(Responder responder) {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.calls.clear();
    r.responder = std::move(responder);
}

std::vector<Call> calls() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls;
}

std::size_t callCount() {
    Record& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls.size();
}

}  // namespace orvanta::fake

namespace orvanta {

Image vespiraRender(Product product, const Request& request, const Settings& settings) {
    return fake::answer("sky", product, request, settings);
}

Image finishingRender(Product product, const Request& request, const Settings& settings) {
    return fake::answer("finishing", product, request, settings);
}

Image opticalRender(Product product, const Request& request, const Settings& settings) {
    return fake::answer("optical", product, request, settings);
}

Image temporalRender(Product product, const Request& request, const Settings& settings) {
    return fake::answer("temporal", product, request, settings);
}

}  // namespace orvanta
