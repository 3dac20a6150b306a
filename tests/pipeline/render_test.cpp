#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fake_families.hpp"
#include "orvanta/catalog.hpp"
#include "orvanta/render.hpp"
#include "orvanta/selection.hpp"
#include "pipeline_fixture.hpp"
#include "support/images.hpp"

namespace orvanta {
namespace {

using kelvra::Pixel;
using testing::requestOf;
using testing::samePixel;
using testing::samePixels;
using testing::settingsOf;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
// Serves both as the text of the exception when Metal is demanded and as the notice left in the
// status when the automatic choice settles for the CPU.
const char* const kNoMetal = "This build does not include Metal acceleration";
const char* const kNotAccelerated =
    "Metal acceleration is available for Vespira, Vitrane glass models 0.3/0.5 and Corvel model 0.3 only";

// A source whose every pixel differs, alpha included.
Image patterned(int w, int h) {
    Image image(w, h, Pixel{});
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Alpha steps through 0.25, 0.4167, 0.5833 and 0.75, so it is never 0 or 1, and a
            // result that takes its alpha from the wrong place shows up.
            image.pixels[static_cast<std::size_t>(y) * w + x] =
                Pixel{static_cast<float>(x) / w, static_cast<float>(y) / h, 0.5f + 0.01f * static_cast<float>(x % 7),
                      0.25f + 0.5f * static_cast<float>((x + y) % 4) / 3.0f};
        }
    }
    return image;
}

// The family's answer: every pixel of the source mapped by `f`.
fake::Responder mapped(std::function<Pixel(Pixel)> f) {
    return [f](Product, const Request& view, const Settings&) {
        Image out = *view.source;
        for (Pixel& p : out.pixels) p = f(p);
        return out;
    };
}

// The family's answer: one fixed image.
fake::Responder fixed(Image image) {
    // The image sits behind a shared pointer because the recorder copies the responder for every
    // call; such a copy then costs a pointer, and the pixels are copied only into the answer.
    auto shared = std::make_shared<Image>(std::move(image));
    return [shared](Product, const Request&, const Settings&) { return *shared; };
}

