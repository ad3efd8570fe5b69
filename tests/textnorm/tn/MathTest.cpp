/*
 * Pins the reading of short equations, where the operands are whole numbers or single letters and
 * an "=" is required.
 */
#include "textnorm/tn/Math.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace math = textnorm::tn::math;
using textnorm::test::ParserCase;

TEST(WrittenMath, ReadsEquationsOfWholeNumbersAndVariables) {
    const std::optional<std::string> none;
    // A minus sign is read as "minus" both before a number and between operands, so "-5+3=-2"
    // works on both sides. A number joined to a letter, as in "2x", is no operand, and neither is
    // a decimal or a number of twenty nines.
    const ParserCase cases[] = {
        {"2+2=4", "two plus two equals four"},
        {"x=5", "x equals five"},
        {"3*4=12", "three times four equals twelve"},
        {"10/2=5", "ten divided by two equals five"},
        {"-5+3=-2", "minus five plus three equals minus two"},
        {"a-b=c", "a minus b equals c"},
        {" 1 + 1 = 2 ", "one plus one equals two"},
        {"2+2", none, "two plus two"},  // no "=": the range parser's pair
        {"y = 2x", none},
        {"E=mc2", none},
        {"1.5+1.5=3", none},
        {"x=99999999999999999999", none},
        // Operands side by side are words of a sentence: in one, only the equation is read.
        {"then x=5 holds on 13/01/2024", none,
         "then x equals five holds on the thirteenth of january twenty twenty four"},
        {"a b=c", none, "a b equals c"},
    };
    textnorm::test::expectParserTable(math::parse, cases);
}
