#include "textnorm/itn/Word.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace word = textnorm::itn::word;

TEST(Word, SpelledLettersWithANumberAndNumbersWithPunctuation) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"b twelve", "b12"},
        {"X Y five", "XY5"},
        {"a one", "a1"},
        {"a million", none},  // the article and a scale word are one number
        {"A hundred", none},
        {"b million", "b1000000"},
        {"b zero", "b0"},
        {"bb twelve", none},
        {"\u00E9 twelve", none},           // a letter outside ASCII
        {"b twelve thirty", none},         // only the last word is read
        {"twenty,", "20,"},
        {"five.", "5."},
        {"minus five!", "-5!"},
        {"Twelve,", "Twelve,"},
        {"twenty", none},
        {",", none},
        {"banana,", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(word::parse(c.text), c.written) << c.text;
}