// How a call ended: "none", "Cancelled" or the exception's kind and text.
std::string outcome(const std::function<void()>& f) {
    // The order of the handlers matters: invalid_argument and length_error derive from
    // logic_error, so they have to be caught before it or their kind would be lost. Cancelled
    // comes first so that it is reported as such whatever its base class.
    try {
        f();
    } catch (const Cancelled&) {
        return "Cancelled";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (...) {
        return "other";
    }
    return "none";
}

// The settings a renderer of `product` would receive for `given`.
Settings resolvedOf(Product product, const Settings& given) {
    // Defaults first, then the given values on top. Unlike the pipeline, this neither drops names
    // the product does not know nor checks ranges, so callers have to pass valid names and values
    // of that product.
    Settings resolved = defaults(product);
    for (const auto& v : given.values) resolved.values[v.first] = v.second;
    return resolved;
}

// Resets on both sides of a test, since recorded calls and the responder would otherwise carry
// over into the next one.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

// ---------------------------------------------------------------- checks

TEST_F(Pipeline, RefusesBadRequestsInOrder) {
    const Image source = patterned(4, 3);
    // Three ways an image can contradict itself follow: no width, 11 pixels for a size of 4 x 3,
    // and a width of 5 that claims 15 pixels where 12 exist.
    Image empty;
    empty.width = 0;
    empty.height = 3;
    Image short1 = source;
    short1.pixels.pop_back();
    Image wide = source;
    wide.width = 5;

    struct Case {
        const char* name;
        std::function<void(Request&, Product&, Settings&)> change;
        std::string expected;
    };
    const std::string input = "invalid_argument: Invalid render input";
    const std::string dims = "invalid_argument: Invalid render image dimensions";
    // Rows that break two rules at once fix the order of the checks, since the message names the
    // rule tested first: request input, then images and history, then product, then parameters,
    // then cancel. Moving a check changes which message a caller gets for such a request.
    const Case cases[] = {
        {"null source", [](Request& r, Product&, Settings&) { r.source = nullptr; }, input},
        {"NaN time", [](Request& r, Product&, Settings&) { r.time = std::nan(""); }, input},
        {"infinite time", [](Request& r, Product&, Settings&) { r.time = kInf; }, input},
        {"zero frame rate", [](Request& r, Product&, Settings&) { r.frameRate = 0; }, input},
        {"negative frame rate", [](Request& r, Product&, Settings&) { r.frameRate = -24; }, input},
        {"NaN frame rate", [](Request& r, Product&, Settings&) { r.frameRate = std::nan(""); }, input},
        {"zero scale x", [](Request& r, Product&, Settings&) { r.renderScaleX = 0; }, input},
        {"infinite scale y", [](Request& r, Product&, Settings&) { r.renderScaleY = kInf; }, input},
        {"negative aspect", [](Request& r, Product&, Settings&) { r.pixelAspect = -1; }, input},
        {"empty source", [&](Request& r, Product&, Settings&) { r.source = &empty; }, input},
        {"short source", [&](Request& r, Product&, Settings&) { r.source = &short1; }, input},
        {"source width without pixels", [&](Request& r, Product&, Settings&) { r.source = &wide; }, input},
        {"input before product",
         [](Request& r, Product& p, Settings&) {
             r.time = kInf;
             p = static_cast<Product>(16);
         },
         input},
        {"bad mask", [&](Request& r, Product&, Settings&) { r.mask = &empty; }, dims},
        {"short protection", [&](Request& r, Product&, Settings&) { r.protection = &short1; }, dims},
        {"bad background", [&](Request& r, Product&, Settings&) { r.background = &wide; }, dims},
        {"bad reference", [&](Request& r, Product&, Settings&) { r.reference = &empty; }, dims},
        {"bad normals", [&](Request& r, Product&, Settings&) { r.normals = &short1; }, dims},
        {"bad history image", [&](Request& r, Product&, Settings&) { r.history.push_back(TimedImage{1.0, wide}); },
         dims},
        {"history time before its image",
         [&](Request& r, Product&, Settings&) { r.history.push_back(TimedImage{std::nan(""), wide}); },
         "invalid_argument: Invalid history time"},
        {"infinite history time",
         [&](Request& r, Product&, Settings&) { r.history.push_back(TimedImage{-kInf, source}); },
         "invalid_argument: Invalid history time"},
        {"images before product",
         [&](Request& r, Product& p, Settings&) {
             r.mask = &empty;
             p = static_cast<Product>(-1);
         },
         dims},
        {"product 16", [](Request&, Product& p, Settings&) { p = static_cast<Product>(16); },
         "invalid_argument: Unknown product"},
        {"product -1", [](Request&, Product& p, Settings&) { p = static_cast<Product>(-1); },
         "invalid_argument: Unknown product"},
        {"product before parameters",
         [](Request&, Product& p, Settings& s) {
             p = static_cast<Product>(40);
             s.values["mix"] = 7;
         },
         "invalid_argument: Unknown product"},
        {"mix above range", [](Request&, Product&, Settings& s) { s.values["mix"] = 1.5; },
         "invalid_argument: Invalid parameter mix"},
        {"mix below range", [](Request&, Product&, Settings& s) { s.values["mix"] = -0.001; },
         "invalid_argument: Invalid parameter mix"},
        {"NaN mix", [](Request&, Product&, Settings& s) { s.values["mix"] = std::nan(""); },
         "invalid_argument: Invalid parameter mix"},
        {"infinite rotation", [](Request&, Product&, Settings& s) { s.values["mask_rotation"] = kInf; },
         "invalid_argument: Invalid parameter mask_rotation"},
        {"half a view", [](Request&, Product&, Settings& s) { s.values["view"] = 1.5; },
         "invalid_argument: Invalid parameter view"},
        {"view past the options", [](Request&, Product&, Settings& s) { s.values["view"] = 3; },
         "invalid_argument: Invalid parameter view"},
        {"half a boolean",
         [](Request&, Product& p, Settings& s) {
             // The parameter is Vespira's, and names a product does not know are dropped without
             // an error, so the product has to be changed for the value to be judged.
             p = Vespira;
             s.values["vespira_lens_coupled"] = 0.5;
         },
         "invalid_argument: Invalid parameter vespira_lens_coupled"},
        {"boolean of 2",
         [](Request&, Product& p, Settings& s) {
             p = Vespira;
             s.values["vespira_faint_glow"] = 2;
         },
         "invalid_argument: Invalid parameter vespira_faint_glow"},
        {"parameters in catalog order",
         [](Request&, Product&, Settings& s) {
             // mask_channel is set first and also sorts first by name, yet the error is for
             // mask_mode: the walk follows the catalog's order, not that of the given values.
             s.values["mask_channel"] = 0.5;
             s.values["mask_mode"] = 0.5;
         },
         "invalid_argument: Invalid parameter mask_mode"},
        {"parameters before cancel",
         [](Request& r, Product&, Settings& s) {
             s.values["mask_invert"] = 0.25;
             r.cancel = [] { return true; };
         },
         "invalid_argument: Invalid parameter mask_invert"},
        {"cancel before the zero-mix shortcut",
         [](Request& r, Product&, Settings& s) {
             // Mix 0 alone would return the source without an error, so Cancelled shows that the
             // poll comes first.
             s.values["mix"] = 0;
             r.cancel = [] { return true; };
         },
         "Cancelled"},
    };
    for (const Case& c : cases) {
        Request request = requestOf(source);
        Product product = Mirell;
        Settings settings;
        c.change(request, product, settings);
        EXPECT_EQ(outcome([&] { render(product, request, settings); }), c.expected) << c.name;
    }
    EXPECT_EQ(fake::callCount(), 0u);
}

TEST_F(Pipeline, ReadsHistoryThroughTheRequestsView) {
    const Image source = patterned(4, 3);
    Image wide = source;
    wide.width = 5;
    // The offered frame claims 5 x 3 with 12 pixels while the request's own frame is valid, so the
    // failure can only come from the view.
    std::vector<TimedImage> offered{TimedImage{1.0, wide}};
    Request request = requestOf(source);
    request.history.push_back(TimedImage{1.0, source});
    request.historyView = &offered;
    EXPECT_EQ(outcome([&] { render(Lingora, request, Settings{}); }),
              "invalid_argument: Invalid render image dimensions");

    // The view's frames are the ones checked: a bad own history is not read.
    offered[0].image = source;
    request.history[0].image = wide;
    EXPECT_EQ(outcome([&] { render(Lingora, request, Settings{}); }), "none");
}

// Five inputs of 2^24 pixels each exceed the budget at the fifth image; four
// pass exactly. One image serves every input, so the test holds only one.
TEST_F(Pipeline, KeepsTheInputBudgetOf64MPixels) {
    // 4096 x 4096 is 2^24 pixels and the budget is 4 * 2^24 = 67108864. The request's source is
    // this image too, so a row that adds three full inputs lands exactly on the budget. The sum
    // runs over inputs, not over distinct images: the same pixels count again for each role.
    const Image full(4096, 4096, Pixel{});
    const Image one(1, 1, Pixel{});
    const std::string budget = "invalid_argument: Render input exceeds the 64M-pixel budget";
    // An invalid mix after the budget check shows that the budget passed.
    const Settings stop = settingsOf({{"mix", 2}});
    struct Case {
        const char* name;
        std::function<void(Request&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"four full images",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.background = &full;
         },
         "invalid_argument: Invalid parameter mix"},
        {"a fifth full image",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.background = &full;
             r.reference = &full;
         },
         budget},
        {"one pixel more",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.normals = &full;
             // The source and three full inputs, plus this one pixel, make 67108865: one too many
             // is enough.
             r.background = &one;
         },
         budget},
        {"history counts too",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.reference = &full;
             r.history.push_back(TimedImage{2.0, one});
         },
         budget},
        {"history time checked at its turn",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.reference = &full;
             // The source and three inputs fill the budget exactly, and this one-pixel frame would
             // exceed it, but its time is checked before its pixels are added.
             r.history.push_back(TimedImage{std::nan(""), one});
         },
         "invalid_argument: Invalid history time"},
        {"budget before a later history time",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.reference = &full;
             r.normals = &full;
             r.history.push_back(TimedImage{std::nan(""), one});
         },
         budget},
        {"budget before product",
         [&](Request& r) {
             r.mask = &full;
             r.protection = &full;
             r.reference = &full;
             r.normals = &full;
         },
         budget},
    };
    for (const Case& c : cases) {
        Request request = requestOf(full);
        c.change(request);
        // The change function receives only the request, so the row that needs a bad product is
        // picked by its name; 99 would give the unknown-product message if the budget were checked
        // later.
        const Product product = std::string(c.name) == "budget before product" ? static_cast<Product>(99) : Tessory;
        EXPECT_EQ(outcome([&] { render(product, request, stop); }), c.expected) << c.name;
    }
}

