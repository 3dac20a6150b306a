/*
 * Samples an image between its pixels by blending the four nearest ones, weighted by distance and
 * by alpha. The function bilinear serves single positions, while BilinearRow works out the row
 * pointers and vertical weights once and then answers many x positions on that row. Both feed the
 * same accumulator in the same tap order, and a change to one must be made in the other to keep
 * their results equal. Neither compares the pixel count with the size, so bilinearReady has to
 * pass first or reads could leave the buffer.
 */
#pragma once

// orvanta::sample inlined for whole-frame loops: the same taps, factors and
// single-precision sums, so the same bits, without the per-call checks.
// Callers check the image once with `bilinearReady`. Internal to the family.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "kelvra/pixel.hpp"
#include "orvanta/types.hpp"

namespace orvanta::temporal {

// What orvanta::sample refuses: a pixel vector that disagrees with the size.
inline void bilinearReady(const Image& image) {
    // The sign tests come first so that a negative size is never converted to a huge unsigned one.
    const bool ok =
        image.width >= 0 && image.height >= 0 &&
        image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    if (!ok) throw std::out_of_range("Image pixel count does not match its size");
}

namespace bilinear_detail {

// Alpha-weighted colour and alpha of bilinear taps, single precision, in
// the order and arithmetic of orvanta::sample.
struct Taps {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    void add(const kelvra::Pixel& p, float weight) {
        // Colour is weighted by alpha, so a transparent neighbour does not darken the result. Half
        // an opaque red 1 and half a fully transparent black sum to r = 0.5, a = 0.5, which
        // pixel() turns back into red 1 at alpha 0.5.
        const float wa = weight * std::clamp(p.a, 0.0f, 1.0f);
        r += wa * p.r;
        g += wa * p.g;
        b += wa * p.b;
        a += wa;
    }
    kelvra::Pixel pixel() const {
        // Dividing by a vanishing alpha would blow up rounding noise, so at 1e-8 or less the
        // weighted sums are returned undivided.
        if (a > 1e-8f) return {r / a, g / a, b / a, a};
        return {r, g, b, a};
    }
};

}  // namespace bilinear_detail

// Whole coordinates are pixel centres. With clamp the edge pixels extend outwards without end;
// without it, taps outside the image add nothing and alpha fades over one pixel: x = -0.25 on an
// opaque image's row gives alpha 0.75.
inline kelvra::Pixel bilinear(const Image& image, double x, double y, bool clamp) {
    const kelvra::Pixel none{0.0f, 0.0f, 0.0f, 0.0f};
    // Also protects the clamps below, whose upper bound w - 1 must not fall under 0.
    if (!std::isfinite(x) || !std::isfinite(y) || image.width < 1 || image.height < 1) return none;
    const int w = image.width;
    const int h = image.height;
    if (clamp) {
        x = std::clamp(x, 0.0, static_cast<double>(w - 1));
        // Both branches bound x and y before the conversion to int, which is undefined for values
        // an int cannot hold.
        y = std::clamp(y, 0.0, static_cast<double>(h - 1));
    } else if (x < -1.0 || y < -1.0 || x > static_cast<double>(w) || y > static_cast<double>(h)) {
        return none;
    }
    // floor without the library call: truncate, then step down below zero.
    int x0 = static_cast<int>(x);
    int y0 = static_cast<int>(y);
    // For x = -0.25 truncation gives 0, which is above x, so x0 becomes -1 and tx 0.75.
    if (static_cast<double>(x0) > x) --x0;
    if (static_cast<double>(y0) > y) --y0;
    const float tx = static_cast<float>(x - x0);
    const float ty = static_cast<float>(y - y0);
    const float wx0 = 1.0f - tx;
    const float wy0 = 1.0f - ty;
    const std::size_t stride = static_cast<std::size_t>(w);
    const kelvra::Pixel* base = image.pixels.data();
    bilinear_detail::Taps sum;
    if (clamp) {
        const std::size_t c0 = static_cast<std::size_t>(std::clamp(x0, 0, w - 1));
        // On the last column x0 + 1 would be w, so it is pulled back to w - 1; tx is 0 there and
        // the repeated tap adds nothing.
        const std::size_t c1 = static_cast<std::size_t>(std::clamp(x0 + 1, 0, w - 1));
        const kelvra::Pixel* r0 = base + static_cast<std::size_t>(std::clamp(y0, 0, h - 1)) * stride;
        const kelvra::Pixel* r1 = base + static_cast<std::size_t>(std::clamp(y0 + 1, 0, h - 1)) * stride;
        sum.add(r0[c0], wy0 * wx0);
        sum.add(r0[c1], wy0 * tx);
        sum.add(r1[c0], ty * wx0);
        sum.add(r1[c1], ty * tx);
    } else {
        const bool in0 = x0 >= 0 && x0 < w;
        // No lower bound is needed: x is at least -1 here, so x0 + 1 is at least 0.
        const bool in1 = x0 + 1 < w;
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
    return sum.pixel();
}

// bilinear(image, x, y, clamp) along one row position y, its row terms
// worked out once.
class BilinearRow {
public:
    // Keeps a reference to the image and pointers into its pixels, so the image must outlive this
    // object and its pixel vector must not be reallocated meanwhile. A row that cannot contribute
    // leaves usable_ false, and at() then returns transparent black.
    BilinearRow(const Image& image, double y, bool clamp) : image_(image), clamp_(clamp) {
        const int h = image.height;
        usable_ = std::isfinite(y) && image.width >= 1 && h >= 1;
        if (!usable_) return;
        if (clamp) {
            y = std::clamp(y, 0.0, static_cast<double>(h - 1));
        } else if (y < -1.0 || y > static_cast<double>(h)) {
            usable_ = false;
            return;
        }
        int y0 = static_cast<int>(y);
        if (static_cast<double>(y0) > y) --y0;
        ty_ = static_cast<float>(y - y0);
        wy0_ = 1.0f - ty_;
        const std::size_t stride = static_cast<std::size_t>(image.width);
        const kelvra::Pixel* base = image.pixels.data();
        if (clamp) {
            row0_ = base + static_cast<std::size_t>(std::clamp(y0, 0, h - 1)) * stride;
            row1_ = base + static_cast<std::size_t>(std::clamp(y0 + 1, 0, h - 1)) * stride;
        } else {
            // A null pointer marks a row outside the image, which at() skips. At y = -0.25, y0 is
            // -1, so row0_ is null and row1_ is the top row with weight 0.75.
            row0_ = y0 >= 0 && y0 < h ? base + static_cast<std::size_t>(y0) * stride : nullptr;
            row1_ = y0 + 1 < h ? base + static_cast<std::size_t>(y0 + 1) * stride : nullptr;
        }
    }

    // Changes no member, so calls may come in any x order. The result matches bilinear for the
    // same y and clamp mode.
    kelvra::Pixel at(double x) const {
        const kelvra::Pixel none{0.0f, 0.0f, 0.0f, 0.0f};
        if (!usable_ || !std::isfinite(x)) return none;
        const int w = image_.width;
        if (clamp_) {
            x = std::clamp(x, 0.0, static_cast<double>(w - 1));
        } else if (x < -1.0 || x > static_cast<double>(w)) {
            return none;
        }
        int x0 = static_cast<int>(x);
        if (static_cast<double>(x0) > x) --x0;
        const float tx = static_cast<float>(x - x0);
        const float wx0 = 1.0f - tx;
        bilinear_detail::Taps sum;
        // Clamped rows are never null once usable_ is true, so they are read here without the
        // tests the other branch needs.
        if (clamp_) {
            const int c0 = std::clamp(x0, 0, w - 1);
            const int c1 = std::clamp(x0 + 1, 0, w - 1);
            sum.add(row0_[c0], wy0_ * wx0);
            sum.add(row0_[c1], wy0_ * tx);
            sum.add(row1_[c0], ty_ * wx0);
            sum.add(row1_[c1], ty_ * tx);
        } else {
            const bool in0 = x0 >= 0 && x0 < w;
            const bool in1 = x0 + 1 < w;
            if (row0_ != nullptr) {
                if (in0) sum.add(row0_[x0], wy0_ * wx0);
                if (in1) sum.add(row0_[x0 + 1], wy0_ * tx);
            }
            if (row1_ != nullptr) {
                if (in0) sum.add(row1_[x0], ty_ * wx0);
                if (in1) sum.add(row1_[x0 + 1], ty_ * tx);
            }
        }
        return sum.pixel();
    }

private:
    const Image& image_;
    bool clamp_;
    bool usable_ = false;
    float ty_ = 0.0f;
    float wy0_ = 1.0f;
    const kelvra::Pixel* row0_ = nullptr;
    const kelvra::Pixel* row1_ = nullptr;
};

}  // namespace orvanta::temporal
