#pragma once

// Stand-in family renderers for the pipeline's tests: each records what it
// receives and answers with what the current test asks for.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "orvanta/params.hpp"
#include "orvanta/types.hpp"

namespace orvanta::fake {

// One renderer call as the renderer saw it.
struct Call {
    std::string family;  // "sky", "finishing", "optical" or "temporal"
    Product product = Brasque;
    Settings settings;
    Request view;        // a copy of the request the renderer received
    const Request* address = nullptr;  // where that request lived
};

using Responder = std::function<Image(Product, const Request&, const Settings&)>;

// Forgets every recorded call and sets the answer of all four renderers.
// Without a responder they answer with a copy of the source.
void reset(Responder responder = {});

// The calls since the last reset, in order. Safe from several threads.
std::vector<Call> calls();
std::size_t callCount();

}  // namespace orvanta::fake
