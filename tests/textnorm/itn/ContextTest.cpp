/*
 * Pins down how the words around a spoken number settle its reading: as a time, a year, a model
 * number, a price, a temperature, or words left as typed. The helper cuts the text before the
 * number with the same pretokenizer the sentence driver uses, so the functions get real tokens
 * rather than hand-made ones. Words on the other side mostly go in as a plain string; the check
 * for a lone "one" takes tokens on both sides. The tests share no state, and many rows come in
 * near pairs, where one changed word flips the answer.
 */
#include "textnorm/itn/Context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textnorm/Pretoken.hpp"

namespace context = textnorm::itn::context;
using textnorm::itn::time::Cue;

namespace {

// The tokens of a text, as the sentence driver cuts it.
std::vector<textnorm::Pretoken> tokens(const std::string& text) { return textnorm::pretokenize(text); }

}  // namespace

// The cue may stand further back than the last word. In "between five thirty and" the joining
// "and" and the time before it are stepped over to reach "between", and "at one thirty not" gets
// the cue of "at" in the same way. The kind of cue matters too: "at" and "it's" give timeOfDay,
// while "from" and "between" give the weaker-sounding but separate value time.
TEST(Context, CuesBeforeATime) {
    struct Case { std::string before; Cue cue; };
    const Case cases[] = {
        {"meet me at", Cue::timeOfDay},
        {"be there at about", Cue::timeOfDay},
        {"it's", Cue::timeOfDay},
        {"it is", Cue::timeOfDay},
        {"from", Cue::time},
        {"between five thirty and", Cue::time},
        {"the meeting is at one thirty not", Cue::timeOfDay},
        {"the score was", Cue::none},
        {"five thirty and", Cue::none},  // a time after no cue joins none
        {"", Cue::none},
    };
    for (const auto& c : cases) EXPECT_EQ(context::timeCueBefore(tokens(c.before)), c.cue) << c.before;
}

// Either side can be enough: "how about" suggests a time with nothing after it, and "works" does
// so with nothing before it. "what do" shows that a closing "do" does not count by itself.
TEST(Context, WordsThatMakeABareTimePlain) {
    struct Case { std::string before, after; bool suggests; };
    const Case cases[] = {
        {"how about", "", true},
        {"how about maybe", "", true},
        {"let's say", "on", true},
        {"can we do", "instead", true},
        {"let's make it", "", true},
        {"is", "okay", true},
        {"", "works", true},
        {"the score was", "", false},
        {"what do", "", false},
    };
    // The failure message shows just the words before, so the row that has none prints an empty
    // label.
    for (const auto& c : cases) EXPECT_EQ(context::suggestsATime(tokens(c.before), c.after), c.suggests) << c.before;

    // The occasion may be a verb phrase such as "set an alarm" or a meal, and capitals do not
    // matter, as "LUNCH" shows.
    EXPECT_TRUE(context::mentionsAnOccasionOfTheDay(tokens("set an alarm for")));
    EXPECT_TRUE(context::mentionsAnOccasionOfTheDay(tokens("can you do it for LUNCH")));
    EXPECT_FALSE(context::mentionsAnOccasionOfTheDay(tokens("the score was")));
    // "set the oven to" and "set an alarm for" both begin with "set", yet they must part here: the
    // alarm is an occasion of the day and no temperature.
    EXPECT_TRUE(context::mentionsATemperature(tokens("set the oven to")));
    EXPECT_TRUE(context::mentionsATemperature(tokens("bake it at")));
    EXPECT_FALSE(context::mentionsATemperature(tokens("set an alarm for")));
    // All three texts end in "is", so the noun before it has to decide: "shipping" and "payment"
    // speak of a price, "room" does not.
    EXPECT_TRUE(context::mentionsAPrice(tokens("shipping is")));
    EXPECT_TRUE(context::mentionsAPrice(tokens("the car payment is")));
    EXPECT_FALSE(context::mentionsAPrice(tokens("the room is")));
}

// Small words need their partner. "march of" announces a year but "a cup of" does not, and "twenty
// twenty and" leads to a second year after "between" or "from", not after "we sold".
TEST(Context, WordsThatAnnounceAYearOrNameANumber) {
    struct Case { std::string before; bool year; bool numberNoun; };
    const Case cases[] = {
        {"we moved in", true, false},
        {"by the year", true, false},
        {"the class of", true, false},
        {"march of", true, false},
        {"a cup of", false, false},
        {"from twenty twenty to", true, false},
        {"between twenty ten and", true, false},
        {"we sold twenty twenty and", false, false},
        {"a boeing", false, true},
        {"we're in room", false, true},
        {"our room number is", false, true},
        {"set the oven to", false, true},
        {"go to", false, false},
        {"", false, false},
    };
    // Both questions are put to the same words, so each row also checks that a cue for one is not
    // taken for the other; no row answers yes to both.
    for (const auto& c : cases) {
        EXPECT_EQ(context::announcesAYear(tokens(c.before)), c.year) << c.before;
        EXPECT_EQ(context::namesANumberBefore(tokens(c.before)), c.numberNoun) << c.before;
    }
    // A model number here is a digit, a tens word and a digit after "a", as in 7-30-7. Dropping
    // the last digit or changing the article to "the" refuses it, and so does a false third
    // argument.
    EXPECT_TRUE(context::isModelNumberAfterArticle("seven thirty seven", "a", true));
    EXPECT_FALSE(context::isModelNumberAfterArticle("seven thirty seven", "a", false));  // «a seven thirty seven flight»
    EXPECT_FALSE(context::isModelNumberAfterArticle("seven thirty", "a", true));
    EXPECT_FALSE(context::isModelNumberAfterArticle("seven thirty oh", "an", true));
    EXPECT_FALSE(context::isModelNumberAfterArticle("seven thirty seven", "the", true));
}

