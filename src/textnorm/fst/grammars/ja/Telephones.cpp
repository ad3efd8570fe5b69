// Telephone numbers, read digit by digit with の between the groups: "03-1234-5678"
// ゼロさんのいちにさんよんのごろくななはち, mobile numbers ("090-1234-5678", "09012345678"),
// free dials ("0120-123-456") and "+81 90-1234-5678"; and so any three or more groups of digits
// joined by hyphens ("978-4-06-123456-7"), which are codes, never a range.
//
//   tokens { telephone { country_code: "81" number_part: "90 1234 5678" } }

#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar telephones(const Japanese& ja) {
    const Fst& digit = ja.digit;
    const auto digits = [&](int low, int high) { return kit::repeat(digit, low, high); };
    const Fst dash = kit::cross(kit::accep("-") | kit::accep("－") | kit::accep("‐"), kit::accep(" "));
    const Fst zero = ja.anyWidth(kit::accep("0"));
    const Fst grouped = digits(1, 4) + dash + digits(1, 4) + dash + digits(3, 4);
    const Fst mobile = zero + ja.anyWidth(kit::charsOf("789")) + zero + digits(8, 8);
    const Fst domestic = (zero + grouped) | mobile;
    const Fst country = field("country_code", kit::remove("+") + digits(1, 3)) + (kit::remove(" ") | kit::remove("-"));
    const Fst chain = kit::plus(digit) + dash + kit::plus(digit) + kit::plus(dash + kit::plus(digit));
    const Fst abroad = country + field("number_part", ja.anyWidth(kit::charRange(U'1', U'9')) + digits(0, 3) + dash + digits(1, 4) + dash + digits(4, 4));

    const Fst groups = ja.numbers.digits + kit::closure(kit::cross(" ", "の") + ja.numbers.digits);
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("telephone", field("number_part", domestic | chain) | abroad)), Weights::telephone);
    grammar.verbalize = readToken(readGroup(
        "telephone", kit::optional(readField("country_code", kit::insert("プラス") + ja.numbers.digits) + kit::insert("の")) +
                         readField("number_part", groups)));
    return grammar;
}

}  // namespace textnorm::grammars::ja
