#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "finishing/later_settings.hpp"

// Golden bits of small Mirell frames from the first, untuned renderer
// (Release, x86-64, glibc's libm, no contraction); every speed change keeps
// them. Another C library may round log2, tanh, exp2, hypot, cos or sin
// differently in the last place and then legitimately give other hashes.

namespace orvanta {
namespace {

struct BitsCase {
    const char* what;
    int algorithm;
    int width;
    int height;
    double scale;
    double aspect;
    std::map<std::string, double> overrides;
    std::uint64_t expected;
};

TEST(MirellBits, SmallFramesKeepTheirHashes) {
    const std::vector<BitsCase> cases = {
        {"0.1 defaults", 0, 48, 27, 1.0, 1.0, {}, 0x10cb90cf5e005ecdull},
        {"0.1 strong, proxy scale", 0, 40, 24, 0.5, 1.0,
         {{"mirell_contrast", 1}, {"mirell_texture", -1}, {"mirell_chroma", 1}, {"mirell_softness", 0.2}}, 0x7e793114208c546cull},
        {"0.2 defaults", 1, 48, 27, 1.0, 1.0, {}, 0x30fe813302f1d599ull},
        {"0.2 rotated, aspect 2, detail 2", 1, 40, 24, 1.0, 2.0,
         {{"mirell_rotation", 30}, {"mirell_detail_scale", 2}, {"mirell_edge_protect", 0.2},
          {"mirell_contrast", 0.9}, {"mirell_texture", 0.7}, {"mirell_white_protect", 0.5}}, 0x1bdb830a987a67e7ull},
        {"0.2 protected attention, proxy", 1, 40, 24, 0.5, 1.0,
         {{"mirell_diagnostic", 1}, {"mirell_black_protect", 0.3}, {"mirell_white_protect", 0.6}}, 0xcba3fef5b8899c94ull},
        {"0.2 detail contribution", 1, 40, 24, 1.0, 1.0, {{"mirell_diagnostic", 2}, {"mirell_texture", -1}}, 0x8991f40e285cd351ull},
    };
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source = testing::textured(c.width, c.height);
        Request request = testing::requestFor(source);
        request.renderScaleX = c.scale;
        request.renderScaleY = c.scale;
        request.pixelAspect = c.aspect;
        const std::uint64_t got = testing::frameHash(
            finishingRender(Mirell, request, testing::laterSettings(Mirell, c.algorithm, c.overrides)));
        if (got != c.expected) std::printf("%s: 0x%016llxull\n", c.what, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace orvanta
