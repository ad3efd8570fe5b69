#include "textnorm/tn/Range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace range = textnorm::tn::range;
using textnorm::test::ParserCase;

// Each side goes to the parser that reads it.
TEST(WrittenRange, HandsEachSideToItsParser) {
    const std::optional<std::string> none;
    const ParserCase cases[] = {
        {"$5-$10", "five dollars to ten dollars"},
        {"\u20AC5-\u20AC10.50", "five euros to ten euros fifty cents"},
        {"$5-10", none},
        {"3pm-5pm", "three PM to five PM"},
        {"10:00-11:30", "ten o'clock to eleven thirty"},
        {"5-10 km", "five to ten kilometers"},
        {"x-10 km", none},
        {"1980s-1990s", "nineteen eighties to nineteen nineties"},
        {"'80s-'90s", "eighties to nineties"},
        {"1995s-2000s", none},
        {"1990-2000", "nineteen ninety to two thousand"},
        {"1990-95", "nineteen ninety to ninety five"},
        {"1990-2005", "nineteen ninety to two thousand five"},
        {"10-20", "ten - twenty"},
        // Three digits and four: a local telephone number, unless the exchange begins with
        // 0 or 1, which no exchange does.
        {"555-1234", none, "five five five, one two three four"},
        {"555 - 1234", none, "five five five, one two three four"},
        {"100-1000", "one hundred - one thousand"},
        {"555-123", "five hundred and fifty five - one hundred and twenty three"},
        {"555-12345", "five hundred and fifty five - one two three four five"},
        {"mid-1990s", "mid nineteen nineties"},
        {"mid-1984", "mid nineteen eighty four"},
        {"mid-May", none},
        {"3+4", "three plus four"},
        {"3x4", "three x four"},
        {"5+x", none},  // a "+" with two sides is final
        {"+5", none, "plus five"},  // the serial parser's reading
        {"-5-10", none},
        {"box-5", none},
        {"5-", none},
        {"a x b", none},
    };
    textnorm::test::expectParserTable(range::parse, cases);
}
