// orvanta::render for any product, settings anywhere around their ranges,
// odd request geometry, non-finite pixels, optional inputs and histories of
// any size, and cancel callbacks that answer true after some polls. A render
// either returns an image of the source's size (finite, alpha in [0, 1],
// unless it is one of the two shortcuts that hand back the source) or refuses
// with one of the engine's documented exceptions; anything else aborts.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/families.hpp"
#include "orvanta/render.hpp"
#include "support/slot_budget.hpp"

namespace {

using orvanta::fuzz::Reader;
using orvanta::Image;
using orvanta::Product;
using kelvra::Pixel;

[[noreturn]] void fail(Product product, const char* what, const char* detail = "") {
    std::fprintf(stderr, "engine_fuzz: product %d: %s %s\n", static_cast<int>(product), what, detail);
    std::abort();
}

// Side lengths: mostly small, 1 x N and N x 1 often, 128 at most.
void pickSize(Reader& in, int limit, int& width, int& height) {
    switch (in.below(6)) {
        case 0: width = 1; height = 1; break;
        case 1: width = 1; height = in.between(1, limit); break;
        case 2: width = in.between(1, limit); height = 1; break;
        default: {
            // Large frames only when asked for twice, so slow renders stay rare.
            const int side = in.below(8) == 7 && in.below(4) == 3 ? limit : std::min(limit, 24);
            width = in.between(1, side);
            height = in.between(1, side);
        }
    }
}

Pixel readPixel(Reader& in) {
    const float r = in.pixel();
    const float g = in.pixel();
    const float b = in.pixel();
    const float a = in.pixel();
    return Pixel{r, g, b, a};
}

// Pixels: one colour, every pixel read, a smooth ramp, or pseudo-random
// values; the last three with a few values planted from the input.
void fillPixels(Reader& in, Image& image) {
    const std::size_t count = image.pixels.size();
    const int mode = in.below(4);
    if (mode == 0) {
        const Pixel p = readPixel(in);
        for (Pixel& q : image.pixels) q = p;
        return;
    }
    if (mode == 1) {
        for (Pixel& q : image.pixels) {
            if (in.done()) break;
            q = readPixel(in);
        }
        return;
    }
    std::uint32_t state = in.u32() | 1u;
    const float alpha = in.pixel();
    for (std::size_t i = 0; i < count; ++i) {
        Pixel& q = image.pixels[i];
        if (mode == 2) {
            const float t = count > 1 ? static_cast<float>(i) / static_cast<float>(count - 1) : 0.5f;
            q = Pixel{t, 1.0f - t, t * t, alpha};
        } else {
            float c[4];
            for (float& v : c) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                v = static_cast<float>(state >> 8) / 16777216.0f;
            }
            q = Pixel{c[0], c[1], c[2], c[3]};
        }
    }
    if (count == 0) return;
    const int planted = in.below(4);
    for (int k = 0; k < planted; ++k) {
        const std::size_t at = static_cast<std::size_t>(in.u32()) % count;
        float* channels = &image.pixels[at].r;
        channels[in.below(4)] = in.pixel();
    }
}

