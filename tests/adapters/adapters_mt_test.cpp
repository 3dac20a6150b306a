/*
 * Runs the adapter decode and encode on frames of 613 x 97 pixels with a slot budget of 0 and of
 * 15, and requires the same bits from both runs and from the fixture's one-pixel references. A
 * source frame is decoded first, the decoded pixels are copied and partly changed, and the encode
 * then writes them back from source, decoded and result together. The later tests make a pass fail
 * or cancel midway and check that the exception reaches the caller and that the slot count, shared
 * by the whole process, is back at 15.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "adapter_fixture.hpp"
#include "ofx/adapters.hpp"
#include "orvanta/parallel.hpp"
#include "orvanta/types.hpp"
#include "support/slot_budget.hpp"

namespace adapters_test {
namespace {

namespace ac = orvanta::adapter_color;
using orvanta::testing::SlotBudget;

// A frame of several chunks: noisy rows, a flat band that fills whole
// chunks (the uniform scan's fast way), and a band of +0 / -0 stripes.
Stored makeFrame(int components, bool bottomUp, std::uint32_t seed) {
    // One spare float per row keeps rows from being contiguous, so the row stride has to come from
    // the row bytes and not from the width.
    Stored s(613, 97, components, 1, bottomUp);
    Rng rng(seed);
    s.fill([&](int x, int y) {
        // Rows 30 to 69 are pixels 18390 to 42909 of the 59461, bitwise equal to each other.
        if (y >= 30 && y < 70) return Pixel{0.25f, 0.5f, 0.75f, 0.5f};
        // The zeros compare equal as floats but differ in the sign bit, so a scan that compared
        // values would take a stripe for a flat run.
        if (y >= 70 && y < 75) return Pixel{x % 2 ? 0.0f : -0.0f, 0.1f, 0.2f, 1.0f};
        return Pixel{rng.uniform(-0.1f, 1.3f), rng.uniform(-0.1f, 1.3f), rng.uniform(-0.1f, 1.3f),
                     rng.uniform(-0.1f, 1.1f)};
    });
    return s;
}

std::vector<Pixel> decodeWithBudget(const ReadView& view, int encoding, std::int32_t budget) {
    // The guard has to be in place before the decode starts, since the budget decides how many
    // extra threads the pass may take.
    SlotBudget guard(budget);
    std::vector<Pixel> out(static_cast<size_t>(view.width) * static_cast<size_t>(view.height));
    ac::decode(view, encoding, out.data(), [] { return false; });
    return out;
}

TEST(AdapterThreads, DecodeIsBitIdenticalOnOneThreadAndOnSixteen) {
    for (int e = 0; e < 7; ++e) {
        for (int c : {3, 4}) {
            SCOPED_TRACE(::testing::Message() << "encoding " << e << " components " << c);
            // The seed differs for each pair, 14 for encoding 0 with 3 components up to 27 for
            // encoding 6 with 4, and even encodings use bottom-up rows.
            Stored s = makeFrame(c, e % 2 == 0, static_cast<std::uint32_t>(11 + e * 2 + c));
            s.view.premultiplied = c == 4;
            const std::vector<Pixel> alone = decodeWithBudget(s.view, e, 0);
            const std::vector<Pixel> many = decodeWithBudget(s.view, e, 15);
            EXPECT_TRUE(sameBits(alone, many));
            // Agreement between two runs would not show an error common to both, so the threaded
            // result is also held against the reference.
            EXPECT_TRUE(sameBits(referenceDecodeAll(s, e), many));
        }
    }
}

TEST(AdapterThreads, EncodeIsBitIdenticalOnOneThreadAndOnSixteen) {
    for (int e = 0; e < 7; ++e) {
        for (int c : {3, 4}) {
            SCOPED_TRACE(::testing::Message() << "encoding " << e << " components " << c);
            Stored s = makeFrame(c, e % 2 == 1, static_cast<std::uint32_t>(5 + e * 3 + c));
            const std::vector<Pixel> decoded = decodeWithBudget(s.view, e, 15);
            std::vector<Pixel> result = decoded;
            // Changes every third green and leaves the other pixels bitwise as decoded, which
            // mixes re-encoded and passed-through pixels throughout the window.
            for (size_t k = 0; k < result.size(); k += 3) result[k].g = result[k].g * 0.75f + 0.01f;

            // The window ends at column 607 and row 93, inside the frame, so a window index
            // differs from the frame index of the same pixel.
            EncodeView v = encodeView(s.view, decoded.data(), result.data(), nullptr, 600, 90);
            v.windowX = 7;
            v.windowY = 3;
            v.sameOpacity = true;
            v.outputPremultiplied = c == 4;
            std::vector<Pixel> alone(600 * 90), many(600 * 90);
            {
                SlotBudget guard(0);
                v.destination = alone.data();
                ac::encode(v, e, [] { return false; });
            }
            {
                SlotBudget guard(15);
                v.destination = many.data();
                ac::encode(v, e, [] { return false; });
            }
            EXPECT_TRUE(sameBits(alone, many));
            for (int n = 0; n < 600 * 90; n += 37) {
                ASSERT_TRUE(sameBits(referenceEncode(v, s, e, n), many[static_cast<size_t>(n)])) << n;
            }

            // In place over the whole frame, on every thread.
            std::vector<Pixel> separate(result.size()), inPlace = result;
            // In-place work needs the window to be the whole frame: then window pixel n is also
            // result pixel n, and a write cannot land on a pixel that is still to be read.
            v.windowX = 0;
            v.windowY = 0;
            v.windowWidth = s.view.width;
            v.windowHeight = s.view.height;
            v.destination = separate.data();
            {
                SlotBudget guard(0);
                ac::encode(v, e, [] { return false; });
            }
            v.result = inPlace.data();
            v.destination = inPlace.data();
            {
                SlotBudget guard(15);
                ac::encode(v, e, [] { return false; });
            }
            EXPECT_TRUE(sameBits(separate, inPlace));
        }
    }
}

TEST(AdapterThreads, AWorkersInvalidPixelReachesTheCallerAndTheSlotsComeBack) {
    SlotBudget guard(15);
    Stored s = makeFrame(4, false, 3);
    // Pixel 96 * 613 + 600 = 59448 of 59461.
    s.at(600, 96)[1] = std::numeric_limits<float>::infinity();  // in the last chunk
    std::vector<Pixel> out(613 * 97);
    EXPECT_THROW(ac::decode(s.view, 1, out.data(), [] { return false; }), InvalidPixel);
    // A slot kept after the throw would show here as a count below 15.
    EXPECT_EQ(15, orvanta::bounded_parallel_detail::available().load());

    s.at(600, 96)[1] = 0.5f;
    const std::vector<Pixel> decoded = decodeWithBudget(s.view, 1, 15);
    std::vector<Pixel> result = decoded;
    // The NaN makes this pixel differ from its decoded bits, so it is converted and refused
    // instead of being passed through.
    result[613 * 50 + 9].b = std::numeric_limits<float>::quiet_NaN();
    std::vector<Pixel> destination(result.size());
    EncodeView v = encodeView(s.view, decoded.data(), result.data(), destination.data(), 613, 97);
    v.sameOpacity = true;
    EXPECT_THROW(ac::encode(v, 1, [] { return false; }), InvalidPixel);
    EXPECT_EQ(15, orvanta::bounded_parallel_detail::available().load());
}

TEST(AdapterThreads, ACancelSeenWhileWorkersRunEndsThePass) {
    SlotBudget guard(15);
    Stored s = makeFrame(3, true, 8);
    std::vector<Pixel> out(613 * 97);
    const std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    bool otherThread = false;
    // False at the first poll, true from then on.
    auto cancel = [&] {
        // Remembered across both passes, so one poll from a worker in either of them fails the
        // test.
        otherThread = otherThread || std::this_thread::get_id() != caller;
        return ++calls > 1;
    };
    EXPECT_THROW(ac::decode(s.view, 0, out.data(), cancel), orvanta::Cancelled);
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(15, orvanta::bounded_parallel_detail::available().load());

    std::vector<Pixel> destination(out.size());
    EncodeView v = encodeView(s.view, out.data(), out.data(), destination.data(), 613, 97);
    // Starts the count again so that the encode also gets past its first poll and is cancelled at
    // a later one.
    calls = 0;
    EXPECT_THROW(ac::encode(v, 0, cancel), orvanta::Cancelled);
    EXPECT_FALSE(otherThread);
    EXPECT_EQ(15, orvanta::bounded_parallel_detail::available().load());
}

}  // namespace
}  // namespace adapters_test
