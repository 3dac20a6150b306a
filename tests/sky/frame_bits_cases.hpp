#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "orvanta/types.hpp"
#include "support/images.hpp"

// Golden bits of whole night-sky frames. The hashes were taken from this
// machine's Release build (x86-64, glibc's libm, no contraction) before the
// raster and the renderers were tuned for speed; they pin that every such
// change keeps each output bit. The splat coverage's erf is our own
// (kelvra::erf, the same bits everywhere; switching to it kept every hash
// here), but a different C library or processor may round exp or pow
// differently in the last place and then legitimately give other hashes:
// re-take them there from an untuned build. The OFX
// tests render the same frames through the bundle, whichever toolchain
// built it.

namespace orvanta::frame_bits {

// FNV-1a over the frame's size and raw pixel bytes.
using testing::frameHash;

// A source with varying colour and alpha, transparent patches included, so
// "Composite" reaches every branch of the encoding.
inline Image patterned(int width, int height) {
    Image image(width, height, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(width);
            const float fy = static_cast<float>(y) / static_cast<float>(height);
            const int cell = (x / 32 + y / 32) % 3;
            const float alpha = cell == 0 ? 1.0f : (cell == 1 ? 0.5f * fy : 0.0f);
            image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)] = kelvra::Pixel{0.3f * fx, 0.2f * fy, 0.07f, alpha};
        }
    }
    return image;
}

struct BitsCase {
    const char* what;
    int width;
    int height;
    int algorithm;
    std::map<std::string, double> overrides;
    std::uint64_t expected;
};

inline const std::vector<BitsCase>& bitsCases() {
    static const std::vector<BitsCase> cases = {
        {"0.5 composite", 320, 180, 0, {}, 0x67d17553a3c33b50ull},
        {"0.6 composite", 320, 180, 1, {}, 0x3ce73f13d278044aull},
        {"1.0 composite", 320, 180, 2, {}, 0xc1f07c993878e36cull},
        {"0.5 layer", 480, 270, 0, {{"vespira_output", 1.0}}, 0x9c7674ff14e86ce7ull},
        {"0.6 layer", 480, 270, 1, {{"vespira_output", 1.0}}, 0xa9dc5e0814af792bull},
        {"1.0 layer", 480, 270, 2, {{"vespira_output", 1.0}}, 0x151911f0ce48c406ull},
        {"1.0 composite", 480, 270, 2, {}, 0x3be7c6d7dad5eeaaull},
        {"1.0 lens depth 27.5, composite", 480, 270, 2,
         {{"vespira_fov", 27.5}, {"vespira_lens_depth", 1.0}}, 0xcf00c7dad168ca43ull},
        {"1.0 lens depth 27.5, layer", 320, 180, 2,
         {{"vespira_fov", 27.5}, {"vespira_lens_depth", 1.0}, {"vespira_output", 1.0}}, 0xe73099d27995c480ull},
        // Wide cores and halos: wings in both the image and the field list.
        {"1.0 wide stars, composite", 480, 270, 2,
         {{"vespira_size", 6.0}, {"vespira_seeing", 2.0}, {"vespira_halo", 0.6}, {"vespira_yaw", 40.0}},
         0x17ebefbaa08d1d8eull},
        {"0.6 wide stars, layer", 320, 180, 1,
         {{"vespira_size", 6.0}, {"vespira_seeing", 2.0}, {"vespira_halo", 0.6}, {"vespira_output", 1.0}},
         0xc5459485377e7f44ull},
    };
    return cases;
}

inline std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace orvanta::frame_bits
