#include "products/sky/raster.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "orvanta/parallel.hpp"

namespace orvanta {

namespace {

constexpr int kBandRows = 16;
constexpr std::uint64_t kListingPollEvery = 4096;
constexpr std::size_t kBandStopEvery = 64;
constexpr std::size_t kPrefetchAhead = 8;
constexpr std::uint64_t kIntegrationRows = 8;
constexpr std::uint64_t kEncodeChunk = 16384;
constexpr std::uint64_t kEncodeStopEvery = 1024;
constexpr double kMinSigma = 1e-5;
constexpr double kSqrt2 = 1.4142135623730951;

// One listed splat: its index and clipped box. `shared` names its slot of
// column coverage shared by all its bands, or is -1 when it has none.
struct Placed {
    std::int32_t splat;
    std::int32_t x0;
    std::int32_t x1;
    std::int32_t y0;
    std::int32_t y1;
    std::int32_t shared;
};

// States of a shared coverage slot.
constexpr std::uint8_t kSlotFree = 0;
constexpr std::uint8_t kSlotBusy = 1;
constexpr std::uint8_t kSlotReady = 2;

// Doubles of column coverage kept for splats that span several bands;
// beyond this a splat's bands each evaluate their own (the same values).
constexpr std::uint64_t kMaxSharedCoverage = std::uint64_t{1} << 24;

// Adds (cx[j] * cy, rounded to float) times the colour to n pixels' red,
// green and blue: the same IEEE operations as one channel at a time, four
// lanes at once. Alpha is merged back untouched (not added to), so even a
// -0 or a NaN payload in it keeps its bits.
inline void addRowNarrow(kelvra::Pixel* px, const double* cx, std::size_t n, double cy,
                         const float* colour) {
    const __m128 c = _mm_loadu_ps(colour);
    const __m128 rgb = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128d cyv = _mm_set1_pd(cy);
    float* out = &px[0].r;
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const __m128 v = _mm_cvtpd_ps(_mm_mul_pd(_mm_loadu_pd(cx + j), cyv));
        float* p0 = out + 4 * j;
        float* p1 = p0 + 4;
        const __m128 a0 = _mm_loadu_ps(p0);
        const __m128 a1 = _mm_loadu_ps(p1);
        const __m128 s0 = _mm_add_ps(a0, _mm_mul_ps(c, _mm_shuffle_ps(v, v, 0x00)));
        const __m128 s1 = _mm_add_ps(a1, _mm_mul_ps(c, _mm_shuffle_ps(v, v, 0x55)));
        _mm_storeu_ps(p0, _mm_or_ps(_mm_and_ps(rgb, s0), _mm_andnot_ps(rgb, a0)));
        _mm_storeu_ps(p1, _mm_or_ps(_mm_and_ps(rgb, s1), _mm_andnot_ps(rgb, a1)));
    }
    if (j < n) {
        const __m128 v = _mm_cvtpd_ps(_mm_set1_pd(cx[j] * cy));
        float* p0 = out + 4 * j;
        const __m128 a0 = _mm_loadu_ps(p0);
        const __m128 s0 = _mm_add_ps(a0, _mm_mul_ps(c, _mm_shuffle_ps(v, v, 0x00)));
        _mm_storeu_ps(p0, _mm_or_ps(_mm_and_ps(rgb, s0), _mm_andnot_ps(rgb, a0)));
    }
}

// The same four pixels at a time on processors with AVX2 (and no FMA, so
// nothing is fused): identical bits, fewer instructions per pixel.
__attribute__((target("avx2"))) void addRowWide(kelvra::Pixel* px, const double* cx, std::size_t n,
                                                double cy, const float* colour) {
    const __m256 c = _mm256_setr_ps(colour[0], colour[1], colour[2], colour[3], colour[0],
                                    colour[1], colour[2], colour[3]);
    const __m256d cyv = _mm256_set1_pd(cy);
    const __m256i pick01 = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const __m256i pick23 = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
    float* out = &px[0].r;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256 v =
            _mm256_castps128_ps256(_mm256_cvtpd_ps(_mm256_mul_pd(_mm256_loadu_pd(cx + j), cyv)));
        float* p01 = out + 4 * j;
        float* p23 = p01 + 8;
        const __m256 a01 = _mm256_loadu_ps(p01);
        const __m256 a23 = _mm256_loadu_ps(p23);
        const __m256 s01 =
            _mm256_add_ps(a01, _mm256_mul_ps(c, _mm256_permutevar8x32_ps(v, pick01)));
        const __m256 s23 =
            _mm256_add_ps(a23, _mm256_mul_ps(c, _mm256_permutevar8x32_ps(v, pick23)));
        _mm256_storeu_ps(p01, _mm256_blend_ps(s01, a01, 0x88));
        _mm256_storeu_ps(p23, _mm256_blend_ps(s23, a23, 0x88));
    }
    if (j < n) addRowNarrow(px + j, cx + j, n - j, cy, colour);
}

