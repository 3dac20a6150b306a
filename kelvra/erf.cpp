#include "kelvra/erf.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "kelvra/cpu.hpp"
#include "kelvra/erf_table.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#define KELVRA_ERF_LANES 1
#endif

// Below kSmallEnd erf(x) = x + (0 + x * P(x^2)) keeps full relative accuracy
// down to the subnormals; from there to the saturation point a table of
// Taylor expansions about the centres of intervals 1/16 wide,
// hi + (lo + t * Q(t)), with erf(c) split into hi + lo, so only the last
// addition's rounding and a small fraction of an ulp from the correction
// reach the result. The offset t = |x| - c is exact. P and Q have as many
// terms and share the row layout, so the lanes evaluate one polynomial
// whichever piece each lane is in: base + (lo + scale * R(u)), with
// (base, scale, u) = (|x|, |x|, x^2) or (hi, t, t). Every path does the same
// IEEE operations in the same order, none fused, so all give the same bits.

namespace kelvra {

namespace {

using namespace erf_table;

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
constexpr double kStep = 1.0 / kSteps;

static_assert(kRow % 4 == 0, "the lane paths load rows four doubles at a time");
static_assert(sizeof(kRows[0]) % 32 == 0, "rows keep the table's 32-byte alignment");

std::uint64_t bitsOf(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double fromBits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

static_assert(kOrder % 2 == 0, "R splits into as many even as odd terms");

// base + (row's lo + scale * R(u)), R's coefficients from the row. R(u) =
// E(u^2) + u * O(u^2) with its even and odd terms each by Horner's rule:
// two chains of half the length, which the lanes overlap.
double evaluate(const double* row, double base, double scale, double u) {
    double r = row[kRow - 1];
#pragma GCC unroll 16
    for (int k = kRow - 2; k >= 2; --k) r = r * u + row[k];
    return base + (row[1] + scale * r);
}

double finiteErf(double ax) {
    if (ax < kSmallEnd) return evaluate(kRows[0], ax, ax, ax * ax);
    const int i = static_cast<int>(ax * kSteps);
    const double t = ax - (static_cast<double>(i) + 0.5) * kStep;
    const double* row = kRows[1 + i - kFirst];
    return evaluate(row, row[0], t, t);
}

#if KELVRA_ERF_LANES

#define KELVRA_INLINE __attribute__((always_inline)) inline

// Two lanes with SSE2.
KELVRA_INLINE __m128d choose(__m128d mask, __m128d yes, __m128d no) {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

KELVRA_INLINE __m128d erfLanes2(__m128d x) {
    const __m128d signMask = _mm_set1_pd(-0.0);
    const __m128d ax = _mm_andnot_pd(signMask, x);
    const __m128d nan = _mm_cmpunord_pd(x, x);
    const __m128d one = _mm_cmpge_pd(ax, _mm_set1_pd(kSaturation));
    const __m128d small = _mm_cmplt_pd(ax, _mm_set1_pd(kSmallEnd));
    // The interval, clamped to a real one (max and min give their second
    // operand for a NaN); small arguments take row 0.
    __m128d scaled = _mm_mul_pd(ax, _mm_set1_pd(static_cast<double>(kSteps)));
    scaled = _mm_min_pd(_mm_max_pd(scaled, _mm_set1_pd(kFirst)), _mm_set1_pd(kLast));
    scaled = choose(small, _mm_set1_pd(kFirst - 1), scaled);
    const __m128i index = _mm_cvttpd_epi32(scaled);
    const __m128d centre =
        _mm_mul_pd(_mm_add_pd(_mm_cvtepi32_pd(index), _mm_set1_pd(0.5)), _mm_set1_pd(kStep));
    const __m128d t = _mm_sub_pd(ax, centre);
    const __m128d u = choose(small, _mm_mul_pd(ax, ax), t);
    const __m128d scale = choose(small, ax, t);
    const double* row0 = kRows[1 + _mm_cvtsi128_si32(index) - kFirst];
    const double* row1 = kRows[1 + _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1)) - kFirst];
    __m128d column[kRow];
#pragma GCC unroll 16
    for (int k = 0; k < kRow; k += 2) {
        const __m128d a = _mm_load_pd(row0 + k);
        const __m128d b = _mm_load_pd(row1 + k);
        column[k] = _mm_unpacklo_pd(a, b);
        column[k + 1] = _mm_unpackhi_pd(a, b);
    }
    __m128d poly = column[kRow - 1];
#pragma GCC unroll 16
    for (int k = kRow - 2; k >= 2; --k) poly = _mm_add_pd(_mm_mul_pd(poly, u), column[k]);
    const __m128d base = choose(small, ax, column[0]);
    __m128d r = _mm_add_pd(base, _mm_add_pd(column[1], _mm_mul_pd(scale, poly)));
    r = choose(one, _mm_set1_pd(1.0), r);
    r = _mm_or_pd(r, _mm_and_pd(signMask, x));
    return choose(nan, _mm_add_pd(x, x), r);
}

void lanesSse2(const double* x, double* out, std::size_t n) {
    std::size_t k = 0;
    for (; k + 2 <= n; k += 2) _mm_storeu_pd(out + k, erfLanes2(_mm_loadu_pd(x + k)));
    if (k < n) _mm_store_sd(out + k, erfLanes2(_mm_set_sd(x[k])));
}

// Four lanes with AVX2, nothing fused.
__attribute__((target("avx2"))) KELVRA_INLINE __m256d erfLanes4(__m256d x) {
    const __m256d signMask = _mm256_set1_pd(-0.0);
    const __m256d ax = _mm256_andnot_pd(signMask, x);
    const __m256d nan = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
    const __m256d one = _mm256_cmp_pd(ax, _mm256_set1_pd(kSaturation), _CMP_GE_OQ);
    const __m256d small = _mm256_cmp_pd(ax, _mm256_set1_pd(kSmallEnd), _CMP_LT_OQ);
    __m256d scaled = _mm256_mul_pd(ax, _mm256_set1_pd(static_cast<double>(kSteps)));
    scaled = _mm256_min_pd(_mm256_max_pd(scaled, _mm256_set1_pd(kFirst)), _mm256_set1_pd(kLast));
    scaled = _mm256_blendv_pd(scaled, _mm256_set1_pd(kFirst - 1), small);
    const __m128i index = _mm256_cvttpd_epi32(scaled);
    const __m256d centre = _mm256_mul_pd(_mm256_add_pd(_mm256_cvtepi32_pd(index), _mm256_set1_pd(0.5)),
                                         _mm256_set1_pd(kStep));
    const __m256d t = _mm256_sub_pd(ax, centre);
    const __m256d u = _mm256_blendv_pd(t, _mm256_mul_pd(ax, ax), small);
    const __m256d scale = _mm256_blendv_pd(t, ax, small);
    const double* row0 = kRows[1 + _mm_cvtsi128_si32(index) - kFirst];
    const double* row1 = kRows[1 + _mm_extract_epi32(index, 1) - kFirst];
    const double* row2 = kRows[1 + _mm_extract_epi32(index, 2) - kFirst];
    const double* row3 = kRows[1 + _mm_extract_epi32(index, 3) - kFirst];
    __m256d column[kRow];
#pragma GCC unroll 16
    for (int k = 0; k < kRow; k += 4) {
        const __m256d a = _mm256_load_pd(row0 + k);
        const __m256d b = _mm256_load_pd(row1 + k);
        const __m256d c = _mm256_load_pd(row2 + k);
        const __m256d d = _mm256_load_pd(row3 + k);
        const __m256d ab0 = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
        const __m256d ab1 = _mm256_unpackhi_pd(a, b);  // a1 b1 a3 b3
        const __m256d cd0 = _mm256_unpacklo_pd(c, d);
        const __m256d cd1 = _mm256_unpackhi_pd(c, d);
        column[k] = _mm256_permute2f128_pd(ab0, cd0, 0x20);
        column[k + 1] = _mm256_permute2f128_pd(ab1, cd1, 0x20);
        column[k + 2] = _mm256_permute2f128_pd(ab0, cd0, 0x31);
        column[k + 3] = _mm256_permute2f128_pd(ab1, cd1, 0x31);
    }
    __m256d poly = column[kRow - 1];
#pragma GCC unroll 16
    for (int k = kRow - 2; k >= 2; --k) poly = _mm256_add_pd(_mm256_mul_pd(poly, u), column[k]);
    const __m256d base = _mm256_blendv_pd(column[0], ax, small);
    __m256d r = _mm256_add_pd(base, _mm256_add_pd(column[1], _mm256_mul_pd(scale, poly)));
    r = _mm256_blendv_pd(r, _mm256_set1_pd(1.0), one);
    r = _mm256_or_pd(r, _mm256_and_pd(signMask, x));
    return _mm256_blendv_pd(r, _mm256_add_pd(x, x), nan);
}

__attribute__((target("avx2"))) void lanesAvx2(const double* x, double* out, std::size_t n) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) _mm256_storeu_pd(out + k, erfLanes4(_mm256_loadu_pd(x + k)));
    if (k < n) {
        // The last one to three values through the same lanes, the rest of
        // them zero.
        const std::size_t left = n - k;
        const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(left)),
                                                 _mm256_setr_epi64x(0, 1, 2, 3));
        const __m256d r = erfLanes4(_mm256_maskload_pd(x + k, lanes));
        _mm256_maskstore_pd(out + k, lanes, r);
    }
}

#endif

// AVX2 (level 1) is the widest path the lanes have.
int supportedLevel() { return vectorLevel() >= 1 ? 1 : 0; }

std::atomic<int>& level() {
    static std::atomic<int> chosen{supportedLevel()};
    return chosen;
}

}  // namespace

double erf(double x) {
    const std::uint64_t bits = bitsOf(x);
    const double ax = fromBits(bits & ~kSignBit);
    if (!(ax == ax)) return x + x;
    const double r = ax < kSaturation ? finiteErf(ax) : 1.0;
    return fromBits(bitsOf(r) | (bits & kSignBit));
}

void erfLanes(const double* x, double* out, std::size_t n) {
#if KELVRA_ERF_LANES
    if (level().load(std::memory_order_relaxed) >= 1) {
        lanesAvx2(x, out, n);
    } else {
        lanesSse2(x, out, n);
    }
#else
    for (std::size_t k = 0; k < n; ++k) out[k] = erf(x[k]);
#endif
}

namespace erf_detail {

int supportedErfLevel() { return supportedLevel(); }

int setErfLevel(int wanted) {
    return level().exchange(std::max(0, std::min(wanted, supportedErfLevel())));
}

}  // namespace erf_detail

}  // namespace kelvra
