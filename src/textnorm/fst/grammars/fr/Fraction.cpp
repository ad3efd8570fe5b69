// Fractions: «1/2» → «un demi», «1/3» → «un tiers», «3/4» → «trois quarts», «2/5» → «deux
// cinquièmes», «2 1/2» → «deux et un demi», and the fraction characters («½», «3¼»); a ratio
// with a larger denominator with «sur»: «30/360» → «trente sur trois cent soixante».

#include <string>
#include <vector>

#include "textnorm/fst/grammars/common/Fractions.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar fraction(const GeneratorContext&) {
    const Fst small = numbers::integerDigits(3);
    const Fst piece = tags::token(fractions::fractionFields(writtenInteger()));

    // Denominators: a half, a third and a quarter have their own words, the others are ordinals;
    // all take an s after a numerator above one.
    // Parts are said up to twentieths, and hundredths; other denominators make a ratio.
    std::vector<Fst> partDenominators{kit::accep("100")};
    for (int n = 2; n <= 20; ++n) partDenominators.push_back(kit::accep(std::to_string(n)));
    const Fst asParts = kit::optimize(kit::unionOf(partDenominators));
    const Fst special = kit::stringMap({{"2", "demi"}, {"3", "tiers"}, {"4", "quart"}});
    const Fst others = kit::compose(kit::difference(asParts, kit::projectInput(special)), ordinalWords());
    const Fst singular = special | others;
    const Fst plural = kit::stringMap({{"2", "demis"}, {"3", "tiers"}, {"4", "quarts"}}) | (others + kit::insert("s"));
    const Fst one = tags::readField("numerator", kit::cross("1", "un")) + kit::insert(" ") + tags::readField("denominator", singular);
    const Fst more = tags::readField("numerator", kit::compose(kit::difference(small, kit::accep("1")), numberWords())) +
                     kit::insert(" ") + tags::readField("denominator", plural);
    const Fst ratioDenominator = tags::readField("denominator", kit::compose(kit::difference(small, asParts), numberWords()));
    const Fst ratio = tags::readField("numerator", kit::compose(small, numberWords())) + kit::insert(" sur ") + ratioDenominator;
    const Fst isPlural = tags::readFixedField("plural", "true");
    // After the number field: the numerator («1/2» un demi, «3/4» trois quarts, «30/360» trente
    // sur trois cent soixante) or the whole part («2 1/2» deux et un demi).
    const std::vector<classes::NumberTail> tails = {
        {"number", tags::readGroup("fraction", kit::insert(" ") + tags::readField("denominator", singular))},
        {"number", tags::readGroup("fraction", kit::insert(" ") + tags::readField("denominator", plural) + isPlural)},
        {"number", tags::readGroup("fraction", kit::insert(" sur ") + ratioDenominator + kit::optional(isPlural))},
        {"number", tags::readGroup("fraction", kit::insert(" et ") + (one | more | ratio))},
    };
    return {{piece}, tags::readGroup("fraction", one | more | ratio), {}, tails};
}

}  // namespace textnorm::grammars::fr
