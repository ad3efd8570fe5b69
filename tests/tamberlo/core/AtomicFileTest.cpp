/*
 * Checks on real files that a write either replaces the whole target or leaves it as it was, with
 * no stray temporary file in either case. The write tests work in a temporary folder of their own
 * and count its entries afterwards.
 */
#include "tamberlo/core/AtomicFile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/TemporaryDirectory.hpp"

using tamberlo::AtomicFile;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheTargetWithAFileOnlyItsOwnerCanRead) {
    TemporaryDirectory folder;
    const auto target = folder.writeFile("index.json", "old");
    // Starts from 0644, so the 0600 found below must come from the write and not from the old
    // file.
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(AtomicFile::write(target, std::string_view("new")));
    EXPECT_EQ(testsupport::readFile(target), "new");
    struct stat info {};
    ::stat(target.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    TemporaryDirectory folder;
    const auto target = folder.writeFile("index.json", "old");
    EXPECT_FALSE(AtomicFile::write(target, [](int) { return false; }));
    EXPECT_EQ(testsupport::readFile(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(AtomicFile::write(folder / "missing" / "index.json", std::string_view("x")));
}

TEST(AtomicFile, RecognisesItsTemporaryNames) {
    EXPECT_TRUE(AtomicFile::isTemporaryName(".senaste.json.tmp-a1B2c3"));
    EXPECT_TRUE(AtomicFile::isTemporaryName(".E621E1F8-C36C-495A-93FC-0C247A3E6E5F.wav.tmp-XyZ123"));
    // The near misses lack the leading dot or the suffix, or have a suffix of seven characters
    // where the accepted names have six.
    for (const char* name : {"senaste.json", "a.tmp-a1B2c3", ".senaste.json.tmp-", ".x.tmp-a1B2c3d", ".wav"}) {
        EXPECT_FALSE(AtomicFile::isTemporaryName(name)) << name;
    }
}
