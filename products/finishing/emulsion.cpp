// The emulsion model's stripe scan: trigger thresholds, site rasterisation
// into subsample masks, and the two aperture passes into the deviation
// image; and the model's entry, corvelReference03. Single-threaded like the
// whole family; every buffer lives for one render.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orvanta/toolkit.hpp"
#include "products/finishing/emulsion.hpp"
#include "products/finishing/emulsion_draws.hpp"

namespace orvanta::finishing {
namespace {

using std::size_t;

// An inclusive integer span [lo, hi] from bounds computed in double,
// clipped to [0, last]; false when it misses (NaN bounds miss too).
inline bool clipSpan(double lo, double hi, int last, int& a, int& b) {
    // The comparisons are negated so that a NaN bound makes one of them fail and counts as a miss.
    // The limits are applied before the casts, so no out-of-range double is converted: with last =
    // 127, the span -3..5 becomes 0..5 and 120..400 becomes 120..127.
    if (!(hi >= 0.0) || !(lo <= static_cast<double>(last)) || !(lo <= hi)) return false;
    a = lo > 0.0 ? static_cast<int>(lo) : 0;
    b = hi < static_cast<double>(last) ? static_cast<int>(hi) : last;
    return a <= b;
}

// ceil(v) and floor(v) of a span bound, first limited to [-1, last + 1]
// (NaN to -1): clipping the span to [0, last] then gives what the
// unlimited bounds give, and the integer steps are exact in that range.
inline int ceilIndex(double v, int last) {
    // The cast truncates towards zero, so only a positive fraction needs the step up: 2.3
    // truncates to 2 and becomes 3, while -0.5 truncates to 0, which already is its ceiling.
    v = v > -1.0 ? (v < last + 1.0 ? v : last + 1.0) : -1.0;
    const int t = static_cast<int>(v);
    return t + (static_cast<double>(t) < v ? 1 : 0);
}
inline int floorIndex(double v, int last) {
    // Here only a negative fraction needs correcting: -0.5 truncates to 0 and steps down to -1,
    // while 2.7 truncates to 2 and stays.
    v = v > -1.0 ? (v < last + 1.0 ? v : last + 1.0) : -1.0;
    const int t = static_cast<int>(v);
    return t - (static_cast<double>(t) > v ? 1 : 0);
}

// A cell index from a floored double; the cell checks keep it far inside
// 64 bits, the clamp only keeps the conversion defined.
inline std::int64_t cellIndex(double v) {
    // The test is negated so that NaN also takes this branch instead of reaching the cast below.
    if (!(v > -4.0e18)) return static_cast<std::int64_t>(-4.0e18);
    if (!(v < 4.0e18)) return static_cast<std::int64_t>(4.0e18);
    return static_cast<std::int64_t>(v);
}

// The two column loops of the passes. Element-wise, so vectorised code
// gives the same bits; the pointers never alias.
inline void addDeviation(float* __restrict out, const float* __restrict value, const float* __restrict expected,
                         float full, int count) {
    // `full` is the tap's sum for a completely covered subsample row, so expected * full is what
    // the tap would give at the expected coverage. The output gathers a signed difference that is
    // zero where the two agree.
    for (int x = 0; x < count; ++x) out[x] += value[x] - expected[x] * full;
}

inline void addWeighted(float* __restrict out, const float* __restrict in, float weight, int count) {
    for (int x = 0; x < count; ++x) out[x] += in[x] * weight;
}

// Bits k0..k1 of subsample row `row` of an n x n mask.
inline std::uint64_t rowBits(int row, int n, int k0, int k1) {
    // Shifting 2 rather than 1 makes the run inclusive of k1. With n = 4, row = 1, k0 = 1 and k1 =
    // 2, ones is 3 and moves up by 5, setting bits 5 and 6. All n * n bits must fit in 64, so n is
    // at most 8.
    const std::uint64_t ones = (std::uint64_t{2} << (k1 - k0)) - 1;
    return ones << (row * n + k0);
}

// One cell column of the horizontal range: its hash and the stripe block
// columns its sites can reach (stripe-independent).
struct CellColumn {
    std::int64_t index = 0;
    std::uint32_t hash = 0;
    int block0 = 0;
    // block1 below block0 marks a column that reaches no block; the loop in sites() then runs zero
    // times and leaves its maximum at 0.
    int block1 = -1;
};

// State of one scan, reused from stripe to stripe. It keeps references to the plan, the source and
// the cancel callback, so all three must outlive it. Columns are stored with a margin of rx pixels
// on both sides: stored column c stands for image column c - rx.
struct Scan {
    const EmulsionPlan& plan;
    const Image& source;
    const std::function<bool()>& cancel;
    int width = 0;
    int height = 0;
    int n = 0;
    int shift = 0;  // log2(n)
    double inverseN = 0.0;
    int rx = 0;
    int ry = 0;
    int widePixels = 0;  // W'
    int blocksX = 0;
    std::vector<CellColumn> columns;
    // Stripe buffers, sized for the tallest stripe and reused.
    std::vector<EmulsionSample> samples;
    // Per stored pixel, the highest trigger level that still develops there; cover() compares each
    // site's level with it.
    std::vector<std::uint16_t> threshold;
    std::vector<float> expected;
    // The largest threshold in each 8 x 8 block of the stripe, which lets cell() drop sites that
    // cannot develop anywhere within reach.
    std::vector<std::uint16_t> blocks;
    // The maxima of `blocks` over the block rows that the current cell row reaches; rebuilt for
    // every cell row.
    std::vector<std::uint16_t> columnMax;
    std::vector<float> rows;  // S * n rows of the horizontal pass
    std::vector<int> spanLo;  // per subsample row of one site
    std::vector<int> spanHi;
    std::vector<std::uint8_t> coverageRow;
    std::vector<std::uint8_t> coreRow;
    std::vector<float> acc;
    std::vector<float> tapValues;
    // Dye at n up to 4: 0.65 core + 0.35 coverage mask sums of every tap,
    // for both n-bit masks at once (core in the high bits).
    std::vector<float> jointSums;

