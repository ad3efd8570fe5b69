#include "textnorm/tn/Roman.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ParserTable.hpp"

namespace roman = textnorm::tn::roman;
using textnorm::test::ParserCase;

TEST(WrittenRoman, ReadsNumeralsAfterSectionWordsAndNames) {
    const std::optional<std::string> none;
    const ParserCase cases[] = {
        {"Chapter XIV", "Chapter fourteen"},
        {"Part I", "Part one"},
        {"CHAPTER iv", "CHAPTER four"},
        {"Paragraph MMXXIV", "Paragraph two thousand twenty four"},
        {"Chapter IIIIIIV", "Chapter minus one"},  // summed from the right, no form check
        {"section  IX ", "section nine"},
        {"Henry VIII", "Henry eighth"},
        // After a name only capitals are a numeral: many words are made of its letters.
        {"Louis xiv", none},
        {"She did", none},
        {"He MIX", "He one thousand ninth"},
        {"Vivid civil", none},
        {"Elizabeth II", "Elizabeth second"},
        {"Henry V", none},  // a one-letter numeral after a name
        {"henry VIII", none},
        {"King Henry VIII", none, "King Henry eighth"},
        {"World War II", none, "World War second"},  // the span «War II» is a name and a numeral
        {"Henry VIII.", none, "Henry eighth."},
        {"Chapter X I", none},
        {"Chapter", none},
        {"Chapter ", none},
    };
    textnorm::test::expectParserTable(roman::parse, cases);
}
