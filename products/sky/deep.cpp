/*
 * Produces the faint stars of a frame by seeded random draws, one sky cell and one
 * quarter-magnitude shell at a time. deepStars selects the cells in view with the depth each
 * needs, refuses the frame if the expected work is too large, then takes cells from a shared cache
 * or grows them in parallel. The cache belongs to one settings key and is touched only under its
 * mutex; growth runs outside the lock and the results are merged in a second locked step. Cells
 * may hold more stars than a frame needs, so a last pass filters them by the frame's own limits.
 */
#include "products/sky/deep.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "orvanta/parallel.hpp"
#include "orvanta/toolkit.hpp"
#include "products/sky/countlaw.hpp"
#include "products/sky/models.hpp"

namespace orvanta {

namespace {

// The faint-star limits of the population's law: the disk's share, its
// normalisation 4 pi 0.26, the bulge's 2 pi 0.3 0.15 and the isotropic
// share per steradian.
constexpr double kDiskShare = 0.7005988023952096;
constexpr double kDiskNorm = 3.267256359733385;
constexpr double kBulgeNorm = 0.2827433388230814;
// What the disk share leaves, spread evenly over the sphere: (1 - 0.7006) / (4 pi) = 0.02383. It
// also keeps the density above zero where the other two terms vanish.
constexpr double kIsotropic = 0.023825590283217866;
// pi^2 / 0.09: the bulge term at the largest longitude distance.
constexpr double kFarBulge = 109.66227112321509;
constexpr double kBulgeCentre = 0.43;
// Below this mean the shell count is drawn by the exact product method.
constexpr double kPoissonExact = 40.0;
constexpr std::size_t kPollEvery = 4096;

// Counted as 80 bytes per reserved source slot in the cache's byte bound.
static_assert(sizeof(DeepSource) == 80, "DeepSource is counted as 80 bytes");

// Edges of a cell: z is the sine of the latitude, l the longitude in radians.
struct CellBounds {
    double z0;
    double z1;
    double l0;
    double l1;
};

// Equal steps in z and l enclose equal areas, here (2 / 180) * (2 pi / 360) = 0.000194 sr. Cell
// 725 is band 2, column 5: z from -0.9778 to -0.9667, longitude from 5 to 6 degrees.
CellBounds boundsOf(std::uint32_t cell) {
    const int n = static_cast<int>(cell / kDeepColumns);
    const int c = static_cast<int>(cell % kDeepColumns);
    CellBounds b;
    // The integer numerators make neighbouring bands share exactly the same edge, and the last
    // band ends at exactly 360 / 180 - 1 = 1, which keeps the arcsines below in their domain.
    b.z0 = static_cast<double>(2 * n) / 180.0 - 1.0;
    b.z1 = static_cast<double>(2 * n + 2) / 180.0 - 1.0;
    b.l0 = static_cast<double>(c) * kSkyTwoPi / 360.0;
    b.l1 = static_cast<double>(c + 1) * kSkyTwoPi / 360.0;
    return b;
}

// Turns a radicand that is zero, negative through rounding, or NaN into 0; the outer edges of the
// polar bands have radius 0.
double rootOrZero(double radicand) {
    return radicand > 0.0 ? std::sqrt(radicand) : 0.0;
}

// The density model with the bulge term's longitude part given as
// dL^2 / 0.09.
double densityTerms(double b, double longitudeTerm) {
    // At the bulge centre in the plane this gives 0.7006 * (0.2296 + 0.8842) + 0.0238 = 0.804; in
    // the plane far from the bulge only 0.185.
    return kDiskShare * (0.75 * std::exp(-std::fabs(b) / 0.26) / kDiskNorm +
                         0.25 * std::exp(-0.5 * (b * b / 0.0225 + longitudeTerm)) / kBulgeNorm) +
           kIsotropic;
}

// The direction of galactic longitude l and latitude b in the fixed frame.
SkyVec directionOf(const SkyScene& scene, double l, double b) {
    // The third axis of the galactic frame is the fixed z axis: b = l = 0 gives (0, 0, 1), and b =
    // pi / 2 gives the pole.
    const double sb = std::sin(b);
    const double cb = std::cos(b);
    const double s = cb * std::sin(l);
    const double c = cb * std::cos(l);
    const SkyVec& p = scene.pole;
    const SkyVec& a = scene.longitudeAxis;
    return SkyVec{(sb * p.x + s * a.x) + c * 0.0, (sb * p.y + s * a.y) + c * 0.0,
                  (sb * p.z + s * a.z) + c * 1.0};
}

// Depends on seed, cell and shell alone, so a shell draws the same stars whether it is grown with
// its cell or added later.
std::uint32_t shellHash(std::uint32_t seed, std::uint32_t cell, std::uint32_t shell) {
    return orvanta::hash32(
        seed ^ orvanta::hash32((cell * 0x9e3779b9u) ^ orvanta::hash32((shell * 0x85ebca6bu) ^ 0x7f4a7c15u)));
}

// The cell cache. Cells are shared read-only; the mutex is held only to
// look up, insert and trim, never while cells are grown.
struct DeepCache {
    struct Entry {
        std::shared_ptr<const DeepCell> cell;
        // Place of this cell in `uses`. List iterators survive splicing and the removal of other
        // elements, so it holds until the entry itself goes.
        std::list<std::uint32_t>::iterator position;
    };
    std::mutex mutex;
    // The key under which the cached cells were grown; a render with another key empties the cache
    // first.
    MeasuredKey cachedKey;
    std::unordered_map<std::uint32_t, Entry> cache;
    std::list<std::uint32_t> uses;  // most recently used first
    // Sum of bytesOf over the entries. It is unsigned, so each removal must subtract exactly what
    // the insertion added.
    std::uint64_t cachedBytes = 0;
};

DeepCache& deepCache() {
    static DeepCache cache;
    return cache;
}

// The mean number of candidates of shell j in a cell of largest density
// dMax and solid angle omega, between the counts nLo and nHi of its edges.
double shellMean(const SkyScene& scene, double nLo, double nHi, double dMax, double omega) {
    // Used by both growDeepCell and deepEstimate, so the work check judges the same means the
    // draws use. It is an upper mean: thinning later removes the excess of dMax over the local
    // density.
    return scene.densityScale * (nHi - nLo) * dMax * omega;
}

double cellOmega(const CellBounds& cb) {
    return (cb.l1 - cb.l0) * (cb.z1 - cb.z0);
}

// Counts capacity, not size, because reserved slots occupy memory too. The figure stays constant
// once a cell is shared, as shared cells are not modified.
std::uint64_t bytesOf(const DeepCell& cell) {
    return 80u * static_cast<std::uint64_t>(cell.sources.capacity());
}

}  // namespace

// Measures each cell's radius as the largest angle from its centre to six boundary points: the
// corners and the middle of the lower and upper edges. The table is built on the first call and
// then shared.
const std::vector<DeepCellShape>& deepCellShapes() {
    static const std::vector<DeepCellShape> shapes = [] {
        std::vector<DeepCellShape> table(kDeepCells);
        for (std::uint32_t k = 0; k < kDeepCells; ++k) {
            const CellBounds cb = boundsOf(k);
            const double lm = (cb.l0 + cb.l1) * 0.5;
            const double zm = (cb.z0 + cb.z1) * 0.5;
            const double rm = rootOrZero(1.0 - zm * zm);
            const double r0 = rootOrZero(1.0 - cb.z0 * cb.z0);
            const double r1 = rootOrZero(1.0 - cb.z1 * cb.z1);
            const SkyVec centre = skyNormalised(SkyVec{rm * std::sin(lm), zm, rm * std::cos(lm)});
            double smallest = 1.0;
            for (const double l : {cb.l0, lm, cb.l1}) {
                const double s = std::sin(l);
                const double c = std::cos(l);
                smallest = std::min(smallest, skyDot(SkyVec{r0 * s, cb.z0, r0 * c}, centre));
                smallest = std::min(smallest, skyDot(SkyVec{r1 * s, cb.z1, r1 * c}, centre));
            }
            // Rounding can push a dot product just past 1, where acos would return NaN.
            smallest = std::max(std::min(smallest, 1.0), -1.0);
            table[k] = DeepCellShape{centre, std::acos(smallest) + 0.001};
        }
        return table;
    }();
    return shapes;
}

// dL must already be wrapped to the shorter way round; its sign does not matter because it is
// squared.
double deepDensity(double b, double dL) {
    return densityTerms(b, dL * dL / 0.09);
}

// Takes the edge farther from the plane and puts the bulge at distance pi whatever the column, so
// the result is a lower bound. A lower density means a fainter crowding limit, so the cell's level
// errs toward more shells and the final filter drops the surplus.
double deepCellDensityMin(std::uint32_t cell) {
    const CellBounds cb = boundsOf(cell);
    const double bmax = std::max(std::fabs(std::asin(cb.z0)), std::fabs(std::asin(cb.z1)));
    return densityTerms(bmax, kFarBulge);
}

// Evaluates the model at the point of the cell nearest the bulge centre. The thinning in
// growDeepCell accepts with probability d / dMax, so this must not fall below the density anywhere
// in the cell.
double deepCellDensityMax(std::uint32_t cell) {
    const CellBounds cb = boundsOf(cell);
    // Wrapped distances of both edges from the bulge centre. Column 335 gives -0.0063 and 0.0111,
    // which straddle zero. Column 155, on the far side, gives a value near +pi and one near -pi;
    // there u is positive, so it is not mistaken for the bulge's column.
    const double u = std::remainder(cb.l0 + kBulgeCentre, kSkyTwoPi);
    const double v = std::remainder(cb.l1 + kBulgeCentre, kSkyTwoPi);
    // The column holding the bulge centre reaches it.
    const double dL = (u <= 0.0 && v >= 0.0 && u < v) ? 0.0 : std::min(std::fabs(u), std::fabs(v));
    const double b0 = std::asin(cb.z0);
    const double b1 = std::asin(cb.z1);
    const double b = (b0 <= 0.0 && b1 >= 0.0) ? 0.0 : std::min(std::fabs(b0), std::fabs(b1));
    return deepDensity(b, dL);
}

// Rounds the needed depth up to whole shells: a limit of 12.1 gives x = 4.4 and level 5, which
// reaches 12.25.
int deepCellLevel(const SkyScene& scene, std::uint32_t cell) {
    if (!(scene.magLimit > 11.0)) return 0;
    const double dMin = deepCellDensityMin(cell);
    if (!(dMin > 0.0)) return 0;
    // Beyond the law's range the crowding magnitude is +infinity, so the
    // limit is magLimit; a NaN anywhere skips the cell rather than reach
    // the integer conversion.
    const double mc = crowdingMagnitude(scene.psfDensity, dMin, scene.densityScale);
    // The argument order matters: std::min returns its first argument when the comparison fails,
    // so a NaN in mc survives to the test on x and yields 0.
    const double limit = std::min(mc, scene.magLimit);
    // The small deduction stops rounding noise from adding a shell at an exact edge: a limit of 12
    // gives just under 4, hence level 4.
    const double x = (limit - 11.0) * 4.0 - 1e-9;
    if (!(x > 0.0)) return 0;
    if (x > static_cast<double>(kDeepShells)) return kDeepShells;
    return static_cast<int>(std::ceil(x));
}

std::vector<std::pair<std::uint32_t, int>> deepSelection(const SkyScene& scene,
                                                         const SkyCamera& camera, double margin) {
    std::vector<std::pair<std::uint32_t, int>> selected;
    const SkyVec fg = skyGalactic(scene, camera.forward);
    // Angle from the view axis to a corner of the frame. An aspect of 16:9 with tanHalf 0.1 gives
    // atan(2.04 * 0.1) = 0.201 rad before the margin.
    const double reach = std::atan(std::hypot(1.0, camera.aspect) * camera.tanHalf) + margin;
    const std::vector<DeepCellShape>& shapes = deepCellShapes();
    for (std::uint32_t k = 0; k < kDeepCells; ++k) {
        const DeepCellShape& shape = shapes[k];
        const double angle = shape.radius + reach;
        // Compares cosines instead of calling acos per cell. From pi up the cosine rises again, so
        // such a wide reach is accepted outright.
        if (!(angle >= kSkyPi || std::cos(angle) <= skyDot(shape.centre, fg))) continue;
        const int level = deepCellLevel(scene, k);
        if (level > 0) selected.emplace_back(k, level);
    }
    return selected;
}

std::uint32_t deepPoissonCount(std::uint32_t shellHash, double mu) {
    if (!(mu > 0.0)) return 0;
    if (mu < kPoissonExact) {
        // Multiplies uniform draws until the product is no longer above e^-mu; the count is the
        // number of factors less one. With mu = 1 the bound is 0.368, and draws 0.9, 0.6, 0.5 give
        // 0.9, 0.54, 0.27: three factors, so the count is 2.
        const double e = std::exp(-mu);
        double q = 1.0;
        std::uint32_t factors = 0;
        do {
            q *= measuredDraw(shellHash, 101u + 7919u * factors);
            ++factors;
        } while (q > e);
        return factors - 1;
    }
    // Box-Muller normal draw with mean mu and variance mu. The floor of 1e-12 keeps the logarithm
    // finite and limits the deviation to about 7.4 standard deviations.
    const double n = std::round(mu + std::sqrt(-2.0 * std::log(std::max(measuredDraw(shellHash, 103), 1e-12))) *
                                         std::cos(kSkyTwoPi * measuredDraw(shellHash, 107)) * std::sqrt(mu));
    // Near mu = 40 the standard deviation is 6.3, so a rare draw can fall below zero; that counts
    // as no candidates, and so does NaN.
    if (!(n > 0.0)) return 0;
    // Candidate numbers feed 32-bit hashes.
    if (n >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(n);
}

// Copies `previous` and appends the shells it lacks, leaving the shared original untouched.
// `previous` must be the same cell grown from the same scene inputs and colour settings; the stars
// then match those of a cell grown from scratch, in the same order.
std::shared_ptr<DeepCell> growDeepCell(const SkyScene& scene, double colourVariation,
                                       double warmthFactor, const DeepCell* previous,
                                       std::uint32_t cell, int level) {
    auto grown = previous != nullptr ? std::make_shared<DeepCell>(*previous) : std::make_shared<DeepCell>();
    const int s = grown->level;
    const int target = std::min(level, kDeepShells);
    const CellBounds cb = boundsOf(cell);
    const double dMax = deepCellDensityMax(cell);
    const double omega = cellOmega(cb);

    for (int j = s; j < target; ++j) {
        const double lj = j * 0.25 + 11.0;
        const double nLo = starCount(lj);
        const double nHi = starCount(lj + 0.25);
        const std::uint32_t h = shellHash(scene.seed, cell, static_cast<std::uint32_t>(j));
        const double mu = shellMean(scene, nLo, nHi, dMax, omega);
        const std::uint32_t n = deepPoissonCount(h, mu);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The odd multiplier gives each i its own hash input. The draws below each use a
            // separate number (3, 5, 7, 11, 13), so changing one leaves the others as they were.
            const std::uint32_t p = orvanta::hash32(h ^ (0x165667b1u + i * 0xc2b2ae35u));
            // Uniform in longitude and in the sine of the latitude, which is uniform in area over
            // the cell.
            const double l = measuredDraw(p, 3) * (cb.l1 - cb.l0) + cb.l0;
            const double z = measuredDraw(p, 5) * (cb.z1 - cb.z0) + cb.z0;
            const double b = std::asin(z);
            const double d = deepDensity(b, std::remainder(l + kBulgeCentre, kSkyTwoPi));
            const double disk = d - kIsotropic;
            // Thinning from the cell's largest density to the local one.
            if (measuredDraw(p, 7) * dMax >= d) continue;
            // A uniform draw in the cumulative count, turned back into a magnitude, distributes
            // the stars by the count law without a rejection step.
            const double count = measuredDraw(p, 11) * (nHi - nLo) + nLo;
            const double m = starCountMagnitude(count);

            MeasuredCandidate candidate;
            candidate.hash = p;
            candidate.magnitude = m;
            // True with probability disk / d, where `disk` holds the disk and bulge terms
            // together. In the plane far from the bulge that is 0.161 / 0.185, or 87 percent.
            candidate.disk = disk > measuredDraw(p, 13) * d;
            candidate.latitude = candidate.disk ? b : 0.0;
            candidate.direction = directionOf(scene, l, b);
            kelvra::Pixel colour{};
            if (!measuredAppearance(scene, candidate, colourVariation, warmthFactor, colour)) continue;

            DeepSource star;
            star.source.hash = p;
            star.source.direction = candidate.direction;
            star.source.flux = std::pow(10.0, -0.4 * m);
            star.source.twinkleWeight = measuredTwinkleWeight(m);
            star.source.colour = colour;
            star.count = count;
            star.density = d;
            grown->sources.push_back(star);
        }
        // A running total, so the stars down to shell j are a prefix of `sources`. Shells that
        // keep 3 and 5 stars store 3 and 8.
        grown->counts[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(grown->sources.size());
    }
    grown->level = std::max(s, target);
    return grown;
}

DeepEstimate deepEstimate(const SkyScene& scene, const std::vector<std::pair<std::uint32_t, int>>& selected) {
    // The counts at the shells' edges, as growDeepCell forms them.
    std::array<double, kDeepShells + 1> edges{};
    for (int j = 0; j <= kDeepShells; ++j) edges[static_cast<std::size_t>(j)] = starCount(j * 0.25 + 11.0);
    double candidates = 0.0;
    for (const auto& [cell, level] : selected) {
        const double dMax = deepCellDensityMax(cell);
        const double omega = cellOmega(boundsOf(cell));
        const int shells = std::min(level, kDeepShells);
        for (int j = 0; j < shells; ++j) {
            const double mu = shellMean(scene, edges[static_cast<std::size_t>(j)],
                                        edges[static_cast<std::size_t>(j + 1)], dMax, omega);
            if (mu > 0.0) candidates += mu;
        }
    }
    DeepEstimate estimate;
    estimate.candidates = candidates;
    // 80 + 64 = 144 bytes per candidate, so the limit of 536870912 is reached at about 3.73
    // million. Candidates lost to thinning are included.
    estimate.bytes = candidates * static_cast<double>(sizeof(DeepSource) + sizeof(MeasuredSource));
    return estimate;
}

void checkDeepWork(const DeepEstimate& estimate) {
    // Negated, so a NaN estimate is refused too.
    if (!(estimate.bytes <= kDeepRenderBytes)) {
        throw std::length_error("Vespira optical footprint exceeds the bounded CPU work budget");
    }
}

std::vector<MeasuredSource> deepStars(const Request& request, const Settings& settings,
                                      const SkyScene& scene, const SkyCamera& camera, double margin) {
    const std::vector<std::pair<std::uint32_t, int>> selected = deepSelection(scene, camera, margin);
    // Refused before anything is grown: the estimate does not depend on
    // what the cache holds, so neither does the refusal.
    checkDeepWork(deepEstimate(scene, selected));
    return deepStars(request, settings, scene, selected);
}

std::vector<MeasuredSource> deepStars(const Request& request, const Settings& settings,
                                      const SkyScene& scene,
                                      const std::vector<std::pair<std::uint32_t, int>>& selected) {
    const MeasuredKey key = measuredKey(settings);

    struct Pending {
        std::size_t slot;  // index into `cells`
        // Null for a cell that was not cached. Holding a reference keeps the shallower cell alive
        // if another render evicts it during growth.
        std::shared_ptr<const DeepCell> previous;
    };
    // The cell each selected entry reads, cached or grown below.
    std::vector<std::shared_ptr<const DeepCell>> cells(selected.size());
    std::vector<Pending> pending;

    DeepCache& cache = deepCache();
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (!sameMeasuredKey(cache.cachedKey, key)) {
            cache.cache.clear();
            cache.uses.clear();
            cache.cachedBytes = 0;
            cache.cachedKey = key;
        }
        for (std::size_t i = 0; i < selected.size(); ++i) {
            const auto it = cache.cache.find(selected[i].first);
            if (it != cache.cache.end()) {
                cells[i] = it->second.cell;
                // Splicing relinks the node without invalidating the stored position.
                cache.uses.splice(cache.uses.begin(), cache.uses, it->second.position);
                // A deeper cell also serves: level 8 covers a request for 5. A cell at level 3
                // moves on to `pending` and is extended.
                if (cells[i]->level >= selected[i].second) continue;
            }
            pending.push_back(Pending{i, cells[i]});
        }
    }

    const double colourVariation = settings.get("vespira_color", 0.55);
    // Warmth 0.5 gives a factor of 1, warmth 1 gives e^-0.25 = 0.78.
    const double warmthFactor = std::exp((settings.get("vespira_warmth", 0.5) - 0.5) * -0.5);

    poll(request.cancel);
    if (!pending.empty()) {
        std::vector<std::shared_ptr<const DeepCell>> grown(pending.size());
        // Work is handed out one cell at a time because cells differ greatly in cost. Each job
        // writes only its own slot of `grown`, so no lock is needed.
        boundedParallel(pending.size(), 1, cancelOf(request.cancel),
                        [&](std::uint64_t start, std::uint64_t end, const std::atomic<bool>& stop) {
                            for (std::uint64_t g = start; g < end; ++g) {
                                if (stop.load()) return;
                                const Pending& job = pending[static_cast<std::size_t>(g)];
                                grown[static_cast<std::size_t>(g)] =
                                    growDeepCell(scene, colourVariation, warmthFactor, job.previous.get(),
                                                 selected[job.slot].first, selected[job.slot].second);
                            }
                        });
        for (std::size_t g = 0; g < pending.size(); ++g) cells[pending[g].slot] = grown[g];

        // Evicted cells are released after unlocking.
        std::vector<std::shared_ptr<const DeepCell>> released;
        std::lock_guard<std::mutex> lock(cache.mutex);
        // Another render may have changed the key meanwhile: then this
        // render keeps its cells to itself.
        if (sameMeasuredKey(cache.cachedKey, key)) {
            for (std::size_t g = 0; g < pending.size(); ++g) {
                const std::uint32_t index = selected[pending[g].slot].first;
                const auto it = cache.cache.find(index);
                if (it != cache.cache.end()) {
                    // The entry is the shallower cell or one stored by another render meanwhile.
                    // Its size and list position have to be read before the cell is moved out and
                    // the entry erased.
                    cache.cachedBytes -= bytesOf(*it->second.cell);
                    cache.uses.erase(it->second.position);
                    released.push_back(std::move(it->second.cell));
                    cache.cache.erase(it);
                }
                cache.uses.push_front(index);
                cache.cache.emplace(index, DeepCache::Entry{grown[g], cache.uses.begin()});
                cache.cachedBytes += bytesOf(*grown[g]);
            }
        }
        // Trims the least recently used cells until the total is at most 134217728 bytes. The
        // cells of this frame may go too; `cells` still holds them for the pass below.
        while (cache.cachedBytes >= kDeepCacheLimit && !cache.uses.empty()) {
            const auto it = cache.cache.find(cache.uses.back());
            cache.cachedBytes -= bytesOf(*it->second.cell);
            released.push_back(std::move(it->second.cell));
            cache.cache.erase(it);
            cache.uses.pop_back();
        }
    }

    // The faintest and the crowded stars a cell holds beyond this frame's
    // needs are left out.
    const double limit = starCount(scene.magLimit);
    std::vector<MeasuredSource> out;
    std::size_t scanned = 0;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const DeepCell& cell = *cells[i];
        // Levels in `selected` must be from 1 to 22. Reading the prefix for the requested level
        // ignores deeper shells left by another frame.
        const std::size_t shown =
            static_cast<std::size_t>(cell.counts[static_cast<std::size_t>(selected[i].second - 1)]);
        for (std::size_t s = 0; s < shown; ++s, ++scanned) {
            if (scanned % kPollEvery == 0) poll(request.cancel);
            const DeepSource& star = cell.sources[s];
            // Applies the crowding limit with the star's own density, where the level used the
            // cell's lower bound. If the quotient is 100000 at density 0.2, the limit is 984361;
            // at density 0.4 it drops to 934361.
            if (star.count <= limit &&
                star.count <= scene.psfDensity / (scene.densityScale * star.density) + kSkyCountAt11) {
                out.push_back(star.source);
            }
        }
    }
    return out;
}

DeepCacheState deepCacheState() {
    DeepCache& cache = deepCache();
    DeepCacheState state;
    std::lock_guard<std::mutex> lock(cache.mutex);
    // `uses` and `cache` hold the same indices whenever the mutex is free, so the lookup finds
    // each one.
    for (const std::uint32_t index : cache.uses) {
        state.cells.emplace_back(index, cache.cache.at(index).cell->level);
    }
    state.bytes = cache.cachedBytes;
    state.key = cache.cachedKey;
    return state;
}

}  // namespace orvanta
