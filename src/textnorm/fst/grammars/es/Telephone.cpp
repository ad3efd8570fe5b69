// Telephone numbers as written in Spain: nine digits from 6, 7, 8 or 9 in groups («612 345
// 678», «91 234 56 78», «612 34 56 78», «912-345-678»), after «+34», «0034» or «(+34)» also
// without groups; read digit by digit in their groups, a country code as a number: «más
// treinta y cuatro seis uno dos …».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/es/Spanish.hpp"

namespace textnorm::grammars::es {

namespace kit = grammarkit;

ClassGrammar telephone(const GeneratorContext&) {
    const Fst digit = chars::digit();
    const Fst first = kit::charsOf("6789");
    const auto digits = [&](int n) { return kit::repeat(digit, n, n); };
    const auto grouped = [&](const Fst& separator) {
        return kit::unionOf({first + digits(2) + separator + digits(3) + separator + digits(3),
                             first + digits(1) + separator + digits(3) + separator + digits(2) + separator + digits(2),
                             first + digits(2) + separator + digits(2) + separator + digits(2) + separator + digits(2)});
    };
    // One kind of separator throughout. Without a country code the first group is the token's
    // number field.
    const Fst national = kit::optimize(grouped(kit::cross(" ", " ")) | grouped(kit::cross("-", " ")));
    const Fst country = tags::field("country_code", kit::remove(kit::accep("+") | kit::accep("00") | kit::accep("(+")) +
                                                        kit::accep("34") + kit::remove(kit::optional(kit::accep(")")))) +
                        chars::dropOptionalSpaces();
    const Fst withCountry = (country + tags::field("number_part", national)) | (country + tags::field("number_part", first + digits(8)));
    // The first group and the rest, as one: each grouping reads its groups.
    const Fst plain = kit::compose(national, classes::numberField(kit::plus(chars::digit())) + kit::remove(" ") +
                                                 tags::group("telephone", tags::field("number_part", kit::closure(kit::anyChar()))));
    // Cheaper than the same digits read as a number in groups of three.
    const Fst piece = kit::weighted(tags::token(tags::group("telephone", withCountry) | plain), -0.2F);

    const Fst digitGroups = digitWords() + kit::closure(kit::accep(" ") + digitWords());
    const Fst verbalize = tags::readGroup(
        "telephone", kit::optional(tags::readField("country_code", kit::insert("más ") + smallNumberWords(999)) + kit::insert(" ")) +
                         tags::readField("number_part", digitGroups));
    return {{piece}, verbalize, {}, {{"digits", tags::readGroup("telephone", kit::insert(" ") + tags::readField("number_part", digitGroups))}}};
}

}  // namespace textnorm::grammars::es