using RowAdder = void (*)(kelvra::Pixel*, const double*, std::size_t, double, const float*);

std::atomic<bool>& wideRows() {
    static std::atomic<bool> enabled{__builtin_cpu_supports("avx2") != 0};
    return enabled;
}

RowAdder rowAdder() {
    return wideRows().load(std::memory_order_relaxed) ? addRowWide : addRowNarrow;
}

// Column coverage of a splat scaled by its flux, cx * flux, for columns c0
// to c1: the flux is applied here once, which is the order (cx * flux) * cy
// the per-pixel value is formed in anyway. A column's value depends only on
// the splat and the column, so any run of columns gives the same bits.
void columnCoverage(const SkySplat& s, std::int32_t c0, std::int32_t c1, double* out) {
    const double kx = std::max(s.sigmaX, kMinSigma) * kSqrt2;
    double left = std::erf((static_cast<double>(c0) - 0.5 - s.x) / kx);
    for (std::int32_t c = c0; c <= c1; ++c) {
        const double right = std::erf((static_cast<double>(c + 1) - 0.5 - s.x) / kx);
        *out++ = ((right - left) * 0.5) * s.flux;
        left = right;
    }
}

// Draws columns c0 to c1 (coverage cx from c0 on) of rows ya to yb.
void drawRows(const SkySplat& s, int ya, int yb, std::int32_t c0, std::int32_t c1, Image& target,
              const double* cx, RowAdder addRow) {
    const double ky = std::max(s.sigmaY, kMinSigma) * kSqrt2;
    const std::size_t n = static_cast<std::size_t>(c1 - c0 + 1);
    const float colour[4] = {s.r, s.g, s.b, 0.0f};
    double lower = std::erf((static_cast<double>(ya) - 0.5 - s.y) / ky);
    const std::size_t width = static_cast<std::size_t>(target.width);
    for (int y = ya; y <= yb; ++y) {
        const double upper = std::erf((static_cast<double>(y + 1) - 0.5 - s.y) / ky);
        const double cy = (upper - lower) * 0.5;
        lower = upper;
        kelvra::Pixel* px = target.pixels.data() + static_cast<std::size_t>(y) * width +
                            static_cast<std::size_t>(c0);
        addRow(px, cx, n, cy, colour);
    }
}

// Everything the bands of one splatBands call share, read-only but for the
// target's pixels (each band writes its own rows) and the shared coverage
// slots (each filled once, by whichever band claims it first).
struct BandRaster {
    const std::vector<SkySplat>& splats;
    const Placed* hits;
    const std::uint32_t* entries;             // indices into hits, band after band
    const std::vector<std::size_t>& offsets;  // entries of band b: [offsets[b], offsets[b + 1])
    const std::vector<std::uint64_t>& slotStart;
    double* sharedCoverage;
    std::atomic<std::uint8_t>* slotState;
    Image& target;
    RowAdder addRow;
};

