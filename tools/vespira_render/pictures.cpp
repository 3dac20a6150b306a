/*
 * Creates, converts and resizes float pictures in memory. Each operation returns a new Picture and
 * leaves its input alone, apart from zeroedFloats, which refills the caller's vector. withAlpha is
 * the hub: colour conversion goes through it to get straight colour, and scaling goes through it
 * to average premultiplied colour and back again. Per-pixel work is spread over threads by rows,
 * while scaling runs as two plain passes, first across and then down.
 */
#include "tools/vespira_render/pictures.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

#include "tools/vespira_render/row_bands.hpp"

namespace vespira_render {

namespace {

// The sRGB curve, odd-symmetric so that negative linear values survive a
// round trip instead of being clipped.
float encodeSrgb(float v) {
    // pow of a negative base with a fractional exponent is NaN, so the curve works on the
    // magnitude and copysign puts the sign back.
    const float a = std::fabs(v);
    // The straight segment ends at 0.0031308 x 12.92, about 0.04045, which is where decodeSrgb
    // changes branch, so a value takes matching branches both ways.
    const float e = a <= 0.0031308f ? a * 12.92f : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f;
    return std::copysign(e, v);
}

float decodeSrgb(float v) {
    const float a = std::fabs(v);
    const float d = a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f);
    return std::copysign(d, v);
}

// Every pixel through `pixel`, the rows shared out
// between the machine's threads: whole frames pass through here on their
// way to a file.
template <typename PixelFn>
void eachPixel(Picture& picture, PixelFn pixel) {
    const std::size_t width = static_cast<std::size_t>(picture.width);
    const std::size_t step = static_cast<std::size_t>(picture.channels);
    // hardware_concurrency may return 0 when the count is unknown, hence at least one thread.
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // `pixel` is called from several threads at once, so it must touch only the floats it is
    // handed. Rows run from first up to, but not including, end.
    forRowBands(picture.height, threads, [&](int, int first, int end) {
        float* p = picture.pixels.data() + static_cast<std::size_t>(first) * width * step;
        for (std::size_t i = 0, n = static_cast<std::size_t>(end - first) * width; i < n; ++i, p += step) pixel(p);
    });
}

Picture convertColour(const Picture& picture, float (*curve)(float)) {
    // The curve is not linear, so applying it to colour already multiplied by alpha would give a
    // different colour; alpha is divided out first. The copy returned here is then changed in
    // place.
    Picture out = withAlpha(picture, Alpha::straight);
    eachPixel(out, [curve](float* p) {
        // Only the three colour channels are converted; a fourth, alpha, stays linear.
        for (int c = 0; c < 3; ++c) p[c] = curve(p[c]);
    });
    return out;
}

struct Tap {
    int index;
    double weight;
};

// For each of `to` new pixels along one side, the old pixels it covers and
// their shares of it.
std::vector<std::vector<Tap>> taps(int from, int to, double scale) {
    std::vector<std::vector<Tap>> out(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const double lo = i / scale;
        // Rounding the size up can push the last new pixel past the old edge. At scale 0.5, 5
        // pixels become 3 and the last would span 4 to 6; clamped, it covers old pixel 4 alone.
        const double hi = std::min((i + 1) / scale, static_cast<double>(from));
        std::vector<Tap>& list = out[static_cast<std::size_t>(i)];
        double sum = 0.0;
        for (int j = static_cast<int>(std::floor(lo)); j < from && j < hi; ++j) {
            const double share = std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j));
            if (share <= 0.0) continue;
            list.push_back({j, share});
            sum += share;
        }
        // If rounding leaves a new pixel covering nothing, it takes the nearest old pixel inside
        // the picture, which also keeps the division below away from a zero sum.
        if (list.empty()) {
            list.push_back({std::min(static_cast<int>(lo), from - 1), 1.0});
            sum = 1.0;
        }
        // Weights add up to 1, so an even area keeps its value, even at a clamped edge.
        for (Tap& t : list) t.weight /= sum;
    }
    return out;
}

}  // namespace

