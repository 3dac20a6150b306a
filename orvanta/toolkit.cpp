#include "orvanta/toolkit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace orvanta {

namespace {

// lowbias32 without its final xor-shift; the shared mixing step of every
// draw below.
std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7FEB352Du;
    v ^= v >> 15;
    v *= 0x846CA68Bu;
    return v;
}

// 24 bits of the hash to [0, 1): a 24-bit integer times 2^-24 is exact in
// single precision, so the result can never round up to 1.
float fold(std::uint32_t h) {
    const std::uint32_t bits = (h >> 8) ^ (h >> 24);
    return static_cast<float>(bits) * 0x1p-24f;
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

// The lattice index of a noise coordinate. The fmod keeps it within int32;
// a non-finite coordinate has no lattice cell and is taken as 0.
struct Lattice {
    std::int32_t index;
    double weight;
};

Lattice lattice(double x) {
    if (!std::isfinite(x)) x = 0.0;
    const double f = std::floor(x);
    const std::int32_t i = static_cast<std::int32_t>(std::fmod(f, 2147483000.0));
    return {i, smooth(x - f)};
}

double lattice1(std::int32_t k, std::uint32_t seed) {
    return static_cast<double>(fold(mix(hash32(static_cast<std::uint32_t>(k)) ^ seed ^ 0x7A55948Du)));
}

double corner2(std::int32_t a, std::int32_t b, std::uint32_t seed) {
    const std::uint32_t m =
        mix(static_cast<std::uint32_t>(a)) ^ mix(static_cast<std::uint32_t>(b) + 0x9E3779B9u);
    return static_cast<double>(fold(mix(m ^ (m >> 16) ^ seed ^ 0x7BA971DFu)));
}

// A hand-assembled image may carry a pixel vector of another length; every
// pixel read below relies on this check.
void requireConsistent(const Image& image) {
    const bool ok = image.width >= 0 && image.height >= 0 &&
                    image.pixels.size() == static_cast<std::size_t>(image.width) *
                                               static_cast<std::size_t>(image.height);
    if (!ok) throw std::out_of_range("Image pixel count does not match its size");
}

// Alpha-weighted colour and alpha of the bilinear taps, single precision.
struct Tap {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    void add(const kelvra::Pixel& p, float weight) {
        const float wa = weight * std::clamp(p.a, 0.0f, 1.0f);
        r += wa * p.r;
        g += wa * p.g;
        b += wa * p.b;
        a += wa;
    }
};

// Four channels summed in double so that long running sums do not drift.
struct Sum4 {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    double a = 0.0;
};

// Premultiplied value: the products in single precision, then widened.
Sum4 premultiplied(const kelvra::Pixel& p) {
    return {static_cast<double>(p.r * p.a), static_cast<double>(p.g * p.a),
            static_cast<double>(p.b * p.a), static_cast<double>(p.a)};
}

Sum4 widened(const kelvra::Pixel& p) {
    return {static_cast<double>(p.r), static_cast<double>(p.g), static_cast<double>(p.b),
            static_cast<double>(p.a)};
}

// Cancel polls inside a row fall on every 1024th column, so a wide frame
// still answers within a fraction of a row.
inline void pollAtColumn(int x, const std::function<bool()>& cancel) {
    if ((x & 1023) == 0) poll(cancel);
}

}  // namespace

namespace {

// The part of random01 that depends on the coordinates only.
std::uint32_t pointMix(std::int32_t x, std::int32_t y, std::int32_t z) {
    const std::uint32_t m = mix(static_cast<std::uint32_t>(x)) ^
                            mix(static_cast<std::uint32_t>(y) + 0x9E3779B9u) ^
                            mix(static_cast<std::uint32_t>(z) + 0x6A09E667u);
    return m ^ (m >> 16);
}

}  // namespace

float random01(std::uint32_t seed, std::int32_t x, std::int32_t y, std::int32_t z) {
    return fold(mix(pointMix(x, y, z) ^ seed));
}