TEST_F(Pipeline, RefusesAnImageAboveThePerImageLimit) {
    const Image source(2, 2, Pixel{});
    Image big;
    big.width = 4097;
    big.height = 4096;
    // The pixel count matches the claimed size, 4097 * 4096 = 16781312, so the limit of 16777216
    // is the rule left to refuse it.
    big.pixels.resize(static_cast<std::size_t>(4097) * 4096);
    Request request = requestOf(source);
    request.mask = &big;
    EXPECT_EQ(outcome([&] { render(Mirell, request, Settings{}); }),
              "invalid_argument: Invalid render image dimensions");
    // As the source, the oversized image gets the dimensions message, while an empty or short
    // source gets the input message: the limit is a separate rule from the source's own
    // consistency.
    request.mask = nullptr;
    request.source = &big;
    EXPECT_EQ(outcome([&] { render(Mirell, request, Settings{}); }),
              "invalid_argument: Invalid render image dimensions");
}

// ------------------------------------------------------------ resolution

TEST_F(Pipeline, RendererReceivesExactlyTheProductsResolvedSettings) {
    const Image source = patterned(3, 2);
    const Request request = requestOf(source);
    // Mixes values on the edge of their ranges, which are inclusive, with names that some or all
    // products lack, to show that unknown names are dropped rather than refused.
    Settings given = settingsOf({{"mask_x", 2.0},           // at the maximum: passes
                                 {"mask_rotation", -180.0},  // at the minimum
                                 {"mask_feather", 0.5},
                                 {"vespira_density", 1.25},  // only product 15 knows it
                                 {"corvel_strength", 0.0},
                                 {"not_a_parameter", 5.0}});
    for (int p = 0; p < 16; ++p) {
        fake::reset();
        const Product product = static_cast<Product>(p);
        ASSERT_EQ(outcome([&] { render(product, request, given); }), "none") << p;
        const std::vector<fake::Call> calls = fake::calls();
        ASSERT_EQ(calls.size(), 1u) << p;
        EXPECT_EQ(calls[0].product, product);
        const Settings& seen = calls[0].settings;
        const Spec& entry = spec(product);
        // Equal sizes together with each catalog name being present prove that the two sets are
        // the same: nothing missing and nothing extra.
        ASSERT_EQ(seen.values.size(), entry.params.size()) << p;
        for (const ParamDef& def : entry.params) {
            ASSERT_EQ(seen.values.count(def.name), 1u) << p << " " << def.name;
            const auto it = given.values.find(def.name);
            EXPECT_EQ(seen.values.at(def.name), it == given.values.end() ? def.defaultValue : it->second)
                << p << " " << def.name;
        }
        EXPECT_EQ(seen.values.count("not_a_parameter"), 0u);
        EXPECT_EQ(seen.values.count("vespira_density"), p == Vespira ? 1u : 0u);
        // Product numbers are grouped by family: 0 to 2 optical, 3 to 8 finishing, 9 to 14
        // temporal, 15 sky. A product inserted into a group moves these bounds.
        const char* family = p <= 2 ? "optical" : p <= 8 ? "finishing" : p <= 14 ? "temporal" : "sky";
        EXPECT_EQ(calls[0].family, family) << p;
    }
}

TEST_F(Pipeline, RendererReceivesTheRenderView) {
    const Image source = patterned(3, 2);
    const Image mask(3, 2, Pixel{1, 1, 1, 1});
    const Image other(1, 1, Pixel{});
    RenderStatus status;
    int polls = 0;
    Request request = requestOf(source);
    request.mask = &mask;
    request.protection = &mask;
    request.background = &other;
    request.reference = &other;
    request.normals = &other;
    request.time = 12.5;
    request.frameRate = 30;
    request.renderScaleX = 0.5;
    request.renderScaleY = 0.25;
    request.pixelAspect = 2;
    request.cancel = [&polls] {
        ++polls;
        return false;
    };
    request.backend = 0;
    request.status = &status;
    request.reserved = 0;
    request.history.push_back(TimedImage{11.0, source});

    for (Product product : {Vespira, Brasque, Vitrane, Corvel, Nestrel, Lingora, Tramell}) {
        fake::reset();
        ASSERT_EQ(outcome([&] { render(product, request, Settings{}); }), "none") << product;
        const std::vector<fake::Call> calls = fake::calls();
        ASSERT_EQ(calls.size(), 1u);
        const Request& v = calls[0].view;
        // The renderer gets a separate view, not the caller's request. The images are compared by
        // address below because the view shares them instead of copying them.
        EXPECT_NE(calls[0].address, &request);
        EXPECT_EQ(v.source, &source);
        EXPECT_EQ(v.mask, &mask);  // even for the matte product: its renderer reads it
        EXPECT_EQ(v.protection, &mask);
        EXPECT_EQ(v.background, &other);
        EXPECT_EQ(v.reference, &other);
        EXPECT_EQ(v.normals, &other);
        EXPECT_TRUE(v.history.empty());
        EXPECT_EQ(v.historyView, &request.history);
        EXPECT_EQ(v.time, 12.5);
        EXPECT_EQ(v.frameRate, 30.0);
        EXPECT_EQ(v.renderScaleX, 0.5);
        EXPECT_EQ(v.renderScaleY, 0.25);
        EXPECT_EQ(v.pixelAspect, 2.0);
        // The request asked for 0; the device is decided before the renderer runs, so the renderer
        // sees the outcome, 1.
        EXPECT_EQ(v.backend, 1);
        EXPECT_EQ(v.status, &status);
        EXPECT_EQ(v.reserved, 0);
        ASSERT_TRUE(static_cast<bool>(v.cancel));
        // The render itself has polled by now, so the count is compared around one direct call;
        // the step of one shows that the view forwards to the caller's callback.
        const int before = polls;
        EXPECT_FALSE(v.cancel());
        EXPECT_EQ(polls, before + 1);
    }

    // History held by another request reaches the renderer through the view.
    std::vector<TimedImage> elsewhere{TimedImage{10.0, source}, TimedImage{9.0, source}};
    request.historyView = &elsewhere;
    request.cancel = nullptr;
    fake::reset();
    render(Horavel, request, Settings{});
    ASSERT_EQ(fake::callCount(), 1u);
    EXPECT_EQ(fake::calls()[0].view.historyView, &elsewhere);
    EXPECT_FALSE(static_cast<bool>(fake::calls()[0].view.cancel));
}

