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
        {"is it over question mark", "is it over?"},
        // A title is abbreviated before a name only, and claims no more than its own word.
        {"i saw the doctor at seven thirty", "i saw the doctor at 07:30"},
        {"i saw doctor patel at seven thirty", "i saw dr. patel at 07:30"},
        {"second", "second"},  // ordinals below tenth are spelled out in a sentence
        {"the twenty first of may", "21 may"},
        {"on the twenty first of", "on the 21st of"},
        {"one hundred and first", "101st"},
        {"two hundred and twenty five", "225"},
        {"twenty five apples", "25 apples"},
        {"twenty twenty", "20 20"},
        {"Twelve", "Twelve"},
        {"Eleven", "11"},
        {"zero", "zero"},
        {"minus five apples", "-5 apples"},
        {"b twelve", "b12"},
        {"hello, twenty!", "hello, 20!"},
        {"the trial period ended", "the trial. ended"},  // the wrapper hides such words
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
        {"the second one", 16, false, true, "the second one"},
        {"twenty second", 16, false, true, "22nd"},  // not alone: the guard does not apply
        {"twenty twenty", 16, true, false, "2020"},
        {"two fifty five", 16, true, false, "255"},
        {"two fifty five", 16, false, false, "2 55"},  // no word before it announces a time
        // The aviation reading drops no "and" nor "a", and reads a time the words make plain.
        {"i'm free between two and four", 16, true, false, "i'm free between 2 and 4"},
        {"we sold nine ninety nine a month", 16, true, false, "we sold 999 a month"},
        {"shipping is five ninety nine", 16, true, false, "shipping is five ninety nine"},
        {"set an alarm for six forty five", 16, true, false, "set an alarm for 06:45"},
        {"my alarm is at five thirty every day", 16, true, false, "my alarm is at 05:30 every day"},
        {"one two three four five six", 16, true, false, "123456"},  // no four-word limit
        {"one two three four five six", 16, false, false, "123456"},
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
        {"call five five five one two three four", "call 555-1234"},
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
    // Twelve rows apply to a one-word span with the default settings (a time row only to a
    // span that begins as a time does); the chain stops at the first answer, and each longer
    // span at a position is asked before the shorter ones.
    std::size_t calls = 0;
    normalize_sentence_inner("hello", 16, false, false, &calls);
    EXPECT_EQ(calls, 12U);
    normalize_sentence_inner("hello there", 16, false, false, &calls);
    EXPECT_EQ(calls, 12U + 36U);
    calls = 0;
    normalize_sentence_inner("five", 16, false, false, &calls);
    EXPECT_EQ(calls, 13U);  // the time row too, and the cardinal answers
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

namespace {

std::string sentence(const std::string& text) { return normalize_sentence_inner(text, 16, false, false); }

}  // namespace