    Scan(const EmulsionPlan& p, const Image& s, const std::function<bool()>& c, int stripeRows)
        : plan(p), source(s), cancel(c), width(s.width), height(s.height), n(p.subsamples),
          rx(p.horizontal.radius), ry(p.vertical.radius) {
        widePixels = width + 2 * rx;
        while ((1 << shift) < n) ++shift;
        inverseN = 1.0 / n;
        blocksX = (widePixels + 7) / 8;
        const double cx = plan.cellX;
        // A cell matters if any of its sites can touch the padded range, so the range of cells is
        // widened by reachX on both sides as well as by the aperture radius.
        const std::int64_t first = cellIndex(std::floor((-rx - plan.reachX) / cx));
        const std::int64_t last = cellIndex(std::floor((width + rx + plan.reachX) / cx));
        for (std::int64_t c = first; c <= last; ++c) {
            const double cc = static_cast<double>(c);
            // The floored range can hold a cell at either end that only just misses the padded
            // image, so each one is tested again exactly as its blocks are computed below, with rx
            // added to get stored columns.
            if (!((cc + 1) * cx + plan.reachX + rx >= 0.0 && cc * cx - plan.reachX + rx < widePixels)) continue;
            CellColumn column;
            column.index = c;
            // The conversion to 32 bits wraps for negative indices, which is well defined and
            // gives cells left of the image their own hashes.
            column.hash = hash32(static_cast<std::uint32_t>(c) + 598913u);
            // With cx = 4, reachX = 2, rx = 3 and cell 1, the reach is stored columns 4 - 2 + 3 =
            // 5 to 8 + 2 + 3 = 13, hence blocks 0 to 1.
            const double lo = std::max(std::floor(cc * cx - plan.reachX + rx), 0.0);
            const double hi = std::min(std::floor((cc + 1) * cx + plan.reachX + rx), widePixels - 1.0);
            if (lo <= hi) {
                column.block0 = static_cast<int>(lo) / 8;
                column.block1 = static_cast<int>(hi) / 8;
            }
            columns.push_back(column);
        }
        // No stripe in run() has more than min(height, stripeRows) output rows, and each adds ry
        // rows above and below, so the buffers never need to grow later.
        const int tallest = std::min(height, stripeRows) + 2 * ry;
        const size_t area = static_cast<size_t>(tallest) * static_cast<size_t>(widePixels);
        samples.resize(area);
        threshold.resize(area);
        expected.resize(area);
        blocks.resize(static_cast<size_t>((tallest + 7) / 8) * static_cast<size_t>(blocksX));
        columnMax.resize(static_cast<size_t>(blocksX));
        // These rows are `width` long, not widePixels, because the horizontal pass uses up the
        // margins.
        rows.resize(static_cast<size_t>(tallest) * static_cast<size_t>(n) * static_cast<size_t>(width));
        spanLo.resize(static_cast<size_t>(tallest) * static_cast<size_t>(n));
        spanHi.resize(static_cast<size_t>(tallest) * static_cast<size_t>(n));
        coverageRow.resize(static_cast<size_t>(widePixels));
        coreRow.resize(static_cast<size_t>(widePixels));
        acc.resize(static_cast<size_t>(width));
        tapValues.resize(static_cast<size_t>(width));
        // Two n-bit masks fit one byte only up to n = 4. The table has 2^(2n) entries per tap, 256
        // at n = 4, and turns two lookups and a blend per pixel into one lookup. Left empty, it
        // makes filter() take the separate path.
        if (!plan.silver && n <= 4) {
            const int masks = 1 << n;
            const int taps = 2 * rx + 1;
            jointSums.resize(static_cast<size_t>(taps) << (2 * n));
            for (int t = 0; t < taps; ++t) {
                const float* sums = plan.horizontal.maskSums.data() + static_cast<size_t>(t) * static_cast<size_t>(masks);
                float* out = jointSums.data() + (static_cast<size_t>(t) << (2 * n));
                for (int core = 0; core < masks; ++core) {
                    for (int cov = 0; cov < masks; ++cov) out[core << n | cov] = 0.65f * sums[core] + 0.35f * sums[cov];
                }
            }
        }
    }