void random01Seeds(const std::uint32_t* seeds, int count, std::int32_t x, std::int32_t y, std::int32_t z,
                   float* out) {
    const std::uint32_t point = pointMix(x, y, z);
    for (int k = 0; k < count; ++k) out[k] = fold(mix(point ^ seeds[k]));
}

double noise1(double x, std::uint32_t seed) {
    const Lattice c = lattice(x);
    const double s = c.weight;
    return lattice1(c.index + 1, seed) * s + (1.0 - s) * lattice1(c.index, seed);
}

double noise2(double x, double y, std::uint32_t seed) {
    const Lattice cx = lattice(x);
    const Lattice cy = lattice(y);
    const std::int32_t i = cx.index;
    const std::int32_t j = cy.index;
    const double sx = cx.weight;
    const double sy = cy.weight;
    return (corner2(i + 1, j + 1, seed) * sx + corner2(i, j + 1, seed) * (1.0 - sx)) * sy +
           (1.0 - sy) * (corner2(i + 1, j, seed) * sx + corner2(i, j, seed) * (1.0 - sx));
}

kelvra::Pixel sample(const Image& image, double x, double y, bool clamp) {
    const kelvra::Pixel none{0.0f, 0.0f, 0.0f, 0.0f};
    if (!std::isfinite(x) || !std::isfinite(y) || image.width < 1 || image.height < 1) return none;
    requireConsistent(image);
    const int w = image.width;
    const int h = image.height;
    if (clamp) {
        x = std::clamp(x, 0.0, static_cast<double>(w - 1));
        y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    } else if (x < -1.0 || y < -1.0 || x > static_cast<double>(w) || y > static_cast<double>(h)) {
        return none;
    }

    const int x0 = static_cast<int>(std::floor(x));
    const int y0 = static_cast<int>(std::floor(y));
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);

    // Taps in the order row y0 (left, right) then row y0 + 1; without clamp
    // a tap outside the image adds nothing.
    const float wx0 = 1.0f - tx;
    const float wy0 = 1.0f - ty;
    const std::size_t stride = static_cast<std::size_t>(w);
    Tap sum;
    if (clamp) {
        const std::size_t c0 = static_cast<std::size_t>(std::clamp(x0, 0, w - 1));
        const std::size_t c1 = static_cast<std::size_t>(std::clamp(x0 + 1, 0, w - 1));
        const kelvra::Pixel* r0 =
            image.pixels.data() + static_cast<std::size_t>(std::clamp(y0, 0, h - 1)) * stride;
        const kelvra::Pixel* r1 =
            image.pixels.data() + static_cast<std::size_t>(std::clamp(y0 + 1, 0, h - 1)) * stride;
        sum.add(r0[c0], wy0 * wx0);
        sum.add(r0[c1], wy0 * tx);
        sum.add(r1[c0], ty * wx0);
        sum.add(r1[c1], ty * tx);
    } else {
        // The position lies within [-1, width] x [-1, height] here: x0 + 1
        // and y0 + 1 are never negative, x0 and y0 may equal the size.
        const bool in0 = x0 >= 0 && x0 < w;
        const bool in1 = x0 + 1 < w;
        const kelvra::Pixel* base = image.pixels.data();
        if (y0 >= 0 && y0 < h) {
            const kelvra::Pixel* r0 = base + static_cast<std::size_t>(y0) * stride;
            if (in0) sum.add(r0[x0], wy0 * wx0);
            if (in1) sum.add(r0[x0 + 1], wy0 * tx);
        }
        if (y0 + 1 < h) {
            const kelvra::Pixel* r1 = base + static_cast<std::size_t>(y0 + 1) * stride;
            if (in0) sum.add(r1[x0], ty * wx0);
            if (in1) sum.add(r1[x0 + 1], ty * tx);
        }
    }
    if (sum.a > 1e-8f) return {sum.r / sum.a, sum.g / sum.a, sum.b / sum.a, sum.a};
    return {sum.r, sum.g, sum.b, sum.a};
}

