#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "orvanta/render.hpp"
#include "orvanta/toolkit.hpp"
#include "products/temporal/registration.hpp"
#include "products/temporal/stats.hpp"
#include "products/temporal/tramell.hpp"
#include "support/images.hpp"
#include "support/slot_budget.hpp"
#include "tramell_fixture.hpp"

namespace orvanta {
namespace {

using temporal::Model;
using testing::detailedFrame;
using testing::kInf;
using testing::kNaN;
using testing::renderTramell;
using testing::samePixels;
using testing::Shot;
using testing::tramell;

Request scaled(double sx, double sy) {
    Request r;
    r.renderScaleX = sx;
    r.renderScaleY = sy;
    return r;
}

// A shot of the detailed texture with neighbours moved by (dx[i], dy[i]).
Shot detailedShot(int w, int h, const std::vector<std::pair<double, double>>& moves, double stops = 0.0) {
    Shot shot{detailedFrame(w, h, 0, 0), {}};
    for (const auto& [dx, dy] : moves) shot.then(detailedFrame(w, h, dx, dy, stops));
    return shot;
}

// Every pixel grey(v) with the source's alpha.
void expectFlat(const Image& out, const Image& source, float v) {
    ASSERT_EQ(out.pixels.size(), source.pixels.size());
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        ASSERT_EQ(out.pixels[i].r, v) << i;
        ASSERT_EQ(out.pixels[i].g, v) << i;
        ASSERT_EQ(out.pixels[i].b, v) << i;
        ASSERT_EQ(out.pixels[i].a, source.pixels[i].a) << i;
    }
}

// ---------------------------------------------------------------- sizes and grid

TEST(TramellSizes, ScaleWithTheRenderScalePerModel) {
    struct Case {
        double sx, sy;
        int refinedRadius, refinedSpacing;
        double maxShift;
        int radius, spacing, search;
    };
    const Case cases[] = {
        {0.004, 0.004, 1, 4, 0.04, 1, 4, 0},
        {0.25, 0.25, 1, 4, 1.0, 1, 4, 1},
        {0.5, 0.5, 1, 8, 2.0, 1, 8, 2},
        {1, 1, 2, 16, 4.0, 2, 16, 4},
        {20, 20, 16, 64, 32.0, 16, 64, 12},
        {0.25, 1, 2, 16, 4.0, 2, 16, 4},  // the larger of the two scales
        // A direct caller's unusable scales: clamped in double, NaN low.
        {kNaN, kNaN, 1, 4, 0.04, 1, 4, 0},
        {kInf, 1, 16, 64, 32.0, 16, 64, 12},
        {-1, -1, 1, 4, 0.04, 1, 4, 0},
        {1e300, 1e300, 16, 64, 32.0, 16, 64, 12},
    };
    const Settings s = tramell(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::fnv1a(&c, sizeof c));
        const Request r = scaled(c.sx, c.sy);
        const temporal::TramellSizes refined = temporal::tramellSizes(Model::Refined02, s, r);
        EXPECT_EQ(refined.radius, c.refinedRadius) << c.sx;
        EXPECT_EQ(refined.spacing, c.refinedSpacing) << c.sx;
        EXPECT_DOUBLE_EQ(refined.maxShift, c.maxShift) << c.sx;
        const temporal::TramellSizes classic = temporal::tramellSizes(Model::Orvanta01, s, r);
        EXPECT_EQ(classic.radius, c.radius) << c.sx;
        EXPECT_EQ(classic.spacing, c.spacing) << c.sx;
        EXPECT_EQ(classic.search, c.search) << c.sx;
    }
}

