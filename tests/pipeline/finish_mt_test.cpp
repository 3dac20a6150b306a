#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_families.hpp"
#include "orvanta/render.hpp"
#include "pipeline_fixture.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;
using testing::requestOf;
using testing::samePixels;
using testing::settingsOf;
using testing::SlotBudget;

// Large enough for the sky's finish to run over the runner; 1100 columns
// give two poll blocks a row, the second one short.
constexpr int kWidth = 1100;
constexpr int kHeight = 240;

Image patterned(int w, int h, float shift) {
    Image image(w, h, Pixel{});
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const float v = static_cast<float>(i % 1021) / 1020.0f;
        image.pixels[i] = Pixel{v + shift, 1.0f - v, 0.5f * v, 0.25f + 0.5f * static_cast<float>(i % 4) / 3.0f};
    }
    return image;
}

// The family's answer: colours that differ from the source's, alpha from -1.5 to 4.5.
Image familyImage(int w, int h) {
    Image out(w, h, Pixel{});
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const float v = static_cast<float>(i % 101) / 25.0f - 1.0f;
        out.pixels[i] = Pixel{v, -v * 3.0f, v * v, v * 1.5f};
    }
    return out;
}

struct Finish : ::testing::Test {
    Image source = patterned(kWidth, kHeight, 0.0f);
    Image mask = patterned(kWidth / 2, kHeight / 2, 0.3f);
    Image family = familyImage(kWidth, kHeight);

    void SetUp() override {
        auto shared = std::make_shared<Image>(family);
        fake::reset([shared](Product, const Request&, const Settings&) { return *shared; });
    }
    void TearDown() override { fake::reset(); }

    Request request() const {
        Request r = requestOf(source);
        r.mask = &mask;
        return r;
    }
};

Image renderWithBudget(std::int32_t budget, Product product, const Request& request, const Settings& settings) {
    SlotBudget slots(budget);
    return render(product, request, settings);
}

struct Case {
    const char* name;
    Settings settings;
};

// The selection geometry is given, since its default is the sky's own.
std::vector<Case> cases() {
    return {
        {"fast case", Settings{}},
        {"partial mix", settingsOf({{"mix", 0.6}})},
        {"ellipse with mask", settingsOf({{"mask_mode", 1}, {"mix", 0.8}, {"mask_rotation", 20.0}, {"mask_geometry", 1}})},
        {"gradient inverted", settingsOf({{"mask_mode", 2}, {"mask_invert", 1}, {"mask_geometry", 0}})},
        {"difference view", settingsOf({{"view", 2}, {"mask_mode", 1}, {"mask_geometry", 1}})},
        {"cpu mask view", settingsOf({{"view", 1}, {"mask_mode", 1}, {"render_backend", 1}, {"mask_geometry", 1}})},
        {"automatic mask view", settingsOf({{"view", 1}, {"mask_mode", 2}, {"mask_geometry", 1}})},
    };
}

// The sky's large frames, finished over the runner, equal the sequential
// loop's bits at every budget: the loop another product runs (which never
// goes parallel) gives the reference wherever both agree.
TEST_F(Finish, SkyFramesOverTheRunnerEqualTheSequentialLoop) {
    const Request r = request();
    for (const Case& c : cases()) {
        const Image sequential = renderWithBudget(15, Mirell, r, c.settings);
        const Image alone = renderWithBudget(0, Vespira, r, c.settings);
        const Image many = renderWithBudget(15, Vespira, r, c.settings);
        EXPECT_TRUE(samePixels(alone, sequential)) << c.name;
        EXPECT_TRUE(samePixels(many, sequential)) << c.name;
    }
    // The sky layer has no counterpart in other products: budgets agree.
    for (const Settings& s : {settingsOf({{"vespira_output", 1}}),
                              settingsOf({{"vespira_output", 1}, {"mask_mode", 1}, {"mix", 0.5}})}) {
        EXPECT_TRUE(samePixels(renderWithBudget(0, Vespira, r, s), renderWithBudget(15, Vespira, r, s)));
    }
}

