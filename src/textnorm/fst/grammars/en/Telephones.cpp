// Telephone numbers, read digit by digit: "555-1234", "(555) 123-4567", "(555) 123 4567", "555.123.4567",
// "1-800-555-1234", "+1 555 123 4567", "+44 20 7946 0958", "020 7946 0958".
//
//   tokens { telephone { country_code: "1" number_part: "555 123 4567" } }
//                                 plus one five five five one two three four five six seven

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/en/English.hpp"

namespace textnorm::grammars::en {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar telephones(const English& en) {
    const Fst& d = en.digit;
    const auto digits = [&](int count) { return kit::repeat(d, count, count); };
    const auto groupSeparator = [](std::string_view mark) { return kit::cross(mark, " "); };
    const Fst dash = groupSeparator("-");
    const Fst dot = groupSeparator(".");
    const Fst blank = kit::cross(kit::plus(kit::accep(" ")), kit::accep(" "));

    // North American numbers, with one kind of separator throughout.
    const Fst local = (digits(3) + dash + digits(4)) | (digits(3) + dot + digits(4));
    const Fst national = (digits(3) + dash + digits(3) + dash + digits(4)) | (digits(3) + dot + digits(3) + dot + digits(4));
    // An area code keeps its parentheses, as marks of their own: "(555) 123 4567".
    const auto number = [](const Fst& part) { return token(group("telephone", field("number_part", part))); };
    const Fst areaCode = nameToken(kit::accep("(")) + number(digits(3)) + nameToken(kit::accep(")")) +
                         kit::optional(kit::remove(" ")) + number(digits(3) + (dash | blank) + digits(4));
    const Fst tollFree = kit::accep("1") + dash + digits(3) + dash + digits(3) + dash + digits(4);
    // National numbers after a trunk zero, as the United Kingdom groups them: "020 7946 0958",
    // "0161 496 0000", "07700 900123". Read as numbers, the groups would be said as
    // thousands and hundreds.
    const Fst trunk = kit::accep("0") + ((digits(2) + blank + digits(4) + blank + digits(4)) |
                                         (digits(3) + blank + digits(3) + blank + digits(4)) | (digits(4) + blank + digits(6)));
    // After a country code: groups of one to four digits, apart by spaces or dashes.
    const Fst digitGroup = kit::repeat(d, 1, 4);
    const Fst international = kit::remove("+") + field("country_code", kit::repeat(d, 1, 3)) + (kit::remove(" ") | kit::remove("-")) +
                              field("number_part", digitGroup + kit::repeat((blank | dash) + digitGroup, 2, 5));

    const Fst spokenGroup = kit::compose(kit::plus(d), en.numbers.digits);
    const Fst spokenNumber = spokenGroup + kit::closure(kit::accep(" ") + spokenGroup);

    ClassGrammar grammar;
    grammar.classify =
        kit::weighted(token(group("telephone", field("number_part", local | national | tollFree | trunk) | international)) | areaCode,
                      Weights::specific);
    grammar.verbalize = readToken(readGroup(
        "telephone", kit::optional(readField("country_code", kit::insert("plus ") + spokenNumber) + kit::insert(" ")) +
                         readField("number_part", spokenNumber)));
    return grammar;
}

}  // namespace textnorm::grammars::en