TEST(TramellGrid, CellsAndTheLastNode) {
    struct Case {
        int width, spacing, cells, lastNode;
    };
    const Case cases[] = {{1920, 16, 120, 1919}, {100, 16, 7, 99}, {2, 16, 1, 1}, {1, 16, 0, 0}, {17, 16, 1, 16},
                          {18, 16, 2, 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const temporal::NodeGrid g = temporal::nodeGrid(c.width, c.width, c.spacing);
        EXPECT_EQ(g.cellsX, c.cells);
        EXPECT_EQ(g.cellsY, c.cells);
        EXPECT_EQ(g.nodeX(g.cellsX), c.lastNode);
        EXPECT_EQ(g.nodeY(g.cellsY), c.lastNode);
        EXPECT_EQ(g.empty(), c.cells == 0);
    }
    const temporal::NodeGrid g = temporal::nodeGrid(100, 40, 16);
    EXPECT_EQ(g.cellsY, 3);
    EXPECT_EQ(g.index(2, 1), 10);
    EXPECT_EQ(g.count(), 32);
}

TEST(TramellGrid, FractionsOfTheLastShorterCell) {
    // 100 pixels at spacing 16: cells start at 0, 16, ..., 96; the last one
    // runs from 96 to the node at 99, three pixels long.
    const temporal::NodeGrid g = temporal::nodeGrid(100, 40, 16);
    struct Case {
        int x;
        int cell;
        double t;
    };
    const Case cases[] = {{0, 0, 0.0}, {8, 0, 0.5}, {95, 5, 15.0 / 16.0}, {96, 6, 0.0}, {97, 6, 1.0 / 3.0}, {99, 6, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const temporal::Cell cell = temporal::cellOf(g, c.x, 39);
        EXPECT_EQ(cell.tx, c.t);
        EXPECT_EQ(cell.node[0], g.index(c.cell, 2));
        EXPECT_EQ(cell.node[3], g.index(c.cell + 1, 3));
        // Rows 32 to 39: the last cell is 7 rows long.
        EXPECT_EQ(cell.ty, 1.0);
        EXPECT_EQ(cell.factor[3], c.t);
        EXPECT_EQ(cell.factor[2], 1.0 - c.t);
        EXPECT_EQ(cell.factor[0], 0.0);
    }
    const temporal::Cell mid = temporal::cellOf(g, 20, 35);
    EXPECT_EQ(mid.tx, 0.25);
    EXPECT_EQ(mid.ty, 3.0 / 7.0);
    EXPECT_EQ(mid.factor[0], 0.75 * (1.0 - 3.0 / 7.0));
    EXPECT_EQ(mid.factor[1], 0.25 * (1.0 - 3.0 / 7.0));
}

TEST(TramellSample, PairHasTheBitsOfSample) {
    // Half-transparent and out-of-range alphas, positions inside, on the
    // border and beyond it, both edge modes.
    Image a = detailedFrame(7, 5, 0, 0), b = detailedFrame(7, 5, 1.5, 0.5, 0.4);
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        a.pixels[i].a = static_cast<float>(i % 5) * 0.3f - 0.1f;
        b.pixels[i].a = i % 3 == 0 ? 0.0f : 1.0f;
    }
    const double positions[] = {-1.5, -1.0, -0.75, 0.0, 0.3, 2.0, 3.999, 4.0, 4.25, 5.0, 6.0, 6.5, 7.0, 7.25, kNaN, kInf};
    for (bool clamp : {false, true}) {
        for (double x : positions) {
            for (double y : positions) {
                kelvra::Pixel pa, pb;
                temporal::samplePair(a, b, x, y, clamp, pa, pb);
                ASSERT_TRUE(testing::samePixel(pa, sample(a, x, y, clamp))) << x << "," << y << "," << clamp;
                ASSERT_TRUE(testing::samePixel(pb, sample(b, x, y, clamp))) << x << "," << y << "," << clamp;
            }
        }
    }
}

// ---------------------------------------------------------------- source back

TEST(TramellSource, ComesBackBitwiseWhenThereIsNothingToDo) {
    const Shot moving = detailedShot(40, 32, {{1, 0}, {-1, 0}});
    const Shot empty = detailedShot(40, 32, {});
    struct Case {
        const char* name;
        const Shot* shot;
        std::map<std::string, double> changes;
    };
    const Case cases[] = {
        {"empty history", &empty, {}},
        {"empty history, confidence view", &empty, {{"tramell_diagnostic", 1}}},
        {"empty history, magnitude view", &empty, {{"tramell_diagnostic", 2}}},
        {"amount 0", &moving, {{"tramell_amount", 0}}},
        {"amount 0, confidence view", &moving, {{"tramell_amount", 0}, {"tramell_diagnostic", 1}}},
        {"amount 0, magnitude view", &moving, {{"tramell_amount", 0}, {"tramell_diagnostic", 2}}},
    };
    for (double algorithm : {0.0, 1.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (algorithm == 1.0 ? " refined" : " 0.1"));
            EXPECT_TRUE(samePixels(renderTramell(*c.shot, tramell(algorithm, c.changes)), c.shot->source));
        }
    }
}

TEST(TramellSource, OnePixelWideSource) {
    Shot shot{detailedFrame(1, 40, 0, 0), {}};
    shot.then(detailedFrame(1, 40, 0, 1));
    shot.then(detailedFrame(1, 40, 0, -1));
    // Refined 0.2 returns its copy before any view is drawn.
    for (double view : {0.0, 1.0, 2.0}) {
        SCOPED_TRACE(view);
        EXPECT_TRUE(samePixels(renderTramell(shot, tramell(1, {{"tramell_diagnostic", view}})), shot.source));
    }
    // Orvanta 0.1 visits no pixel, so its composition leaves the source.
    EXPECT_TRUE(samePixels(renderTramell(shot, tramell(0)), shot.source));
}

