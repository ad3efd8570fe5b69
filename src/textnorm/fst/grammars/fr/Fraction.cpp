// Fractions: «1/2» → «un demi», «1/3» → «un tiers», «3/4» → «trois quarts», «2/5» → «deux
// cinquièmes», «2 1/2» → «deux et un demi», and the fraction characters («½», «3¼»).

#include "textnorm/fst/grammars/common/Fractions.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar fraction(const GeneratorContext&) {
    const Fst small = numbers::integerDigits(3);
    const Fst piece = tags::token(tags::group("fraction", fractions::fractionFields(writtenInteger())));

    // Denominators: a half, a third and a quarter have their own words, the others are ordinals;
    // all take an s after a numerator above one.
    const Fst special = kit::stringMap({{"2", "demi"}, {"3", "tiers"}, {"4", "quart"}});
    const Fst others = kit::compose(kit::difference(numbers::integerDigits(3), kit::projectInput(special)), ordinalWords());
    const Fst singular = special | others;
    const Fst plural = kit::stringMap({{"2", "demis"}, {"3", "tiers"}, {"4", "quarts"}}) | (others + kit::insert("s"));
    const Fst one = tags::readField("numerator", kit::cross("1", "un")) + kit::insert(" ") + tags::readField("denominator", singular);
    const Fst more = tags::readField("numerator", kit::compose(kit::difference(small, kit::accep("1")), numberWords())) +
                     kit::insert(" ") + tags::readField("denominator", plural);
    const Fst readWhole = tags::readField("integer_part", numberWords()) + kit::insert(" et ");
    const Fst verbalize = tags::readGroup("fraction", kit::optional(readWhole) + (one | more));
    return {{piece}, verbalize};
}

}  // namespace textnorm::grammars::fr
