// The night sky's pinned frames through the bundle: the sky's golden hashes
// hold for what the render action writes, so a bundle built by another
// toolchain that changes a single bit fails here. "Linear Rec.2020" has
// neither curve nor matrix, so the host's floats are the engine's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fixture.hpp"
#include "sky/frame_bits_cases.hpp"

namespace {

using orvanta::frame_bits::BitsCase;

constexpr double kLinearRec2020 = 6.0;

std::shared_ptr<ofxhost::Image> stored(const orvanta::Image& image) {
    auto out = ofxhost::Image::make({0, 0, image.width, image.height}, 4);
    out->fill([&](int x, int y) {
        const kelvra::Pixel& p = image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) +
                                              static_cast<std::size_t>(x)];
        return std::array<float, 4>{p.r, p.g, p.b, p.a};
    });
    return out;
}

orvanta::Image engineImage(const ofxhost::Image& image) {
    orvanta::Image out(image.width(), image.height(), kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            std::memcpy(&out.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) +
                                    static_cast<std::size_t>(x)],
                        image.at(image.bounds.x1 + x, image.bounds.y1 + y), sizeof(kelvra::Pixel));
        }
    }
    return out;
}

using SkyFrameBits = ofxtest::Loaded;

TEST_F(SkyFrameBits, TheBundleWritesThePinnedFrames) {
    for (const BitsCase& c : orvanta::frame_bits::bitsCases()) {
        ofxhost::Instance fx(plugin, kOfxImageEffectContextGeneral);
        ASSERT_EQ(fx.create(), kOfxStatOK);
        fx.setParam("algorithm", c.algorithm);
        fx.setParam("encoding", kLinearRec2020);
        for (const auto& [name, value] : c.overrides) fx.setParam(name, value);
        fx.setSource(stored(orvanta::frame_bits::patterned(c.width, c.height)));
        ASSERT_EQ(fx.render(12.0, {0, 0, c.width, c.height}), kOfxStatOK) << c.what;
        const std::uint64_t got = orvanta::frame_bits::frameHash(engineImage(*fx.output()));
        EXPECT_EQ(orvanta::frame_bits::hex(got), orvanta::frame_bits::hex(c.expected))
            << c.what << " " << c.width << "x" << c.height;
    }
}

}  // namespace
