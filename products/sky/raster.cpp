#include "products/sky/raster.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kelvra/cpu.hpp"
#include "kelvra/erf.hpp"
#include "orvanta/memory.hpp"
#include "orvanta/parallel.hpp"

namespace orvanta {

namespace {

constexpr int kBandRows = 16;
// Bands are drawn in tiles of columns: a tile is the unit of parallel
// work, so the few bands that hold most stars are shared out. Tiles are as
// wide as they can be (up to the widest) while a target still has this many.
constexpr int kWidestTile = 512;
constexpr int kNarrowestTile = 64;
constexpr std::size_t kTilesWanted = 256;
constexpr std::uint64_t kListingPollEvery = 4096;
// The listing runs over at most this many pieces of the splat list.
constexpr std::uint64_t kListingPieces = 64;
constexpr std::uint64_t kListingPieceMin = 16384;
constexpr std::uint64_t kCoverageChunk = 512;
constexpr std::size_t kBandStopEvery = 64;
constexpr std::size_t kPrefetchAhead = 8;
constexpr std::uint64_t kIntegrationRows = 8;
constexpr std::uint64_t kEncodeChunk = 16384;
constexpr std::uint64_t kEncodeStopEvery = 1024;
constexpr std::uint64_t kClearChunk = 65536;
constexpr std::size_t kJoinPiece = 65536;
constexpr double kMinSigma = 1e-5;
constexpr double kSqrt2 = 1.4142135623730951;

// Doubles of coverage held at once. A longer list is drawn in consecutive
// runs of splats, each within this bound; every pixel still receives its
// splats in list order.
constexpr std::uint64_t kMaxCoverage = std::uint64_t{1} << 24;

std::atomic<std::uint64_t>& coverageLimit() {
    static std::atomic<std::uint64_t> limit{kMaxCoverage};
    return limit;
}

// Working arrays of a call are allocated uninitialised and first touched
// by many threads at once; from this size up they ask for transparent huge
// pages, so the touch costs a fault per 2 MB rather than per 4 KB.

template <class T>
std::unique_ptr<T[]> workingArray(std::size_t count) {
    std::unique_ptr<T[]> array(new T[std::max<std::size_t>(count, 1)]);
    adviseHugePages(array.get(), count * sizeof(T));
    return array;
}

// One listed splat: its index, clipped box and colour (what the tiles read,
// so drawing never touches the splat list).
struct Placed {
    std::int32_t splat;
    std::int32_t x0;
    std::int32_t x1;
    std::int32_t y0;
    std::int32_t y1;
    float colour[3];
};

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

// Each of v's four floats over four lanes (two-source form: every input
// defined).
__attribute__((target("avx512f,avx512vl"))) inline __m512 spreadLanes(__m512i spread, __m128 v) {
    const __m512 wide = _mm512_zextps128_ps512(v);
    return _mm512_permutex2var_ps(wide, spread, wide);
}

// Four pixels per 512-bit register where the processor has AVX-512: the
// masked add leaves alpha as it was, and masked loads and stores take the
// last pixels of a row. The same IEEE operations per channel again.
__attribute__((target("avx512f,avx512vl"))) void addRowWidest(kelvra::Pixel* px, const double* cx,
                                                              std::size_t n, double cy,
                                                              const float* colour) {
    const __m512 c = _mm512_setr4_ps(colour[0], colour[1], colour[2], colour[3]);
    const __m256d cyv = _mm256_set1_pd(cy);
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    constexpr __mmask16 kColour = 0x7777;
    float* out = &px[0].r;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128 v = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_loadu_pd(cx + j), cyv));
        float* p = out + 4 * j;
        const __m512 a = _mm512_loadu_ps(p);
        const __m512 add = _mm512_mul_ps(c, spreadLanes(spread, v));
        _mm512_storeu_ps(p, _mm512_mask_add_ps(a, kColour, a, add));
    }
    if (j < n) {
        const unsigned left = static_cast<unsigned>(n - j);
        const __mmask8 lanes = static_cast<__mmask8>((1u << left) - 1u);
        const __mmask16 floats = static_cast<__mmask16>((1u << (4u * left)) - 1u);
        const __m128 v = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_maskz_loadu_pd(lanes, cx + j), cyv));
        float* p = out + 4 * j;
        const __m512 a = _mm512_maskz_loadu_ps(floats, p);
        const __m512 add = _mm512_mul_ps(c, spreadLanes(spread, v));
        _mm512_mask_storeu_ps(p, floats, _mm512_mask_add_ps(a, kColour, a, add));
    }
}