// ------------------------------------------------------------- shortcuts

TEST_F(Pipeline, ZeroMixReturnsTheSourceBitForBitWithoutRendering) {
    Image source = patterned(5, 4);
    // The finishing step would refuse the NaN and the infinity, so a successful return also shows
    // that this step is skipped.
    source.pixels[3] = Pixel{kNaNf, -kInff, 7.0f, -3.0f};  // stored values pass untouched
    const Request request = requestOf(source);
    fake::reset(mapped([](Pixel) { return Pixel{9, 9, 9, 9}; }));
    struct Case {
        Product product;
        Settings settings;
        bool transparent;
    };
    // There are two ways to have nothing to mix: a mix of zero, or an empty selection, which the
    // full frame becomes when inverted. A mix of 1e-60 counts as zero because it is far below the
    // smallest positive float, about 1.4e-45.
    const Case cases[] = {
        {Mirell, settingsOf({{"mix", 0}}), false},
        {Vespira, settingsOf({{"mix", 0}}), false},
        // The device rule comes later: a refused device does not matter here.
        {Vitrane, settingsOf({{"mix", 0}, {"render_backend", 2}, {"algorithm", 1}}), false},
        {Vespira, settingsOf({{"mix", 1e-60}}), false},  // zero in single precision
        {Vespira, settingsOf({{"mix", 0}, {"vespira_output", 1}}), true},
        {Mirell, settingsOf({{"mask_invert", 1}}), false},
        {Nestrel, settingsOf({{"mask_invert", 1}}), false},
        {Vespira, settingsOf({{"mask_invert", 1}, {"vespira_output", 1}}), true},
    };
    for (const Case& c : cases) {
        const Image result = render(c.product, request, c.settings);
        // The sky layer is mixed over transparent black instead of the source, so with nothing
        // mixed in the result is an empty frame of the source's size.
        if (c.transparent) {
            ASSERT_EQ(result.pixels.size(), source.pixels.size());
            EXPECT_EQ(result.width, 5);
            EXPECT_EQ(result.height, 4);
            for (const Pixel& p : result.pixels) EXPECT_TRUE(samePixel(p, Pixel{0, 0, 0, 0}));
        } else {
            EXPECT_TRUE(samePixels(result, source)) << c.product;
        }
    }
    EXPECT_EQ(fake::callCount(), 0u);
}

TEST_F(Pipeline, ShortcutsNeedAnEmptySelectionInTheResultView) {
    const Image source = patterned(5, 4);
    const Image mask(5, 4, Pixel{1, 1, 1, 1});
    Request request = requestOf(source);
    request.mask = &mask;
    // Each of these renders: the selection is not empty, or the view is a diagnostic.
    const std::pair<Product, Settings> cases[] = {
        {Mirell, settingsOf({{"mask_invert", 1}})},  // the Mask input is part of the selection
        {Mirell, settingsOf({{"mix", 0}, {"view", 2}})},
        {Mirell, settingsOf({{"mask_invert", 1}, {"view", 2}})},
        {Mirell, settingsOf({{"mask_mode", 1}, {"mask_invert", 1}})},
    };
    // Only the call count is tested here: one call means that no shortcut was taken.
    for (const auto& c : cases) {
        fake::reset();
        render(c.first, request, c.second);
        EXPECT_EQ(fake::callCount(), 1u);
    }
    // The matte product's Mask is its own: the inverted full frame is empty.
    fake::reset();
    EXPECT_TRUE(samePixels(render(Nestrel, request, settingsOf({{"mask_invert", 1}})), source));
    EXPECT_EQ(fake::callCount(), 0u);
}

// ---------------------------------------------------------------- device

