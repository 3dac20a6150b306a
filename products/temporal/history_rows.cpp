/*
 * Reads small shared settings for the temporal renderers, builds their output images and fetches
 * rows of earlier frames. A renderer either copies the source whole, or reserves an image once and
 * appends one source row at a time to edit in place. For each of those rows it also asks for the
 * matching row of every kept frame, which is a direct pointer when unaligned and a bilinear
 * resample into caller-owned scratch when shifted.
 */
#include "products/temporal/history_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "orvanta/memory.hpp"

namespace orvanta::temporal {

double choiceValue(const Settings& settings, const char* name, double fallback) {
    const auto it = settings.values.find(name);
    return std::round(it != settings.values.end() ? it->second : fallback);
}

// The test is written as v >= lo because NaN fails it and so falls to lo; std::min alone would let
// NaN through.
double clampTo(double v, double lo, double hi) { return v >= lo ? std::min(v, hi) : lo; }

double searchRadius(double motion, const Request& request) {
    return motion * clampTo(std::max(request.renderScaleX, request.renderScaleY), 0.01, 16.0);
}

Image startFrom(const Image& source) {
    Image result = reserveLike(source);
    result.pixels.assign(source.pixels.begin(), source.pixels.end());
    return result;
}

Image reserveLike(const Image& source) {
    Image result;
    result.width = source.width;
    result.height = source.height;
    result.pixels.reserve(source.pixels.size());
    // The advice has to come before the first append writes to the buffer. Later appends stay
    // within the reserved capacity, so the advised block is the one that gets filled.
    adviseHugePages(result.pixels.data(), source.pixels.size() * sizeof(kelvra::Pixel));
    return result;
}

kelvra::Pixel* appendRow(Image& out, const Image& source, int y) {
    const std::size_t stride = static_cast<std::size_t>(source.width);
    const kelvra::Pixel* row = source.pixels.data() + static_cast<std::size_t>(y) * stride;
    const std::size_t start = out.pixels.size();
    out.pixels.insert(out.pixels.end(), row, row + stride);
    // The pointer holds only while the vector does not reallocate, which the capacity from
    // reserveLike ensures for rows of the same source.
    return out.pixels.data() + start;
}

void appendRest(Image& out, const Image& source) {
    // The current length of out doubles as the resume index into the source, so nothing is
    // appended twice.
    if (out.pixels.size() < source.pixels.size())
        out.pixels.insert(out.pixels.end(), source.pixels.begin() + static_cast<std::ptrdiff_t>(out.pixels.size()),
                          source.pixels.end());
}

const kelvra::Pixel* frameRow(const RefFrame& frame, int y, std::vector<kelvra::Pixel>& scratch) {
    const Image& image = *frame.image;
    const int w = image.width;
    const int h = image.height;
    const std::size_t stride = static_cast<std::size_t>(w);
    if (!frame.aligned) return image.pixels.data() + static_cast<std::size_t>(y) * stride;

    if (scratch.size() != stride) scratch.resize(stride);
    const kelvra::Pixel none{0.0f, 0.0f, 0.0f, 0.0f};
    const double dx = frame.dx;
    const double ys = y + frame.dy;
    // x + dx is finite for every column exactly when dx is.
    if (!std::isfinite(dx) || !std::isfinite(ys) || w < 1 || h < 1) {
        std::fill(scratch.begin(), scratch.end(), none);
        return scratch.data();
    }
    if (image.pixels.size() != stride * static_cast<std::size_t>(h))
        throw std::out_of_range("Image pixel count does not match its size");
    // Beyond one pixel outside the frame no tap can land. The bound also keeps the floor below
    // within int range.
    if (ys < -1.0 || ys > static_cast<double>(h)) {
        std::fill(scratch.begin(), scratch.end(), none);
        return scratch.data();
    }

    // The row half of orvanta::sample, once for the whole row.
    const int y0 = static_cast<int>(std::floor(ys));
    const float ty = static_cast<float>(ys - y0);
    const float wy0 = 1.0f - ty;
    // At ys = -0.25, y0 is -1 and ty 0.75: r0 is null and row 0 alone contributes, with weight
    // 0.75.
    const kelvra::Pixel* r0 = y0 >= 0 && y0 < h ? image.pixels.data() + static_cast<std::size_t>(y0) * stride : nullptr;
    const kelvra::Pixel* r1 = y0 + 1 < h ? image.pixels.data() + static_cast<std::size_t>(y0 + 1) * stride : nullptr;

    for (int x = 0; x < w; ++x) {
        const double xs = x + dx;
        if (xs < -1.0 || xs > static_cast<double>(w)) {
            scratch[static_cast<std::size_t>(x)] = none;
            continue;
        }
        const int x0 = static_cast<int>(std::floor(xs));
        const float tx = static_cast<float>(xs - x0);
        const float wx0 = 1.0f - tx;
        const bool in0 = x0 >= 0 && x0 < w;
        const bool in1 = x0 + 1 < w;
        float r = 0.0f, g = 0.0f, b = 0.0f, a = 0.0f;
        // Same taps, weights and order of sums as orvanta::sample.
        const auto add = [&](const kelvra::Pixel& p, float weight) {
            // Colour is summed premultiplied by alpha, so transparent taps do not tint the result.
            const float wa = weight * std::clamp(p.a, 0.0f, 1.0f);
            r += wa * p.r;
            g += wa * p.g;
            b += wa * p.b;
            a += wa;
        };
        if (r0 != nullptr) {
            if (in0) add(r0[x0], wy0 * wx0);
            if (in1) add(r0[x0 + 1], wy0 * tx);
        }
        if (r1 != nullptr) {
            if (in0) add(r1[x0], ty * wx0);
            if (in1) add(r1[x0 + 1], ty * tx);
        }
        // Dividing by the summed alpha restores straight colour. One opaque tap of weight 0.75 at
        // a border keeps its full colour and gets alpha 0.75.
        scratch[static_cast<std::size_t>(x)] =
            a > 1e-8f ? kelvra::Pixel{r / a, g / a, b / a, a} : kelvra::Pixel{r, g, b, a};
    }
    return scratch.data();
}

}  // namespace orvanta::temporal