using RowAdder = void (*)(kelvra::Pixel*, const double*, std::size_t, double, const float*);

std::atomic<int>& rasterLevel() {
    static std::atomic<int> level{kelvra::vectorLevel()};
    return level;
}

// Edges of one coverage pass go through kelvra::erfLanes this many at a
// time (a splat's edges all at once unless it is wider).
constexpr std::int64_t kEdgeBatch = 256;

// Coverage of the pixel cells first to last of one axis of a splat: the
// erf at every cell edge (first + j - 0.5 - centre) / k, j = 0 to
// last - first + 1, then (upper - lower) * 0.5 per cell, times flux when
// Scaled. The same values and order as one erf per edge in turn.
template <bool Scaled>
void edgeCoverage(double centre, double k, double flux, std::int32_t first, std::int32_t last,
                  double* out) {
    double arguments[kEdgeBatch];
    double edges[kEdgeBatch];
    const std::int64_t count = static_cast<std::int64_t>(last) - first + 2;
    double lower = 0.0;
    for (std::int64_t e0 = 0; e0 < count; e0 += kEdgeBatch) {
        const std::int64_t m = std::min(kEdgeBatch, count - e0);
        for (std::int64_t j = 0; j < m; ++j) {
            const auto edge = static_cast<std::int32_t>(first + e0 + j);
            arguments[j] = (static_cast<double>(edge) - 0.5 - centre) / k;
        }
        kelvra::erfLanes(arguments, edges, static_cast<std::size_t>(m));
        std::int64_t j = 0;
        if (e0 == 0) lower = edges[j++];
        for (; j < m; ++j) {
            const double cover = (edges[j] - lower) * 0.5;
            *out++ = Scaled ? cover * flux : cover;
            lower = edges[j];
        }
    }
}

// Column coverage of a splat scaled by its flux, cx * flux, for columns c0
// to c1: the flux is applied here once, which is the order (cx * flux) * cy
// the per-pixel value is formed in anyway.
void columnCoverage(const SkySplat& s, std::int32_t c0, std::int32_t c1, double* out) {
    const double kx = std::max(s.sigmaX, kMinSigma) * kSqrt2;
    edgeCoverage<true>(s.x, kx, s.flux, c0, c1, out);
}

// Row coverage of a splat for rows r0 to r1. A band's lower edge is the
// band below's upper edge, the same erf of the same argument, so one pass
// over all the splat's rows gives every band's values.
void rowCoverage(const SkySplat& s, std::int32_t r0, std::int32_t r1, double* out) {
    const double ky = std::max(s.sigmaY, kMinSigma) * kSqrt2;
    edgeCoverage<false>(s.y, ky, 0.0, r0, r1, out);
}

std::uint64_t coverageSize(const Placed& p) {
    return static_cast<std::uint64_t>(p.x1 - p.x0 + 1) + static_cast<std::uint64_t>(p.y1 - p.y0 + 1);
}

// The listing of one splatBands call: the splats that reach the target in
// list order, and for each tile (band-major, tileColumns wide) the indices
// of those it holds, increasing, so each tile reads its splats in list order.
struct Listing {
    int tileColumns = kWidestTile;
    // Tile t holds columns t * tileColumns - shift on: tile edges fall on
    // cache-line edges of the pixels, so neighbouring tiles, drawn by other
    // threads, share no line.
    int shift = 0;
    int tilesAcross = 0;
    std::size_t tiles = 0;
    std::size_t hitCount = 0;
    // Left uninitialised when made: the listing writes every element.
    std::unique_ptr<Placed[]> hits;
    std::unique_ptr<std::uint64_t[]> coverageAt;  // hitCount + 1 prefix of coverageSize
    std::vector<std::size_t> tileStart;           // tiles + 1
    std::unique_ptr<std::uint32_t[]> entries;
};

