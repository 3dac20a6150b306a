/*
 * Simulates light focused by a moving water or glass surface and relights a picture with it.
 * lumaveilReference reads the settings, sizes the grids with causticGrid, checks the budget and
 * tabulates the waves; surfaceRow then rebuilds the surface for one photon row at a time while the
 * photons are refracted and their weights added to the irradiance grid. soften blurs that grid,
 * resample shrinks it for production, and causticCompose's input, a CausticLight, points at the
 * finished grid. Grid sizes must be settled before the wave tables, because the tables are indexed
 * by photon column and row.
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

// "Reference 0.3" and "Production preview 0.5": photons traced through an
// animated wave surface to a receiving plane, accumulated into an
// irradiance grid, softened, and used to relight the source.

namespace orvanta::optical {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

[[noreturn]] void refuseGrid() { throw std::invalid_argument("Caustic photon grid exceeds supported geometry"); }

// span is the ratio between the highest and lowest wave number, amplitude scales the wave height,
// and rate scales the angular frequency and so the speed of the motion.
struct Material {
    double index;
    int waves;
    double span;
    double amplitude;
    double rate;
};

Material material(bool glass) {
    return glass ? Material{1.52, 12, 5.0, 0.75, 0.012} : Material{1.333, 20, 7.0, 1.0, 0.065};
}

// One travelling wave with its phase tabulated per photon column, per
// photon row and per photon time, so tracing needs no trigonometric call.
struct Wave {
    // The phase is a sum of a column part, a row part and a time part. Keeping sine and cosine of
    // each lets surfaceRow combine them with the angle-sum formulas.
    double kx = 0.0;
    double ky = 0.0;
    double amplitude = 0.0;
    std::vector<double> columnSin;
    std::vector<double> columnCos;
    std::vector<double> rowSin;
    std::vector<double> rowCos;
    // Four moments within the exposure: two for even photon rows, two for odd.
    double timeSin[4] = {};
    double timeCos[4] = {};
};

// The surface of one photon row: height and slopes per photon column,
// summed wave by wave in wave order. Columns come in (even, odd) pairs that
// carry two photon times, so each pair runs as one two-lane vector.
typedef double Lanes __attribute__((vector_size(16)));

// Copied with memcpy because the pointer need not have the 16-byte alignment that a direct vector
// access assumes.
Lanes load(const double* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

void store(double* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// z, hx and hy must hold photonCols values, and photonCols must be even, since the loop loads and
// stores two at a time. causticGrid makes it a multiple of 2.
void surfaceRow(const std::vector<Wave>& waves, int r, int photonCols, std::vector<double>& z,
                std::vector<double>& hx, std::vector<double>& hy) {
    std::fill(z.begin(), z.end(), 0.0);
    std::fill(hx.begin(), hx.end(), 0.0);
    std::fill(hy.begin(), hy.end(), 0.0);
    // Even rows use times 0 and 1, odd rows 2 and 3, so each 2 by 2 block of photons covers all
    // four moments and motion blur costs no extra photons.
    const int q = 2 * (r % 2);
    const std::size_t row = static_cast<std::size_t>(r);
    for (const Wave& wave : waves) {
        const Lanes sinQ = {wave.rowSin[row], wave.rowSin[row]};
        const Lanes cosQ = {wave.rowCos[row], wave.rowCos[row]};
        const Lanes sinT = {wave.timeSin[q], wave.timeSin[q + 1]};
        const Lanes cosT = {wave.timeCos[q], wave.timeCos[q + 1]};
        // The slope of a wave is its derivative, amplitude * k * cos(phase), hence the cosine sums
        // for hx and hy below.
        const double ax = wave.amplitude * wave.kx;
        const double ay = wave.amplitude * wave.ky;
        const Lanes amp = {wave.amplitude, wave.amplitude};
        const Lanes ampX = {ax, ax};
        const Lanes ampY = {ay, ay};
        const double* cs = wave.columnSin.data();
        const double* cc = wave.columnCos.data();
        for (int j = 0; j < photonCols; j += 2) {
            const Lanes sinP = load(cs + j);
            const Lanes cosP = load(cc + j);
            // sin and cos of column plus row phase; the next two lines add the time phase in the
            // same way.
            const Lanes sinPQ = sinP * cosQ + cosP * sinQ;
            const Lanes cosPQ = cosP * cosQ - sinP * sinQ;
            const Lanes sinPhi = sinPQ * cosT + cosPQ * sinT;
            const Lanes cosPhi = cosPQ * cosT - sinPQ * sinT;
            store(&z[static_cast<std::size_t>(j)], load(&z[static_cast<std::size_t>(j)]) + amp * sinPhi);
            store(&hx[static_cast<std::size_t>(j)], load(&hx[static_cast<std::size_t>(j)]) + ampX * cosPhi);
            store(&hy[static_cast<std::size_t>(j)], load(&hy[static_cast<std::size_t>(j)]) + ampY * cosPhi);
        }
    }
}

// Separable Gaussian softening of the irradiance grid, edges clamped.
void soften(std::vector<float>& grid, int rows, int cols, double sigma, const std::function<bool()>& cancel) {
    // Three sigmas on each side, at most 32 cells: sigma 0.55 gives ceil(1.65) = 2 and a kernel of
    // five weights.
    const int radius = toInteger<int>(std::min(std::ceil(3.0 * sigma), 32.0));
    std::vector<double> kernel(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0.0;
    for (int d = -radius; d <= radius; ++d) {
        const double w = std::exp(-0.5 * (static_cast<double>(d) * d) / (sigma * sigma));
        kernel[static_cast<std::size_t>(d + radius)] = w;
        sum += w;
    }
    // Weights that add up to 1 keep the mean brightness, also when the radius limit has cut off
    // the tails.
    for (double& w : kernel) w /= sum;

    // The passes go from grid to scratch and back again. Working in place would let a cell read
    // neighbours that are already blurred.
    std::vector<float> scratch(grid.size());
    const std::size_t stride = static_cast<std::size_t>(cols);
    for (int r = 0; r < rows; ++r) {
        poll(cancel);
        const float* in = grid.data() + static_cast<std::size_t>(r) * stride;
        float* out = scratch.data() + static_cast<std::size_t>(r) * stride;
        for (int c = 0; c < cols; ++c) {
            if ((c & 255) == 0 && c != 0) poll(cancel);
            double acc = 0.0;
            for (int d = -radius; d <= radius; ++d) {
                // Beyond the border the edge cell is repeated, so an even grid stays even up to
                // its edges.
                const int k = std::min(std::max(c + d, 0), cols - 1);
                acc += kernel[static_cast<std::size_t>(d + radius)] * in[k];
            }
            out[c] = static_cast<float>(acc);
        }
    }
    for (int r = 0; r < rows; ++r) {
        poll(cancel);
        float* out = grid.data() + static_cast<std::size_t>(r) * stride;
        for (int c = 0; c < cols; ++c) {
            if ((c & 255) == 0 && c != 0) poll(cancel);
            double acc = 0.0;
            for (int d = -radius; d <= radius; ++d) {
                const int k = std::min(std::max(r + d, 0), rows - 1);
                acc += kernel[static_cast<std::size_t>(d + radius)] *
                       scratch[static_cast<std::size_t>(k) * stride + static_cast<std::size_t>(c)];
            }
            out[c] = static_cast<float>(acc);
        }
    }
}

// Integral from 0 to u of the piecewise-linear function through g[0..n-1]
// (sample i at position i), with the end values held beyond the ends.
double integral(const std::vector<double>& g, const std::vector<double>& prefix, double u) {
    const std::size_t n = g.size();
    // Negative u gives a negative area, which the caller needs since the first output cell starts
    // at -0.5.
    if (u <= 0.0) return u * g[0];
    // Holds the last value beyond the end, and also keeps g[i + 1] below within the array.
    if (u >= static_cast<double>(n - 1)) return (u - static_cast<double>(n - 1)) * g[n - 1] + prefix[n - 1];
    const std::size_t i = static_cast<std::size_t>(toInteger<std::int64_t>(u));
    const double f = u - static_cast<double>(i);
    // For g = {1, 3} and u = 0.5 this is 0.5 * 1 + 0.5 * 2 * 0.25 = 0.75, the area under the line
    // from 1 to 2.
    return prefix[i] + f * g[i] + 0.5 * (g[i + 1] - g[i]) * (f * f);
}

// Exact area average of a line of `n` values down to `outputs` values.
void reduceLine(std::vector<double>& g, std::vector<double>& prefix, int outputs, float* out, std::size_t step,
                const std::function<bool()>& cancel, bool pollOutputs) {
    const std::size_t n = g.size();
    prefix[0] = 0.0;
    // prefix[i] is the trapezoid area from sample 0 to sample i, so any interval costs two lookups
    // instead of a loop.
    for (std::size_t i = 1; i < n; ++i) prefix[i] = prefix[i - 1] + (g[i - 1] + g[i]) / 2.0;
    const double s = static_cast<double>(n) / outputs;
    for (int x = 0; x < outputs; ++x) {
        if (pollOutputs && (x & 255) == 0 && x != 0) poll(cancel);
        // Samples sit at cell centres, so output x covers x * s - 0.5 to (x + 1) * s - 0.5. Four
        // values {1, 1, 3, 3} reduced to two have s = 2 and give 1.125 and 2.875, which keeps the
        // mean of 2.
        const double v = (integral(g, prefix, (x + 1) * s - 0.5) - integral(g, prefix, x * s - 0.5)) / s;
        out[static_cast<std::size_t>(x) * step] = static_cast<float>(v);
    }
}

// Production preview: a grid larger than the picture is averaged down to
// it, rows first, then columns.
void resample(std::vector<float>& grid, int& rows, int& cols, int width, int height,
              const std::function<bool()>& cancel) {
    // Each axis is reduced on its own; an axis where the grid is no larger than the picture keeps
    // its size.
    if (width < cols) {
        std::vector<float> out(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
        std::vector<double> g(static_cast<std::size_t>(cols)), prefix(static_cast<std::size_t>(cols));
        for (int r = 0; r < rows; ++r) {
            poll(cancel);
            const float* in = grid.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
            for (int c = 0; c < cols; ++c) g[static_cast<std::size_t>(c)] = in[c];
            reduceLine(g, prefix, width, out.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(width),
                       1, cancel, true);
        }
        grid.swap(out);
        // cols must change together with the swap, because the column pass below uses it as the
        // row stride of the new grid.
        cols = width;
    }
    if (height < rows) {
        std::vector<float> out(static_cast<std::size_t>(height) * static_cast<std::size_t>(cols));
        std::vector<double> g(static_cast<std::size_t>(rows)), prefix(static_cast<std::size_t>(rows));
        for (int c = 0; c < cols; ++c) {
            if ((c & 255) == 0) poll(cancel);
            for (int r = 0; r < rows; ++r)
                g[static_cast<std::size_t>(r)] = grid[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                                                      static_cast<std::size_t>(c)];
            // Writes down one column by stepping a full row per output. Polling is left to the
            // outer loop here.
            reduceLine(g, prefix, height, out.data() + c, static_cast<std::size_t>(cols), cancel, false);
        }
        grid.swap(out);
        rows = height;
    }
}

}  // namespace

CausticGrid causticGrid(double rowsAvailable, double aspect, double scale, double depth, double lightAngle) {
    CausticGrid g;
    // Finer patterns get more rows: scale 9 gives 216. The range of 180 to 480 yields to a smaller
    // picture, and at least one row remains.
    double rows = std::min(std::max(std::ceil(24.0 * scale), 180.0), 480.0);
    rows = std::min(rows, rowsAvailable);
    rows = std::max(rows, 1.0);
    g.rows = toInteger<int>(rows);
    g.cols = toInteger<int>(std::min(std::ceil(g.rows * aspect), 1440.0));
    // When the width limit applies, rows shrink to keep the cells about square: aspect 10 with 216
    // rows would need 2160 columns, so it becomes 144 by 1440.
    if (g.rows * aspect > 1440.0) g.rows = std::max(rounded<int>(1440.0 / aspect), 1);
    g.cols = std::max(g.cols, 1);

    const double theta = lightAngle * kPi / 180.0;
    // Photons must also start outside the picture, because refraction can carry them in. The
    // margin grows with depth and light angle: depth 0.8 with the light overhead gives 2 * (0.42 *
    // 0.8 + 0.06) = 0.792.
    const double factor = 2.0 * ((std::fabs(std::sin(theta)) * 0.18 + 0.42) * depth + 0.06);
    for (;;) {
        // A depth below the range would make the margins negative: none then.
        g.marginRows = std::max(toInteger<int>(std::min(std::ceil(factor * g.rows), 4096.0)), 0);
        g.marginCols = std::max(toInteger<int>(std::min(std::ceil(factor * g.cols / aspect), 4096.0)), 0);
        // Two photons per cell along each axis plus the margin on both sides; margins count
        // photons. For 216 rows and factor 0.792 the margin is 172, so there are 2 * (216 + 172) =
        // 776 photon rows.
        g.photonRows = 2 * (g.rows + g.marginRows);
        g.photonCols = 2 * (g.cols + g.marginCols);
        const std::int64_t photons = static_cast<std::int64_t>(g.photonRows) * g.photonCols;
        if (g.rows == 1 || photons <= 2600000) break;
        // Shrinks by a fifth until the photon count fits. Integer division makes rows fall on
        // every turn, so the loop ends at one row at the latest.
        g.rows = std::max((g.rows * 4) / 5, 1);
        g.cols = std::max(toInteger<int>(std::min(std::ceil(g.rows * aspect), 1440.0)), 1);
    }
    g.dy = 1.0 / (2.0 * g.rows);
    g.dx = aspect / (2.0 * g.cols);
    if (!std::isfinite(g.dx) || !std::isfinite(g.dy) || !(g.dx > 0.0) || !(g.dy > 0.0)) refuseGrid();
    // A grid that stopped at one row can still have wide margins and exceed the target, so the
    // count is checked once more.
    if (static_cast<std::int64_t>(g.photonRows) * g.photonCols > 4000000) refuseGrid();
    return g;
}

// Counted in 64 bits before anything is allocated: 16 bytes hold a sine and cosine pair for one
// wave at one photon column or row, and further shares cover the picture and the grid cells.
std::int64_t causticScratch(const CausticGrid& grid, int waves, int width, int height) {
    using I = std::int64_t;
    return I{16} * waves * (I{grid.photonCols} + grid.photonRows) + I{16} * width * height +
           I{12} * grid.rows * grid.cols;
}

Image lumaveilReference(const Request& request, const Settings& settings) {
    const bool production = rounded<int>(setting(settings, "algorithm", 2.0)) >= 3;
    const Image& source = sourceOf(request);
    Image result = copyOf(source);
    const std::optional<double> strengthSet = lumaveilStrength(settings);
    // Without a strength the picture is returned as an unchanged copy.
    if (!strengthSet) return result;
    const double strength = *strengthSet;
    const double A = aspect(request);
    const double clock = seconds(request, production);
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
    const double softness = 0.0013 + 0.0048 * setting(settings, "lumaveil_softness", 0.35);
    const double px = setting(settings, "lumaveil_position_x", 0.0);
    const double py = setting(settings, "lumaveil_position_y", 0.0);
    const int pattern = rounded<int>(setting(settings, "lumaveil_pattern", 0.0));
    // A negative seed wraps to a large unsigned value, which the hash arithmetic accepts.
    const std::uint32_t seed = static_cast<std::uint32_t>(rounded<int>(setting(settings, "lumaveil_seed", 23.0)));
    const double lightAngle = setting(settings, "lumaveil_light_angle", 0.0);
    const double lightAzimuth = setting(settings, "lumaveil_light_azimuth", -35.0);
    const double shutter = setting(settings, "lumaveil_shutter", 0.5);
    const CausticLook look = causticLook(settings, strength);
    const double t = (clock + offset) * speed;

    // Light and the flat surface.
    const Material mat = material(pattern == 2);
    const double theta = lightAngle * kPi / 180.0;
    const double phi = lightAzimuth * kPi / 180.0;
    const double lx = std::cos(phi) * std::sin(theta);
    const double ly = std::sin(phi) * std::sin(theta);
    const double lz = std::cos(theta);
    // The light travels down along i; at angle 0 it is (0, 0, -1).
    const double ix = lx, iy = ly, iz = -lz;
    const double eta = 1.0 / mat.index;
    // Snell's law at the undisturbed surface: the sideways part shrinks by eta and the vertical
    // part completes a unit vector.
    const double t0x = eta * lx;
    const double t0y = eta * ly;
    const double t0z = -std::sqrt(1.0 - eta * eta * (1.0 - lz * lz));
    const double flatReflect = lumaveilFresnel(std::fabs(lz), mat.index);
    // Photon weights are divided by this, so a flat surface counts as brightness 1. The floor
    // keeps grazing light from dividing by almost zero.
    const double flatTransmit = std::max(1.0 - flatReflect, 0.001);
    // Launch points are moved against the slant so that light through a flat surface still lands
    // on the picture. In water at 45 degrees, azimuth 0 and depth 0.8, the shift is about -0.53 *
    // 0.8 / 0.85 = -0.5.
    const double sx = -t0x * depth / std::max(-t0z, 0.1);
    const double sy = -t0y * depth / std::max(-t0z, 0.1);

    // Grids and their budget, before any wave or photon storage.
    const double rowsAvailable = production ? height / request.renderScaleY : static_cast<double>(height);
    const CausticGrid grid = causticGrid(rowsAvailable, A, scale, depth, lightAngle);
    checkScratch(causticScratch(grid, mat.waves, width, height));

    const double exposure = checkedSpan(shutter * speed / request.frameRate);
    checkPixels(source);
    // The midpoints of four equal parts of the exposure, centred on the frame time.
    const double times[4] = {-0.375 * exposure, -0.125 * exposure, 0.125 * exposure, 0.375 * exposure};

    // Waves.
    const double k0 = kTwoPi * 0.18 * scale;
    const double h = std::max(depth, 0.04);
    // Dividing by the root of the wave count keeps the combined roughness similar for 12 and 20
    // waves; focus is relative to its default of 0.65.
    const double a0 = (0.17 + 0.22 * turbulence) * (focus / 0.65) / std::sqrt(static_cast<double>(mat.waves));
    const double turn = rotation * kPi / 180.0;
    const auto noise = production ? productionNoise : smoothNoise;
    std::vector<Wave> waves;
    waves.reserve(static_cast<std::size_t>(mat.waves));
    for (int i = 0; i < mat.waves; ++i) {
        poll(request.cancel);
        const std::uint32_t ui = static_cast<std::uint32_t>(i);
        // One slot per wave: a draw from 0 to 1 moves f within the middle 60 percent of slot i, so
        // waves vary with the seed without bunching up. The power below spaces wave numbers evenly
        // in ratio from k0 up to span times k0.
        const double f = (i + 0.2 + 0.6 * lumaveilDraw(1301u * ui + seed)) / mat.waves;
        const double k = k0 * std::pow(mat.span, f);
        double a;
        if (pattern == 1)
            a = 0.4 * (lumaveilDraw(37u * ui + seed) - 0.5) + (i % 2 == 0 ? -0.55 : 1.0);
        else
            a = kTwoPi * lumaveilDraw(317u * ui + seed);
        const double direction = a + turn;
        Wave wave;
        wave.kx = k * std::cos(direction);
        wave.ky = k * std::sin(direction);
        const double nu = noise(20.0 * lumaveilDraw(653u * ui + seed) + 0.13 * t, 11u * ui + seed);
        // Dispersion relation for gravity and capillary waves in water of depth h: short waves
        // oscillate faster than long ones, so the pattern keeps changing shape instead of sliding
        // along as a whole.
        const double omega = std::sqrt(std::tanh(h * k) * (9.81 * k + 7.4e-5 * (k * k * k))) * mat.rate;
        // Division by k gives long and short waves comparable slopes, and slopes are what bend the
        // light. The sine favours the middle of the spectrum, 1.2 against 0.8 at its ends.
        wave.amplitude = (0.88 + 0.12 * nu) * (0.8 + 0.4 * std::sin(kPi * f)) * a0 / k * mat.amplitude;
        const double phase = kTwoPi * lumaveilDraw(911u * ui + seed);

        wave.columnSin.resize(static_cast<std::size_t>(grid.photonCols));
        wave.columnCos.resize(static_cast<std::size_t>(grid.photonCols));
        for (int j = 0; j < grid.photonCols; ++j) {
            if ((j & 255) == 0 && j != 0) poll(request.cancel);
            // px moves the waves but is left out of the photon position x0 further down, so the
            // pattern shifts while the photons still cover the same area.
            const double xj = (j - grid.marginCols + 0.5) * grid.dx - A / 2.0 + px + sx;
            // The random phase and the frame time belong in the column part alone; adding them to
            // the row part as well would count them twice.
            const double p = xj * wave.kx + phase - omega * t;
            wave.columnSin[static_cast<std::size_t>(j)] = std::sin(p);
            wave.columnCos[static_cast<std::size_t>(j)] = std::cos(p);
        }
        wave.rowSin.resize(static_cast<std::size_t>(grid.photonRows));
        wave.rowCos.resize(static_cast<std::size_t>(grid.photonRows));
        for (int r = 0; r < grid.photonRows; ++r) {
            const double yr = (r - grid.marginRows + 0.5) * grid.dy - 0.5 + py + sy;
            const double q = yr * wave.ky;
            wave.rowSin[static_cast<std::size_t>(r)] = std::sin(q);
            wave.rowCos[static_cast<std::size_t>(r)] = std::cos(q);
        }
        for (int q = 0; q < 4; ++q) {
            wave.timeSin[q] = std::sin(omega * times[q]);
            wave.timeCos[q] = std::cos(omega * times[q]);
        }
        waves.push_back(std::move(wave));
    }

    // Photon tracing.
    const int rows = grid.rows;
    const int cols = grid.cols;
    std::vector<float> irradiance(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0.0f);
    const std::size_t lane = static_cast<std::size_t>(grid.photonCols);
    std::vector<double> z(lane), hx(lane), hy(lane);
    // Shares that fall outside the grid are dropped, so a photon landing on the border contributes
    // just the part inside.
    auto splat = [&](int cx, int cy, double w) {
        if (cx < 0 || cx >= cols || cy < 0 || cy >= rows) return;
        irradiance[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(cx)] +=
            static_cast<float>(w);
    };
    for (int r = 0; r < grid.photonRows; ++r) {
        poll(request.cancel);
        surfaceRow(waves, r, grid.photonCols, z, hx, hy);
        const double y0 = (r - grid.marginRows + 0.5) * grid.dy - 0.5 + sy;
        for (int j = 0; j < grid.photonCols; ++j) {
            if ((j & 255) == 0 && j != 0) poll(request.cancel);
            const double sx0 = hx[static_cast<std::size_t>(j)];
            const double sy0 = hy[static_cast<std::size_t>(j)];
            const double l = std::sqrt(sx0 * sx0 + sy0 * sy0 + 1.0);
            double nx = 0.0, ny = 0.0, nz = 1.0;
            if (!(l <= 1e-12)) {
                // The normal of a height field is (-slope x, -slope y, 1), brought to unit length
                // by l.
                nx = -sx0 / l;
                ny = -sy0 / l;
                nz = 1.0 / l;
            }
            const double cosine = nx * ix + ny * iy + nz * iz;
            // The light would reach this facet from below, so it carries no photon.
            if (cosine >= 0.0) continue;
            const double k2 = std::max(1.0 - cosine * cosine, 0.0) * (eta * eta);
            if (k2 >= 1.0) continue;
            // Vector form of Snell's law. For vertical light on flat water, cosine = -1 gives
            // along = 0.75 - 1 = -0.25, and tz = -0.75 - 0.25 = -1, straight on.
            const double along = -eta * cosine - std::sqrt(1.0 - k2);
            const double tx = eta * ix + along * nx;
            const double ty = eta * iy + along * ny;
            const double tz = eta * iz + along * nz;
            const double x0 = (j - grid.marginCols + 0.5) * grid.dx - A / 2.0 + sx;
            // The receiver is the tilted plane z = tau * y - depth. Putting the ray into it and
            // solving for the length gives this denominator; near zero or positive means that the
            // ray never comes down to the plane.
            const double den = tz - tau * ty;
            if (den >= -1e-5) continue;
            const double lambda = (tau * y0 - depth - z[static_cast<std::size_t>(j)]) / den;
            if (lambda <= 0.0) continue;
            // To grid units with cell centres on whole numbers. Positions up to one cell outside
            // are kept, since part of their weight still falls on a border cell.
            const double gx = (tx * lambda + x0 + A / 2.0) * cols / A - 0.5;
            const double gy = (ty * lambda + y0 + 0.5) * rows - 0.5;
            if (!std::isfinite(gx) || !std::isfinite(gy)) continue;
            if (!(gx > -1.0 && gx < cols && gy > -1.0 && gy < rows)) continue;
            const double reflect = lumaveilFresnel(std::fabs(cosine), mat.index);
            // Four photons start per cell, hence 0.25. l turns the flat footprint into the area of
            // the tilted facet. Flat water has l = 1 and cosine = -lz, so each photon weighs 0.25
            // and a cell adds up to 1.
            const double w = static_cast<float>((1.0 - reflect) * (-0.25 * cosine * l / lz) / flatTransmit);
            const double fx0 = std::floor(gx), fy0 = std::floor(gy);
            const int cx = toInteger<int>(fx0);
            const int cy = toInteger<int>(fy0);
            const double fx = gx - fx0;
            const double fy = gy - fy0;
            // Shared between the four nearest cells in proportion to closeness, with the total
            // kept: gx = 2.25 gives column 2 three quarters and column 3 one quarter.
            splat(cx, cy, w * (1.0 - fx) * (1.0 - fy));
            splat(cx + 1, cy, w * fx * (1.0 - fy));
            splat(cx, cy + 1, w * (1.0 - fx) * fy);
            splat(cx + 1, cy + 1, w * fx * fy);
        }
    }
    // The wave tables are finished with here; dropping them makes room before soften and resample
    // allocate their buffers.
    waves.clear();
    waves.shrink_to_fit();

    // The blur is in cells and grows with depth and grid size. The 0.55 keeps sigma above zero,
    // which the division in soften needs, and evens out photon noise even at softness 0.
    soften(irradiance, rows, cols, std::hypot(0.55, softness * depth * rows), request.cancel);
    // Copies, because resample changes them to the reduced size and the light below must describe
    // the grid as it is then.
    int gridRows = rows, gridCols = cols;
    if (production) resample(irradiance, gridRows, gridCols, width, height, request.cancel);

    CausticLight light;
    // A pointer to a local vector, so light must not outlive this call.
    light.grid = &irradiance;
    light.rows = gridRows;
    light.cols = gridCols;
    // The refracted direction reversed, pointing from the receiver back up towards the light.
    light.lightX = -t0x;
    light.lightY = -t0y;
    light.lightZ = -t0z;
    composeCaustics(request, look, light, result);
    return result;
}

}  // namespace orvanta::optical
