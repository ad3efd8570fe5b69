#pragma once
// One table per written-to-spoken class parser: each row is asked of the parser directly and,
// as a sentence of its own, of the C interface's sentence normalizer, where the whole span
// chain competes for it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "textnorm/nemo.h"

namespace textnorm::test {

struct ParserCase {
    std::string text;
    // The parser's answer.
    std::optional<std::string> spoken;
    // What the sentence normalizer makes of the text: the parser's answer when not given. A
    // row the parser refuses is only checked to come back from the sentence normalizer.
    std::optional<std::string> sentence = std::nullopt;
};

inline std::optional<std::string> spokenSentence(const std::string& text) {
    char* result = nemo_tn_normalize_sentence(text.c_str());
    if (result == nullptr) return std::nullopt;
    std::string spoken(result);
    nemo_free_string(result);
    return spoken;
}

template <typename Parser>
void expectParserTable(Parser parse, std::span<const ParserCase> cases) {
    for (const ParserCase& c : cases) {
        EXPECT_EQ(parse(c.text), c.spoken) << c.text;
        const auto sentence = spokenSentence(c.text);
        ASSERT_TRUE(sentence.has_value()) << c.text;
        if (c.sentence) {
            EXPECT_EQ(*sentence, *c.sentence) << "sentence: " << c.text;
        } else if (c.spoken) {
            EXPECT_EQ(*sentence, *c.spoken) << "sentence: " << c.text;
        }
    }
}

}  // namespace textnorm::test