template <class Visit>
void forEachTile(const Placed& p, int tileColumns, int shift, int tilesAcross, Visit&& visit) {
    const int t0 = (p.x0 + shift) / tileColumns;
    const int t1 = (p.x1 + shift) / tileColumns;
    for (int band = p.y0 / kBandRows; band <= p.y1 / kBandRows; ++band) {
        const std::size_t row = static_cast<std::size_t>(band) * static_cast<std::size_t>(tilesAcross);
        for (int t = t0; t <= t1; ++t) visit(row + static_cast<std::size_t>(t));
    }
}

// Lists the splats in parallel pieces of the list, each piece's hits and
// entries placed after those of the pieces before it: the same listing as
// one pass in list order.
Listing listSplats(const SkySplats& splats, const Image& target) {
    const int width = target.width;
    const int height = target.height;
    Listing out;
    const std::size_t bands = static_cast<std::size_t>((height + kBandRows - 1) / kBandRows);
    auto across = [width](int columns) { return (width + columns - 1) / columns; };
    while (out.tileColumns > kNarrowestTile &&
           bands * static_cast<std::size_t>(across(out.tileColumns)) < kTilesWanted) {
        out.tileColumns /= 2;
    }
    constexpr std::uintptr_t kLine = 64;
    const std::uintptr_t misaligned = reinterpret_cast<std::uintptr_t>(target.pixels.data()) % kLine;
    const int firstEdge = static_cast<int>(((kLine - misaligned) % kLine) / sizeof(kelvra::Pixel));
    out.shift = (out.tileColumns - firstEdge % out.tileColumns) % out.tileColumns;
    // Always one spare tile column: the shift may push the last columns into
    // it, and a count that never depends on where the image lies in memory
    // keeps the drawing pass's cancel polls the same from frame to frame.
    out.tilesAcross = across(out.tileColumns) + 1;
    out.tiles = bands * static_cast<std::size_t>(out.tilesAcross);
    const std::uint64_t n = splats.size();
    const std::uint64_t pieceSize =
        std::max(kListingPieceMin, (n + kListingPieces - 1) / kListingPieces);
    const std::size_t pieces = n == 0 ? 0 : static_cast<std::size_t>((n - 1) / pieceSize + 1);
    // The caller has polled; these runs are never cancelled half way.
    const auto never = [] { return false; };

    // The hits of every piece. Boxes are cheap enough to find twice, which
    // saves storing one per splat.
    std::vector<std::size_t> pieceHits(pieces + 1, 0);
    if (n > 0) {
        boundedParallel(n, pieceSize, never,
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                            std::size_t count = 0;
                            for (std::uint64_t i = start; i < end; ++i) {
                                const SkySplat& s = splats[static_cast<std::size_t>(i)];
                                if (s.flux > 0.0 && splatBox(s, width, height).hit) ++count;
                            }
                            pieceHits[static_cast<std::size_t>(start / pieceSize) + 1] = count;
                        });
    }
    for (std::size_t k = 0; k < pieces; ++k) pieceHits[k + 1] += pieceHits[k];
    const std::size_t hitCount = pieceHits[pieces];

    // Hits in list order, and each piece's entries per tile.
    out.hitCount = hitCount;
    out.hits = workingArray<Placed>(hitCount);
    out.coverageAt = workingArray<std::uint64_t>(hitCount + 1);
    std::vector<std::size_t> pieceTiles(pieces * out.tiles, 0);
    std::vector<std::uint64_t> pieceCoverage(pieces + 1, 0);
    if (hitCount > 0) {
        boundedParallel(n, pieceSize, never,
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                            const std::size_t piece = static_cast<std::size_t>(start / pieceSize);
                            std::size_t* counts = pieceTiles.data() + piece * out.tiles;
                            std::size_t h = pieceHits[piece];
                            std::uint64_t coverage = 0;
                            for (std::uint64_t i = start; i < end; ++i) {
                                const SkySplat& s = splats[static_cast<std::size_t>(i)];
                                if (!(s.flux > 0.0)) continue;
                                const SkySplatBox box = splatBox(s, width, height);
                                if (!box.hit) continue;
                                Placed& p = out.hits[h++];
                                p = Placed{static_cast<std::int32_t>(i), box.x0, box.x1, box.y0, box.y1,
                                           {s.r, s.g, s.b}};
                                coverage += coverageSize(p);
                                forEachTile(p, out.tileColumns, out.shift, out.tilesAcross,
                                            [counts](std::size_t t) { ++counts[t]; });
                            }
                            pieceCoverage[piece + 1] = coverage;
                        });
    }
    for (std::size_t k = 0; k < pieces; ++k) pieceCoverage[k + 1] += pieceCoverage[k];

    // Tile lists back to back; within a tile, piece after piece. The counts
    // become each piece's cursor into each tile's list.
    out.tileStart.assign(out.tiles + 1, 0);
    for (std::size_t t = 0; t < out.tiles; ++t) {
        std::size_t at = out.tileStart[t];
        for (std::size_t k = 0; k < pieces; ++k) {
            std::size_t& slot = pieceTiles[k * out.tiles + t];
            const std::size_t c = slot;
            slot = at;
            at += c;
        }
        out.tileStart[t + 1] = at;
    }
    const std::size_t entryCount = out.tileStart[out.tiles];
    // Not cleared first: the fill below writes every entry.
    out.entries = workingArray<std::uint32_t>(entryCount);
    out.coverageAt[hitCount] = pieceCoverage[pieces];
    if (hitCount > 0) {
        std::uint32_t* entries = out.entries.get();
        boundedParallel(pieces, 1, never,
                        [&](std::uint64_t first, std::uint64_t last, const std::atomic<bool>&) {
                            for (std::uint64_t piece = first; piece < last; ++piece) {
                                const std::size_t k = static_cast<std::size_t>(piece);
                                std::size_t* cursor = pieceTiles.data() + k * out.tiles;
                                std::uint64_t coverage = pieceCoverage[k];
                                for (std::size_t h = pieceHits[k]; h < pieceHits[k + 1]; ++h) {
                                    const Placed& p = out.hits[h];
                                    out.coverageAt[h] = coverage;
                                    coverage += coverageSize(p);
                                    const auto index = static_cast<std::uint32_t>(h);
                                    forEachTile(p, out.tileColumns, out.shift, out.tilesAcross,
                                                [entries, cursor, index](std::size_t t) {
                                                    entries[cursor[t]++] = index;
                                                });
                                }
                            }
                        });
    }
    return out;
}

