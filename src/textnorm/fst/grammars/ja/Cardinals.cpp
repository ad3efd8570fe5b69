// Cardinals ("1,500", "3億5000万", "-5", "+5"), decimals ("3.14", "0.5", "13,333.33"), fractions
// ("3/4"), three or more numbers joined by points, as sections and versions are written
// ("3.1.2"), or by slashes ("1/2/3", neither a fraction nor a date: いち/に/さん), English
// ordinals ("1st" だいいち) and powers of ten ("6.5E-5").
//
//   tokens { cardinal { negative: "true" integer: "5" } }                  マイナスご
//   tokens { cardinal { positive: "true" integer: "5" } }                  プラスご
//   tokens { cardinal { integer: "0" fractional_part: "5" } }              れいてんご
//   tokens { cardinal { integer: "3" denominator: "4" } }                  よんぶんのさん
//   tokens { cardinal { integer: "3.1.2" } }                               さんてんいちてんに
//
// Every number is written as a cardinal group, as a counted number begins, so that the units
// that read a number (a counted one, a decimal, a fraction) share their way through its digits
// and part only where they differ. A token needs no wrapping group around it: one would only
// lengthen the reading of every number. A decimal says てん inside its fractional part, so
// that it reads the integer as a cardinal does.

#include "textnorm/fst/grammars/common/Numbers.hpp"
#include "textnorm/fst/grammars/common/Tags.hpp"
#include "textnorm/fst/grammars/ja/Japanese.hpp"

namespace textnorm::grammars::ja {

namespace kit = grammarkit;
using namespace tags;

namespace {

// A minus or a plus sign before the number, each said.
Fst signField(const Japanese& ja) {
    return field("negative", kit::cross(kit::projectInput(ja.negativeSign), kit::accep("true"))) |
           field("positive", kit::cross(kit::projectInput(ja.plusSign), kit::accep("true")));
}

Fst readSignField() { return readField("negative", kit::cross("true", "マイナス")) | readField("positive", kit::cross("true", "プラス")); }

}  // namespace

Fst cardinalFields(const Japanese& ja) { return kit::optional(signField(ja)) + field("integer", ja.integerDigits); }

Fst decimalFields(const Japanese& ja) {
    return kit::optional(signField(ja)) + field("integer", ja.wholeDigits) + (kit::remove(".") | kit::remove("．")) +
           field("fractional_part", kit::plus(ja.digit));
}

Fst numberToken(const Fst& fields) { return token(group("cardinal", fields)); }

Fst readCardinalFields(const Japanese& ja) { return kit::optional(readSignField()) + readField("integer", ja.numbers.integer); }

Fst readDecimalFields(const Japanese& ja) {
    const Fst whole = kit::weighted(kit::cross("0", "れい"), -1.0F) | ja.numbers.integer;
    return kit::optional(readSignField()) + readField("integer", whole) +
           readField("fractional_part", kit::insert("てん") + ja.numbers.digits);
}

ClassGrammar cardinals(const Japanese& ja) {
    const Fst slash = kit::remove("/") | kit::remove("／");
    const Fst fraction = field("integer", kit::plus(ja.digit)) + slash + field("denominator", ja.anyWidth(kit::plus(kit::charRange(U'0', U'9'))));
    // Numbers joined by points (read てん) or slashes (kept), three or more, as one token whose
    // integer holds them all: one token reads cheaper than a token for each number and mark.
    const Fst digits = kit::plus(ja.digit);
    const Fst point = kit::cross(kit::accep(".") | kit::accep("．"), kit::accep("."));
    const Fst slashKept = kit::cross(kit::accep("/") | kit::accep("／"), kit::accep("/"));
    const auto joined = [&](const Fst& mark) { return numberToken(field("integer", digits + mark + digits + kit::plus(mark + digits))); };
    // A series of versions ends in "x": "2.x" にてんx, "2.6.x" にてんろくてんx. Three numbers and
    // more before it are an address: "192.168.1.x" reads its "x" as written.
    const Fst series = numberToken(field("integer", digits + kit::optional(point + digits) + point + kit::accep("x")));
    // An English ordinal ending is said as 第: "1st" だいいち. The number stays a cardinal, marked
    // after its digits, so that it shares its way through the digits with every other cardinal.
    const Fst ordinal = numberToken(field("integer", ja.integerDigits) +
                                    (kit::remove("st") | kit::remove("nd") | kit::remove("rd") | kit::remove("th")) +
                                    fixedField("ordinal", "true"));
    // Joined numbers, each read as a cardinal, the points as てん and the slashes kept.
    const Fst separator = kit::cross(".", "てん") | kit::accep("/");
    const Fst joinedReading = ja.numbers.integer + ((kit::plus(separator + ja.numbers.integer) + kit::optional(kit::cross(".x", "てんx"))) |
                                                    kit::cross(".x", "てんx"));
    ClassGrammar grammar;
    grammar.classify = kit::unionOf({
        kit::weighted(numberToken(field("integer", ja.integerDigits)), Weights::number),
        kit::weighted(numberToken(signField(ja) + field("integer", ja.integerDigits)), Weights::negative),
        kit::weighted(numberToken(decimalFields(ja)), Weights::specific),
        kit::weighted(numberToken(fraction), Weights::specific),
        kit::weighted(joined(point) | joined(slashKept) | series | ordinal, Weights::specific),
    });
    grammar.verbalize = readToken(readGroup("cardinal", kit::unionOf({
                                             readCardinalFields(ja),
                                             readDecimalFields(ja),
                                             // The denominator is said first; the driver renders the
                                             // fields in that order too.
                                             readField("denominator", ja.numbers.integer) + kit::insert("ぶんの") +
                                                 readField("integer", ja.numbers.integer),
                                             readFixedField("ordinal", "true") + kit::insert("だい") +
                                                 readField("integer", ja.numbers.integer),
                                             readField("integer", joinedReading),
                                         })));
    return grammar;
}

Fst powersOfTen(const Japanese& ja) {
    return kit::weighted(numbers::powerOfTen(numberToken(kit::optional(signField(ja)) + field("integer", ja.wholeDigits)),
                                             numberToken(decimalFields(ja)),
                                             numberToken(kit::optional(signField(ja)) + field("integer", kit::plus(ja.digit))),
                                             numberToken(signField(ja) + field("integer", kit::plus(ja.digit))),
                                             nameToken(kit::insert("かけるじゅうの")), nameToken(kit::insert("じょう"))),
                         Weights::specific);
}

}  // namespace textnorm::grammars::ja