// ---------------------------------------------------------------- refined 0.2

TEST(TramellRefined, ExposureGateAtSixTenthsOfAStop) {
    // The confidence view shows whether a neighbour was used. The gate
    // compares the medians of the blurred frames, a uniform gain moves them
    // by its stops.
    const auto used = [](double stops) {
        const Shot shot = detailedShot(48, 40, {{0, 0}}, stops);
        const Image out = renderTramell(shot, tramell(1, {{"tramell_diagnostic", 1}, {"tramell_cut", 3}}));
        float most = 0.0f;
        for (const kelvra::Pixel& p : out.pixels) most = std::max(most, p.r);
        return most > 0.0f;
    };
    EXPECT_TRUE(used(0.0));
    EXPECT_TRUE(used(0.55));
    EXPECT_TRUE(used(-0.55));
    EXPECT_FALSE(used(0.65));
    EXPECT_FALSE(used(-0.65));
}

TEST(TramellRefined, IdenticalNeighboursGiveZeroMotionAndTheSource) {
    const Image current = detailedFrame(48, 40, 0, 0);
    Request request;
    request.source = &current;
    const Image blurred = boxBlur(current, 2, {});
    const auto pyr = registration::pyramid(blurred, request, 3);
    const temporal::NodeGrid grid = temporal::nodeGrid(48, 40, 16);
    for (bool high : {false, true}) {
        const std::vector<registration::Transform> nodes = temporal::refinedNodes(pyr, pyr, grid, 4, high, request);
        ASSERT_EQ(nodes.size(), 16u);
        for (const registration::Transform& t : nodes) {
            EXPECT_EQ(t.dx, 0.0);
            EXPECT_EQ(t.dy, 0.0);
        }
    }

    const Shot shot = detailedShot(48, 40, {{0, 0}, {0, 0}, {0, 0}});
    for (double amount : {0.1, 0.65, 1.0}) {
        SCOPED_TRACE(amount);
        const Image out = renderTramell(shot, tramell(1, {{"tramell_amount", amount}}));
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            ASSERT_NEAR(out.pixels[i].r, shot.source.pixels[i].r, 1e-6);
            ASSERT_NEAR(out.pixels[i].g, shot.source.pixels[i].g, 1e-6);
            ASSERT_NEAR(out.pixels[i].b, shot.source.pixels[i].b, 1e-6);
            ASSERT_EQ(out.pixels[i].a, shot.source.pixels[i].a);
        }
        // The neighbours were used: the confidence view is not black.
        const Image view = renderTramell(shot, tramell(1, {{"tramell_amount", amount}, {"tramell_diagnostic", 1}}));
        EXPECT_GT(view.pixels[20 * 48 + 20].r, 0.0f);
    }
}