// An optional input: absent, of the source's size, of another size, or one
// whose pixels do not match its size.
std::unique_ptr<Image> optionalInput(Reader& in, int width, int height) {
    const int kind = in.below(6);
    if (kind == 0 || kind == 1) return nullptr;
    auto image = std::make_unique<Image>();
    if (kind == 2 || kind == 3) {
        *image = Image(width, height, Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    } else if (kind == 4) {
        int w = 1;
        int h = 1;
        pickSize(in, 64, w, h);
        *image = Image(w, h, Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    } else {
        // Empty, or a size its pixels do not fill.
        const int broken = in.below(3);
        if (broken == 1) {
            image->width = width;
            image->height = height;
        } else if (broken == 2) {
            image->width = in.between(-2, 3);
            image->height = in.between(-2, 3);
            image->pixels.resize(static_cast<std::size_t>(in.below(5)));
        }
        return image;
    }
    fillPixels(in, *image);
    return image;
}

double pickTime(Reader& in) {
    switch (in.below(8)) {
        case 0: return 0.0;
        case 1:
        case 2: return static_cast<double>(in.between(-30, 30));
        case 3: return static_cast<double>(in.between(-30, 30)) + 0.5;
        case 4: return static_cast<double>(static_cast<std::int32_t>(in.u32()));
        default: return in.real();
    }
}

// A positive factor (scale, aspect, frame rate) around `usual`.
// Unless `any`, nothing between 1e-300 and 0.5: the grain's work grows as
// the scale falls, up to its budget (see keepQuick).
double pickFactor(Reader& in, double usual, bool any) {
    const int pick = in.below(12);
    if (!any && (pick == 2 || pick == 4 || pick == 8 || pick == 9)) return usual;
    switch (pick) {
        case 1: return 0.5;
        case 2: return 0.25;
        case 3: return 2.0;
        case 4: return 1e-3;
        case 5: return 1e-300;
        case 6: return 1e300;
        case 7: return 0.0;
        case 8: return static_cast<double>(in.u32()) / 65536.0;
        case 9: return in.real();
        default: return usual;
    }
}

std::vector<orvanta::TimedImage> pickHistory(Reader& in, Product product, const orvanta::Settings& settings,
                                             double time, int width, int height) {
    std::vector<orvanta::TimedImage> history;
    const bool temporal = product >= orvanta::Lingora && product <= orvanta::Tramell;
    const int kind = in.below(temporal ? 4 : 8);
    if (kind == 0) return history;
    std::vector<double> times;
    if (kind == 1 || kind == 2) {
        // What the host would fetch for this frame.
        times = orvanta::frameTimes(product, settings, time);
        if (kind == 2 && !times.empty()) times.pop_back();
    } else {
        const int count = in.below(4) == 3 ? in.between(0, 40) : in.between(0, 10);
        for (int i = 0; i < count; ++i) times.push_back(in.below(4) == 0 ? pickTime(in) : time - (i + 1));
    }
    for (double t : times) {
        orvanta::TimedImage frame;
        frame.time = t;
        const int size = in.below(10);
        if (size == 9) {
            // Left empty.
        } else if (size >= 7) {
            int w = 1;
            int h = 1;
            pickSize(in, 32, w, h);
            frame.image = Image(w, h, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
            fillPixels(in, frame.image);
        } else {
            frame.image = Image(width, height, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
            fillPixels(in, frame.image);
        }
        history.push_back(std::move(frame));
    }
    return history;
}

// Work that stays within the engine's budgets but takes seconds under the
// sanitizers, whatever the frame's size: the sky's star population (half a
// second at the default density in a release build) and the film emulsion's
// particle cells, which grow as the grain shrinks against a 1080-row frame
// and as the render scale falls. Left out unless ORVANTA_FUZZ_SLOW is set,
// so every execution takes milliseconds and a timeout means a real hang.
bool slowPaths() {
    static const bool slow = std::getenv("ORVANTA_FUZZ_SLOW") != nullptr;
    return slow;
}

void keepQuick(Product product, orvanta::Settings& settings) {
    if (product == orvanta::Vespira) {
        auto it = settings.values.find("vespira_density");
        if (it == settings.values.end()) {
            settings.values["vespira_density"] = 0.004;
        } else if (it->second > 0.01 && it->second <= 2.0) {
            it->second *= 0.005;
        }
    }
    if (product == orvanta::Corvel) {
        // "Full source pixels" in place of the 1080-row reference.
        auto it = settings.values.find("corvel_scale");
        if (it == settings.values.end() || it->second == 0.0) settings.values["corvel_scale"] = 1.0;
    }
}

orvanta::Settings pickSettings(Reader& in, const orvanta::Spec& entry) {
    orvanta::Settings settings;
    for (const orvanta::ParamDef& def : entry.params) {
        if (in.below(16) == 15) continue;  // left out: the default applies
        settings.values[def.name] = in.around(def.minimum, def.maximum, def.defaultValue);
    }
    if (!slowPaths()) keepQuick(entry.product, settings);
    if (in.below(16) == 15) settings.values["not_a_parameter"] = in.real();
    return settings;
}

bool sameBits(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size() &&
           (a.pixels.empty() || std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(Pixel)) == 0);
}

double resolvedValue(const orvanta::Spec& entry, const orvanta::Settings& settings, const char* name,
                     double fallback) {
    for (const orvanta::ParamDef& def : entry.params) {
        if (def.name == name) return settings.get(name, def.defaultValue);
    }
    return fallback;
}

// What a successful render must return.
void checkResult(Product product, const orvanta::Spec& entry, const orvanta::Request& request,
                 const orvanta::Settings& settings, const Image& result) {
    const Image& source = *request.source;
    if (result.width != source.width || result.height != source.height ||
        result.pixels.size() != source.pixels.size()) {
        fail(product, "result of another size than the source");
    }
    auto whole = [](double v) { return static_cast<int>(std::floor(v + 0.5)); };
    const int view = whole(resolvedValue(entry, settings, "view", 0.0));
    const float mix = static_cast<float>(resolvedValue(entry, settings, "mix", 1.0));
    const bool inputs = (request.mask != nullptr && product != orvanta::Nestrel) || request.protection != nullptr;
    const bool emptySelection = whole(resolvedValue(entry, settings, "mask_mode", 0.0)) == 0 && !inputs &&
                                whole(resolvedValue(entry, settings, "mask_invert", 0.0)) == 1;
    if (view == 0 && (mix == 0.0f || emptySelection)) {
        const bool layer =
            product == orvanta::Vespira && whole(resolvedValue(entry, settings, "vespira_output", 0.0)) == 1;
        if (layer) {
            for (const Pixel& p : result.pixels) {
                if (p.r != 0.0f || p.g != 0.0f || p.b != 0.0f || p.a != 0.0f) fail(product, "layer shortcut not clear");
            }
        } else if (!sameBits(result, source)) {
            fail(product, "shortcut changed the source");
        }
        return;
    }
    for (const Pixel& p : result.pixels) {
        if (!std::isfinite(p.r) || !std::isfinite(p.g) || !std::isfinite(p.b) || !std::isfinite(p.a)) {
            fail(product, "non-finite value in a result");
        }
        if (!(p.a >= 0.0f && p.a <= 1.0f)) fail(product, "alpha outside [0, 1]");
    }
}

struct Outcome {
    bool rendered = false;
    bool cancelled = false;
    Image image;
};

// One render; every documented refusal is an answer, anything else aborts.
Outcome attempt(Product product, const orvanta::Request& request, const orvanta::Settings& settings,
                const std::atomic<bool>& cancelAnswered) {
    Outcome outcome;
    try {
        outcome.image = orvanta::render(product, request, settings);
        outcome.rendered = true;
    } catch (const orvanta::Cancelled&) {
        if (!cancelAnswered.load()) fail(product, "Cancelled without a cancel answer");
        outcome.cancelled = true;
    } catch (const std::invalid_argument&) {
    } catch (const std::length_error&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::runtime_error&) {
    } catch (const std::logic_error& e) {
        fail(product, "std::logic_error:", e.what());
    } catch (const std::exception& e) {
        fail(product, "undocumented exception:", e.what());
    } catch (...) {
        fail(product, "unknown exception");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    const Product product = static_cast<Product>(in.below(16));
    const orvanta::Spec& entry = orvanta::spec(product);

    int width = 1;
    int height = 1;
    pickSize(in, product == orvanta::Corvel && !slowPaths() ? 64 : 128, width, height);
    Image source(width, height, Pixel{0.0f, 0.0f, 0.0f, 1.0f});
    fillPixels(in, source);
    const Image sourceBefore = source;

    const orvanta::Settings settings = pickSettings(in, entry);

    orvanta::Request request;
    request.source = &source;
    const std::unique_ptr<Image> mask = optionalInput(in, width, height);
    const std::unique_ptr<Image> protection = optionalInput(in, width, height);
    const std::unique_ptr<Image> background = optionalInput(in, width, height);
    const std::unique_ptr<Image> reference = optionalInput(in, width, height);
    const std::unique_ptr<Image> normals = optionalInput(in, width, height);
    request.mask = mask.get();
    request.protection = protection.get();
    request.background = background.get();
    request.reference = reference.get();
    request.normals = normals.get();

    request.time = in.below(4) == 0 ? pickTime(in) : static_cast<double>(in.between(0, 12));
    const bool anyGeometry = slowPaths() || product != orvanta::Corvel;
    request.frameRate = pickFactor(in, 24.0, true);
    request.renderScaleX = pickFactor(in, 1.0, anyGeometry);
    request.renderScaleY = in.flag() ? request.renderScaleX : pickFactor(in, 1.0, anyGeometry);
    request.pixelAspect = pickFactor(in, 1.0, anyGeometry);
    std::vector<orvanta::TimedImage> history = pickHistory(in, product, settings, request.time, width, height);
    const bool asView = in.flag();
    if (asView) {
        request.historyView = &history;
    } else {
        request.history = history;
    }
    switch (in.below(8)) {
        case 1: request.backend = 1; break;
        case 2: request.backend = 2; break;
        case 3: request.backend = in.between(-3, 5); break;
        default: request.backend = 0;
    }
    request.reserved = in.below(8) == 7 ? static_cast<std::int32_t>(in.u32()) : 0;
    orvanta::RenderStatus status;
    if (in.flag()) request.status = &status;

    // A cancel callback that answers true from its N-th poll on.
    // Workers may poll it too, hence the atomics.
    auto polls = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    if (in.below(4) == 3) {
        const std::uint32_t after = in.below(4) == 0 ? in.u32() % 100000u : in.u32() % 64u;
        request.cancel = [polls, answered, after]() {
            if (polls->fetch_add(1) + 1 > after) answered->store(true);
            return answered->load();
        };
    }
    // Renders again with all the workers (and the first time with none):
    // the bits must not depend on the threads.
    const bool twice = in.below(8) == 7;

    const Outcome first = [&] {
        if (!twice) return attempt(product, request, settings, *answered);
        orvanta::testing::SlotBudget none(0);
        return attempt(product, request, settings, *answered);
    }();
    if (!sameBits(source, sourceBefore)) fail(product, "the source changed");
    if (first.rendered) checkResult(product, entry, request, settings, first.image);

    if (twice) {
        *polls = 0;
        *answered = false;
        orvanta::testing::SlotBudget all(15);
        const Outcome second = attempt(product, request, settings, *answered);
        // The polls are not the same at both budgets: while the caller waits
        // for its workers it polls every 2 ms on their behalf, so a busy
        // machine adds polls and the callback may cancel one render only.
        // Any other difference in the answer is a finding.
        if (first.rendered != second.rendered && !first.cancelled && !second.cancelled) {
            fail(product, "a second render answered otherwise");
        }
        // Only two finished renders have bits to compare.
        if (first.rendered && second.rendered && !sameBits(first.image, second.image)) {
            fail(product, "bits depend on the slot budget");
        }
    }
    return 0;
}
