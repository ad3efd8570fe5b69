/*
 * Checks how the lexicon cache loads us_lexicon_cache.json, filters each word's tokens by an
 * allowed set and hands out the two resulting maps. A load counts as complete when it produced
 * case-sensitive words; after that ensureLoaded returns without reading or filtering again, even
 * for another allowed set. Failures fall into two groups: a missing file or an empty lower map
 * leaves the cache as it was, while a file that cannot be decoded empties both maps. Several tests
 * use a file without case-sensitive words so that a second call does read it.
 */
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "sonwright/tts/shared/TTSError.hpp"
#include "support/HostileJson.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace {

namespace fs = std::filesystem;
using sonwright::LexiconAssetCache;
using sonwright::TTSError;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Lexicon = LexiconAssetCache::Lexicon;
using Tokens = std::unordered_set<std::string>;

// Two lower-case words and one case-sensitive word, three in all, which is the bound used for
// altered files further down. The "version" key is not needed by the loader.
constexpr const char* kLexicon = R"({
    "lower": {"hello": ["h", "ə", "l", "ˈoʊ"], "world": ["w", "ˈɜː", "l", "d"]},
    "caseSensitive": {"Nice": ["n", "ˈiː", "s"]},
    "version": 3
})";

class LexiconAssetCacheTest : public testing::Test {
protected:
    fs::path writeLexicon(const std::string& contents) { return folder.writeFile("us_lexicon_cache.json", contents); }

    testsupport::TemporaryDirectory folder;
    testsupport::LogCapture log;
    LexiconAssetCache cache;
};

// Tokens are compared as whole strings, so "ˈoʊ" is kept as one unit and "ə" drops out of "hello"
// without disturbing the order of the rest.
TEST_F(LexiconAssetCacheTest, KeepsEveryWordWithOnlyTheAllowedTokensInOrder) {
    writeLexicon(kLexicon);
    cache.ensureLoaded(folder.path(), {"h", "l", "ˈoʊ", "w", "d", "n", "s"});

    const auto lexicons = cache.lexicons();
    EXPECT_EQ(*lexicons.word, (Lexicon{{"hello", {"h", "l", "ˈoʊ"}}, {"world", {"w", "l", "d"}}}));
    EXPECT_EQ(*lexicons.caseSensitive, (Lexicon{{"Nice", {"n", "s"}}}));
    // The count covers the lower-case map; "Nice" is not part of the 2.
    EXPECT_TRUE(log.containsExactly("Loaded lexicon cache: 2 entries", platform::LogType::info));
}

// An empty set means that no token is allowed, not that the filter is off. The words stay as keys
// with empty lists.
TEST_F(LexiconAssetCacheTest, AnEmptyAllowedSetKeepsEveryWordWithoutTokens) {
    writeLexicon(kLexicon);
    cache.ensureLoaded(folder.path(), {});

    const auto lexicons = cache.lexicons();
    EXPECT_EQ(*lexicons.word, (Lexicon{{"hello", {}}, {"world", {}}}));
    EXPECT_EQ(*lexicons.caseSensitive, (Lexicon{{"Nice", {}}}));
}

TEST_F(LexiconAssetCacheTest, GivesTwoEmptyMapsBeforeALoad) {
    const auto lexicons = cache.lexicons();
    // Both pointers are set even before a load, so readers need no null check. ASSERT ends the
    // test here if that breaks, before the lines below dereference them.
    ASSERT_TRUE(lexicons.word && lexicons.caseSensitive);
    EXPECT_TRUE(lexicons.word->empty());
    EXPECT_TRUE(lexicons.caseSensitive->empty());
}