TEST(TramellRefined, DisplacedNeighbourFoundAtItsWholePixelOffset) {
    const Image current = detailedFrame(64, 64, 0, 0);
    Request request;
    request.source = &current;
    const auto blurredPyramid = [&](const Image& frame) {
        return registration::pyramid(boxBlur(frame, 2, {}), request, 3);
    };
    // The smooth texture: the coarse levels see the same picture.
    const auto pyrCur = blurredPyramid(testing::movedTexture(64, 64, 0, 0, 0));
    const temporal::NodeGrid grid = temporal::nodeGrid(64, 64, 16);
    struct Case {
        int dx, dy;
        bool high;
    };
    // The balanced pattern searches one step around the coarser level's
    // match, which an odd offset at half size can leave out of reach; the
    // high pattern searches two.
    const Case cases[] = {{2, -1, false}, {-4, -4, false}, {2, 4, false}, {-3, 2, true}, {1, 3, true}, {-4, -4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        // The neighbour holds the current content at (x + dx, y + dy).
        const auto pyrF = blurredPyramid(testing::movedTexture(64, 64, c.dx, c.dy, 0));
        const auto nodes = temporal::refinedNodes(pyrCur, pyrF, grid, 4, c.high, request);
        for (int j = 1; j < grid.cellsY; ++j) {
            for (int i = 1; i < grid.cellsX; ++i) {
                const registration::Transform& t = nodes[static_cast<std::size_t>(grid.index(i, j))];
                EXPECT_EQ(t.dx, c.dx) << i << "," << j;
                EXPECT_EQ(t.dy, c.dy) << i << "," << j;
                EXPECT_GT(t.confidence, 0.1) << i << "," << j;
            }
        }
    }
}

TEST(TramellRefined, WeakForwardMatchesSkipTheBackwardCheck) {
    // Low-contrast noise against an unrelated neighbour: many forward
    // matches fall below 0.1 and keep what `local` found; the others are
    // multiplied by the backward agreement.
    Image a(64, 64, testing::grey(0.3f)), b(64, 64, testing::grey(0.3f));
    for (int i = 0; i < 64 * 64; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        a.pixels[k] = testing::grey(0.3f + 0.1f * random01(7u, i, 0, 0));
        b.pixels[k] = testing::grey(0.3f + 0.1f * random01(7u, i + (i % 3 == 0 ? 0 : 5), 1, 0));
    }
    Request request;
    request.source = &a;
    const auto pa = registration::pyramid(a, request, 2);
    const auto pb = registration::pyramid(b, request, 2);
    const temporal::NodeGrid grid = temporal::nodeGrid(64, 64, 8);
    const auto nodes = temporal::refinedNodes(pa, pb, grid, 3, false, request);
    int weak = 0, checked = 0;
    for (int j = 0; j <= grid.cellsY; ++j) {
        for (int i = 0; i <= grid.cellsX; ++i) {
            const double x = grid.nodeX(i), y = grid.nodeY(j);
            const registration::Transform f = registration::local(pa, pb, x, y, 3, request, false);
            const registration::Transform& n = nodes[static_cast<std::size_t>(grid.index(i, j))];
            EXPECT_EQ(n.dx, f.dx);
            EXPECT_EQ(n.dy, f.dy);
            if (f.confidence < 0.1) {
                ++weak;
                EXPECT_TRUE(testing::sameBits(n.confidence, f.confidence));
            } else {
                ++checked;
                const registration::Transform back = registration::local(pb, pa, x + f.dx, y + f.dy, 3, request, false);
                const double e = std::hypot(f.dx + back.dx, f.dy + back.dy);
                EXPECT_EQ(n.confidence, f.confidence * std::exp(-(e * e) / 1.5) * back.confidence);
            }
        }
    }
    EXPECT_GT(weak, 0);
    EXPECT_GT(checked, 0);
}

// One neighbour equal to the current frame read through synthetic nodes of
// one confidence and motion: the pixel pass alone.
struct PassFixture {
    Image source = detailedFrame(33, 17, 0, 0);
    Image blurred = boxBlur(source, 2, {});
    Request request;
    std::vector<registration::Plane> pyr;
    temporal::NodeGrid grid = temporal::nodeGrid(33, 17, 16);

    PassFixture() {
        request.source = &source;
        pyr = registration::pyramid(blurred, request, 1);
    }

    // The accumulator after one pass with every node at `node`.
    Image pass(registration::Transform node, double tolerance, Image* magnitude = nullptr) {
        const std::vector<registration::Transform> nodes(static_cast<std::size_t>(grid.count()), node);
        temporal::RefinedPass p{&source, &blurred, &pyr[0], &source, &blurred, 0.0, 0.75, tolerance, 0.2};
        Image sum(33, 17, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        temporal::accumulateRefined(p, grid, nodes, sum, magnitude, request);
        return sum;
    }
};

TEST(TramellRefined, ToleranceOneHalfTakesNoPower) {
    // Equal nodes interpolate to their own confidence; luminance and detail
    // agree, so the weight is the confidence after the tolerance power.
    PassFixture f;
    const registration::Transform node{0.0, 0.0, 1.0, 0.36, 0.0};
    struct Case {
        double tolerance;
        double weight;
    };
    const Case cases[] = {{0.5, 0.36}, {1.0, 0.6}, {0.25, 0.36 * 0.36}, {2.0, std::pow(0.36, 0.25)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tolerance);
        const Image sum = f.pass(node, c.tolerance);
        for (const kelvra::Pixel& p : sum.pixels) ASSERT_NEAR(p.a, c.weight, 1e-7);
        EXPECT_EQ(sum.pixels[100].a, static_cast<float>(c.tolerance == 0.5 ? 0.36 : std::pow(0.36, 0.5 / c.tolerance)));
    }
}

TEST(TramellRefined, SpreadAndTheFloorOfOneTwentieth) {
    PassFixture f;
    // A confidence just under the floor adds nothing; just over, everything.
    EXPECT_EQ(f.pass({0, 0, 1, 0.0499, 0}, 0.5).pixels[40].a, 0.0f);
    EXPECT_EQ(f.pass({0, 0, 1, 0.0501, 0}, 0.5).pixels[40].a, static_cast<float>(0.0501));

    // Nodes alternating between two motions spread the interpolated motion:
    // at a node itself the spread is 0, between them it lowers the weight.
    std::vector<registration::Transform> nodes(static_cast<std::size_t>(f.grid.count()), {0, 0, 1, 0.8, 0});
    for (int j = 0; j <= f.grid.cellsY; ++j) nodes[static_cast<std::size_t>(f.grid.index(1, j))].dx = 1.0;
    temporal::RefinedPass p{&f.source, &f.blurred, &f.pyr[0], &f.source, &f.blurred, 0.0, 0.0, 0.5, 1.0};
    Image sum(33, 17, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    temporal::accumulateRefined(p, f.grid, nodes, sum, nullptr, f.request);
    // Edge guard 0: plain bilinear weights. At x = 8 the motion is 0.5 and
    // the spread 0.5, so c' = 0.8 / 1.125; the sample lands between pixels
    // and the detail no longer agrees exactly, so only bound it.
    EXPECT_EQ(sum.pixels[0].a, 0.8f);
    EXPECT_LE(sum.pixels[8].a, static_cast<float>(0.8 / 1.125));
    EXPECT_GT(sum.pixels[8].a, 0.0f);
}

TEST(TramellRefined, MagnitudeSumsWeightTimesMotion) {
    PassFixture f;
    Image magnitude(33, 17, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
    // Motion (0.6, 0.8) has length 1; sampling one pixel off reads other
    // detail, so the weight is whatever the agreements give.
    const Image sum = f.pass({0.6, 0.8, 1, 0.9, 0}, 0.5, &magnitude);
    for (std::size_t i = 0; i < sum.pixels.size(); ++i)
        ASSERT_NEAR(magnitude.pixels[i].r, sum.pixels[i].a, 1e-7 + 1e-6 * sum.pixels[i].a);
}

TEST(TramellRefined, NoUsableNeighbourDrawsBlackViews) {
    // A neighbour a stop brighter fails the exposure gate.
    Shot shot{detailedFrame(40, 32, 0, 0, 0.0, 0.5f), {}};
    shot.then(detailedFrame(40, 32, 1, 0, 1.0, 0.5f));
    for (double view : {1.0, 2.0}) {
        SCOPED_TRACE(view);
        expectFlat(renderTramell(shot, tramell(1, {{"tramell_diagnostic", view}})), shot.source, 0.0f);
    }
    EXPECT_TRUE(samePixels(renderTramell(shot, tramell(1)), shot.source));
    // So does a neighbour only at the current time, which the gate refuses.
    Shot same{detailedFrame(40, 32, 0, 0), {{10.0, detailedFrame(40, 32, 0, 0)}}};
    expectFlat(renderTramell(same, tramell(1, {{"tramell_diagnostic", 1}})), same.source, 0.0f);
}

TEST(TramellRefined, MagnitudeViewReachesOneAtTheLargestShift) {
    // Search 2: maxShift 2; the neighbour moved by exactly 2 is found there
    // at the interior nodes, so weighted motion / weight / maxShift is 1.
    const Shot shot = detailedShot(64, 64, {{2, 0}});
    const Image out = renderTramell(shot, tramell(1, {{"tramell_search", 2}, {"tramell_diagnostic", 2}}));
    const Image confidence = renderTramell(shot, tramell(1, {{"tramell_search", 2}, {"tramell_diagnostic", 1}}));
    int reached = 0;
    for (int y = 16; y <= 48; ++y) {
        for (int x = 16; x <= 48; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * 64 + static_cast<std::size_t>(x);
            if (!(confidence.pixels[i].r > 0.0f)) continue;
            EXPECT_EQ(out.pixels[i].r, 1.0f) << x << "," << y;
            ++reached;
        }
    }
    EXPECT_GT(reached, 900);
    // Motion of 1 with maxShift 2 shows one half.
    const Shot half = detailedShot(64, 64, {{1, 0}});
    const Image h = renderTramell(half, tramell(1, {{"tramell_search", 2}, {"tramell_diagnostic", 2}}));
    EXPECT_EQ(h.pixels[32 * 64 + 32].r, 0.5f);
}

// ---------------------------------------------------------------- composition

TEST(TramellCompose, TwoWeightsReplaceTheDetailOneMovesItHalfway) {
    const Image source(2, 1, kelvra::Pixel{0.5f, 0.4f, 0.3f, 0.75f});
    const Image base(2, 1, kelvra::Pixel{0.45f, 0.35f, 0.25f, 1.0f});
    struct Case {
        float W;
        double amount;
        double floor;
        float r;  // expected red
    };
    // Mean neighbour detail 0.1 in red: the full replacement is 0.55.
    const Case cases[] = {
        {2.0f, 1.0, 0.05, 0.55f},
        {4.0f, 1.0, 0.05, 0.55f},
        {1.0f, 1.0, 0.05, 0.525f},
        {2.0f, 0.5, 0.05, 0.525f},
        {0.04f, 1.0, 0.05, 0.5f},     // below the refined floor
        {0.04f, 1.0, 0.025, 0.501f},  // above the 0.1 floor
        {0.0249f, 1.0, 0.025, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.W);
        const Image sum(2, 1, kelvra::Pixel{0.1f * c.W, 0.0f, -0.05f * c.W, c.W});
        Image result = source;
        Request request;
        temporal::composeResult(source, base, sum, c.floor, c.amount, result, request);
        EXPECT_NEAR(result.pixels[1].r, c.r, 2e-7);
        EXPECT_EQ(result.pixels[1].a, 0.75f);
    }
}

// ---------------------------------------------------------------- orvanta 0.1

TEST(TramellClassic, RankingKeepsTheEarlierOfEqualCosts) {
    temporal::Ranking r;
    EXPECT_EQ(r.best, 1e6);
    EXPECT_EQ(r.second, 1e6);
    r.offer(5, -1, -1);
    EXPECT_EQ(r.best, 5);
    EXPECT_EQ(r.second, 1e6);
    r.offer(3, 0, -1);
    EXPECT_EQ(r.best, 3);
    EXPECT_EQ(r.second, 5);
    r.offer(3, 1, -1);  // equal to best: becomes second, best keeps (0, -1)
    EXPECT_EQ(r.best, 3);
    EXPECT_EQ(r.second, 3);
    EXPECT_EQ(r.bx, 0);
    r.offer(4, -1, 0);
    EXPECT_EQ(r.second, 3);
    r.offer(2, 0, 0);
    EXPECT_EQ(r.best, 2);
    EXPECT_EQ(r.second, 3);
    EXPECT_EQ(r.bx, 0);
    EXPECT_EQ(r.by, 0);
    r.offer(1e6, 1, 1);
    EXPECT_EQ(r.bx, 0);
    EXPECT_EQ(r.second, 3);
}

TEST(TramellClassic, PlaneMetricHasTheBitsOfMatchMetric) {
    const Image a = detailedFrame(20, 14, 0, 0);
    const Image b = detailedFrame(20, 14, 1.5, -0.5, 0.3);
    Request request;
    const temporal::LogPlane pa = temporal::logPlane(a, request), pb = temporal::logPlane(b, request);
    for (int y : {0, 1, 7, 13})
        for (int x : {0, 2, 10, 19})
            for (int d : {-3, 0, 2})
                EXPECT_TRUE(testing::sameBits(temporal::planeMetric(pa, pb, x, y, d, -d),
                                              temporal::matchMetric(a, b, x, y, d, -d)))
                    << x << "," << y << "," << d;
}

TEST(TramellClassic, TextureTest) {
    Request request;
    const temporal::LogPlane flat = temporal::logPlane(Image(12, 12, testing::grey(0.4f)), request);
    EXPECT_EQ(temporal::textureVariance(flat, 5, 5), 0.0);
    const temporal::LogPlane textured = temporal::logPlane(detailedFrame(12, 12, 0, 0), request);
    EXPECT_EQ(temporal::classicNode(flat, textured, 5, 5, 2, 0.5).confidence, 0.0f);
    // A corner node sees the four taps inside the image.
    temporal::LogPlane corner{3, 3, {0, 0, 1, 0, 0, 0, 1, 0, 1}};
    EXPECT_DOUBLE_EQ(temporal::textureVariance(corner, 0, 0), 0.75 - 0.75 * 0.75);
    EXPECT_LT(temporal::textureVariance(corner, 10, 10), 0.0);
    EXPECT_GT(temporal::classicNode(textured, textured, 5, 5, 2, 0.5).confidence, 0.0f);
}

TEST(TramellClassic, ConfidenceFloor) {
    temporal::Ranking r;
    r.best = 0.0;
    r.second = 0.001;
    EXPECT_DOUBLE_EQ(temporal::classicConfidence(r, 0.01, 0.5), 1.0);
    // exp(-best / (V tol)) x distinctness; below 0.025 it is 0.
    r.best = 0.0183;  // exp(-3.66) = 0.0257
    r.second = 1.0;
    EXPECT_NEAR(temporal::classicConfidence(r, 0.01, 0.5), std::exp(-3.66), 1e-12);
    r.best = 0.0186;  // exp(-3.72) = 0.0242
    EXPECT_EQ(temporal::classicConfidence(r, 0.01, 0.5), 0.0);
    // Distinctness: second close to best.
    r.best = 0.0;
    r.second = 0.0;
    EXPECT_EQ(temporal::classicConfidence(r, 0.01, 0.5), 0.0);
}

TEST(TramellClassic, DisplacedNeighbourFoundAtItsOffset) {
    Request request;
    const temporal::LogPlane cur = temporal::logPlane(boxBlur(detailedFrame(48, 48, 0, 0), 2, {}), request);
    for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{{2, -1}, {-3, 0}, {4, 4}}) {
        SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
        const temporal::LogPlane other =
            temporal::logPlane(boxBlur(detailedFrame(48, 48, dx, dy), 2, {}), request);
        const temporal::NodeGrid grid = temporal::nodeGrid(48, 48, 16);
        const auto nodes = temporal::classicNodes(cur, other, grid, 4, 0.5, request);
        for (int j = 1; j < grid.cellsY; ++j) {
            for (int i = 1; i < grid.cellsX; ++i) {
                const temporal::Motion& m = nodes[static_cast<std::size_t>(grid.index(i, j))];
                EXPECT_EQ(m.dx, dx);
                EXPECT_EQ(m.dy, dy);
                EXPECT_GT(m.confidence, 0.5f);
            }
        }
    }
}

TEST(TramellClassic, BackwardCheckFollowsTheEarliestBestMatchBack) {
    // The current plane repeats every 4 columns. The neighbour holds it moved
    // one column right only near the node (columns 14 to 19), so the forward
    // match at (15, 7) is unique at +1. Seen from the neighbour, the current
    // plane matches at -5 as well as -1, and -5 comes first: the check
    // misses by 4 pixels and the confidence drops by exp(-8). Breaking the
    // repetition left of column 13 sends the check back to -1.
    const int w = 31, h = 15;
    const float p[4] = {0.1f, 0.5f, 0.2f, 0.8f};
    const auto c = [&](int x, int y) { return p[((x % 4) + 4) % 4] + 0.05f * y; };
    temporal::LogPlane cur{w, h, std::vector<float>(static_cast<std::size_t>(w * h))};
    temporal::LogPlane other = cur, control = cur;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * w + x);
            cur.value[i] = c(x, y);
            other.value[i] = x >= 14 && x <= 19 ? c(x - 1, y) : 0.95f + 0.05f * y;
            control.value[i] = x <= 12 ? 0.97f + 0.05f * y : c(x, y);
        }
    }
    const temporal::Motion straight = temporal::classicNode(control, other, 15, 7, 5, 0.5);
    EXPECT_EQ(straight.dx, 1.0f);
    EXPECT_EQ(straight.dy, 0.0f);
    EXPECT_EQ(straight.confidence, 1.0f);
    const temporal::Motion missed = temporal::classicNode(cur, other, 15, 7, 5, 0.5);
    EXPECT_EQ(missed.dx, 1.0f);
    EXPECT_EQ(missed.dy, 0.0f);
    EXPECT_EQ(missed.confidence, static_cast<float>(std::exp(-8.0)));
}

