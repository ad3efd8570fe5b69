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

TEST(Word, CodesSpelledInASentence) {
    struct Case { std::string text; std::optional<std::string> written; };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"four b", "4b"},
        {"b twelve", "b12"},
        {"C twenty two", "C22"},
        {"x y z one two three", "xyz123"},
        {"u a eight nine two", "ua892"},
        {"seven a b c one two three", "7abc123"},
        {"ten k", "10k"},
        {"r t x thirty eighty", "rtx3080"},
        {"b zero zero seven", "b007"},
        {"b oh seven", "b07"},
        // "a" and "i" are words unless another letter stands beside them.
        {"two a", none},
        {"i have", none},
        {"one a day", none},
        {"a four", none},
        {"i two", none},
        // Letters or numbers alone, or any other word, are no code.
        {"a b c", none},
        {"one two", none},
        {"b twelve apples", none},
        {"plan b", none},
        {"b twelve thirty banana", none},
        {"", none},
    };
    for (const auto& c : cases) EXPECT_EQ(word::parse_spelled_code(c.text), c.written) << c.text;
}
