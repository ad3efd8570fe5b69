// Supertonic-3's text side: the chunker's cuts and the Unicode processor's normalisation,
// tags, ids and masks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3TextChunker.hpp"
#include "sonwright/tts/supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each row gives a text, a limit and the exact chunks. A blank line splits even when both parts
// would fit, while a single newline stays inside its chunk. A sentence that is too long is cut at
// commas, which are dropped, and then at spaces. The limit is inclusive: "alpha beta" has 10
// characters and passes at 10. In the "1,000" row the comma cut leaves "000 birds on the long walk
// home.", still over 20, so that piece is cut again at spaces.
TEST(Supertonic3TextChunkerTest, CutsAtTheLargestUnitThatFits) {
    struct Case {
        std::string text;
        std::int64_t maxLen;
        std::vector<std::string> chunks;
    };
    // At 45 letters this word exceeds the limit of 20 used with it, yet it must come out whole, so
    // maxLen is not a hard upper bound on a chunk.
    const std::string longWord = "Pneumonoultramicroscopicsilicovolcanoconiosis";
    const std::vector<Case> cases = {
        {"", 70, {}},
        {" \n\t ", 70, {}},
        {"  first line\nsecond line  ", 70, {"first line\nsecond line"}},
        {"One.\n\nTwo.", 70, {"One.", "Two."}},
        {"One.\n \n\n", 70, {"One."}},
        {"Dr. Smith arrived. He sat down.", 20, {"Dr. Smith arrived.", "He sat down."}},
        {"Dr. Smith arrived. He sat down.", 70, {"Dr. Smith arrived. He sat down."}},
        {"one two three, four five six, seven eight nine.", 20, {"one two three", "four five six", "seven eight nine."}},
        {"alpha beta gamma", 10, {"alpha beta", "gamma"}},
        {"We counted 1,000 birds on the long walk home.", 20, {"We counted 1", "000 birds on the", "long walk home."}},
        {"Go see dr. Smith now please.", 12, {"Go see dr.", "Smith now", "please."}},
        {"Pi is 3.5 or so and that is all", 12, {"Pi is 3.5 or", "so and that", "is all"}},
        {"\u65e5\u672c\u8a9e\u306e\u6587\u3002\u7d9a\u304f\u6587\u3001\u307e\u3060\u7d9a\u304f", 5,
         {"\u65e5\u672c\u8a9e\u306e\u6587\u3002\u7d9a\u304f\u6587\u3001\u307e\u3060\u7d9a\u304f"}},
        {"short words " + longWord + " and more", 20, {"short words", longWord, "and more"}},
        // Lengths count user-perceived characters: five accented letters are five.
        {"e\u0301e\u0301e\u0301e\u0301e\u0301 x", 7, {"e\u0301e\u0301e\u0301e\u0301e\u0301 x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks) << c.text << " @ " << c.maxLen;
    }
}

// Maps every scalar below size to itself, so expected ids can be written as character literals.
// The size also sets the first scalar that has no entry.
std::vector<std::int64_t> identityIndexer(std::size_t size) {
    std::vector<std::int64_t> indexer(size);
    std::iota(indexer.begin(), indexer.end(), 0);
    return indexer;
}

// A closing period is added unless the text is empty or already ends in punctuation such as a
// bracket or quote. Accented letters and Hangul syllables come out decomposed. The "a  , b" row
// depends on order: one space before the comma is removed and the other survives, which would not
// happen if runs of spaces were collapsed first.
TEST(Supertonic3UnicodeProcessorTest, NormalisesAndTagsText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hi", "<en>Hi.</en>"},
        {"", "<en></en>"},
        {" \n ", "<en></en>"},
        {"Wait\u2026", "<en>Wait...</en>"},
        {"(aside)", "<en>(aside)</en>"},
        {"caf\u00e9", "<en>cafe\u0301.</en>"},
        {"\ud55c", "<en>\u1112\u1161\u11ab.</en>"},
        {"ok \U0001F44D\u2764\uFE0F fine", "<en>ok \uFE0F fine.</en>"},
        {"Call me @home", "<en>Call me at home.</en>"},
        {"e.g., this", "<en>for example, this.</en>"},
        {"i.e., that", "<en>that is, that.</en>"},
        {"a , b", "<en>a, b.</en>"},
        {"a  , b", "<en>a , b.</en>"},
        {"\u201cquoted\u201d", "<en>\"quoted\"</en>"},
        {"x\"\"\"\"y''z", "<en>x\"y'z.</en>"},
        {"a_b/c#d [e] \u00a9f\\g \u2014 h", "<en>a b c d e fg - h.</en>"},
        {"tab\tand\nline", "<en>tab and line.</en>"},
    };
    for (const auto& [text, processed] : cases) EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(text, "en"), processed) << text;
}