// The column coverage of a listed splat: from its shared slot (filling the
// slot when this is the first band to get there) or, with no slot or while
// another band fills it, evaluated into `local`.
const double* coverageFor(const BandRaster& job, const Placed& p, const SkySplat& s,
                          std::vector<double>& local) {
    if (p.shared >= 0) {
        const std::size_t slot = static_cast<std::size_t>(p.shared);
        std::atomic<std::uint8_t>& state = job.slotState[slot];
        double* values = job.sharedCoverage + job.slotStart[slot];
        std::uint8_t seen = state.load(std::memory_order_acquire);
        if (seen == kSlotReady) return values;
        if (seen == kSlotFree &&
            state.compare_exchange_strong(seen, kSlotBusy, std::memory_order_acq_rel)) {
            columnCoverage(s, p.x0, p.x1, values);
            state.store(kSlotReady, std::memory_order_release);
            return values;
        }
    }
    const std::size_t n = static_cast<std::size_t>(p.x1 - p.x0 + 1);
    if (local.size() < n) local.resize(n);
    columnCoverage(s, p.x0, p.x1, local.data());
    return local.data();
}

// Draws one band, its entries in list order; false when the run's stop
// flag ended it early.
bool drawBand(const BandRaster& job, std::size_t band, const std::atomic<bool>& stop,
              std::vector<double>& local) {
    const int rowLo = static_cast<int>(band) * kBandRows;
    const int rowHi = std::min(rowLo + kBandRows - 1, job.target.height - 1);
    const std::uint32_t* list = job.entries + job.offsets[band];
    const std::size_t count = job.offsets[band + 1] - job.offsets[band];
    for (std::size_t e = 0; e < count; ++e) {
        if (e % kBandStopEvery == 0 && stop.load()) return false;
        // A band reads a sparse, increasing subset of the listed splats:
        // fetch a few entries ahead, the listing first, then the splat.
        if (e + 2 * kPrefetchAhead < count) {
            __builtin_prefetch(&job.hits[list[e + 2 * kPrefetchAhead]]);
        }
        if (e + kPrefetchAhead < count) {
            __builtin_prefetch(
                &job.splats[static_cast<std::size_t>(job.hits[list[e + kPrefetchAhead]].splat)]);
        }
        const Placed& p = job.hits[list[e]];
        const SkySplat& s = job.splats[static_cast<std::size_t>(p.splat)];
        const double* cx = coverageFor(job, p, s, local);
        drawRows(s, std::max(p.y0, rowLo), std::min(p.y1, rowHi), p.x0, p.x1, job.target, cx,
                 job.addRow);
    }
    return true;
}

}  // namespace

namespace sky_detail {

bool setWideRaster(bool enabled) {
    const bool supported = __builtin_cpu_supports("avx2") != 0;
    return wideRows().exchange(enabled && supported);
}

}  // namespace sky_detail

SkySplatBox splatBox(const SkySplat& s, int width, int height) {
    SkySplatBox box;
    if (width <= 0 || height <= 0) return box;
    const double rx = 5.0 * std::max(s.sigmaX, kMinSigma);
    const double ry = 5.0 * std::max(s.sigmaY, kMinSigma);
    // The unclipped box stays in double until it is clipped: a far or huge
    // splat never passes through a 32-bit integer.
    const double bx0 = std::floor(s.x - rx - 0.5);
    const double bx1 = std::ceil(s.x + rx + 0.5);
    const double by0 = std::floor(s.y - ry - 0.5);
    const double by1 = std::ceil(s.y + ry + 0.5);
    // Negated comparisons, so a box with a NaN bound misses too.
    if (!(bx1 >= 0.0) || !(bx0 < static_cast<double>(width)) || !(by1 >= 0.0) ||
        !(by0 < static_cast<double>(height))) {
        return box;
    }
    box.hit = true;
    box.x0 = static_cast<std::int32_t>(std::max(bx0, 0.0));
    box.x1 = static_cast<std::int32_t>(std::min(bx1, static_cast<double>(width - 1)));
    box.y0 = static_cast<std::int32_t>(std::max(by0, 0.0));
    box.y1 = static_cast<std::int32_t>(std::min(by1, static_cast<double>(height - 1)));
    return box;
}

std::uint64_t splatArea(const SkySplatBox& box) {
    if (!box.hit) return 0;
    return static_cast<std::uint64_t>(box.x1 - box.x0 + 1) *
           static_cast<std::uint64_t>(box.y1 - box.y0 + 1);
}

