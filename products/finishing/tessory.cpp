/*
 * Simulates delivery of an image at reduced size, chroma resolution and bit depth, and shows the
 * result or a diagnostic view at the original size. tessoryRender runs the passes in a fixed
 * order: encode for display, downsample, convert to luma and chroma, quantize, rebuild RGB, then
 * enlarge and return to linear Rec.2020. The optional preparation passes run before quantization,
 * under the refined model only. TessoryCodes carries the dither and code-step settings that the
 * chroma and luma passes share. Most passes poll for cancellation once per row.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "kelvra/color.hpp"
#include "orvanta/toolkit.hpp"
#include "products/finishing/bilinear.hpp"
#include "products/finishing/finishing.hpp"

namespace orvanta::finishing {

namespace {

// These equal the option positions of tessory_diagnostic: 0 to 2 come from tessoryBase, 3 and 4
// from the widening in finishingParams.
constexpr int kSimulated = 0;
constexpr int kMagnified = 1;
constexpr int kClipping = 2;
constexpr int kStepRisk = 3;
constexpr int kDetailLoss = 4;

// Separate seeds give Cb, Cr and luma their own dither draws. Adding kSecondDraw gives 562, 684
// and 922, none of which equals a first seed, so no draw is used twice.
constexpr std::uint32_t kSeedCb = 71u;
constexpr std::uint32_t kSeedCr = 193u;
constexpr std::uint32_t kSeedLuma = 431u;
// The triangular dither's second draw.
constexpr std::uint32_t kSecondDraw = 491u;

// Smoothstep: 0 stays 0, 0.5 stays 0.5, 1 stays 1, and the slope is zero at both ends. It needs t
// within 0 to 1, which the callers ensure with clamp01.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Row-major index. Both factors are widened before the multiplication, so a large image does not
// overflow int; x and y must not be negative.
std::size_t at(int x, int y, int width) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// The display transfer and its inverse, on magnitudes with the sign put back.
struct Transfer {
    // True selects the pure 2.4 power, false the piecewise sRGB curve.
    bool gamma;

    // The exponent 0.41666666 is 1 / 2.4. For sRGB, linear 0.18 gives 1.055 x 0.489 - 0.055, about
    // 0.461.
    float encode(float v) const {
        const float m = std::fabs(v);
        float e;
        if (gamma)
            e = std::pow(m, 0.41666666f);
        else
            e = m <= 0.0031308f ? 12.92f * m : 1.055f * std::pow(m, 0.41666666f) - 0.055f;
        // Working on the magnitude keeps pow away from negative bases, which would give NaN for
        // these exponents.
        return std::copysign(e, v);
    }

    // The sRGB switch point 0.04045 is 12.92 x 0.0031308, the encoded form of the switch point in
    // encode, so both directions change branch at the same place.
    float decode(float v) const {
        const float m = std::fabs(v);
        float d;
        if (gamma)
            d = std::pow(m, 2.4f);
        else
            d = m <= 0.04045f ? m / 12.92f : std::pow((m + 0.055f) / 1.055f, 2.4f);
        return std::copysign(d, v);
    }
};

// The source in display-encoded Rec.709, clipped to [0, 1]; source alpha.
Image displayImage(const Image& source, const Transfer& transfer, const std::function<bool()>& cancel) {
    Image display(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < source.height; ++y) {
        poll(cancel);
        for (int x = 0; x < source.width; ++x) {
            const kelvra::Pixel& p = source.pixels[at(x, y, source.width)];
            // The matrix takes the source as linear Rec.2020. Colours outside Rec.709 come out
            // negative or above 1 and are lost in the clamp below, which is why the clipping view
            // goes back to the source.
            const kelvra::V3 c = kelvra::apply(kelvra::kRec2020ToRec709, kelvra::V3{p.r, p.g, p.b});
            display.pixels[at(x, y, source.width)] = {clamp01(transfer.encode(c.r)), clamp01(transfer.encode(c.g)),
                                                      clamp01(transfer.encode(c.b)), p.a};
        }
    }
    return display;
}

// One delivery side: lround(scale x side), at least 1.
int deliverySide(double scale, int side) {
    // A side of 1 at scale 0.25 rounds to 0 and is raised to 1, so the delivery is never empty.
    // Halves round up: 0.5 x 1081 = 540.5 gives 541.
    return std::max(1, clampToInt(std::round(scale * static_cast<double>(side)), 1));
}

// The source columns (or rows) of one footprint [k r, (k + 1) r) and their
// overlaps, in double. The last index stops at the image's last column or
// row: where (k + 1) r lands just above the size, clamping the index instead
// would weigh the last column twice.
struct Footprint {
    // weights[i] belongs to source index first + i.
    int first = 0;
    std::vector<double> weights;
};

// With 5 source columns and 2 delivery columns the ratio is 2.5. Column 0 covers 0 to 2.5 and gets
// weights 1, 1, 0.5 from first = 0; column 1 covers 2.5 to 5 and gets 0.5, 1, 1 from first = 2.
// The shared middle column is split between them.
std::vector<Footprint> footprints(int count, double ratio, int size) {
    std::vector<Footprint> all(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        const double lo = static_cast<double>(k) * ratio;
        const double hi = static_cast<double>(k + 1) * ratio;
        Footprint& f = all[static_cast<std::size_t>(k)];
        f.first = static_cast<int>(std::floor(lo));
        const int last = std::min(static_cast<int>(std::ceil(hi)) - 1, size - 1);
        for (int i = f.first; i <= last; ++i)
            f.weights.push_back(
                std::max(0.0, std::min(static_cast<double>(i + 1), hi) - std::max(static_cast<double>(i), lo)));
    }
    return all;
}

// Area downsample, alpha-weighted colour.
Image areaDownsample(const Image& display, int wd, int hd, const std::function<bool()>& cancel) {
    const int w = display.width;
    const int h = display.height;
    // The image first: it refuses sizes past the engine's limit.
    Image delivery(wd, hd, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    // Each axis gets its own ratio from the rounded sides, not from the scale setting: 5 by 4 at
    // 0.5 becomes 3 by 2, with ratios 5/3 and 2.
    const std::vector<Footprint> columns = footprints(wd, static_cast<double>(w) / static_cast<double>(wd), w);
    const std::vector<Footprint> rows = footprints(hd, static_cast<double>(h) / static_cast<double>(hd), h);
    for (int y = 0; y < hd; ++y) {
        poll(cancel);
        const Footprint& fy = rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < wd; ++x) {
            const Footprint& fx = columns[static_cast<std::size_t>(x)];
            float sr = 0.0f;
            float sg = 0.0f;
            float sb = 0.0f;
            float sa = 0.0f;
            double sw = 0.0;
            for (std::size_t j = 0; j < fy.weights.size(); ++j) {
                const double wy = fy.weights[j];
                const kelvra::Pixel* line = display.pixels.data() + at(fx.first, fy.first + static_cast<int>(j), w);
                for (std::size_t i = 0; i < fx.weights.size(); ++i) {
                    const double wt = wy * fx.weights[i];
                    const kelvra::Pixel& p = line[i];
                    // Weighting colour by alpha keeps transparent pixels from tinting the average.
                    // An opaque white and a transparent black pixel of equal weight sum to 1 for
                    // colour and 1 for alpha, giving white at alpha 0.5.
                    sr += static_cast<float>(static_cast<double>(p.r * p.a) * wt);
                    sg += static_cast<float>(static_cast<double>(p.g * p.a) * wt);
                    sb += static_cast<float>(static_cast<double>(p.b * p.a) * wt);
                    sa += static_cast<float>(static_cast<double>(p.a) * wt);
                    sw += wt;
                }
            }
            kelvra::Pixel& out = delivery.pixels[at(x, y, wd)];
            // Colour is divided by the alpha sum and alpha by the area sum. A footprint with
            // practically no alpha has no defined colour and becomes transparent black, which
            // avoids dividing by zero.
            if (sa > 1e-8f)
                out = {sr / sa, sg / sa, sb / sa, static_cast<float>(static_cast<double>(sa) / std::max(sw, 1e-9))};
            else
                out = {0.0f, 0.0f, 0.0f, 0.0f};
        }
    }
    return delivery;
}

// Small luminance detail lifted by at most 0.04 k; large edges restrained.
void prepareDetail(Image& delivery, float k, const std::function<bool()>& cancel) {
    // The blur is a separate image made before the loop, so pixels already changed do not
    // influence their neighbours.
    const Image blur = boxBlur(delivery, 1, cancel);
    for (int y = 0; y < delivery.height; ++y) {
        poll(cancel);
        for (int x = 0; x < delivery.width; ++x) {
            kelvra::Pixel& p = delivery.pixels[at(x, y, delivery.width)];
            const kelvra::Pixel& b = blur.pixels[at(x, y, delivery.width)];
            const float d = 0.2126f * (p.r - b.r) + 0.7152f * (p.g - b.g) + 0.0722f * (p.b - b.b);
            // Differences up to 0.06 get the full lift, and from 0.20 upwards none. At d = 0.13, t
            // is 0.5 and the lift is half of 0.04 k.
            const float t = clamp01((std::fabs(d) - 0.06f) / 0.14f);
            // The same delta goes to all three channels, so the differences between them survive
            // except where clamp01 cuts in.
            const float delta = (1.0f - smooth(t)) * k * std::clamp(d, -0.04f, 0.04f);
            p.r = clamp01(p.r + delta);
            p.g = clamp01(p.g + delta);
            p.b = clamp01(p.b + delta);
        }
    }
}

// Full-range Y'CbCr of the display-encoded delivery; alpha copied.
Image yCbCr(const Image& delivery, const std::function<bool()>& cancel) {
    Image ycc(delivery.width, delivery.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < delivery.height; ++y) {
        poll(cancel);
        for (int x = 0; x < delivery.width; ++x) {
            const kelvra::Pixel& p = delivery.pixels[at(x, y, delivery.width)];
            const float luma = 0.2126f * p.r + 0.7152f * p.g + 0.0722f * p.b;
            // Stored as r = luma, g = Cb, b = Cr. The divisors are 2 x (1 - 0.0722) and 2 x (1 -
            // 0.2126), which bound the chroma to -0.5 to 0.5: pure blue has luma 0.0722 and Cb
            // 0.5.
            ycc.pixels[at(x, y, delivery.width)] = {luma, (p.b - luma) / 1.8556f, (p.r - luma) / 1.5748f, p.a};
        }
    }
    return ycc;
}

// Chroma smoothed where luminance is locally flat.
void prepareChroma(Image& ycc, float q, const std::function<bool()>& cancel) {
    const Image blur = boxBlur(ycc, 1, cancel);
    for (int y = 0; y < ycc.height; ++y) {
        poll(cancel);
        for (int x = 0; x < ycc.width; ++x) {
            kelvra::Pixel& p = ycc.pixels[at(x, y, ycc.width)];
            const kelvra::Pixel& b = blur.pixels[at(x, y, ycc.width)];
            // Smoothing is full up to a luma difference of 0.015 and gone at 0.12, so chroma does
            // not bleed across luminance edges. Luma itself stays unchanged.
            const float t = clamp01((std::fabs(p.r - b.r) - 0.015f) / 0.105f);
            const float g = q * (1.0f - smooth(t));
            p.g += g * (b.g - p.g);
            p.b += g * (b.b - p.b);
        }
    }
}

// Alpha-weighted block averages of Cb and Cr over the pixels inside the
// image, quantized; (Cb, Cr, 0, 1).
Image chromaPlane(const Image& ycc, int hf, int vf, const TessoryCodes& codes, const std::function<bool()>& cancel) {
    // Rounded up, so an odd edge gets its own partial block: 5 columns in pairs make 3 blocks, the
    // last one column wide.
    const int wc = (ycc.width + hf - 1) / hf;
    const int hc = (ycc.height + vf - 1) / vf;
    Image plane(wc, hc, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    for (int cy = 0; cy < hc; ++cy) {
        poll(cancel);
        for (int cx = 0; cx < wc; ++cx) {
            float cb = 0.0f;
            float cr = 0.0f;
            float a = 0.0f;
            for (int y = cy * vf; y < std::min(cy * vf + vf, ycc.height); ++y) {
                for (int x = cx * hf; x < std::min(cx * hf + hf, ycc.width); ++x) {
                    const kelvra::Pixel& p = ycc.pixels[at(x, y, ycc.width)];
                    cb += p.a * p.g;
                    cr += p.a * p.b;
                    a += p.a;
                }
            }
            // A block without alpha gets zero chroma, which is neutral.
            const float meanCb = a > 1e-8f ? cb / a : 0.0f;
            const float meanCr = a > 1e-8f ? cr / a : 0.0f;
            // Here Cb sits in r and Cr in g, unlike the image from yCbCr, where they are in g and
            // b. The dither position is the block's, not the pixel's.
            plane.pixels[at(cx, cy, wc)] = {codes.quantizeCode(meanCb, cx, cy, kSeedCb, true),
                                            codes.quantizeCode(meanCr, cx, cy, kSeedCr, true), 0.0f, 1.0f};
        }
    }
    return plane;
}

// Quantized luma with chroma reconstructed bilinearly from the block
// centres, back to display-encoded R'G'B'.
void reconstruct(Image& delivery, const Image& ycc, const Image& plane, int hf, int vf, const TessoryCodes& codes,
                 const std::function<bool()>& cancel) {
    const std::vector<AxisTap> columns = gridTaps(0, delivery.width, 1.0, hf, plane.width);
    const std::vector<AxisTap> rows = gridTaps(0, delivery.height, 1.0, vf, plane.height);
    for (int y = 0; y < delivery.height; ++y) {
        poll(cancel);
        const AxisTap& row = rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < delivery.width; ++x) {
            const kelvra::Pixel c = bilinearAt(plane, columns[static_cast<std::size_t>(x)], row);
            const kelvra::Pixel& p = ycc.pixels[at(x, y, delivery.width)];
            const float luma = codes.quantizeCode(p.r, x, y, kSeedLuma, false);
            // c comes from the chroma plane, so c.g is Cr and c.r is Cb.
            const float r = luma + 1.5748f * c.g;
            const float b = luma + 1.8556f * c.r;
            // Solves the luma equation for green, so the quantized luma is kept until the clamp.
            // With zero chroma all three channels equal luma.
            const float g = (luma - 0.2126f * r - 0.0722f * b) / 0.7152f;
            delivery.pixels[at(x, y, delivery.width)] = {clamp01(r), clamp01(g), clamp01(b), p.a};
        }
    }
}

float absSum(const kelvra::Pixel& a, const kelvra::Pixel& b) {
    return std::fabs(a.r - b.r) + std::fabs(a.g - b.g) + std::fabs(a.b - b.b);
}

// What the output pass reads at one pixel: its position, the two images,
// the delivery taps of every column and row (index k + 1 for k = -1 ..) and
// the delivery and display pixels d and s there.
struct OutputPixel {
    // The references are not owned; the images and taps must outlive the object, which lives for
    // one pass of the inner loop.
    const Image& delivery;
    const Image& display;
    const std::vector<AxisTap>& columns;
    const std::vector<AxisTap>& rows;
    int x;
    int y;
    kelvra::Pixel d;
    kelvra::Pixel s;
    // Code steps over the full range, 255 for 8 bit, so 1 / levels is one step.
    float levels;

    // Risk of a visible step against the neighbour at (x - dx, y - dy): the
    // source changes by one to four code steps and the delivery by less than
    // a quarter step. A neighbour outside the image is the pixel itself.
    float stepRisk(int dx, int dy) const {
        // The taps start at -1, hence the + 1: at x = 0 with dx = 1 the index is 0, the column
        // left of the image.
        const kelvra::Pixel dn = bilinearAt(delivery, columns[static_cast<std::size_t>(x - dx + 1)],
                                            rows[static_cast<std::size_t>(y - dy + 1)]);
        // At the border the clamp returns the pixel itself, so ds is 0 and the middle factor below
        // makes the risk 0.
        const kelvra::Pixel& sn = display.pixels[at(std::max(x - dx, 0), std::max(y - dy, 0), display.width)];
        const float dd = absSum(d, dn);
        const float ds = absSum(s, sn);
        const float f = levels;
        // The factors fade the risk out between 4 and 12 steps of source change, bring it in from
        // 0 to 1 step, and fade it out as the delivery change goes from 0.25 to 1.5 steps. A
        // source change of 2 steps with an unchanged delivery gives 1.
        return (1.0f - smooth(clamp01((ds - 4.0f / f) / (8.0f / f)))) * smooth(clamp01(ds * f)) *
               (1.0f - smooth(clamp01((dd - 0.25f / f) / (1.25f / f))));
    }
};

// Two to the bit depth, less one, in the option order of tessory_depth.
constexpr float kLevels[4] = {255.0f, 1023.0f, 4095.0f, 65535.0f};

}  // namespace

// The dither offset e at (column, row), in code steps.
float TessoryCodes::offset(int column, int row, std::uint32_t seed) const {
    // The first model uses a single draw shifted by 0.5 and ignores the pattern choice. The last
    // argument is a fixed 0, so no frame number enters.
    if (model == Model::Orvanta01) return random01(seed, column, row, 0) - 0.5f;
    if (ordered) {
        const unsigned c = static_cast<unsigned>(column);
        const unsigned r = static_cast<unsigned>(row);
        const unsigned s = c ^ r;
        // Interleaves the low three bits of column ^ row and row, which gives each cell of an 8 by
        // 8 tile a different m from 0 to 63. Column 1, row 0 gives m = 32 and an offset of 32.5 /
        // 64 - 0.5, about 0.008. The seed plays no part.
        const unsigned m = 32u * (s & 1u) + 16u * (r & 1u) + 8u * ((s >> 1) & 1u) + 4u * ((r >> 1) & 1u) +
                           2u * ((s >> 2) & 1u) + ((r >> 2) & 1u);
        return (static_cast<float>(m) + 0.5f) / 64.0f - 0.5f;
    }
    // The sum of two separate draws gives the triangular distribution, with twice the reach of one
    // draw.
    return (random01(seed, column, row, 0) - 0.5f) + (random01(seed + kSecondDraw, column, row, 0) - 0.5f);
}

float TessoryCodes::quantizeCode(float value, int column, int row, std::uint32_t seed, bool chroma) const {
    // Without dither the offset term is a zero whose sign can only matter
    // when it is added to a zero luma (the chroma sums add a positive centre
    // first), so every other value skips the draws with the same bits.
    const bool plain = dither == 0.0f && (chroma || value != 0.0f);
    const float e = plain ? 0.0f : offset(column, row, seed);
    const float f = levels;
    const float u = dither;
    // At 8 bit without dither, 0.5 becomes round(127.5) = 128 and returns 128 / 255, about 0.502.
    if (!chroma) return std::round(f * clamp01(value + e * u / f)) / f;
    if (model == Model::Orvanta01) return std::round(f * clamp01(value + 0.5f + e * u / f)) / f - 0.5f;
    // The chroma centre is a whole code, 128 for 8 bit, so zero chroma returns exactly 0 and greys
    // stay grey. A value of 0.5 reaches 255.5, is clamped to 255 and returns 127 / 255.
    const float m = (f + 1.0f) / 2.0f;
    const float code = std::round(std::clamp(value * f + m + e * u, 0.0f, f));
    return (code - m) / f;
}

TessoryCodes tessoryCodes(const Settings& settings) {
    const Model model = laterModel(settings);
    // The clamp keeps the index inside the four entries of kLevels.
    const int depth = std::clamp(rounded(settings, "tessory_depth", 0), 0, 3);
    return {model, model == Model::Refined02 && rounded(settings, "tessory_dither_pattern", 0) == 1,
            kLevels[depth], static_cast<float>(value(settings, "tessory_dither", 0.0))};
}

Image tessoryRender(const Request& request, const Settings& settings) {
    const Image& source = *request.source;
    const std::function<bool()>& cancel = request.cancel;
    // The first model ignores the rows added later, even if the settings contain them.
    const bool refined = laterModel(settings) == Model::Refined02;
    const Transfer transfer{refined && rounded(settings, "tessory_transfer", 0) == 1};
    const TessoryCodes codes = tessoryCodes(settings);
    const int w = source.width;
    const int h = source.height;

    // Not const, because most views write their result over this image.
    Image display = displayImage(source, transfer, cancel);

    const double scale = value(settings, "tessory_scale", 0.5);
    Image delivery = areaDownsample(display, deliverySide(scale, w), deliverySide(scale, h), cancel);

    const float detail = static_cast<float>(value(settings, "tessory_prepare_detail", 0.0));
    // Runs before the conversion, so the sharpened detail reaches luma and is quantized with it.
    if (refined && detail > 0.0f) prepareDetail(delivery, detail, cancel);

    const int chroma = rounded(settings, "tessory_chroma", 2);
    const int hf = chroma == 0 ? 1 : 2;
    const int vf = chroma == 2 ? 2 : 1;

    Image ycc = yCbCr(delivery, cancel);
    const float prepareQ = static_cast<float>(value(settings, "tessory_prepare_chroma", 0.0));
    if (refined && prepareQ > 0.0f) prepareChroma(ycc, prepareQ, cancel);

    const Image plane = chromaPlane(ycc, hf, vf, codes, cancel);
    reconstruct(delivery, ycc, plane, hf, vf, codes, cancel);

    int view = rounded(settings, "tessory_diagnostic", kSimulated);
    // A stored view the first model does not have falls back to the normal result.
    if (!refined && (view == kStepRisk || view == kDetailLoss)) view = kSimulated;
    const float gain = static_cast<float>(value(settings, "tessory_error_gain", 8.0));
    Image blurDisplay;
    Image blurDelivery;
    // Both blurs must exist before the output loop, which overwrites the display image in this
    // view.
    if (view == kDetailLoss) {
        blurDisplay = boxBlur(display, 1, cancel);
        blurDelivery = boxBlur(delivery, 1, cancel);
    }

    // Every view but the step risk reads the display image only at the pixel
    // it writes, so the result can take the display image's place.
    const bool inPlace = view != kStepRisk;
    Image separate;
    if (!inPlace) separate = Image(w, h, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    Image& out = inPlace ? display : separate;
    // Delivery taps of the output grid, from column and row -1 (the step
    // risk's neighbours).
    const std::vector<AxisTap> columns = gridTaps(-1, w + 1, delivery.width, w, delivery.width);
    const std::vector<AxisTap> rows = gridTaps(-1, h + 1, delivery.height, h, delivery.height);
    for (int y = 0; y < h; ++y) {
        poll(cancel);
        const AxisTap& row = rows[static_cast<std::size_t>(y + 1)];
        for (int x = 0; x < w; ++x) {
            const AxisTap& column = columns[static_cast<std::size_t>(x + 1)];
            const std::size_t i = at(x, y, w);
            // d and s are copied into the object, so they stay valid when the pixel is overwritten
            // at the end of the pass.
            const OutputPixel here{delivery, display, columns, rows, x, y, bilinearAt(delivery, column, row),
                                   display.pixels[i], codes.levels};
            const kelvra::Pixel& d = here.d;
            const kelvra::Pixel& s = here.s;
            kelvra::V3 c{d.r, d.g, d.b};
            switch (view) {
            case kMagnified:
                c = {clamp01(gain * std::fabs(d.r - s.r)), clamp01(gain * std::fabs(d.g - s.g)),
                     clamp01(gain * std::fabs(d.b - s.b))};
                break;
            case kClipping: {
                const kelvra::Pixel& p = source.pixels[i];
                // Read from the source, since the display image is already clipped. Exactly 0 and
                // exactly 1 count as inside.
                const kelvra::V3 l = kelvra::apply(kelvra::kRec2020ToRec709, kelvra::V3{p.r, p.g, p.b});
                const bool outside = l.r < 0.0f || l.r > 1.0f || l.g < 0.0f || l.g > 1.0f || l.b < 0.0f || l.b > 1.0f;
                if (outside) {
                    c = {1.0f, 0.1f, 0.0f};
                } else {
                    const float grey = 0.15f * (0.2627002f * s.r + 0.677998066f * s.g + 0.0593017153f * s.b);
                    c = {grey, grey, grey};
                }
                break;
            }
            case kStepRisk: {
                // Only the left and upper neighbours are compared, so a step shows on its right or
                // lower side.
                const float m = std::max(here.stepRisk(1, 0), here.stepRisk(0, 1));
                c = {0.1f * m, m, m};
                break;
            }
            case kDetailLoss: {
                const kelvra::Pixel bd = bilinearAt(blurDelivery, column, row);
                const kelvra::Pixel& bs = blurDisplay.pixels[i];
                // Positive only where the source departs more from its blur than the delivery
                // does. At gain 8, sums of 0.10 and 0.04 give 0.48; added detail clamps to 0.
                const float v = clamp01(gain * (std::fabs(s.r - bs.r) + std::fabs(s.g - bs.g) +
                                                std::fabs(s.b - bs.b) - std::fabs(d.r - bd.r) -
                                                std::fabs(d.g - bd.g) - std::fabs(d.b - bd.b)));
                c = {v, 0.6f * v, 0.0f};
                break;
            }
            default:
                break;
            }
            // Diagnostic colours take the same path as the picture, so every view leaves as linear
            // Rec.2020.
            const kelvra::V3 linear = kelvra::apply(
                kelvra::kRec709ToRec2020, kelvra::V3{transfer.decode(c.r), transfer.decode(c.g), transfer.decode(c.b)});
            // Alpha comes from the source; the delivery's resampled alpha is not used.
            out.pixels[i] = {linear.r, linear.g, linear.b, source.pixels[i].a};
        }
    }
    // out is a reference, so a plain return would copy the image; the move hands over its storage.
    return std::move(out);
}

}  // namespace orvanta::finishing
