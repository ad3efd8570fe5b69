// Fractions: «1/2» → «ein halb», «3/4» → «drei viertel», «2 1/3» → «zwei und ein drittel», and
// the fraction characters («½», «3¼»).

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

namespace {

Fst vulgarFractions() {
    return kit::stringMap({{"½", "numerator: \"1\" denominator: \"2\" "},
                           {"⅓", "numerator: \"1\" denominator: \"3\" "},
                           {"⅔", "numerator: \"2\" denominator: \"3\" "},
                           {"¼", "numerator: \"1\" denominator: \"4\" "},
                           {"¾", "numerator: \"3\" denominator: \"4\" "},
                           {"⅕", "numerator: \"1\" denominator: \"5\" "},
                           {"⅛", "numerator: \"1\" denominator: \"8\" "},
                           {"⅜", "numerator: \"3\" denominator: \"8\" "},
                           {"⅝", "numerator: \"5\" denominator: \"8\" "},
                           {"⅞", "numerator: \"7\" denominator: \"8\" "}});
}

}  // namespace

ClassGrammar fraction(const GeneratorContext&) {
    const Fst small = numbers::integerDigits(3);
    const Fst denominator = kit::difference(numbers::integerDigits(3), kit::accep("0") | kit::accep("1"));
    const Fst slash = kit::charsOf("/⁄");
    const Fst written = tags::field("numerator", small) + kit::remove(slash) + tags::field("denominator", denominator);
    const Fst whole = tags::field("integer_part", writtenInteger());
    const Fst fields = kit::unionOf({written, vulgarFractions(), whole + kit::remove(kit::plus(kit::accep(" "))) + written,
                                     whole + vulgarFractions()});
    const Fst piece = tags::token(tags::group("fraction", fields));

    // Denominators: 2 a half, then the ordinal stem with «el»: «drittel», «zwanzigstel».
    const Fst notTwo = kit::difference(numbers::integerDigits(3), kit::accep("2"));
    const Fst parts = kit::compose(notTwo, ordinalStem()) + kit::insert("el");
    const Fst numeratorOne = tags::readField("numerator", kit::cross("1", "ein")) + kit::insert(" ") +
                             tags::readField("denominator", kit::cross("2", "halb") | parts);
    const Fst numeratorOther =
        tags::readField("numerator", kit::compose(kit::difference(numbers::integerDigits(3), kit::accep("1")), smallNumberWords(999))) +
        kit::insert(" ") + tags::readField("denominator", kit::cross("2", "halbe") | parts);
    const Fst readWhole = tags::readField("integer_part", numberWords()) + kit::insert(" und ");
    const Fst verbalize = tags::readGroup("fraction", kit::optional(readWhole) + (numeratorOne | numeratorOther));
    return {{piece}, verbalize};
}

}  // namespace textnorm::grammars::de