TEST_F(Pipeline, DevicePolicy) {
    const Image source = patterned(3, 3);
    struct Case {
        Product product;
        Settings settings;
        std::int32_t requestBackend;
        std::string expected;
        bool notice;
    };
    const std::string noMetal = std::string("runtime_error: ") + kNoMetal;
    const std::string notAccelerated = std::string("runtime_error: ") + kNotAccelerated;
    // A demand for Metal, render_backend 2, fails with one of two texts. Vespira, Corvel with
    // algorithm 2, and Vitrane with algorithm 2 or 3 get the text about the build; the other
    // combinations tried get the text listing what is supported. Vitrane with algorithm 3 and
    // vitrane_geometry 3 belongs to the second group. Under the automatic choice the first group
    // renders on the CPU and leaves a notice, and the second renders without one.
    const Case cases[] = {
        {Vespira, Settings{}, 0, "none", true},  // Automatic by default
        {Vespira, settingsOf({{"render_backend", 1}}), 0, "none", false},
        {Vespira, settingsOf({{"render_backend", 1}}), 2, "none", false},  // the product's choice wins
        {Vespira, settingsOf({{"render_backend", 2}}), 1, noMetal, false},
        {Vespira, settingsOf({{"render_backend", 2}, {"view", 2}}), 1, noMetal, false},
        {Vitrane, settingsOf({{"algorithm", 0}, {"render_backend", 2}}), 0, notAccelerated, false},
        {Vitrane, settingsOf({{"algorithm", 1}, {"render_backend", 2}}), 0, notAccelerated, false},
        {Vitrane, settingsOf({{"algorithm", 2}, {"render_backend", 2}}), 0, noMetal, false},
        {Vitrane, settingsOf({{"algorithm", 3}, {"render_backend", 2}, {"vitrane_geometry", 2}}), 0, noMetal, false},
        {Vitrane, settingsOf({{"algorithm", 3}, {"render_backend", 2}, {"vitrane_geometry", 3}}), 0, notAccelerated,
         false},
        {Vitrane, settingsOf({{"algorithm", 3}, {"vitrane_geometry", 3}}), 0, "none", false},
        {Vitrane, settingsOf({{"algorithm", 2}, {"vitrane_geometry", 1}}), 0, "none", true},
        {Vitrane, settingsOf({{"algorithm", 1}}), 0, "none", false},
        {Corvel, settingsOf({{"algorithm", 2}, {"render_backend", 2}}), 0, noMetal, false},
        {Corvel, settingsOf({{"algorithm", 1}, {"render_backend", 2}}), 0, notAccelerated, false},
        {Corvel, settingsOf({{"algorithm", 2}}), 0, "none", true},
        {Corvel, settingsOf({{"algorithm", 0}}), 0, "none", false},
        // Without a device parameter the request's device stands.
        {Mirell, Settings{}, 2, notAccelerated, false},
        {Lingora, Settings{}, 2, notAccelerated, false},
        {Brasque, Settings{}, 0, "none", false},
        {Mirell, Settings{}, 1, "none", false},
        // The mask view involves no device.
        {Vespira, settingsOf({{"render_backend", 2}, {"view", 1}}), 0, "none", false},
        {Vitrane, settingsOf({{"algorithm", 0}, {"render_backend", 2}, {"view", 1}}), 0, "none", false},
        {Mirell, settingsOf({{"view", 1}}), 2, "none", false},
    };
    for (const Case& c : cases) {
        // The status is optional, so each case must end the same way without it; the local status
        // then stays empty, which the notice check below expects.
        for (bool withStatus : {true, false}) {
            fake::reset();
            RenderStatus status;
            Request request = requestOf(source);
            request.backend = c.requestBackend;
            if (withStatus) request.status = &status;
            EXPECT_EQ(outcome([&] { render(c.product, request, c.settings); }), c.expected) << c.product;
            EXPECT_EQ(status.notice, c.notice && withStatus ? kNoMetal : "") << c.product;
            const bool maskView = c.settings.get("view", 0) == 1;
            const bool rendered = c.expected == "none" && !maskView;
            ASSERT_EQ(fake::callCount(), rendered ? 1u : 0u) << c.product;
            if (rendered) {
                EXPECT_EQ(fake::calls()[0].view.backend, 1);
            }
        }
    }
}

// ------------------------------------------------------------ the result

TEST_F(Pipeline, RefusesAResultOfAnotherSize) {
    const Image source = patterned(4, 3);
    const Request request = requestOf(source);
    // The first two have the right sides but 11 or 13 pixels; the third has the right 12 pixels
    // but its sides are exchanged. Refusing all three takes a check of the pixel count and of the
    // sides.
    Image shorter = source;
    shorter.pixels.pop_back();
    Image longer = source;
    longer.pixels.push_back(Pixel{});
    Image relabelled = source;
    relabelled.width = 3;
    relabelled.height = 4;
    for (const Image* wrong : {&shorter, &longer, &relabelled}) {
        for (Product product : {Vespira, Mirell}) {
            fake::reset(fixed(*wrong));
            EXPECT_EQ(outcome([&] { render(product, request, Settings{}); }),
                      "logic_error: Engine returned incompatible dimensions");
        }
    }
    fake::reset(fixed(Image(5, 3, Pixel{})));
    EXPECT_EQ(outcome([&] { render(Lingora, request, Settings{}); }),
              "logic_error: Engine returned incompatible dimensions");
}

TEST_F(Pipeline, LetsTheFamilysExceptionsThrough) {
    const Image source = patterned(4, 3);
    const Request request = requestOf(source);
    // length_error derives from logic_error, the type the pipeline throws for a wrong size, so a
    // handler inside the pipeline that rewrapped it would change this outcome.
    fake::reset([](Product, const Request&, const Settings&) -> Image { throw std::length_error("scratch"); });
    EXPECT_EQ(outcome([&] { render(Lumaveil, request, Settings{}); }), "length_error: scratch");
    fake::reset([](Product, const Request&, const Settings&) -> Image { throw Cancelled{}; });
    EXPECT_EQ(outcome([&] { render(Vespira, request, Settings{}); }), "Cancelled");
}

TEST_F(Pipeline, MixesByTheSelectionWeight) {
    struct Case {
        const char* name;
        Pixel src;
        Pixel out;
        float mix;
        Pixel expected;
    };
    // The mix works on premultiplied colour and divides by the mixed alpha. In the second row
    // alpha is 0.5 * 1 + 0.5 * 0 = 0.5, red is 0.5 * 1 * 0.2 = 0.1, and 0.1 / 0.5 = 0.2, so a
    // transparent pixel adds no colour. In the fourth row the alpha of 5e-10 is too small to
    // divide by and the colour becomes black. A full mix returns the result's own values, even
    // outside 0 to 1.
    const Case cases[] = {
        {"equal alphas interpolate", {0.25f, 0.5f, 1.0f, 0.5f}, {0.75f, 0.0f, 2.0f, 0.5f}, 0.5f,
         {0.5f, 0.25f, 1.5f, 0.5f}},
        {"transparent result over opaque source", {0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 1.0f, 1.0f, 0.0f}, 0.5f,
         {0.2f, 0.4f, 0.6f, 0.5f}},
        {"opaque result over transparent source", {5.0f, 5.0f, 5.0f, 0.0f}, {0.5f, 0.25f, 2.0f, 1.0f}, 0.25f,
         {0.5f, 0.25f, 2.0f, 0.25f}},
        {"nearly nothing left", {1.0f, 1.0f, 1.0f, 1e-9f}, {1.0f, 1.0f, 1.0f, 0.0f}, 0.5f, {0.0f, 0.0f, 0.0f, 5e-10f}},
        {"full mix keeps the result", {0.2f, 0.4f, 0.6f, 1.0f}, {3.0f, -1.0f, 0.5f, 0.75f}, 1.0f,
         {3.0f, -1.0f, 0.5f, 0.75f}},
    };
    for (const Case& c : cases) {
        const Image source(2, 1, c.src);
        fake::reset(fixed(Image(2, 1, c.out)));
        const Image result = render(Mirell, requestOf(source), settingsOf({{"mix", c.mix}}));
        for (const Pixel& p : result.pixels) {
            EXPECT_TRUE(samePixel(p, c.expected))
                << c.name << ": " << p.r << " " << p.g << " " << p.b << " " << p.a;
        }
    }

    // Unequal alphas in general: premultiplied mix, then un-premultiplied.
    const Pixel src{0.2f, 0.4f, 0.6f, 1.0f};
    // With mix 0.25, alpha is 0.25 * 0.5 + 0.75 * 1 = 0.875. Red is 0.25 * 0.5 * 1 = 0.125 from
    // the result plus 0.75 * 0.2 = 0.15 from the source, and 0.275 / 0.875 is about 0.314. The
    // division rounds, hence the tolerances.
    const Pixel out{1.0f, 0.0f, 0.5f, 0.5f};
    const Image source(1, 1, src);
    fake::reset(fixed(Image(1, 1, out)));
    const Pixel p = render(Mirell, requestOf(source), settingsOf({{"mix", 0.25}})).pixels[0];
    EXPECT_NEAR(p.a, 0.875f, 1e-7);
    EXPECT_NEAR(p.r, (0.125f + 0.75f * 0.2f) / 0.875f, 1e-6);
    EXPECT_NEAR(p.g, (0.75f * 0.4f) / 0.875f, 1e-6);
    EXPECT_NEAR(p.b, (0.125f * 0.5f + 0.75f * 0.6f) / 0.875f, 1e-6);
}