void checkSplatWork(const std::vector<SkySplat>& imageSplats, const Image& image,
                    const std::vector<SkySplat>& fieldSplats, const Image& field,
                    std::uint64_t budget) {
    std::uint64_t total = 0;
    auto walk = [&](const std::vector<SkySplat>& splats, const Image& target) {
        for (const SkySplat& s : splats) {
            if (!(s.flux > 0.0)) continue;
            const SkySplatBox box = splatBox(s, target.width, target.height);
            if (!box.hit) continue;
            const std::uint64_t area = splatArea(box);
            // total never exceeds budget, so the difference cannot wrap.
            if (area > budget - total) {
                throw std::length_error(
                    "Vespira optical footprint exceeds the bounded CPU work budget");
            }
            total += area;
        }
    };
    walk(imageSplats, image);
    walk(fieldSplats, field);
}

void splatBands(const Request& request, Image& target, const std::vector<SkySplat>& splats) {
    const int width = target.width;
    const int height = target.height;
    const std::size_t bands =
        height > 0 ? static_cast<std::size_t>((height + kBandRows - 1) / kBandRows) : 0;
    // Placed keeps the splat index in 32 bits.
    if (splats.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("Vespira optical footprint exceeds the bounded CPU work budget");
    }

    // Listing: the splats that reach the target, in list order, and for each
    // band the indices of those it holds, so each band reads its splats in
    // list order. A splat that spans several bands gets a slot of shared
    // column coverage: whichever band reaches it first evaluates it, the
    // others reuse it.
    std::vector<Placed> hits;
    hits.reserve(splats.size());
    std::vector<std::uint64_t> slotStart;
    std::uint64_t sharedTotal = 0;
    std::vector<std::size_t> offsets(bands + 1, 0);
    for (std::size_t i = 0; i < splats.size(); ++i) {
        if (i % kListingPollEvery == 0) poll(request.cancel);
        const SkySplat& s = splats[i];
        if (!(s.flux > 0.0)) continue;
        const SkySplatBox box = splatBox(s, width, height);
        if (!box.hit) continue;
        const int firstBand = box.y0 / kBandRows;
        const int lastBand = box.y1 / kBandRows;
        const std::uint64_t columns = static_cast<std::uint64_t>(box.x1 - box.x0 + 1);
        std::int32_t shared = -1;
        if (lastBand > firstBand && sharedTotal + columns <= kMaxSharedCoverage) {
            shared = static_cast<std::int32_t>(slotStart.size());
            slotStart.push_back(sharedTotal);
            sharedTotal += columns;
        }
        hits.push_back(
            Placed{static_cast<std::int32_t>(i), box.x0, box.x1, box.y0, box.y1, shared});
        for (int band = firstBand; band <= lastBand; ++band) {
            ++offsets[static_cast<std::size_t>(band) + 1];
        }
    }
    for (std::size_t band = 0; band < bands; ++band) offsets[band + 1] += offsets[band];
    // Not cleared first: the fill below writes every entry.
    const std::unique_ptr<std::uint32_t[]> entries(
        new std::uint32_t[std::max<std::size_t>(offsets[bands], 1)]);
    {
        std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
        for (std::size_t h = 0; h < hits.size(); ++h) {
            for (int band = hits[h].y0 / kBandRows; band <= hits[h].y1 / kBandRows; ++band) {
                entries[cursor[static_cast<std::size_t>(band)]++] = static_cast<std::uint32_t>(h);
            }
        }
    }
    // Left uninitialised: every slot is written before it is marked ready,
    // and the bands' threads touch its pages first, in parallel.
    const std::unique_ptr<double[]> sharedCoverage(
        new double[std::max<std::uint64_t>(sharedTotal, 1)]);
    const std::unique_ptr<std::atomic<std::uint8_t>[]> slotState(
        new std::atomic<std::uint8_t>[std::max<std::size_t>(slotStart.size(), 1)]());

    const BandRaster job{splats,          hits.data(), entries.get(),
                         offsets,         slotStart,   sharedCoverage.get(),
                         slotState.get(), target,      rowAdder()};
    poll(request.cancel);
    boundedParallel(bands, 1, cancelOf(request.cancel),
                    [&job](std::uint64_t first, std::uint64_t end, const std::atomic<bool>& stop) {
                        std::vector<double> local;
                        for (std::uint64_t band = first; band < end; ++band) {
                            if (!drawBand(job, static_cast<std::size_t>(band), stop, local)) {
                                return;
                            }
                        }
                    });
}