TEST(Supertonic3UnicodeProcessorTest, IdsAndMasksOf128Positions) {
    const Supertonic3UnicodeProcessor processor(identityIndexer(0x3000));
    // The three rows cover a short text, one that overflows the 128 positions, and one that opens
    // with an emoji.
    const auto encoded = processor.encode({"Hello world", std::string(200, 'a'), "\U0001F600x"}, {"en", "na", "ko"});
    ASSERT_EQ(encoded.ids.size(), 3U);
    const std::string tagged = "<en>Hello world.</en>";
    // Four characters of opening tag, twelve of text with the added period and five of closing tag
    // make the 21 used as the boundary below.
    ASSERT_EQ(tagged.size(), 21U);
    for (std::size_t p = 0; p < 128; ++p) {
        EXPECT_EQ(encoded.ids[0][p], p < 21 ? static_cast<std::int64_t>(tagged[p]) : 0) << p;
        EXPECT_EQ(encoded.mask[0][0][p], p < 21 ? 1.0F : 0.0F);
        // Positions 0 to 3 hold the tag and the other 124 hold the first of the 200 letters, so
        // this row has no padding and its mask is all ones.
        EXPECT_EQ(encoded.ids[1][p], p < 4 ? static_cast<std::int64_t>("<na>"[p]) : 'a');  // cut at 128: no closing tag
        EXPECT_EQ(encoded.mask[1][0][p], 1.0F);
    }
    EXPECT_THAT(encoded.ids[2], testing::Contains(static_cast<std::int64_t>('x')));

    // Scalars beyond the table are -1; with an empty table every one is.
    const Supertonic3UnicodeProcessor small(identityIndexer(0x61));
    const auto beyond = small.encode({"ab"}, {"en"});
    EXPECT_THAT(std::vector<std::int64_t>(beyond.ids[0].begin(), beyond.ids[0].begin() + 7),
                ElementsAre('<', -1, -1, '>', -1, -1, '.'));  // letters lie beyond a table of 0x61
    // "<en>a.</en>" has eleven characters, so the ten ids checked below all belong to the text and
    // not to the padding.
    const Supertonic3UnicodeProcessor empty({});
    const auto none = empty.encode({"a"}, {"en"});
    EXPECT_TRUE(std::all_of(none.ids[0].begin(), none.ids[0].begin() + 10, [](std::int64_t id) { return id == -1; }));

    // A length of 3 must give three ones followed by 125 zeros.
    EXPECT_THAT(Supertonic3UnicodeProcessor::mask({0, 3, 200}, 128)[1][0],
                testing::ElementsAreArray([] {
                    std::vector<float> row(128, 0.0F);
                    std::fill_n(row.begin(), 3, 1.0F);
                    return row;
                }()));
}

// The bad code stands second, behind a valid one, so checking just the first language would not
// pass. Matching is case-sensitive, and an empty code is refused instead of falling back to a
// default.
TEST(Supertonic3UnicodeProcessorTest, RefusesCodesOutsideTheList) {
    const Supertonic3UnicodeProcessor processor(identityIndexer(128));
    for (const std::string code : {"EN", "english", ""}) {
        EXPECT_THAT([&] { processor.encode({"fine", "text"}, {"en", code}); },
                    testsupport::ThrowsKind<Supertonic3Error>(
                        Supertonic3Error::Kind::unsupportedLanguage,
                        testsupport::ErrorProperty(&Supertonic3Error::subject, code)));
    }
    EXPECT_NO_THROW(processor.encode({"fine"}, {"na"}));
}

}  // namespace
}  // namespace sonwright
