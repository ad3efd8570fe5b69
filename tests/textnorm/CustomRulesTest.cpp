/*
 * Checks the store of user rules, both directly through parse and as the two normalizers use it.
 * normalize_inner looks up the whole trimmed text as one span, while the sentence form splits the
 * text into tokens and tries spans of them, so the same rule can be reachable through one and not
 * the other.
 */
#include "textnorm/CustomRules.hpp"

#include <gtest/gtest.h>

#include "textnorm/SpokenToWritten.hpp"

using namespace textnorm;
namespace rules = textnorm::custom_rules;

namespace {

// The store is process-wide: every test starts and ends with it empty.
class CustomRules : public ::testing::Test {
protected:
    void SetUp() override { rules::clear_rules(); }
    void TearDown() override { rules::clear_rules(); }
};

// Fixes the options for the suite, so that its results differ only by text and stored rules.
std::string sentence(std::string_view text) { return normalize_sentence_inner(text, 16, false, false); }

}  // namespace

// Both spellings fold to the key "gonna", so the second add overwrites the first one's written
// form. Removal folds the key too and reports whether a rule was there: true once, then false.
TEST_F(CustomRules, KeysIgnoreLetterCaseAndAReplacedRuleStaysOne) {
    rules::add_rule("Gonna", "going to");
    rules::add_rule("GONNA", "gon' na");
    EXPECT_EQ(rules::rule_count(), 1U);
    EXPECT_EQ(rules::parse("gonna"), "gon' na");
    EXPECT_EQ(rules::parse("  GoNnA\t"), "gon' na");
    EXPECT_TRUE(rules::remove_rule("gOnNa"));
    EXPECT_FALSE(rules::remove_rule("gOnNa"));
    EXPECT_EQ(rules::rule_count(), 0U);
    rules::clear_rules();
    EXPECT_EQ(rules::rule_count(), 0U);
}

TEST_F(CustomRules, KeysAreLowercasedWithTheFullMapping) {
    rules::add_rule("\u039F\u0394\u039F\u03A3", "street");  // ΟΔΟΣ: its last sigma is final
    EXPECT_EQ(rules::parse("\u03BF\u03B4\u03BF\u03C2"), "street");
    EXPECT_EQ(rules::parse("\u039F\u0394\u039F\u03A3"), "street");
    // Lowercasing the capitals gives a final sigma (U+03C2) at the word's end. A text already in
    // lower case with the ordinary sigma (U+03C3) is left as it is, and so is a different key.
    EXPECT_EQ(rules::parse("\u03BF\u03B4\u03BF\u03C3"), std::nullopt);
    EXPECT_TRUE(rules::remove_rule("\u03BF\u03B4\u03BF\u03C2"));
}

TEST_F(CustomRules, WrittenFormsComeBackExactlyAsStored) {
    rules::add_rule("gonna", "Going To!");
    EXPECT_EQ(sentence("i'm gonna go"), "i'm Going To! go");
    EXPECT_EQ(sentence("GONNA"), "Going To!");
    EXPECT_EQ(normalize_inner("  Gonna ", false), "Going To!");
}

TEST_F(CustomRules, KeysAreNotTrimmedButLookupsAre) {
    // Stored with its space, this key can't be reached: the lookup trims the text to "hello"
    // first.
    rules::add_rule(" hello", "HI");
    rules::add_rule("new  york", "NY");  // two spaces: never a span text of a sentence
    // The empty key answers a blank whole text, which trims to nothing. A blank sentence has no
    // tokens, so no span is looked up and the result stays empty.
    rules::add_rule("", "EMPTY");
    EXPECT_EQ(rules::rule_count(), 3U);
    EXPECT_EQ(sentence("hello there"), "hello there");
    EXPECT_EQ(normalize_inner(" hello", false), "hello");
    EXPECT_EQ(sentence("new  york"), "new york");
    EXPECT_EQ(normalize_inner(" new  york ", false), "NY");
    EXPECT_EQ(normalize_inner(" \t", false), "EMPTY");
    EXPECT_EQ(sentence(" \t"), "");
}

TEST_F(CustomRules, TheLongestRuleWinsAndRulesBeatEveryOtherParser) {
    rules::add_rule("new york", "NY");
    rules::add_rule("new york city", "NYC");
    rules::add_rule("doctor", "Doc");
    // Span length decides first, parser order second: over "twenty" alone the rule beats the
    // number reading, but "twenty five" is a longer span and becomes 25.
    rules::add_rule("twenty", "XX");
    EXPECT_EQ(sentence("i love new york city and new york"), "i love NYC and NY");
    EXPECT_EQ(sentence("the doctor"), "the Doc");  // the whitelist claims no span but a title before a name
    EXPECT_EQ(sentence("doctor"), "Doc");
    EXPECT_EQ(sentence("twenty five"), "25");      // a longer span wins over a rule
    EXPECT_EQ(sentence("twenty"), "XX");
}

TEST_F(CustomRules, AnAnswerThatChangesNothingStillEndsTheChain) {
    rules::add_rule("five", "five");
    // In a sentence a blank written form leaves the word standing, yet the number reading is still
    // not tried. The whole-text form returns the blank as stored.
    rules::add_rule("six", " ");
    EXPECT_EQ(sentence("five"), "five");  // the cardinal row is never asked
    EXPECT_EQ(sentence("six"), "six");
    EXPECT_EQ(normalize_inner("five", false), "five");
    EXPECT_EQ(normalize_inner("six", false), " ");
}

TEST_F(CustomRules, EveryStoredRuleIsFoundAmongThousands) {
    // Enough keys that many share a counter of the store's key filter.
    constexpr int count = 40000;
    for (int i = 0; i < count; ++i) rules::add_rule("Term " + std::to_string(i), "T" + std::to_string(i));
    // Removes the even numbers under another letter case. Keys that share a counter with a removed
    // one must still be found.
    for (int i = 0; i < count; i += 2) ASSERT_TRUE(rules::remove_rule("term " + std::to_string(i)));
    EXPECT_EQ(rules::rule_count(), static_cast<std::size_t>(count / 2));
    int wrong = 0;
    // Odd numbers must answer and even ones must not: 7 gives "T7", 8 gives nullopt. Misses are
    // counted so that a broken store reports one failure, not thousands.
    for (int i = 0; i < count; ++i) {
        const auto found = rules::parse("TERM " + std::to_string(i));
        if (found != (i % 2 == 1 ? std::optional<std::string>("T" + std::to_string(i)) : std::nullopt)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    rules::clear_rules();
    EXPECT_EQ(rules::parse("term 1"), std::nullopt);
    // Adding after a clear shows that the emptied store still takes and finds rules.
    rules::add_rule("term 1", "again");
    EXPECT_EQ(rules::parse("term 1"), "again");
}