void skyWeights(std::vector<SkyWeight>& weights, int index, int count, int cells) {
    weights.clear();
    // An empty grid or an element outside the range has no footprint.
    if (cells < 1 || count < 1 || index < 0 || index >= count) return;
    const double m = static_cast<double>(cells);
    const double lo = (m * static_cast<double>(index)) / static_cast<double>(count);
    const double hi = (m * (static_cast<double>(index) + 1.0)) / static_cast<double>(count);
    const int first = static_cast<int>(std::min(m - 1.0, std::floor(lo)));
    const int last0 = static_cast<int>(std::ceil(hi) - 1.0);
    if (last0 < first) return;
    const int last = std::max(first, std::min(cells - 1, last0));
    const double span = hi - lo;
    for (int k = first; k <= last; ++k) {
        const double kd = static_cast<double>(k);
        const double a = std::max(kd, lo) - kd;
        const double b = std::min(kd + 1.0, hi) - kd;
        const double wHigh = ((b * b - a * a) * 0.5) / span;
        const double wLow = (b - a) / span - wHigh;
        if (!weights.empty() && weights.back().index == k) {
            weights.back().weight += wLow;
        } else {
            weights.push_back(SkyWeight{k, wLow});
        }
        weights.push_back(SkyWeight{k + 1, wHigh});
    }
}

void integrateField(const Request& request, Image& image, const Image& field, int cols, int rows,
                    bool add) {
    if (cols < 1 || rows < 1 || field.width != cols + 1 || field.height != rows + 1) {
        throw std::logic_error("Sky field does not match its sample grid");
    }
    const int width = image.width;
    const int height = image.height;
    const std::size_t stride = static_cast<std::size_t>(cols) + 1;

    // Column filters once for every row, flat: the terms of column x are
    // columnWeights[columnStart[x] .. columnStart[x + 1]).
    std::vector<SkyWeight> columnWeights;
    std::vector<std::size_t> columnStart(static_cast<std::size_t>(std::max(width, 0)) + 1, 0);
    {
        std::vector<SkyWeight> one;
        for (int x = 0; x < width; ++x) {
            skyWeights(one, x, width, cols);
            columnWeights.insert(columnWeights.end(), one.begin(), one.end());
            columnStart[static_cast<std::size_t>(x) + 1] = columnWeights.size();
        }
    }

    poll(request.cancel);
    const std::uint64_t count = height > 0 ? static_cast<std::uint64_t>(height) : 0;
    boundedParallel(count, kIntegrationRows, cancelOf(request.cancel),
                    [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
                        std::vector<SkyWeight> rowWeights;
                        const kelvra::Pixel* samples = field.pixels.data();
                        const SkyWeight* cw = columnWeights.data();
                        for (std::uint64_t yy = start; yy < end; ++yy) {
                            if (stop.load()) return;
                            const int y = static_cast<int>(yy);
                            skyWeights(rowWeights, y, height, rows);
                            kelvra::Pixel* out =
                                image.pixels.data() +
                                static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
                            for (int x = 0; x < width; ++x) {
                                const std::size_t c0 = columnStart[static_cast<std::size_t>(x)];
                                const std::size_t c1 = columnStart[static_cast<std::size_t>(x) + 1];
                                double r = 0.0;
                                double g = 0.0;
                                double b = 0.0;
                                for (const SkyWeight& wy : rowWeights) {
                                    const kelvra::Pixel* line =
                                        samples + static_cast<std::size_t>(wy.index) * stride;
                                    for (std::size_t c = c0; c < c1; ++c) {
                                        const double w = cw[c].weight * wy.weight;
                                        const kelvra::Pixel& f = line[cw[c].index];
                                        r += w * static_cast<double>(f.r);
                                        g += w * static_cast<double>(f.g);
                                        b += w * static_cast<double>(f.b);
                                    }
                                }
                                kelvra::Pixel& p = out[x];
                                if (add) {
                                    p.r += static_cast<float>(r);
                                    p.g += static_cast<float>(g);
                                    p.b += static_cast<float>(b);
                                } else {
                                    p = kelvra::Pixel{static_cast<float>(r), static_cast<float>(g),
                                                      static_cast<float>(b), 0.0f};
                                }
                            }
                        }
                    });
}