    // Trigger thresholds, expected coverage and block maxima of a stripe.
    void thresholds(int layer, int top, int S) {
        const EmulsionTables& tables = plan.tables;
        // The maxima are only ever raised below, so values left by the previous stripe or layer
        // would survive without this reset.
        std::fill(blocks.begin(), blocks.end(), std::uint16_t{0});
        for (int r = 0; r < S; ++r) {
            // Rows and columns outside the image repeat the nearest edge pixel, so the aperture
            // meets a continued exposure at the borders rather than a dark frame.
            const int y = std::clamp(top + r, 0, height - 1);
            const kelvra::Pixel* row = source.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
            for (int c = 0; c < widePixels; ++c) {
                const kelvra::Pixel& p = row[std::clamp(c - rx, 0, width - 1)];
                // Pixels without positive alpha count as unexposed whatever their colour holds;
                // the curve below still gives them its floor of 0.02.
                double x = 0.0;
                if (p.a > 0.0f) {
                    const float v = plan.silver ? emulsionLuminance(p) : (layer == 0 ? p.r : layer == 1 ? p.g : p.b);
                    x = plan.development * emulsionNonNegative(v);
                    // An infinite exposure saturates like the largest finite one.
                    if (x == std::numeric_limits<double>::infinity()) x = std::numeric_limits<double>::max();
                }
                // e and T are floats, so e * 4096 and T * 65535 are formed in float.
                const float e = emulsionUnit(static_cast<float>(x * 0.76 / (x + 0.18) + 0.02));
                // Before emulsionUnit, the curve gives 0.18 * 0.76 / 0.36 + 0.02 = 0.40 for x =
                // 0.18 and levels off at 0.78 for very large x. An infinite x would have become
                // infinity over infinity, a NaN. T is the level at which the development curve
                // reaches that coverage.
                const float T = emulsionLookup(tables.inverse.data(), e);
                const std::uint16_t t = static_cast<std::uint16_t>(static_cast<int>(T * 65535.0f));
                const size_t at = static_cast<size_t>(r) * static_cast<size_t>(widePixels) + static_cast<size_t>(c);
                threshold[at] = t;
                // The expectation is read back from T rather than taken from e. Where the curve
                // never reaches e, T stops at 1, and the expectation is then the coverage the
                // sites can really deliver.
                expected[at] = emulsionLookup(tables.development.data(), emulsionUnit(T));
                std::uint16_t& block = blocks[static_cast<size_t>(r / 8) * static_cast<size_t>(blocksX) +
                                              static_cast<size_t>(c / 8)];
                block = std::max(block, t);
            }
        }
    }

