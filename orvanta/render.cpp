#include "orvanta/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/parallel.hpp"

namespace orvanta {

namespace {

// All inputs of one render together (2^26 pixels).
constexpr std::int64_t kMaxInputPixels = 67108864;
// Cancel polls in the finishing loop: once per this many pixels of a row.
constexpr int kPollBlock = 1024;
// Cancel polls of the sky's accelerated mask view: once per this many pixels.
constexpr std::uint32_t kSparsePoll = 16384;
// The sky's frames from this many pixels up are finished over the runner;
// below it, starting threads costs more than it saves.
constexpr std::int64_t kParallelFinishPixels = std::int64_t{1} << 18;

constexpr const char* kNotAccelerated =
    "Metal acceleration is available for Vespira, Vitrane glass models 0.3/0.5 and Corvel model 0.3 only";
constexpr const char* kNoMetal = "This build does not include Metal acceleration";
constexpr const char* kNonFinite = "Non-finite engine output";

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

std::int64_t area(const Image& image) {
    return static_cast<std::int64_t>(image.width) * static_cast<std::int64_t>(image.height);
}

bool pixelsMatch(const Image& image) {
    return image.pixels.size() == static_cast<std::uint64_t>(area(image));
}

void checkRequest(const Request& request) {
    const bool valuesOk = request.source != nullptr && std::isfinite(request.time) &&
                          positive(request.frameRate) && positive(request.renderScaleX) &&
                          positive(request.renderScaleY) && positive(request.pixelAspect);
    if (!valuesOk) throw std::invalid_argument("Invalid render input");
    const Image& source = *request.source;
    if (source.width < 1 || source.height < 1 || !pixelsMatch(source)) {
        throw std::invalid_argument("Invalid render input");
    }
}

// Every input, in a fixed order, against the per-image limit and the
// running total of the render.
void checkBudget(const Request& request) {
    std::int64_t total = 0;
    auto count = [&total](const Image& image) {
        if (image.width < 1 || image.height < 1 || area(image) > kMaxImagePixels || !pixelsMatch(image)) {
            throw std::invalid_argument("Invalid render image dimensions");
        }
        total += area(image);
        if (total > kMaxInputPixels) throw std::invalid_argument("Render input exceeds the 64M-pixel budget");
    };
    count(*request.source);
    for (const Image* input :
         {request.mask, request.protection, request.background, request.reference, request.normals}) {
        if (input != nullptr) count(*input);
    }
    for (const TimedImage& frame : request.historyFrames()) {
        if (!std::isfinite(frame.time)) throw std::invalid_argument("Invalid history time");
        count(frame.image);
    }
}

// Exactly the product's names, each the caller's value or the default.
Settings resolve(const Spec& entry, const Settings& settings) {
    Settings resolved;
    for (const ParamDef& def : entry.params) {
        const auto it = settings.values.find(def.name);
        const double value = it == settings.values.end() ? def.defaultValue : it->second;
        bool valid = std::isfinite(value) && value >= def.minimum && value <= def.maximum;
        if (valid && (!def.options.empty() || def.isBool)) valid = value == std::floor(value);
        if (!valid) throw std::invalid_argument("Invalid parameter " + def.name);
        resolved.values.emplace(def.name, value);
    }
    return resolved;
}

// What the shortcuts return: the source untouched, or nothing in the sky layer.
Image untouched(const Image& source, bool layer) {
    if (layer) return Image(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    return source;
}

bool eligibleForAcceleration(Product product, const Settings& resolved) {
    switch (product) {
    case Vespira:
        return true;
    case Vitrane:
        return resolved.integer("algorithm", 0) >= 2 && resolved.integer("vitrane_geometry", 0) != 3;
    case Corvel:
        return resolved.integer("algorithm", 0) == 2;
    default:
        return false;
    }
}

Image dispatch(Product product, const Request& view, const Settings& resolved) {
    switch (product) {
    case Vespira:
        return vespiraRender(product, view, resolved);
    case Brasque:
    case Lumaveil:
    case Vitrane:
        return opticalRender(product, view, resolved);
    case Corvel:
    case Mirell:
    case Glissa:
    case Zonari:
    case Tessory:
    case Nestrel:
        return finishingRender(product, view, resolved);
    case Lingora:
    case Pulsane:
    case Threnna:
    case Calvane:
    case Horavel:
    case Tramell:
        return temporalRender(product, view, resolved);
    }
    throw std::invalid_argument("Unknown product");
}

bool isLayer(Product product, const Settings& resolved) {
    return product == Vespira && resolved.integer("vespira_output", 0) == 1;
}

inline bool finite(float v) { return std::fabs(v) <= std::numeric_limits<float>::max(); }

// Minimum with 1, then maximum with 0: one definition for both finishing cases.
inline float clampAlpha(float a) { return std::max(std::min(a, 1.0f), 0.0f); }

// How every pixel of the general case is finished.
struct PixelRule {
    float mix;
    bool layer;
    bool maskView;
    bool difference;
};

inline kelvra::Pixel finishPixel(const PixelRule& rule, kelvra::Pixel src, kelvra::Pixel out, float s) {
    float srcAlpha = src.a;
    if (rule.layer) {
        src = kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f};
        srcAlpha = 1.0f;
    }
    if (rule.maskView) {
        out = kelvra::Pixel{s, s, s, srcAlpha};
    } else {
        const float k = s * rule.mix;
        if (k <= 0.0f) {
            out = src;
        } else if (k >= 1.0f) {
            // The family's pixel stands.
        } else if (src.a == out.a) {
            out.r = src.r + k * (out.r - src.r);
            out.g = src.g + k * (out.g - src.g);
            out.b = src.b + k * (out.b - src.b);
            out.a = src.a + k * (out.a - src.a);
        } else {
            // Different alphas: mix as premultiplied light, then un-premultiply.
            const float as = (1.0f - k) * src.a;
            const float ao = out.a * k;
            const float total = as + ao;
            if (total > 1e-8f) {
                out.r = (ao * out.r + as * src.r) / total;
                out.g = (ao * out.g + as * src.g) / total;
                out.b = (ao * out.b + as * src.b) / total;
            } else {
                out.r = 0.0f;
                out.g = 0.0f;
                out.b = 0.0f;
            }
            out.a = total;
        }
        if (rule.difference) {
            // A zero difference shows as 18% linear grey.
            out.r = (out.r - src.r) * 0.5f + 0.18f;
            out.g = (out.g - src.g) * 0.5f + 0.18f;
            out.b = (out.b - src.b) * 0.5f + 0.18f;
            out.a = srcAlpha;
        }
    }
    if (!(finite(out.r) && finite(out.g) && finite(out.b) && finite(out.a))) {
        throw std::runtime_error(kNonFinite);
    }
    out.a = clampAlpha(out.a);
    return out;
}

// Full mix, no selection, Result view: only check and clamp, in blocks a
// compiler can keep in vector registers. Throws after the block that holds
// a non-finite value.
inline void checkAndClamp(kelvra::Pixel* row, int x0, int end) {
    bool bad = false;
    // Finiteness is judged on the family's raw values, before alpha is clamped.
    for (int x = x0; x < end; ++x) {
        kelvra::Pixel& p = row[x];
        bad |= !(static_cast<int>(finite(p.r)) & finite(p.g) & finite(p.b) & finite(p.a));
        p.a = clampAlpha(p.a);
    }
    if (bad) throw std::runtime_error(kNonFinite);
}

void finishFast(const std::function<bool()>& cancel, Image& result) {
    const int width = result.width;
    for (int y = 0; y < result.height; ++y) {
        poll(cancel);
        kelvra::Pixel* row = result.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x0 = 0; x0 < width; x0 += kPollBlock) {
            poll(cancel);
            checkAndClamp(row, x0, std::min(width, x0 + kPollBlock));
        }
    }
}

bool finishInParallel(Product product, const Image& result) {
    return product == Vespira &&
           static_cast<std::int64_t>(result.width) * static_cast<std::int64_t>(result.height) >=
               kParallelFinishPixels;
}

// The same per-pixel work over the runner, for the sky's large frames: each
// chunk is one block of up to 1024 pixels of a row (the sequential loop's
// poll block), so the calling thread polls the cancel callback between
// blocks of its own as the sequential loop does; worker threads never poll.
// `block(y, x0, end)` finishes pixels [x0, end) of row y.
template <class Block>
void finishRowBlocks(const std::function<bool()>& cancel, int width, int height, Block&& block) {
    const std::uint64_t perRow = static_cast<std::uint64_t>((width + kPollBlock - 1) / kPollBlock);
    const std::uint64_t blocks = perRow * static_cast<std::uint64_t>(height);
    boundedParallel(blocks, 1, cancelOf(cancel), [&](std::uint64_t first, std::uint64_t end, const std::atomic<bool>&) {
        for (std::uint64_t k = first; k < end; ++k) {
            const int y = static_cast<int>(k / perRow);
            const int x0 = static_cast<int>(k % perRow) * kPollBlock;
            block(y, x0, std::min(width, x0 + kPollBlock));
        }
    });
}

}  // namespace

