#include "textnorm/SpokenToWritten.hpp"

#include <gtest/gtest.h>

#include <string>

#include "textnorm/CustomRules.hpp"

using namespace textnorm;

namespace {

struct Case {
    std::string text;
    std::string written;
};

}  // namespace

TEST(SpokenToWritten, SentencesWithTheDefaultSettings) {
    const Case cases[] = {
        {"   ", ""},
        {"", ""},
        {"a  b\tc", "a b c"},
        {"(a)b", "(a) b"},
        {"don't stop", "don't stop"},
        {"x\u2013y", "x\u2013 y"},
        {"  padded  ", "padded"},
        {"is it over question mark", "is it over ?"},
        {"i saw the doctor at seven thirty", "i saw the dr. at seven thirty"},
        {"second", "2nd"},
        {"the twenty first of may", "21 may"},
        {"on the twenty first of", "on the 21st of"},
        {"one hundred and first", "101st"},
        {"two hundred and twenty five", "220 5"},  // five words: the cardinal row reads four
        {"twenty five apples", "25 apples"},
        {"twenty twenty", "40"},
        {"Twelve", "Twelve"},
        {"Eleven", "11"},
        {"zero", "zero"},
        {"minus five apples", "-5 apples"},
        {"b twelve", "b 12"},                      // the word parser reads single spans only
        {"hello, twenty!", "hello, 20!"},
        {"the trial period ended", "the trial . ended"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_sentence_inner(c.text, 16, false, false), c.written) << c.text;
}

TEST(SpokenToWritten, SettingsChangeWhatIsRead) {
    struct SettingsCase {
        std::string text;
        std::size_t window;
        bool aviation;
        bool skipLoneSecond;
        std::string written;
    };
    const SettingsCase cases[] = {
        {"second", 16, false, true, "second"},
        {"Second", 16, false, true, "Second"},
        {"the second one", 16, false, true, "the second 1"},
        {"twenty second", 16, false, true, "22nd"},  // not alone: the guard does not apply
        {"twenty twenty", 16, true, false, "2020"},
        {"two fifty five", 16, true, false, "255"},
        {"two fifty five", 16, false, false, "02:55"},  // the time row reads it
        {"one two three four five six", 16, true, false, "123456"},  // no four-word limit
        {"one two three four five six", 16, false, false, "1234 05:06"},
        {"twenty five", 1, false, false, "20 5"},
        {"twenty five", 0, false, false, "20 5"},  // the window is at least one token
        {"twenty five", 2, false, false, "25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_sentence_inner(c.text, c.window, c.aviation, c.skipLoneSecond), c.written)
            << c.text << " window " << c.window << " aviation " << c.aviation << " guard " << c.skipLoneSecond;
    }
}

TEST(SpokenToWritten, SingleSpansTakeTheFirstAnswer) {
    const Case cases[] = {
        {"  hello there  ", "hello there"},
        {"zero", "zero"},  // the cardinal reading answers with the word itself
        {"b twelve", "b12"},
        {"twenty,", "20,"},
        {"question mark", "?"},
        {"Doctor Who", "Dr. Who"},
        {"one hundred and first", "101st"},
        {"two hundred and twenty five", "225"},  // no word limit for a single span
        {"second", "2nd"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_inner(c.text, false), c.written) << c.text;
    EXPECT_EQ(normalize_inner(" SECOND ", true), "SECOND");
    EXPECT_EQ(normalize_inner("second place", true), "second place");
}

TEST(SpokenToWritten, ClassParsersInSentences) {
    const Case cases[] = {
        // The longest span some parser rewrites wins, though «twenty five» alone is a cardinal.
        {"twenty five dollars", "$25"},
        {"i paid twenty five dollars for it", "i paid $25 for it"},
        {"it costs five dollars and fifty cents today", "it costs $5.50 today"},
        {"about five Million dollars", "about $5 Million"},
        {"add one point five cups", "add 1.5 cups"},
        {"two point five million people", "2.5 million people"},
        {"three quarters of it", "3/4 of it"},
        {"drive at sixty miles per hour now", "drive at 60 mph now"},
        {"fifty percent of them", "50 % of them"},
        {"born in nineteen eighty four in june", "born in 1984 in june"},
        {"on march third we met", "on march 3 we met"},
        {"on march third at seven thirty pay twenty dollars", "on march 3 at 07:30 pay $20"},
        {"we leave at quarter to six p m sharp", "we leave at 05:45 p.m. sharp"},
        {"john dot smith at example dot com is my address", "john.smith@example.com is my address"},
        {"example dot com is down", "example.com is down"},
        // Only the address itself is joined, not the plain words of the sentence around it.
        {"see example dot com", "see example.com"},
        {"please visit example dot com", "please visit example.com"},
        {"please visit example dot com today", "please visit example.com today"},
        {"my address is john at example dot com", "my address is john@example.com"},
        {"write to j smith at e xample dot com now", "write to jsmith@example.com now"},
        {"go to h t t p s colon slash slash example dot com slash docs today", "go to https://example.com/docs today"},
        // A number in a sentence is read whole, with the words around it kept apart.
        {"i have two thousand and five apples", "i have 2005 apples"},
        // The telephone parser reads single spans only.
        {"call five five five one two three four", "call 5551 234"},
        {"it was minus ten degrees celsius", "it was -10 \u00B0C"},
        {"it was minus nineteen eighty four", "it was -1984"},
        // A span that begins with "and" is no number: the word stays.
        {"a cup and two point five liters", "a cup and 2.5 l"},
        {"cats and twenty five dogs", "cats and 25 dogs"},
        {"salt and five dollars", "salt and $5"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_sentence_inner(c.text, 16, false, false), c.written) << c.text;
}

TEST(SpokenToWritten, SentencesCountTheParsersTheyAsk) {
    // Twelve rows apply to a one-word span with the default settings; the chain stops at the
    // first answer, and each longer span at a position is asked before the shorter ones.
    std::size_t calls = 0;
    normalize_sentence_inner("hello", 16, false, false, &calls);
    EXPECT_EQ(calls, 12U);
    normalize_sentence_inner("hello there", 16, false, false, &calls);
    EXPECT_EQ(calls, 12U + 36U);
    calls = 0;
    normalize_sentence_inner("twenty five dollars", 16, false, false, &calls);
    EXPECT_EQ(calls, 4U);  // custom rules, whitelist, punctuation words, money
}

TEST(SpokenToWritten, ClassParsersOfASingleSpan) {
    const Case cases[] = {
        {"twenty five dollars", "$25"},
        {"one point five", "1.5"},
        {"three quarters", "3/4"},
        {"five kilometers", "5 km"},
        {"a million", "1000000"},
        {"minus nineteen eighty four", "-1984"},
        {"five five five one two three four", "555-1234"},
        {"r t x thirty eighty", "RTX 3080"},
        {"my SSN is one two three four five six seven eight nine", "my SSN is 123-45-6789"},
        {"five thirty", "05:30"},
        {"the fifth of may", "5 may"},
        {"Example dot Com", "Example.Com"},
        // A whole text that no parser reads as one span comes back as it was.
        {"i have two thousand and five apples", "i have two thousand and five apples"},
        {"please visit example dot com", "please visit example dot com"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_inner(c.text, false), c.written) << c.text;
}