    // Sets the bits of subsample columns i0..i1 of subsample row j in the
    // masks of the pixels where the site develops. n is a power of two.
    void cover(std::uint64_t EmulsionSample::*mask, int j, int i0, int i1, std::uint16_t act) {
        // The caller must pass i0 <= i1, both inside the stored columns. With n = 4, j = 9 is
        // subsample row 1 of pixel row 2, and columns 5..14 cover bits 1..3 of pixel 1, all of
        // pixel 2 and bits 0..2 of pixel 3.
        const size_t base = static_cast<size_t>(j >> shift) * static_cast<size_t>(widePixels);
        const std::uint16_t* thresholdRow = threshold.data() + base;
        EmulsionSample* sampleRow = samples.data() + base;
        const int row = j & (n - 1);
        const int p0 = i0 >> shift;
        const int p1 = i1 >> shift;
        const int k0 = i0 & (n - 1);
        const int k1 = i1 & (n - 1);
        if (p0 == p1) {
            // The trigger test is made per pixel, not per site, so one site can develop in part of
            // its ellipse only. Bits are OR-ed in, so overlapping sites count once.
            if (act <= thresholdRow[p0]) sampleRow[p0].*mask |= rowBits(row, n, k0, k1);
            return;
        }
        if (act <= thresholdRow[p0]) sampleRow[p0].*mask |= rowBits(row, n, k0, n - 1);
        const std::uint64_t whole = rowBits(row, n, 0, n - 1);
        for (int p = p0 + 1; p < p1; ++p) {
            if (act <= thresholdRow[p]) sampleRow[p].*mask |= whole;
        }
        if (act <= thresholdRow[p1]) sampleRow[p1].*mask |= rowBits(row, n, 0, k1);
    }