namespace {

const kelvra::Pixel* compositeSource(const Request& request, const Image& sky, bool skyLayer) {
    if (skyLayer) return nullptr;
    if (request.source == nullptr || request.source->width != sky.width ||
        request.source->height != sky.height) {
        throw std::logic_error("Composite sky needs a source of the sky's size");
    }
    return request.source->pixels.data();
}

// Encodes count pixels of in into out. Every output pixel is written, and
// pixel i is read whole before it is written, so out may be in itself.
void encodePixels(const Request& request, const kelvra::Pixel* in, kelvra::Pixel* out,
                  std::uint64_t count, const kelvra::Pixel* source, double gain, bool skyLayer) {
    poll(request.cancel);
    boundedParallel(
        count, kEncodeChunk, cancelOf(request.cancel),
        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
            for (std::uint64_t i = start; i < end; ++i) {
                if (i % kEncodeStopEvery == 0 && stop.load()) return;
                const kelvra::Pixel k = in[i];
                const double sr = gain * static_cast<double>(k.r);
                const double sg = gain * static_cast<double>(k.g);
                const double sb = gain * static_cast<double>(k.b);
                const double m = std::max(sb, std::max(sg, std::max(sr, 0.0)));
                // expm1 keeps the opacity of faint light free of cancellation.
                const double e = std::expm1(-m);
                kelvra::Pixel result{0.0f, 0.0f, 0.0f, 0.0f};
                if (skyLayer) {
                    const double a = -e;
                    if (a > 1e-12) {
                        result =
                            kelvra::Pixel{static_cast<float>(sr / a), static_cast<float>(sg / a),
                                          static_cast<float>(sb / a), static_cast<float>(a)};
                    }
                } else {
                    const kelvra::Pixel q = source[i];
                    const float clear = 1.0f - q.a;
                    const double a = static_cast<double>(q.a) - e * static_cast<double>(clear);
                    if (a > 1e-12) {
                        const float pr = q.r * q.a;
                        const float pg = q.g * q.a;
                        const float pb = q.b * q.a;
                        result =
                            kelvra::Pixel{static_cast<float>((sr + static_cast<double>(pr)) / a),
                                          static_cast<float>((sg + static_cast<double>(pg)) / a),
                                          static_cast<float>((sb + static_cast<double>(pb)) / a),
                                          static_cast<float>(a)};
                    }
                }
                out[i] = result;
            }
        });
}

}  // namespace

Image encodeSky(const Request& request, const Image& sky, double gain, bool skyLayer) {
    const kelvra::Pixel* source = compositeSource(request, sky, skyLayer);
    Image result(sky.width, sky.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    encodePixels(request, sky.pixels.data(), result.pixels.data(),
                 static_cast<std::uint64_t>(result.pixels.size()), source, gain, skyLayer);
    return result;
}

Image encodeSky(const Request& request, Image&& sky, double gain, bool skyLayer) {
    const kelvra::Pixel* source = compositeSource(request, sky, skyLayer);
    // The sizes a fresh result would refuse are refused here too.
    if (sky.width <= 0 || sky.height <= 0 ||
        static_cast<std::int64_t>(sky.width) * static_cast<std::int64_t>(sky.height) >
            kMaxImagePixels) {
        throw std::invalid_argument("Image dimensions exceed the 16M-pixel orvanta limit");
    }
    if (sky.pixels.size() !=
        static_cast<std::size_t>(sky.width) * static_cast<std::size_t>(sky.height)) {
        throw std::logic_error("Sky image holds the wrong number of pixels");
    }
    Image result = std::move(sky);
    sky = Image{};
    encodePixels(request, result.pixels.data(), result.pixels.data(),
                 static_cast<std::uint64_t>(result.pixels.size()), source, gain, skyLayer);
    return result;
}

}  // namespace orvanta