// Everything the tiles of one run share, read-only but for the target's
// pixels (each tile writes its own) and the tiles' cursors (each its own).
struct TileRaster {
    const Listing& listing;
    const double* coverage;      // the run's buffer
    std::uint64_t coverageBase;  // listing.coverageAt of the run's first hit
    std::uint32_t hitEnd;        // the run draws hits below this
    std::size_t* cursor;         // per tile: its next entry
    Image& target;
};

void evaluateCoverage(const SkySplat& s, const Placed& p, double* out) {
    columnCoverage(s, p.x0, p.x1, out);
    rowCoverage(s, p.y0, p.y1, out + (p.x1 - p.x0 + 1));
}

// Draws the run's entries of one tile in list order; false when the run's
// stop flag ended it early. Inlined into one function per row adder, so the
// rows of an entry are drawn without a call each.
template <RowAdder addRow>
__attribute__((always_inline)) inline bool drawTileWith(const TileRaster& job, std::size_t tile,
                                                        const std::atomic<bool>& stop) {
    const Listing& listing = job.listing;
    const int band = static_cast<int>(tile / static_cast<std::size_t>(listing.tilesAcross));
    const int across = static_cast<int>(tile % static_cast<std::size_t>(listing.tilesAcross));
    const int rowLo = band * kBandRows;
    const int rowHi = std::min(rowLo + kBandRows - 1, job.target.height - 1);
    const int colLo = std::max(across * listing.tileColumns - listing.shift, 0);
    const int colHi =
        std::min((across + 1) * listing.tileColumns - listing.shift - 1, job.target.width - 1);
    const std::uint32_t* list = listing.entries.get();
    const std::size_t first = listing.tileStart[tile];
    const std::size_t end = listing.tileStart[tile + 1];
    const std::size_t width = static_cast<std::size_t>(job.target.width);
    // The cursor is kept locally: neighbouring tiles' cursors share cache
    // lines, and other threads draw those tiles.
    std::size_t e = job.cursor[tile];
    bool whole = true;
    for (; e < end && list[e] < job.hitEnd; ++e) {
        if ((e - first) % kBandStopEvery == 0 && stop.load()) {
            whole = false;
            break;
        }
        // A tile reads a sparse, increasing subset of the hits and their
        // coverage: fetch ahead, the listing first, then the coverage.
        if (e + 2 * kPrefetchAhead < end) {
            const std::uint32_t ahead = list[e + 2 * kPrefetchAhead];
            __builtin_prefetch(&listing.hits[ahead]);
            __builtin_prefetch(&listing.coverageAt[ahead]);
        }
        if (e + kPrefetchAhead < end && list[e + kPrefetchAhead] < job.hitEnd) {
            const std::uint32_t ahead = list[e + kPrefetchAhead];
            const Placed& q = listing.hits[ahead];
            const double* qx = job.coverage + (listing.coverageAt[ahead] - job.coverageBase);
            const int q0 = std::max(q.x0, colLo);
            const int q1 = std::min(q.x1, colHi);
            const char* from = reinterpret_cast<const char*>(qx + (q0 - q.x0));
            const char* to = reinterpret_cast<const char*>(qx + (q1 - q.x0));
            for (const char* line = from; line <= to; line += 64) __builtin_prefetch(line);
            __builtin_prefetch(to);
            __builtin_prefetch(qx + (q.x1 - q.x0 + 1) + (std::max(q.y0, rowLo) - q.y0));
        }
        const std::uint32_t h = list[e];
        const Placed& p = listing.hits[h];
        const double* cx = job.coverage + (listing.coverageAt[h] - job.coverageBase);
        const double* cy = cx + (p.x1 - p.x0 + 1);
        const int c0 = std::max(p.x0, colLo);
        const int c1 = std::min(p.x1, colHi);
        const int ya = std::max(p.y0, rowLo);
        const int yb = std::min(p.y1, rowHi);
        const std::size_t n = static_cast<std::size_t>(c1 - c0 + 1);
        const float colour[4] = {p.colour[0], p.colour[1], p.colour[2], 0.0f};
        const double* columns = cx + (c0 - p.x0);
        for (int y = ya; y <= yb; ++y) {
            kelvra::Pixel* px = job.target.pixels.data() + static_cast<std::size_t>(y) * width +
                                static_cast<std::size_t>(c0);
            addRow(px, columns, n, cy[y - p.y0], colour);
        }
    }
    job.cursor[tile] = e;
    return whole;
}

