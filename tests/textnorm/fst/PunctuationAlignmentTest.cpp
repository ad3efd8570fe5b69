#include <gtest/gtest.h>

#include "textnorm/fst/Driver.hpp"

using textnorm::fst::driver::post_process_punct;

TEST(PunctuationAlignment, TakesTheSpacingAroundEachMarkFromTheInput) {
    struct Case {
        const char* input;
        const char* normalized;
        const char* expected;
    };
    const Case cases[] = {
        {"(5 kg)", "( five kilograms )", "(five kilograms)"},
        {"see [1]", "see [ one ]", "see [one]"},
        {"x-y", "x - y", "x-y"},
        {"Wait - what?", "Wait-what?", "Wait - what?"},
        // Two hyphens against one and no neighbour in common: nothing changes.
        {"a-b-c", "a - b", "a - b"},
        // A neighbour that matches pairs the marks even when the counts differ.
        {"a-b-c", "a-b - c", "a-b-c"},
        // Grave pairs that became a double quote pair up with the input's quotes.
        {"say ``hi'' now", "say \" hi'' now", "say \"hi'' now"},
        // Spoken text that kept its grave pairs is aligned with the input's own.
        {"say ``hi``", "say `` hi``", "say ``hi``"},
        // A mark only the spoken text has is left alone; spaces runs collapse.
        {"five", "five  ,  six", "five , six"},
        {"(5)", "", ""},
        {"«é» (1)", "«é» ( one )", "«é» (one)"},
        // A sign read as a word is no mark of the spoken text, whatever hyphens that has.
        {"Le total était -23.", "Le total était moins vingt-trois.", "Le total était moins vingt-trois."},
        {"(-21) et +5", "( moins vingt et un ) et plus cinq", "(moins vingt et un) et plus cinq"},
        {"x-y -5", "x - y moins cinq", "x-y moins cinq"},
        // White space other than U+0020 beside a mark keeps the space of the spoken text.
        {"(1.2.3).\tThis is", "( one point two point three ) . This is", "(one point two point three). This is"},
        {"Er kam.\nDann ging er (1)", "Er kam . Dann ging er ( eins )", "Er kam. Dann ging er (eins)"},
        {"Retrait\u00A0:\u00A020 mm", "Retrait : vingt millimètres", "Retrait : vingt millimètres"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post_process_punct(c.input, c.normalized), c.expected) << c.input << " | " << c.normalized;
    }
}