TEST(TramellClassic, PixelWeightFloor) {
    const Image frame = detailedFrame(20, 20, 0, 0);
    const Image blurred = boxBlur(frame, 2, {});
    Request request;
    const temporal::LogPlane log = temporal::logPlane(blurred, request);
    const temporal::NodeGrid grid = temporal::nodeGrid(20, 20, 16);
    const auto pass = [&](float confidence) {
        const std::vector<temporal::Motion> nodes(static_cast<std::size_t>(grid.count()), {0, 0, confidence});
        Image sum(20, 20, kelvra::Pixel{0.0f, 0.0f, 0.0f, 0.0f});
        temporal::accumulateClassic(temporal::ClassicPass{&log, &frame, &blurred, 0.5}, grid, nodes, sum, request);
        return sum;
    };
    for (const kelvra::Pixel& s : pass(0.0249f).pixels) ASSERT_EQ(s.a, 0.0f);
    // Zero motion reads the same frame: the luminance term is 1.
    for (const kelvra::Pixel& s : pass(0.0251f).pixels) ASSERT_NEAR(s.a, 0.0251f, 1e-8);
}

// ---------------------------------------------------------------- renders

TEST(TramellRender, StabilisesDetailTowardsTheNeighbours) {
    // Neighbours carry the same base with their own fine detail a little
    // stronger; the result moves the current detail towards theirs and keeps
    // the base and alpha.
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        const Shot shot = detailedShot(64, 48, {{1, 0}, {-1, 0}, {2, 1}, {-2, -1}});
        const Image out = renderTramell(shot, tramell(algorithm, {{"tramell_amount", 1}}));
        EXPECT_FALSE(samePixels(out, shot.source));
        double change = 0.0;
        for (std::size_t i = 0; i < out.pixels.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out.pixels[i].r));
            ASSERT_EQ(out.pixels[i].a, shot.source.pixels[i].a);
            change = std::max(change, static_cast<double>(std::abs(out.pixels[i].g - shot.source.pixels[i].g)));
        }
        // The neighbours are the same picture moved: little changes.
        EXPECT_LT(change, 0.05);
    }
}