namespace render_detail {

void finish(Product product, const Request& request, const Settings& resolved, const Selection& selection,
            std::int32_t backend, Image& result) {
    const Image& source = *request.source;
    const int view = resolved.integer("view", 0);
    const float mix = static_cast<float>(resolved.get("mix", 1.0));
    const bool constant = selection.mode == 0 && selection.mask == nullptr && selection.protection == nullptr;
    const float constValue = selection.invert ? 0.0f : 1.0f;

    const bool parallel = finishInParallel(product, result);
    const int width = result.width;
    const int height = result.height;
    kelvra::Pixel* out = result.pixels.data();

    if (view == 0 && product == Vespira && constant && mix * constValue >= 1.0f) {
        if (!parallel) {
            finishFast(request.cancel, result);
            return;
        }
        finishRowBlocks(request.cancel, width, height, [out, width](int y, int x0, int end) {
            checkAndClamp(out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), x0, end);
        });
        return;
    }

    const PixelRule rule{mix, isLayer(product, resolved), view == 1, view == 2};
    const kelvra::Pixel* src = source.pixels.data();
    auto weight = [&](int x, int y) { return constant ? constValue : selection.at(x, y); };

    if (product == Vespira && backend != 1 && parallel) {
        // Chunks of the sparse poll's length, aligned to it: the caller
        // polls between them, and once more at the end.
        const std::uint64_t count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        boundedParallel(count, kSparsePoll, cancelOf(request.cancel),
                        [&](std::uint64_t first, std::uint64_t end, const std::atomic<bool>&) {
                            for (std::uint64_t index = first; index < end; ++index) {
                                const int y = static_cast<int>(index / static_cast<std::uint64_t>(width));
                                const int x = static_cast<int>(index % static_cast<std::uint64_t>(width));
                                out[index] = finishPixel(rule, src[index], out[index], weight(x, y));
                            }
                        });
        return;
    }
    if (product == Vespira && backend != 1) {
        // The sky's accelerated path polls by linear index instead of by row.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint32_t index = static_cast<std::uint32_t>(y) * static_cast<std::uint32_t>(width) +
                                            static_cast<std::uint32_t>(x);
                if (index % kSparsePoll == 0) poll(request.cancel);
                out[index] = finishPixel(rule, src[index], out[index], weight(x, y));
            }
        }
        poll(request.cancel);
        return;
    }

    if (parallel) {
        finishRowBlocks(request.cancel, width, height, [&](int y, int x0, int end) {
            const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            for (int x = x0; x < end; ++x) {
                const std::size_t index = rowStart + static_cast<std::size_t>(x);
                out[index] = finishPixel(rule, src[index], out[index], weight(x, y));
            }
        });
        return;
    }
    for (int y = 0; y < height; ++y) {
        poll(request.cancel);
        const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x0 = 0; x0 < width; x0 += kPollBlock) {
            poll(request.cancel);
            const int end = std::min(width, x0 + kPollBlock);
            for (int x = x0; x < end; ++x) {
                const std::size_t index = rowStart + static_cast<std::size_t>(x);
                out[index] = finishPixel(rule, src[index], out[index], weight(x, y));
            }
        }
    }
}

}  // namespace render_detail

