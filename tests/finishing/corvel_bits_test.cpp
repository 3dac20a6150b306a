#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"

// Golden bits of small Corvel frames, taken from this machine's Release
// build (x86-64, glibc's libm, no contraction) of the first, untuned
// renderers; they pin that every speed change keeps each output bit. Another
// C library may round exp, exp2, log, cos or erf differently in the last
// place and then legitimately give other hashes: re-take them there from an
// untuned build.

namespace orvanta {
namespace {

struct BitsCase {
    const char* what;
    int algorithm;
    int width;
    int height;
    double time;
    double scaleX;
    double scaleY;
    double aspect;
    std::map<std::string, double> overrides;
    std::uint64_t expected;
};

const std::vector<BitsCase>& bitsCases() {
    static const std::vector<BitsCase> cases = {
        {"0.1 defaults, 4 x 4 subsamples", 0, 48, 27, 0.0, 1.0, 1.0, 1.0, {}, 0x34e54f1719d9effeull},
        {"0.1 source pixels, size 1.5", 0, 40, 24, 7.0, 1.0, 1.0, 1.0, {{"corvel_scale", 1}}, 0xd451a380bb6153a4ull},
        {"0.1 source pixels, cell 0.6 (2 x 2), half scale", 0, 40, 24, 7.0, 0.5, 0.5, 1.0,
         {{"corvel_scale", 1}, {"corvel_size", 1.2}, {"corvel_color", 0.7}, {"corvel_seed", 4242}}, 0x8cdb1ed340b93708ull},
        {"0.1 size 12 at 36 rows (3 x 3)", 0, 64, 36, -3.0, 1.0, 1.0, 1.0,
         {{"corvel_size", 12}, {"corvel_strength", 1}, {"corvel_shadow", 3}, {"corvel_highlight", 0}}, 0xe54633cb7adcdad0ull},
        {"0.2 defaults", 1, 48, 27, 3.0, 1.0, 1.0, 1.0, {}, 0x1a8555683b53e7d6ull},
        {"0.2 source pixels, coarse organic, clustering 2", 1, 40, 24, 9.0, 1.0, 1.0, 1.0,
         {{"corvel_scale", 1}, {"corvel_profile", 2}, {"corvel_clumping", 2}}, 0x6522e97cd23eeec2ull},
        {"0.2 fine clean, aspect 2, proxy scale", 1, 40, 24, 9.0, 0.5, 0.75, 2.0,
         {{"corvel_scale", 1}, {"corvel_profile", 1}, {"corvel_softness", 0}, {"corvel_color", 1}}, 0xe2622ac465b5938eull},
        {"0.2 soft monochrome, mapped clock", 1, 40, 24, 12.0, 1.0, 1.0, 1.0,
         {{"corvel_profile", 3}, {"corvel_time", 2}, {"corvel_source_rate", -1.5}, {"corvel_source_offset", 100},
          {"corvel_strength", 1}}, 0x7c749e8658fdd91bull},
    };
    return cases;
}

TEST(CorvelBits, SmallFramesKeepTheirHashes) {
    for (const BitsCase& c : bitsCases()) {
        SCOPED_TRACE(c.what);
        const Image source = testing::textured(c.width, c.height);
        Request request = testing::requestFor(source, c.time);
        request.renderScaleX = c.scaleX;
        request.renderScaleY = c.scaleY;
        request.pixelAspect = c.aspect;
        const std::uint64_t got = testing::frameHash(finishingRender(Corvel, request, testing::corvel(c.algorithm, c.overrides)));
        if (got != c.expected) std::printf("%s: 0x%016llxull\n", c.what, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace orvanta
