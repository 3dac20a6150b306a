/*
 * Renders a caustic frame by sending a grid of vertical rays through a sum of sine waves, finding
 * where they land on a tilted floor and collecting their energy in an irradiance grid.
 * lumaveilRefined drives this: refinedGrid fixes the sizes, the wave tables are filled, and
 * surfaceRow supplies height and slopes for one row of rays at a time. splatFootprints runs only
 * after all rays are placed, since a footprint needs the landing points on all four sides.
 * composeCaustics finally relights the copy of the source from the grid.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "products/optical/optical.hpp"
#include "products/optical/lumaveil.hpp"

// "Refined 0.2": one ray per working cell through a few travelling waves,
// light straight down; each ray's energy is spread over an elliptical
// footprint measured from where its neighbours land.

namespace orvanta::optical {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// One travelling sine. Its argument splits into a column part, x * kx + phase, and a row part, y *
// ky, so the sines and cosines of each are tabulated once and surfaceRow combines them without
// further trigonometry. The phase belongs in the column tables only; adding it to the row tables
// too would count it twice.
struct Wave {
    double kx = 0.0;
    double ky = 0.0;
    double amplitude = 0.0;
    double phase = 0.0;
    std::vector<double> columnSin;
    std::vector<double> columnCos;
    std::vector<double> rowSin;
    std::vector<double> rowCos;
};

typedef double Lanes __attribute__((vector_size(16)));

// Copying with memcpy puts no 16-byte alignment demand on p, which is only known to be aligned for
// a double.
Lanes load(const double* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

void store(double* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// Height and slopes of one photon row, wave by wave in wave order; two
// photon columns per vector, the odd last column on its own.
void surfaceRow(const std::vector<Wave>& waves, int r, int photonCols, std::vector<double>& z,
                std::vector<double>& hx, std::vector<double>& hy) {
    // The caller reuses these buffers for successive rows and the waves are added on top, so the
    // previous row's totals must go first.
    std::fill(z.begin(), z.end(), 0.0);
    std::fill(hx.begin(), hx.end(), 0.0);
    std::fill(hy.begin(), hy.end(), 0.0);
    const std::size_t row = static_cast<std::size_t>(r);
    const int pairs = photonCols & ~1;
    for (const Wave& wave : waves) {
        const double sq = wave.rowSin[row], cq = wave.rowCos[row];
        const double ax = wave.amplitude * wave.kx;
        const double ay = wave.amplitude * wave.ky;
        const Lanes sinQ = {sq, sq}, cosQ = {cq, cq};
        const Lanes amp = {wave.amplitude, wave.amplitude}, ampX = {ax, ax}, ampY = {ay, ay};
        const double* cs = wave.columnSin.data();
        const double* cc = wave.columnCos.data();
        for (int j = 0; j < pairs; j += 2) {
            const Lanes sinP = load(cs + j), cosP = load(cc + j);
            // Angle addition gives the sine and cosine of the full argument from the tabulated
            // parts. The height is amplitude * sin, so the slopes are amplitude * kx * cos and
            // amplitude * ky * cos.
            const Lanes sinPhi = sinP * cosQ + cosP * sinQ;
            const Lanes cosPhi = cosP * cosQ - sinP * sinQ;
            store(&z[static_cast<std::size_t>(j)], load(&z[static_cast<std::size_t>(j)]) + amp * sinPhi);
            store(&hx[static_cast<std::size_t>(j)], load(&hx[static_cast<std::size_t>(j)]) + ampX * cosPhi);
            store(&hy[static_cast<std::size_t>(j)], load(&hy[static_cast<std::size_t>(j)]) + ampY * cosPhi);
        }
        for (int j = pairs; j < photonCols; ++j) {
            const std::size_t k = static_cast<std::size_t>(j);
            const double sinPhi = cs[j] * cq + cc[j] * sq;
            const double cosPhi = cc[j] * cq - cs[j] * sq;
            z[k] += wave.amplitude * sinPhi;
            hx[k] += ax * cosPhi;
            hy[k] += ay * cosPhi;
        }
    }
}

}  // namespace

// Uses at most 720 rows and 1800 columns. When the width hits its cap the rows shrink in the same
// ratio, which keeps cells nearly square: height 1080 at aspect 3 asks for 2160 columns, gets
// 1800, and the rows drop from 720 to 600, so dx and dy are both 1/600.
RefinedGrid refinedGrid(int height, double aspect, double depth, double softness) {
    RefinedGrid g;
    g.rows = std::min(height, 720);
    const double c0 = std::ceil(aspect * g.rows);
    g.cols = toInteger<int>(std::clamp(c0, 1.0, 1800.0));
    if (c0 > 1800.0) g.rows = std::max(rounded<int>(g.rows * 1800.0 / c0), 1);
    g.dx = aspect / g.cols;
    g.dy = 1.0 / g.rows;
    // A height of 0 makes dy infinite and an aspect of 0 makes dx zero; both must stop here,
    // before the margins divide by them.
    if (!std::isfinite(g.dx) || !std::isfinite(g.dy) || !(g.dx > 0.0) || !(g.dy > 0.0))
        throw std::invalid_argument("Invalid caustic working-grid spacing");
    // Rays also start this far outside the frame, so that light bent inwards can reach the edges.
    // At depth 0.8 the margin is 0.269 picture heights, or 194 rows at each end when dy is 1/720.
    const double m = 0.28 * depth + 0.045;
    g.marginCols = toInteger<int>(std::clamp(std::ceil(m / g.dx), 0.0, 1400.0));
    g.marginRows = toInteger<int>(std::clamp(std::ceil(m / g.dy), 0.0, 1400.0));
    g.photonCols = g.cols + 2 * g.marginCols;
    g.photonRows = g.rows + 2 * g.marginRows;
    // Softness 0.35, depth 0.8 and 720 rows give 0.00515 * 0.8 * 720, about 2.97 cells. The 0.45
    // floor takes over on small or shallow grids.
    g.sigmaMin = std::max((0.002 + 0.009 * softness) * depth * g.rows, 0.45);
    return g;
}

std::int64_t refinedScratch(const RefinedGrid& grid, int waves, int width, int height) {
    using I = std::int64_t;
    // Counts 12 bytes for the three floats of a RayHit, 4 per grid cell, 16 for each sine and
    // cosine pair, and 16 per picture pixel. The I{...} factor leads each product so that it is
    // formed in 64 bits.
    return I{12} * grid.photonRows * grid.photonCols + I{4} * grid.rows * grid.cols +
           I{16} * waves * (I{grid.photonRows} + grid.photonCols) + I{16} * width * height;
}

Footprint footprint(double ax, double ay, double bx, double by, double sigmaMin) {
    Footprint f;
    const double floor2 = sigmaMin * sigmaMin;
    // Covariance of the footprint: the deviation is half the ray spacing, widened by the minimum
    // footprint. Rays one cell apart with sigmaMin 0.45 give 0.25 + 0.2025 = 0.4525, hence rx = 2.
    f.cxx = 0.25 * (ax * ax + bx * bx) + floor2;
    f.cyy = 0.25 * (ay * ay + by * by) + floor2;
    f.cxy = 0.25 * (ax * ay + bx * by);
    if (!std::isfinite(f.cxx) || !std::isfinite(f.cyy) || !std::isfinite(f.cxy)) return f;
    const double largest = std::max(f.cxx, f.cyy);
    // Limits the larger deviation to 5 cells and so the radius to 10, which the fixed arrays in
    // splatFootprints rely on. Scaling all three terms alike keeps the ellipse's proportions and
    // direction: 100, 4 and 10 become 25, 1 and 2.5.
    if (largest > 25.0) {
        const double s = 25.0 / largest;
        f.cxx *= s;
        f.cyy *= s;
        f.cxy *= s;
    }
    f.det = std::max(f.cxx * f.cyy - f.cxy * f.cxy, 1e-8);
    f.rx = std::max(toInteger<int>(std::ceil(2.0 * std::sqrt(f.cxx))), 1);
    f.ry = std::max(toInteger<int>(std::ceil(2.0 * std::sqrt(f.cyy))), 1);
    f.finite = true;
    return f;
}

std::vector<float> splatFootprints(const std::vector<RayHit>& hits, int photonRows, int photonCols, int rows,
                                   int cols, double sigmaMin, const std::function<bool()>& cancel) {
    std::vector<float> grid(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0f);
    // The outermost rays serve only as neighbours, so fewer than 3 rows or columns leave nothing
    // to spread.
    if (photonRows < 3 || photonCols < 3) return grid;
    const std::size_t stride = static_cast<std::size_t>(photonCols);
    // A footprint window is at most 21 x 21 cells.
    std::size_t cellAt[441];
    double kernelAt[441];
    // One more than the widest row, because the pairwise loop below writes k + 1 even when n is
    // odd.
    double kernelRow[22];
    int count = 0;
    for (int r = 1; r <= photonRows - 2; ++r) {
        poll(cancel);
        const RayHit* row = hits.data() + static_cast<std::size_t>(r) * stride;
        const RayHit* above = row + stride;
        const RayHit* below = row - stride;
        for (int j = 1; j <= photonCols - 2; ++j) {
            if (((j - 1) & 255) == 0 && j != 1) poll(cancel);
            const RayHit& hit = row[j];
            if (!(hit.weight > 0.0f)) continue;
            const double ax = static_cast<double>(row[j + 1].column - row[j - 1].column) / 2.0;
            const double ay = static_cast<double>(row[j + 1].row - row[j - 1].row) / 2.0;
            const double bx = static_cast<double>(above[j].column - below[j].column) / 2.0;
            const double by = static_cast<double>(above[j].row - below[j].row) / 2.0;
            const Footprint f = footprint(ax, ay, bx, by, sigmaMin);
            if (!f.finite) continue;
            const double column = hit.column;
            const double rowAt = hit.row;
            // The footprint came from the neighbours alone, so the ray's own position needs this
            // test before it is converted to an integer.
            if (!std::isfinite(column) || !std::isfinite(rowAt)) continue;
            if (column + f.rx + 1 < 0.0 || column - f.rx - 1 >= cols || rowAt + f.ry + 1 < 0.0 ||
                rowAt - f.ry - 1 >= rows)
                continue;
            const int cx = toInteger<int>(std::floor(column));
            const int cy = toInteger<int>(std::floor(rowAt));
            const double cxy2 = 2.0 * f.cxy;
            // Along a window row, q < 1 only between the roots of a quadratic.
            // Cells more than one cell outside them have q well above 1 and
            // add nothing, so they are not visited; with a tiny Cyy the roots
            // are ill-conditioned and the whole row is visited.
            const bool bounded = f.cyy >= 0.1;
            const int first = cx - f.rx;
            double sum = 0.0;
            count = 0;
            for (int iy = cy - f.ry; iy <= cy + f.ry; ++iy) {
                const double dv = iy - rowAt;
                const double vv = f.cxx * (dv * dv);
                int ix0 = first, ix1 = cx + f.rx;
                if (bounded) {
                    // The roots lie at mid - half and mid + half. With Cxx = Cyy = det = 1, Cxy =
                    // 0 and dv = 1, disc is 3 and half about 1.73. A negative disc means the row
                    // misses the ellipse; half is then 0 and the few cells still visited get 0.
                    const double disc = dv * dv * (f.cxy * f.cxy - f.cxx * f.cyy) + 4.0 * f.cyy * f.det;
                    const double mid = f.cxy * dv / f.cyy + column;
                    const double half = std::sqrt(std::max(disc, 0.0)) / f.cyy;
                    ix0 = std::max(ix0, toInteger<int>(std::ceil(mid - half - 1.0)));
                    ix1 = std::min(ix1, toInteger<int>(std::floor(mid + half + 1.0)));
                }
                // The kernel of the row's cells, two at a time; cells with
                // q >= 1 get 0.
                const int n = ix1 - ix0 + 1;
                if (n <= 0) continue;
                const Lanes cyy = {f.cyy, f.cyy}, cxy = {cxy2, cxy2}, dvv = {dv, dv};
                const Lanes vvv = {vv, vv}, det = {f.det, f.det}, quarter = {0.25, 0.25};
                for (int k = 0; k < n; k += 2) {
                    const Lanes du = {(ix0 + k) - column, (ix0 + k + 1) - column};
                    // q reaches 1 at two deviations from the centre, where the weight (1 - q)^2
                    // fades to 0. For a round footprint of variance 1, a cell one step away has q
                    // = 0.25 and weight 0.5625.
                    const Lanes q = quarter * (cyy * (du * du) - cxy * du * dvv + vvv) / det;
                    const Lanes one = 1.0 - q;
                    const Lanes kv = one * one;
                    kernelRow[k] = q[0] < 1.0 ? kv[0] : 0.0;
                    kernelRow[k + 1] = q[1] < 1.0 ? kv[1] : 0.0;
                }
                int k0 = 0, k1 = n - 1;
                while (k0 <= k1 && kernelRow[k0] == 0.0) ++k0;
                while (k1 >= k0 && kernelRow[k1] == 0.0) --k1;
                // Zeros between k0 and k1 leave the ordered sum unchanged.
                for (int k = k0; k <= k1; ++k) sum += kernelRow[k];
                // Rows off the grid are skipped only after they have entered sum, and columns are
                // likewise clipped afterwards. Energy landing outside is therefore lost; leaving
                // it out of sum would brighten the borders.
                if (iy < 0 || iy >= rows) continue;
                const int c0 = std::max(ix0 + k0, 0), c1 = std::min(ix0 + k1, cols - 1);
                const std::size_t rowBase = static_cast<std::size_t>(iy) * static_cast<std::size_t>(cols);
                for (int ix = c0; ix <= c1; ++ix) {
                    cellAt[count] = rowBase + static_cast<std::size_t>(ix);
                    kernelAt[count] = kernelRow[ix - ix0];
                    ++count;
                }
            }
            if (sum <= 1e-12 || count == 0) continue;
            // Dividing by the whole window's sum makes a ray deposit its weight whatever its
            // footprint size. A flat surface has rays of weight 1 at cell spacing, so its grid
            // settles near 1.
            const double share = hit.weight / sum;
            for (int c = 0; c < count; ++c) grid[cellAt[c]] += static_cast<float>(kernelAt[c] * share);
        }
    }
    return grid;
}

Image lumaveilRefined(const Request& request, const Settings& settings) {
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    const std::optional<double> strengthSet = lumaveilStrength(settings);
    if (!strengthSet) return result;
    const double strength = *strengthSet;
    const double A = aspect(request);
    const double clock = seconds(request, false);
    const int width = source.width;
    const int height = source.height;

    const double offset = setting(settings, "lumaveil_offset", 0.0);
    const double speed = setting(settings, "lumaveil_speed", 0.65);
    const double scale = setting(settings, "lumaveil_scale", 9.0);
    const double rotation = setting(settings, "lumaveil_rotation", 15.0);
    const double turbulence = setting(settings, "lumaveil_turbulence", 0.65);
    const double depth = setting(settings, "lumaveil_depth", 0.8);
    const double focus = setting(settings, "lumaveil_focus", 0.65);
    const double tau = 0.35 * setting(settings, "lumaveil_tilt", 0.15);
    const double softness = setting(settings, "lumaveil_softness", 0.35);
    const double px = setting(settings, "lumaveil_position_x", 0.0);
    const double py = setting(settings, "lumaveil_position_y", 0.0);
    const int pattern = rounded<int>(setting(settings, "lumaveil_pattern", 0.0));
    const std::uint32_t seed = static_cast<std::uint32_t>(rounded<int>(setting(settings, "lumaveil_seed", 23.0)));
    const CausticLook look = causticLook(settings, strength);
    const double t = (clock + offset) * speed;
    const double k0 = kTwoPi * scale;
    const double slope = (0.55 + 0.8 * focus) * (0.16 + 0.28 * turbulence);

    const bool glass = pattern == 2;
    const double index = glass ? 1.52 : 1.333;
    const double amplitudeFactor = glass ? 0.85 : 1.0;
    const double rate = glass ? 0.018 : 0.065;
    // Any pattern other than 0 and 1 gets 5 waves, but the glass constants apply to 2 alone.
    const int count = pattern == 0 ? 8 : pattern == 1 ? 6 : 5;

    const RefinedGrid grid = refinedGrid(height, A, depth, softness);
    checkScratch(refinedScratch(grid, count, width, height));
    checkPixels(source);
    std::vector<RayHit> hits(static_cast<std::size_t>(grid.photonRows) * static_cast<std::size_t>(grid.photonCols));
    std::vector<Wave> waves;
    waves.reserve(static_cast<std::size_t>(count));

    const double turn = rotation * kPi / 180.0;
    for (int i = 0; i < count; ++i) {
        poll(request.cancel);
        const std::uint32_t ui = static_cast<std::uint32_t>(i);
        const double k = glass ? (0.12 * i + 0.24) * k0 : (0.105 * i + 0.38) * k0;
        double a;
        // Pattern 1 forms two bundles of directions 1.6 rad apart: i / 2 is an integer division,
        // so waves 0 to 3 get -0.5, 1.1, -0.32 and 1.28. Otherwise the directions step by 2.399963
        // rad, about 137.5 degrees, plus a seeded jitter below 0.65 rad.
        if (pattern == 1)
            a = 0.18 * (i / 2) + (i % 2 == 0 ? -0.5 : 1.1);
        else
            a = 0.65 * lumaveilDraw(71u * ui + seed) + 2.399963 * i;
        const double direction = a + turn;
        Wave wave;
        wave.kx = k * std::cos(direction);
        wave.ky = k * std::sin(direction);
        // Dividing by k gives the waves equal peak slopes, and dividing by sqrt(count) keeps the
        // combined steepness from growing with their number.
        wave.amplitude = slope / (std::sqrt(static_cast<double>(count)) * k) * amplitudeFactor;
        // Time enters the model here alone. The rate follows sqrt(k), so a wave with four times
        // the k runs through its phase twice as fast.
        wave.phase = kTwoPi * lumaveilDraw(911u * ui + seed) + std::sqrt(9.81 * k) * t * rate;
        wave.columnSin.resize(static_cast<std::size_t>(grid.photonCols));
        wave.columnCos.resize(static_cast<std::size_t>(grid.photonCols));
        for (int j = 0; j < grid.photonCols; ++j) {
            if ((j & 255) == 0 && j != 0) poll(request.cancel);
            // px and py shift the waves only. The ray origins x0 and y0 below use the same
            // positions without them, so the pattern slides while the rays stay fixed to the
            // frame.
            const double x = (j - grid.marginCols + 0.5) * grid.dx - A / 2.0 + px;
            const double p = x * wave.kx + wave.phase;
            wave.columnSin[static_cast<std::size_t>(j)] = std::sin(p);
            wave.columnCos[static_cast<std::size_t>(j)] = std::cos(p);
        }
        wave.rowSin.resize(static_cast<std::size_t>(grid.photonRows));
        wave.rowCos.resize(static_cast<std::size_t>(grid.photonRows));
        for (int r = 0; r < grid.photonRows; ++r) {
            const double y = (r - grid.marginRows + 0.5) * grid.dy - 0.5 + py;
            const double q = y * wave.ky;
            wave.rowSin[static_cast<std::size_t>(r)] = std::sin(q);
            wave.rowCos[static_cast<std::size_t>(r)] = std::cos(q);
        }
        waves.push_back(std::move(wave));
    }

    // Ray tracing, light straight down.
    const double eta = 1.0 / index;
    const double flatReflect = lumaveilFresnel(1.0, index);
    const std::size_t lane = static_cast<std::size_t>(grid.photonCols);
    std::vector<double> z(lane), hx(lane), hy(lane);
    for (int r = 0; r < grid.photonRows; ++r) {
        poll(request.cancel);
        surfaceRow(waves, r, grid.photonCols, z, hx, hy);
        const double y0 = (r - grid.marginRows + 0.5) * grid.dy - 0.5;
        RayHit* out = hits.data() + static_cast<std::size_t>(r) * lane;
        for (int j = 0; j < grid.photonCols; ++j) {
            if ((j & 255) == 0 && j != 0) poll(request.cancel);
            const std::size_t k = static_cast<std::size_t>(j);
            const double x0 = (j - grid.marginCols + 0.5) * grid.dx - A / 2.0;
            const double l = std::sqrt(hx[k] * hx[k] + hy[k] * hy[k] + 1.0);
            double nx = 0.0, ny = 0.0, nz = 1.0;
            if (!(l <= 1e-12)) {
                nx = -hx[k] / l;
                ny = -hy[k] / l;
                nz = 1.0 / l;
            }
            const double cosine = -nz;
            // Vector form of Snell's law for the direction (0, 0, -1). A flat spot gives along =
            // eta - 1, hence tz = -1 and no sideways motion. Both indices exceed 1, so eta is
            // below 1 and the root stays real.
            const double along = -eta * cosine - std::sqrt(1.0 - eta * eta * std::max(1.0 - cosine * cosine, 0.0));
            const double tx = along * nx;
            const double ty = along * ny;
            const double tz = along * nz - eta;
            // Path length from the surface to the floor z = tau * y - depth. On a flat surface
            // with depth 0.8, tau 0.0525 and y0 = 0.5 it is 0.77375.
            const double lambda = (tau * y0 - depth - z[k]) / (tz - tau * ty);
            RayHit& hit = out[j];
            hit.column = static_cast<float>((x0 + lambda * tx + A / 2.0) / grid.dx - 0.5);
            hit.row = static_cast<float>((y0 + lambda * ty + 0.5) / grid.dy - 0.5);
            // A ray without a valid path keeps its slot at weight 0, because its neighbours still
            // read its position for their footprints.
            if (lambda <= 0.0 || std::isnan(lambda)) {
                hit.weight = 0.0f;
            } else {
                const double reflect = lumaveilFresnel(std::fabs(nz), index);
                hit.weight = static_cast<float>((1.0 - reflect) / (1.0 - flatReflect));
            }
        }
    }
    // clear alone would keep the capacity; the tables are not read again once the rays have
    // landed.
    waves.clear();
    waves.shrink_to_fit();

    const std::vector<float> irradiance = splatFootprints(hits, grid.photonRows, grid.photonCols, grid.rows,
                                                          grid.cols, grid.sigmaMin, request.cancel);
    hits.clear();
    hits.shrink_to_fit();

    // Holds only a pointer to irradiance, which must outlive the composeCaustics call. The
    // direction stays at its default (0, 0, 1), matching the vertical rays.
    CausticLight light;
    light.grid = &irradiance;
    light.rows = grid.rows;
    light.cols = grid.cols;
    composeCaustics(request, look, light, result);
    return result;
}

}  // namespace orvanta::optical