    // The sites of one cell that reach the stripe, rasterised into the masks.
    void cell(const CellColumn& column, std::int64_t cr, std::uint32_t rowHash, std::uint32_t layerSeed,
              std::uint16_t M, int top, int S) {
        const EmulsionTables& tables = plan.tables;
        // The seed depends on the cell and layer alone, never on the stripe. A cell that straddles
        // a stripe boundary therefore yields the same sites in both stripes, and the pieces match.
        std::uint32_t x = hash32(column.hash ^ (rowHash ^ layerSeed));
        // Zero is a fixed point of xorshift: the generator would return zero for every draw.
        if (x == 0) x = 1;
        x = emulsionXorshift(x);
        const double draw = emulsionMixed(x);
        // The count is the first k whose cumulative probability reaches the draw: with counts 0.2,
        // 0.5, ... a draw of 0.4 gives one site. A draw above all of the first 64 entries gives
        // 64.
        int count = 64;
        for (int k = 0; k < 64; ++k) {
            if (tables.counts[static_cast<size_t>(k)] >= draw) {
                count = k;
                break;
            }
        }
        const double cx = plan.cellX;
        const double cy = plan.cellY;
        const double stripeTop = top;
        const int lastRow = S * n - 1;
        const int lastColumn = widePixels * n - 1;
        for (int site = 0; site < count; ++site) {
            // All five draws are taken and the state moved on before any test can skip the site.
            // Drawing later, only when needed, would make the following sites depend on which ones
            // were skipped, and so on the stripe and the exposure.
            const std::uint32_t s1 = emulsionXorshift(x);
            const std::uint32_t s2 = emulsionXorshift(s1);
            const std::uint32_t s3 = emulsionXorshift(s2);
            const std::uint32_t s4 = emulsionXorshift(s3);
            const std::uint32_t s5 = emulsionXorshift(s4);
            x = s5;
            // The radius index also scales the trigger level: scaleC is 65535 for the smallest
            // sites and a quarter of that for sites twice their radius, so large sites tend to
            // develop at lower exposure.
            const int ri = emulsionIndex8(s3);
            // C is a double like the radii, so the level is formed in double.
            const std::uint16_t act =
                static_cast<std::uint16_t>(static_cast<int>(emulsionMixed(s5) * tables.scaleC[ri]));
            // M is the highest threshold in the blocks this cell can reach. A level above it would
            // fail every comparison in cover(), so leaving here changes no bit.
            if (act > M) continue;
            const double A = tables.scaleA[ri];
            const double px = static_cast<double>(emulsionMixed(s1) + static_cast<float>(column.index)) * cx;
            if (!(-rx <= px + 1.34 * A && px - 1.34 * A <= width + rx)) continue;
            const double py = static_cast<double>(emulsionMixed(s2) + static_cast<float>(cr)) * cy;
            const int ei = emulsionIndex8(s4);
            const double hy = tables.scaleB[ri] * tables.e0[ei];
            if (!(stripeTop <= py + hy && py - hy <= stripeTop + S)) continue;
            // e0 is sqrt(q) and e1 its reciprocal, so the shape draw stretches one axis as it
            // shrinks the other: q = 4 doubles hy and halves hx. The area stays that of A and the
            // matching vertical radius.
            const double hx = tables.e1[ei] * A;
            // The shear moves the centre of a row sideways in proportion to its height in the
            // ellipse, by sh at the bottom end and by -sh at the top.
            const double sh = tables.e0[ei] * A * tables.e2[ei];
            int j0 = 0;
            int j1 = 0;
            // Subsample row j has its centre at stripeTop + (j + 0.5) / n, hence the -0.5. With n
            // = 4 and an ellipse from 1.0 to 2.0 below the stripe top, the bounds are ceil(3.5) =
            // 4 and floor(7.5) = 7, whose centres are 1.125 and 1.875.
            if (!clipSpan(std::ceil((py - hy - stripeTop) * n - 0.5), std::floor((py + hy - stripeTop) * n - 0.5),
                          lastRow, j0, j1)) {
                continue;
            }
            int c0 = 0;
            int c1 = -1;
            if (!plan.silver) {
                const double hc = 0.7 * hy;
                if (!clipSpan(std::ceil((py - hc - stripeTop) * n - 0.5),
                              std::floor((py + hc - stripeTop) * n - 0.5), lastRow, c0, c1)) {
                    c1 = -1;
                }
            }
            // The spans of every subsample row first, so that their
            // divisions and roots overlap, then the bits.
            spans<false>(j0, j1, stripeTop, py, hy, hx, sh, px, spanLo.data(), spanHi.data());
            // Spans are stored from index 0 for row j0 and may be -1 or lastColumn + 1 when they
            // run off the side. After limiting, a span wholly off the left has b = -1 < a = 0 and
            // is skipped.
            for (int j = j0; j <= j1; ++j) {
                const int a = std::max(spanLo[static_cast<size_t>(j - j0)], 0);
                const int b = std::min(spanHi[static_cast<size_t>(j - j0)], lastColumn);
                if (a <= b) cover(&EmulsionSample::coverage, j, a, b, act);
            }
            // For silver the core range keeps its initial 0..-1, so no core bits are set.
            if (c0 > c1) continue;
            // This reuses spanLo and spanHi, so it must come after the coverage loop has finished
            // reading them.
            spans<true>(c0, c1, stripeTop, py, 0.7 * hy, hx, sh, px, spanLo.data(), spanHi.data());
            for (int j = c0; j <= c1; ++j) {
                const int a = std::max(spanLo[static_cast<size_t>(j - c0)], 0);
                const int b = std::min(spanHi[static_cast<size_t>(j - c0)], lastColumn);
                if (a <= b) cover(&EmulsionSample::core, j, a, b, act);
            }
        }
    }