TEST(TramellRender, HostileSettingsStayFinite) {
    const Shot shot = detailedShot(40, 32, {{1, 0}, {-1, 1}});
    const char* names[] = {"tramell_amount", "tramell_search", "tramell_grid", "tramell_detail", "tramell_tolerance",
                           "tramell_cut", "tramell_levels", "tramell_quality", "tramell_edge_guard",
                           "tramell_detail_limit", "tramell_diagnostic"};
    for (double algorithm : {0.0, 1.0}) {
        for (const char* name : names) {
            for (double v : {kNaN, kInf, -kInf, 1e300, -1e300}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(v) + " " + std::to_string(algorithm));
                const Image out = renderTramell(shot, tramell(algorithm, {{name, v}}));
                for (const kelvra::Pixel& p : out.pixels) {
                    ASSERT_TRUE(std::isfinite(p.r) && std::isfinite(p.g) && std::isfinite(p.b));
                    ASSERT_TRUE(p.a >= 0.0f && p.a <= 1.0f);
                }
            }
        }
    }
}

TEST(TramellRender, TransparentNeighbourAddsNothing) {
    Shot shot{detailedFrame(40, 32, 0, 0), {}};
    shot.then(detailedFrame(40, 32, 1, 0, 0.0, 0.0f));
    for (double algorithm : {0.0, 1.0}) EXPECT_TRUE(samePixels(renderTramell(shot, tramell(algorithm)), shot.source));
}

