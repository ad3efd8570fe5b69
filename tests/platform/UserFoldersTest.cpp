#include "platform/UserFolders.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

using platform::UserFolders;
using testsupport::ScopedEnvironment;

TEST(UserFolders, DefaultsLieBelowHome) {
    ScopedEnvironment scoped({{"HOME", "/home/ada"}});
    EXPECT_EQ(UserFolders::dataHome(), "/home/ada/.local/share");
    EXPECT_EQ(UserFolders::stateHome(), "/home/ada/.local/state");
    EXPECT_EQ(UserFolders::cacheHome(), "/home/ada/.cache");
    EXPECT_EQ(UserFolders::configHome(), "/home/ada/.config");
}

TEST(UserFolders, AbsoluteXdgVariablesWinAndRelativeOnesAreIgnored) {
    ScopedEnvironment scoped({{"HOME", "/home/ada"},
                              {"XDG_DATA_HOME", "/data"},
                              {"XDG_CACHE_HOME", "relative/cache"},
                              {"XDG_STATE_HOME", ""}});
    EXPECT_EQ(UserFolders::dataHome(), "/data");
    EXPECT_EQ(UserFolders::cacheHome(), "/home/ada/.cache");
    EXPECT_EQ(UserFolders::stateHome(), "/home/ada/.local/state");
}

TEST(UserFolders, HomeFallsBackToThePasswordDatabase) {
    ScopedEnvironment scoped;
    EXPECT_FALSE(UserFolders::home().empty());
    EXPECT_TRUE(UserFolders::home().is_absolute());
}