void zeroedFloats(std::vector<float>& floats, std::size_t count) {
    // Dropping the old storage before reserving aims for a fresh allocation whose pages have not
    // been touched. The advice has to come between reserve and resize, because resize writes the
    // zeros and so brings the pages in.
    floats.clear();
    floats.shrink_to_fit();
    floats.reserve(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(floats.data());
    // The start is rounded up and the end down to 2 MiB boundaries, so the advice covers only
    // whole huge pages inside this buffer and not neighbouring memory.
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + count * sizeof(float)) & ~(kHuge - 1);
    // Only advice: where it is refused the pages are simply small.
    if (count * sizeof(float) >= (std::size_t{8} << 20) && last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    floats.resize(count, 0.0f);
}

Picture blankPicture(int width, int height, int channels, Alpha alpha) {
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.alpha = alpha;
    zeroedFloats(p.pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                               static_cast<std::size_t>(channels));
    return p;
}

// `value` must hold four floats even for three channels, though only the first `channels` are
// read.
Picture makePicture(int width, int height, int channels, Alpha alpha, const float (&value)[4]) {
    Picture p;
    p.width = width;
    p.height = height;
    p.channels = channels;
    p.alpha = alpha;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    p.pixels.resize(count * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < count; ++i)
        for (int c = 0; c < channels; ++c) p.pixels[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = value[c];
    return p;
}

Picture withAlpha(const Picture& picture, Alpha want) {
    Picture out = picture;
    // Past this test only straight to premultiplied and the reverse remain, so the loop below
    // needs just two branches.
    if (picture.channels != 4 || picture.alpha == Alpha::opaque || want == Alpha::opaque ||
        picture.alpha == want)
        return out;
    out.alpha = want;
    eachPixel(out, [want](float* p) {
        const float a = p[3];
        for (int c = 0; c < 3; ++c) {
            if (want == Alpha::premultiplied) {
                p[c] = p[c] * a;
            } else {
                // Premultiplied 0.2 at alpha 0.5 becomes 0.4. The test also keeps a zero alpha
                // from producing infinities or NaN.
                p[c] = a > 0.0f ? p[c] / a : 0.0f;
            }
        }
    });
    return out;
}

Picture linearToSrgb(const Picture& picture) { return convertColour(picture, encodeSrgb); }

Picture srgbToLinear(const Picture& picture) { return convertColour(picture, decodeSrgb); }

Picture scaled(const Picture& picture, double scale) {
    if (scale == 1.0) return picture;
    // The small subtraction keeps rounding noise from adding a pixel: a product of
    // 192.00000000000003 gives 192, not 193. A true fraction still rounds up, so 2.5 gives 3.
    const int width = std::max(1, static_cast<int>(std::ceil(picture.width * scale - 1e-7)));
    const int height = std::max(1, static_cast<int>(std::ceil(picture.height * scale - 1e-7)));
    // Straight colour is averaged as light, weighted by its coverage.
    const Picture in = picture.alpha == Alpha::straight ? withAlpha(picture, Alpha::premultiplied) : picture;
    const std::size_t channels = static_cast<std::size_t>(in.channels);
    const std::vector<std::vector<Tap>> across = taps(in.width, width, scale);
    const std::vector<std::vector<Tap>> down = taps(in.height, height, scale);

    // Holds the result of the first pass, new width by old height, in double so that nothing is
    // rounded to float between the passes.
    std::vector<double> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(in.height) * channels, 0.0);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < width; ++x) {
            double* dst = rows.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                         static_cast<std::size_t>(x)) * channels;
            for (const Tap& t : across[static_cast<std::size_t>(x)]) {
                const float* src = in.at(t.index, y);
                for (std::size_t c = 0; c < channels; ++c) dst[c] += t.weight * src[c];
            }
        }

    Picture out;
    out.width = width;
    out.height = height;
    out.channels = in.channels;
    out.alpha = in.alpha;
    out.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels, 0.0f);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Four slots are enough because a picture has three or four channels; only the first
            // `channels` are used.
            double sum[4] = {0.0, 0.0, 0.0, 0.0};
            for (const Tap& t : down[static_cast<std::size_t>(y)]) {
                const double* src = rows.data() + (static_cast<std::size_t>(t.index) * static_cast<std::size_t>(width) +
                                                   static_cast<std::size_t>(x)) * channels;
                for (std::size_t c = 0; c < channels; ++c) sum[c] += t.weight * src[c];
            }
            float* dst = out.at(x, y);
            for (std::size_t c = 0; c < channels; ++c) dst[c] = static_cast<float>(sum[c]);
        }
    // Dividing by the averaged alpha restores full colour. A solid pixel of red 1 averaged with a
    // clear one gives red 0.5 and alpha 0.5, which turns back into red 1 instead of a darkened
    // edge.
    return picture.alpha == Alpha::straight ? withAlpha(out, Alpha::straight) : out;
}

Picture withAlphaChannel(const Picture& picture) {
    // A picture that already has four channels keeps its alpha mode. Anything else is read as
    // three floats per pixel below.
    if (picture.channels == 4) return picture;
    Picture out;
    out.width = picture.width;
    out.height = picture.height;
    out.channels = 4;
    out.alpha = Alpha::opaque;
    const std::size_t count = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height);
    out.pixels.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) out.pixels[i * 4 + static_cast<std::size_t>(c)] = picture.pixels[i * 3 + static_cast<std::size_t>(c)];
        out.pixels[i * 4 + 3] = 1.0f;
    }
    return out;
}

}  // namespace vespira_render
