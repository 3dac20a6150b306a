/*
 * Checks the adapter decode, encode, image copy and encoding dispatch against per-pixel references
 * and hand-worked values. Most tests build a stored image, decode it, derive a result from the
 * decoded pixels and encode a window of that result, comparing bits and not values so that signed
 * zeros count. Buffers are often filled with a sentinel beforehand, which shows both pixels that
 * were missed and writes outside the requested range. Encodings run from 0 to 6, and 6 leaves
 * colour unchanged, so tests of alpha, windows and row offsets use it to get exact expected
 * numbers.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "adapter_fixture.hpp"
#include "ofx/adapters.hpp"
#include "ofx/status.hpp"
#include "orvanta/types.hpp"
#include "support/slot_budget.hpp"

namespace adapters_test {
namespace {

namespace ac = orvanta::adapter_color;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// A decode cannot produce this pixel, because decoded alpha is clamped to 0..1; finding it means
// the pixel was not written.
const Pixel kSentinel{-7.0f, -7.0f, -7.0f, -7.0f};

// Random stored pixels with the awkward alphas of real footage: exactly 0,
// below 1e-8, negative, above 1, and runs of repeated pixels.
void fillRandom(Stored& s, std::uint32_t seed) {
    Rng rng(seed);
    // Used if the very first pick asks for a repeat.
    Pixel last{0.5f, 0.5f, 0.5f, 1.0f};
    s.fill([&](int, int) {
        // One pick in 16 repeats the previous pixel, five set a special value, and the other ten
        // keep the plain random pixel.
        const std::uint32_t pick = rng.next() % 16;
        if (pick == 0) return last;
        // Braces evaluate left to right, so the four draws land in r, g, b, a in a fixed order and
        // a seed gives the same image on each run.
        Pixel p{rng.uniform(-0.3f, 1.6f), rng.uniform(-0.3f, 1.6f), rng.uniform(-0.3f, 1.6f),
                rng.uniform(-0.3f, 1.4f)};
        if (pick == 1) p.a = 0.0f;
        if (pick == 2) p.a = 1e-9f;
        if (pick == 3) p.a = 1.0f;
        if (pick == 4) p.r = -0.0f;
        if (pick == 5) p.a = kNaN;  // only valid when the image is opaque
        // Special values are remembered too, so a repeat can carry on a NaN alpha or a negative
        // zero.
        last = p;
        return p;
    });
}

// Makes a random image valid for a decode that reads alpha; without it one NaN would have the
// whole decode refused.
void dropNaNAlpha(Stored& s) {
    for (int y = 0; y < s.view.height; ++y) {
        for (int x = 0; x < s.view.width; ++x) {
            // The component test must come first: with 3 components, index 3 is the next pixel's
            // red or the row padding, or lies past the buffer at its very end.
            if (s.view.components == 4 && std::isnan(s.at(x, y)[3])) s.at(x, y)[3] = 0.75f;
        }
    }
}

std::vector<Pixel> decodeAll(const ReadView& view, int encoding) {
    // Prefilled with the sentinel so that a pixel the decode skips fails the comparison.
    std::vector<Pixel> out(static_cast<size_t>(view.width) * static_cast<size_t>(view.height), kSentinel);
    ac::decode(view, encoding, out.data(), [] { return false; });
    return out;
}

// Half-open: x2 and y2 lie just outside, so {-2, 12, 30, 39} is 32 wide and 27 high.
struct FakeRect {
    int x1, y1, x2, y2;
};

// The fields of a leased host image that the decode reads.
struct FakeLease {
    // Points at the pixel (bounds.x1, bounds.y1), whatever the row order in memory.
    const float* data;
    FakeRect bounds;
    // Negative when the next row up lies at a lower address. It is an int, so offsets of several
    // rows have to be computed in a wider type.
    int rowBytes;
    int components;
    bool premultiplied;
    bool opaque;
};

TEST(AdapterDecode, EveryLayoutMatchesThePerPixelReference) {
    for (int e = 0; e < 7; ++e) {
        for (int c : {3, 4}) {
            for (bool premultiplied : {false, true}) {
                for (bool opaque : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "encoding " << e << " components " << c
                                                      << " premultiplied " << premultiplied
                                                      << " opaque " << opaque);
                    Stored s(37, 23, c, 3, e % 2 == 1);
                    s.view.premultiplied = premultiplied;
                    s.view.opaque = opaque;
                    // Each combination gets its own seed: encoding 0 with 3 components uses 13 to
                    // 16, with 4 components 17 to 20.
                    fillRandom(s, static_cast<std::uint32_t>(1 + e * 16 + c * 4 + premultiplied * 2 + opaque));
                    // NaN alphas stay in for opaque images, where alpha is replaced by 1 before it
                    // is tested for being finite.
                    if (!opaque) dropNaNAlpha(s);
                    EXPECT_TRUE(sameBits(referenceDecodeAll(s, e), decodeAll(s.view, e)));
                }
            }
        }
    }
}

// Calls the range function directly, so the borders are chosen by the test and not by the
// chunking. The cases are ranges that are uniform or almost uniform: a difference in the last
// pixel, two zeros that are equal as values but not as bits, and NaNs that are equal as bits but
// not as values.
TEST(AdapterDecode, UniformRangesDecodeExactlyLikeMixedOnes) {
    struct Case {
        const char* name;
        Pixel first;
        Pixel last;  // stored at the range's last pixel
    };
    const Pixel grey{0.3f, 0.3f, 0.3f, 0.6f};
    const Case cases[] = {
        {"all equal", grey, grey},
        {"last differs", grey, Pixel{0.3f, 0.3f, 0.31f, 0.6f}},
        {"+0 and -0", Pixel{0.0f, 0.2f, 0.4f, 1.0f}, Pixel{-0.0f, 0.2f, 0.4f, 1.0f}},
        {"equal NaN alphas", Pixel{0.1f, 0.2f, 0.3f, kNaN}, Pixel{0.1f, 0.2f, 0.3f, kNaN}},
    };
    for (const Case& k : cases) {
        for (int c : {3, 4}) {
            SCOPED_TRACE(::testing::Message() << k.name << ", components " << c);
            // Ranges that start and end inside rows cover partial row segments.
            Stored s(50, 12, c, 1, true);
            s.view.premultiplied = true;
            // Opaque makes the NaN alpha case valid, and the division by alpha then divides by 1.
            s.view.opaque = true;
            s.fill([&](int, int) { return k.first; });
            // In rows of 50 the range starts at column 17 of row 0 and ends after column 32 of row
            // 11, since 582 = 11 * 50 + 32.
            const unsigned long long start = 17, end = 583;
            // Placed at the very end, so a scan that stops one pixel early would treat the range
            // as uniform and copy the first pixel over this one.
            std::memcpy(s.at(static_cast<int>((end - 1) % 50), static_cast<int>((end - 1) / 50)), &k.last,
                        static_cast<size_t>(c) * 4);
            std::atomic<bool> stop{false};
            std::vector<Pixel> out(600, kSentinel);
            if (c == 3) {
                ac::decodeRange<4, 3>(s.view, out.data(), start, end, stop);
            } else {
                ac::decodeRange<4, 4>(s.view, out.data(), start, end, stop);
            }
            const std::vector<Pixel> ref = referenceDecodeAll(s, 4);
            for (unsigned long long i = 0; i < 600; ++i) {
                // The 17 pixels before the range and the 17 after it must still hold the sentinel.
                const Pixel expected = i >= start && i < end ? ref[i] : kSentinel;
                ASSERT_TRUE(sameBits(expected, out[i])) << "pixel " << i;
            }
        }
    }
}

// A flag raised before the start must stop both range functions before their first write; the
// ranges are called directly because the flag is theirs to read.
TEST(AdapterDecode, SetStopFlagWritesNothing) {
    Stored s(40, 3, 4);
    fillRandom(s, 5);
    dropNaNAlpha(s);
    std::atomic<bool> stop{true};
    std::vector<Pixel> out(120, kSentinel);
    ac::decodeRange<1, 4>(s.view, out.data(), 0, 120, stop);
    for (const Pixel& p : out) EXPECT_TRUE(sameBits(kSentinel, p));

    std::vector<Pixel> decoded(120, Pixel{0.5f, 0.5f, 0.5f, 1.0f});
    // Red differs from the decoded 0.5, so these pixels would need a real conversion if the flag
    // were ignored.
    std::vector<Pixel> result(120, Pixel{0.25f, 0.5f, 0.5f, 1.0f});
    std::vector<Pixel> destination(120, kSentinel);
    EncodeView v = encodeView(s.view, decoded.data(), result.data(), destination.data(), 40, 3);
    ac::encodeRange<1, 4>(v, 0, 120, stop);
    for (const Pixel& p : destination) EXPECT_TRUE(sameBits(kSentinel, p));
}

// Values can leave the finite range at three places: as stored, after the division by alpha, and
// after the conversion to linear. The cases cover each, with neighbours that must still be
// accepted.
TEST(AdapterDecode, NonFiniteStoredOrConvertedPixelsAreRefused) {
    struct Case {
        const char* name;
        int encoding;
        int components;
        bool premultiplied;
        bool opaque;
        Pixel stored;
        bool refused;
    };
    // In the un-premultiplied case, alpha 1e-7 is above the 1e-8 limit, so red becomes 1e35 / 1e-7
    // = 1e42, beyond the float maximum of about 3.4e38. The two gamma cases, 1e16 and 2e16, lie on
    // either side of the overflow.
    const Case cases[] = {
        {"NaN alpha", 6, 4, false, false, {0.1f, 0.2f, 0.3f, kNaN}, true},
        {"infinite alpha", 6, 4, false, false, {0.1f, 0.2f, 0.3f, kInf}, true},
        {"NaN alpha, opaque", 6, 4, false, true, {0.1f, 0.2f, 0.3f, kNaN}, false},
        {"infinite alpha, opaque", 0, 4, true, true, {0.1f, 0.2f, 0.3f, -kInf}, false},
        {"NaN red, opaque", 6, 4, false, true, {kNaN, 0.2f, 0.3f, 1.0f}, true},
        {"infinite green", 2, 3, false, false, {0.1f, kInf, 0.3f, 1.0f}, true},
        {"-infinite blue", 4, 4, false, false, {0.1f, 0.2f, -kInf, 1.0f}, true},
        {"gamma overflow", 0, 3, false, false, {2e16f, 0.2f, 0.3f, 1.0f}, true},
        {"sRGB overflow", 1, 4, false, false, {0.1f, -1.3e16f, 0.3f, 1.0f}, true},
        {"gamma just below overflow", 0, 3, false, false, {1e16f, 0.2f, 0.3f, 1.0f}, false},
        {"un-premultiplied overflow", 6, 4, true, false, {1e35f, 0.2f, 0.3f, 1e-7f}, true},
        {"matrix overflow", 5, 3, false, false, {3.4e38f, 0.0f, 0.0f, 1.0f}, true},
        {"capped log code", 3, 3, false, false, {100.0f, 1e30f, 0.3f, 1.0f}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The bad pixel sits in the middle of an otherwise valid image.
        Stored s(9, 5, k.components);
        s.view.premultiplied = k.premultiplied;
        s.view.opaque = k.opaque;
        s.fill([&](int x, int y) { return x == 4 && y == 2 ? k.stored : Pixel{0.5f, 0.5f, 0.5f, 1.0f}; });
        if (k.refused) {
            EXPECT_THROW(decodeAll(s.view, k.encoding), InvalidPixel);
        } else {
            const std::vector<Pixel> out = decodeAll(s.view, k.encoding);
            EXPECT_TRUE(sameBits(referenceDecodeAll(s, k.encoding), out));
            // The accepted cases are opaque or have 3 components, so the odd pixel, index 2 * 9 +
            // 4 = 22, must come out with alpha 1.
            EXPECT_EQ(1.0f, out[2 * 9 + 4].a);
        }
    }
}

// Fixes the order of the steps: alpha is clamped first and the colour divided by the clamped
// value. Stored alpha 2 therefore divides by 1 and leaves 0.2 as it is, instead of halving it.
TEST(AdapterDecode, AlphaIsClampedAndPremultipliedColourDivided) {
    struct Case {
        bool premultiplied;
        Pixel stored;
        Pixel expected;  // in Linear Rec.2020, where the curve is the identity
    };
    // Alpha at or below 1e-8 turns premultiplied colour black but is itself kept, as the 1e-9 row
    // shows. Without premultiplication the colour stays untouched and alpha is merely clamped.
    const Case cases[] = {
        {true, {0.2f, 0.1f, 0.0f, 0.5f}, {0.2f / 0.5f, 0.1f / 0.5f, 0.0f, 0.5f}},
        {true, {0.2f, 0.1f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {true, {0.2f, 0.1f, 0.3f, -0.5f}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {true, {0.2f, 0.1f, 0.3f, 1e-9f}, {0.0f, 0.0f, 0.0f, 1e-9f}},
        {true, {0.2f, 0.1f, 0.3f, 2.0f}, {0.2f, 0.1f, 0.3f, 1.0f}},
        {false, {0.2f, 0.1f, 0.3f, 1.5f}, {0.2f, 0.1f, 0.3f, 1.0f}},
        {false, {0.2f, 0.1f, 0.3f, -0.2f}, {0.2f, 0.1f, 0.3f, 0.0f}},
    };
    for (const Case& k : cases) {
        Stored s(1, 1, 4);
        s.view.premultiplied = k.premultiplied;
        s.fill([&](int, int) { return k.stored; });
        EXPECT_TRUE(sameBits(k.expected, decodeAll(s.view, 6)[0]))
            << k.stored.r << " " << k.stored.a;
    }
    // A transparent premultiplied pixel decodes as black through the curve.
    Stored s(1, 1, 4);
    s.view.premultiplied = true;
    s.fill([](int, int) { return Pixel{0.7f, 0.1f, 0.3f, 0.0f}; });
    // The expected value is the curve's own result for zero, so the test does not assume that
    // encoding 4 maps zero to zero.
    const kelvra::V3 black = kelvra::toLinear(kelvra::V3{0.0f, 0.0f, 0.0f}, 4);
    EXPECT_TRUE(sameBits(Pixel{black.r, black.g, black.b, 0.0f}, decodeAll(s.view, 4)[0]));
    // An RGB pixel reads with alpha 1, premultiplied or not.
    Stored rgb(1, 1, 3);
    rgb.view.premultiplied = true;
    // The alpha of 0 is not stored, as the fill copies three floats per pixel. Were it used, the
    // premultiplied rule would turn the pixel black.
    rgb.fill([](int, int) { return Pixel{0.2f, 0.1f, 0.3f, 0.0f}; });
    EXPECT_TRUE(sameBits(Pixel{0.2f, 0.1f, 0.3f, 1.0f}, decodeAll(rgb.view, 6)[0]));
}

// With 4 components the row bytes are 496, 516 and -504 for the same 31 pixels, and the three
// decodes must agree with one reference.
TEST(AdapterDecode, PaddedAndNegativeRowBytesReadTheSameRows) {
    for (int c : {3, 4}) {
        Stored tight(31, 9, c);
        Stored padded(31, 9, c, 5);
        Stored bottomUp(31, 9, c, 2, true);
        ASSERT_LT(bottomUp.view.rowBytes, 0);
        Rng rng(77);
        std::vector<Pixel> content;
        for (int i = 0; i < 31 * 9; ++i) {
            content.push_back(Pixel{rng.uniform(0.0f, 1.0f), rng.uniform(0.0f, 1.0f), rng.uniform(0.0f, 1.0f),
                                    rng.uniform(0.0f, 1.0f)});
        }
        for (Stored* s : {&tight, &padded, &bottomUp}) {
            // Filled by image coordinates, so the logical content is the same although the bytes
            // lie in a different order.
            s->fill([&](int x, int y) { return content[static_cast<size_t>(y * 31 + x)]; });
        }
        const std::vector<Pixel> expected = referenceDecodeAll(tight, 1);
        EXPECT_TRUE(sameBits(expected, decodeAll(tight.view, 1)));
        EXPECT_TRUE(sameBits(expected, decodeAll(padded.view, 1)));
        EXPECT_TRUE(sameBits(expected, decodeAll(bottomUp.view, 1)));
    }
}

// Tests the single-pixel function without an image behind it; the view supplies just the two
// flags, and the pixel is passed in directly.
TEST(AdapterDecode, DecodePixelFollowsThePixelRules) {
    Rng rng(31);
    for (int e = 0; e < 7; ++e) {
        for (int flags = 0; flags < 4; ++flags) {
            ReadView view;
            // Bit 0 of the counter is premultiplied and bit 1 is opaque, so 0 to 3 cover the four
            // combinations.
            view.premultiplied = flags & 1;
            view.opaque = flags & 2;
            for (int i = 0; i < 50; ++i) {
                const Pixel stored{rng.uniform(-0.5f, 2.0f), rng.uniform(-0.5f, 2.0f), rng.uniform(-0.5f, 2.0f),
                                   i % 5 == 0 ? kNaN : rng.uniform(-0.5f, 1.5f)};
                Pixel got{};
                bool refused = false;
                // The encoding is a template argument of the pixel function, so the loop's runtime
                // index has to go through the dispatcher, which hands the callback a type carrying
                // the value.
                ac::encoding(e, [&](auto enc) {
                    try {
                        got = ac::decodePixel<decltype(enc)::value>(stored, view);
                    } catch (const InvalidPixel&) {
                        refused = true;
                    }
                });
                // Every fifth pixel has a NaN alpha, which is refused unless the opaque flag
                // replaces it; the remaining pixels must be accepted.
                if (std::isnan(stored.a) && !view.opaque) {
                    EXPECT_TRUE(refused);
                    continue;
                }
                ASSERT_FALSE(refused);
                EXPECT_TRUE(sameBits(referenceDecode(stored, 4, view.premultiplied, view.opaque, e), got))
                    << "encoding " << e << " flags " << flags << " pixel " << i;
            }
        }
    }
}

// Rows about 1 GiB apart: offsets of 2 and more rows pass 2^31 bytes, in
// either direction. Only the pages the rows use are made accessible.
class SparseRows {
public:
    // Row 2 starts at 2^31 + 128 bytes, past the largest 32-bit int, while a single row step still
    // fits in one. The extra 64 keeps rows from starting exactly on a page border.
    static constexpr std::int64_t kRowBytes = (std::int64_t{1} << 30) + 64;
    static constexpr int kRows = 4;
    static constexpr int kWidth = 20;

    SparseRows() {
        size_ = static_cast<size_t>(kRowBytes * kRows);
        // Reserves about 4 GiB of addresses without access rights or backing memory. A read at a
        // wrong offset thus most likely faults instead of returning plausible zeros.
        void* p = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Leaves the pointer null, which ok() reports, so a machine without the address space
        // skips the test.
        if (p == MAP_FAILED) return;
        memory_ = static_cast<unsigned char*>(p);
        for (int row = 0; row < kRows; ++row) {
            unsigned char* start = memory_ + row * kRowBytes;
            // mprotect wants a page-aligned address, so the row start is rounded down to 4096. A
            // row uses 20 * 16 = 320 bytes and starts at most 192 bytes into its page, well within
            // the 8192 opened.
            const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(start) & ~std::uintptr_t{4095};
            if (mprotect(reinterpret_cast<void*>(page), 8192, PROT_READ | PROT_WRITE) != 0) {
                munmap(memory_, size_);
                // Cleared after the unmap so that the destructor does not release the range a
                // second time.
                memory_ = nullptr;
                return;
            }
        }
    }
    ~SparseRows() {
        if (memory_ != nullptr) munmap(memory_, size_);
    }
    // The object owns the mapping, and a copy would unmap it twice.
    SparseRows(const SparseRows&) = delete;
    SparseRows& operator=(const SparseRows&) = delete;

    bool ok() const { return memory_ != nullptr; }
    // Row `row` of the image: bottom-up memory puts row 0 at the top.
    float* row(int r, bool bottomUp) {
        // With 4 rows, bottom-up row 0 is memory row 3 and row 3 is memory row 0, so a negative
        // step from row 0 reaches the others.
        const int memoryRow = bottomUp ? kRows - 1 - r : r;
        return reinterpret_cast<float*>(memory_ + memoryRow * kRowBytes);
    }

private:
    unsigned char* memory_ = nullptr;
    size_t size_ = 0;
};

// Offsets computed in 32 bits would wrap from the third row on. Both signs are tried because the
// bottom-up image starts at its highest address and walks down.
TEST(CopyVespiraImage, RowOffsetsBeyondTwoGigabytesInBothDirections) {
    SparseRows rows;
    if (!rows.ok()) GTEST_SKIP() << "no address space for the sparse rows";
    for (bool bottomUp : {false, true}) {
        for (int y = 0; y < SparseRows::kRows; ++y) {
            for (int x = 0; x < SparseRows::kWidth; ++x) {
                float* p = rows.row(y, bottomUp) + x * 4;
                // Red tells the row, green the column and blue the pass, so a pixel taken from the
                // wrong place or left over from the first pass is noticed.
                p[0] = static_cast<float>(y) * 0.25f;
                p[1] = static_cast<float>(x) * 0.01f;
                p[2] = bottomUp ? 0.5f : 0.75f;
                p[3] = 1.0f;
            }
        }
        // The value is 2^30 + 64 = 1073741888 in size, so the cast to int loses nothing.
        const int rowBytes = static_cast<int>(bottomUp ? -SparseRows::kRowBytes : SparseRows::kRowBytes);
        const FakeLease lease{rows.row(0, bottomUp), FakeRect{100, -7, 100 + SparseRows::kWidth, -7 + SparseRows::kRows},
                              rowBytes, 4, false, false};
        const orvanta::Image image = ac::copyVespiraImage(lease, lease.bounds, 6, [] { return false; });
        for (int y = 0; y < SparseRows::kRows; ++y) {
            for (int x = 0; x < SparseRows::kWidth; ++x) {
                const Pixel& p = image.pixels[static_cast<size_t>(y * SparseRows::kWidth + x)];
                ASSERT_EQ(static_cast<float>(y) * 0.25f, p.r) << x << ", " << y;
                ASSERT_EQ(static_cast<float>(x) * 0.01f, p.g) << x << ", " << y;
                ASSERT_EQ(bottomUp ? 0.5f : 0.75f, p.b);
            }
        }
        // The encode reads its pass-through values from the same far rows.
        std::vector<Pixel> destination(SparseRows::kWidth, kSentinel);
        // Decoded and result are the same buffer, so the pixels count as unchanged and are fetched
        // from the stored rows.
        EncodeView v = encodeView(ac::readView(lease, lease.bounds), image.pixels.data(), image.pixels.data(),
                                  destination.data(), SparseRows::kWidth, 1);
        // Row 3 lies three row steps from the base, over 3 * 2^30 bytes away in either direction.
        v.windowY = 3;
        v.sameOpacity = true;
        ac::encode(v, 6, [] { return false; });
        for (int x = 0; x < SparseRows::kWidth; ++x) {
            EXPECT_EQ(0, std::memcmp(rows.row(3, bottomUp) + x * 4, &destination[static_cast<size_t>(x)], 16));
        }
    }
}

TEST(CopyVespiraImage, DecodesTheRectangleOfALease) {
    for (bool bottomUp : {false, true}) {
        // Bounds that do not start at the origin, rows stored either way.
        Stored s(40, 30, 4, 3, bottomUp);
        s.view.premultiplied = true;
        fillRandom(s, 99);
        dropNaNAlpha(s);
        // The data pointer belongs to the corner (-5, 10) of the bounds, not to coordinate (0, 0).
        const FakeLease lease{reinterpret_cast<const float*>(s.view.base), FakeRect{-5, 10, 35, 40},
                              static_cast<int>(s.view.rowBytes), 4, true, false};
        // Starts 3 columns and 2 rows into the lease, so its first pixel is s.at(3, 2) in the
        // checks below.
        const FakeRect rect{-2, 12, 30, 39};
        int calls = 0;
        const orvanta::Image image =
            ac::copyVespiraImage(lease, rect, 3, CountingCancel{&calls});
        ASSERT_EQ(32, image.width);
        ASSERT_EQ(27, image.height);
        EXPECT_GT(calls, 0);
        for (int i = 0; i < image.height; ++i) {
            for (int j = 0; j < image.width; ++j) {
                // Adding 5 and subtracting 10 turns rectangle coordinates into positions within
                // the stored image.
                const Pixel expected = referenceDecode(s.pixel(rect.x1 + 5 + j, rect.y1 - 10 + i), 4, true, false, 3);
                ASSERT_TRUE(sameBits(expected, image.pixels[static_cast<size_t>(i * 32 + j)]))
                    << j << ", " << i;
            }
        }
        // The encode's view of the same rectangle starts at the same pixel.
        const ReadView v = ac::readView(lease, rect);
        // Decode and encode must agree on this address, or unchanged pixels would be written back
        // from a shifted position.
        EXPECT_EQ(reinterpret_cast<const unsigned char*>(s.at(3, 2)), v.base);
        EXPECT_EQ(s.view.rowBytes, v.rowBytes);
        EXPECT_EQ(32, v.width);
        EXPECT_EQ(27, v.height);
        EXPECT_TRUE(v.premultiplied);
        EXPECT_FALSE(v.opaque);
    }
}

// Tells the refusals apart by type: a status for a rectangle outside the lease, invalid_argument
// for unsupported formats and sizes, and Cancelled for the query.
TEST(CopyVespiraImage, RefusesWithTheRightException) {
    Stored s(8, 8, 4);
    const FakeLease lease{reinterpret_cast<const float*>(s.view.base), FakeRect{0, 0, 8, 8}, 128, 4, false, false};
    auto never = [] { return false; };
    // Each rectangle sticks out by one pixel on a different side, so all four bounds are tested
    // separately.
    for (FakeRect outside : {FakeRect{-1, 0, 8, 8}, FakeRect{0, -1, 8, 8}, FakeRect{0, 0, 9, 8},
                             FakeRect{0, 0, 8, 9}}) {
        try {
            ac::copyVespiraImage(lease, outside, 0, never);
            ADD_FAILURE() << "accepted a rectangle outside the lease";
        } catch (const orvanta::Status& status) {
            EXPECT_EQ(5, status.code);
        }
    }
    // Catches just invalid_argument; a different exception escapes and fails the test, and a copy
    // that succeeds returns a text that matches none of the expected ones.
    auto message = [&](const FakeLease& l, FakeRect r, int encoding) -> std::string {
        try {
            ac::copyVespiraImage(l, r, encoding, never);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "accepted";
    };
    FakeLease alpha = lease;
    alpha.components = 1;
    EXPECT_EQ("Unsupported adapter components", message(alpha, FakeRect{0, 0, 8, 8}, 0));
    // 7 and -1 are the nearest values outside the range 0 to 6.
    EXPECT_EQ("Unknown adapter encoding", message(lease, FakeRect{0, 0, 8, 8}, 7));
    EXPECT_EQ("Unknown adapter encoding", message(lease, FakeRect{0, 0, 8, 8}, -1));
    // Too large a rectangle is refused by the image itself, before any read.
    FakeLease huge = lease;
    // The bounds are widened along with the rectangle so that the lease check passes and the size
    // limit is reached. The memory behind the lease is still 8 x 8, so the refusal has to come
    // before pixels are read.
    huge.bounds = FakeRect{0, 0, 5000, 5000};
    EXPECT_EQ("Image dimensions exceed the 16M-pixel orvanta limit", message(huge, FakeRect{0, 0, 5000, 5000}, 0));
    // Width 4 - 4 = 0 is refused with the same message as a size that is too large.
    EXPECT_EQ("Image dimensions exceed the 16M-pixel orvanta limit", message(lease, FakeRect{4, 0, 4, 8}, 0));
    EXPECT_THROW(ac::copyVespiraImage(lease, FakeRect{0, 0, 8, 8}, 0, [] { return true; }), orvanta::Cancelled);
}

// The value must be readable from the argument's type, since callers use it as a template
// argument.
TEST(AdapterDispatch, EncodingGivesACompileTimeIndexOrRefuses) {
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(i, ac::encoding(i, [](auto e) { return decltype(e)::value; }));
    }
    for (int bad : {-1, 7, 100}) {
        try {
            ac::encoding(bad, [](auto) {});
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("Unknown adapter encoding", e.what());
        }
    }
}

// A refused call must leave no trace: the output keeps its sentinel and the cancel query is not
// polled, for decode and encode alike.
TEST(AdapterDispatch, BadComponentsOrEncodingAreRefusedBeforeAnyWork) {
    Stored s(4, 4, 4);
    std::vector<Pixel> out(16, kSentinel);
    int calls = 0;
    auto expectRefused = [&](const ReadView& v, int encoding, const char* text) {
        try {
            ac::decode(v, encoding, out.data(), CountingCancel{&calls});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(text, e.what());
        }
    };
    // Covers both neighbours of the supported 3 and 4, as well as 0 and 1.
    for (int c : {0, 1, 2, 5}) {
        ReadView v = s.view;
        v.components = c;
        expectRefused(v, 0, "Unsupported adapter components");
        // The component count is looked at first.
        expectRefused(v, 9, "Unsupported adapter components");
    }
    expectRefused(s.view, 7, "Unknown adapter encoding");
    for (const Pixel& p : out) EXPECT_TRUE(sameBits(kSentinel, p));

    std::vector<Pixel> buffer(16, Pixel{0.5f, 0.5f, 0.5f, 1.0f});
    std::vector<Pixel> destination(16, kSentinel);
    EncodeView v = encodeView(s.view, buffer.data(), buffer.data(), destination.data(), 4, 4);
    v.source.components = 2;
    try {
        ac::encode(v, 0, CountingCancel{&calls});
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("Unsupported adapter components", e.what());
    }
    // Makes the component count acceptable again, so the encoding is what the next call is refused
    // for.
    v.source.components = 3;
    EXPECT_THROW(ac::encode(v, 8, CountingCancel{&calls}), std::invalid_argument);
    for (const Pixel& p : destination) EXPECT_TRUE(sameBits(kSentinel, p));
    // One counter serves all the refused calls above, so a single poll in one of them shows up
    // here.
    EXPECT_EQ(0, calls);
}

// A source, its decoding, and a result that changes some pixels and leaves
// the others bitwise alone.
struct EncodeSetup {
    Stored source;
    std::vector<Pixel> decoded;
    std::vector<Pixel> result;

    // Rows have two spare floats and are bottom-up for even seeds, so the seed picks the memory
    // layout as well as the content.
    EncodeSetup(int width, int height, int components, int encoding, std::uint32_t seed)
        : source(width, height, components, 2, seed % 2 == 0) {
        Rng rng(seed);
        source.fill([&](int, int) {
            return Pixel{rng.uniform(0.0f, 1.2f), rng.uniform(0.0f, 1.2f), rng.uniform(-0.1f, 1.2f),
                         rng.uniform(0.0f, 1.0f)};
        });
        // Taken from the reference and not from the adapter, so a fault in the decode cannot hide
        // or cause one in the encode tests.
        decoded = referenceDecodeAll(source, encoding);
        result = decoded;
        for (Pixel& p : result) {
            // About a third of the pixels stay bitwise equal, a third change red alone, and the
            // rest change colour and alpha together.
            switch (rng.next() % 3) {
                case 0: break;  // unchanged
                case 1: p.r = p.r * 0.5f + 0.01f; break;
                default: p = Pixel{p.g, p.b + 0.25f, p.r, rng.uniform(0.0f, 1.0f)}; break;
            }
        }
    }

    // The view holds plain pointers into this object and the destination, so both must outlive it
    // and neither vector may be resized meanwhile.
    EncodeView view(std::vector<Pixel>& destination) {
        return encodeView(source.view, decoded.data(), result.data(), destination.data(), source.view.width,
                          source.view.height);
    }
};

TEST(AdapterEncode, EveryLayoutMatchesThePerPixelReference) {
    for (int e = 0; e < 7; ++e) {
        for (int c : {3, 4}) {
            for (int flags = 0; flags < 8; ++flags) {
                const bool sky = flags & 1, premultiplied = flags & 2, same = flags & 4;
                SCOPED_TRACE(::testing::Message() << "encoding " << e << " components " << c << " sky " << sky
                                                  << " premultiplied " << premultiplied << " same opacity " << same);
                // Flags change the parity of the seed, so both row orders occur for each encoding
                // and component count.
                EncodeSetup setup(29, 17, c, e, static_cast<std::uint32_t>(e * 97 + c * 13 + flags + 1));
                const int count = 20 * 11;
                // Eight sentinel pixels after the 220 of the window catch a write past its end.
                std::vector<Pixel> destination(count + 8, kSentinel);
                EncodeView v = setup.view(destination);
                // The source index follows the frame width and the destination index the window
                // width. Window pixel 21 is column 4, row 3 of the frame, index 3 * 29 + 4 = 91,
                // but goes to destination[21].
                v.windowX = 3;
                v.windowY = 2;
                v.windowWidth = 20;
                v.windowHeight = 11;
                v.skyLayer = sky;
                v.outputPremultiplied = premultiplied;
                v.sameOpacity = same;
                ac::encode(v, e, [] { return false; });
                for (int n = 0; n < count; ++n) {
                    ASSERT_TRUE(sameBits(referenceEncode(v, setup.source, e, n), destination[static_cast<size_t>(n)]))
                        << "pixel " << n;
                }
                for (int n = count; n < count + 8; ++n) {
                    EXPECT_TRUE(sameBits(kSentinel, destination[static_cast<size_t>(n)]));
                }
            }
        }
    }
}

// The result equals the decoding here, so the flags alone decide: pixels pass through if this is
// no sky layer and the opacity is the same, and are re-encoded otherwise.
TEST(AdapterEncode, UnchangedPixelsGoBackAsStoredOnlyWhenAllowed) {
    for (int c : {3, 4}) {
        // Stored values an encode would not reproduce: -0, alpha above 1, a
        // code value beyond the unit range, an sRGB breakpoint neighbour.
        Stored s(4, 1, c);
        const Pixel stored[4] = {{-0.0f, 0.5f, 0.25f, 3.0f},
                                 {1e5f, 0.5f, 0.25f, 0.5f},
                                 {0.04045f, 0.0031308f, 0.9f, -0.25f},
                                 {0.3f, 0.3f, 0.3f, 1.0f}};
        s.fill([&](int x, int) { return stored[x]; });
        std::vector<Pixel> decoded = referenceDecodeAll(s, 1);
        std::vector<Pixel> result = decoded;
        for (int flags = 0; flags < 8; ++flags) {
            const bool sky = flags & 1, premultiplied = flags & 2, same = flags & 4;
            std::vector<Pixel> destination(4, kSentinel);
            EncodeView v = encodeView(s.view, decoded.data(), result.data(), destination.data(), 4, 1);
            v.skyLayer = sky;
            v.outputPremultiplied = premultiplied;
            v.sameOpacity = same;
            ac::encode(v, 1, [] { return false; });
            for (int x = 0; x < 4; ++x) {
                Pixel expected;
                if (!sky && same) {
                    // Passed-through pixels ignore the premultiplied flag: they go back as they
                    // were stored and are not multiplied by alpha again.
                    expected = stored[x];
                    // A 3-component source has no stored alpha, so 1 is supplied.
                    if (c == 3) expected.a = 1.0f;
                } else {
                    const kelvra::V3 e = kelvra::fromLinear(kelvra::V3{result[x].r, result[x].g, result[x].b}, 1);
                    const float a = result[x].a;
                    expected = premultiplied ? Pixel{e.r * a, e.g * a, e.b * a, a} : Pixel{e.r, e.g, e.b, a};
                }
                EXPECT_TRUE(sameBits(expected, destination[static_cast<size_t>(x)]))
                    << "components " << c << " flags " << flags << " pixel " << x;
            }
            if (sky || !same) {
                // Re-encoding loses what the stored bits held.
                EXPECT_FALSE(sameBits(stored[0], destination[0]));
            }
        }
    }
}

TEST(AdapterEncode, PremultipliedOutputTakesTheResultAlpha) {
    Stored s(1, 1, 4);
    std::vector<Pixel> decoded{Pixel{0.1f, 0.1f, 0.1f, 1.0f}};
    // Halves and quarters multiply without rounding: with alpha 0.5 the colour becomes 0.25, 0.125
    // and 0.5. The pixel differs from the decoded one, so it is converted although the opacity
    // flag is set.
    std::vector<Pixel> result{Pixel{0.5f, 0.25f, 1.0f, 0.5f}};
    std::vector<Pixel> destination(1, kSentinel);
    EncodeView v = encodeView(s.view, decoded.data(), result.data(), destination.data(), 1, 1);
    v.outputPremultiplied = true;
    v.sameOpacity = true;
    ac::encode(v, 6, [] { return false; });
    EXPECT_TRUE(sameBits(Pixel{0.25f, 0.125f, 0.5f, 0.5f}, destination[0]));
}

TEST(AdapterEncode, WindowInsideAWiderFrameReadsItsOwnPixels) {
    orvanta::testing::SlotBudget guard(0);
    Stored s(1920, 200, 4);
    std::vector<Pixel> decoded(1920 * 200, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    std::vector<Pixel> result(1920 * 200);
    for (size_t k = 0; k < result.size(); ++k) {
        // Red holds the pixel's own frame index, exact in a float up to 2^24, so the output tells
        // where each pixel was read.
        result[k] = Pixel{static_cast<float>(k), 0.5f, 0.25f, 1.0f};
    }
    std::vector<Pixel> destination(200 * 100 + 16, kSentinel);
    EncodeView v = encodeView(s.view, decoded.data(), result.data(), destination.data(), 200, 100);
    v.windowX = 100;
    v.windowY = 50;
    v.sameOpacity = true;
    ac::encode(v, 6, [] { return false; });
    // The first pixel is 50 * 1920 + 100 = 96100, and the next window row is one frame width
    // further on at 98020. Stepping by the window width would give 96300 instead.
    EXPECT_EQ(96100.0f, destination[0].r);
    EXPECT_EQ(98020.0f, destination[200].r);
    EXPECT_EQ(static_cast<float>(149 * 1920 + 299), destination[200 * 100 - 1].r);
    for (size_t n = 200 * 100; n < destination.size(); ++n) EXPECT_TRUE(sameBits(kSentinel, destination[n]));
}

// With the window covering the whole frame, window pixel n and result pixel n share an index,
// which is what allows the result buffer to be the destination.
TEST(AdapterEncode, InPlaceGivesTheSameBitsAsASeparateBuffer) {
    for (int e : {1, 4, 6}) {
        EncodeSetup setup(61, 43, 4, e, 2024u + static_cast<std::uint32_t>(e));
        std::vector<Pixel> separate(61 * 43, kSentinel);
        EncodeView v = setup.view(separate);
        v.sameOpacity = true;
        v.outputPremultiplied = true;
        ac::encode(v, e, [] { return false; });
        std::vector<Pixel> inPlace = setup.result;
        // The decoded buffer stays separate, because the comparison for unchanged pixels still
        // needs it while the result is being overwritten.
        v.result = inPlace.data();
        v.destination = inPlace.data();
        ac::encode(v, e, [] { return false; });
        EXPECT_TRUE(sameBits(separate, inPlace)) << "encoding " << e;
    }
}

// The checks stop at the exception; what the destination holds after a refusal is not tested.
TEST(AdapterEncode, NonFiniteResultsAreRefused) {
    struct Case {
        int encoding;
        Pixel result;
    };
    // The third case starts from finite values near the float maximum, so it is the conversion
    // that overflows and not the input.
    for (Case k : {Case{6, {kNaN, 0.0f, 0.0f, 1.0f}}, Case{0, {0.5f, kInf, 0.0f, 1.0f}},
                   Case{2, {3.4e38f, -3.4e38f, 0.0f, 1.0f}}, Case{3, {0.5f, 0.5f, -kInf, 0.5f}}}) {
        Stored s(3, 1, 4);
        std::vector<Pixel> decoded(3, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
        std::vector<Pixel> result(3, Pixel{0.2f, 0.2f, 0.2f, 1.0f});
        result[1] = k.result;
        std::vector<Pixel> destination(3, kSentinel);
        EncodeView v = encodeView(s.view, decoded.data(), result.data(), destination.data(), 3, 1);
        v.sameOpacity = true;
        EXPECT_THROW(ac::encode(v, k.encoding, [] { return false; }), InvalidPixel) << k.encoding;
    }
}

// The exact number of polls is fixed here: a missing one would delay a cancel, and with no slots
// to hand out the count does not depend on timing.
TEST(AdapterCancel, EveryChunkPollsTheQueryOnTheCallingThread) {
    orvanta::testing::SlotBudget guard(0);
    // Three chunks, the last of two pixels.
    Stored s(16385, 2, 3);
    s.fill([](int x, int y) { return Pixel{static_cast<float>(x) * 1e-5f, 0.5f, static_cast<float>(y), 1.0f}; });
    std::vector<Pixel> out(16385 * 2);
    int calls = 0;
    ac::decode(s.view, 2, out.data(), CountingCancel{&calls});
    EXPECT_EQ(1 + 3 + 1, calls);  // before the run, one per chunk, after the run

    std::vector<Pixel> destination(out.size());
    EncodeView v = encodeView(s.view, out.data(), out.data(), destination.data(), 16385, 2);
    calls = 0;
    ac::encode(v, 2, CountingCancel{&calls});
    EXPECT_EQ(5, calls);

    // Cancels at the poll before the run, at the first chunk, and at the last poll. That last one
    // comes when the chunks are done, and the pass must still end in Cancelled.
    for (int when : {1, 2, 5}) {
        int seen = 0;
        auto cancelAt = [&] { return ++seen >= when; };
        EXPECT_THROW(ac::decode(s.view, 2, out.data(), cancelAt), orvanta::Cancelled) << when;
        seen = 0;
        EXPECT_THROW(ac::encode(v, 2, cancelAt), orvanta::Cancelled) << when;
    }
}

// A width of zero leaves no chunks, so the count falls to one poll and the output pointer is not
// written through.
TEST(AdapterCancel, AnEmptyViewPollsOnceAndWritesNothing) {
    Stored s(1, 1, 4);
    ReadView empty = s.view;
    empty.width = 0;
    Pixel out = kSentinel;
    int calls = 0;
    ac::decode(empty, 0, &out, CountingCancel{&calls});
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(sameBits(kSentinel, out));
}

}  // namespace
}  // namespace adapters_test
