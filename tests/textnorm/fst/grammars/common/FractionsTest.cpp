/*
 * Checks how written fractions become fields, with whole numbers of up to six digits. The shortest
 * path runs on the grammar directly, and an empty optional stands for a text it must refuse.
 */
#include "textnorm/fst/grammars/common/Fractions.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "textnorm/fst/grammars/common/Numbers.hpp"

namespace kit = textnorm::grammarkit;

TEST(Fractions, FieldsOfWrittenFractionsAndFractionCharacters) {
    const kit::Fst fields = textnorm::grammars::fractions::fractionFields(textnorm::grammars::numbers::integerDigits(6));
    // Without a whole part the numerator goes into number, and 3/4 is plural where 1⁄8 is not; in
    // «2 1/3» number holds the 2. Denominators 0, 1 and 1000 are refused.
    const struct {
        const char* written;
        std::optional<std::string> fields;
    } cases[] = {
        {"3/4", "number: \"3\" fraction { denominator: \"4\" plural: \"true\" } "},
        {"2 1/3", "number: \"2\" fraction { numerator: \"1\" denominator: \"3\" } "},
        {"½", "fraction { numerator: \"1\" denominator: \"2\" } "},
        {"3¼", "number: \"3\" fraction { numerator: \"1\" denominator: \"4\" } "},
        {"1⁄8", "number: \"1\" fraction { denominator: \"8\" } "},
        {"1/0", std::nullopt},
        {"5/1", std::nullopt},
        {"1/1000", std::nullopt},
        {"3 ¼", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kit::shortestPathOutput(fields, c.written), c.fields) << c.written;
}