    // Subsample column bounds of the ellipse (Core: its 0.7 core, `h` then
    // being 0.7 hy) in subsample rows j0..j1. Two rows at a time where SSE2
    // is at hand: the lanes round exactly as the scalar steps do.
    template <bool Core>
    void spans(int j0, int j1, double stripeTop, double py, double h, double hx, double sh, double px, int* lo,
               int* hi) const {
        const int lastColumn = widePixels * n - 1;
        const double wide = static_cast<double>(n);
        int j = j0;
#if defined(__SSE2__)
        const __m128d vTop = _mm_set1_pd(stripeTop);
        const __m128d vPy = _mm_set1_pd(py);
        const __m128d vH = _mm_set1_pd(h);
        const __m128d vHx = _mm_set1_pd(hx);
        const __m128d vSh = _mm_set1_pd(sh);
        const __m128d vPx = _mm_set1_pd(px);
        const __m128d vRx = _mm_set1_pd(static_cast<double>(rx));
        const __m128d vN = _mm_set1_pd(wide);
        const __m128d vInverse = _mm_set1_pd(inverseN);
        const __m128d vHalf = _mm_set1_pd(0.5);
        const __m128d vOne = _mm_set1_pd(1.0);
        const __m128d vCore = _mm_set1_pd(0.7);
        const __m128d vLow = _mm_set1_pd(-1.0);
        const __m128d vHigh = _mm_set1_pd(lastColumn + 1.0);
        // Rows are taken in pairs; an odd last row, or every row without SSE2, falls to the scalar
        // loop below. Any change to the arithmetic must be made in both, with the same order of
        // operations, or the masks will differ between builds.
        for (; j + 1 <= j1; j += 2) {
            // _mm_set_pd takes the high lane first, so lane 0 is row j and lane 1 is row j + 1,
            // the order in which the results are stored.
            const __m128d rowsAt = _mm_set_pd(j + 1.5, j + 0.5);
            const __m128d d = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(rowsAt, vInverse), vTop), vPy);
            const __m128d t = _mm_div_pd(d, vH);
            // At the first and last row, rounding can push t * t just above 1; the limit at zero
            // keeps the root from becoming NaN.
            __m128d w = _mm_sqrt_pd(_mm_max_pd(_mm_sub_pd(vOne, _mm_mul_pd(t, t)), _mm_setzero_pd()));
            __m128d xc;
            // Here t is relative to the core's own half height, so the centre shift needs the
            // factor 0.7 as well as the width; otherwise the core would lean more than the ellipse
            // around it.
            if (Core) {
                w = _mm_mul_pd(_mm_mul_pd(w, vCore), vHx);
                xc = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_mul_pd(t, vCore), vSh), vPx), vRx);
            } else {
                w = _mm_mul_pd(w, vHx);
                xc = _mm_add_pd(_mm_add_pd(_mm_mul_pd(t, vSh), vPx), vRx);
            }
            // Limited to [-1, last + 1] as in ceilIndex and floorIndex; max
            // takes a NaN to -1.
            const __m128d a = _mm_min_pd(_mm_max_pd(_mm_sub_pd(_mm_mul_pd(_mm_sub_pd(xc, w), vN), vHalf), vLow), vHigh);
            const __m128d b = _mm_min_pd(_mm_max_pd(_mm_sub_pd(_mm_mul_pd(_mm_add_pd(xc, w), vN), vHalf), vLow), vHigh);
            const __m128i ta = _mm_cvttpd_epi32(a);
            const __m128i tb = _mm_cvttpd_epi32(b);
            // ceil: + 1 where the truncation lies below; floor: - 1 where above.
            const __m128d up = _mm_cmplt_pd(_mm_cvtepi32_pd(ta), a);
            const __m128d down = _mm_cmpgt_pd(_mm_cvtepi32_pd(tb), b);
            alignas(16) double upLanes[2];
            alignas(16) double downLanes[2];
            alignas(16) std::int32_t aLanes[4];
            alignas(16) std::int32_t bLanes[4];
            _mm_store_pd(upLanes, up);
            _mm_store_pd(downLanes, down);
            _mm_store_si128(reinterpret_cast<__m128i*>(aLanes), ta);
            _mm_store_si128(reinterpret_cast<__m128i*>(bLanes), tb);
            for (int k = 0; k < 2; ++k) {
                // A comparison lane is all ones or all zeros. It is inspected as integer bits
                // because all ones, read as a double, is a NaN.
                std::uint64_t upBits = 0;
                std::uint64_t downBits = 0;
                std::memcpy(&upBits, &upLanes[k], sizeof upBits);
                std::memcpy(&downBits, &downLanes[k], sizeof downBits);
                lo[j - j0 + k] = aLanes[k] + (upBits != 0 ? 1 : 0);
                hi[j - j0 + k] = bLanes[k] - (downBits != 0 ? 1 : 0);
            }
        }