TEST_F(Pipeline, WeightsEachPixelByTheSelectionTimesMix) {
    const int w = 40;
    const int h = 30;
    const Image source = patterned(w, h);
    Image mask(w / 2, h / 2, Pixel{});
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) mask.pixels[i].a = static_cast<float>(i % 9) / 8.0f;
    Request request = requestOf(source);
    request.mask = &mask;
    const Settings settings = settingsOf({{"mask_mode", 1}, {"mix", 0.75}, {"mask_rotation", 20}});
    // Equal alphas everywhere, so each pixel is src + k * (out - src).
    fake::reset(mapped([](Pixel p) { return Pixel{p.r + 1.0f, p.g * 0.5f, -p.b, p.a}; }));
    const Image result = render(Glissa, request, settings);
    // Built from the same request and the resolved settings, so the test takes the weights from
    // the selection and judges only the mixing. The true lets the request's Mask take part.
    const Selection sel(request, resolvedOf(Glissa, settings), true);
    int inside = 0;
    int outside = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Pixel s = source.pixels[static_cast<std::size_t>(y) * w + x];
            const Pixel o{s.r + 1.0f, s.g * 0.5f, -s.b, s.a};
            // Computed in float like the pipeline's own weight, since the comparisons below are
            // exact.
            const float k = sel.at(x, y) * 0.75f;
            const Pixel& got = result.pixels[static_cast<std::size_t>(y) * w + x];
            // Weight zero has to give back the source's bits, not a value computed from them.
            if (k <= 0.0f) {
                ++outside;
                EXPECT_TRUE(samePixel(got, s));
            } else {
                ++inside;
                EXPECT_EQ(got.r, s.r + k * (o.r - s.r));
                EXPECT_EQ(got.g, s.g + k * (o.g - s.g));
                EXPECT_EQ(got.b, s.b + k * (o.b - s.b));
                EXPECT_EQ(got.a, s.a);
            }
        }
    }
    // Guards the loop against proving too little: a selection that missed or covered the whole
    // frame would leave one branch untested.
    EXPECT_GT(inside, 0);
    EXPECT_GT(outside, 0);
}

TEST_F(Pipeline, SkyLayerMixesAgainstTransparentBlack) {
    const Image source(2, 2, Pixel{0.3f, 0.3f, 0.3f, 1.0f});
    fake::reset(fixed(Image(2, 2, Pixel{1.0f, 2.0f, 4.0f, 1.0f})));
    // Over transparent black, a mix of 0.5 halves alpha and leaves colour alone: red is 0.5 * 1 *
    // 1 = 0.5 premultiplied, and 0.5 / 0.5 = 1. The source's 0.3 grey must not appear.
    const Image half = render(Vespira, requestOf(source), settingsOf({{"vespira_output", 1}, {"mix", 0.5}}));
    for (const Pixel& p : half.pixels) EXPECT_TRUE(samePixel(p, Pixel{1.0f, 2.0f, 4.0f, 0.5f}));
    const Image diff = render(Vespira, requestOf(source), settingsOf({{"vespira_output", 1}, {"view", 2}}));
    const Pixel shown{1.0f * 0.5f + 0.18f, 2.0f * 0.5f + 0.18f, 4.0f * 0.5f + 0.18f, 1.0f};
    for (const Pixel& p : diff.pixels) EXPECT_TRUE(samePixel(p, shown));
}

// ----------------------------------------------------------------- views

