#include "ofx/adapters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kelvra/transfer.hpp"
#include "orvanta/parallel.hpp"

namespace orvanta::adapter_color {

namespace {

using kelvra::Pixel;
using u64 = std::uint64_t;

// Start of row `row` of a view. Row offsets may be negative and exceed 2^31.
const unsigned char* rowStart(const ReadView& view, u64 row) {
    return view.base + static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(row) * view.rowBytes);
}

// One stored pixel; a 3-component pixel reads with alpha 1.
template <int C>
Pixel load(const unsigned char* p) {
    Pixel px{0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(&px, p, static_cast<std::size_t>(C) * sizeof(float));
    return px;
}

void requireComponents(int components) {
    if (components != 3 && components != 4) {
        throw std::invalid_argument("Unsupported adapter components");
    }
}

template <class F>
void withComponents(int components, F&& f) {
    if (components == 3) {
        f(std::integral_constant<int, 3>{});
    } else {
        f(std::integral_constant<int, 4>{});
    }
}

// Pixel count of a w x h area; nothing for a non-positive side.
u64 area(int w, int h) {
    return w > 0 && h > 0 ? static_cast<u64>(w) * static_cast<u64>(h) : 0;
}

// The uniform scan: true when every pixel of [start + 1, end) stores the same
// bytes as pixel start. Sets `stopped` (and answers false) when the stop flag
// is seen; bytes are compared, so +0 and -0 differ and equal NaNs agree.
template <int C>
bool uniformRange(const ReadView& view, u64 start, u64 end, const std::atomic<bool>& stop,
                  bool& stopped) {
    constexpr std::size_t kBytes = static_cast<std::size_t>(C) * sizeof(float);
    const u64 width = static_cast<u64>(view.width);
    const unsigned char* first = rowStart(view, start / width) + (start % width) * kBytes;
    u64 i = start + 1;
    while (i < end) {
        const u64 row = i / width;
        const u64 segmentEnd = std::min<u64>(end, (row + 1) * width);
        const unsigned char* p = rowStart(view, row) + (i % width) * kBytes;
        for (u64 j = 0; i < segmentEnd; ++i, ++j, p += kBytes) {
            if (j % kStopPollPixels == 0 && stop.load()) {
                stopped = true;
                return false;
            }
            if (std::memcmp(p, first, kBytes) != 0) return false;
        }
    }
    return true;
}

// A pixel as one 4-lane vector (r, g, b, a). Every lane operation is the
// single-precision IEEE operation of the scalar code, in the same order, so
// the bits match kelvra::toLinear and kelvra::fromLinear exactly; the vector
// form only saves instructions.
typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

constexpr I4 kColourLanes = {-1, -1, -1, 0};

template <int C>
[[gnu::always_inline]] inline F4 loadStored(const unsigned char* p) {
    F4 v = {0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(&v, p, static_cast<std::size_t>(C) * sizeof(float));
    return v;
}

[[gnu::always_inline]] inline F4 loadPixel(const Pixel* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void storePixel(Pixel* p, F4 v) { std::memcpy(p, &v, sizeof v); }

// All-ones in every lane that holds an infinity or a NaN.
[[gnu::always_inline]] inline I4 nonFinite(F4 v) {
    I4 bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x7f800000) == 0x7f800000;
}

inline bool any(I4 mask) { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }

// The row order of kelvra::apply, lane by lane: (m0 r + m1 g) + m2 b.
[[gnu::always_inline]] inline F4 applyMatrix(const kelvra::Matrix3& k, F4 v) {
    const F4 c0 = {k.m[0], k.m[3], k.m[6], 0.0f};
    const F4 c1 = {k.m[1], k.m[4], k.m[7], 0.0f};
    const F4 c2 = {k.m[2], k.m[5], k.m[8], 0.0f};
    return (c0 * v[0] + c1 * v[1]) + c2 * v[2];
}

template <int E>
[[gnu::always_inline]] inline F4 toRec2020(F4 v) {
    if constexpr (kelvra::transfer::kHasMatrix<E>) {
        return applyMatrix(*kelvra::transfer::decodeMatrix<E>(), v);
    } else {
        return v;
    }
}

template <int E>
[[gnu::always_inline]] inline F4 fromRec2020(F4 v) {
    if constexpr (kelvra::transfer::kHasMatrix<E>) {
        return applyMatrix(*kelvra::transfer::encodeMatrix<E>(), v);
    } else {
        return v;
    }
}

// The alpha rules of one stored pixel (alpha 1 for a 3-component pixel):
// an opaque image's stored alpha is never examined, not even for NaN; a
// non-finite value is flagged in `bad`; alpha is clamped to [0, 1];
// premultiplied colour is divided by it, or zeroed when it is 1e-8 or less.
template <bool Premultiplied, bool Opaque>
[[gnu::always_inline]] inline F4 straighten(F4 v, I4& bad) {
    if constexpr (Opaque) v[3] = 1.0f;
    bad |= nonFinite(v);
    const float a = std::clamp(v[3], 0.0f, 1.0f);
    if constexpr (Premultiplied) {
        if (a > 1e-8f) {
            v = v / F4{a, a, a, 1.0f};
        } else {
            v = F4{0.0f, 0.0f, 0.0f, 0.0f};
        }
    }
    v[3] = a;
    return v;
}

// The three colour lanes through the curve, one lane at a time: tight loops
// of math-library calls, where the non-linear encodings spend their time.
template <int E>
void decodeCurves(F4* t, std::size_t count) {
    for (int lane = 0; lane < 3; ++lane) {
        for (std::size_t i = 0; i < count; ++i) t[i][lane] = kelvra::transfer::decodeCurve<E>(t[i][lane]);
    }
}

template <int E>
void encodeCurves(F4* t, std::size_t count) {
    for (int lane = 0; lane < 3; ++lane) {
        for (std::size_t i = 0; i < count; ++i) t[i][lane] = kelvra::transfer::encodeCurve<E>(t[i][lane]);
    }
}

// One pixel the whole way: alpha rules, curve, matrix, check.
template <int E, bool P, bool O>
F4 decodeOne(F4 stored) {
    I4 bad = {0, 0, 0, 0};
    F4 v = straighten<P, O>(stored, bad);
    if (any(bad)) throw InvalidPixel{};
    if constexpr (kelvra::transfer::kHasCurve<E>) decodeCurves<E>(&v, 1);
    F4 c = toRec2020<E>(v);
    // A power overflow, or an un-premultiplied value that overflowed.
    if (any(nonFinite(c) & kColourLanes)) throw InvalidPixel{};
    c[3] = v[3];
    return c;
}

template <class F>
void withAlphaRules(bool premultiplied, bool opaque, F&& f) {
    if (premultiplied) {
        if (opaque) {
            f(std::true_type{}, std::true_type{});
        } else {
            f(std::true_type{}, std::false_type{});
        }
    } else if (opaque) {
        f(std::false_type{}, std::true_type{});
    } else {
        f(std::false_type{}, std::false_type{});
    }
}

// Decodes `count` pixels of one row from p into out, in batches of 256
// between looks at the stop flag. A failed batch may be partly written; the
// caller discards the whole output then.
template <int E, int C, bool P, bool O>
void decodeSegment(const unsigned char* p, Pixel* out, u64 count, const std::atomic<bool>& stop) {
    constexpr std::size_t kBytes = static_cast<std::size_t>(C) * sizeof(float);
    F4 t[kStopPollPixels];
    for (u64 done = 0; done < count; done += kStopPollPixels, p += kStopPollPixels * kBytes) {
        if (stop.load()) return;
        const std::size_t m = static_cast<std::size_t>(std::min<u64>(kStopPollPixels, count - done));
        Pixel* const o = out + done;
        I4 bad = {0, 0, 0, 0};
        if constexpr (!kelvra::transfer::kHasCurve<E>) {
            for (std::size_t i = 0; i < m; ++i) {
                const F4 v = straighten<P, O>(loadStored<C>(p + i * kBytes), bad);
                F4 c = toRec2020<E>(v);
                bad |= nonFinite(c) & kColourLanes;
                c[3] = v[3];
                storePixel(o + i, c);
            }
        } else {
            for (std::size_t i = 0; i < m; ++i) t[i] = straighten<P, O>(loadStored<C>(p + i * kBytes), bad);
            // No curve ever sees a non-finite value.
            if (any(bad)) throw InvalidPixel{};
            decodeCurves<E>(t, m);
            for (std::size_t i = 0; i < m; ++i) {
                F4 c = toRec2020<E>(t[i]);
                bad |= nonFinite(c) & kColourLanes;
                c[3] = t[i][3];
                storePixel(o + i, c);
            }
        }
        if (any(bad)) throw InvalidPixel{};
    }
}

// Encodes `count` window pixels of one row segment, in batches of 256:
// unchanged pixels go back as stored, the others through the matrix, the
// curve, the check and the premultiplication. Every result pixel of a batch
// is read before any destination pixel of it is written, as encoding in
// place needs. A failed batch may be partly written.
template <int E, int C>
void encodeSegment(const EncodeView& view, const unsigned char* stored, u64 k, u64 n, u64 count,
                   bool passThrough, const std::atomic<bool>& stop) {
    constexpr std::size_t kBytes = static_cast<std::size_t>(C) * sizeof(float);
    const bool premultiply = view.outputPremultiplied;
    F4 t[kStopPollPixels];
    std::uint32_t index[kStopPollPixels];
    for (u64 done = 0; done < count; done += kStopPollPixels) {
        if (stop.load()) return;
        const std::size_t m = static_cast<std::size_t>(std::min<u64>(kStopPollPixels, count - done));
        const Pixel* const result = view.result + k + done;
        const Pixel* const decoded = view.decoded + k + done;
        const unsigned char* const source = stored + done * kBytes;
        Pixel* const destination = view.destination + n + done;
        I4 bad = {0, 0, 0, 0};

        std::size_t lanes = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const F4 r = loadPixel(result + i);
            if (passThrough && std::memcmp(result + i, decoded + i, sizeof(Pixel)) == 0) {
                // Unchanged by the engine: back exactly as the host stored it.
                storePixel(destination + i, loadStored<C>(source + i * kBytes));
                continue;
            }
            F4 c = fromRec2020<E>(r);
            c[3] = r[3];
            if constexpr (kelvra::transfer::kHasCurve<E>) {
                t[lanes] = c;
                index[lanes] = static_cast<std::uint32_t>(i);
                ++lanes;
            } else {
                bad |= nonFinite(c) & kColourLanes;
                if (premultiply) c = c * F4{c[3], c[3], c[3], 1.0f};
                storePixel(destination + i, c);
            }
        }
        if constexpr (kelvra::transfer::kHasCurve<E>) {
            encodeCurves<E>(t, lanes);
            for (std::size_t i = 0; i < lanes; ++i) {
                F4 c = t[i];
                bad |= nonFinite(c) & kColourLanes;
                if (premultiply) c = c * F4{c[3], c[3], c[3], 1.0f};
                storePixel(destination + index[i], c);
            }
        }
        if (any(bad)) throw InvalidPixel{};
    }
}

}  // namespace

template <int E>
Pixel decodePixel(Pixel stored, const ReadView& view) {
    F4 c{};
    withAlphaRules(view.premultiplied, view.opaque, [&](auto p, auto o) {
        c = decodeOne<E, decltype(p)::value, decltype(o)::value>(loadPixel(&stored));
    });
    Pixel out;
    storePixel(&out, c);
    return out;
}

template <int E, int C>
void decodeRange(const ReadView& view, Pixel* out, unsigned long long start, unsigned long long end,
                 const std::atomic<bool>& stop) {
    if (start >= end || stop.load()) return;
    constexpr std::size_t kBytes = static_cast<std::size_t>(C) * sizeof(float);
    const u64 width = static_cast<u64>(view.width);

    bool stopped = false;
    if (uniformRange<C>(view, start, end, stop, stopped)) {
        // A flat chunk: one conversion, then a fill.
        const Pixel value =
            decodePixel<E>(load<C>(rowStart(view, start / width) + (start % width) * kBytes), view);
        for (u64 i = start; i < end; i += kStopPollPixels) {
            if (stop.load()) return;
            std::fill(out + i, out + std::min<u64>(end, i + kStopPollPixels), value);
        }
        return;
    }
    if (stopped) return;

    withAlphaRules(view.premultiplied, view.opaque, [&](auto p, auto o) {
        constexpr bool P = decltype(p)::value;
        constexpr bool O = decltype(o)::value;
        // Row segment by row segment; each polls stop every 256 pixels.
        for (u64 i = start; i < end && !stop.load();) {
            const u64 row = i / width;
            const u64 segmentEnd = std::min<u64>(end, (row + 1) * width);
            decodeSegment<E, C, P, O>(rowStart(view, row) + (i % width) * kBytes, out + i, segmentEnd - i, stop);
            i = segmentEnd;
        }
    });
}

template <int E, int C>
void encodeRange(const EncodeView& view, unsigned long long start, unsigned long long end,
                 const std::atomic<bool>& stop) {
    constexpr std::size_t kBytes = static_cast<std::size_t>(C) * sizeof(float);
    const u64 windowWidth = static_cast<u64>(view.windowWidth);
    const u64 sourceWidth = static_cast<u64>(view.source.width);
    const bool passThrough = !view.skyLayer && view.sameOpacity;

    // Row segment by row segment of the window; each polls stop every 256 pixels.
    for (u64 n = start; n < end && !stop.load();) {
        const u64 row = n / windowWidth;
        const u64 segmentEnd = std::min<u64>(end, (row + 1) * windowWidth);
        const u64 y = static_cast<u64>(view.windowY) + row;
        const u64 x = static_cast<u64>(view.windowX) + n % windowWidth;
        encodeSegment<E, C>(view, rowStart(view.source, y) + x * kBytes, y * sourceWidth + x, n, segmentEnd - n,
                            passThrough, stop);
        n = segmentEnd;
    }
}

void decode(const ReadView& view, int encodingIndex, Pixel* out, CancelQuery cancel) {
    requireComponents(view.components);
    const u64 count = area(view.width, view.height);
    withComponents(view.components, [&](auto components) {
        constexpr int C = decltype(components)::value;
        encoding(encodingIndex, [&](auto e) {
            constexpr int E = decltype(e)::value;
            boundedParallel(count, kChunkPixels, cancel,
                            [&view, out](u64 start, u64 end, const std::atomic<bool>& stop) {
                                decodeRange<E, C>(view, out, start, end, stop);
                            });
        });
    });
}

void encode(const EncodeView& view, int encodingIndex, CancelQuery cancel) {
    requireComponents(view.source.components);
    const u64 count = area(view.windowWidth, view.windowHeight);
    withComponents(view.source.components, [&](auto components) {
        constexpr int C = decltype(components)::value;
        encoding(encodingIndex, [&](auto e) {
            constexpr int E = decltype(e)::value;
            boundedParallel(count, kChunkPixels, cancel,
                            [&view](u64 start, u64 end, const std::atomic<bool>& stop) {
                                encodeRange<E, C>(view, start, end, stop);
                            });
        });
    });
}

// Every instance the header declares, for callers and tests alike.
#define ORVANTA_ADAPTER_INSTANCES(E)                                                           \
    template Pixel decodePixel<E>(Pixel, const ReadView&);                                     \
    template void decodeRange<E, 3>(const ReadView&, Pixel*, unsigned long long,               \
                                    unsigned long long, const std::atomic<bool>&);             \
    template void decodeRange<E, 4>(const ReadView&, Pixel*, unsigned long long,               \
                                    unsigned long long, const std::atomic<bool>&);             \
    template void encodeRange<E, 3>(const EncodeView&, unsigned long long, unsigned long long, \
                                    const std::atomic<bool>&);                                 \
    template void encodeRange<E, 4>(const EncodeView&, unsigned long long, unsigned long long, \
                                    const std::atomic<bool>&);

ORVANTA_ADAPTER_INSTANCES(0)
ORVANTA_ADAPTER_INSTANCES(1)
ORVANTA_ADAPTER_INSTANCES(2)
ORVANTA_ADAPTER_INSTANCES(3)
ORVANTA_ADAPTER_INSTANCES(4)
ORVANTA_ADAPTER_INSTANCES(5)
ORVANTA_ADAPTER_INSTANCES(6)

#undef ORVANTA_ADAPTER_INSTANCES

}  // namespace orvanta::adapter_color