bool drawTileNarrow(const TileRaster& job, std::size_t tile, const std::atomic<bool>& stop) {
    return drawTileWith<addRowNarrow>(job, tile, stop);
}

__attribute__((target("avx2"))) bool drawTileWide(const TileRaster& job, std::size_t tile,
                                                  const std::atomic<bool>& stop) {
    return drawTileWith<addRowWide>(job, tile, stop);
}

__attribute__((target("avx512f,avx512vl"))) bool drawTileWidest(const TileRaster& job, std::size_t tile,
                                                                const std::atomic<bool>& stop) {
    return drawTileWith<addRowWidest>(job, tile, stop);
}

}  // namespace

namespace sky_detail {

bool setWideRaster(bool enabled) {
    return rasterLevel().exchange(enabled ? kelvra::vectorLevel() : 0) > 0;
}

std::uint64_t setCoverageLimit(std::uint64_t doubles) {
    return coverageLimit().exchange(doubles == 0 ? kMaxCoverage : doubles);
}

int setRasterLevel(int level) {
    return rasterLevel().exchange(std::max(0, std::min(level, kelvra::vectorLevel())));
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

void checkSplatWork(const SkySplats& imageSplats, const Image& image,
                    const SkySplats& fieldSplats, const Image& field,
                    std::uint64_t budget) {
    // The areas are not negative, so a running total first passes the budget
    // exactly when the whole sum does: pieces of the lists are summed on
    // several threads, each sum held at budget + 1 once it is over, and the
    // frame is refused when they add up past the budget.
    const std::uint64_t over =
        budget == std::numeric_limits<std::uint64_t>::max() ? budget : budget + 1;
    auto capped = [over](std::uint64_t a, std::uint64_t b) {
        return b >= over - std::min(a, over) ? over : a + b;
    };
    std::uint64_t total = 0;
    auto walk = [&](const SkySplats& splats, const Image& target) {
        const std::uint64_t n = splats.size();
        if (n == 0) return;
        const std::uint64_t pieceSize =
            std::max(kListingPieceMin, (n + kListingPieces - 1) / kListingPieces);
        std::vector<std::uint64_t> sums(static_cast<std::size_t>((n - 1) / pieceSize + 1), 0);
        boundedParallel(n, pieceSize, [] { return false; },
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                            std::uint64_t sum = 0;
                            for (std::uint64_t i = start; i < end; ++i) {
                                const SkySplat& s = splats[static_cast<std::size_t>(i)];
                                if (!(s.flux > 0.0)) continue;
                                sum = capped(sum, splatArea(splatBox(s, target.width, target.height)));
                            }
                            sums[static_cast<std::size_t>(start / pieceSize)] = sum;
                        });
        for (const std::uint64_t sum : sums) total = capped(total, sum);
    };
    walk(imageSplats, image);
    walk(fieldSplats, field);
    if (total > budget) {
        throw std::length_error("Vespira optical footprint exceeds the bounded CPU work budget");
    }
}

void splatBands(const Request& request, Image& target, const SkySplats& splats) {
    const int width = target.width;
    const int height = target.height;
    // Placed keeps the splat index in 32 bits.
    if (splats.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("Vespira optical footprint exceeds the bounded CPU work budget");
    }
    // The listing's polls, before splats 0, 4096, 8192, ...: all of them
    // before the listing itself, which changes nothing until drawing starts.
    for (std::size_t i = 0; i < splats.size(); i += kListingPollEvery) poll(request.cancel);
    if (width <= 0 || height <= 0) {
        poll(request.cancel);
        return;
    }
    const Listing listing = listSplats(splats, target);
    poll(request.cancel);
    const std::size_t hitCount = listing.hitCount;
    if (hitCount == 0) return;

    // Runs of consecutive hits whose coverage fits the bound (a single hit
    // above it is a run of its own).
    const std::uint64_t limit = coverageLimit().load(std::memory_order_relaxed);
    std::vector<std::size_t> runs{0};
    std::uint64_t largest = 0;
    while (runs.back() < hitCount) {
        const std::size_t h0 = runs.back();
        const std::uint64_t base = listing.coverageAt[h0];
        const std::uint64_t* at = listing.coverageAt.get();
        const std::uint64_t* past = std::upper_bound(at + h0 + 1, at + hitCount + 1, base + limit);
        std::size_t h1 = static_cast<std::size_t>(past - at) - 1;
        if (h1 <= h0) h1 = h0 + 1;
        largest = std::max(largest, listing.coverageAt[h1] - base);
        runs.push_back(h1);
    }
    // Left uninitialised: the coverage pass writes every value a run reads,
    // and its threads touch the pages first, in parallel.
    const std::unique_ptr<double[]> coverage = workingArray<double>(static_cast<std::size_t>(largest));
    std::vector<std::size_t> cursor(listing.tileStart.begin(), listing.tileStart.end() - 1);
    const int level = rasterLevel().load(std::memory_order_relaxed);
    const auto drawTile = level >= 2 ? drawTileWidest : (level == 1 ? drawTileWide : drawTileNarrow);

    for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
        const std::size_t h0 = runs[r];
        const std::size_t h1 = runs[r + 1];
        const std::uint64_t base = listing.coverageAt[h0];
        // Every hit's coverage first, one erf per column edge and per row
        // edge, shared out evenly whatever the tiles' loads.
        double* values = coverage.get();
        boundedParallel(h1 - h0, kCoverageChunk, cancelOf(request.cancel),
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
                            for (std::uint64_t k = start; k < end; ++k) {
                                if ((k - start) % kBandStopEvery == 0 && stop.load()) return;
                                const std::size_t h = h0 + static_cast<std::size_t>(k);
                                const Placed& p = listing.hits[h];
                                evaluateCoverage(splats[static_cast<std::size_t>(p.splat)], p,
                                                 values + (listing.coverageAt[h] - base));
                            }
                        });
        const TileRaster job{listing, values, base, static_cast<std::uint32_t>(h1), cursor.data(),
                             target};
        boundedParallel(listing.tiles, 1, cancelOf(request.cancel),
                        [&job, drawTile](std::uint64_t first, std::uint64_t end,
                                         const std::atomic<bool>& stop) {
                            for (std::uint64_t tile = first; tile < end; ++tile) {
                                if (!drawTile(job, static_cast<std::size_t>(tile), stop)) return;
                            }
                        });
    }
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

