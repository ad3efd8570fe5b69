/*
 * Checks that a ScopedEnvironment decides what Environment::get sees until its scope ends, and how
 * firstPresent chooses among several names.
 */
#include "platform/Environment.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

using platform::Environment;
using testsupport::ScopedEnvironment;

TEST(Environment, ScopedValuesReplaceAndThenRestoreTheProcessEnvironment) {
    const auto before = Environment::get("PATH");
    {
        ScopedEnvironment scoped({{"SONWRIGHT_TEST_VALUE", "42"}});
        EXPECT_EQ(Environment::get("SONWRIGHT_TEST_VALUE"), "42");
        // Without inherit only the listed names exist, so even PATH reads as absent.
        EXPECT_EQ(Environment::get("PATH"), std::nullopt);
    }
    EXPECT_EQ(Environment::get("PATH"), before);
    EXPECT_EQ(Environment::get("SONWRIGHT_TEST_VALUE"), std::nullopt);
}

TEST(Environment, InheritingScopeFallsThroughToTheProcess) {
    ScopedEnvironment scoped({{"SONWRIGHT_TEST_VALUE", "x"}}, /*inherit=*/true);
    EXPECT_EQ(Environment::get("SONWRIGHT_TEST_VALUE"), "x");
    EXPECT_EQ(Environment::get("PATH"), Environment::readProcessEnvironment("PATH"));
}

TEST(Environment, FirstPresentStopsAtAnEmptyButPresentVariable) {
    ScopedEnvironment scoped({{"B", ""}, {"C", "c"}});
    // A is absent and B is set but empty. Presence counts, not content, so the answer is B's empty
    // string and C is not reached.
    EXPECT_EQ(Environment::firstPresent({"A", "B", "C"}), "");
    EXPECT_EQ(Environment::firstPresent({"A", "C"}), "c");
    EXPECT_EQ(Environment::firstPresent({"A"}), std::nullopt);
}