// A non-finite value anywhere fails the render, at every budget. Without a
// selection every pixel takes the family's value into its result.
TEST_F(Finish, NonFiniteValuesFailAtEveryBudget) {
    const Request r = requestOf(source);
    const Settings settings[] = {Settings{}, settingsOf({{"mix", 0.6}}), settingsOf({{"view", 2}}),
                                 settingsOf({{"vespira_output", 1}, {"mix", 0.7}})};
    for (std::size_t at : {std::size_t{0}, family.pixels.size() / 2 + 7, family.pixels.size() - 1}) {
        Image bad = family;
        bad.pixels[at] = Pixel{0.5f, std::numeric_limits<float>::quiet_NaN(), 0.25f, 0.8f};
        auto shared = std::make_shared<Image>(bad);
        fake::reset([shared](Product, const Request&, const Settings&) { return *shared; });
        for (std::int32_t budget : {0, 15}) {
            for (std::size_t k = 0; k < 4; ++k) {
                const Case c{"settings", settings[k]};
                SlotBudget slots(budget);
                try {
                    render(Vespira, r, c.settings);
                    ADD_FAILURE() << "settings " << k << " at " << at << " budget " << budget;
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Non-finite engine output") << c.name;
                }
            }
        }
    }
}

// Polls of one render, and whether every one came from the test's thread.
struct PollLog {
    int polls = 0;
    bool foreign = false;
    std::thread::id caller = std::this_thread::get_id();
};

std::function<bool()> counting(PollLog& log, int stopAt) {
    return [&log, stopAt] {
        if (std::this_thread::get_id() != log.caller) log.foreign = true;
        return ++log.polls == stopAt;
    };
}

// The cancel callback is only ever called on the calling thread. Alone, the
// caller polls before every block of up to 1024 pixels of a row (and at the
// runner's start and end); with workers it polls between blocks of its own,
// and a true answer at any poll ends the render with Cancelled.
TEST_F(Finish, PollsOnlyOnTheCallingThreadBetweenBlocks) {
    const int blocks = kHeight * 2;
    const int sparse = (kWidth * kHeight + 16383) / 16384;
    struct Cadence {
        const char* name;
        Settings settings;
        int alonePolls;
    };
    const Cadence cadences[] = {
        // The pipeline's own poll, then the runner's.
        {"fast case", Settings{}, 1 + 1 + blocks + 1},
        {"general case", settingsOf({{"mix", 0.6}, {"mask_mode", 1}}), 1 + 1 + blocks + 1},
        {"automatic mask view", settingsOf({{"view", 1}}), 1 + 1 + sparse + 1},
    };
    for (const Cadence& c : cadences) {
        for (std::int32_t budget : {0, 15}) {
            SlotBudget slots(budget);
            PollLog log;
            Request r = request();
            r.cancel = counting(log, 0);
            render(Vespira, r, c.settings);
            EXPECT_FALSE(log.foreign) << c.name;
            if (budget == 0) {
                EXPECT_EQ(log.polls, c.alonePolls) << c.name;
            } else {
                // Its count depends on the workers' pace: while it waits, the
                // caller polls every 2 ms too.
                EXPECT_GE(log.polls, 4) << c.name;
            }
            const int total = log.polls;
            for (int stopAt : {2, 3, budget == 0 ? total / 2 : 4, budget == 0 ? total : 4}) {
                PollLog stopped;
                r.cancel = counting(stopped, stopAt);
                EXPECT_THROW(render(Vespira, r, c.settings), Cancelled) << c.name << " " << stopAt;
                EXPECT_FALSE(stopped.foreign) << c.name;
                // Nothing polls after the true answer.
                EXPECT_EQ(stopped.polls, stopAt) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