TEST(SpokenToWritten, NumberPhrasesAreReadOnlyWhereEnglishSaysOne) {
    const Case cases[] = {
        // Words no one says as one number split into numbers that were said.
        {"we sold twenty twenty units", "we sold 20 20 units"},
        {"ninety nine ninety nine bottles", "99 99 bottles"},
        {"i have forty four two dogs", "i have 44 2 dogs"},
        {"five six seven eight nine ten", "56789 10"},
        {"it was minus five ten", "it was -5 10"},
        // A well-formed number is one, however long.
        {"we sold one hundred twenty three thousand four hundred fifty six units", "we sold 123456 units"},
        {"two hundred and twenty five", "225"},
        {"i have two thousand and five apples", "i have 2005 apples"},
        {"twenty one hundred", "2100"},
        // "and" and "a" belong to a number only inside it.
        {"the cost was two hundred and, well, more", "the cost was 200 and, well, more"},
        {"it's a one time thing", "it's a one time thing"},
        {"one and a half cups", "1 1/2 cups"},
        {"one hundred and first", "101st"},
        // Years, said as years.
        {"born in nineteen eighty four in june", "born in 1984 in june"},
        {"in twenty twenty one we moved", "in 2021 we moved"},
        {"it was minus nineteen eighty four", "it was -1984"},
        // Beside punctuation, quotes and hyphenated words.
        {"we sold twenty twenty units, then \"ninety nine ninety nine\" more", "we sold 20 20 units, then \"99 99\" more"},
        {"\"nineteen eighty four\" is a book", "\"1984\" is a book"},
        {"she is forty four two-thirds of the way", "she is 44 two-thirds of the way"},
        {"i have twenty twenty-one problems", "i have 20 twenty-one problems"},
        {"ninety nine ninety nine question mark", "99 99?"},
        {"twenty twenty colon one", "20 20: 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.written) << c.text;
}

TEST(SpokenToWritten, RunsOfSpokenDigitsKeepEveryDigit) {
    const Case cases[] = {
        {"plus forty four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"call me at five five five one two three four five six seven", "call me at 555-123-4567"},
        {"call me at five five five one two three four", "call me at 555-1234"},
        {"call one eight hundred five five five one two one two now", "call 1 800-555-1212 now"},
        {"eight hundred five five five one two one two", "800-555-1212"},
        // Other lengths are plain digits, leading zeros kept.
        {"i counted one two three four five", "i counted 12345"},
        {"my zip is nine oh two one oh.", "my zip is 90210."},
        {"my pin is zero zero seven", "my pin is 007"},
        {"double oh seven", "007"},
        {"dial oh one two three now", "dial 0123 now"},
        {"nine one one", "911"},
        // «oh two» may be an exclamation and a number.
        {"oh two more please", "oh 2 more please"},
        // A "hundred" outside a toll-free number is a number word.
        {"i have eight hundred five five", "i have 805 5"},
        {"two plus two is four", "2 + 2 is 4"},
        // Beside punctuation, quotes and hyphenated words.
        {"the code is \"one two three four\"", "the code is \"1234\""},
        {"call (five five five) one two three four", "call (555) 1234"},
        {"plus forty four two zero seven nine four six zero nine five eight, thanks", "+44 207-946-0958, thanks"},
        {"five five five-one two three four", "55 five-one 234"},  // "five-one" is one word
        {"my number is five five five one two three four period", "my number is 555-1234."},
        {"open parenthesis five five five close parenthesis one two three four", "(555) 1234"},
        // Groups with a typed comma after each, as a number read aloud comes back.
        {"\"call five five five, zero one zero zero,\" she said", "\"call 555-0100,\" she said"},
        {"the well-known line is zero two zero, seven nine four six, zero nine five eight.",
         "the well-known line is 020 7946 0958."},
        {"count one, two, three, four, five, six, seven, go", "count 1, 2, 3, 4, 5, 6, 7, go"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.written) << c.text;
}

TEST(SpokenToWritten, ASecondAfterAOneOrPerIsTheUnitOfTime) {
    const Case cases[] = {
        {"i will be back in a second.", "i will be back in a second."},
        {"wait a second, please", "wait a second, please"},
        {"one second please", "one second please"},
        {"half a second", "half a second"},
        {"in a split second", "in a split second"},
        {"meters per second", "meters per second"},
        {"just A second", "just A second"},
        {"the second time", "the second time"},
        {"second place", "second place"},
        {"\"second\" place", "\"second\" place"},
        {"the twenty second time", "the 22nd time"},
        {"a second-rate mind", "a second-rate mind"},
        {"wait a second comma please", "wait a second, please"},
        {"one second period", "one second."},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.written) << c.text;
}

TEST(SpokenToWritten, SpokenPunctuationAttachesAsWrittenMarksDo) {
    const Case cases[] = {
        {"hello comma world period how are you question mark", "hello, world. how are you?"},
        {"wow exclamation mark", "wow!"},
        {"he said colon no semicolon yes", "he said: no; yes"},
        {"wait dot dot dot", "wait..."},
        {"wait ellipsis", "wait..."},
        {"open parenthesis see below close parenthesis", "(see below)"},
        {"a list open bracket one close bracket", "a list [1]"},
        {"period", "."},
        // Marks that stand between words keep their spaces.
        {"well dash i think", "well - i think"},
        {"and slash or", "and / or"},
        {"double quote hi double quote", "\" hi \""},
        // Beside typed punctuation, quotes and hyphenated words.
        {"\"yes\" comma she said", "\"yes\", she said"},
        {"a well-known fact period", "a well-known fact."},
        {"one comma two", "1, 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.written) << c.text;
}

TEST(SpokenToWritten, BareTimesOnlyAfterAWordThatAnnouncesOne) {
    const Case cases[] = {
        {"the score was five ten", "the score was 5 10"},
        {"two fifty five", "2 55"},
        {"meet me at five ten", "meet me at 05:10"},
        {"until two fifty five", "until 02:55"},
        {"from five thirty to six fifteen", "from 05:30 to 06:15"},
        {"at five oh five", "at 05:05"},
        {"around five forty five, ok", "around 05:45, ok"},
        {"By five thirty", "By 05:30"},
        // Forms that say they are times need no such word.
        {"it is five thirty p m", "it is 05:30 p.m."},
        {"half past seven", "07:30"},
        {"ten minutes to five", "04:50"},
        {"twelve o'clock", "12:00"},
        // «X to Y» alone is a range or a score.
        {"ten to five", "10 to 5"},
        // No unit follows a clock time.
        {"cut it by ten fifteen percent", "cut it by 10 15 %"},
        {"at five ten minutes later, the so-called fix", "at 5 10 minutes later, the so-called fix"},
        {"at five ten \"sharp\"", "at 05:10 \"sharp\""},
        // An hour alone stays a number; a hyphenated pair is one word.
        {"wake up at seven", "wake up at 7"},
        {"it was a five-ten score", "it was a five-ten score"},
        {"at \"five ten\"", "at \"5 10\""},
        {"meet me at five ten comma ok", "meet me at 05:10, ok"},
        {"the score was five ten exclamation mark", "the score was 5 10!"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.written) << c.text;
}

// What the words around a number say decides whether and how it is written; where they leave
// it open, the words stay as they were said.
TEST(SpokenToWritten, TheWordsAroundANumberDecideHowItIsWritten) {
    const Case cases[] = {
        // A quantifier before a scale word says no number; a unit counts the number before it.
        {"a couple hundred dollars", "a couple hundred dollars"},
        {"a few thousand people came", "a few thousand people came"},
        {"thousand island dressing", "thousand island dressing"},
        {"five dollars and ten dollars", "$5 and $10"},
        {"a hundred and five", "105"},
        // Digit groups: kept as said where they may be dollars and cents or hundreds, read
        // where the words say which.
        {"shipping is five ninety nine", "shipping is five ninety nine"},
        {"the car payment is three fifty a month", "the car payment is three fifty a month"},
        {"bake at three seventy five", "bake at 375"},
        {"it was one twenty over eighty", "it was 120 over 80"},
        {"we're in room two oh four", "we're in room 204"},
        {"our room number is four twelve", "our room number is 412"},
        {"he flew on a seven thirty seven", "he flew on a 737"},
        {"the score was five ninety nine", "the score was 5 99"},
        // Sayings and idioms.
        {"thanks a million", "thanks a million"},
        {"one in a million", "one in a million"},
        {"a thirty second video", "a 30 second video"},
        {"the thirty second floor", "the 32nd floor"},
        {"give me a high five", "give me a high five"},
        {"i'm on cloud nine", "i'm on cloud nine"},
        {"it's a two way street", "it's a two way street"},
        {"a fifty fifty chance", "a 50/50 chance"},
        // A punctuation word after a determiner is a noun; a lone "one" beside no number a word.
        {"use the dot to separate them", "use the dot to separate them"},
        {"add a dash of salt period", "add a dash of salt."},
        {"we had to dash", "we had to dash"},
        {"one by one", "one by one"},
        {"one or two", "1 or 2"},
        {"from one to ten", "from 1 to 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(sentence(c.text), c.written) << c.text;
}
