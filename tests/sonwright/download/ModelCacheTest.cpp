/*
 * Checks the on-disk side of model downloads with real files in a temporary folder. Tests lay out
 * a repository folder, call one of the cache's static functions, and then look at the result, the
 * folder and the captured log. Together they cover finding missing or half-written models, keeping
 * or emptying a folder when the revision changes, creating and purging folders, and comparing
 * sizes with a remote listing. Several cases assert that files outside the folder in question stay
 * untouched.
 */
#include "sonwright/download/ModelCache.hpp"

#include <gtest/gtest.h>

#include "sonwright/download/DomainError.hpp"
#include "sonwright/download/DownloadError.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

using testing::AllOf;
using testing::Throws;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

namespace fs = std::filesystem;
using sonwright::DomainError;
using sonwright::DownloadError;
using sonwright::ModelCache;

namespace {

class ModelCacheTest : public ::testing::Test {
protected:
    fs::path repo() const { return dir / "repo"; }
    // Writes the revision file that prepareForDownload compares with the requested revision.
    void marker(const std::string& text) const { dir.writeFile("repo/.sonwright-revision", text); }

    testsupport::TemporaryDirectory dir;
    testsupport::LogCapture log;
};

TEST_F(ModelCacheTest, MissingAndIncompleteNamesAreSortedAndLookInsideBundles) {
    dir.writeFile("repo/Encoder.mlmodelc/coremldata.bin", "x");
    dir.writeFile("repo/Encoder.mlmodelc/weights/weight.bin.partial", "x");
    dir.writeFile("repo/Decoder.mlmodelc/coremldata.bin", "x");
    dir.writeFile("repo/Joint.mlmodelc/model.mil", "x");
    dir.writeFile("repo/vocab.json", "{}");
    dir.writeFile("repo/vocab.json.partial", "{");
    const ModelCache::NameSet names{"vocab.json", "Encoder.mlmodelc", "Decoder.mlmodelc", "Joint.mlmodelc", "b", "a"};
    EXPECT_EQ(ModelCache::missingModels(repo(), names), (std::vector<std::string>{"a", "b"}));
    // Encoder is incomplete through a .partial file nested in its weights folder, Joint because
    // coremldata.bin is absent, and a and b because they do not exist. vocab.json counts as
    // complete despite the .partial beside it, since the finished file is there. Capitals sort
    // before lower case.
    EXPECT_EQ(ModelCache::incompleteFiles(repo(), names),
              (std::vector<std::string>{"Encoder.mlmodelc", "Joint.mlmodelc", "a", "b"}));
    EXPECT_TRUE(log.contains("Missing coremldata.bin in Joint.mlmodelc"));
    // Several names are missing, but the error carries only the first in sorted order.
    EXPECT_THAT(
        [&] { ModelCache::verifyModelsPresent(repo(), names); },
        ThrowsKind<DownloadError>(DownloadError::Kind::modelNotFound, ErrorProperty(&DownloadError::path, "a")));
}

TEST_F(ModelCacheTest, BundleLayoutErrorsNameWhatIsWrong) {
    dir.writeFile("repo/File.mlmodelc", "not a folder");
    fs::create_directories(repo() / "Empty.mlmodelc");
    // The last two cases share an error code, so only the description separates a plain file from
    // a folder without coremldata.bin.
    const struct {
        std::string name;
        long code;
        std::string description;
    } cases[] = {
        {"Gone.mlmodelc", DomainError::fileNoSuchFile, "Model file not found: Gone.mlmodelc"},
        {"File.mlmodelc", DomainError::fileReadCorruptFile, "Model path is not a directory: File.mlmodelc"},
        {"Empty.mlmodelc", DomainError::fileReadCorruptFile, "Missing coremldata.bin in model: Empty.mlmodelc"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { ModelCache::validateCompiledModelLayout(repo() / c.name, c.name); },
                    Throws<DomainError>(AllOf(ErrorProperty(&DomainError::code, c.code), WhatIs(c.description))))
            << c.name;
    }
}

TEST_F(ModelCacheTest, RevisionPreparationKeepsOrEmptiesTheFolder) {
    // A folder without a marker counts as "main", so asking for main keeps it and asking for
    // abc123 empties it. Emptying for a pinned revision writes that revision plus a newline, while
    // "main" leaves no marker. Whitespace around the stored text is ignored when comparing, and a
    // marker that matches is not rewritten. Unreadable bytes count as a different revision.
    const struct {
        std::optional<std::string> marker;
        std::string revision;
        bool kept;
        std::optional<std::string> markerAfter;
    } cases[] = {
        {std::nullopt, "main", true, std::nullopt},
        {"abc123\n", "abc123", true, "abc123\n"},
        {"  abc123 \r\n", "abc123", true, "  abc123 \r\n"},
        {"abc123\n", "main", false, std::nullopt},
        {std::nullopt, "abc123", false, "abc123\n"},
        {"old\n", "abc123", false, "abc123\n"},
        {std::string("\xff\xfe", 2), "main", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh folder, so a marker left by the previous one cannot affect
        // it.
        fs::remove_all(repo());
        dir.writeFile("repo/model.bin", "weights");
        if (c.marker) marker(*c.marker);
        ModelCache::prepareForDownload(repo(), c.revision);
        EXPECT_EQ(fs::exists(repo() / "model.bin"), c.kept) << c.revision;
        EXPECT_TRUE(fs::is_directory(repo()));
        const auto markerFile = repo() / ".sonwright-revision";
        EXPECT_EQ(fs::exists(markerFile), c.markerAfter.has_value()) << c.revision;
        // The second test avoids reading a file whose absence was already reported above.
        if (c.markerAfter && fs::exists(markerFile)) {
            EXPECT_EQ(testsupport::readFile(markerFile), *c.markerAfter);
        }
    }
    // Even with nothing to keep or empty, the folder has to exist afterwards.
    fs::remove_all(repo());
    ModelCache::prepareForDownload(repo(), "main");
    EXPECT_TRUE(fs::is_directory(repo()));
}

TEST_F(ModelCacheTest, FolderCreationRemovesBlockingFilesOnlyBelowTheRoot) {
    dir.writeFile("cache/repo/sub", "stray");
    // "sub" is a file where a folder is needed. It lies below the root given as the second
    // argument, so it may be replaced.
    ModelCache::createDirectoryRobustly(dir / "cache/repo/sub/deeper", dir / "cache");
    EXPECT_TRUE(fs::is_directory(dir / "cache/repo/sub/deeper"));
    EXPECT_TRUE(log.contains("Removing file blocking directory creation: " + (dir / "cache/repo/sub").string()));

    // A file at the root, above it, or a target outside it is the caller's: an error, untouched.
    dir.writeFile("plain", "keep");
    EXPECT_THROW(ModelCache::createDirectoryRobustly(dir / "plain/a", dir / "plain"), fs::filesystem_error);
    EXPECT_THROW(ModelCache::createDirectoryRobustly(dir / "plain/a/b", dir / "plain/a"), fs::filesystem_error);
    EXPECT_THROW(ModelCache::createDirectoryRobustly(dir / "plain/a", dir / "cache"), fs::filesystem_error);
    // The text of this path begins with the root, but ".." leads out of it, so comparing prefixes
    // alone would wrongly accept it.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(dir / "cache/../plain/a", dir / "cache"), fs::filesystem_error);
    EXPECT_EQ(testsupport::readFile(dir / "plain"), "keep");
}

TEST_F(ModelCacheTest, PurgeDeletesTheFolderAndIsSilentWhenItIsGone) {
    dir.writeFile("repo/a/b.bin", "x");
    ModelCache::purgeCorruptedCache(repo());
    EXPECT_FALSE(fs::exists(repo()));
    EXPECT_TRUE(log.contains("Successfully deleted corrupted cache at " + repo().string()));
    // The second purge finds no folder and must add no message, which an unchanged count shows.
    const auto before = log.messages().size();
    ModelCache::purgeCorruptedCache(repo());
    EXPECT_EQ(log.messages().size(), before);
}

TEST_F(ModelCacheTest, UndersizedFilesCompareWithTheListedSizes) {
    dir.writeFile("repo/a.bin", std::string(40, 'x'));
    dir.writeFile("repo/big.bin", std::string(200, 'x'));
    const std::vector<sonwright::RemoteFile> remote{
        {"160ms/a.bin", 100}, {"160ms/missing.bin", 7}, {"160ms/big.bin", 100},
        {"160ms/zero.bin", 0}, {"160ms/unknown.bin", -1}, {"160ms/../../etc/passwd", 10}};
    // The "160ms" prefix is removed before looking in the folder. a.bin has 40 of 100 bytes, and
    // an absent file counts as 0. big.bin is larger than listed and passes; sizes of 0 and -1 give
    // nothing to compare, and the path that climbs out is ignored.
    EXPECT_EQ(ModelCache::undersizedFiles(remote, repo(), std::string("160ms")),
              (std::vector<std::string>{"a.bin (40/100 bytes)", "missing.bin (0/7 bytes)"}));
}

TEST(ModelCache, SafeRelativePaths) {
    // Dots are harmless inside a longer name; only a component that is exactly "." or ".." is
    // refused.
    for (const char* path : {"a", "a/b.bin", "Encoder.mlmodelc/weights/weight.bin", "..a", "a..b/c"}) {
        EXPECT_TRUE(ModelCache::isSafeRelativePath(path)) << path;
    }
    // Empty components are refused wherever they occur, so a doubled or a trailing slash fails
    // too.
    for (const char* path : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/", "./a", "a/."}) {
        EXPECT_FALSE(ModelCache::isSafeRelativePath(path)) << path;
    }
    // The explicit length keeps the NUL in the string; without it the constructor would stop there
    // and test just "a".
    EXPECT_FALSE(ModelCache::isSafeRelativePath(std::string("a\0b", 3)));
}

}  // namespace
