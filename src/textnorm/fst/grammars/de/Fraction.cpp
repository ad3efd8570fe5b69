// Fractions: «1/2» → «ein halb», «3/4» → «drei viertel», «2 1/3» → «zwei und ein drittel», and
// the fraction characters («½», «3¼»).

#include "textnorm/fst/grammars/common/Fractions.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

ClassGrammar fraction(const GeneratorContext&) {
    const Fst piece = tags::token(fractions::fractionFields(writtenInteger()));

    // Denominators: 2 a half, then the ordinal stem with «el»: «drittel», «zwanzigstel».
    const Fst notTwo = kit::difference(numbers::integerDigits(3), kit::accep("2"));
    const Fst parts = kit::compose(notTwo, ordinalStem()) + kit::insert("el");
    const Fst singular = tags::readField("denominator", kit::cross("2", "halb") | parts);
    const Fst plural = tags::readField("denominator", kit::cross("2", "halbe") | parts) + tags::readFixedField("plural", "true");
    const Fst numeratorOne = tags::readField("numerator", kit::cross("1", "ein")) + kit::insert(" ") + singular;
    const Fst numeratorOther =
        tags::readField("numerator", kit::compose(kit::difference(numbers::integerDigits(3), kit::accep("1")), smallNumberWords(999))) +
        kit::insert(" ") + tags::readField("denominator", kit::cross("2", "halbe") | parts);
    // After the number field: the numerator («1/2», «3/4») or the whole part («2 1/3»).
    const std::vector<classes::NumberTail> tails = {
        {"number", tags::readGroup("fraction", kit::insert(std::string(masculineMark) + " ") + singular)},
        {"number", tags::readGroup("fraction", kit::insert(" ") + plural)},
        {"number", tags::readGroup("fraction", kit::insert(" und ") + (numeratorOne | numeratorOther))},
    };
    return {{piece}, tags::readGroup("fraction", numeratorOne | numeratorOther), {}, tails};
}

}  // namespace textnorm::grammars::de
