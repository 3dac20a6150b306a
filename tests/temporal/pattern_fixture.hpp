/*
 * Builds frames with a known cosine stripe and reduces a fixed series of renders to hashes that a
 * test can compare exactly. patternHashes prepares a striped source, a mask and a warped frame
 * with its reference, sends them through temporalRender with one settings list per product, and
 * appends one hash per render. A hash is tied to its render by its position in the returned vector
 * alone, so adding, removing or moving a render means changing the pinned list in the same way.
 */
#pragma once

// Frames, settings and a pinned render set for the pattern and framing
// products (Threnna, Pulsane).

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "orvanta/families.hpp"
#include "orvanta/toolkit.hpp"
#include "temporal_fixture.hpp"

namespace orvanta::testing {

inline constexpr double kTestPi = 3.141592653589793;

// A grey frame of `level` plus stripes of `amplitude` whose phase steps by
// (fx, fy) per pixel.
inline Image stripes(int w, int h, double fx, double fy, double level = 0.5, double amplitude = 0.1) {
    return greyFrame(w, h,
                     [=](int x, int y) { return static_cast<float>(level + amplitude * std::cos(fx * x + fy * y)); });
}

// Coloured texture with a soft alpha ramp and 5 % stripes of render period 6
// at 30 degrees, for pinned renders.
inline Image patterned(int w, int h) {
    Image image(w, h, grey(0.0f));
    const double t = 30.0 * kTestPi / 180.0;
    // The two phase steps form a vector of length 2 pi / 6, so the stripes repeat every 6 pixels
    // along the 30 degree direction whatever the frame size.
    const double fx = 2.0 * kTestPi * std::cos(t) / 6.0, fy = 2.0 * kTestPi * std::sin(t) / 6.0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The stripe multiplies the texture by 0.95 to 1.05, so its strength follows the local
            // brightness.
            const double l = texture(x, y) * (1.0 + 0.05 * std::cos(fx * x + fy * y));
            kelvra::Pixel& p = image.pixels[static_cast<std::size_t>(y) * w + x];
            // Alpha starts at 0.2 and reaches the cap of 1 from x + y = 27 on, where 0.2 + 0.81 =
            // 1.01.
            p = {static_cast<float>(1.1 * l), static_cast<float>(l), static_cast<float>(0.8 * l),
                 std::min(1.0f, 0.2f + 0.03f * static_cast<float>(x + y))};
        }
    }
    return image;
}

inline std::uint64_t pixelHash(const Image& image, std::uint64_t seed = 1469598103934665603ull) {
    return fnv1a(image.pixels, seed);
}

// One fixed set of Threnna and Pulsane renders, each reduced to an FNV-1a
// hash of its pixels: pinned in the tests and compared between slot budgets
// and concurrent callers.
inline std::vector<std::uint64_t> patternHashes() {
    const Image source = patterned(48, 40);
    // Half the source size, so mask and source pixels do not match one to one. Alpha climbs from 0
    // to 42 / 42 = 1 at the last pixel.
    Image halfMask(24, 20, grey(0.0f));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 24; ++x)
            halfMask.pixels[static_cast<std::size_t>(y) * 24 + x] =
                kelvra::Pixel{0.3f, 0.6f, 0.1f, static_cast<float>(x + y) / 42.0f};
    const Image reference = texturedFrame(48, 40);
    // The frame centre is (23.5, 19.5). Column 0 reads (0 - 23.5) * 1.04 + 24 = -0.44, so the
    // content is shrunk by 1.04 and shifted by about half a pixel.
    const Image shrunk = texturedFrame(48, 40, [](double& u, double& v) {
        u = (u - 23.5) * 1.04 + 23.5 + 0.5;
        v = (v - 19.5) * 1.04 + 19.5;
    });

    std::vector<std::uint64_t> hashes;
    Request r;
    r.source = &source;
    const Settings threnna[] = {
        with({{"algorithm", 0}, {"threnna_period", 6}, {"threnna_angle", 30}}),
        with({{"algorithm", 1}, {"threnna_period", 6}, {"threnna_angle", 30}}),
        with({{"algorithm", 1},
              {"threnna_period", 6.3},
              {"threnna_angle", 27},
              {"threnna_measure", 1},
              {"threnna_harmonics", 2}}),
        with({{"algorithm", 1}, {"threnna_period", 12}, {"threnna_harmonics", 3}, {"threnna_luma", 1}}),
        with({{"algorithm", 1}, {"threnna_period", 6}, {"threnna_angle", 30}, {"threnna_diagnostic", 1}}),
        with({{"algorithm", 1}, {"threnna_period", 6}, {"threnna_angle", 30}, {"threnna_diagnostic", 2}}),
    };
    for (const Settings& s : threnna) hashes.push_back(pixelHash(temporalRender(Threnna, r, s)));
    // A copy, so the mask does not reach r.
    Request masked = r;
    masked.mask = &halfMask;
    const Settings ellipse = with({{"algorithm", 0},
                                   {"threnna_period", 6},
                                   {"threnna_angle", 30},
                                   {"mask_mode", 1},
                                   {"mask_width", 0.7},
                                   {"mask_height", 0.8},
                                   {"mask_channel", 1}});
    hashes.push_back(pixelHash(temporalRender(Threnna, masked, ellipse)));
    // The refined guard at work: a flat side beside stripes, near-black stripes.
    const Image halfStriped = greyFrame(48, 40, [](int x, int y) {
        return static_cast<float>(x < 20 ? 0.5 : 0.5 + 0.1 * std::cos(2.0 * kTestPi * (x + 0.3 * y) / 7.0));
    });
    // The values run from 2e-7 to 1e-6: close to black but still above zero.
    const Image dark = greyFrame(
        48, 40, [](int x, int) { return static_cast<float>(6e-7 + 4e-7 * std::cos(2.0 * kTestPi * x / 7.0)); });
    for (const Image* frame : {&halfStriped, &dark}) {
        Request g;
        g.source = frame;
        hashes.push_back(pixelHash(temporalRender(Threnna, g, with({{"threnna_period", 7}, {"threnna_luma", 1}}))));
    }

    Request framing;
    // The shrunk frame is the source, so a fit has to enlarge it by about 1.04 to meet the
    // reference.
    framing.source = &shrunk;
    framing.reference = &reference;
    const Settings pulsane[] = {
        with({{"algorithm", 1}, {"pulsane_fit", 1}, {"pulsane_range", 0.1}}),
        with({{"algorithm", 1}, {"pulsane_scale", 0.9}, {"pulsane_edges", 1}, {"pulsane_shift_x", 1.5}}),
        with({{"algorithm", 1}, {"pulsane_scale", 1.1}, {"pulsane_center_x", 0.3}}),
        with({{"algorithm", 1}, {"pulsane_fit", 1}, {"pulsane_diagnostic", 1}}),
        with({{"algorithm", 1}, {"pulsane_scale", 0.95}, {"pulsane_diagnostic", 2}}),
        with({{"algorithm", 0}, {"pulsane_fit", 1}, {"pulsane_range", 0.1}}),
        with({{"algorithm", 0}, {"pulsane_scale", 0.85}, {"pulsane_edges", 1}}),
    };
    for (const Settings& s : pulsane) hashes.push_back(pixelHash(temporalRender(Pulsane, framing, s)));
    return hashes;
}

}  // namespace orvanta::testing
