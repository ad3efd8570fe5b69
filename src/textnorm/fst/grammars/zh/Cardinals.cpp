// Cardinals ("1,500", "-5", "+5"), decimals ("3.14", "0.5", "35,019.37"), fractions ("3/4"),
// ordinals ("第2", "1st" 第一), and three or more numbers joined by points, as sections and
// versions are written ("3.1.2" 三点一点二), or by slashes ("1/2/3", neither a fraction nor a
// date: 一/二/三).
//
//   tokens { cardinal { negative: "true" integer: "5" } }         负五
//   tokens { cardinal { positive: "true" integer: "5" } }         正五
//   tokens { cardinal { integer: "0" fractional_part: "5" } }     零点五
//   tokens { cardinal { integer: "3" denominator: "4" } }         四分之三
//   tokens { ordinal { integer: "2" } }                                       第二
//
// Every number is written as a cardinal group, as a number with its measure word begins, so
// that the units that read a number (one with its measure word, a decimal, a fraction) share
// their way through its digits and part only where they differ. A decimal says 点 inside its
// fractional part, so that it reads the integer as a cardinal does.
//
// An ordinal takes the measure word after it along ("第2个" 第二个): a counted number there
// would say 两.

#include "textnorm/fst/grammars/common/Characters.hpp"
#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/zh/Chinese.hpp"

namespace textnorm::grammars::zh {

namespace kit = grammarkit;
using namespace tags;

namespace {

Fst signField(const Chinese& zh) {
    return field("negative", kit::cross(kit::projectInput(zh.negativeSign), kit::accep("true"))) |
           field("positive", kit::cross(kit::projectInput(zh.plusSign), kit::accep("true")));
}

}  // namespace

Fst readSignField() { return readField("negative", kit::cross("true", "负")) | readField("positive", kit::cross("true", "正")); }

Fst cardinalFields(const Chinese& zh) { return kit::optional(signField(zh)) + field("integer", zh.integerDigits); }

Fst decimalFields(const Chinese& zh) {
    return kit::optional(signField(zh)) + field("integer", zh.integerDigits) + zh.point +
           field("fractional_part", kit::plus(zh.digit));
}

Fst numberToken(const Fst& fields) { return token(group("cardinal", fields)); }

Fst readCardinalFields(const Fst& integer) { return kit::optional(readSignField()) + readField("integer", integer); }

Fst readDecimalFields(const Chinese& zh) {
    return kit::optional(readSignField()) + readField("integer", zh.numbers.integer) +
           readField("fractional_part", kit::insert("点") + zh.numbers.digits);
}

ClassGrammar cardinals(const Chinese& zh) {
    const Fst slash = kit::remove("/") | kit::remove("／");
    const Fst fraction = field("integer", kit::plus(zh.digit)) + slash +
                         field("denominator", zh.anyWidth(chars::nonZeroDigit() + kit::closure(chars::digit())));
    // Text that mixes scripts often spaces the digits: "第 2 个".
    const Fst spaces = kit::closure(kit::remove(" ") | kit::remove("\u3000"));
    const Fst ordinal = kit::remove("第") + spaces + token(group("ordinal", field("integer", zh.integerDigits))) +
                        kit::optional(spaces + nameToken(zh.measureWords));
    // Numbers joined by points (read 点) or slashes (kept), three or more.
    const Fst part = numberToken(field("integer", kit::plus(zh.digit)));
    const auto joined = [&](const Fst& mark, const Fst& spoken) {
        const Fst next = mark + nameToken(spoken) + part;
        return part + next + kit::plus(next);
    };
    const Fst dotted = joined(zh.point, kit::insert("点"));
    const Fst slashed = joined(slash, kit::insert("/"));
    // A series of versions ends in "x": "2.x" 二点x.
    const Fst series = part + kit::closure(zh.point + nameToken(kit::insert("点")) + part) + zh.point +
                       nameToken(kit::insert("点") + kit::accep("x"));
    // An English ordinal ending is said as 第: "1st" 第一. The number stays a cardinal, marked after
    // its digits, so that it shares its way through the digits with every other cardinal.
    const Fst englishOrdinal =
        numberToken(field("integer", zh.integerDigits) + (kit::remove("st") | kit::remove("nd") | kit::remove("rd") | kit::remove("th")) +
                    fixedField("ordinal", "true"));
    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(numberToken(field("integer", zh.integerDigits)), Weights::number),
        kit::weighted(numberToken(signField(zh) + field("integer", zh.integerDigits)), Weights::negative),
        kit::weighted(numberToken(decimalFields(zh)), Weights::specific),
        kit::weighted(numberToken(fraction), Weights::specific),
        kit::weighted(ordinal, Weights::ordinal),
        kit::weighted(englishOrdinal, Weights::specific),
        kit::weighted(dotted | slashed | series, Weights::specific),
        // "第3.1.2节" is a section, not the ordinal 第3 and a decimal.
        kit::weighted(nameToken(kit::accep("第")) + spaces + dotted + kit::optional(spaces + nameToken(zh.measureWords)),
                      Weights::ordinal),
    });
    grammar.verbalize = kit::unionOf({
        readToken(readGroup("cardinal", kit::unionOf({
                                                                 readCardinalFields(zh.numbers.integer),
                                                                 readDecimalFields(zh),
                                                                 // The denominator is said first; the driver
                                                                 // renders the fields in that order too.
                                                                 readField("denominator", zh.numbers.integer) + kit::insert("分之") +
                                                                     readField("integer", zh.numbers.integer),
                                                                 readFixedField("ordinal", "true") + kit::insert("第") +
                                                                     readField("integer", zh.numbers.integer),
                                                             }))),
        readToken(readGroup("ordinal", kit::insert("第") + readField("integer", zh.numbers.integer))),
    });
    return grammar;
}

Fst powersOfTen(const Chinese& zh) {
    return kit::weighted(numbers::powerOfTen(numberToken(kit::optional(signField(zh)) + field("integer", zh.integerDigits)),
                                             numberToken(decimalFields(zh)),
                                             numberToken(kit::optional(signField(zh)) + field("integer", kit::plus(zh.digit))),
                                             numberToken(signField(zh) + field("integer", kit::plus(zh.digit))),
                                             nameToken(kit::insert("乘以十的")), nameToken(kit::insert("次方"))),
                         Weights::specific);
}

}  // namespace textnorm::grammars::zh
