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
    folder.writeFile("noun_genders.tsv", "# kind\tword\nending\ta\nfeminine\tmano\nmasculine\tdía\nother\tpara\n");
    const textnorm::grammars::GeneratorContext context(folder.path().string());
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
    const struct {
        const char* written;
        std::optional<std::string> tokens;
    } cases[] = {
        {"1.000.000", "tokens { cardinal { integer: \"1000000\" } } "},
        {"1.000.000.000.000.000", "tokens { cardinal { digits: \"1000000000000000\" } } "},
        {"007", "tokens { cardinal { digits: \"007\" } } "},
        {"1.00", std::nullopt},
    };
    const kit::Fst pieces = kit::unionOf(classes::cardinalPieces());
    for (const auto& c : cases) EXPECT_EQ(kit::shortestPathOutput(pieces, c.written), c.tokens) << c.written;
}

TEST(Classes, RangesRunFromACardinalTimeOrPercentageToAnyOfThoseAMeasureOrAnAmount) {
    const auto token = [](const char* group, const kit::Fst& fields) { return tags::token(tags::group(group, fields)); };
    const classes::ClassGrammar percent{{token("measure", tags::field("integer", kit::plus(kit::charRange(U'0', U'9'))) +
                                                          kit::remove("%"))},
                                        kit::Fst()};
    const classes::ClassGrammar nothing{{}, kit::Fst()};
    const classes::Grammars grammars = classes::grammars(
        {nothing, nothing, nothing, nothing, nothing, percent, nothing, nothing, nothing, nothing, nothing}, "to");
    const auto classified = [&grammars](const char* text) { return kit::shortestPathOutput(grammars.classify, text); };
    EXPECT_EQ(classified("5-10"), "tokens { cardinal { integer: \"5\" } } tokens { name: \"to\" } "
                                  "tokens { cardinal { integer: \"10\" } } ");
    EXPECT_EQ(classified("50%-60%"), "tokens { measure { integer: \"50\" } } tokens { name: \"to\" } "
                                     "tokens { measure { integer: \"60\" } } ");
}
