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
        {"the twenty first of may", "the 21st of may"},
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
        {"two fifty five", 16, false, false, "57"},
        {"one two three four five six", 16, true, false, "123456"},  // no four-word limit
        {"one two three four five six", 16, false, false, "1234 56"},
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
