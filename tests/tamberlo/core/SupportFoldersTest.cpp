/*
 * Checks where the program's data folder lies and how an older folder is taken over. XDG_DATA_HOME
 * points at a temporary folder in each test, so the user's real data is not touched. Asking for
 * the path can itself move the old folder, but it creates nothing when there is none.
 */
#include "tamberlo/core/SupportFolders.hpp"

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

using tamberlo::SupportFolders;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

TEST(SupportFolders, LiesInTheDataHomeAndIsNotCreated) {
    TemporaryDirectory data;
    ScopedEnvironment scoped({{"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(SupportFolders::appSupport(), data / "Tamberlo");
    EXPECT_FALSE(std::filesystem::exists(data / "Tamberlo"));
}

TEST(SupportFolders, TakesOverTheOldFolderWhenTheNewOneIsMissing) {
    TemporaryDirectory data;
    data.writeFile("Brindlo/senaste.json", "[]");
    ScopedEnvironment scoped({{"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(SupportFolders::appSupport(), data / "Tamberlo");
    EXPECT_TRUE(std::filesystem::exists(data / "Tamberlo/senaste.json"));
    // The old folder is moved, not copied, so there is nothing left to take over on the next call.
    EXPECT_FALSE(std::filesystem::exists(data / "Brindlo"));
}

TEST(SupportFolders, LeavesTheOldFolderAloneWhenBothExist) {
    TemporaryDirectory data;
    data.writeFile("Brindlo/old.txt", "old");
    data.writeFile("Tamberlo/new.txt", "new");
    ScopedEnvironment scoped({{"XDG_DATA_HOME", data.path().string()}});
    EXPECT_EQ(SupportFolders::appSupport(), data / "Tamberlo");
    EXPECT_TRUE(std::filesystem::exists(data / "Brindlo/old.txt"));
    // An existing new folder wins and the two are not merged, so neither one's files can overwrite
    // the other's.
    EXPECT_FALSE(std::filesystem::exists(data / "Tamberlo/old.txt"));
}
