/*
 * Builds the chain of ever smaller images that blurred lookups read, predicts its size, and turns
 * a level of detail into the two levels to mix. buildGlassPyramid copies the source, multiplies
 * colour by alpha, then halves the newest level until the stop rule or the level cap ends it.
 * glassPyramidPixels repeats that walk on sizes alone, so both must keep the same rounding and
 * stop test. glassFilter needs the level count of the finished pyramid.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "products/optical/glass.hpp"
#include "products/optical/optical.hpp"

// The filtered source of the glass solid: premultiplied level 0 and its 2 x 2
// reductions, so a transparent pixel never darkens its neighbours.

namespace orvanta::optical {
namespace {

using kelvra::Pixel;

// Averages 2 x 2 blocks of `from` into a level of half its size, rounding up;
// an odd last column or row is averaged with itself.
Image reduced(const Image& from, const std::function<bool()>& cancel) {
    const int w = from.width;
    const int h = from.height;
    Image to((w + 1) / 2, (h + 1) / 2, Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    const auto at = [&from, w](int x, int y) -> const Pixel& {
        return from.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
    };
    for (int y = 0; y < to.height; ++y) {
        poll(cancel);
        const int y0 = std::min(2 * y, h - 1);
        const int y1 = std::min(2 * y + 1, h - 1);
        Pixel* row = to.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(to.width);
        for (int x = 0; x < to.width; ++x) {
            // Polls every 256 pixels inside a long row; x = 0 is skipped because the row has just
            // polled.
            if ((x & 255) == 0 && x != 0) poll(cancel);
            const int x0 = std::min(2 * x, w - 1);
            const int x1 = std::min(2 * x + 1, w - 1);
            const Pixel& a = at(x0, y0);
            const Pixel& b = at(x1, y0);
            const Pixel& c = at(x0, y1);
            const Pixel& d = at(x1, y1);
            // Added to 0 in this order, so a -0 average comes out +0.
            const auto mean = [](float pa, float pb, float pc, float pd) {
                float s = 0.0f;
                s += 0.25f * pa;
                s += 0.25f * pb;
                s += 0.25f * pc;
                s += 0.25f * pd;
                return s;
            };
            row[x] = Pixel{mean(a.r, b.r, c.r, d.r), mean(a.g, b.g, c.g, d.g), mean(a.b, b.b, c.b, d.b),
                           mean(a.a, b.a, c.a, d.a)};
        }
    }
    return to;
}

}  // namespace

std::int64_t glassPyramidPixels(std::int64_t width, std::int64_t height, bool production) {
    std::int64_t px = width * height;
    std::int64_t w = width;
    std::int64_t h = height;
    // Starts at 1 because level 0 is already counted. A 5 x 3 source adds a 3 x 2 level if halving
    // goes on, giving 15 + 6 = 21 pixels.
    for (int i = 1; i < kGlassMaxLevels && !glassHalvingStops(w, h, production); ++i) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        px += w * h;
    }
    return px;
}

GlassPyramid buildGlassPyramid(const Image& source, bool production, const std::function<bool()>& cancel) {
    checkPixels(source);
    GlassPyramid pyramid;
    // The loop below stops at this count, so the vector does not reallocate and move its levels.
    pyramid.levels.reserve(kGlassMaxLevels);
    poll(cancel);
    pyramid.levels.push_back(copyOf(source));
    // This reference is used only before further levels are added.
    PixelStorage& base = pyramid.levels.front().pixels;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if ((i & 65535u) == 0) poll(cancel);
        Pixel& p = base[i];
        // Alpha itself stays as it is. This must come before the first reduction, since averages
        // of unmultiplied colour would let hidden colour bleed in.
        p.r *= p.a;
        p.g *= p.a;
        p.b *= p.a;
    }
    while (pyramid.levels.size() < static_cast<std::size_t>(kGlassMaxLevels) &&
           !glassHalvingStops(pyramid.levels.back().width, pyramid.levels.back().height, production)) {
        // The new level is finished before it is appended, so the source reference stays valid
        // while it is read.
        Image next = reduced(pyramid.levels.back(), cancel);
        pyramid.levels.push_back(std::move(next));
    }
    return pyramid;
}

GlassPyramid::Filter glassFilter(double v, std::size_t levelCount) {
    // The zero case avoids wrapping the unsigned subtraction into a huge last level.
    const double last = static_cast<double>(levelCount == 0 ? 0 : levelCount - 1);
    const double l = std::max(std::min(v, last), 0.0);
    GlassPyramid::Filter f;
    // For v = 2.3 and five levels this gives levels 2 and 3, scales 0.25 and 0.125, and a blend of
    // 0.3. At or past the last level both levels are equal and the blend is 0.
    f.level0 = toInteger<std::uint8_t>(std::trunc(l));
    f.level1 = static_cast<std::uint8_t>(std::min(static_cast<double>(f.level0) + 1.0, last));
    f.scale0 = std::ldexp(1.0, -static_cast<int>(f.level0));
    f.scale1 = std::ldexp(1.0, -static_cast<int>(f.level1));
    f.blend = static_cast<float>(l - static_cast<double>(f.level0));
    // Tells the reader whether the second level matters; a fraction up to 1e-6 counts as exactly
    // on level0.
    f.two = (l - static_cast<double>(f.level0)) > 1e-6;
    return f;
}

}  // namespace orvanta::optical
