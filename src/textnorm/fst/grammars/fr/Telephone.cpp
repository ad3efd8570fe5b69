// Telephone numbers as written in France: «01 23 45 67 89», «01.23.45.67.89», «0123456789»,
// «+33 1 23 45 67 89», «+33 (0)1 23 45 67 89», read two digits at a time as numbers («zéro un,
// vingt-trois …»), a country code as a number: «plus trente-trois un vingt-trois …».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/fr/French.hpp"

namespace textnorm::grammars::fr {

namespace kit = grammarkit;

ClassGrammar telephone(const GeneratorContext&) {
    const Fst digit = chars::digit();
    const Fst pair = kit::repeat(digit, 2, 2);
    const Fst separator = kit::cross(kit::charsOf(" .-") | kit::accep("\u00A0"), kit::accep(" "));
    // Ten digits from a zero: in pairs apart, or written together (then set apart here); the
    // first pair is the token's number field.
    const Fst first = classes::numberField(kit::accep("0") + chars::nonZeroDigit());
    const Fst apart = first + kit::remove(separator) + tags::group("telephone", tags::field("number_part", pair + kit::repeat(separator + pair, 3, 3)));
    const Fst together = first + tags::group("telephone", tags::field("number_part", pair + kit::repeat(kit::insert(" ") + pair, 3, 3)));
    const Fst country = tags::field("country_code", kit::remove(kit::accep("+") | kit::accep("00")) +
                                                        chars::nonZeroDigit() + kit::repeat(digit, 0, 2)) +
                        kit::remove(" ");
    // Abroad, the number without its zero, in the groups written.
    const Fst groups = kit::repeat(digit, 1, 4) + kit::repeat(separator + kit::repeat(digit, 1, 4), 2, 5);
    const Fst international = country + kit::optional(kit::remove("(0)") + kit::optional(kit::remove(" "))) +
                              tags::field("number_part", groups);
    const Fst piece = tags::token(tags::group("telephone", international) | apart | together);

    // A group of two digits reads as a number («zéro un», «quarante-cinq»), others digit by digit.
    const Fst twoDigits = kit::compose(kit::accep("0") + digit, digitWords()) |
                          kit::compose(chars::nonZeroDigit() + digit, numberWords());
    const Fst group = twoDigits | kit::weighted(digitWords(), 0.1F);
    const Fst numberPart = tags::readField("number_part", group + kit::closure(kit::accep(" ") + group));
    const Fst verbalize = tags::readGroup(
        "telephone", kit::optional(tags::readField("country_code", kit::insert("plus ") + numberWords()) + kit::insert(" ")) + numberPart);
    return {{piece}, verbalize, {}, {{"pair", tags::readGroup("telephone", kit::insert(" ") + numberPart)}}};
}

}  // namespace textnorm::grammars::fr
