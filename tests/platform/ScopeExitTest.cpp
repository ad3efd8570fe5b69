/*
 * Checks that a ScopeExit guard runs its action once when its scope ends, normally or by an
 * exception, and not before.
 */
#include "platform/ScopeExit.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ScopeExit, RunsOnceWhenTheScopeEndsNormallyOrByAnException) {
    int runs = 0;
    {
        const platform::ScopeExit guard([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);

    EXPECT_THROW(
        {
            const platform::ScopeExit guard([&] { ++runs; });
            throw std::runtime_error("leaving");
        },
        std::runtime_error);
    EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, AGuardReturnedFromAFunctionRunsAtTheCallersScopeEnd) {
    int depth = 0;
    const auto enter = [&depth] {
        ++depth;
        // The action must not run while the guard is handed to the caller; depth would then miss 2
        // here or end below 0.
        return platform::ScopeExit([&depth] { --depth; });
    };
    {
        const auto outer = enter();
        const auto inner = enter();
        EXPECT_EQ(depth, 2);
    }
    EXPECT_EQ(depth, 0);
}

}  // namespace