Image render(Product product, const Request& request, const Settings& settings) {
    checkRequest(request);
    checkBudget(request);
    const Spec& entry = spec(product);
    const Settings resolved = resolve(entry, settings);
    poll(request.cancel);

    const Image& source = *request.source;
    const int view = resolved.integer("view", 0);
    const float mix = static_cast<float>(resolved.get("mix", 1.0));
    const bool layer = isLayer(product, resolved);
    if (view == 0 && mix == 0.0f) return untouched(source, layer);

    // The matte product's renderer reads the Mask input itself.
    const Selection selection(request, resolved, product != Nestrel);
    const bool constant = selection.mode == 0 && selection.mask == nullptr && selection.protection == nullptr;
    if (constant && selection.invert && view == 0) return untouched(source, layer);

    Request v = request.renderView();
    if (product == Vitrane || product == Corvel || product == Vespira) {
        v.backend = resolved.integer("render_backend", request.backend);
    }

    Image result;
    if (view == 1) {
        // The mask view shows the selection only; no device is involved.
        result = Image(source.width, source.height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    } else {
        if (!eligibleForAcceleration(product, resolved)) {
            if (v.backend == 2) throw std::runtime_error(kNotAccelerated);
        } else {
            if (v.backend == 2) throw std::runtime_error(kNoMetal);
            if (v.backend == 0 && v.status != nullptr) v.status->notice = kNoMetal;
        }
        v.backend = 1;
        result = dispatch(product, v, resolved);
    }

    if (result.width != source.width || result.height != source.height || !pixelsMatch(result)) {
        throw std::logic_error("Engine returned incompatible dimensions");
    }
    render_detail::finish(product, request, resolved, selection, v.backend, result);
    return result;
}

}  // namespace orvanta
