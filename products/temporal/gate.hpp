#pragma once

// The history gate: the one rule by which every history-reading branch
// (Lingora, Calvane, Horavel, Tramell, both models) decides which history
// entries it may look at. The branches' own acceptance tests apply only to
// entries that pass it. Internal to the family.
//
// A branch uses it like this:
//
//     Image out = *request.source;
//     if (request.historyFrames().empty()) return out;   // before any parameter is read
//     ... read parameters, measure the current frame ...
//     temporal::forEachAdmitted(Calvane, model, request, settings, [&](const TimedImage& entry) { ... });


#include "orvanta/params.hpp"
#include "orvanta/types.hpp"
#include "products/temporal/frames.hpp"

namespace orvanta::temporal {

// Whether one history entry passes the gate of `product`, against the
// request's time and source size: a finite time, a finite distance from the
// request's time, not the request's own time, the source's size, strictly
// earlier for Lingora and Horavel, and allowed by the product's reset rule.
// False for a product that reads no history. Does not poll.
bool admits(Product product, const Request& request, const Settings& settings, const TimedImage& entry);

// Walks request.historyFrames() in stored order. The Refined 0.2 model polls
// cancel before every entry, skipped entries included; Orvanta 0.1 does not
// poll here. Every entry that passes `admits` has its pixel count checked and
// is handed to visit(const TimedImage&). No limit on the entries examined.
template <class Visit>
void forEachAdmitted(Product product, Model model, const Request& request, const Settings& settings,
                     Visit&& visit) {
    for (const TimedImage& entry : request.historyFrames()) {
        if (model == Model::Refined02) poll(request.cancel);
        if (!admits(product, request, settings, entry)) continue;
        requirePixels(entry.image);
        visit(entry);
    }
}

}  // namespace orvanta::temporal
