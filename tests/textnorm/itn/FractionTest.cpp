/*
 * Checks that a numerator and a denominator word become "n/d", with a whole number in front when
 * "and" joins one. Anything that is not exactly such a phrase gives nothing.
 */
#include "textnorm/itn/Fraction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fraction = textnorm::itn::fraction;

TEST(Fraction, ReadsNumeratorAndDenominatorWords) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    // The last word decides how strict the numerator is: a singular wants "one", a plural takes
    // other numbers as well. The split falls before that word, so "twenty one millionths" is
    // 21/1000000 and not 20 and a millionth. "second" and "first" are no denominators, which keeps
    // "one second" free for time. Words left over, as in "a half dozen", refuse the whole span.
    const Case cases[] = {
        {"one half", "1/2"},
        {"three halves", "3/2"},
        {"five halves", "5/2"},
        {"three quarters", "3/4"},
        {"one quarter", "1/4"},
        {"two quarters", "2/4"},  // no reduction
        {"one third", "1/3"},
        {"two thirds", "2/3"},
        {"one thirds", "1/3"},  // a plural takes any numerator
        {"seven eighths", "7/8"},
        {"nine tenths", "9/10"},
        {"one seventeenth", "1/17"},
        {"five sixteenths", "5/16"},
        {"three ninetieths", "3/90"},
        {"two thousandths", "2/1000"},
        {"three hundredths", "3/100"},
        {"twenty one millionths", "21/1000000"},
        {"One HALF", "1/2"},
        // A whole number and a fraction of two words: a mixed number.
        {"one and a half", "1 1/2"},
        {"two and three quarters", "2 3/4"},
        {"three and a third", "3 1/3"},
        {"one and a half dozen", none},
        {"and a half", none},
        {"zero and a half", none},
        {"one and two third", none},
        {"two half", none},         // a singular needs the numerator one
        {"two third", none},
        {"three halfs", none},
        {"one hundredth", none},  // plural only
        {"one millionth", none},
        {"zero thirds", none},
        {"half", none},
        {"a half", none},
        {"one second", none},
        {"two firsts", none},
        {"banana thirds", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(fraction::parse(c.text), c.written) << c.text;
}
