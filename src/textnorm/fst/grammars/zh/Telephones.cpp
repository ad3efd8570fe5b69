// Telephone numbers, read digit by digit with 1 as 幺, as numbers are read out in Mainland
// China, and a pause between the groups: mobile numbers ("13812345678", "138-1234-5678"),
// numbers with an area code ("010-12345678", "(0755) 1234 5678") and "+86 138 1234 5678"; and
// so any three or more groups of digits joined by hyphens ("400-800-1234", "978-7-111-12345-6"),
// which are codes, never a range.
//
//   tokens { telephone { country_code: "86" number_part: "138 1234 5678" } }

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;
using namespace tags;

ClassGrammar telephones(const Chinese& zh) {
    const Fst& digit = zh.digit;
    const auto digits = [&](int count) { return kit::repeat(digit, count, count); };
    const Fst apart = kit::cross(kit::accep("-") | kit::accep(" ") | kit::accep("－"), kit::accep(" "));
    const Fst mobileStart = zh.anyWidth(kit::accep("1") + kit::charsOf("3456789"));
    const Fst mobile = (mobileStart + digits(9)) | (mobileStart + digit + apart + digits(4) + apart + digits(4));
    const Fst zero = zh.anyWidth(kit::accep("0"));
    const Fst areaCode = zero + kit::repeat(digit, 2, 3);
    const Fst local = kit::repeat(digit, 7, 8) | (digits(4) + apart + digits(4)) | (digits(3) + apart + digits(4));
    const Fst withArea = (areaCode + kit::cross("-", " ") + local) |
                         (kit::remove("(") + areaCode + kit::cross(")", " ") + kit::optional(kit::remove(" ")) + local);
    const Fst country = field("country_code", kit::remove("+") + kit::repeat(digit, 1, 3)) + (kit::remove(" ") | kit::remove("-"));
    const Fst abroadLocal = kit::repeat(digit, 1, 3) + apart + local;
    const Fst hyphen = kit::cross(kit::accep("-") | kit::accep("－"), kit::accep(" "));
    const Fst chain = kit::plus(digit) + hyphen + kit::plus(digit) + kit::plus(hyphen + kit::plus(digit));
    const Fst number = field("number_part", mobile | withArea | chain) | (country + field("number_part", mobile | abroadLocal));

    const Fst spoken = kit::plus(kit::cross("1", "幺") | kit::compose(kit::difference(chars::digit(), kit::accep("1")), zh.numbers.digits));
    const Fst groups = spoken + kit::closure(kit::accep(" ") + spoken);
    ClassGrammar grammar;
    grammar.classify = kit::weighted(token(group("telephone", number)), Weights::telephone);
    grammar.verbalize = readToken(readGroup(
        "telephone", kit::optional(readField("country_code", kit::insert("加") + spoken) + kit::insert(" ")) + readField("number_part", groups)));
    return grammar;
}

}  // namespace textnorm::grammars::zh