// Pinned results of a small footage-like shot; the same at slot budgets 0
// and 15.
TEST(TramellBits, PinnedHashesAndSlotBudgets) {
    const Shot shot = detailedShot(48, 40, {{0.8, 0.3}, {-0.9, -0.2}, {1.7, 0.5}, {-1.6, -0.6}}, 0.02);
    const struct {
        const char* name;
        Settings settings;
        std::uint64_t hash;
    } cases[] = {
        {"refined defaults", tramell(1), 0x27793f07959e5b63ull},
        {"refined high, one level", tramell(1, {{"tramell_quality", 1}, {"tramell_levels", 1}, {"tramell_tolerance", 0.8}}), 0x54310ad599e062bdull},
        {"refined confidence view", tramell(1, {{"tramell_diagnostic", 1}}), 0x681e577bc6759c3dull},
        {"refined magnitude view", tramell(1, {{"tramell_diagnostic", 2}}), 0x297919b070f6be0eull},
        {"0.1 defaults", tramell(0), 0x63ce781837ddf046ull},
        {"0.1 wide search", tramell(0, {{"tramell_search", 6}, {"tramell_grid", 8}, {"tramell_tolerance", 1.5}}), 0x3f106f1f2d7f6549ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image zero, all;
        {
            testing::SlotBudget none(0);
            zero = render(Tramell, shot.request(), c.settings);
        }
        {
            testing::SlotBudget every(15);
            all = render(Tramell, shot.request(), c.settings);
        }
        EXPECT_TRUE(samePixels(zero, all));
        EXPECT_FALSE(samePixels(zero, shot.source));
        const std::uint64_t h = testing::fnv1a(zero.pixels);
        EXPECT_EQ(h, c.hash) << std::hex << h;
    }
}

TEST(TramellCancel, EveryPollStopsTheRender) {
    const Shot shot = detailedShot(20, 16, {{1, 0}, {-1, 0}});
    for (double algorithm : {0.0, 1.0}) {
        SCOPED_TRACE(algorithm);
        const Settings s = tramell(algorithm, {{"tramell_grid", 8}});
        Request counted = shot.request();
        int total = 0;
        counted.cancel = [&total] { ++total; return false; };
        const Image expected = temporalRender(Tramell, counted, s);
        ASSERT_GT(total, 50);
        for (int stopAt = 1; stopAt <= total + 1; ++stopAt) {
            Request r = shot.request();
            int calls = 0;
            r.cancel = [&calls, stopAt] { return ++calls >= stopAt; };
            if (stopAt <= total) {
                EXPECT_THROW(temporalRender(Tramell, r, s), Cancelled) << stopAt;
            } else {
                EXPECT_TRUE(samePixels(temporalRender(Tramell, r, s), expected));
            }
        }
    }
}

}  // namespace
}  // namespace orvanta