TEST_F(LexiconAssetCacheTest, ReturnsAtOnceAfterALoadWithCaseSensitiveWords) {
    const fs::path file = writeLexicon(kLexicon);
    cache.ensureLoaded(folder.path(), {"h"});
    // With the file gone, a second read would throw, so the next call passing shows that it did
    // not look.
    fs::remove(file);
    log.clear();

    cache.ensureLoaded(folder.path(), {"w", "d"});  // neither reads the missing file nor refilters

    // Filtering again with "w" and "d" would have left "hello" without tokens, so "h" proves that
    // the first result stands.
    EXPECT_EQ(cache.lexicons().word->at("hello"), (std::vector<std::string>{"h"}));
    EXPECT_EQ(log.count(), 0u);
}

// Without case-sensitive words the load does not count as complete, so the second call reads the
// file and applies the new set: "hello" changes from "h" to "ə", and two load messages are logged.
TEST_F(LexiconAssetCacheTest, ReadsAFileWithoutCaseSensitiveWordsAgainOnEveryCall) {
    writeLexicon(R"({"lower": {"hello": ["h", "ə"]}, "caseSensitive": {}})");
    cache.ensureLoaded(folder.path(), {"h"});
    EXPECT_EQ(cache.lexicons().word->at("hello"), (std::vector<std::string>{"h"}));

    cache.ensureLoaded(folder.path(), {"ə"});
    EXPECT_EQ(cache.lexicons().word->at("hello"), (std::vector<std::string>{"ə"}));
    EXPECT_EQ(log.messages(platform::LogType::info).size(), 2u);
}

