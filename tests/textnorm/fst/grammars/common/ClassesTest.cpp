/*
 * Checks three builders: noun genders from a word list, the pieces that read cardinals, and the
 * classify grammar with its ranges. The inputs are tiny, and the kit's shortest path runs on each
 * grammar directly, without loading it into the engine. An empty result means that the text is not
 * accepted.
 */
#include "textnorm/fst/grammars/common/Classes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/TemporaryDirectory.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"

namespace kit = textnorm::grammarkit;
namespace classes = textnorm::grammars::classes;
namespace tags = textnorm::grammars::tags;

TEST(Classes, NounsByGenderTellFeminineFromMasculineAndLeaveOutWordsThatAreNoNoun) {
    const testsupport::TemporaryDirectory folder;
    // A row is a kind, a tab and a word. Listed words override the ending: mano is feminine
    // without a final a, día masculine despite it. As «other», para gets no gender, and perro,
    // which no row matches, falls to masculine.
    folder.writeFile("noun_genders.tsv", "# kind\tword\nending\ta\nfeminine\tmano\nmasculine\tdía\nother\tpara\n");
    const textnorm::grammars::GeneratorContext context(folder.path().string());
    // The range runs up to ú so that the í of día counts as part of a word.
    const classes::NounsByGender nouns = classes::nounsByGender(context, kit::plus(kit::charRange(U'a', U'ú')));
    const struct {
        const char* word;
        bool feminine;
        bool masculine;
    } cases[] = {
        {"casa", true, false}, {"mano", true, false}, {"día", false, true}, {"perro", false, true}, {"para", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kit::shortestPathOutput(nouns.feminine, c.word).has_value(), c.feminine) << c.word;
        EXPECT_EQ(kit::shortestPathOutput(nouns.masculine, c.word).has_value(), c.masculine) << c.word;
    }
}

TEST(Classes, GroupedNumbersTooLongToReadAreOneRunOfDigits) {
    // The second number has 1 + 5 × 3 = 16 digits: it loses its separators like the first but is
    // marked as spelled, as is 007 with its leading zeros. The last group of 1.00 has two digits,
    // so no piece reads it.
    const struct {
        const char* written;
        std::optional<std::string> tokens;
    } cases[] = {
        {"1.000.000", "tokens { number: \"1000000\" } "},
        {"1.000.000.000.000.000", "tokens { number: \"1000000000000000\" spelled: \"true\" } "},
        {"007", "tokens { number: \"007\" spelled: \"true\" } "},
        {"1.00", std::nullopt},
    };
    const kit::Fst pieces = kit::unionOf(classes::cardinalPieces());
    for (const auto& c : cases) EXPECT_EQ(kit::shortestPathOutput(pieces, c.written), c.tokens) << c.written;
}

TEST(Classes, RangesRunFromACardinalTimeOrPercentageToAnyOfThoseAMeasureOrAnAmount) {
    const classes::ClassGrammar percent{{tags::token(classes::numberField(kit::plus(kit::charRange(U'0', U'9'))) + kit::remove("%") +
                                                     tags::group("measure", tags::fixedField("units", "percent")))},
                                        kit::Fst()};
    const classes::ClassGrammar nothing{{}, kit::Fst()};
    // The members are filled by position, and only the sixth has a piece.
    classes::Classes parts{nothing, nothing, nothing, nothing, nothing, percent, nothing, nothing, nothing, nothing, nothing};
    parts.numberReadings = {{"number", kit::plus(kit::charRange(U'0', U'9'))}, {"digits", kit::plus(kit::charRange(U'0', U'9'))}};
    const classes::Grammars grammars = classes::grammars(parts, "to");
    const auto classified = [&grammars](const char* text) { return kit::shortestPathOutput(grammars.classify, text); };
    EXPECT_EQ(classified("5-10"), "tokens { number: \"5\" } tokens { name: \"to\" } tokens { number: \"10\" } ");
    EXPECT_EQ(classified("50%-60%"), "tokens { number: \"50\" measure { units: \"percent\" } } tokens { name: \"to\" } "
                                     "tokens { number: \"60\" measure { units: \"percent\" } } ");
}
