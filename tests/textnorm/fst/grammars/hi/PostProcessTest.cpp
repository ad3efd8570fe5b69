// The Hindi post-process grammar, through the whole road.
#include <gtest/gtest.h>

#include "tests/textnorm/fst/grammars/GrammarChecks.hpp"
#include "textnorm/fst/Languages.hpp"

// The readings are those of the grammars this project writes.
#ifndef TEXTNORM_EMBEDS_REAL_GRAMMARS

TEST(HindiPostProcess, NoSpaceBeforeADandaAndTheInputsSpacingAroundOtherMarks) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"अच्छा, 5 बजे", "अच्छा, पाँच बजे"},
        {"वह आया ।", "वह आया।"},
        {"कीमत ₹450।", "कीमत चार सौ पचास रुपये।"},
    });
}

// Marks written against each other stay together, whichever side the join put them on; a space
// the text has between a quotation mark and a word stays.
TEST(HindiPostProcess, MarksWrittenTogetherStayTogether) {
    grammartest::expectReadings(textnorm::fst::hi::normalize, {
        {"“यह ठीक है।”", "“यह ठीक है।”"},
        {"‘हाँ।’ उसने कहा।", "‘हाँ।’ उसने कहा।"},
        {"“‘5’”", "“‘पाँच’”"},
        {"«(5)»", "«(पाँच)»"},
        {"“(हाँ)”", "“(हाँ)”"},
        {"वह बोला: “5!”", "वह बोला: “पाँच!”"},
        {"“ हाँ ”", "“ हाँ ”"},
    });
}

#endif
