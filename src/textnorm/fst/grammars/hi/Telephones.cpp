// Telephone numbers, read digit by digit: mobile numbers ("98765 43210", "9876543210",
// "+91 98765-43210"), numbers with a trunk code ("011-23456789", "0124 2345678") and toll-free
// numbers ("1800-123-4567"); and so any three or more groups of digits joined by hyphens
// ("400-800-1234", "978-3-16-148410-0"), which are codes, never a range.
//
//   tokens { telephone { country_code: "91" number_part: "98765 43210" } }
//   प्लस नौ एक नौ आठ सात छह पाँच चार तीन दो एक शून्य

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/hi/Hindi.hpp"

namespace textnorm::grammars::hi {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar telephones(const Hindi& hi) {
    const Fst& digit = hi.digit;
    const auto digits = [&](int count) { return kit::repeat(digit, count, count); };
    // Groups keep one space between them, whatever separated them.
    const Fst apart = kit::cross(kit::accep("-") | kit::accep(" "), kit::accep(" "));
    const Fst optionalApart = kit::optional(apart);
    const Fst mobileStart = hi.anyScript(kit::charsOf("6789"));
    const Fst mobile = mobileStart + (digits(9) | (digits(4) + apart + digits(5)));
    const Fst area = kit::repeat(digit, 2, 4) + apart + kit::repeat(digit, 6, 8);
    const Fst trunk = hi.anyScript(kit::accep("0")) + area;
    const Fst tollFree = hi.anyScript(kit::accep("1800")) + optionalApart + digits(3) + optionalApart + digits(4);
    const Fst country = field("country_code", kit::remove("+") + kit::repeat(digit, 1, 3)) + (kit::remove("-") | hi.optionalSpace);

    const Fst hyphen = kit::cross("-", " ");
    const Fst chain = kit::plus(digit) + hyphen + kit::plus(digit) + kit::plus(hyphen + kit::plus(digit));
    // Two groups, one led by a zero and not both of one or two digits, are an ID: "00-000000".
    const Fst zeroLed = hi.anyScript(kit::accep("0")) + kit::plus(digit);
    const Fst shortGroup = kit::repeat(digit, 1, 2);
    const Fst code = kit::difference((zeroLed + hyphen + kit::plus(digit)) | (kit::plus(digit) + hyphen + zeroLed),
                                     shortGroup + kit::accep("-") + shortGroup);
    const Fst number = field("number_part", mobile | trunk | tollFree | chain | kit::compose(code, kit::plus(digit) + hyphen + kit::plus(digit)));
    const Fst international = country + field("number_part", mobile | area);

    const NumberReadings& numbers = hi.numbers;
    const Fst groups = numbers.digits + kit::closure(kit::accep(" ") + numbers.digits);
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("telephone", number | international)), Weights::telephone);
    grammar.verbalize = readToken(readGroup(
        "telephone", kit::optional(readField("country_code", kit::insert("प्लस ") + numbers.digits) + kit::insert(" ")) +
                         readField("number_part", groups)));
    return grammar;
}

}  // namespace textnorm::grammars::hi
