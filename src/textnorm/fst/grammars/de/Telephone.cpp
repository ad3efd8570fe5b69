// Telephone numbers as written in Germany: «030 12345678», «030/1234567», «(030) 12 34 56»,
// «0171-1234567», «+49 30 1234567», «+49 (0)30 1234567», read digit by digit in their
// groups, a country code as a number: «plus neunundvierzig drei null …».

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/de/German.hpp"

namespace textnorm::grammars::de {

namespace kit = grammarkit;

ClassGrammar telephone(const GeneratorContext&) {
    const Fst digit = chars::digit();
    const Fst group = kit::repeat(digit, 2, 8);
    const Fst separator = kit::cross(kit::accep(" ") | kit::accep("-") | kit::accep("/") | kit::accep(" - ") |
                                         kit::accep(" / "),
                                     kit::accep(" "));
    const Fst groups = group + kit::repeat(separator + group, 0, 5);
    // A national number: an area code with its zero, in brackets or not, then the rest. Without
    // brackets the area code is the token's number field.
    const Fst areaCode = kit::accep("0") + kit::repeat(digit, 1, 4);
    const Fst bracketed = kit::remove("(") + areaCode + kit::remove(")") + separator + groups;
    const Fst plain = classes::numberField(areaCode) + kit::remove(separator) +
                      tags::group("telephone", tags::field("number_part", groups));
    // An international one: the country code, the area code without its zero.
    const Fst country = tags::field("country_code", kit::remove(kit::accep("+") | kit::accep("00")) +
                                                        chars::nonZeroDigit() + kit::repeat(digit, 0, 2)) +
                        kit::remove(" ");
    const Fst international = country + kit::optional(kit::remove("(0)") + kit::optional(kit::remove(" "))) +
                              tags::field("number_part", groups);
    // At least six digits in all.
    const Fst nonDigits = kit::closure(kit::charsExcept("0123456789"));
    const Fst sixDigits = nonDigits + kit::repeat(digit + nonDigits, 6, 6) + kit::closure(kit::anyChar());
    const Fst piece = tags::token(tags::group("telephone", international | kit::compose(sixDigits, tags::field("number_part", bracketed))) |
                                  kit::compose(sixDigits, plain));

    const Fst digitGroups = digitWords() + kit::closure(kit::accep(" ") + digitWords());
    const Fst verbalize = tags::readGroup(
        "telephone", kit::optional(tags::readField("country_code", kit::insert("plus ") + smallNumberWords(999)) + kit::insert(" ")) +
                         tags::readField("number_part", digitGroups));
    return {{piece}, verbalize, {}, {{"digits", tags::readGroup("telephone", kit::insert(" ") + tags::readField("number_part", digitGroups))}}};
}

}  // namespace textnorm::grammars::de
