/*
 * Exercises the gate that decides which history entries a temporal product may read. The tests
 * build a request with a source, a current time and a list of timed frames, then collect the times
 * handed to the callback, so one vector shows both the selection and its order. A counting request
 * adds the number of cancel polls, which differs between the two models. The usual setup is an 8 x
 * 6 source at time 10.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "products/temporal/gate.hpp"
#include "temporal_fixture.hpp"

namespace orvanta {
namespace {

using temporal::Model;
using testing::kInf;
using testing::kNaN;
using testing::with;

// Times of the entries the gate hands over.
std::vector<double> admitted(Product product, Model model, const Request& request, const Settings& settings) {
    std::vector<double> times;
    temporal::forEachAdmitted(product, model, request, settings,
                              [&](const TimedImage& entry) { times.push_back(entry.time); });
    return times;
}

// Holds the source that its own request points to. A copy's request would still point to the first
// object's source, so tests build one and use it in place.
struct Frames {
    Image source{8, 6, testing::grey(0.5f)};
    Request request;
    explicit Frames(double now) {
        request.source = &source;
        request.time = now;
    }
    void add(double time, int w = 8, int h = 6) { request.history.push_back({time, Image(w, h, testing::grey(0.25f))}); }
};

TEST(HistoryGate, EachSkipRuleWithOneEntry) {
    struct Case {
        const char* what;
        Product product;
        double now;
        double entry;
        int w, h;
        Settings settings;
        bool passes;
    };
    // big minus -big is infinity, so two finite times can still have a distance that is not
    // finite.
    const double big = std::numeric_limits<double>::max();
    const Case cases[] = {
        {"an earlier frame passes", Lingora, 10, 9, 8, 6, {}, true},
        {"NaN entry time", Calvane, 10, kNaN, 8, 6, {}, false},
        {"infinite entry time", Calvane, 10, kInf, 8, 6, {}, false},
        {"distance overflows", Calvane, big, -big, 8, 6, {}, false},
        {"NaN request time", Calvane, kNaN, 9, 8, 6, {}, false},
        {"the current time", Tramell, 10, 10, 8, 6, {}, false},
        {"another width", Calvane, 10, 9, 7, 6, {}, false},
        {"another height", Calvane, 10, 9, 8, 5, {}, false},
        {"Lingora refuses a later frame", Lingora, 10, 11, 8, 6, {}, false},
        {"Horavel refuses a later frame", Horavel, 10, 11, 8, 6, {}, false},
        {"Calvane takes a later frame", Calvane, 10, 11, 8, 6, {}, true},
        {"Tramell takes a later frame", Tramell, 10, 11, 8, 6, {}, true},
        {"across the reset frame", Calvane, 10, 9, 8, 6, with({{"calvane_use_reset", 1}, {"calvane_reset", 10}}),
         false},
        {"the reset frame's own segment", Calvane, 10, 11, 8, 6,
         with({{"calvane_use_reset", 1}, {"calvane_reset", 10}}), true},
        {"a non-finite reset frame allows nothing", Horavel, 10, 9, 8, 6,
         with({{"horavel_use_reset", 1}, {"horavel_reset", kNaN}}), false},
        {"another product's reset rule is ignored", Tramell, 10, 9, 8, 6,
         with({{"calvane_use_reset", 1}, {"calvane_reset", 10}}), true},
        {"a product without history admits nothing", Pulsane, 10, 9, 8, 6, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frames f(c.now);
        f.add(c.entry, c.w, c.h);
        for (Model m : {Model::Orvanta01, Model::Refined02}) {
            const std::vector<double> got = admitted(c.product, m, f.request, c.settings);
            EXPECT_EQ(got.size(), c.passes ? 1u : 0u);
            // admits has to agree with the walk for the same entry. It takes no model, so its one
            // answer is compared under both.
            EXPECT_EQ(temporal::admits(c.product, f.request, c.settings, f.request.history[0]), c.passes);
        }
    }
}

TEST(HistoryGate, RefinedPollsOncePerEntrySkippedOnesIncludedOrvantaNever) {
    Image source(8, 6, testing::grey(0.5f));
    testing::CountingRequest r(&source);
    r.request.time = 10;
    // Only 9 and 8 pass for Lingora: 10 is the current time, NaN is not finite and 11 is later.
    // The 3 x 3 frame added below fails on size, which makes six entries, two admitted and six
    // polls.
    for (double t : {9.0, 10.0, kNaN, 11.0, 8.0}) r.request.history.push_back({t, Image(8, 6, testing::grey(0.2f))});
    r.request.history.push_back({7.0, Image(3, 3, testing::grey(0.2f))});

    EXPECT_EQ(admitted(Lingora, Model::Refined02, r.request, Settings{}), (std::vector<double>{9, 8}));
    EXPECT_EQ(*r.calls, 6);
    *r.calls = 0;
    EXPECT_EQ(admitted(Lingora, Model::Orvanta01, r.request, Settings{}), (std::vector<double>{9, 8}));
    EXPECT_EQ(*r.calls, 0);
    // Stored order, no limit, duplicates kept.
    for (int i = 0; i < 20; ++i) r.request.history.push_back({9.0, Image(8, 6, testing::grey(0.2f))});
    // Calvane also takes the later frame, so 9, 11 and 8 plus the twenty copies make 23. The walk
    // polls for skipped entries too: 6 + 20 = 26.
    EXPECT_EQ(admitted(Calvane, Model::Refined02, r.request, Settings{}).size(), 23u);
    EXPECT_EQ(*r.calls, 26);
}

TEST(HistoryGate, RefinedCancelStopsTheWalk) {
    Image source(8, 6, testing::grey(0.5f));
    testing::CountingRequest r(&source, 2);
    r.request.time = 10;
    for (double t : {10.0, 9.0, 8.0}) r.request.history.push_back({t, Image(8, 6, testing::grey(0.2f))});
    std::vector<double> seen;
    // The first entry is skipped; the second poll cancels before entry 9 is seen.
    EXPECT_THROW(temporal::forEachAdmitted(Calvane, Model::Refined02, r.request, Settings{},
                                           [&](const TimedImage& e) { seen.push_back(e.time); }),
                 Cancelled);
    EXPECT_TRUE(seen.empty());
}

TEST(HistoryGate, HistoryViewIsPreferredOverTheOwnHistory) {
    Frames f(10);
    f.add(9);
    f.add(8);
    std::vector<TimedImage> view;
    view.push_back({7, Image(8, 6, testing::grey(0.2f))});
    f.request.historyView = &view;
    EXPECT_EQ(admitted(Calvane, Model::Refined02, f.request, Settings{}), (std::vector<double>{7}));
    const std::vector<TimedImage> none;
    // An empty view still wins: what counts is whether the pointer is set, not whether the list
    // has entries. Otherwise 9 and 8 would come back here.
    f.request.historyView = &none;
    EXPECT_TRUE(admitted(Calvane, Model::Refined02, f.request, Settings{}).empty());
    // The render view hands the branches the history through historyView.
    f.request.historyView = nullptr;
    // The returned request has no entries of its own, so the times 9 and 8 below prove that its
    // pointer was set.
    const Request view2 = f.request.renderView();
    EXPECT_TRUE(view2.history.empty());
    EXPECT_EQ(admitted(Calvane, Model::Orvanta01, view2, Settings{}), (std::vector<double>{9, 8}));
}

TEST(HistoryGate, AdmittedEntryWithAShortPixelVectorIsRefused) {
    Frames f(10);
    f.add(9);
    // Cuts 48 pixels to 10 but leaves width and height at 8 x 6, so the entry passes the size rule
    // and fails only when its pixels are checked.
    f.request.history[0].image.pixels.resize(10);
    EXPECT_THROW(admitted(Calvane, Model::Orvanta01, f.request, Settings{}), std::out_of_range);
    // A skipped entry is never read, so it is not checked either.
    f.request.history[0].time = 10;
    EXPECT_NO_THROW(admitted(Calvane, Model::Orvanta01, f.request, Settings{}));
}

}  // namespace
}  // namespace orvanta
