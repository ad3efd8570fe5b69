#include "platform/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <system_error>

#include "support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;

TEST(TemporaryFile, APrivateDirectoryIsANewUuidFolderOnlyItsOwnerCanEnter) {
    const testsupport::TemporaryDirectory root;
    const auto parent = root / "not" / "yet";
    const auto first = platform::TemporaryFile::createPrivateDirectory(parent);
    const auto second = platform::TemporaryFile::createPrivateDirectory(parent);

    EXPECT_EQ(first.parent_path(), parent);
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(first));
}

TEST(TemporaryFile, APrivateDirectoryCannotBeMadeWhereNoFolderMayBeCreated) {
    const testsupport::TemporaryDirectory root;
    const auto blocker = root.writeFile("file", "not a folder");
    EXPECT_THROW(platform::TemporaryFile::createPrivateDirectory(blocker), std::system_error);
}

}  // namespace
