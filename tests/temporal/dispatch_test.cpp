/*
 * Checks what the temporal family does before a picture is made: which model the algorithm setting
 * picks, how a double becomes a bounded int, and in what order temporalRender polls, checks the
 * product and checks the source. The first two tests are tables over plain functions. The render
 * tests provoke one failure each and tell the checks apart by exception type: Cancelled,
 * std::invalid_argument or std::out_of_range.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvanta/families.hpp"
#include "products/temporal/frames.hpp"
#include "temporal_fixture.hpp"

namespace orvanta {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::with;
using temporal::Model;

TEST(TemporalModel, AlgorithmRoundsHalfAwayAndOnlyOneIsRefined) {
    struct Case {
        const char* what;
        Settings settings;
        Model expected;
    };
    // An absent key reads as 1 and so gives the refined model. A present value is rounded first
    // and then compared with 1: 1.4999 becomes 1 and matches, 1.5 becomes 2 and does not.
    const Case cases[] = {
        {"absent", Settings{}, Model::Refined02},
        {"0", with({{"algorithm", 0}}), Model::Orvanta01},
        {"1", with({{"algorithm", 1}}), Model::Refined02},
        {"0.5 rounds up to 1", with({{"algorithm", 0.5}}), Model::Refined02},
        {"1.4999 rounds to 1", with({{"algorithm", 1.4999}}), Model::Refined02},
        {"1.5 rounds to 2", with({{"algorithm", 1.5}}), Model::Orvanta01},
        {"-0.5 rounds to -1", with({{"algorithm", -0.5}}), Model::Orvanta01},
        {"-0.4 rounds to 0", with({{"algorithm", -0.4}}), Model::Orvanta01},
        {"NaN matches no option", with({{"algorithm", kNaN}}), Model::Orvanta01},
        {"infinity", with({{"algorithm", kInf}}), Model::Orvanta01},
        {"1e300", with({{"algorithm", 1e300}}), Model::Orvanta01},
        {"-1e300", with({{"algorithm", -1e300}}), Model::Orvanta01},
        {"another product's name is not read", with({{"brasque_algorithm", 0}}), Model::Refined02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(temporal::model(c.settings), c.expected);
    }
}

TEST(TemporalToInt, ClampsInDoubleNaNToLowerBoundRoundsHalfAway) {
    struct Case {
        double v;
        int lo, hi, expected;
    };
    // NaN takes lo, even where 0 lies in the range, as in -4 to 8. Huge values meet the bounds
    // while still a double, since converting 1e300 to int is undefined in C++.
    const Case cases[] = {
        {2.5, 0, 10, 3},      {-2.5, -10, 10, -3}, {2.4999, 0, 10, 2}, {0.5, 0, 10, 1},
        {kNaN, 1, 8, 1},      {kNaN, -4, 8, -4},   {kInf, 1, 8, 8},    {-kInf, 1, 8, 1},
        {1e300, 0, 32, 32},   {-1e300, 0, 32, 0},  {8.6, 1, 8, 8},     {0.4, 1, 8, 1},
        {7.5, 0, 7, 7},       {-0.0, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(temporal::toInt(c.v, c.lo, c.hi), c.expected);
    }
}

TEST(TemporalRender, CancelIsPolledBeforeTheProductCheck) {
    const Image source(4, 4, testing::grey(0.5f));
    for (Product p : {Nestrel, Vespira, Lingora, Threnna}) {
        // Cancels at the first poll. The next test shows Nestrel and Vespira refused with
        // std::invalid_argument, so getting Cancelled here proves that the poll runs first.
        testing::CountingRequest r(&source, 1);
        EXPECT_THROW(temporalRender(p, r.request, Settings{}), Cancelled) << p;
        EXPECT_EQ(*r.calls, 1);
    }
}

TEST(TemporalRender, RefusesProductsOutsideTheFamilyInEitherModel) {
    const Image source(4, 4, testing::grey(0.5f));
    Request request;
    request.source = &source;
    for (Product p : {Brasque, Nestrel, Vespira, static_cast<Product>(-1), static_cast<Product>(16)}) {
        for (const Settings& s : {Settings{}, with({{"algorithm", 0}}), with({{"algorithm", kNaN}})}) {
            try {
                temporalRender(p, request, s);
                ADD_FAILURE() << "product " << p << " rendered";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Not a temporal/repair orvanta product");
            }
        }
    }
}

TEST(TemporalRender, ShortSourcePixelVectorIsRefusedBeforeAnyBranch) {
    Image source(4, 4, testing::grey(0.5f));
    // Leaves 15 pixels for a 4 x 4 image, so the vector no longer matches width times height.
    source.pixels.pop_back();
    Request request;
    request.source = &source;
    for (Product p : {Lingora, Pulsane, Threnna, Calvane, Horavel, Tramell})
        EXPECT_THROW(temporalRender(p, request, Settings{}), std::out_of_range) << p;
}

}  // namespace
}  // namespace orvanta