void joinSplats(const Request& request, std::vector<SkySplats>& chunks, SkySplats& list) {
    const std::size_t kept = list.size();
    std::vector<std::size_t> at(chunks.size() + 1, kept);
    for (std::size_t c = 0; c < chunks.size(); ++c) at[c + 1] = at[c] + chunks[c].size();
    const std::size_t total = at.back();

    // Larger storage takes the kept splats too, in pieces over the runner.
    SkySplats larger;
    const bool moving = total > list.capacity();
    if (moving) {
        larger.reserve(total);
        adviseHugePages(larger.data(), total * sizeof(SkySplat));
        larger.resize(total);
    } else {
        list.resize(total);
    }
    SkySplats& target = moving ? larger : list;
    const std::uint64_t keptPieces = moving ? (kept + kJoinPiece - 1) / kJoinPiece : 0;
    boundedParallel(keptPieces + chunks.size(), 1, cancelOf(request.cancel),
                    [&](std::uint64_t first, std::uint64_t end, const std::atomic<bool>&) {
                        for (std::uint64_t k = first; k < end; ++k) {
                            if (k < keptPieces) {
                                const std::size_t from = static_cast<std::size_t>(k) * kJoinPiece;
                                const std::size_t to = std::min(kept, from + kJoinPiece);
                                std::copy(list.data() + from, list.data() + to, target.data() + from);
                                continue;
                            }
                            SkySplats& chunk = chunks[static_cast<std::size_t>(k - keptPieces)];
                            std::copy(chunk.begin(), chunk.end(),
                                      target.data() + at[static_cast<std::size_t>(k - keptPieces)]);
                            SkySplats().swap(chunk);
                        }
                    });
    if (moving) list.swap(larger);
}

Image skyAccumulation(const Request& request, int width, int height) {
    Image image = unfilledImage(width, height);
    kelvra::Pixel* out = image.pixels.data();
    boundedParallel(static_cast<std::uint64_t>(image.pixels.size()), kClearChunk, cancelOf(request.cancel),
                    [out](std::uint64_t start, std::uint64_t end, const std::atomic<bool>&) {
                        std::fill(out + start, out + end, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
                    });
    return image;
}

Image encodeSky(const Request& request, const Image& sky, double gain, bool skyLayer) {
    const kelvra::Pixel* source = compositeSource(request, sky, skyLayer);
    // Every pixel is written by the encoding.
    Image result = unfilledImage(sky.width, sky.height);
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