// In the second case "Nice" is present, but an empty lower map is refused whatever the other map
// holds. Both cases fail with a message of their own, and words loaded earlier remain available.
TEST_F(LexiconAssetCacheTest, AMissingFileOrNoAllowedWordLeavesTheCacheAsItWas) {
    const struct {
        const char* name;
        std::optional<std::string> contents;  // none: the file is removed
        Tokens allowed;
        const char* description;
    } cases[] = {
        {"missing file", std::nullopt, {"h"}, "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)"},
        {"empty lower map", R"({"lower": {}, "caseSensitive": {"Nice": ["n"]}})", {"h"},
         "Processing failed: us_lexicon_cache.json had no entries within the allowed token set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory reloading;
        // Loaded from a file without case-sensitive words, so that every call reads it again.
        const fs::path file = reloading.writeFile("us_lexicon_cache.json", R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
        LexiconAssetCache loaded;
        loaded.ensureLoaded(reloading.path(), {"h"});
        // Taken before the failing call, so that the pointers can be compared with those handed
        // out after it.
        const auto before = loaded.lexicons();
        if (c.contents) {
            reloading.writeFile("us_lexicon_cache.json", *c.contents);
        } else {
            fs::remove(file);
        }

        EXPECT_THAT([&] { loaded.ensureLoaded(reloading.path(), c.allowed); },
                    ThrowsKind<TTSError>(TTSError::Kind::processingFailed, WhatIs(testing::StrEq(c.description))));
        // This compares the pointers and not the contents: the failed load must leave the same map
        // objects in place, not equal copies.
        EXPECT_EQ(loaded.lexicons().word, before.word);
        EXPECT_EQ(loaded.lexicons().caseSensitive, before.caseSensitive);

        // The same failure on a cache that has loaded nothing leaves it with its empty maps.
        LexiconAssetCache fresh;
        EXPECT_THAT([&] { fresh.ensureLoaded(reloading.path(), c.allowed); },
                    ThrowsKind<TTSError>(TTSError::Kind::processingFailed, WhatIs(testing::StrEq(c.description))));
        EXPECT_TRUE(fresh.lexicons().word->empty());
    }
}

// Unlike a missing file, a file that is present but cannot be decoded costs the cache its earlier
// words. The cases go from broken JSON down to a single bad token, and each message names the map
// and, where there is one, the entry at fault.
TEST_F(LexiconAssetCacheTest, AFileItCannotDecodeEmptiesAndUnloadsTheCache) {
    const struct {
        const char* name;
        std::string contents;
        const char* problem;
    } cases[] = {
        {"no caseSensitive map", R"({"lower": {"hello": ["h"]}})", "has no \"caseSensitive\" key"},
        {"no lower map", R"({"caseSensitive": {}})", "has no \"lower\" key"},
        {"not JSON", R"({"lower": {"hello": ["h"]})", "is not valid JSON"},
        {"not an object", R"(["lower"])", "is not a JSON object"},
        {"a map that is not an object", R"({"lower": [], "caseSensitive": {}})", "\"lower\" is not an object"},
        {"a word without an array", R"({"lower": {"hello": "h"}, "caseSensitive": {}})", "\"lower\" entry \"hello\" is not an array"},
        {"a token that is not a string", R"({"lower": {"hello": ["h", 7]}, "caseSensitive": {}})",
         "\"lower\" entry \"hello\" holds a token that is not a string"},
        {"a case-sensitive word without an array", R"({"lower": {"a": []}, "caseSensitive": {"B": null}})",
         "\"caseSensitive\" entry \"B\" is not an array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryDirectory reloading;
        // Loaded from a file without case-sensitive words, so that every call reads it again.
        reloading.writeFile("us_lexicon_cache.json", R"({"lower": {"a": ["h"]}, "caseSensitive": {}})");
        LexiconAssetCache loaded;
        loaded.ensureLoaded(reloading.path(), {"h"});
        const fs::path file = reloading.writeFile("us_lexicon_cache.json", c.contents);

        EXPECT_THAT([&] { loaded.ensureLoaded(reloading.path(), {"h"}); },
                    ThrowsKind<TTSError>(TTSError::Kind::processingFailed,
                                         WhatIs(testing::StartsWith("Processing failed: Failed to load lexicon cache: ")),
                                         WhatIs(HasSubstr(c.problem))));
        // The cache held "a" before the call, so it was emptied and not merely left unfilled. The
        // last case has a valid lower map and fails in the other one, which shows that half a file
        // is not kept.
        EXPECT_TRUE(loaded.lexicons().word->empty());
        EXPECT_TRUE(loaded.lexicons().caseSensitive->empty());
        EXPECT_EQ(testsupport::readFile(file), c.contents) << "the file is left as it was";
    }
}

TEST_F(LexiconAssetCacheTest, HostileFilesAreRefusedOrReadToABoundedTable) {
    testsupport::expectHostileJsonHandled(
        nlohmann::json::parse(kLexicon),
        [&](const std::string& contents) {
            writeLexicon(contents);
            // A new cache for each altered file: one that had loaded case-sensitive words would
            // return at once and leave the later files unread.
            LexiconAssetCache fresh;
            fresh.ensureLoaded(folder.path(), {"h", "l"});
            EXPECT_LE(fresh.lexicons().word->size() + fresh.lexicons().caseSensitive->size(), 3U);
        },
        testsupport::errorOf<TTSError>());
}

TEST_F(LexiconAssetCacheTest, AnUnreadableFileNamesItself) {
    // A directory under the file's name exists, so the call gets past the check for a missing file
    // and fails when the contents are to be mapped.
    fs::create_directories(folder / "us_lexicon_cache.json");
    EXPECT_THAT([&] { cache.ensureLoaded(folder.path(), {}); },
                ThrowsKind<TTSError>(TTSError::Kind::processingFailed,
                                     WhatIs(HasSubstr("Failed to load lexicon cache: cannot map " +
                                                      (folder / "us_lexicon_cache.json").string()))));
}

// One thread loads while the other waits or arrives later and finds the load complete, so one
// message is logged. This depends on kLexicon having a case-sensitive word; without one, both
// calls would read the file.
TEST_F(LexiconAssetCacheTest, TwoThreadsLoadingOneCacheReadTheFileOnce) {
    writeLexicon(kLexicon);
    std::jthread first([&] { cache.ensureLoaded(folder.path(), {"h"}); });
    std::jthread second([&] { cache.ensureLoaded(folder.path(), {"h"}); });
    first.join();
    second.join();
    EXPECT_EQ(log.messages(platform::LogType::info), (std::vector<std::string>{"Loaded lexicon cache: 2 entries"}));
}

}  // namespace
