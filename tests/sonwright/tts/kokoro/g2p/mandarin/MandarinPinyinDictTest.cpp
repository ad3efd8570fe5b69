/*
 * Tests the parsing of two binary dictionaries, one from single characters to readings and one
 * from phrases to readings, and the length of the longest phrase derived from the second. Images
 * are built in memory from record helpers or raw bytes, and the file tests go through a temporary
 * folder. Truncated or badly encoded records must raise a LoadError whose text names the stage
 * that failed. Keep in mind that the constructor takes phrases before singles, whereas load takes
 * the singles file first.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinPinyinDict.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyMandarinAssets.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::asBytes;
using testsupport::MandarinDictRecords;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Strings = std::vector<std::string>;

// Builds the byte length that precedes a phrase. Writing it by hand lets a case announce a length
// that its payload does not have.
std::string littleEndian16(std::uint32_t value) { return testsupport::littleEndianBytes(value, 2); }

TEST(MandarinPinyinDict, EmptyFilesGiveEmptyMapsAndOneAsLongestPhrase) {
    EXPECT_THAT(MandarinPinyinDict::parseSingles({}), IsEmpty());
    EXPECT_THAT(MandarinPinyinDict::parsePhrases({}), IsEmpty());
    // With no phrases the longest length is 1, not 0.
    const MandarinPinyinDict dict({}, {});
    EXPECT_EQ(dict.maxPhraseCharCount(), 1u);
}

TEST(MandarinPinyinDict, LoadsTheTinyAssetsWithDefaultReadingsFirst) {
    testsupport::TemporaryDirectory dir;
    testsupport::TinyMandarinAssets::write(dir.path());
    const auto dict = MandarinPinyinDict::load(dir / "pinyin_single.bin", dir / "pinyin_phrases.bin");
    // The order of the list carries meaning: the first reading is the default one, so the matcher
    // checks positions and not just membership.
    EXPECT_THAT(dict.singles().at(U'中'), ElementsAre("zhōng", "zhòng"));
    EXPECT_THAT(dict.singles().at(U'了'), ElementsAre("le", "liǎo"));
    EXPECT_THAT(dict.phrases().at("你好"), ElementsAre("nǐ", "hǎo"));
    EXPECT_THAT(dict.phrases().at("学生"), ElementsAre("xué", "sheng"));
    EXPECT_EQ(dict.maxPhraseCharCount(), 3u);
}

TEST(MandarinPinyinDict, EveryTruncationIsNamedWhereItHappens) {
    // Complete records go in front of some broken ones, to show that the check also holds after a
    // successful record.
    const std::string wholeSingle = MandarinDictRecords::single(U'你', {"nǐ"});
    const std::string wholePhrase = MandarinDictRecords::phrase("你好", {"nǐ", "hǎo"});
    // Three bytes for one character: the phrase length counts bytes, which is why the cases below
    // announce 3.
    const std::string you = "\xE4\xBD\xA0";  // 你
    const struct {
        const char* name;
        bool phrases;
        // A single record is a four-byte code point, a count byte, then a length byte and text per
        // reading. Thus 60 4F 00 00 is U+4F60, 01 is one reading, and 05 promises five bytes where
        // "abcd" has four. A phrase record has a two-byte length, the text and a count byte before
        // its readings. Literals with zero bytes inside need their explicit size, since a plain C
        // string would end at the first zero.
        std::string image;
    } cases[] = {
        {"singles", false, std::string(4, '\0')},
        {"singles", false, wholeSingle + std::string(3, '\x01')},
        {"singles pinyin", false, wholeSingle + std::string("\x60\x4F\x00\x00\x01", 5)},
        {"singles pinyin payload", false, std::string("\x60\x4F\x00\x00\x01\x05", 6) + "abcd"},
        {"singles pinyin utf8", false, std::string("\x60\x4F\x00\x00\x01\x01\xFF", 7)},
        {"singles pinyin utf8", false, std::string("\x60\x4F\x00\x00\x01\x03\xED\xA0\x80", 9)},  // a surrogate
        {"phrases", true, std::string(2, '\x01')},
        {"phrases", true, wholePhrase + std::string(2, '\0')},
        {"phrases payload", true, littleEndian16(3) + you},
        {"phrases payload", true, littleEndian16(0xFFFF) + you + "\x01"},
        {"phrases utf8", true, littleEndian16(1) + std::string("\xFF\x00", 2)},
        {"phrases pinyin", true, littleEndian16(3) + you + "\x01"},
        {"phrases pinyin payload", true, littleEndian16(3) + you + "\x01\x05" + "abcd"},
        {"phrases pinyin utf8", true, wholePhrase + littleEndian16(3) + you + "\x01\x02\xC3\x28"},
    };
    for (const auto& c : cases) {
        // The parsed map is dropped, as the exception is all that counts. Capturing by reference
        // works because the matcher calls this within the same loop pass.
        const auto parse = [&] {
            if (c.phrases) {
                MandarinPinyinDict::parsePhrases(asBytes(c.image));
            } else {
                MandarinPinyinDict::parseSingles(asBytes(c.image));
            }
        };
        EXPECT_THAT(parse, ThrowsKind<MandarinPinyinDict::LoadError>(
                               MandarinPinyinDict::LoadError::Kind::truncated,
                               WhatIs(testing::StrEq(std::string("Mandarin G2P dict ") + c.name + " is truncated"))))
            << c.name << " (" << c.image.size() << " bytes)";
    }
}

TEST(MandarinPinyinDict, RecordsWithoutReadingsAndLaterDuplicates) {
    // A later record replaces the whole list and does not add to it: 好 starts with two readings
    // and ends with the one from its second record.
    const std::string singles = MandarinDictRecords::single(U'好', {"hǎo", "hào"}) + MandarinDictRecords::single(U'吗', {}) +
                                MandarinDictRecords::single(U'好', {"hào"}) +
                                MandarinDictRecords::single(0xFFFFFFFF, {"", "x"});
    const auto parsedSingles = MandarinPinyinDict::parseSingles(asBytes(singles));
    EXPECT_THAT(parsedSingles.at(U'好'), ElementsAre("hào"));
    // A count of zero still creates the key, so a lookup finds an empty list and not a missing
    // entry.
    EXPECT_THAT(parsedSingles.at(U'吗'), IsEmpty());
    // The code point is not checked; an empty reading is the empty string.
    EXPECT_THAT(parsedSingles.at(0xFFFFFFFF), ElementsAre("", "x"));

    // A decomposed key is the same phrase as the precomposed one: the later record wins. The
    // readings stay exactly as written.
    const std::string phrases = MandarinDictRecords::phrase("caf\u00E9", {"a"}) +
                                MandarinDictRecords::phrase("cafe\u0301", {"zho\u0304ng"}) +
                                MandarinDictRecords::phrase("你们", {});
    const auto parsedPhrases = MandarinPinyinDict::parsePhrases(asBytes(phrases));
    EXPECT_EQ(parsedPhrases.size(), 2u);
    EXPECT_THAT(parsedPhrases.at("caf\u00E9"), ElementsAre("zho\u0304ng"));
    EXPECT_THAT(parsedPhrases.at("你们"), IsEmpty());
}

TEST(MandarinPinyinDict, LongestPhraseCountsUserPerceivedCharacters) {
    // Three characters, one of them e with a combining acute accent (two code points).
    const MandarinPinyinDict dict({{"中e\u0301国", {"zhōng", "é", "guó"}}, {"你好", {"nǐ", "hǎo"}}}, {});
    // The first phrase has four code points and nine bytes, so 3 can come only from counting whole
    // characters; the other phrase has 2 and does not raise the maximum.
    EXPECT_EQ(dict.maxPhraseCharCount(), 3u);
}

TEST(MandarinPinyinDict, LoadNamesTheFileThatFailedAndPassesReadFailuresOn) {
    testsupport::TemporaryDirectory dir;
    const auto singles = dir.writeFile("pinyin_single.bin", MandarinDictRecords::single(U'你', {"nǐ"}));
    // Two bytes are too few for a phrase record, which needs at least its length and its count.
    // The singles file is valid, so the reported location must be this one.
    const auto broken = dir.writeFile("pinyin_phrases.bin", std::string(2, '\0'));
    EXPECT_THAT([&] { MandarinPinyinDict::load(singles, broken); },
                ThrowsKind<MandarinPinyinDict::LoadError>(
                    MandarinPinyinDict::LoadError::Kind::truncated,
                    testing::AllOf(WhatIs(testing::StrEq("Mandarin G2P dict phrases is truncated")),
                                   testsupport::ErrorProperty(&MandarinPinyinDict::LoadError::location, broken))));
    // The phrases file is still broken here, yet the failure to read the singles file is what
    // comes out.
    EXPECT_THROW(MandarinPinyinDict::load(dir / "missing.bin", broken), std::system_error);
    // The files are read, never changed.
    EXPECT_EQ(testsupport::readFile(broken), std::string(2, '\0'));
}

}  // namespace
}  // namespace sonwright
