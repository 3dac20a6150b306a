#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "finishing/fixture.hpp"
#include "finishing/later_settings.hpp"

// Golden bits of small Glissa frames from the first, untuned renderer
// (Release, x86-64, glibc's libm, no contraction); every speed change keeps
// them. Another C library may round exp2 differently in the last place and
// then legitimately give other hashes.

namespace orvanta {
namespace {

struct BitsCase {
    const char* what;
    int algorithm;
    int width;
    int height;
    double scale;
    std::map<std::string, double> overrides;
    std::uint64_t expected;
};

TEST(GlissaBits, SmallFramesKeepTheirHashes) {
    const std::vector<BitsCase> cases = {
        {"0.1 defaults", 0, 48, 27, 1.0, {}, 0xb111dd524c716154ull},
        {"0.1 warm, wide, low threshold", 0, 40, 24, 1.0,
         {{"glissa_threshold", 0.2}, {"glissa_warmth", 0.8}, {"glissa_breadth", 0.9}, {"glissa_radius", 5}}, 0x25537d2ef96544edull},
        {"0.2 defaults", 1, 48, 27, 1.0, {}, 0x097ddf1a24fb3abfull},
        {"0.2 cool, proxy, odd radius", 1, 40, 24, 0.5,
         {{"glissa_threshold", 0.3}, {"glissa_warmth", -0.6}, {"glissa_breadth", 0.7}, {"glissa_radius", 9},
          {"glissa_exposure", 1.5}, {"glissa_label_protect", 1}}, 0xa013a32dd16508d6ull},
        {"0.2 selected highlight", 1, 40, 24, 1.0, {{"glissa_diagnostic", 1}, {"glissa_threshold", 0.25}}, 0x34c10955d3250875ull},
        {"0.2 protected detail", 1, 40, 24, 1.0, {{"glissa_diagnostic", 2}, {"glissa_edge_protect", 1}}, 0x72223c2236d38274ull},
    };
    for (const BitsCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Image source = testing::textured(c.width, c.height);
        Request request = testing::requestFor(source);
        request.renderScaleX = c.scale;
        request.renderScaleY = c.scale;
        const std::uint64_t got = testing::frameHash(
            finishingRender(Glissa, request, testing::laterSettings(Glissa, c.algorithm, c.overrides)));
        if (got != c.expected) std::printf("%s: 0x%016llxull\n", c.what, static_cast<unsigned long long>(got));
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
}  // namespace orvanta
