#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "orvanta/catalog.hpp"
#include "standin/control.hpp"

namespace orvanta {
namespace {

using standin::Failure;

template <typename Error>
std::string failureOf(Product product) {
    try {
        spec(product);
    } catch (const Error& e) {
        if (typeid(e) != typeid(Error)) return std::string("wrong type: ") + typeid(e).name();
        return e.what();
    }
    return "no failure";
}

// One process, one catalog: this test must be the first to call spec.
TEST(CatalogBuild, AFailedBuildIsRetriedOnTheNextCall) {
    ASSERT_EQ(standin::attempts().load(), 0) << "the catalog was built before this test";
    standin::failNextBuilds({Failure::FamilyThrows, Failure::SharedDuplicate, Failure::OwnDuplicate,
                             Failure::OwnDuplicate});

    EXPECT_EQ(failureOf<std::runtime_error>(Vespira), "stand-in family failed");
    EXPECT_EQ(standin::attempts().load(), 1);
    EXPECT_EQ(failureOf<std::logic_error>(Brasque), "Duplicate parameter mix");
    EXPECT_EQ(standin::attempts().load(), 2);
    // Every attempt rebuilds, so a lasting fault fails every call the same way.
    EXPECT_EQ(failureOf<std::logic_error>(Lingora), "Duplicate parameter lingora_a");
    EXPECT_EQ(failureOf<std::logic_error>(Lingora), "Duplicate parameter lingora_a");
    EXPECT_EQ(standin::attempts().load(), 4);

    const Spec& lingora = spec(Lingora);
    EXPECT_EQ(standin::attempts().load(), 5);
    ASSERT_FALSE(lingora.params.empty());
    EXPECT_EQ(lingora.params.back().name, "lingora_a");

    // Built: later calls, including refused ones, never build again.
    for (int p = 0; p < 16; ++p) spec(static_cast<Product>(p));
    EXPECT_THROW(spec(static_cast<Product>(16)), std::invalid_argument);
    EXPECT_EQ(&spec(Lingora), &lingora);
    EXPECT_EQ(standin::attempts().load(), 5);
}

}  // namespace
}  // namespace orvanta