#endif
        for (; j <= j1; ++j) {
            // (j + 0.5) / n: n is a power of two, so the product is exact.
            const double d = ((j + 0.5) * inverseN + stripeTop) - py;
            const double t = d / h;
            double w = std::sqrt(std::max(1.0 - t * t, 0.0));
            double xc = 0.0;
            if (Core) {
                w = w * 0.7 * hx;
                xc = t * 0.7 * sh + px + rx;
            } else {
                w = w * hx;
                xc = t * sh + px + rx;
            }
            // The same centre rule as for rows: with n = 4, xc = 3 and w = 0.5, the bounds are
            // ceil(9.5) = 10 and floor(13.5) = 13, four subsamples for a width of one pixel.
            lo[j - j0] = ceilIndex((xc - w) * wide - 0.5, lastColumn);
            hi[j - j0] = floorIndex((xc + w) * wide - 0.5, lastColumn);
        }
    }

    // Every cell whose reach touches the stripe.
    void sites(std::uint32_t layerSeed, int top, int S) {
        const double cy = plan.cellY;
        const double reachY = plan.reachY;
        const double stripeTop = top;
        const std::int64_t first = cellIndex(std::floor((stripeTop - reachY) / cy));
        const std::int64_t last = cellIndex(std::floor((stripeTop + S + reachY) / cy));
        const int blocksY = (S + 7) / 8;
        for (std::int64_t cr = first; cr <= last; ++cr) {
            poll(cancel);
            // The row offset differs from the one used for columns, so equal row and column
            // indices do not hash alike and cancel out in the exclusive or in cell().
            const std::uint32_t rowHash = hash32(static_cast<std::uint32_t>(cr) + 475673u);
            const double c = static_cast<double>(cr);
            if (!((c + 1) * cy + reachY >= stripeTop && c * cy - reachY - stripeTop < S)) continue;
            // The cell row's reach is expressed relative to the stripe top, limited to the stripe,
            // and then divided by 8 to give block rows.
            const int b0 = static_cast<int>(std::max(std::floor(c * cy - reachY - stripeTop), 0.0)) / 8;
            const int b1 = static_cast<int>(std::min(std::floor((c + 1) * cy + reachY - stripeTop), S - 1.0)) / 8;
            std::fill(columnMax.begin(), columnMax.end(), std::uint16_t{0});
            for (int by = b0; by <= std::min(b1, blocksY - 1); ++by) {
                const std::uint16_t* row = blocks.data() + static_cast<size_t>(by) * static_cast<size_t>(blocksX);
                // Merging the block rows once per cell row leaves each cell with a short scan over
                // its own block columns only.
                for (int bx = 0; bx < blocksX; ++bx) columnMax[static_cast<size_t>(bx)] = std::max(columnMax[bx], row[bx]);
            }
            for (const CellColumn& column : columns) {
                std::uint16_t M = 0;
                for (int bx = column.block0; bx <= column.block1; ++bx) M = std::max(M, columnMax[static_cast<size_t>(bx)]);
                cell(column, cr, rowHash, layerSeed, M, top, S);
            }
        }
    }

    // Horizontal pass over the stripe's subsample rows, then the vertical
    // pass into layer `layer` of O.
    void filter(int layer, int y0, int stripeRowsHere, int S, Image& O) {
        const EmulsionAperture& h = plan.horizontal;
        const EmulsionAperture& v = plan.vertical;
        const int masks = 1 << n;
        const std::uint64_t rowMask = static_cast<std::uint64_t>(masks - 1);
        const bool joint = !jointSums.empty();
        for (int r = 0; r < S; ++r) {
            poll(cancel);
            const size_t base = static_cast<size_t>(r) * static_cast<size_t>(widePixels);
            const float* e = expected.data() + base;
            for (int sr = 0; sr < n; ++sr) {
                const int at = sr * n;
                for (int c = 0; c < widePixels; ++c) {
                    const EmulsionSample& s = samples[base + static_cast<size_t>(c)];
                    const auto cov = static_cast<std::uint8_t>((s.coverage >> at) & rowMask);
                    const auto core = static_cast<std::uint8_t>((s.core >> at) & rowMask);
                    // In the joint case the byte is an index into jointSums: at n = 4, core 0110
                    // and coverage 1111 give 0x6F, entry 111 of the tap.
                    coverageRow[static_cast<size_t>(c)] = joint ? static_cast<std::uint8_t>(core << n | cov) : cov;
                    coreRow[static_cast<size_t>(c)] = core;
                }
                float* H = rows.data() + (static_cast<size_t>(r) * static_cast<size_t>(n) + static_cast<size_t>(sr)) *
                                             static_cast<size_t>(width);
                std::fill(H, H + width, 0.0f);
                float* V = tapValues.data();
                // Output column x reads stored column x + tap, which is image column x + tx.
                // Offsetting the row pointers by tap does this without a bounds test, since x +
                // tap never passes widePixels - 1.
                for (int tx = -rx; tx <= rx; ++tx) {
                    const size_t tap = static_cast<size_t>(tx + rx);
                    const float* sums = h.maskSums.data() + tap * static_cast<size_t>(masks);
                    const float full = sums[masks - 1];
                    const std::uint8_t* cov = coverageRow.data() + tap;
                    const float* ec = e + tap;
                    // The mask sums first (a gather), then the sum over
                    // columns, which vectorises.
                    if (plan.silver) {
                        for (int x = 0; x < width; ++x) V[x] = sums[cov[x]];
                    } else if (joint) {
                        const float* both = jointSums.data() + (tap << (2 * n));
                        for (int x = 0; x < width; ++x) V[x] = both[cov[x]];
                    } else {
                        const std::uint8_t* core = coreRow.data() + tap;
                        for (int x = 0; x < width; ++x) V[x] = 0.65f * sums[core[x]] + 0.35f * sums[cov[x]];
                    }
                    addDeviation(H, V, ec, full, width);
                }
            }
        }
        for (int r = 0; r < stripeRowsHere; ++r) {
            poll(cancel);
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int ty = -ry; ty <= ry; ++ty) {
                for (int sr = 0; sr < n; ++sr) {
                    const float w = v.weights[static_cast<size_t>((ty + ry) * n + sr)];
                    // Stripe row r + ry + ty runs from 0 to stripeRowsHere - 1 + 2 * ry = S - 1,
                    // so the margin rows give every output row its full set of vertical taps.
                    const float* H = rows.data() + (static_cast<size_t>(r + ry + ty) * static_cast<size_t>(n) +
                                                    static_cast<size_t>(sr)) *
                                                       static_cast<size_t>(width);
                    addWeighted(acc.data(), H, w, width);
                }
            }
            // Only the rows owned by this stripe are written, and only the one channel of this
            // layer, so neither stripes nor layers disturb each other's results.
            kelvra::Pixel* out = O.pixels.data() + static_cast<size_t>(y0 + r) * static_cast<size_t>(width);
            for (int x = 0; x < width; ++x) {
                float& channel = layer == 0 ? out[x].r : layer == 1 ? out[x].g : out[x].b;
                channel = acc[static_cast<size_t>(x)];
            }
        }
    }

    void run(Image& O, int stripeRows) {
        for (int layer = 0; layer < plan.layers; ++layer) {
            // The product binds before the exclusive or and wraps in 32 bits; layer 0 uses
            // baseSeed unchanged, and the other layers get different sites.
            const std::uint32_t layerSeed = static_cast<std::uint32_t>(layer) * 0x6C8E9CF5u ^ plan.baseSeed;
            for (int y0 = 0; y0 < height; y0 += stripeRows) {
                poll(cancel);
                const int here = std::min(height - y0, stripeRows);
                // With height 100, 32-row stripes and ry = 5, the first stripe has S = 42 and top
                // = -5, and the last has 4 output rows and S = 14. A negative top is expected:
                // thresholds() clamps it to the image.
                const int S = here + 2 * ry;
                const int top = y0 - ry;
                // cover() only adds bits, so the masks must be empty before each stripe. The order
                // of the next three calls is fixed too: sites() reads the thresholds and block
                // maxima, and filter() reads the expected coverage and the finished masks.
                std::fill(samples.begin(), samples.end(), EmulsionSample{});
                thresholds(layer, top, S);
                sites(layerSeed, top, S);
                filter(layer, y0, here, S, O);
            }
        }
    }
};

}  // namespace

// stripeRows must be at least 1, since run() advances by it; emulsionRender ensures this for its
// callers.
void emulsionScan(const EmulsionPlan& plan, const Request& request, Image& O, int stripeRows) {
    Scan scan(plan, *request.source, request.cancel, stripeRows);
    scan.run(O, stripeRows);
}

Image corvelReference03(const Request& request, const Settings& settings) {
    return emulsionRender(request, settings, kEmulsionStripeRows);
}

}  // namespace orvanta::finishing