TEST_F(Pipeline, SelectionMaskViewShowsTheWeightWithoutRendering) {
    const int w = 24;
    const int h = 10;
    const Image source = patterned(w, h);
    const Image mask(w, h, Pixel{1, 1, 1, 0.5f});
    Request request = requestOf(source);
    request.mask = &mask;
    // Mix 0 has no part in this view: the weight is shown as the selection gives it, and the
    // zero-mix shortcut does not apply.
    const Settings settings = settingsOf({{"view", 1}, {"mask_mode", 2}, {"mix", 0}});
    for (Product product : {Zonari, Nestrel, Vespira}) {
        for (int output : {0, 1}) {
            if (output == 1 && product != Vespira) continue;
            Settings s = settings;
            if (product == Vespira) s.values["vespira_output"] = output;
            const Image result = render(product, request, s);
            // The last argument is false for Nestrel, whose Mask is read by its renderer and left
            // out of the selection.
            const Selection sel(request, resolvedOf(product, s), product != Nestrel);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const float v = sel.at(x, y);
                    // In layer mode the view is opaque; otherwise it keeps the source's alpha.
                    const float alpha = output == 1 ? 1.0f : source.pixels[static_cast<std::size_t>(y) * w + x].a;
                    EXPECT_TRUE(samePixel(result.pixels[static_cast<std::size_t>(y) * w + x], Pixel{v, v, v, alpha}));
                }
            }
            // The matte product's Mask does not reach the selection.
            if (product == Nestrel) {
                EXPECT_EQ(result.pixels[0].r, 1.0f);
            }
            if (product == Zonari) {
                // The selection's own weight at this corner is 1, as Nestrel shows above, and the
                // Mask's alpha of 0.5 scales it: 1 * 0.5 = 0.5.
                EXPECT_EQ(result.pixels[0].r, 0.5f);
            }
        }
    }
    EXPECT_EQ(fake::callCount(), 0u);

    // An empty selection is shown, not short-cut.
    const Image shown = render(Mirell, requestOf(source), settingsOf({{"view", 1}, {"mask_invert", 1}}));
    // The inverted full frame weighs 0 everywhere, so the view is black but still keeps the
    // source's alpha.
    for (std::size_t i = 0; i < shown.pixels.size(); ++i) {
        EXPECT_TRUE(samePixel(shown.pixels[i], Pixel{0, 0, 0, source.pixels[i].a}));
    }
}

TEST_F(Pipeline, EffectDifferenceViewCentresOnEighteenPercentGrey) {
    const Image source = patterned(6, 5);
    const Request request = requestOf(source);
    // An unchanged pixel is 0.18 grey; mix 0 renders and shows no difference.
    for (double mix : {1.0, 0.0}) {
        fake::reset();
        const Image same = render(Corvel, request, settingsOf({{"view", 2}, {"mix", mix}}));
        EXPECT_EQ(fake::callCount(), 1u);
        for (std::size_t i = 0; i < same.pixels.size(); ++i) {
            EXPECT_TRUE(samePixel(same.pixels[i], Pixel{0.18f, 0.18f, 0.18f, source.pixels[i].a}));
        }
    }
    // The answer's alpha of 0.1 differs from every source alpha, so a view that took its alpha
    // from the result would fail the last check.
    fake::reset(mapped([](Pixel p) { return Pixel{p.r + 0.5f, p.g - 0.25f, p.b, 0.1f}; }));
    const Image diff = render(Corvel, request, settingsOf({{"view", 2}}));
    for (std::size_t i = 0; i < diff.pixels.size(); ++i) {
        const Pixel& s = source.pixels[i];
        const Pixel& d = diff.pixels[i];
        // Adding to the source and subtracting it again looks redundant but reproduces the
        // rounding of the float difference, which need not be exactly 0.5.
        EXPECT_EQ(d.r, ((s.r + 0.5f) - s.r) * 0.5f + 0.18f);
        EXPECT_EQ(d.g, ((s.g - 0.25f) - s.g) * 0.5f + 0.18f);
        EXPECT_EQ(d.b, 0.18f);
        EXPECT_EQ(d.a, s.a);
    }
}

// ---------------------------------------------- non-finite output, alpha

TEST_F(Pipeline, RefusesNonFiniteOutput) {
    const Image source = patterned(1500, 2);
    struct Case {
        Product product;
        int channel;
        float value;
    };
    // Infinite alpha matters here: clamping would turn it into 0 or 1, so the test for finite
    // values has to look at alpha before the clamp.
    const Case cases[] = {
        {Vespira, 0, kNaNf}, {Vespira, 1, kInff}, {Vespira, 2, -kInff}, {Vespira, 3, kNaNf}, {Vespira, 3, kInff},
        {Vespira, 3, -kInff}, {Mirell, 0, kNaNf}, {Mirell, 2, kInff}, {Mirell, 3, kNaNf}, {Mirell, 3, kInff},
        {Lingora, 3, -kInff},
    };
    for (const Case& c : cases) {
        // The first pixel, the end of the first row and the end of the frame, 2 * 1500 - 1 = 2999.
        // A row of 1500 splits into blocks of 1024 and 476 pixels, so the last two positions fall
        // in short blocks.
        for (std::size_t at : {std::size_t{0}, std::size_t{1499}, std::size_t{2999}}) {
            Image out = source;
            float* channels = &out.pixels[at].r;
            channels[c.channel] = c.value;
            fake::reset(fixed(out));
            EXPECT_EQ(outcome([&] { render(c.product, requestOf(source), Settings{}); }),
                      "runtime_error: Non-finite engine output")
                << c.product << " " << c.channel << " " << at;
        }
    }
    // A non-finite result that the mix would blend in fails too.
    Image out = source;
    out.pixels[5].g = kNaNf;
    fake::reset(fixed(out));
    EXPECT_EQ(outcome([&] { render(Mirell, requestOf(source), settingsOf({{"mix", 0.5}})); }),
              "runtime_error: Non-finite engine output");
}

TEST_F(Pipeline, ClampsAlphaAndLeavesColourAlone) {
    const Image source(3, 1, Pixel{0.5f, 0.5f, 0.5f, 1.0f});
    // Alpha 1.7 becomes 1 and -0.5 becomes 0, while red 2 and green -1 pass as they are. The pixel
    // clamped to alpha 0 keeps its colour too: a full mix takes over the result's colour, unlike
    // the nearly transparent row of the mix test, which turns black.
    Image out(3, 1, Pixel{});
    out.pixels[0] = Pixel{2.0f, -1.0f, 0.25f, 1.7f};
    out.pixels[1] = Pixel{0.1f, 0.2f, 0.3f, -0.5f};
    out.pixels[2] = Pixel{0.1f, 0.2f, 0.3f, 0.3f};
    const Pixel expected[3] = {{2.0f, -1.0f, 0.25f, 1.0f}, {0.1f, 0.2f, 0.3f, 0.0f}, {0.1f, 0.2f, 0.3f, 0.3f}};
    for (Product product : {Vespira, Glissa, Pulsane}) {
        fake::reset(fixed(out));
        const Image result = render(product, requestOf(source), Settings{});
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(samePixel(result.pixels[i], expected[i])) << product << " " << i;
    }
}

// ---------------------------------------------------------- cancellation

