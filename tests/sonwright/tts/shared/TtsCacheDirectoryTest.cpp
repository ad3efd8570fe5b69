/*
 * Tests where the cache root lies and when it is created, each time with a temporary home and
 * chosen environment variables. An absolute XDG_CACHE_HOME comes first, otherwise .cache under
 * HOME is used, and ensure creates the folders that are missing. A second call, or one with a file
 * in the way, must not alter what is on disk.
 */
#include "sonwright/tts/shared/TtsCacheDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/ScopedEnvironment.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using sonwright::TtsCacheDirectory;
using testsupport::ScopedEnvironment;
using testsupport::TemporaryDirectory;

std::set<std::string> treeBelow(const fs::path& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The trailing slash tells a folder from a file of the same name. The set sorts the
        // entries, as directory iteration has no fixed order.
        entries.insert(fs::relative(entry.path(), folder).string() + (entry.is_directory() ? "/" : ""));
    }
    return entries;
}

TEST(TtsCacheDirectory, CreatesTheRootWithItsMissingParentsOnceAndThenLeavesItAlone) {
    TemporaryDirectory home;
    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        fs::path expected;
    } cases[] = {
        {"XDG cache home", {{"XDG_CACHE_HOME", (home / "xdg/cache").string()}, {"HOME", home.path().string()}},
         home / "xdg/cache/sonwright"},
        {"home folder", {{"HOME", home.path().string()}}, home / ".cache/sonwright"},
        {"relative XDG cache home is ignored", {{"XDG_CACHE_HOME", "relative"}, {"HOME", home.path().string()}},
         home / ".cache/sonwright"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both possible roots go, so each case starts without the root and its parents.
        fs::remove_all(home / "xdg");
        fs::remove_all(home / ".cache");
        ScopedEnvironment environment(c.environment);

        const fs::path root = TtsCacheDirectory::ensure();
        EXPECT_EQ(root, c.expected);
        EXPECT_EQ(root.filename(), "sonwright");
        EXPECT_TRUE(fs::is_directory(root));

        // Puts content below the root, so the second call is seen to keep a cache in use.
        fs::create_directories(root / "Models/kokoro");
        const auto before = treeBelow(home.path());
        EXPECT_EQ(TtsCacheDirectory::ensure(), c.expected);
        EXPECT_EQ(treeBelow(home.path()), before);
    }
}

TEST(TtsCacheDirectory, ReturnsAPlainFileStandingAtTheRootWithoutCreatingAnything) {
    TemporaryDirectory home;
    const fs::path file = home.writeFile("cache/sonwright", "not a folder");
    ScopedEnvironment environment({{"XDG_CACHE_HOME", (home / "cache").string()}});

    // The path is returned although it is no folder, so a caller cannot take the return as proof
    // of one.
    EXPECT_EQ(TtsCacheDirectory::ensure(), file);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(testsupport::readFile(file), "not a folder");
}

TEST(TtsCacheDirectory, PassesTheFileSystemErrorOnWhenTheRootCannotBeCreated) {
    TemporaryDirectory home;
    const fs::path blocker = home.writeFile("cache", "a file where a folder must go");
    // The root's parent is itself a plain file, so no folder can be made below it.
    ScopedEnvironment environment({{"XDG_CACHE_HOME", blocker.string()}});

    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
    EXPECT_EQ(testsupport::readFile(blocker), "a file where a folder must go");
}

}  // namespace