Image boxBlur(const Image& image, int radius, const std::function<bool()>& cancel) {
    if (radius < 1) return image;
    requireConsistent(image);

    const int r = std::min(radius, 256);
    const double n = static_cast<double>(2 * r + 1);
    const int w = image.width;
    const int h = image.height;
    const std::size_t stride = static_cast<std::size_t>(w);
    Image temp(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    Image result(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});

    // Horizontal pass: a running window sum per row, still premultiplied.
    for (int row = 0; row < h; ++row) {
        poll(cancel);
        const kelvra::Pixel* in = image.pixels.data() + static_cast<std::size_t>(row) * stride;
        kelvra::Pixel* out = temp.pixels.data() + static_cast<std::size_t>(row) * stride;
        Sum4 s;
        for (int k = -r; k <= r; ++k) {
            const Sum4 p = premultiplied(in[std::clamp(k, 0, w - 1)]);
            s.r += p.r;
            s.g += p.g;
            s.b += p.b;
            s.a += p.a;
        }
        for (int x = 0; x < w; ++x) {
            pollAtColumn(x, cancel);
            out[x] = {static_cast<float>(s.r / n), static_cast<float>(s.g / n),
                      static_cast<float>(s.b / n), static_cast<float>(s.a / n)};
            const Sum4 enter = premultiplied(in[std::min(x + r + 1, w - 1)]);
            const Sum4 leave = premultiplied(in[std::max(x - r, 0)]);
            s.r += enter.r - leave.r;
            s.g += enter.g - leave.g;
            s.b += enter.b - leave.b;
            s.a += enter.a - leave.a;
        }
    }

    // Vertical pass: one running sum per column, walking the rows in order
    // so every read and write stays row-contiguous.
    std::vector<Sum4> acc(stride);
    const auto tempRow = [&](int row) {
        return temp.pixels.data() + static_cast<std::size_t>(row) * stride;
    };
    for (int k = -r; k <= r; ++k) {
        const kelvra::Pixel* t = tempRow(std::clamp(k, 0, h - 1));
        for (int x = 0; x < w; ++x) {
            pollAtColumn(x, cancel);
            const Sum4 p = widened(t[x]);
            acc[x].r += p.r;
            acc[x].g += p.g;
            acc[x].b += p.b;
            acc[x].a += p.a;
        }
    }
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        kelvra::Pixel* out = result.pixels.data() + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            pollAtColumn(x, cancel);
            const Sum4& s = acc[x];
            // All four quotients first, so the divisions can pair up.
            const double mean[4] = {s.r / n, s.g / n, s.b / n, s.a / n};
            const float a = static_cast<float>(mean[3]);
            if (a > 1e-8f) {
                const double da = static_cast<double>(a);
                out[x] = {static_cast<float>(mean[0] / da), static_cast<float>(mean[1] / da),
                          static_cast<float>(mean[2] / da), a};
            } else {
                out[x] = {0.0f, 0.0f, 0.0f, a};
            }
        }
        const kelvra::Pixel* leave = tempRow(std::clamp(y - r, 0, h - 1));
        for (int x = 0; x < w; ++x) {
            pollAtColumn(x, cancel);
            const Sum4 p = widened(leave[x]);
            acc[x].r -= p.r;
            acc[x].g -= p.g;
            acc[x].b -= p.b;
            acc[x].a -= p.a;
        }
        const kelvra::Pixel* enter = tempRow(std::min(y + r + 1, h - 1));
        for (int x = 0; x < w; ++x) {
            pollAtColumn(x, cancel);
            const Sum4 p = widened(enter[x]);
            acc[x].r += p.r;
            acc[x].g += p.g;
            acc[x].b += p.b;
            acc[x].a += p.a;
        }
    }
    return result;
}

}  // namespace orvanta