TEST_F(Pipeline, PollsCancelAtItsCadence) {
    struct Case {
        const char* name;
        Product product;
        Settings settings;
        int width;
        int height;
        int polls;
    };
    // 2500 columns make three blocks (1024, 1024 and 452), so three rows poll 1 + 3 * (1 + 3) = 13
    // times. With linear polling, 2500 * 10 = 25000 pixels at one poll per 16384 give 2, plus the
    // first and the last poll. A shortcut leaves only the first poll. Sparser polls would make a
    // cancel wait longer.
    const Case cases[] = {
        // Once before the shortcuts, then per row and per 1024 pixels of a row.
        {"general case", Mirell, Settings{}, 2500, 3, 1 + 3 * (1 + 3)},
        {"fast case", Vespira, Settings{}, 2500, 3, 1 + 3 * (1 + 3)},
        {"exact block", Mirell, Settings{}, 1024, 4, 1 + 4 * (1 + 1)},
        {"difference view", Vespira, settingsOf({{"view", 2}}), 2500, 3, 1 + 3 * (1 + 3)},
        {"cpu mask view", Vespira, settingsOf({{"view", 1}, {"render_backend", 1}}), 2500, 10, 1 + 10 * (1 + 3)},
        // The sky's other devices poll by linear index, and once at the end.
        {"automatic mask view", Vespira, settingsOf({{"view", 1}}), 2500, 10, 1 + 2 + 1},
        {"metal mask view", Vespira, settingsOf({{"view", 1}, {"render_backend", 2}}), 16384, 2, 1 + 2 + 1},
        {"other product mask view", Mirell, settingsOf({{"view", 1}}), 2500, 2, 1 + 2 * (1 + 3)},
        {"zero mix", Mirell, settingsOf({{"mix", 0}}), 2500, 3, 1},
        {"empty selection", Vespira, settingsOf({{"mask_invert", 1}}), 2500, 3, 1},
    };
    for (const Case& c : cases) {
        const Image source(c.width, c.height, Pixel{0.5f, 0.5f, 0.5f, 1.0f});
        int polls = 0;
        Request request = requestOf(source);
        request.cancel = [&polls] {
            ++polls;
            return false;
        };
        render(c.product, request, c.settings);
        EXPECT_EQ(polls, c.polls) << c.name;

        // A true answer at the first or last of those polls stops the render.
        for (int stopAt : {1, c.polls}) {
            // The callback is true at one poll only, so a pipeline that polled again would raise
            // the count past stopAt and fail the second check. Stopping at the last poll shows
            // that even then no image is returned.
            int seen = 0;
            request.cancel = [&seen, stopAt] { return ++seen == stopAt; };
            EXPECT_EQ(outcome([&] { render(c.product, request, c.settings); }), "Cancelled") << c.name;
            EXPECT_EQ(seen, stopAt) << c.name;
        }
    }
}

TEST_F(Pipeline, CancelledBeforeRenderingNeverCallsTheRenderer) {
    const Image source = patterned(4, 4);
    Request request = requestOf(source);
    request.cancel = [] { return true; };
    EXPECT_EQ(outcome([&] { render(Vespira, request, Settings{}); }), "Cancelled");
    EXPECT_EQ(fake::callCount(), 0u);
}

// ------------------------------------------- fast and general cases agree

TEST_F(Pipeline, FastAndGeneralCasesGiveTheSameBits) {
    // Each row has two full blocks and one of 52 pixels, so block borders fall inside the compared
    // frames.
    const int w = 2100;
    const int h = 3;
    const Image source = patterned(w, h);
    Image out(w, h, Pixel{});
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        // v runs from -1 to 3, so colours go below 0 and above 1, and alpha needs the clamp at
        // both ends whichever path is taken.
        const float v = static_cast<float>(i % 101) / 25.0f - 1.0f;
        out.pixels[i] = Pixel{v, -v * 3.0f, v * v, v * 1.5f};  // alpha from -1.5 to 4.5
    }
    fake::reset(fixed(out));
    const Request request = requestOf(source);
    const Image fast = render(Vespira, request, Settings{});
    // An ellipse that covers the whole frame at weight 1 takes the general path.
    const Image covered =
        render(Vespira, request, settingsOf({{"mask_mode", 1}, {"mask_width", 3}, {"mask_height", 3}}));
    // The layer has transparent black below it instead of the source; at full weight nothing of
    // what lies below remains, so the bits must match.
    const Image layered = render(Vespira, request, settingsOf({{"vespira_output", 1}}));
    const Image layeredCovered = render(
        Vespira, request, settingsOf({{"vespira_output", 1}, {"mask_mode", 1}, {"mask_width", 3}, {"mask_height", 3}}));
    const Image other = render(Glissa, request, Settings{});
    EXPECT_TRUE(samePixels(fast, covered));
    EXPECT_TRUE(samePixels(fast, layered));
    EXPECT_TRUE(samePixels(fast, layeredCovered));
    EXPECT_TRUE(samePixels(fast, other));
    // Five equal images could all lack the clamp, so the range is checked by itself.
    for (const Pixel& p : fast.pixels) {
        EXPECT_GE(p.a, 0.0f);
        EXPECT_LE(p.a, 1.0f);
    }
}

TEST_F(Pipeline, FinishingStepAloneMatchesTheRender) {
    const Image source = patterned(33, 17);
    Image out = source;
    for (Pixel& p : out.pixels) p = Pixel{p.g, p.r * 2.0f, p.b - 1.0f, p.a * 1.5f};
    fake::reset(fixed(out));
    Request request = requestOf(source);
    // Covers the default settings, a partial mix inside an ellipse, and the difference view.
    for (const Settings& given : {settingsOf({}), settingsOf({{"mask_mode", 1}, {"mix", 0.6}}),
                                  settingsOf({{"mask_mode", 2}, {"view", 2}})}) {
        const Image rendered = render(Vespira, request, given);
        const Settings resolved = resolvedOf(Vespira, given);
        const Selection sel(request, resolved, true);
        // finish changes the image in place, so it gets a fresh copy of the family's answer each
        // time.
        Image finished = out;
        render_detail::finish(Vespira, request, resolved, sel, 1, finished);
        EXPECT_TRUE(samePixels(rendered, finished));
    }
}

}  // namespace
}  // namespace orvanta