// The second argument is the number of words in the ordinal, and the third is the word before it,
// empty at the start of a text.
TEST(Context, NumberAndOrdinalWordsThatStayWords) {
    EXPECT_TRUE(context::keepsOrdinalWords("first", 1, "at"));
    EXPECT_TRUE(context::keepsOrdinalWords("Second", 1, ""));
    // After "the" the limit lies between "ninth", which stays a word, and "tenth", which may be
    // written in digits.
    EXPECT_TRUE(context::keepsOrdinalWords("ninth", 1, "the"));
    EXPECT_FALSE(context::keepsOrdinalWords("tenth", 1, "the"));
    // "second" is also a unit of time, so after "a" the pair can mean a length of thirty seconds.
    // "first" has no such meaning, hence "a twenty first" is not kept.
    EXPECT_TRUE(context::keepsOrdinalWords("thirty second", 2, "a"));  // «a thirty second video»
    EXPECT_FALSE(context::keepsOrdinalWords("thirty second", 2, "the"));
    EXPECT_FALSE(context::keepsOrdinalWords("twenty first", 2, "a"));

    // "one" beside another number, around "one" with a hole for it.
    struct OneCase { std::string before, after; bool number; };
    // A number has to be near, but not just anywhere: "or two days" after the hole and "three to"
    // before it count, while a bare "by one" after it does not. Brackets count both as spoken
    // words and as signs.
    const OneCase ones[] = {
        {"that's the", "i wanted", false},
        {"", "of them", false},
        {"", "or two days", true},
        {"we won three to", "", true},
        {"", "comma two", true},
        {"", "by one", false},
        {"sixteen by twenty five by", "", true},
        {"open bracket", "close bracket", true},
        {"(", ")", true},
        {"page", "", false},
    };
    for (const auto& c : ones) {
        EXPECT_EQ(context::loneOneIsANumber(tokens(c.before), tokens(c.after)), c.number) << c.before << " one " << c.after;
    }

    // The arguments are the number word, the word before and the word after, so these rows stand
    // for "high five", "cloud nine and" and "a two way". The "a" alone keeps nothing, as "a five
    // dollars" shows.
    EXPECT_TRUE(context::keepsNumberWord("five", "high", ""));
    EXPECT_TRUE(context::keepsNumberWord("nine", "cloud", "and"));
    EXPECT_TRUE(context::keepsNumberWord("two", "a", "way"));
    EXPECT_FALSE(context::keepsNumberWord("five", "a", "dollars"));
    // Both halves are needed: "a five" lacks the scale word and "one million" lacks the article.
    EXPECT_TRUE(context::keepsArticleAndScale("a million"));
    EXPECT_TRUE(context::keepsArticleAndScale("A hundred"));
    EXPECT_FALSE(context::keepsArticleAndScale("a five"));
    EXPECT_FALSE(context::keepsArticleAndScale("one million"));
}

TEST(Context, PunctuationWordsUnitsAndDigitGroups) {
    // The second argument is the word before. The answer belongs to the pair, not to that word
    // alone: "to dash" stays a word, but "to period" does not.
    EXPECT_TRUE(context::keepsPunctuationWord("dot", "the"));
    EXPECT_TRUE(context::keepsPunctuationWord("comma", "a"));
    EXPECT_TRUE(context::keepsPunctuationWord("dash", "to"));
    EXPECT_FALSE(context::keepsPunctuationWord("period", "to"));
    EXPECT_FALSE(context::keepsPunctuationWord("period", "trial"));
    EXPECT_FALSE(context::keepsPunctuationWord("period", ""));

    EXPECT_TRUE(context::namesACountedUnit("dollars"));
    EXPECT_TRUE(context::namesACountedUnit("minutes"));
    EXPECT_TRUE(context::namesACountedUnit("kilometers"));
    EXPECT_FALSE(context::namesACountedUnit("people"));
    EXPECT_FALSE(context::namesACountedUnit(""));

    // Accepted texts split into a first group and a two-digit group: 5 and 99, 3 and 50, 1 and 20,
    // 19 and 95.
    for (const char* text : {"five ninety nine", "three fifty", "One Twenty", "nineteen ninety five"}) {
        EXPECT_TRUE(context::isSaidInDigitGroups(text)) << text;
    }
    // Near misses: a repeated "twenty", a second group of one digit, a leading zero, groups left
    // over after the second, a single word, and a plain number with a scale word.
    for (const char* text : {"twenty twenty", "five five", "zero fifty", "three fifty one two", "five", "five hundred"}) {
        EXPECT_FALSE(context::isSaidInDigitGroups(text)) << text;
    }
}
