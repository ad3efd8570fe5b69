/*
 * Checks the reader for a compiled MeCab dictionary: lexicon lookups, feature texts, character
 * categories and connection costs, and the refusal of damaged files. A writer produces a complete,
 * valid set of files for each test, and most failure tests then patch single header fields or
 * bytes at fixed offsets. Opening reads the files in a fixed order, so the first fault in that
 * order is the one reported. The static asset check looks at one file alone and gives the same
 * messages, but cannot notice that two files disagree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <system_error>

#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.hpp"
#include "support/MecabDictionaryWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Dictionary = JapaneseMecabDictionary;
using testing::ElementsAre;
using testsupport::MecabDictionaryWriter;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// A view without a copy: the text must stay alive while the span is used.
std::span<const std::uint8_t> utf8(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void writeDictionaryBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites bytes in place in the machine's byte order. The memcpy allows offsets that are not
// aligned for T. The string does not grow, so offset plus the size of T must lie within it.
template <typename T>
void poke(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Wraps the message in the full text of the error, so the tests state just the part that differs.
auto notLoaded(const std::string& message) {
    return ThrowsKind<RozuriZivError>(RozuriZivError::Kind::modelNotLoaded,
                                      WhatIs("RozuriZiv model '" + message + "' not loaded. Call initialize() first."));
}

// Two tokens share the key 東京, to test several entries under one key. The fields written as * must
// be read back as empty, and the negative cost checks that the sign survives. Context numbers run
// from 0 to 3, which gives the 4×4 matrix that later tests rely on.
MecabDictionaryWriter fixtureWriter() {
    MecabDictionaryWriter writer;
    writer.word("東", 1, 1, 300, "東", "ヒガシ", "ヒガシ")
        .word("東京", 2, 2, 100, "東京", "トーキョー", "トウキョウ")
        .word("東京", 3, 3, 200, "東京", "*", "トウキョウ")
        .word("京都", 1, 2, -50, "京都", "キョート", "キョウト")
        .word("名", 1, 1, 10, "名詞", "*", "ナ")
        .word("a", 0, 0, 5, "a", "b", "")
        .connection(1, 2, -7)
        .connection(3, 0, 123);
    return writer;
}

class JapaneseMecabDictionaryTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so damage done to the folder in one test does
    // not reach another.
    void SetUp() override { writer_.write(folder_.path()); }

    fs::path file(std::string_view name) const { return folder_.path() / name; }
    std::string read(std::string_view name) const { return testsupport::readFile(file(name)); }

    MecabDictionaryWriter writer_ = fixtureWriter();
    testsupport::TemporaryDirectory folder_;
};

TEST_F(JapaneseMecabDictionaryTest, FindsEveryKeyStartingAtAnOffsetShortestFirst) {
    const Dictionary dictionary(folder_.path());
    const std::string text = "北東京都";
    // Offsets count UTF-8 bytes, not characters, so the search starts at 3.
    const auto from = std::string("北").size();
    // From 東 on there are three results: one for 東 with 3 bytes, then two for 東京 with 6 bytes
    // each. The key 京都 is not among them, since it starts one character later.
    const auto entries = dictionary.system().entries(utf8(text), from);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].byteLength, std::string("東").size());
    EXPECT_EQ(entries[0].cost, 300);
    EXPECT_EQ(entries[1].byteLength, std::string("東京").size());
    EXPECT_EQ(entries[1].leftID, 2);
    EXPECT_EQ(entries[2].cost, 200);
    EXPECT_EQ(dictionary.system().feature(entries[1].featureOffset),
              (Dictionary::Feature{"東京", "トーキョー", "トウキョウ"}));
    EXPECT_EQ(dictionary.system().entries(utf8(text), 0).size(), 0u);
    EXPECT_EQ(dictionary.system().entries(utf8("京都"), 0).front().cost, -50);  // sign kept
    // An offset at the very end is valid and finds nothing.
    EXPECT_EQ(dictionary.system().entries(utf8(text), text.size()).size(), 0u);

    const auto exact = dictionary.system().entriesForExactKey("東京");
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(dictionary.system().feature(exact[1].featureOffset).pron, "");
    // The key must match in full; having 東京 as its beginning is not enough.
    EXPECT_TRUE(dictionary.system().entriesForExactKey("東京都").empty());
    // The unknown-word lexicon is keyed by category name instead of by surface text.
    EXPECT_EQ(dictionary.unknown().entriesForExactKey("KATAKANA").size(), 1u);
    EXPECT_EQ(dictionary.categoryNames(), MecabDictionaryWriter::categoryNames());
}

TEST_F(JapaneseMecabDictionaryTest, SplitsFeatureTextsIntoThreeFields) {
    const Dictionary dictionary(folder_.path());
    const auto noun = dictionary.system().entriesForExactKey("名").front();
    EXPECT_EQ(dictionary.system().feature(noun.featureOffset), (Dictionary::Feature{"名詞", "", "ナ"}));
    const auto letter = dictionary.system().entriesForExactKey("a").front();
    EXPECT_EQ(dictionary.system().feature(letter.featureOffset), (Dictionary::Feature{"a", "b", ""}));
    // An offset equal to the section's length is already outside it and gives three empty fields.
    EXPECT_EQ(dictionary.system().feature(static_cast<std::uint32_t>(dictionary.system().featuresLength())),
              Dictionary::Feature{});
}

TEST_F(JapaneseMecabDictionaryTest, ReadsOnlyTokensAndFeaturesInsideTheirSections) {
    // "東京" is the last key: drop its second token, and the NUL ending the last feature.
    auto bytes = read("sys.dic");
    // The header takes 72 bytes, with the sizes of the double array at 24, the tokens at 28 and
    // the features at 32. The three sections follow in that order.
    std::uint32_t tokens = 0;
    std::memcpy(&tokens, bytes.data() + 28, 4);
    std::uint32_t darts = 0;
    std::memcpy(&darts, bytes.data() + 24, 4);
    // A token is 16 bytes, so the last one starts 16 bytes before the end of the token section.
    // Its feature offset is stored 8 bytes in.
    const auto lastToken = 72 + darts + tokens - 16;
    std::uint32_t lastFeature = 0;
    std::memcpy(&lastFeature, bytes.data() + lastToken + 8, 4);
    bytes.erase(lastToken, 16);
    // The size in the header must shrink with the data; otherwise the file would be refused for
    // its length before a lookup could be tried.
    poke<std::uint32_t>(bytes, 28, tokens - 16);
    ASSERT_EQ(bytes.back(), '\0');
    // Without the closing NUL the text has to end where the section ends, so the X becomes part of
    // the last field.
    bytes.back() = 'X';
    writeDictionaryBytes(file("sys.dic"), bytes);

    const Dictionary dictionary(folder_.path());
    // The double array was not changed and still counts two tokens for this key, but the second
    // now lies past the token section and is left out.
    EXPECT_EQ(dictionary.system().entriesForExactKey("東京").size(), 1u);
    EXPECT_EQ(dictionary.system().feature(lastFeature), (Dictionary::Feature{"東京", "", "トウキョウX"}));
}

TEST_F(JapaneseMecabDictionaryTest, ReadsCharacterPropertiesAndConnectionCosts) {
    const Dictionary dictionary(folder_.path());
    const auto katakana = dictionary.charInfo(U'カ');
    EXPECT_EQ(katakana.defaultType, 7);
    // The type is a set of bits, one per category, while defaultType is a single category number.
    // So 三 has 8 as its default and belongs to 2 as well.
    EXPECT_EQ(katakana.type, 1u << 7);
    EXPECT_EQ(katakana.length, 2);
    EXPECT_TRUE(katakana.group);
    EXPECT_TRUE(katakana.invoke);
    const auto number = dictionary.charInfo(U'三');
    EXPECT_EQ(number.defaultType, 8);
    EXPECT_EQ(number.type, (1u << 8) | (1u << 2));
    EXPECT_EQ(dictionary.charInfo(U'!').defaultType, 3);
    EXPECT_EQ(dictionary.charInfo(U'ひ').defaultType, 6);
    // Characters beyond the table, here one above U+FFFF and U+FFFF itself, get the properties of
    // U+0000.
    EXPECT_EQ(dictionary.charInfo(U'\U0001F600'), dictionary.charInfo(U'\0'));
    EXPECT_EQ(dictionary.charInfo(U'\uFFFF'), dictionary.charInfo(U'\0'));

    EXPECT_EQ(dictionary.connectionCost(1, 2), -7);
    EXPECT_EQ(dictionary.connectionCost(3, 0), 123);
    EXPECT_EQ(dictionary.connectionCost(0, 3), 0);
    // The matrix has contexts 0 to 3, so 4 on either side is outside it and costs 0, the same as a
    // pair that was never set.
    EXPECT_EQ(dictionary.connectionCost(4, 0), 0);
    EXPECT_EQ(dictionary.connectionCost(0, 4), 0);
    EXPECT_EQ(dictionary.connectionCost(70000, 70000), 0);
}

TEST_F(JapaneseMecabDictionaryTest, RejectsDamagedLexiconsNamingTheFault) {
    const auto whole = read("sys.dic");
    // The length fits a header with three sections of size 0 and the version is the expected one,
    // so the empty sections are the sole fault left to find.
    std::string emptySections(72, '\0');
    poke<std::uint32_t>(emptySections, 4, 102);
    auto longer = whole + "x";
    auto oldVersion = whole;
    poke<std::uint32_t>(oldVersion, 4, 101);
    auto oddDarts = whole;
    // The array consists of 8-byte units, so 12 bytes cannot be right. The patched header no
    // longer agrees with the file's length either, yet the section fault is the one named, so it
    // is checked first.
    poke<std::uint32_t>(oddDarts, 24, 12);
    auto oddTokens = whole;
    // Likewise 24 is not a multiple of the 16 bytes of a token.
    poke<std::uint32_t>(oddTokens, 28, 24);
    // Sizes whose 32-bit sum wraps to the file's length.
    auto wrapping = whole;
    // The largest multiple of 8 that fits in 32 bits, so the check on the array size lets it
    // through. The features size then works out as the file size minus 80, modulo 2^32, and the
    // true sum is the file size plus 2^32.
    const std::uint32_t darts = 0xFFFFFFF8u;
    const std::uint32_t tokens = 16;
    const auto features = static_cast<std::uint32_t>(whole.size() - 72 - tokens - darts);
    poke<std::uint32_t>(wrapping, 24, darts);
    poke<std::uint32_t>(wrapping, 28, tokens);
    poke<std::uint32_t>(wrapping, 32, features);
    ASSERT_EQ(static_cast<std::uint32_t>(72 + darts + tokens + features), whole.size());
    // Widening one operand to 64 bits keeps the carry, and the message must show this full number.
    const std::uint64_t implied = 72 + std::uint64_t{darts} + tokens + features;

    const struct {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"71 bytes", whole.substr(0, 71), "MeCab dictionary sys.dic is truncated"},
        {"empty sections", emptySections, "MeCab dictionary sys.dic has an empty section"},
        {"one byte more", longer,
         "MeCab dictionary sys.dic is " + std::to_string(longer.size()) + " bytes, header implies " +
             std::to_string(whole.size())},
        {"version 101", oldVersion, "MeCab dictionary sys.dic has version 101, expected 102"},
        {"double array of 12 bytes", oddDarts, "MeCab dictionary sys.dic has an empty section"},
        {"token section of 24 bytes", oddTokens, "MeCab dictionary sys.dic has an empty section"},
        {"sizes that wrap", wrapping,
         "MeCab dictionary sys.dic is " + std::to_string(whole.size()) + " bytes, header implies " +
             std::to_string(implied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeDictionaryBytes(file("sys.dic"), c.bytes);
        EXPECT_THAT([&] { Dictionary dictionary(folder_.path()); }, notLoaded(c.message));
        // Opening the whole set and checking the single file must agree on the message.
        EXPECT_THAT([&] { Dictionary::validateAsset("sys.dic", file("sys.dic")); }, notLoaded(c.message));
        EXPECT_EQ(read("sys.dic"), c.bytes);  // nothing written back
    }
}

TEST_F(JapaneseMecabDictionaryTest, RejectsWronglySizedCategoriesAndMatrices) {
    // This is 352 bytes more than the 262144 of the row without categories: 32 for each of the 11
    // categories.
    ASSERT_EQ(read("char.bin").size(), 262496u);
    std::string noCategories(262144, '\0');
    const auto matrix = read("matrix.bin");
    // Two 16-bit sizes, then one 16-bit cost for each of the 16 pairs, 36 bytes in all. Two bytes
    // more give the 38 in the last row.
    ASSERT_EQ(matrix.size(), 4u + 2 * 4 * 4);
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"char.bin of 3 bytes", "char.bin", "abc", "MeCab char.bin is truncated"},
        {"no categories", "char.bin", noCategories, "MeCab char.bin is 262144 bytes with 0 categories"},
        {"a category short", "char.bin", read("char.bin").substr(0, 262495),
         "MeCab char.bin is 262495 bytes with 11 categories"},
        {"matrix of 2 bytes", "matrix.bin", "ab", "MeCab matrix.bin is truncated"},
        {"matrix too long", "matrix.bin", matrix + "xy", "MeCab matrix.bin is 38 bytes for 4×4 contexts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the full set first, so a file damaged by the previous row cannot hide the fault
        // of this one.
        writer_.write(folder_.path());
        writeDictionaryBytes(file(c.file), c.bytes);
        EXPECT_THAT([&] { Dictionary dictionary(folder_.path()); }, notLoaded(c.message));
        EXPECT_THAT([&] { Dictionary::validateAsset(c.file, file(c.file)); }, notLoaded(c.message));
    }
}

TEST_F(JapaneseMecabDictionaryTest, LexiconContextsMustMatchTheMatrixSystemFirst) {
    auto system = read("sys.dic");
    // The context counts sit at 16 and 20 in the header and are printed in that order: a 5 at 20
    // gives 4×5, a 3 at 16 gives 3×4.
    poke<std::uint32_t>(system, 20, 5);
    auto unknown = read("unk.dic");
    poke<std::uint32_t>(unknown, 16, 3);
    // Damaged alone at first, so its message can be seen. Once sys.dic is damaged as well, that
    // one is reported instead.
    writeDictionaryBytes(file("unk.dic"), unknown);
    EXPECT_THAT([&] { Dictionary dictionary(folder_.path()); },
                notLoaded("MeCab dictionary contexts 3×4 do not match matrix.bin 4×4"));
    writeDictionaryBytes(file("sys.dic"), system);
    EXPECT_THAT([&] { Dictionary dictionary(folder_.path()); },
                notLoaded("MeCab dictionary contexts 4×5 do not match matrix.bin 4×4"));
    // Each file on its own is well formed.
    Dictionary::validateAsset("sys.dic", file("sys.dic"));
    // Neither check throws, because the mismatch shows only when a lexicon is compared with the
    // matrix.
    Dictionary::validateAsset("unk.dic", file("unk.dic"));
}

TEST_F(JapaneseMecabDictionaryTest, AMissingFileFailsWithTheFileErrorInOpeningOrder) {
    fs::remove(file("matrix.bin"));
    // A missing file surfaces as a file error, not as the error kind used for damaged contents.
    EXPECT_THROW(Dictionary dictionary(folder_.path()), std::system_error);
    // The files before it are checked first.
    writeDictionaryBytes(file("char.bin"), "abc");
    EXPECT_THAT([&] { Dictionary dictionary(folder_.path()); }, notLoaded("MeCab char.bin is truncated"));
    EXPECT_THROW(Dictionary::validateAsset("matrix.bin", file("matrix.bin")), std::system_error);
}

TEST_F(JapaneseMecabDictionaryTest, OtherAssetsOnlyNeedToHoldSomething) {
    // For the word list an empty file fails this check, although the Japanese front end itself
    // opens with an empty list.
    writeDictionaryBytes(file("ja_words.txt"), "");
    EXPECT_THAT([&] { Dictionary::validateAsset("ja_words.txt", file("ja_words.txt")); },
                notLoaded("Japanese G2P asset ja_words.txt is empty"));
    writeDictionaryBytes(file("ja_words.txt"), "東京\n");
    Dictionary::validateAsset("ja_words.txt", file("ja_words.txt"));
    Dictionary::validateAsset("char.bin", file("char.bin"));
    Dictionary::validateAsset("matrix.bin", file("matrix.bin"));
}

TEST_F(JapaneseMecabDictionaryTest, AWalkIntoANegativeBaseEndsTheSearch) {
    // Damage the transition on "a" from the root so that it leads to a node with a negative
    // base: no search may go on from there (or read outside the array).
    auto bytes = read("sys.dic");
    // The double array starts right after the header, and its first unit is the root, with the
    // base in the first 4 of its 8 bytes.
    std::int32_t rootBase = 0;
    std::memcpy(&rootBase, bytes.data() + 72, 4);
    // The child for a byte is at base plus byte plus 1, which leaves the slot at the base itself
    // for the end of a key.
    const auto transition = static_cast<std::size_t>(rootBase + 'a' + 1);
    // Changes just the base and leaves the rest of the unit alone, so the step to this node still
    // succeeds and the negative base comes into play on the next one.
    poke<std::int32_t>(bytes, 72 + 8 * transition, -1000000);
    writeDictionaryBytes(file("sys.dic"), bytes);
    const Dictionary dictionary(folder_.path());
    // The key a is lost too, because its end would be looked up through the damaged base.
    EXPECT_TRUE(dictionary.system().commonPrefixSearch(utf8("aaaaaaaa"), 0).empty());
    // The bytes 0xff add the largest possible step to the negative base, and the search still
    // finds nothing.
    EXPECT_TRUE(dictionary.system().entries(utf8("a\xff\xff"), 0).empty());
    // Keys that do not pass through the damaged node are still found.
    EXPECT_EQ(dictionary.system().entriesForExactKey("東京").size(), 2u);
}

}  // namespace
}  // namespace sonwright
